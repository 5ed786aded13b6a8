/*
 * Checks the time series types. The irregular NonSequentialTimeSeries and PersistentTimeSeries
 * carry explicit timestamps, and the regular SingleTimeSeries sits on a start-plus-resolution
 * grid. The Deterministic, Probabilistic and Scenarios forecasts have arrays shaped by the
 * horizon, the window count and a leading percentile or scenario dimension. Grid points are
 * computed from the start, as the month-end cases show. The last tests cover TimeSeriesData, the
 * union over all six kinds, and encode_with_type, which derives an element type from decoded
 * values.
 */
#include "vellumar/types/time_series.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "support/assert_ok.h"

namespace vellumar {
namespace {

// Builds a UTC instant from civil fields. An invalid date is recorded as a failure and replaced by
// the default Instant.
Instant at(int64_t y, unsigned mo, unsigned d, unsigned h = 0, unsigned mi = 0) {
  auto t = Instant::from_civil(y, mo, d, h, mi);
  EXPECT_TRUE(t.has_value());
  return t.value_or(Instant());
}

Period period(const char* text) {
  auto p = Period::from_iso8601(text);
  VELLUMAR_EXPECT_OK(p) << text;
  return p.ok() ? *p : Period();
}

// Creates a zero-filled array whose buffer is exactly expected_bytes long for the shape and dtype,
// so create accepts it.
TypedArray zeros(std::vector<size_t> shape, Dtype dtype = Dtype::F64) {
  auto a = TypedArray::create(dtype, shape, std::vector<uint8_t>(expected_bytes(shape, dtype).value()));
  VELLUMAR_EXPECT_OK(a);
  return std::move(a).value();
}

// Returns n instants one hour apart from start. plus_millis is dereferenced without a check, so n
// must stay small enough to remain in range.
std::vector<Instant> hourly(size_t n, Instant start = at(2024, 1, 1)) {
  std::vector<Instant> out;
  for (size_t i = 0; i < n; ++i) out.push_back(*start.plus_millis(static_cast<int64_t>(i) * 3'600'000));
  return out;
}

// Requires the InvalidParameter kind and returns the text for comparison.
std::string invalid_text(const TimeSeriesError& e) {
  EXPECT_EQ(e.kind(), ErrorKind::InvalidParameter);
  return e.text();
}

// ------------------------------------------------------------------------------------------------
// Irregular series.

TEST(NonSequentialTimeSeries, ChecksCountAndOrder) {
  // A valid irregular series takes its element type from the array's dtype and starts with no
  // units or time reference.
  auto ok = NonSequentialTimeSeries::create(hourly(3), zeros({3}, Dtype::I32), "load");
  VELLUMAR_ASSERT_OK(ok);
  EXPECT_EQ(ok->name, "load");
  EXPECT_EQ(ok->element_type, ElementType::scalar(Dtype::I32));
  EXPECT_FALSE(ok->units.has_value());
  EXPECT_FALSE(ok->time_reference.has_value());
  EXPECT_EQ(ok->length(), 3u);

  // An empty series is allowed.
  auto empty = NonSequentialTimeSeries::create({}, zeros({0}), "empty");
  VELLUMAR_ASSERT_OK(empty);
  EXPECT_EQ(empty->length(), 0u);

  // The timestamp count must equal the array's leading length, and a 0-dimensional array counts as
  // length 0.
  auto count = NonSequentialTimeSeries::create(hourly(2), zeros({3}), "x");
  ASSERT_FALSE(count.ok());
  EXPECT_EQ(count.error(), "timestamp count 2 does not match data length 3");
  auto scalar = NonSequentialTimeSeries::create(hourly(1), zeros({}), "x");
  ASSERT_FALSE(scalar.ok());
  EXPECT_EQ(scalar.error(), "timestamp count 1 does not match data length 0");

  // Duplicates fail the same rule as reversed order, since timestamps must strictly increase.
  auto equal = NonSequentialTimeSeries::create({at(2024, 1, 1), at(2024, 1, 1)}, zeros({2}), "x");
  ASSERT_FALSE(equal.ok());
  EXPECT_EQ(equal.error(), "timestamps must be strictly increasing");
  auto backwards = NonSequentialTimeSeries::create({at(2024, 1, 2), at(2024, 1, 1)}, zeros({2}), "x");
  ASSERT_FALSE(backwards.ok());
  EXPECT_EQ(backwards.error(), "timestamps must be strictly increasing");
}

TEST(PersistentTimeSeries, SameChecksAsNonSequential) {
  // PersistentTimeSeries applies the same count and order checks.
  auto equal = PersistentTimeSeries::create({at(2024, 1, 1), at(2024, 1, 1)}, zeros({2}), "x");
  ASSERT_FALSE(equal.ok());
  EXPECT_EQ(equal.error(), "timestamps must be strictly increasing");
  auto count = PersistentTimeSeries::create(hourly(1), zeros({2}), "x");
  ASSERT_FALSE(count.ok());
  EXPECT_EQ(count.error(), "timestamp count 1 does not match data length 2");
}

TEST(PersistentTimeSeries, IndexAtFindsTheBreakpointInForce) {
  // The breakpoints are at 10:00, 11:00 and 12:00.
  auto s = PersistentTimeSeries::create({at(2024, 1, 1, 10), at(2024, 1, 1, 11), at(2024, 1, 1, 12)}, zeros({3}),
                                        "tap")
               .value();
  // index_at returns the last breakpoint at or before the query: 11:30 gives 1, and a time after
  // 12:00 stays on the final breakpoint 2.
  EXPECT_EQ(s.index_at(at(2024, 1, 1, 11)).value(), 1u);
  EXPECT_EQ(s.index_at(at(2024, 1, 1, 11, 30)).value(), 1u);
  EXPECT_EQ(s.index_at(at(2024, 1, 1, 13)).value(), 2u);
  EXPECT_EQ(s.index_at(at(2024, 1, 1, 10)).value(), 0u);

  // Before the first breakpoint the step function has no value, and the message names both
  // instants.
  auto before = s.index_at(at(2024, 1, 1, 9, 59));
  ASSERT_FALSE(before.ok());
  EXPECT_EQ(before.error(),
            "PersistentTimeSeries 'tap' has no value at 2024-01-01 09:59:00 UTC: it is before the first breakpoint "
            "2024-01-01 10:00:00 UTC, where a step function is undefined");

  // An empty series refuses a lookup with a message of its own.
  auto empty = PersistentTimeSeries::create({}, zeros({0}), "none").value();
  auto nothing = empty.index_at(at(2024, 1, 1));
  ASSERT_FALSE(nothing.ok());
  EXPECT_EQ(nothing.error(), "PersistentTimeSeries 'none' has no breakpoints, so it has no value at 2024-01-01 00:00:00 UTC");
}

// ------------------------------------------------------------------------------------------------
// Regular series.

TEST(SingleTimeSeries, FromTimestampsInfersTheGrid) {
  // from_timestamps takes the step between points as the resolution and the first point as the
  // start. The array's trailing dimension of 2 leaves the element type scalar.
  auto s = SingleTimeSeries::from_timestamps(hourly(4), zeros({4, 2}), "flow");
  VELLUMAR_ASSERT_OK(s);
  EXPECT_EQ(s->resolution, period("PT1H"));
  EXPECT_EQ(s->initial_timestamp, at(2024, 1, 1));
  EXPECT_EQ(s->length, 4u);
  EXPECT_EQ(s->element_type, ElementType::scalar(Dtype::F64));

  // One timestamp has no step to infer, so construction is refused.
  auto one = SingleTimeSeries::from_timestamps(hourly(1), zeros({1}), "x");
  ASSERT_FALSE(one.ok());
  EXPECT_EQ(one.error(),
            "cannot infer a resolution from 1 timestamp(s): a grid needs at least two to have a step. Construct with "
            "an explicit resolution instead.");

  // The count is compared against the array's leading length.
  auto count = SingleTimeSeries::from_timestamps(hourly(3), zeros({2}), "x");
  ASSERT_FALSE(count.ok());
  EXPECT_EQ(count.error(),
            "SingleTimeSeries::from_timestamps: 3 timestamps for 2 value(s); the vector must have one entry per time "
            "step");

  // Jan 31, Feb 29 and Mar 31 fit a monthly grid anchored on the 31st, so the inferred step is one
  // month rather than a varying number of days.
  auto months = SingleTimeSeries::from_timestamps({at(2024, 1, 31), at(2024, 2, 29), at(2024, 3, 31)}, zeros({3}), "m");
  VELLUMAR_ASSERT_OK(months);
  EXPECT_EQ(months->resolution, Period::months(1));
}

TEST(SingleTimeSeries, TimestampAtStaysOnTheGrid) {
  // create takes the start, resolution and array directly and returns the series itself, not a
  // Result.
  auto s = SingleTimeSeries::create(at(2024, 1, 31), Period::months(1), zeros({4}, Dtype::U8), "m");
  EXPECT_EQ(s.length, 4u);
  EXPECT_EQ(s.element_type, ElementType::scalar(Dtype::U8));
  auto all = s.timestamps();
  VELLUMAR_ASSERT_OK(all);
  // Each point is computed from the start, so the 31st comes back after February.
  EXPECT_EQ(*all, (std::vector<Instant>{at(2024, 1, 31), at(2024, 2, 29), at(2024, 3, 31), at(2024, 4, 30)}));
  // grid_timestamps(begin, end) covers indices begin through end - 1, and an empty range gives no
  // timestamps.
  EXPECT_EQ(s.grid_timestamps(2, 4).value(), (std::vector<Instant>{at(2024, 3, 31), at(2024, 4, 30)}));
  EXPECT_TRUE(s.grid_timestamps(3, 3).value().empty());

  // Indices must be below length. For a range, the first index past the extent is reported, here 4
  // from the range 3 to 5.
  auto past = s.timestamp_at(4);
  ASSERT_FALSE(past.ok());
  EXPECT_EQ(invalid_text(past.error()), "index 4 is past the grid extent (4)");
  auto past_list = s.grid_timestamps(3, 5);
  ASSERT_FALSE(past_list.ok());
  EXPECT_EQ(invalid_text(past_list.error()), "index 4 is past the grid extent (4)");

  // A one-year step from Instant::kMaxYear leaves the representable range at index 1, which is
  // refused.
  auto edge = SingleTimeSeries::create(at(Instant::kMaxYear, 6, 1), period("P1Y"), zeros({2}), "edge");
  VELLUMAR_EXPECT_OK(edge.timestamp_at(0));
  auto out = edge.timestamp_at(1);
  ASSERT_FALSE(out.ok());
  EXPECT_EQ(invalid_text(out.error()), "timestamp at index 1 on the grid grid is out of range");

  // length is set directly, skipping construction, so that an index near the uint64 limit can be
  // tried. 18'446'744'073'709'551'614 hours from 2024 is reported as out of range.
  auto huge = SingleTimeSeries::create(at(2024, 1, 1), period("PT1H"), zeros({0}), "huge");
  huge.length = std::numeric_limits<uint64_t>::max();
  auto far = huge.timestamp_at(std::numeric_limits<uint64_t>::max() - 1);
  ASSERT_FALSE(far.ok());
  EXPECT_EQ(invalid_text(far.error()), "timestamp at index 18446744073709551614 on the grid grid is out of range");
}

// ------------------------------------------------------------------------------------------------
// Forecasts.

TEST(ForecastPeriods, ValidateInOrder) {
  const auto h1 = period("PT1H");
  // The arguments are resolution, horizon, interval and window count. The checks run in that
  // order, so the first bad argument names the error.
  VELLUMAR_EXPECT_OK(validate_forecast_periods(h1, h1, h1, 5));
  EXPECT_EQ(validate_forecast_periods(period("PT0S"), period("-PT1H"), h1, 1).error(),
            "resolution must be strictly positive");
  EXPECT_EQ(validate_forecast_periods(h1, period("-PT1H"), period("PT0S"), 3).error(),
            "horizon must be strictly positive");
  // A zero month count is not positive either.
  EXPECT_EQ(validate_forecast_periods(Period::months(1), Period::months(0), h1, 1).error(),
            "horizon must be strictly positive");
  const std::string interval_text =
      "interval must be strictly positive (zero is allowed only for a forecast with at most one window)";
  // A zero interval is accepted with at most one window in either kind, and refused with two
  // windows; a negative interval is refused too.
  VELLUMAR_EXPECT_OK(validate_forecast_periods(h1, h1, period("PT0S"), 1));
  VELLUMAR_EXPECT_OK(validate_forecast_periods(h1, h1, period("PT0S"), 0));
  VELLUMAR_EXPECT_OK(validate_forecast_periods(h1, h1, Period::months(0), 1));
  EXPECT_EQ(validate_forecast_periods(h1, h1, period("PT0S"), 2).error(), interval_text);
  EXPECT_EQ(validate_forecast_periods(h1, h1, period("-PT1H"), 1).error(), interval_text);
  // Half a millisecond is neither positive nor zero.
  EXPECT_EQ(validate_forecast_periods(h1, h1, Period::fixed(0, 500'000).value(), 1).error(), interval_text);
}

TEST(ForecastPeriods, ComputeHGivesTheTextWithoutAKind) {
  // compute_h returns how many resolution steps fit in the horizon, and its errors compare as
  // plain text.
  EXPECT_EQ(compute_h(period("PT24H"), period("PT1H")).value(), 24u);
  EXPECT_EQ(compute_h(period("P1Y"), Period::months(1)).value(), 12u);
  EXPECT_EQ(compute_h(period("PT90M"), period("PT1H")).error(), "PT1H30M is not a positive integer multiple of PT1H");
  EXPECT_EQ(compute_h(period("PT1H"), Period::months(1)).error(),
            "cannot combine periods of different kinds: P1M and PT1H");
}

TEST(Deterministic, ShapeMustBeHByCount) {
  const auto h1 = period("PT1H");
  const auto day = period("PT24H");
  // A 24 h horizon over a 1 h resolution gives H = 24, so the array must lead with [24, 7] for 7
  // windows. Trailing dimensions are allowed.
  auto ok = Deterministic::create(at(2024, 1, 1), h1, day, day, 7, zeros({24, 7}), "fc");
  VELLUMAR_ASSERT_OK(ok);
  EXPECT_EQ(ok->element_type, ElementType::scalar(Dtype::F64));
  VELLUMAR_EXPECT_OK(Deterministic::create(at(2024, 1, 1), h1, day, day, 7, zeros({24, 7, 2}), "fc"));

  // The expected shape copies the actual trailing dimensions, so only the [H, count] prefix is
  // compared.
  auto wrong = Deterministic::create(at(2024, 1, 1), h1, day, day, 7, zeros({24, 6, 2}), "fc");
  ASSERT_FALSE(wrong.ok());
  EXPECT_EQ(wrong.error(), "Deterministic: expected shape [24, 7, 2], got [24, 6, 2]");
  // A flat array lacks the count dimension, even though 168 = 24 × 7.
  auto flat = Deterministic::create(at(2024, 1, 1), h1, day, day, 7, zeros({168}), "fc");
  ASSERT_FALSE(flat.ok());
  EXPECT_EQ(flat.error(), "Deterministic: shape [168] must have at least 2 dims [H, count]");

  // A horizon that is not a whole number of resolution steps fails, with the compute_h text.
  auto ninety = Deterministic::create(at(2024, 1, 1), h1, period("PT90M"), day, 7, zeros({24, 7}), "fc");
  ASSERT_FALSE(ninety.ok());
  EXPECT_EQ(ninety.error(), "PT1H30M is not a positive integer multiple of PT1H");

  // A zero interval passes for one window and fails for two.
  VELLUMAR_EXPECT_OK(Deterministic::create(at(2024, 1, 1), h1, day, period("PT0S"), 1, zeros({24, 1}), "fc"));
  auto zero_interval = Deterministic::create(at(2024, 1, 1), h1, day, period("PT0S"), 2, zeros({24, 2}), "fc");
  ASSERT_FALSE(zero_interval.ok());
  EXPECT_EQ(zero_interval.error(),
            "interval must be strictly positive (zero is allowed only for a forecast with at most one window)");

  // validate() re-checks a record changed after construction.
  auto changed = *ok;
  // Changing a public field after construction is caught by validate(), which recomputes the
  // expected shape from the new count.
  changed.count = 8;
  EXPECT_EQ(changed.validate().error(), "Deterministic: expected shape [24, 8], got [24, 7]");
}

TEST(Deterministic, WindowsStepFromTheStart) {
  // Window starts step one month from Jan 31, each computed from the start, so the 31st returns in
  // March. Within a window, a 3 h horizon at 1 h resolution gives three hourly timestamps.
  auto d = Deterministic::create(at(2024, 1, 31), period("PT1H"), period("PT3H"), Period::months(1), 3,
                                 zeros({3, 3}), "fc")
               .value();
  EXPECT_EQ(d.window_start(0).value(), at(2024, 1, 31));
  EXPECT_EQ(d.window_start(1).value(), at(2024, 2, 29));
  EXPECT_EQ(d.window_start(2).value(), at(2024, 3, 31));
  EXPECT_EQ(d.window_timestamps(1).value(),
            (std::vector<Instant>{at(2024, 2, 29, 0), at(2024, 2, 29, 1), at(2024, 2, 29, 2)}));

  // Window indices must be below the window count.
  auto past = d.window_start(3);
  ASSERT_FALSE(past.ok());
  EXPECT_EQ(invalid_text(past.error()), "index 3 is past the forecast window extent (3)");
  auto past_ts = d.window_timestamps(5);
  ASSERT_FALSE(past_ts.ok());
  EXPECT_EQ(invalid_text(past_ts.error()), "index 5 is past the forecast window extent (3)");

  // Starting at 22:00 on the last day of Instant::kMaxYear, the next window a day later is out of
  // range. Within window 0, the third step, at midnight, is out of range too. Each message names
  // the grid that overflowed.
  auto late = Deterministic::create(at(Instant::kMaxYear, 12, 31, 22), period("PT1H"), period("PT3H"),
                                    period("P1D"), 2, zeros({3, 2}), "late")
                  .value();
  auto window = late.window_start(1);
  ASSERT_FALSE(window.ok());
  EXPECT_EQ(invalid_text(window.error()), "timestamp at index 1 on the forecast window grid is out of range");
  auto steps = late.window_timestamps(0);
  ASSERT_FALSE(steps.ok());
  EXPECT_EQ(invalid_text(steps.error()), "timestamp at index 2 on the forecast horizon grid is out of range");
}

TEST(Probabilistic, PercentilesThenShape) {
  const auto h1 = period("PT1H");
  const auto day = period("PT24H");
  // Builds a two-window, H = 24 forecast with the given percentiles and a zero array of the given
  // shape.
  auto make = [&](std::vector<double> pct, std::vector<size_t> shape) {
    return Probabilistic::create(at(2024, 1, 1), h1, day, day, 2, std::move(pct), zeros(std::move(shape)), "p");
  };
  // The array leads with one entry per percentile, then [H, count], and may have trailing
  // dimensions. Percentile values need not lie in any range.
  VELLUMAR_EXPECT_OK(make({0.1, 0.5, 0.9}, {3, 24, 2}));
  VELLUMAR_EXPECT_OK(make({-5, 250}, {2, 24, 2, 4}));  // no range imposed on the values
  // An empty list, a non-finite value or a list that does not strictly increase is refused, and a
  // repeated value counts as not increasing.
  EXPECT_EQ(make({}, {0, 24, 2}).error(), "Probabilistic: percentiles must be non-empty");
  EXPECT_EQ(make({0.5, std::nan("")}, {2, 24, 2}).error(), "Probabilistic: percentiles must be finite");
  EXPECT_EQ(make({0.5, INFINITY}, {2, 24, 2}).error(), "Probabilistic: percentiles must be finite");
  EXPECT_EQ(make({0.5, 0.5}, {2, 24, 2}).error(), "Probabilistic: percentiles must be strictly increasing");
  // With valid percentiles, an array of fewer than three dimensions or with a wrong leading
  // dimension is refused.
  EXPECT_EQ(make({0.1, 0.5, 0.9}, {3, 24}).error(), "Probabilistic: shape [3, 24] must have at least 3 dims [P, H, count]");
  EXPECT_EQ(make({0.1, 0.5, 0.9}, {2, 24, 2, 5}).error(),
            "Probabilistic: expected shape [3, 24, 2, 5] (percentiles=3, H=24, count=2), got [2, 24, 2, 5]");
  // Periods are checked before the percentiles.
  auto periods = Probabilistic::create(at(2024, 1, 1), period("PT0S"), day, day, 2, {}, zeros({0}), "p");
  EXPECT_EQ(periods.error(), "resolution must be strictly positive");
}

TEST(Scenarios, ShapeLeadsWithTheScenarioCount) {
  const auto h1 = period("PT1H");
  const auto day = period("PT24H");
  // Builds a two-window, H = 24 forecast with the given scenario count and array shape.
  auto make = [&](uint64_t scenarios, std::vector<size_t> shape) {
    return Scenarios::create(at(2024, 1, 1), h1, day, day, 2, scenarios, zeros(std::move(shape)), "s");
  };
  // The array must lead with [scenario_count, H, count], and trailing dimensions are allowed. A
  // missing or wrong leading dimension is reported with the full expected shape.
  VELLUMAR_EXPECT_OK(make(4, {4, 24, 2}));
  VELLUMAR_EXPECT_OK(make(4, {4, 24, 2, 3}));
  EXPECT_EQ(make(4, {24, 2}).error(), "Scenarios: expected shape [4, 24, 2] (scenario_count=4, H=24, count=2), got [24, 2]");
  EXPECT_EQ(make(4, {3, 24, 2, 3}).error(),
            "Scenarios: expected shape [4, 24, 2, 3] (scenario_count=4, H=24, count=2), got [3, 24, 2, 3]");
  EXPECT_EQ(make(4, {}).error(), "Scenarios: expected shape [4, 24, 2] (scenario_count=4, H=24, count=2), got []");
}

// ------------------------------------------------------------------------------------------------
// The value union.

TEST(TimeSeriesData, SetDescriptorsReplacesAllSevenFieldsOfAnyKind) {
  // Sets all seven descriptor fields away from their defaults, so a partial copy would show up in
  // the comparisons below.
  SeriesDescriptors d;
  d.units = "MW";
  d.quantity_kind = "power";
  d.unit_system = UnitSystem::ComponentBase;
  d.component_field = "max_active_power";
  d.application_data = "{}";
  d.time_reference = TimeReference::zoneless();
  d.element_type = ElementType::tuple(2, Dtype::F64);

  const auto day = period("P1D");
  // One value of each kind, in the order of the kind enumeration, which the loop checks by
  // comparing kind() with the index.
  std::vector<TimeSeriesData> values{
      SingleTimeSeries::create(at(2024, 1, 1), period("PT1H"), zeros({2}), "a"),
      NonSequentialTimeSeries::create(hourly(2), zeros({2}), "b").value(),
      Deterministic::create(at(2024, 1, 1), day, day, day, 1, zeros({1, 1}), "c").value(),
      Probabilistic::create(at(2024, 1, 1), day, day, day, 1, {0.5}, zeros({1, 1, 1}), "d").value(),
      Scenarios::create(at(2024, 1, 1), day, day, day, 1, 2, zeros({2, 1, 1}), "e").value(),
      PersistentTimeSeries::create(hourly(2), zeros({2}), "f").value(),
  };
  const TimeSeriesType types[] = {TimeSeriesType::SingleTimeSeries, TimeSeriesType::NonSequentialTimeSeries,
                                  TimeSeriesType::Deterministic,     TimeSeriesType::Probabilistic,
                                  TimeSeriesType::Scenarios,         TimeSeriesType::PersistentTimeSeries};
  for (size_t i = 0; i < values.size(); ++i) {
    auto& v = values[i];
    EXPECT_EQ(static_cast<size_t>(v.kind()), i);
    EXPECT_EQ(v.time_series_type(), types[i]);
    // Freshly built: no descriptors, the scalar element type of the array's dtype.
    EXPECT_EQ(v.descriptors(), SeriesDescriptors{});
    // data and name are captured before set_descriptors, to show that only the descriptors change.
    const TypedArray before = v.data();
    const std::string name = v.name();
    v.set_descriptors(d);
    EXPECT_EQ(v.descriptors(), d) << name;
    EXPECT_EQ(v.data(), before);
    EXPECT_EQ(v.name(), name);
  }
  // get_if returns the typed member for the held kind and nullptr otherwise, and the stored units
  // show through the Scenarios member.
  EXPECT_EQ(values[4].get_if<Scenarios>()->units, std::optional<std::string>("MW"));
  EXPECT_EQ(values[4].get_if<Deterministic>(), nullptr);

  // Clearing works the same way.
  values[0].set_descriptors(SeriesDescriptors{});
  // Setting default descriptors clears units and resets element_type to a default ElementType.
  EXPECT_FALSE(values[0].descriptors().units.has_value());
  EXPECT_EQ(values[0].descriptors().element_type, ElementType());
}

TEST(EncodeWithType, NamesTheImpliedElementType) {
  const std::vector<size_t> two{2};
  // Tuple rows of three values over two leading steps give a [2, 3] array and a tuple element type
  // of arity 3 over F64.
  auto tuples = encode_with_type(DecodedValues::tuples({{1, 2, 3}, {4, 5, 6}}), two);
  VELLUMAR_ASSERT_OK(tuples);
  EXPECT_EQ(tuples->second, ElementType::tuple(3, Dtype::F64));
  EXPECT_EQ(tuples->first.shape, (std::vector<size_t>{2, 3}));

  // Each other decoded form names its own element type, and piecewise rows may be empty or hold
  // differing point counts.
  EXPECT_EQ(encode_with_type(DecodedValues::linear({{1, 2}, {3, 4}}), two)->second, ElementType::linear());
  EXPECT_EQ(encode_with_type(DecodedValues::quadratic({{1, 2, 3}, {3, 4, 5}}), two)->second, ElementType::quadratic());
  EXPECT_EQ(encode_with_type(DecodedValues::piecewise_linear({{}, {{1, 2}}}), two)->second,
            ElementType::piecewise_linear());
  auto steps = encode_with_type(DecodedValues::piecewise_step({{}, {{1, 2}, {5}}}), two);
  VELLUMAR_ASSERT_OK(steps);
  EXPECT_EQ(steps->second, ElementType::piecewise_step());
  // The derived element type accepts the array it was produced with.
  VELLUMAR_EXPECT_OK(steps->second.validate_array(steps->first, 1));

  // Raw values carry no element type, so encode_with_type refuses them.
  auto raw = encode_with_type(DecodedValues::raw(), two);
  ASSERT_FALSE(raw.ok());
  EXPECT_EQ(raw.error(), "these values have no element type of their own");

  // A codec failure is handed on in its display form.
  auto short_lead = encode_with_type(DecodedValues::linear({{1, 2}, {3, 4}}), std::vector<size_t>{3});
  // A codec error arrives with its display prefix: two decoded rows cannot fill a leading
  // dimension of 3.
  ASSERT_FALSE(short_lead.ok());
  EXPECT_EQ(short_lead.error(), "invalid parameter: 2 decoded timesteps do not fill leading dims [3] (3 expected)");
  // Rows of unequal length are refused, naming the offending row and the arity set by row 0.
  auto ragged = encode_with_type(DecodedValues::tuples({{1, 2}, {3}}), two);
  ASSERT_FALSE(ragged.ok());
  EXPECT_EQ(ragged.error(), "invalid parameter: tuple rows must all have the same arity: row 1 has 1 values, expected 2");
}

}  // namespace
}  // namespace vellumar
