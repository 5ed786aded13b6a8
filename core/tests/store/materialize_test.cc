// Rebuilding series from rows cut to a time range: steps in force, explicit instants, step
// functions, forecast windows, the single-series forecast view, and faults of the stored data.
#include <gtest/gtest.h>

#include "series_fixtures.h"
#include "store/engine.h"
#include "store/reads/forecast_window.h"
#include "vellumar/store/store.h"

namespace vellumar::store {
namespace {

using namespace test;

// A store holding one series, and its row.
struct OneSeries {
  WatchedStore s;
  TimeSeriesMetadata row;

  explicit OneSeries(TimeSeriesData value) {
    auto id = s->add(request(std::move(value)));
    VELLUMAR_EXPECT_OK(id);
    auto found = engine_of(*s).metadata().get_by_id(*id, &*s.backend);
    EXPECT_TRUE(found.ok() && found->has_value());
    row = **found;
  }

  Result<TimeSeriesData> read(Instant start, Instant end) {
    return engine_of(*s).materialize_array(row, TimeRange{start, end});
  }
};

// The series has 4 hourly steps from 2024-01-01 00:00. Going by the expected values, a range that
// starts inside a step begins at that step's instant. The end is exclusive, and a range reaching
// outside the series is clipped to it.
TEST(MaterializeTest, SingleSeriesStepsInForce) {
  OneSeries one(single("h", 4, 0));  // 00:00 .. 03:00
  // Each case gives a range and the expected start, step count and first value. The expected data
  // is built with the same f64_array helper from first_value and length.
  struct Case {
    const char* what;
    Instant start, end;
    Instant first;
    uint64_t length;
    double first_value;
  } cases[] = {
      {"between grid points", at(2024, 1, 1, 0, 30), at(2024, 1, 1, 2), at(2024, 1, 1), 2, 0},
      {"ends between grid points", at(2024, 1, 1, 0, 30), at(2024, 1, 1, 1, 30), at(2024, 1, 1), 2, 0},
      {"empty at a grid point", at(2024, 1, 1, 1), at(2024, 1, 1, 1), at(2024, 1, 1, 1), 0, 0},
      {"ends before the series", at(2023, 12, 1), at(2023, 12, 2), at(2024, 1, 1), 0, 0},
      {"starts before the series", at(2023, 12, 1), at(2024, 1, 1, 2), at(2024, 1, 1), 2, 0},
      {"runs past the end", at(2024, 1, 1, 2), at(2024, 2, 1), at(2024, 1, 1, 2), 2, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto v = one.read(c.start, c.end);
    VELLUMAR_ASSERT_OK(v);
    const auto* s = v->get_if<SingleTimeSeries>();
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->initial_timestamp, c.first);
    EXPECT_EQ(s->length, c.length);
    EXPECT_EQ(s->data, f64_array({static_cast<size_t>(c.length)}, c.first_value));
  }
  // A range whose end precedes its start is refused as InvalidParameter, not read as empty.
  auto reversed = one.read(at(2024, 1, 1, 2), at(2024, 1, 1, 1));
  ASSERT_FALSE(reversed.ok());
  EXPECT_EQ(error_text(reversed.error(), ErrorKind::InvalidParameter), "end < start");
}

TEST(MaterializeTest, ExplicitInstantsAndStepFunctions) {
  // With instants at 01:00, 03:00 and 05:00, the range [02:00, 05:00) keeps only 03:00, since
  // 05:00 is excluded. Its value 1 is the element stored for the second instant.
  OneSeries n(nonseq("n", {at(2024, 1, 1, 1), at(2024, 1, 1, 3), at(2024, 1, 1, 5)}));
  auto inside = n.read(at(2024, 1, 1, 2), at(2024, 1, 1, 5));
  VELLUMAR_ASSERT_OK(inside);
  EXPECT_EQ(inside->get_if<NonSequentialTimeSeries>()->timestamps, std::vector<Instant>{at(2024, 1, 1, 3)});
  EXPECT_EQ(inside->data(), f64_array({1}, 1));
  // A range past every instant returns success with no timestamps rather than an error.
  auto none = n.read(at(2024, 1, 1, 6), at(2024, 1, 1, 7));
  VELLUMAR_ASSERT_OK(none);
  EXPECT_TRUE(none->get_if<NonSequentialTimeSeries>()->timestamps.empty());

  // For a step function the breakpoint in force at the range start is kept. Reading [02:00, 04:00)
  // therefore returns 01:00 as well as 03:00.
  OneSeries p(persistent("p", {at(2024, 1, 1, 1), at(2024, 1, 1, 3)}));
  auto in_force = p.read(at(2024, 1, 1, 2), at(2024, 1, 1, 4));
  VELLUMAR_ASSERT_OK(in_force);
  EXPECT_EQ(in_force->get_if<PersistentTimeSeries>()->timestamps,
            (std::vector<Instant>{at(2024, 1, 1, 1), at(2024, 1, 1, 3)}));
  // A non-empty range that starts before the first breakpoint has no defined value and is refused.
  // The message names the series, its owner and both instants.
  auto before = p.read(at(2024, 1, 1), at(2024, 1, 1, 4));
  ASSERT_FALSE(before.ok());
  EXPECT_EQ(error_text(before.error(), ErrorKind::InvalidParameter),
            "PersistentTimeSeries \"p\" on owner 1 has no value at the range start 2024-01-01 00:00:00 UTC: it is "
            "before the first breakpoint 2024-01-01 01:00:00 UTC, where a step function is undefined");
  // An empty range at the same instant still returns success, so emptiness is decided before the
  // undefined-start check.
  auto empty = p.read(at(2024, 1, 1), at(2024, 1, 1));
  VELLUMAR_ASSERT_OK(empty);
  EXPECT_TRUE(empty->get_if<PersistentTimeSeries>()->timestamps.empty());

  // The row is altered to claim 4 values while 3 timestamps are stored. The whole-series read
  // (nullopt range) reports the disagreement as IntegrityError.
  TimeSeriesMetadata broken = n.row;
  broken.length = 4;
  auto mismatch = engine_of(*n.s).materialize_array(broken, std::nullopt);
  ASSERT_FALSE(mismatch.ok());
  EXPECT_EQ(error_text(mismatch.error(), ErrorKind::IntegrityError),
            "NonSequentialTimeSeries has 3 timestamps but length 4");
}

TEST(MaterializeTest, ForecastWindows) {
  // 6 steps per window, 3 windows a day apart, values 0..17 laid out [H, count].
  OneSeries d(deterministic("d", 6, 3));
  // The windows start Jan 1, 2 and 3. The range [Jan 2, Jan 3) holds only the second window,
  // column 1 of the [6, 3] layout: 1, 4, …, 16.
  auto w1 = d.read(at(2024, 1, 2), at(2024, 1, 3));
  VELLUMAR_ASSERT_OK(w1);
  const auto* f = w1->get_if<Deterministic>();
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->initial_timestamp, at(2024, 1, 2));
  EXPECT_EQ(f->count, 1u);
  auto want = TypedArray::from_slice(std::vector<double>{1, 4, 7, 10, 13, 16}, {6, 1});
  EXPECT_EQ(f->data, *want);

