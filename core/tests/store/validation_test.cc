// The checks a series passes before it is added, in their order, and the row derived from it.
#include <gtest/gtest.h>

#include "series_fixtures.h"
#include "store/writes/request_parts.h"
#include "vellumar/store/add_request.h"

namespace vellumar::store {
namespace {

using namespace test;

// Builds the request parts for owner 1 and returns the InvalidParameter text. An unexpected
// success is already recorded as a test failure, and then "" is returned.
std::string refusal(TimeSeriesData series, FeatureSet features = {}) {
  auto parts = build_request_parts(request(std::move(series), 1, std::move(features)));
  EXPECT_FALSE(parts.ok());
  return parts.ok() ? "" : error_text(parts.error(), ErrorKind::InvalidParameter);
}

// Records a failure through the OK check and returns whether the build succeeded, so callers can
// also wrap it in EXPECT_TRUE.
bool passes(TimeSeriesData series) {
  auto parts = build_request_parts(request(std::move(series)));
  VELLUMAR_EXPECT_OK(parts);
  return parts.ok();
}

// Returns a copy of the series with only its time reference changed.
SingleTimeSeries spelled(SingleTimeSeries s, TimeReference reference) {
  s.time_reference = std::move(reference);
  return s;
}

// Shared by every refusal of a day-or-longer period on a DST zone. Each test appends it to a
// prefix that names the series and the field.
const std::string kZoneRefusalTail =
    ". A period of a day or more is a span of instants, so on a zone that observes daylight saving it drifts away "
    "from the local clock it looks like -- a daily grid from local midnight lands an hour earlier after each "
    "transition, and a monthly one steps the UTC calendar. Either build it from the timeline you have "
    "(SingleTimeSeries::from_timestamps, which infers the period and proves the instants lie on it), or store an "
    "explicit instant per value with NonSequentialTimeSeries. Sub-daily periods are unaffected: an hourly grid in a "
    "DST zone is exactly the local clock.";

// A zone rejects periods of a day or more but not shorter ones. A fixed offset accepts them and
// warns only for calendar (month) periods. UTC and zoneless references neither reject nor warn.
TEST(AddValidationTest, PeriodsAgainstTheTimeReference) {
  const TimeReference denver = TimeReference::zone("America/Denver");
  // Offset in minutes: -420 / 60 = -7, logged as "-07:00".
  const TimeReference minus7 = TimeReference::offset(-420);
  const Period day = period("P1D");
  const Period month = Period::months(1);
  EXPECT_TRUE(passes(spelled(single("h"), denver)));
  EXPECT_EQ(refusal(spelled(single("d", 3, 0, at(2024, 1, 1), day), denver)),
            "series \"d\": a resolution P1D cannot be combined with the time reference America/Denver" +
                kZoneRefusalTail);
  // 86,399,999 ms is under a day.
  EXPECT_TRUE(passes(spelled(single("u", 3, 0, at(2024, 1, 1), Period::fixed_millis(86'399'999)), denver)));
  {
    LogCapture log;
    // A daily period at a fixed offset passes, and no log line is written.
    EXPECT_TRUE(passes(spelled(single("d", 3, 0, at(2024, 1, 1), day), minus7)));
    EXPECT_TRUE(log.lines().empty());
    EXPECT_TRUE(passes(spelled(single("m", 3, 0, at(2024, 1, 1), month), minus7)));
    // The monthly period at the same offset passes too, but it leaves exactly one warning.
    ASSERT_EQ(log.lines().size(), 1u);
    EXPECT_NE(log.lines()[0].find("WARN vellumar_core::store: a calendar period on a series spelled at a fixed "
                                  "offset steps on the UTC calendar"),
              std::string::npos)
        << log.lines()[0];
    // The warning carries the series name, the field checked and the offset as structured fields.
    EXPECT_NE(log.lines()[0].find("series=\"m\" field=\"resolution\" time_reference=\"-07:00\""), std::string::npos)
        << log.lines()[0];
    EXPECT_TRUE(passes(spelled(single("m", 3, 0, at(2024, 1, 1), month), TimeReference::utc())));
    EXPECT_TRUE(passes(spelled(single("m", 3, 0, at(2024, 1, 1), month), TimeReference::zoneless())));
    // Monthly periods on UTC and zoneless references add no warning; the count stays at one.
    EXPECT_EQ(log.lines().size(), 1u);
  }
  // Forecasts are checked on their interval; the message names that field instead of "resolution".
  Deterministic f = deterministic("f", 6, 3, day);
  f.time_reference = denver;
  EXPECT_EQ(refusal(f), "series \"f\": a interval P1D cannot be combined with the time reference America/Denver" +
                            kZoneRefusalTail);
  // The reference's own check comes first.
  EXPECT_EQ(refusal(spelled(single("z"), TimeReference::zone("utc"))),
            "\"utc\" is the storage spelling of a non-zone time reference, so it cannot also be a zone name; the "
            "IANA zone is spelled \"UTC\"");
}

// Each case breaks one rule for a SingleTimeSeries and checks its exact message. The 500,000 in
// the first case shows as .000500 s, half a millisecond.
TEST(AddValidationTest, InstantsAndLengths) {
  struct Case {
    const char* what;
    TimeSeriesData series;
    std::string error;
  };
  // Declares one more step than the nine the array holds.
  SingleTimeSeries long_declared = single("s", 9);
  long_declared.length = 10;
  Case cases[] = {
      {"sub-millisecond start", single("s", 2, 0, at(2024, 1, 1, 0, 0, 0, 500'000)),
       "SingleTimeSeries initial_timestamp 2024-01-01 00:00:00.000500 UTC is finer than a millisecond; the store "
       "records instants to the millisecond, as it does periods. Truncate to a whole millisecond, or scale the unit "
       "and record it in `units`."},
      {"year past 9999", single("s", 2, 0, at(10000, 1, 1)),
       "SingleTimeSeries initial_timestamp +10000-01-01 00:00:00 UTC is outside years 0000-9999, which the catalog "
       "cannot record"},
      {"declared length", long_declared, "SingleTimeSeries declares length 10 but its array holds 9 time steps"},
      {"zero fixed resolution", single("s", 2, 0, at(2024, 1, 1), Period()),
       "SingleTimeSeries resolution PT0S is not a positive whole number of milliseconds; the store cannot represent "
       "it"},
      {"zero months", single("s", 2, 0, at(2024, 1, 1), Period::months(0)),
       "SingleTimeSeries resolution P0M is not a positive whole number of milliseconds; the store cannot represent "
       "it"},
      {"zero-width element dim", SingleTimeSeries::create(at(2024, 1, 1), period("PT1H"), f64_array({24, 0}), "s"),
       "SingleTimeSeries: array shape [24, 0] has a zero-width element dimension; every dimension after the 1 "
       "layout axes must be at least 1"},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(refusal(c.series), c.error);
  }
  // A zero-length layout axis is allowed, unlike a zero-width element dimension.
  EXPECT_TRUE(passes(SingleTimeSeries::create(at(2024, 1, 1), period("PT1H"), f64_array({0}), "empty")));
  // Features are checked before anything else.
  FeatureSet reserved{{"name", FeatureValue::from_int(1)}};
  // This series also has a zero resolution, so receiving the feature message shows that features
  // are checked first.
  EXPECT_NE(refusal(single("s", 2, 0, at(2024, 1, 1), Period()), reserved).find("feature name \"name\" is reserved"),
            std::string::npos);
}

TEST(AddValidationTest, ExplicitTimeAxes) {
  const Instant t = at(2024, 1, 1);
  NonSequentialTimeSeries equal = nonseq("n", {t, hours_after(t, 1)});
  // Both timestamps are also finer than a millisecond, so the ordering refusal shows that order is
  // checked before precision.
  equal.timestamps = {at(2024, 1, 1, 0, 0, 0, 500'000), at(2024, 1, 1, 0, 0, 0, 500'000)};
  EXPECT_EQ(refusal(equal), "timestamps must be strictly increasing");
  NonSequentialTimeSeries fine = equal;
  // Now increasing, by half a millisecond, so the precision check reports timestamp 1.
  fine.timestamps = {t, at(2024, 1, 1, 0, 0, 0, 500'000)};
  EXPECT_EQ(refusal(fine),
            "NonSequentialTimeSeries timestamp 1 2024-01-01 00:00:00.000500 UTC is finer than a millisecond; the "
            "store records instants to the millisecond, as it does periods. Truncate to a whole millisecond, or scale "
            "the unit and record it in `units`.");
  PersistentTimeSeries short_axis = persistent("p", {t, hours_after(t, 1)});
  // One timestamp fewer than data values triggers the count check.
  short_axis.timestamps.pop_back();
  EXPECT_EQ(refusal(short_axis), "PersistentTimeSeries breakpoint count, length, and data length must match");
  PersistentTimeSeries back = persistent("p", {t, hours_after(t, 1)});
  // Reversing two breakpoints triggers the ordering check.
  std::swap(back.timestamps[0], back.timestamps[1]);
  EXPECT_EQ(refusal(back), "PersistentTimeSeries breakpoints must be strictly increasing");
  // One timestamp has no order to keep; explicit instants are not held to the year range.
  EXPECT_TRUE(passes(nonseq("one", {at(12000, 1, 1)})));
}

TEST(AddValidationTest, ForecastShapes) {
  const Instant t = at(2024, 1, 1);
  const Period hour = period("PT1H");
  // The PT6H period at hourly resolution gives H = 6, with count 2 and three percentiles, so the
  // data must be shaped [3, 6, 2].
  auto prob = Probabilistic::create(t, hour, period("PT6H"), period("PT24H"), 2, {10, 50, 90}, f64_array({3, 6, 2}),
                                    "p");
  VELLUMAR_ASSERT_OK(prob);
  auto parts = build_request_parts(request(*prob));
  VELLUMAR_ASSERT_OK(parts);
  EXPECT_EQ(parts->row.length, 3u);
  EXPECT_EQ(parts->row.element_shape, (std::vector<size_t>{6, 2}));
  EXPECT_EQ(parts->layout, storage::ArrayLayout::standalone_windowed(2));
  EXPECT_EQ(parts->row.percentiles, (std::vector<double>{10, 50, 90}));

  Probabilistic wrong = *prob;
  // Only the percentile axis is wrong: 2 rows for 3 percentiles.
  wrong.data = f64_array({2, 6, 2});
  EXPECT_EQ(refusal(wrong),
            "Probabilistic: expected shape [3, 6, 2] (percentiles=3, H=6, count=2), got [2, 6, 2]");
  Deterministic det = deterministic("d");
  det.horizon = period("PT90M");
  det.resolution = period("PT1H");
  // 90 minutes is 1.5 hours, not a whole number of PT1H steps.
  EXPECT_EQ(refusal(det), "PT1H30M is not a positive integer multiple of PT1H");
}

// Compares the whole derived row against one built by hand, then the hash, pack group and layout
// that go with it. Owner type "Generator" and category Component come from the request fixture.
TEST(AddValidationTest, RowDerivation) {
  SingleTimeSeries s = single("load", 24);
  s.units = "MW";
  s.time_reference = TimeReference::utc();
  FeatureSet features{{"scenario", FeatureValue::from_string("high")}};
  // The data is copied before the series goes to request, so the expected hash is taken from the
  // same values.
  const TypedArray data = s.data;
  auto parts = build_request_parts(request(s, 7, features));
  VELLUMAR_ASSERT_OK(parts);
  TimeSeriesMetadata want;
  want.owner_id = 7;
  want.owner_type = "Generator";
  want.owner_category = OwnerCategory::Component;
  want.time_series_type = TimeSeriesType::SingleTimeSeries;
  want.name = "load";
  want.data_hash = array_hash(data).bytes;
  want.initial_timestamp = at(2024, 1, 1);
  want.length = 24;
  want.resolution = period("PT1H");
  want.features = features;
  want.units = "MW";
  want.time_reference = TimeReference::utc();
  EXPECT_EQ(parts->row, want);
  EXPECT_EQ(parts->data_hash, array_hash(data));
  EXPECT_EQ(parts->group, storage::PackGroup::regular(period("PT1H")));
  EXPECT_EQ(parts->layout, storage::ArrayLayout::packed());

  const std::vector<Instant> ts = hourly(3);
  auto n = build_request_parts(request(nonseq("n", ts)));
  VELLUMAR_ASSERT_OK(n);
  // Irregular series are grouped by the hash of their timestamps, and their row has no initial
  // timestamp.
  EXPECT_EQ(n->group, storage::PackGroup::irregular(timestamps_hash(ts)));
  EXPECT_EQ(n->row.timestamps, ts);
  EXPECT_FALSE(n->row.initial_timestamp.has_value());
  EXPECT_EQ(n->row.time_series_type, TimeSeriesType::NonSequentialTimeSeries);

  // A 6-step forecast with 3 windows: row length 6, count 3, one element dimension of 3, stored
  // standalone.
  auto d = build_request_parts(request(deterministic("d", 6, 3)));
  VELLUMAR_ASSERT_OK(d);
  EXPECT_EQ(d->row.length, 6u);
  EXPECT_EQ(d->row.count, 3u);
  EXPECT_EQ(d->row.element_shape, (std::vector<size_t>{3}));
  EXPECT_EQ(d->layout, storage::ArrayLayout::standalone());
  EXPECT_EQ(d->group, storage::PackGroup::regular(period("PT1H")));
}

// with_features replaces the whole feature map; "a" is not kept beside "b".
TEST(AddValidationTest, WithFeaturesReplacesTheMap) {
  AddRequest r = request(single("s"), 1, {{"a", FeatureValue::from_int(1)}});
  AddRequest replaced = std::move(r).with_features({{"b", FeatureValue::from_bool(true)}});
  EXPECT_EQ(replaced.features, (FeatureSet{{"b", FeatureValue::from_bool(true)}}));
}

}  // namespace
}  // namespace vellumar::store
