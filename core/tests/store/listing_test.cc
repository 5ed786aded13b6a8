// Listings, counts and summaries over one small fixed store: the filter rules as one table of
// filters and the names they match, then the counts, summaries and probes.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "reader/reader_fixtures.h"
#include "store/engine.h"

namespace vellumar::store::test {
namespace {

// Wraps a brace list of key and value pairs in a FeatureSet, so a row or a filter can give its
// features inline.
FeatureSet feat(std::initializer_list<std::pair<const std::string, FeatureValue>> entries) { return FeatureSet(entries); }

// Six rows:
//   owner 1 Component Generator: "active_power" (hourly, 24 steps, array A, no reference),
//                                "Reactive" (array B, component field "q", {scenario: Int 1}, utc)
//   owner 2 Component Bus:       "bus_power" (array A again, from 2024-02-01, zoneless, {scenario: Float 1.0})
//   owner 2 SupplementalAttribute Outage: "outage_flags" (3 instants, -07:00, {kind: "a", scenario: Int 1})
//   owner 3 Component Load:      "load_forecast" (Deterministic, 3 windows every P1D, utc)
//                                "load_forecast_view" (a view of active_power, interval PT6H)
class ListingTest : public ::testing::Test {
 protected:
  // Google Test builds a fresh fixture for each test, so every test starts from these six rows in
  // a new in-memory store. Each row is given a trait that exactly one or two filter cases in the
  // table below pick out.
  void SetUp() override {
    // The id is kept because the view below is built on this row and the probes test it.
    active = add_series(store, single("active_power"), 1);
    SingleTimeSeries reactive = with_reference(single("Reactive", 24, 100), TimeReference::utc());
    reactive.component_field = "q";
    add_series(store, reactive, 1, "Generator", feat({{"scenario", FeatureValue::from_int(1)}}));
    add_series(store, with_reference(single("bus_power", 24, 0, at(2024, 2, 1)), TimeReference::zoneless()), 2, "Bus",
               feat({{"scenario", FeatureValue::from_float(1.0)}}));
    add_series(store, with_reference(nonseq("outage_flags", {at(2024, 1, 1), at(2024, 1, 3), at(2024, 1, 7)}, 50),
                                     TimeReference::offset(-420)),
               2, "Outage", feat({{"kind", FeatureValue::from_string("a")}, {"scenario", FeatureValue::from_int(1)}}),
               OwnerCategory::SupplementalAttribute);
    add_series(store, with_reference(deterministic("load_forecast", 6, 3, period("P1D"), 7), TimeReference::utc()), 3,
               "Load");
    // The view reuses active_power's array, which is why the counts see array A three times. It is
    // also the only row with a six-hour interval, so the PT6H parameter probe can only pick it.
    view = add_view(store, active, "load_forecast_view", 3, 6, 6, 3);
  }

