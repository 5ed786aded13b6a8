/*
 * Tests cover Period arithmetic on a time grid: stepping an Instant by whole periods, counting
 * steps up to an instant, checking alignment, testing whether a grid can restart at a later point,
 * and inferring a period from a list of instants. Calendar periods always step from the original
 * start and clamp the day to the target month's length, while fixed periods step in milliseconds.
 * Results that leave the range of Instant or overflow the step product come back empty instead of
 * wrapping. The helper at() builds an Instant from UTC civil fields.
 */
#include <gtest/gtest.h>

#include <vector>

#include "support/assert_ok.h"

#include "vellumar/types/period.h"

namespace vellumar {
namespace {

// If the fields are invalid, this records a failure and falls back to a default Instant, so a bad
// date costs one failed expectation rather than a throw.
Instant at(int64_t y, unsigned mo, unsigned d, unsigned h = 0, unsigned mi = 0, unsigned s = 0, uint32_t ns = 0) {
  std::optional<Instant> t = Instant::from_civil(y, mo, d, h, mi, s, ns);
  EXPECT_TRUE(t.has_value()) << y << "-" << mo << "-" << d;
  return t.value_or(Instant());
}

const Period kHour = Period::fixed_millis(3'600'000);
const Period kMonth = Period::months(1);

// n month steps add n months to the start date and clamp once, so 2024-01-31 plus two months is
// March 31 and not February 29 plus one. Negative counts or negative periods step backward with
// the same single clamp, and 13 months back from 2024-01-15 crosses into 2022.
TEST(PeriodGrid, AddMonthsClampsFromTheStart) {
  const Instant jan31 = at(2024, 1, 31, 12);
  EXPECT_EQ(kMonth.add_to(jan31, 1), at(2024, 2, 29, 12));
  EXPECT_EQ(kMonth.add_to(jan31, 2), at(2024, 3, 31, 12));  // not March 29: no accumulated clamping
  EXPECT_EQ(kMonth.add_to(at(2023, 1, 31), 1), at(2023, 2, 28));
  EXPECT_EQ(kMonth.add_to(at(2024, 3, 31), -1), at(2024, 2, 29));
  EXPECT_EQ(kMonth.add_to(at(2024, 1, 15), -13), at(2022, 12, 15));
  // A 12-month step from a leap day lands on a non-leap February and clamps to the 28th.
  EXPECT_EQ(Period::months(12).add_to(at(2024, 2, 29), 1), at(2025, 2, 28));
  EXPECT_EQ(Period::months(-1).add_to(at(2024, 3, 31), 1), at(2024, 2, 29));
  // The sub-second part of the start is kept.
  EXPECT_EQ(kMonth.add_to(at(2024, 1, 1, 0, 0, 0, 123'456'789), 1), at(2024, 2, 1, 0, 0, 0, 123'456'789));
  EXPECT_EQ(kHour.add_to(at(2024, 1, 1, 0, 0, 0, 5), 2), at(2024, 1, 1, 2, 0, 0, 5));
}

// Each case must come back empty: stepping past the last or first representable month, a month
// count of 2^31 or more, or a count times step that overflows 64 bits.
TEST(PeriodGrid, AddReportsUnrepresentable) {
  EXPECT_FALSE(kMonth.add_to(at(262142, 12, 1), 1));
  EXPECT_FALSE(kMonth.add_to(at(-262143, 1, 1), -1));
  EXPECT_FALSE(kMonth.add_to(at(2024, 1, 1), int64_t{1} << 31));      // beyond 32-bit month steps
  EXPECT_FALSE(Period::months(2).add_to(at(2024, 1, 1), INT64_MAX));  // product overflows
  EXPECT_FALSE(kHour.add_to(at(2024, 1, 1), INT64_MAX));
  EXPECT_FALSE(Period::fixed_millis(1).add_to(at(2024, 1, 1), INT64_MIN));  // product is the 64-bit minimum
  EXPECT_FALSE(Period::fixed_millis(1).add_to(Instant::max(), 1));
  // A zero count returns the start even with an INT32_MAX month period, so the period alone does
  // not make the result empty.
  EXPECT_EQ(Period::months(INT32_MAX).add_to(at(2024, 1, 1), 0), at(2024, 1, 1));
}

// floor_steps is the largest n whose point start + n periods is at or before t, and ceil_steps is
// the smallest n whose point is at or after t; both are 0 when t is at or before the start. From
// Jan 31 the points are Feb 29 and then Mar 31, each computed from the start, so Mar 30 floors to
// 1.
TEST(PeriodGrid, FloorAndCeilSteps) {
  const Instant jan31 = at(2024, 1, 31);
  EXPECT_EQ(kMonth.floor_steps(jan31, at(2024, 2, 29)), 1u);
  EXPECT_EQ(kMonth.floor_steps(jan31, at(2024, 2, 28, 23)), 0u);
  EXPECT_EQ(kMonth.floor_steps(jan31, at(2024, 3, 30)), 1u);
  EXPECT_EQ(kMonth.floor_steps(jan31, at(2024, 3, 31)), 2u);
  EXPECT_EQ(kMonth.ceil_steps(jan31, at(2024, 2, 15)), 1u);
  EXPECT_EQ(kMonth.ceil_steps(jan31, at(2024, 2, 29)), 1u);
  EXPECT_EQ(kMonth.ceil_steps(jan31, at(2024, 3, 1)), 2u);
  EXPECT_EQ(kMonth.floor_steps(jan31, at(2023, 1, 1)), 0u);
  EXPECT_EQ(kMonth.ceil_steps(jan31, at(2023, 1, 1)), 0u);
  // Quarterly from 2024-01-15, the fourth point is 2025-01-15, so one day earlier floors to 3.
  EXPECT_EQ(Period::months(3).floor_steps(at(2024, 1, 15), at(2025, 1, 14)), 3u);
  EXPECT_EQ(Period::months(3).floor_steps(at(2024, 1, 15), at(2025, 1, 15)), 4u);

  const Instant midnight = at(2024, 1, 1);
  EXPECT_EQ(kHour.floor_steps(midnight, at(2024, 1, 1, 3, 30)), 3u);
  EXPECT_EQ(kHour.ceil_steps(midnight, at(2024, 1, 1, 3, 30)), 4u);
  EXPECT_EQ(kHour.ceil_steps(midnight, at(2024, 1, 1, 3)), 3u);
  EXPECT_EQ(kHour.floor_steps(midnight, midnight), 0u);
  EXPECT_EQ(kHour.ceil_steps(midnight, midnight), 0u);
  // A step that is not positive counts nothing.
  EXPECT_EQ(Period::fixed_millis(0).floor_steps(midnight, at(2024, 1, 2)), 0u);
  EXPECT_EQ(Period::months(0).floor_steps(midnight, at(2024, 5, 2)), 0u);
  // A grid near the end of the range stops where instants stop.
  EXPECT_EQ(kMonth.floor_steps(at(262142, 11, 1), Instant::max()), 1u);
  // The first 12-month point, 262143-01-01, cannot be represented, yet ceil still counts it as 1
  // for a t before it.
  EXPECT_EQ(Period::months(12).ceil_steps(at(262142, 1, 1), at(262142, 6, 1)), 1u);
  EXPECT_EQ(Period::months(12).ceil_steps(at(262141, 6, 1), at(262142, 7, 1)), 2u);  // next point unrepresentable
}

// steps_between returns the exact count when t lies on the grid at or after the start. Otherwise
// it returns InvalidParameter, and the message names the timestamp, the period in ISO 8601
// duration form and the grid start. From Jan 31, three months clamps to Apr 30, so Apr 30 is
// aligned.
TEST(PeriodGrid, StepsBetween) {
  const Instant midnight = at(2024, 1, 1);
  EXPECT_EQ(kHour.steps_between(midnight, at(2024, 1, 1, 3)).value_or(99), 3u);
  EXPECT_EQ(kHour.steps_between(midnight, midnight).value_or(99), 0u);
  EXPECT_EQ(kMonth.steps_between(at(2024, 1, 31), at(2024, 2, 29)).value_or(99), 1u);
  EXPECT_EQ(kMonth.steps_between(at(2024, 1, 31), at(2024, 4, 30)).value_or(99), 3u);

  struct Case {
    Period p;
    Instant start;
    Instant t;
    std::string message;
  };
  // The cases show the order of checks: a t before the start is reported first, then a
  // non-positive period, then misalignment. Feb 28 misses the Jan 31 grid, whose first point
  // clamps to Feb 29, and a fractional second prints to microseconds.
  const Case refusals[] = {
      {kHour, midnight, at(2024, 1, 1, 3, 30),
       "timestamp 2024-01-01 03:30:00 UTC is not aligned to the PT1H grid starting at 2024-01-01 00:00:00 UTC"},
      {kHour, midnight, at(2023, 12, 31, 23),
       "timestamp 2023-12-31 23:00:00 UTC is before the PT1H grid starting at 2024-01-01 00:00:00 UTC"},
      {Period::fixed_millis(0), midnight, at(2024, 1, 1, 3), "period must be strictly positive"},
      {Period::months(0), midnight, at(2024, 1, 1, 3), "period must be strictly positive"},
      // A t before the start is reported as such even when the period is not positive.
      {Period::months(-1), midnight, at(2023, 1, 1),
       "timestamp 2023-01-01 00:00:00 UTC is before the -P1M grid starting at 2024-01-01 00:00:00 UTC"},
      {kMonth, at(2024, 1, 31), at(2024, 2, 28),
       "timestamp 2024-02-28 00:00:00 UTC is not aligned to the P1M grid starting at 2024-01-31 00:00:00 UTC"},
      {Period::months(2), at(2024, 1, 1), at(2024, 2, 1),
       "timestamp 2024-02-01 00:00:00 UTC is not aligned to the P2M grid starting at 2024-01-01 00:00:00 UTC"},
      {kHour, midnight, at(2024, 1, 1, 1, 0, 0, 250'000),
       "timestamp 2024-01-01 01:00:00.000250 UTC is not aligned to the PT1H grid starting at 2024-01-01 00:00:00 "
       "UTC"},
  };
  for (const Case& c : refusals) {
    Result<uint64_t> r = c.p.steps_between(c.start, c.t);
    ASSERT_FALSE(r.ok()) << c.message;
    VELLUMAR_EXPECT_ERROR_KIND(ErrorKind::InvalidParameter, r);
    EXPECT_EQ(r.error().text(), c.message);
  }
}

// The call asks whether restarting the grid at the point a given number of steps (second argument)
// after the start gives the same next points (third argument counts them, the anchor included) as
// continuing the original. From Jan 31 with anchor Feb 29, the restarted grid reaches Mar 29 but
// the original reaches Mar 31.
TEST(PeriodGrid, SubGridIsAnchorable) {
  const Instant jan31 = at(2024, 1, 31);
  EXPECT_FALSE(kMonth.sub_grid_is_anchorable(jan31, 1, 2));  // from Feb 29 the grid reaches Mar 29, not Mar 31
  EXPECT_TRUE(kMonth.sub_grid_is_anchorable(jan31, 2, 2));   // Mar 31 keeps the day
  EXPECT_TRUE(kMonth.sub_grid_is_anchorable(jan31, 1, 1));
  EXPECT_TRUE(kMonth.sub_grid_is_anchorable(jan31, 0, 12));
  EXPECT_TRUE(kMonth.sub_grid_is_anchorable(at(2024, 1, 15), 5, 100));
  // From Apr 30 (clamped) the next point, May 30, differs from May 31.
  EXPECT_FALSE(kMonth.sub_grid_is_anchorable(at(2024, 3, 31), 1, 2));
  // From Jan 30 the anchor is Feb 29, whose next step is Mar 29, not Mar 30.
  EXPECT_FALSE(kMonth.sub_grid_is_anchorable(at(2024, 1, 30), 1, 2));
  EXPECT_TRUE(kHour.sub_grid_is_anchorable(jan31, 1, 1000));
  EXPECT_TRUE(kMonth.sub_grid_is_anchorable(jan31, 1ull << 40, 2));          // anchor unrepresentable
  // Jul 31 + 2 months is Sep 30, then both grids reach Nov 30 and leave the range together.
  EXPECT_TRUE(Period::months(2).sub_grid_is_anchorable(at(262142, 7, 31), 1, UINT64_MAX));
  // From 262142-08-31 the anchor is Sep 30, whose next point Oct 30 differs from the original's
  // Oct 31 while both are still representable.
  EXPECT_FALSE(kMonth.sub_grid_is_anchorable(at(262142, 8, 31), 1, UINT64_MAX));
}

// Only year and month count, so Jan 31 to Feb 1 is one month. The result is signed, so an earlier
// second argument gives a negative count.
TEST(PeriodGrid, MonthsBetweenIgnoresDays) {
  EXPECT_EQ(months_between(at(2024, 1, 31), at(2024, 2, 1)), 1);
  EXPECT_EQ(months_between(at(2024, 3, 1), at(2023, 12, 31)), -3);
  EXPECT_EQ(months_between(at(2024, 3, 1), at(2024, 3, 31, 23)), 0);
}

// infer first tries the fixed step of the first gap and keeps it if every instant lands on it;
// only if that fails does it try a month step. Month ends with gaps of 29 and 31 days fail as a
// fixed step but fit one month with clamping.
TEST(PeriodInfer, FindsFixedAndCalendarSteps) {
  const std::vector<Instant> hourly = {at(2024, 1, 1), at(2024, 1, 1, 1), at(2024, 1, 1, 2)};
  EXPECT_EQ(Period::infer(hourly).value_or(Period()), kHour);
  EXPECT_EQ(Period::infer(std::vector<Instant>{at(2024, 1, 1), at(2024, 1, 1, 0, 0, 0, 1'000'000)}).value_or(Period()),
            Period::fixed_millis(1));
  const std::vector<Instant> month_ends = {at(2024, 1, 31), at(2024, 2, 29), at(2024, 3, 31)};
  EXPECT_EQ(Period::infer(month_ends).value_or(Period()), kMonth);
  const std::vector<Instant> firsts = {at(2024, 1, 1), at(2024, 2, 1), at(2024, 3, 1), at(2024, 4, 1)};
  EXPECT_EQ(Period::infer(firsts).value_or(Period()), kMonth);
  const std::vector<Instant> quarters = {at(2023, 1, 1), at(2023, 4, 1), at(2023, 7, 1)};
  EXPECT_EQ(Period::infer(quarters).value_or(Period()), Period::months(3));
  const std::vector<Instant> years = {at(2023, 3, 1), at(2024, 3, 1), at(2025, 3, 1)};
  EXPECT_EQ(Period::infer(years).value_or(Period()), Period::months(12));
  // A fixed step that holds is preferred, even when the instants also span calendar months.
  const std::vector<Instant> fixed30 = {at(2023, 1, 31), at(2023, 3, 2), at(2023, 4, 1)};
  EXPECT_EQ(Period::infer(fixed30).value_or(Period()), Period::fixed_millis(30LL * 86'400'000));
}

// These errors are plain strings rather than TimeSeriesError values. Fewer than two instants, or a
// first pair that is not increasing, is refused before any grid is tried.
TEST(PeriodInfer, Messages) {
  EXPECT_EQ(Period::infer(std::vector<Instant>{at(2024, 1, 1)}).error(),
            "cannot infer a resolution from 1 timestamp(s): a grid needs at least two to have a step. Construct "
            "with an explicit resolution instead.");
  EXPECT_EQ(Period::infer({}).error().rfind("cannot infer a resolution from 0 timestamp(s)", 0), 0u);
  EXPECT_EQ(Period::infer(std::vector<Instant>{at(2024, 1, 1), at(2024, 1, 1)}).error(),
            "timestamps must be strictly increasing, but index 1 (2024-01-01 00:00:00 UTC) is not after index 0 "
            "(2024-01-01 00:00:00 UTC)");

  // The tail is appended to every divergence message and points to a storage type with an explicit
  // timeline.
  const std::string tail =
      ". These instants need an explicit timeline -- store them as a NonSequentialTimeSeries (or, if each value "
      "holds until the next, a PersistentTimeSeries).";
  // The fixed step is printed in seconds. From 00:00 at 3600 s per step, index 2 should land on
  // 02:00 but is 03:00.
  EXPECT_EQ(Period::infer(std::vector<Instant>{at(2024, 1, 1), at(2024, 1, 1, 1), at(2024, 1, 1, 3)}).error(),
            "timestamps are not on a regular grid: index 2 is 2024-01-01 03:00:00 UTC, but a grid stepping from "
            "index 0 (2024-01-01 00:00:00 UTC) by PT3600S lands on 2024-01-01 02:00:00 UTC" + tail);
  // A 1.5 s first gap prints with its fraction, and two steps from index 0 predict 00:00:03.
  EXPECT_EQ(Period::infer(std::vector<Instant>{at(2024, 1, 1), at(2024, 1, 1, 0, 0, 1, 500'000'000),
                                                at(2024, 1, 1, 0, 0, 4)})
                .error(),
            "timestamps are not on a regular grid: index 2 is 2024-01-01 00:00:04 UTC, but a grid stepping from "
            "index 0 (2024-01-01 00:00:00 UTC) by PT1.5S lands on 2024-01-01 00:00:03 UTC" + tail);
  // A calendar candidate that fails later reports the later index, with the fixed step's landing.
  EXPECT_EQ(Period::infer(std::vector<Instant>{at(2024, 1, 1), at(2024, 2, 1), at(2024, 3, 1), at(2024, 4, 2)})
                .error(),
            "timestamps are not on a regular grid: index 3 is 2024-04-02 00:00:00 UTC, but a grid stepping from "
            "index 0 (2024-01-01 00:00:00 UTC) by PT2678400S lands on 2024-04-03 00:00:00 UTC" + tail);
  // A non-increasing later element is a divergence.
  EXPECT_EQ(Period::infer(std::vector<Instant>{at(2024, 1, 1), at(2024, 1, 1, 1), at(2024, 1, 1, 1)}).error(),
            "timestamps are not on a regular grid: index 2 is 2024-01-01 01:00:00 UTC, but a grid stepping from "
            "index 0 (2024-01-01 00:00:00 UTC) by PT3600S lands on 2024-01-01 02:00:00 UTC" + tail);
  // The landing point may leave the range.
  EXPECT_EQ(Period::infer(std::vector<Instant>{at(2024, 1, 1), at(200000, 1, 1), at(200001, 1, 1)}).error(),
            "timestamps are not on a regular grid: index 2 is +200001-01-01 00:00:00 UTC, but a grid stepping "
            "from index 0 (2024-01-01 00:00:00 UTC) by PT" +
                std::to_string(at(200000, 1, 1).seconds() - at(2024, 1, 1).seconds()) +
                "S lands on an unrepresentable date" + tail);
}

}  // namespace
}  // namespace vellumar