  // A range starting at noon lies on no window start and is refused with the shared alignment
  // text.
  auto misaligned = d.read(at(2024, 1, 2, 12), at(2024, 1, 3));
  ASSERT_FALSE(misaligned.ok());
  EXPECT_EQ(misaligned.error().text(), std::string(kWindowAlignmentText));
  // An empty range keeps the horizon dimension and drops every window, giving shape [6, 0].
  auto nothing = d.read(at(2024, 1, 2), at(2024, 1, 2));
  VELLUMAR_ASSERT_OK(nothing);
  EXPECT_EQ(nothing->get_if<Deterministic>()->count, 0u);
  EXPECT_EQ(nothing->data().shape, (std::vector<size_t>{6, 0}));

  // Scenarios: windows along axis 2.
  auto sc = Scenarios::create(at(2024, 1, 1), period("PT1H"), period("PT2H"), period("P1D"), 3, 2,
                              f64_array({2, 2, 3}), "sc");
  VELLUMAR_ASSERT_OK(sc);
  // There are 3 windows a day apart from Jan 1. The range from Jan 3 to Jan 9 therefore holds only
  // the third window, the last index of the stored [2, 2, 3] array: 2, 5, 8, 11, kept as shape [2,
  // 2, 1].
  OneSeries scen(*sc);
  auto last = scen.read(at(2024, 1, 3), at(2024, 1, 9));
  VELLUMAR_ASSERT_OK(last);
  auto want_sc = TypedArray::from_slice(std::vector<double>{2, 5, 8, 11}, {2, 2, 1});
  EXPECT_EQ(last->data(), *want_sc);
  EXPECT_EQ(last->get_if<Scenarios>()->scenario_count, 2u);
}

TEST(MaterializeTest, StoredShapeMustMatchTheRow) {
  OneSeries d(deterministic("d", 6, 3));
  TimeSeriesMetadata row = d.row;
  // The stored array keeps its 3 windows while the row claims 4, so the shape check fails at dim
  // 1.
  row.count = 4;
  auto r = engine_of(*d.s).materialize_array(row, std::nullopt);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(error_text(r.error(), ErrorKind::IntegrityError),
            "Deterministic: stored shape [6, 3] mismatch at dim 1: expected 4, got 3");
}

TEST(MaterializeTest, DeterministicViewOfASingleSeries) {
  OneSeries s(single("src", 15, 0));
  // The view reuses the single series' row and reinterprets its 15 hourly steps as overlapping
  // windows. These are 6 steps long, starting every 3 steps.
  TimeSeriesMetadata view = s.row;
  view.time_series_type = TimeSeriesType::DeterministicSingleTimeSeries;
  view.horizon = period("PT6H");
  view.interval = period("PT3H");
  view.count = 4;  // needs 3 × 3 + 6 = 15 steps

  auto whole = engine_of(*s.s).materialize_array(view, std::nullopt);
  VELLUMAR_ASSERT_OK(whole);
  EXPECT_EQ(whole->data().shape, (std::vector<size_t>{6, 4}));

  // The range 03:00–09:00 selects the windows starting at 03:00 and 06:00, which are window
  // indices 1 and 2.
  auto two = engine_of(*s.s).materialize_array(view, TimeRange{at(2024, 1, 1, 3), at(2024, 1, 1, 9)});
  VELLUMAR_ASSERT_OK(two);
  const auto* f = two->get_if<Deterministic>();
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->initial_timestamp, at(2024, 1, 1, 3));
  EXPECT_EQ(f->count, 2u);
  // Element (t, w) is source step 3 + 3w + t.
  std::vector<double> want;
  for (int t = 0; t < 6; ++t) {
    for (int w = 0; w < 2; ++w) want.push_back(3 + 3 * w + t);
  }
  EXPECT_EQ(f->data, *TypedArray::from_slice(want, {6, 2}));