  // In memory, so the UPDATEs in the last test reach the catalog through the engine's own
  // connection.
  Store store = memory_store();
  TimeSeriesId active;
  TimeSeriesId view;
};

TEST_F(ListingTest, FilterRulesAsOneTable) {
  // The expected lists are in byte order, so the capitalised "Reactive" comes before every
  // lower-case name; list_names is expected to return names in that order.
  const std::vector<std::string> all = {"Reactive", "active_power", "bus_power", "load_forecast",
                                        "load_forecast_view", "outage_flags"};
  // The "finer than a millisecond" case expects no match, so an instant one nanosecond past
  // bus_power's start is not treated as equal to it.
  Instant finer = *at(2024, 2, 1).plus(0, 1);  // one nanosecond past a stored instant
  struct Case {
    const char* what;
    ListFilter filter;
    std::vector<std::string> names;
  };
  // Notable rules: Deterministic also matches the view, but the view's own type matches only the
  // view. zoneless = false keeps active_power, which has no reference, and the -07:00 offset row.
  // A float 1.0 never matches an integer 1. An empty features set filters nothing, while
  // features_exact with no features keeps only the rows that have none.
  const Case cases[] = {
      {"nothing set", {}, all},
      {"owner id", {.owner_id = 2}, {"bus_power", "outage_flags"}},
      {"owner category", {.owner_category = OwnerCategory::SupplementalAttribute}, {"outage_flags"}},
      {"owner type", {.owner_type = "Load"}, {"load_forecast", "load_forecast_view"}},
      {"owner type is exact", {.owner_type = "load"}, {}},
      {"Deterministic is a family", {.time_series_type = TimeSeriesType::Deterministic},
       {"load_forecast", "load_forecast_view"}},
      {"the view alone", {.time_series_type = TimeSeriesType::DeterministicSingleTimeSeries}, {"load_forecast_view"}},
      {"single", {.time_series_type = TimeSeriesType::SingleTimeSeries}, {"Reactive", "active_power", "bus_power"}},
      {"name", {.name = "active_power"}, {"active_power"}},
      {"glob", {.name_glob = "*_power"}, {"active_power", "bus_power"}},
      {"glob is case-sensitive", {.name_glob = "[A-Z]*"}, {"Reactive"}},
      {"glob ?", {.name_glob = "load_forecas?"}, {"load_forecast"}},
      {"component field", {.component_field = "q"}, {"Reactive"}},
      {"zoneless", {.zoneless = true}, {"bus_power"}},
      {"not zoneless, with or without a reference",
       {.zoneless = false},
       {"Reactive", "active_power", "load_forecast", "load_forecast_view", "outage_flags"}},
      {"resolution", {.resolution = period("PT1H")},
       {"Reactive", "active_power", "bus_power", "load_forecast", "load_forecast_view"}},
      {"resolution other", {.resolution = period("PT30M")}, {}},
      {"interval", {.interval = period("P1D")}, {"load_forecast"}},
      {"initial timestamp", {.initial_timestamp = at(2024, 2, 1)}, {"bus_power"}},
      {"finer than a millisecond", {.initial_timestamp = finer}, {}},
      {"length", {.length = 3}, {"outage_flags"}},
      {"features subset: integer", {.features = feat({{"scenario", FeatureValue::from_int(1)}})},
       {"Reactive", "outage_flags"}},
      {"features subset: a float never equals an integer",
       {.features = feat({{"scenario", FeatureValue::from_float(1.0)}})},
       {"bus_power"}},
      {"empty features filter nothing", {.features = FeatureSet{}}, all},
      {"exact without features: rows without features",
       {.features_exact = true},
       {"active_power", "load_forecast", "load_forecast_view"}},
      {"exact set", {.features = feat({{"scenario", FeatureValue::from_int(1)}}), .features_exact = true}, {"Reactive"}},
      {"two fields", {.owner_id = 1, .name_glob = "a*"}, {"active_power"}},
  };
  for (const Case& c : cases) {
    // Labels any failure with the case's description, so one failing row of the table can be told
    // from the others.
    SCOPED_TRACE(c.what);
    VELLUMAR_ASSERT_OK_AND_ASSIGN(auto names, store.list_names(c.filter));
    EXPECT_EQ(names, c.names);
  }
}

TEST_F(ListingTest, OwnerTypesAndOwnerIds) {
  // The owner types of both categories are listed together: "Outage", a supplemental-attribute
  // type, appears among the component types.
  VELLUMAR_ASSERT_OK_AND_ASSIGN(auto types, store.list_owner_types({}));
  EXPECT_EQ(types, (std::vector<std::string>{"Bus", "Generator", "Load", "Outage"}));
  VELLUMAR_ASSERT_OK_AND_ASSIGN(auto components, store.list_owner_ids(OwnerCategory::Component, std::nullopt, std::nullopt));
  // Compared as sets because this call's order is not asserted.
  EXPECT_EQ(std::set<int64_t>(components.begin(), components.end()), (std::set<int64_t>{1, 2, 3}));
  // Owner 3 holds both Deterministic rows (the forecast and the view), each at PT1H resolution.
  VELLUMAR_ASSERT_OK_AND_ASSIGN(auto forecasters,
                          store.list_owner_ids(OwnerCategory::Component, TimeSeriesType::Deterministic, period("PT1H")));
  EXPECT_EQ(forecasters, (std::vector<int64_t>{3}));
  VELLUMAR_ASSERT_OK_AND_ASSIGN(auto attributes,
                          store.list_owner_ids(OwnerCategory::SupplementalAttribute, std::nullopt, std::nullopt));
  EXPECT_EQ(attributes, (std::vector<int64_t>{2}));
}

TEST_F(ListingTest, CountsCountRowsOwnersAndSharedArrays) {
  VELLUMAR_ASSERT_OK_AND_ASSIGN(auto counts, store.get_time_series_counts());
  // Owner 2 has rows in both categories: two pairs.
  EXPECT_EQ(counts, (TimeSeriesCounts{4, 4, 2}));
  VELLUMAR_ASSERT_OK_AND_ASSIGN(auto detailed, store.time_series_counts_detailed());
  // active_power and bus_power share array A, and so does the view.
  EXPECT_EQ(detailed, (DetailedTimeSeriesCounts{3, 1, 3, 2}));
  // Six rows, three of them on array A: 6 - 3 + 1 = 4 distinct arrays (A, Reactive's,
  // outage_flags', load_forecast's).
  VELLUMAR_ASSERT_OK_AND_ASSIGN(auto arrays, store.num_distinct_arrays());
  EXPECT_EQ(arrays, 4u);
}

TEST_F(ListingTest, Summaries) {
  // The static rows are the four that are not forecasts: Reactive, active_power, bus_power and
  // outage_flags.
  VELLUMAR_ASSERT_OK_AND_ASSIGN(auto statics, store.static_summary());
  ASSERT_EQ(statics.size(), 4u);
  // Rows are looked up by name because the summary's order is not asserted.
  auto bus = std::find_if(statics.begin(), statics.end(), [](const auto& r) { return r.name == "bus_power"; });
  ASSERT_NE(bus, statics.end());
  EXPECT_EQ(*bus, (StaticSummaryRow{"Bus", OwnerCategory::Component, TimeSeriesType::SingleTimeSeries, "bus_power",
                                    at(2024, 2, 1), period("PT1H"), 24, 1}));
  auto outage = std::find_if(statics.begin(), statics.end(), [](const auto& r) { return r.name == "outage_flags"; });
  ASSERT_NE(outage, statics.end());
  EXPECT_EQ(outage->time_series_type, TimeSeriesType::NonSequentialTimeSeries);
  // A non-sequential series has no fixed step, so its summary row has no resolution.
  EXPECT_EQ(outage->resolution, std::nullopt);

  VELLUMAR_ASSERT_OK_AND_ASSIGN(auto forecasts, store.forecast_summary());
  // Only the forecast and its view are forecast rows.
  ASSERT_EQ(forecasts.size(), 2u);
  auto det = std::find_if(forecasts.begin(), forecasts.end(), [](const auto& r) { return r.name == "load_forecast"; });
  ASSERT_NE(det, forecasts.end());
  EXPECT_EQ(*det, (ForecastSummaryRow{"Load", OwnerCategory::Component, TimeSeriesType::Deterministic, "load_forecast",
                                      at(2024, 1, 1), period("PT1H"), period("PT6H"), period("P1D"), 3, 1}));
}

TEST_F(ListingTest, ForecastParametersTakeTheFirstKindThatMatches) {
  // With no filters the Deterministic forecast wins over the view: its interval is P1D, not the
  // view's PT6H.
  VELLUMAR_ASSERT_OK_AND_ASSIGN(auto first, store.get_forecast_parameters(std::nullopt, std::nullopt));
  EXPECT_EQ(first, (ForecastParameters{3, period("PT6H"), period("P1D"), period("PT1H"), at(2024, 1, 1)}));
  // Only the view has a six-hour interval.
  VELLUMAR_ASSERT_OK_AND_ASSIGN(auto view_params, store.get_forecast_parameters(std::nullopt, period("PT6H")));
  EXPECT_EQ(view_params, (ForecastParameters{3, period("PT6H"), period("PT6H"), period("PT1H"), at(2024, 1, 1)}));
  // No row has a five-minute resolution. The result is a default ForecastParameters, not an error.
  VELLUMAR_ASSERT_OK_AND_ASSIGN(auto none, store.get_forecast_parameters(period("PT5M"), std::nullopt));
  EXPECT_EQ(none, ForecastParameters{});
}

TEST_F(ListingTest, ProbesAndEmptiness) {
  EXPECT_TRUE(*store.association_exists(active));
  // An id that is negative or unknown gives false rather than a failed result.
  EXPECT_FALSE(*store.association_exists(TimeSeriesId(-1)));
  EXPECT_FALSE(*store.association_exists(TimeSeriesId(9999)));
  EXPECT_FALSE(*store.is_empty());

  Store empty = memory_store();
  // An empty store answers every listing and count with empty or zero values, not with errors.
  EXPECT_TRUE(*empty.is_empty());
  EXPECT_EQ(*empty.list_names({}), std::vector<std::string>{});
  EXPECT_EQ(empty.static_summary()->size(), 0u);
  EXPECT_EQ(empty.forecast_summary()->size(), 0u);
  EXPECT_EQ(*empty.get_forecast_parameters(std::nullopt, std::nullopt), ForecastParameters{});
  EXPECT_EQ(*empty.get_time_series_counts(), TimeSeriesCounts{});
  EXPECT_EQ(*empty.time_series_counts_detailed(), DetailedTimeSeriesCounts{});
  EXPECT_EQ(*empty.num_distinct_arrays(), 0u);

  Store with_attribute = memory_store();
  // A store attribute alone makes the store non-empty, so is_empty looks beyond the time-series
  // rows; so do each of the associations below.
  VELLUMAR_ASSERT_OK(with_attribute.set_store_attribute("source", "x"));
  EXPECT_FALSE(*with_attribute.is_empty());
  Store with_edge = memory_store();
  VELLUMAR_ASSERT_OK(with_edge.add_parent_child_association({std::nullopt, 1, "Bus", 2, "Gen"}));
  EXPECT_FALSE(*with_edge.is_empty());
  Store with_attachment = memory_store();
  VELLUMAR_ASSERT_OK(with_attachment.add_supplemental_attribute_association({std::nullopt, 1, "Bus", 2, "Outage"}));
  EXPECT_FALSE(*with_attachment.is_empty());
}

TEST_F(ListingTest, UndecodableStoredValuesFailTheSummaries) {
  struct Case {
    const char* sql;
    const char* text;
  };
  // Each case damages one column of bus_power. The text is a prefix of the expected message, and
  // the timestamp case checks only the start of its message.
  const Case cases[] = {
      {"UPDATE time_series_associations SET owner_category = 2 WHERE name = 'bus_power'", "bad owner_category code 2"},
      {"UPDATE time_series_associations SET initial_timestamp = 'soon' WHERE name = 'bus_power'",
       "bad timestamp: "},
      {"UPDATE time_series_associations SET resolution = 'hourly' WHERE name = 'bus_power'",
       "bad period 'hourly' in catalog: invalid parameter: invalid ISO-8601 period 'hourly'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sql);
    // The transaction lets the rollback restore bus_power before the next case; without it, the
    // first damaged column would still be there when later cases run.
    VELLUMAR_ASSERT_OK(store.begin_transaction());
    // The schema's CHECK constraints would refuse the damage; a file written elsewhere need not.
    VELLUMAR_ASSERT_OK(engine_of(store).metadata().connection().execute_batch("PRAGMA ignore_check_constraints = ON"));
    VELLUMAR_ASSERT_OK(engine_of(store).metadata().connection().execute(c.sql));
    // rfind(text, 0) == 0 checks that the IntegrityError message starts with the text.
    EXPECT_EQ(refusal(store.static_summary(), ErrorKind::IntegrityError).rfind(c.text, 0), 0u);
    VELLUMAR_ASSERT_OK(store.rollback_transaction());
  }
  VELLUMAR_ASSERT_OK(engine_of(store).metadata().connection().execute_batch("PRAGMA ignore_check_constraints = OFF"));
}

}  // namespace
}  // namespace vellumar::store::test
