/*
 * Tests for Instant and the timestamps helpers. They cover conversion to and from millisecond
 * counts, civil date fields, display and wall-clock text, RFC 3339 text in both directions, and
 * lookup in a sorted list of instants. The supported range runs from the start of year -262143 to
 * the end of year 262142. A conversion that would leave it gives an empty optional or an error
 * result rather than a wrapped value.
 */
#include "vellumar/timestamps.h"

#include <gtest/gtest.h>

#include <vector>

#include "support/assert_ok.h"

namespace vellumar {
namespace {

// Builds an Instant from civil fields. When from_civil refuses the fields, it records a test
// failure and returns a default Instant so the calling test can go on.
Instant at(int64_t y, unsigned mo, unsigned d, unsigned h = 0, unsigned mi = 0, unsigned s = 0, uint32_t ns = 0) {
  std::optional<Instant> t = Instant::from_civil(y, mo, d, h, mi, s, ns);
  EXPECT_TRUE(t.has_value()) << y << "-" << mo << "-" << d;
  return t.value_or(Instant());
}

TEST(Instant, MillisecondCountsFloorTowardEarlierInstant) {
  EXPECT_EQ(Instant::from_millis(0)->display(), "1970-01-01 00:00:00 UTC");
  EXPECT_EQ(Instant::from_millis(-1)->display(), "1969-12-31 23:59:59.999 UTC");
  EXPECT_EQ(Instant::from_millis(1000)->display(), "1970-01-01 00:00:01 UTC");
  // A sub-millisecond part is dropped, rounding down even before the epoch.
  EXPECT_EQ(at(1969, 12, 31, 23, 59, 59, 999'999'999).millis(), -1);
  // 1.5 ms after the epoch reports a count of 1 ms, and because 500,000 ns are left over,
  // is_whole_millis is false.
  EXPECT_EQ(at(1970, 1, 1, 0, 0, 0, 1'500'000).millis(), 1);
  EXPECT_FALSE(at(1970, 1, 1, 0, 0, 0, 1'500'000).is_whole_millis());
  // Both int64 extremes lie outside the supported range, so from_millis gives an empty optional
  // rather than an Instant.
  EXPECT_FALSE(Instant::from_millis(INT64_MIN));
  EXPECT_FALSE(Instant::from_millis(INT64_MAX));
}

TEST(Instant, WallClockTextShowsTheFewestFractionDigits) {
  const struct {
    uint32_t nanos;
    const char* text;
  } cases[] = {
      {0, "2024-03-01T12:00:00"},
      {250'000'000, "2024-03-01T12:00:00.250"},
      {123'000, "2024-03-01T12:00:00.000123"},
      {1, "2024-03-01T12:00:00.000000001"},
  };
  // The fraction is written with 0, 3, 6 or 9 digits, the fewest of these that show the
  // nanoseconds exactly. For example, 250,000,000 ns gives ".250" and 123,000 ns needs six digits,
  // ".000123".
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(timestamps::to_wall_clock_text(at(2024, 3, 1, 12, 0, 0, c.nanos)), c.text);
  }
  // A negative year keeps four digits after its minus sign.
  EXPECT_EQ(timestamps::to_wall_clock_text(at(-1, 1, 1)), "-0001-01-01T00:00:00");
}

TEST(Instant, CivilRoundTripAcrossTheWholeRange) {
  // Leap days, century rules and both ends of the supported range.
  const CivilTime cases[] = {
      {2024, 2, 29, 12, 0, 0, 0},      {2000, 2, 29, 0, 0, 0, 0},   {1900, 3, 1, 0, 0, 0, 0},
      {1969, 12, 31, 23, 59, 59, 0},   {0, 1, 1, 0, 0, 0, 0},        {-1, 12, 31, 23, 59, 59, 5},
      {-262143, 1, 1, 0, 0, 0, 0},     {262142, 12, 31, 23, 59, 59, 999'999'999},
  };
  for (const CivilTime& c : cases) {
    std::optional<Instant> t = Instant::from_civil(c);
    ASSERT_TRUE(t) << c.year;
    EXPECT_EQ(t->civil(), c) << c.year;
  }
  // The lower end of the range, with the time fields left at zero, is exactly Instant::min().
  EXPECT_EQ(Instant::from_civil(CivilTime{-262143, 1, 1}), Instant::min());
  // 1900 is divisible by 100 but not by 400, so it has no February 29.
  EXPECT_FALSE(Instant::from_civil(1900, 2, 29));
  EXPECT_FALSE(Instant::from_civil(2023, 4, 31));
  // One second before Instant::min() and the first day after year 262142 are both refused.
  EXPECT_FALSE(Instant::from_civil(-262144, 12, 31, 23, 59, 59));
  EXPECT_FALSE(Instant::from_civil(262143, 1, 1));
  // Hour 24 is refused rather than rolled over into the next day.
  EXPECT_FALSE(Instant::from_civil(2024, 1, 1, 24));
}

TEST(Instant, DisplayForm) {
  EXPECT_EQ(at(2024, 3, 1, 12).display(), "2024-03-01 12:00:00 UTC");
  EXPECT_EQ(at(2024, 3, 1, 12, 0, 0, 250'000'000).display(), "2024-03-01 12:00:00.250 UTC");
  EXPECT_EQ(at(2024, 3, 1, 12, 0, 0, 1'000).display(), "2024-03-01 12:00:00.000001 UTC");
  EXPECT_EQ(at(2024, 3, 1, 12, 0, 0, 7).display(), "2024-03-01 12:00:00.000000007 UTC");
  // Years below 1000 are zero-padded to four digits, and years past 9999 get a leading plus sign.
  EXPECT_EQ(at(5, 1, 2).display(), "0005-01-02 00:00:00 UTC");
  EXPECT_EQ(at(10000, 1, 1).display(), "+10000-01-01 00:00:00 UTC");
  EXPECT_EQ(at(-1, 1, 1).display(), "-0001-01-01 00:00:00 UTC");
  EXPECT_EQ(Instant::min().display(), "-262143-01-01 00:00:00 UTC");
}

TEST(Instant, PlusStaysInRange) {
  EXPECT_EQ(at(2024, 1, 1).plus_millis(-1)->display(), "2023-12-31 23:59:59.999 UTC");
  // 900 ms plus 200,000,000 ns carries into the next second, giving 1.1 s past midnight.
  EXPECT_EQ(at(2024, 1, 1, 0, 0, 0, 900'000'000).plus(0, 200'000'000), at(2024, 1, 1, 0, 0, 1, 100'000'000));
  EXPECT_FALSE(Instant::max().plus_millis(1));
  EXPECT_FALSE(Instant::min().plus(0, -1));
  // Adding an extreme count fails instead of wrapping around.
  EXPECT_FALSE(at(2024, 1, 1).plus_millis(INT64_MAX));
  EXPECT_FALSE(at(2024, 1, 1).plus_millis(INT64_MIN));
}

TEST(Timestamps, FromMillisKeepsOrderAndStopsAtRangeEnd) {
  const std::vector<int64_t> counts = {0, -1, 1000};
  Result<std::vector<Instant>> r = timestamps::from_millis(counts);
  VELLUMAR_ASSERT_OK(r);
  ASSERT_EQ(r->size(), 3u);
  EXPECT_EQ((*r)[0], at(1970, 1, 1));
  EXPECT_EQ((*r)[1], at(1969, 12, 31, 23, 59, 59, 999'000'000));
  EXPECT_EQ((*r)[2], at(1970, 1, 1, 0, 0, 1));
  // All three counts are whole milliseconds, so to_millis gives back the input unchanged and in
  // the same order.
  EXPECT_EQ(timestamps::to_millis(*r), counts);

  EXPECT_TRUE(timestamps::from_millis(std::vector<int64_t>{})->empty());

  // The last whole millisecond of the supported range is the largest count from_millis accepts.
  const int64_t last = at(262142, 12, 31, 23, 59, 59, 999'000'000).millis();
  VELLUMAR_EXPECT_OK(timestamps::from_millis(std::vector<int64_t>{last}));
  // Conversion stops at the first bad count, last + 1, so the message names it and not the
  // INT64_MIN that follows.
  Result<std::vector<Instant>> bad = timestamps::from_millis(std::vector<int64_t>{0, last + 1, INT64_MIN});
  ASSERT_FALSE(bad.ok());
  VELLUMAR_EXPECT_ERROR_KIND(ErrorKind::IntegrityError, bad);
  EXPECT_EQ(bad.error().text(), "stored timestamp " + std::to_string(last + 1) + " ms is outside the representable range");

  // The count of Instant::min() is the smallest one accepted; one millisecond less is refused.
  const int64_t first = Instant::min().millis();
  VELLUMAR_EXPECT_OK(timestamps::from_millis(std::vector<int64_t>{first}));
  EXPECT_FALSE(timestamps::from_millis(std::vector<int64_t>{first - 1}).ok());
}

// index_at returns the index of the last element not after the query. It gives an empty optional
// for an empty list or a query before the first element.
TEST(Timestamps, IndexAtFindsLastNotAfter) {
  EXPECT_FALSE(timestamps::index_at({}, at(2024, 1, 1)));
  const std::vector<Instant> hours = {at(2024, 1, 1, 10), at(2024, 1, 1, 11), at(2024, 1, 1, 12)};
  EXPECT_FALSE(timestamps::index_at(hours, at(2024, 1, 1, 9, 59)));
  EXPECT_EQ(timestamps::index_at(hours, at(2024, 1, 1, 10)), 0u);
  EXPECT_EQ(timestamps::index_at(hours, at(2024, 1, 1, 11)), 1u);
  EXPECT_EQ(timestamps::index_at(hours, at(2024, 1, 1, 11, 30)), 1u);
  EXPECT_EQ(timestamps::index_at(hours, at(2024, 1, 1, 13)), 2u);
  // With equal elements, the last of them (index 2) is returned.
  const std::vector<Instant> dup = {at(2024, 1, 1, 10), at(2024, 1, 1, 11), at(2024, 1, 1, 11), at(2024, 1, 1, 12)};
  EXPECT_EQ(timestamps::index_at(dup, at(2024, 1, 1, 11)), 2u);
}

TEST(Timestamps, Rfc3339Forms) {
  EXPECT_EQ(timestamps::to_rfc3339(at(2020, 1, 1)), "2020-01-01T00:00:00+00:00");
  EXPECT_EQ(timestamps::to_rfc3339(at(2020, 1, 1, 6, 30, 0, 250'000'000)), "2020-01-01T06:30:00.250+00:00");
  // Finer than a millisecond is dropped: the text is that of the stored count.
  EXPECT_EQ(timestamps::to_rfc3339(at(2020, 1, 1, 6, 30, 0, 999'999)), "2020-01-01T06:30:00+00:00");
  // The seconds form drops the fraction and marks UTC with "Z" instead of "+00:00".
  EXPECT_EQ(timestamps::to_rfc3339_seconds(at(2024, 1, 1, 7, 0, 0, 250'000'000)), "2024-01-01T07:00:00Z");
}

TEST(Timestamps, ParseRfc3339ConvertsToUtc) {
  struct Case {
    const char* text;
    Instant expected;
  };
  // The offset is subtracted to reach UTC, so "-00:30" gives 00:30 UTC and "23:30-01:00" on
  // February 29 rolls over to March 1. A lowercase t or z and a space separator are accepted.
  // Fraction digits past the ninth are dropped, so ".1234567891" gives 123,456,789 ns.
  const Case cases[] = {
      {"2020-01-01T01:00:00+01:00", at(2020, 1, 1)},
      {"2020-01-01T00:00:00Z", at(2020, 1, 1)},
      {"2020-01-01t00:00:00z", at(2020, 1, 1)},
      {"2020-01-01 00:00:00-00:30", at(2020, 1, 1, 0, 30)},
      {"2020-01-01T06:30:00.25+00:00", at(2020, 1, 1, 6, 30, 0, 250'000'000)},
      {"2020-01-01T06:30:00.1234567891+00:00", at(2020, 1, 1, 6, 30, 0, 123'456'789)},
      {"2024-02-29T23:30:00-01:00", at(2024, 3, 1, 0, 30)},
      {"+10000-01-01T00:00:00+00:00", at(10000, 1, 1)},
      {"-0001-06-01T00:00:00+00:00", at(-1, 6, 1)},
  };
  for (const Case& c : cases) {
    TextResult<Instant> r = timestamps::parse_rfc3339(c.text);
    VELLUMAR_ASSERT_OK(r) << c.text;
    EXPECT_EQ(*r, c.expected) << c.text;
  }
  // Whatever the writer produces reads back to the same instant.
  for (const Instant& t : {at(2020, 1, 1, 6, 30, 0, 250'000'000), at(262142, 12, 31, 23, 59, 59, 999'000'000),
                           Instant::min(), at(-5, 3, 1)}) {
    // Each instant here is a whole millisecond, since to_rfc3339 drops anything finer. value_or
    // turns a parse failure into a visible mismatch.
    EXPECT_EQ(timestamps::parse_rfc3339(timestamps::to_rfc3339(t)).value_or(Instant()), t) << t;
  }
}

TEST(Timestamps, ParseRfc3339Refusals) {
  // The refusals cover a missing time or offset, an offset without a colon, month 13, February 29
  // in 2023, hour 24, second 60, an empty fraction, surrounding spaces, a two-digit year, offset
  // 24:00 and a year past the range.
  const char* bad[] = {
      "",     "2020-01-01",          "2020-01-01T00:00:00",        "2020-01-01T00:00:00+0100",
      "2020-13-01T00:00:00Z",        "2023-02-29T00:00:00Z",       "2020-01-01T24:00:00Z",
      "2020-01-01T00:00:60Z",        "2020-01-01T00:00:00.Z",      "2020-01-01T00:00:00Z ",
      "20-01-01T00:00:00Z",          "2020-01-01T00:00:00+24:00",  "+262143-12-31T23:59:59Z",
      " 2020-01-01T00:00:00Z",
  };
  for (const char* text : bad) {
    TextResult<Instant> r = timestamps::parse_rfc3339(text);
    EXPECT_FALSE(r.ok()) << text;
    if (!r.ok()) {
      // Every refusal must also carry a non-empty message.
      EXPECT_FALSE(r.error().empty()) << text;
    }
  }
  // Just past the end locally, but inside once the offset is applied.
  EXPECT_EQ(timestamps::parse_rfc3339("+262143-01-01T00:30:00+01:00").value_or(Instant()),
            at(262142, 12, 31, 23, 30));
}

}  // namespace
}  // namespace vellumar