  // With count 5, (5−1)·3 + 6 = 18 steps are needed, more than the 15 stored.
  view.count = 5;  // 18 steps needed
  auto too_long = engine_of(*s.s).materialize_array(view, std::nullopt);
  ASSERT_FALSE(too_long.ok());
  EXPECT_EQ(error_text(too_long.error(), ErrorKind::IntegrityError),
            "DeterministicSingleTimeSeries: (count-1)*interval_steps+H = 18 exceeds total_len = 15");
  view.count = 4;
  // PT90M is 1.5 steps of PT1H, so the window starts would fall between steps and the view is
  // refused.
  view.interval = period("PT90M");
  auto uneven = engine_of(*s.s).materialize_array(view, std::nullopt);
  ASSERT_FALSE(uneven.ok());
  EXPECT_EQ(error_text(uneven.error(), ErrorKind::IntegrityError),
            "DeterministicSingleTimeSeries: interval (PT1H30M) is not an integer multiple of resolution (PT1H)");
}

TEST(MaterializeTest, ProbabilisticRowWithoutPercentiles) {
  auto prob = Probabilistic::create(at(2024, 1, 1), period("PT1H"), period("PT2H"), period("P1D"), 2, {50},
                                    f64_array({1, 2, 2}), "p");
  VELLUMAR_ASSERT_OK(prob);
  OneSeries p(*prob);
  auto back = engine_of(*p.s).materialize_array(p.row, std::nullopt);
  VELLUMAR_ASSERT_OK(back);
  EXPECT_EQ(back->get_if<Probabilistic>()->percentiles, std::vector<double>{50});
  TimeSeriesMetadata row = p.row;
  // The percentiles are taken from the row, not the stored array. Clearing them makes the read
  // fail even though the data is intact.
  row.percentiles.reset();
  auto missing = engine_of(*p.s).materialize_array(row, std::nullopt);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(error_text(missing.error(), ErrorKind::IntegrityError), "Probabilistic missing percentiles");
}

}  // namespace
}  // namespace vellumar::store
