// Export of series rows: exact texts for small stores, the sort order, and the refusals.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "openapi/interchange_fixtures.h"
#include "openapi/json_text.h"

namespace vellumar::openapi {
namespace {

using namespace test;

// Tests export of time-series rows to JSON wire text from memory stores, filled with the fixture
// helpers and read back through export_all or export_ts_rows. Some tests compare the whole text
// byte for byte; others parse it and check single members, the order of the rows, or the text of a
// refusal. Together they fix the empty result, key order and escaping, forecast element shapes,
// the sort key, which series a Deterministic filter yields, and two refusals: a
// PersistentTimeSeries filter and a non-finite float feature.
TEST(ExportRows, EmptyStoreOrNoMatchIsAnEmptyArray) {
  store::Store s = memory_store();
  EXPECT_EQ(export_all(s), "[]");
  add(s, single("load"));
  store::ListFilter none;
  // No series belongs to owner 99, so the filter matches nothing and the result is still an empty
  // array, not an error.
  none.owner_id = 99;
  EXPECT_EQ(export_all(s, none), "[]");
}

TEST(ExportRows, SmallStoreExportsTheseExactBytes) {
  store::Store s = memory_store();
  // The start instant has 250 ms, so the export must write fractional seconds: 00:00:00.250Z.
  SingleTimeSeries load = single("load", 24, 0, at(2024, 1, 1, 0, 0, 0, 250'000'000));
  load.units = "MW";
  load.unit_system = UnitSystem::ComponentBase;
  load.time_reference = TimeReference::utc();
  // application_data is itself JSON text, but the export carries it as a string, so its quotes and
  // its \n escape are escaped once more.
  load.application_data = "{\"k\":\"v\\n\"}";
  FeatureSet f;
  f["b"] = FeatureValue::from_float(2.0);
  f["a"] = FeatureValue::from_int(2);
  f["t"] = FeatureValue::from_bool(true);
  f["s"] = FeatureValue::from_string("x\"y\x01");
  add(s, load, 7, f);
  add(s, scenarios("wind"), 7);
  const NonSequentialTimeSeries ns = nonseq("events", hourly(3));
  add(s, ns, 7);
  add(s, probabilistic("price"), 7);
  // In every expected row, data_hash and uri both carry the hash of that series' values.
  const std::string hl = hex_of(load.data);
  const std::string hw = hex_of(scenarios("wind").data);
  const std::string he = hex_of(ns.data);
  // For the NonSequentialTimeSeries, timestamps_uri is the hash of its time axis, not of its
  // values.
  const std::string ht = hash_hex(timestamps_hash(ns.timestamps));
  const std::string hp = hex_of(probabilistic("price").data);
  // Keys within each row are alphabetical, and members a kind does not use are absent. Rows follow
  // kind order within owner 7 rather than insertion order, so association ids run 1, 3, 4, 2.
  const std::string expected =
      "[{\"application_data\":\"{\\\"k\\\":\\\"v\\\\n\\\"}\",\"array_shape\":[24],\"association_id\":1,"
      "\"data_hash\":\"" + hl + "\",\"element_shape\":[],\"element_type\":\"f64\","
      "\"features\":{\"a\":2,\"b\":2.0,\"s\":\"x\\\"y\\u0001\",\"t\":true},"
      "\"initial_timestamp\":\"2024-01-01T00:00:00.250Z\",\"length\":24,\"name\":\"load\","
      "\"owner_category\":\"Component\",\"owner_id\":7,\"owner_type\":\"Generator\",\"resolution\":\"PT1H\","
      "\"time_reference\":\"utc\",\"time_series_type\":\"SingleTimeSeries\",\"unit_system\":\"COMPONENT_BASE\","
      "\"units\":\"MW\",\"uri\":\"" + hl + "\"},"
      "{\"array_shape\":[3],\"association_id\":3,\"data_hash\":\"" + he + "\",\"element_shape\":[],"
      "\"element_type\":\"f64\",\"features\":{},\"length\":3,\"name\":\"events\",\"owner_category\":\"Component\","
      "\"owner_id\":7,\"owner_type\":\"Generator\",\"time_series_type\":\"NonSequentialTimeSeries\","
      "\"timestamps_uri\":\"" + ht + "\",\"uri\":\"" + he + "\"},"
      "{\"array_shape\":[3,6,2],\"association_id\":4,\"count\":2,\"data_hash\":\"" + hp + "\",\"element_shape\":[],"
      "\"element_type\":\"f64\",\"features\":{},\"horizon\":\"PT6H\",\"initial_timestamp\":\"2024-01-01T00:00:00Z\","
      "\"interval\":\"P1D\",\"name\":\"price\",\"owner_category\":\"Component\",\"owner_id\":7,"
      "\"owner_type\":\"Generator\",\"percentiles\":[0.1,0.5,0.9],\"resolution\":\"PT1H\","
      "\"time_series_type\":\"Probabilistic\",\"uri\":\"" + hp + "\"},"
      "{\"array_shape\":[3,24,5],\"association_id\":2,\"count\":5,\"data_hash\":\"" + hw + "\",\"element_shape\":[],"
      "\"element_type\":\"f64\",\"features\":{},\"horizon\":\"P1D\",\"initial_timestamp\":\"2024-01-01T00:00:00Z\","
      "\"interval\":\"P1D\",\"name\":\"wind\",\"owner_category\":\"Component\",\"owner_id\":7,"
      "\"owner_type\":\"Generator\",\"resolution\":\"PT1H\",\"scenario_count\":3,"
      "\"time_series_type\":\"Scenarios\",\"uri\":\"" + hw + "\"}]";
  EXPECT_EQ(export_all(s), expected);
}

TEST(ExportRows, ForecastElementShapeDropsTheLeadingAxes) {
  store::Store s = memory_store();
  // The array has shape [6,3,2] and, after the next line, a 2-tuple element type. array_shape
  // keeps all three axes, while element_shape keeps only what follows the two leading axes, here
  // [2].
  auto d = Deterministic::create(at(2024, 1, 1), period("PT1H"), period("PT6H"), period("PT24H"), 3,
                                 f64_array({6, 3, 2}), "pair");
  VELLUMAR_ASSERT_OK(d);
  d->element_type = ElementType::tuple(2, Dtype::F64);
  add(s, *d);
  const Json rows = Json::parse(export_all(s));
  EXPECT_EQ(rows[0]["element_shape"], Json::parse("[2]"));
  EXPECT_EQ(rows[0]["array_shape"], Json::parse("[6,3,2]"));
  EXPECT_EQ(rows[0]["element_type"], "tuple(2,f64)");
  // Forecast rows carry no length member.
  EXPECT_FALSE(rows[0].contains("length"));
}

TEST(ExportRows, RowsAreSortedByOwnerCategoryKindNamePeriodsAndFeatures) {
  store::Store s = memory_store();
  add(s, single("b"), 10);
  // This row belongs to owner 7 but is in the SupplementalAttribute category. It sorts after every
  // Component row of owner 7 and before owner 10.
  add(s, single("z"), 7, {}, OwnerCategory::SupplementalAttribute);
  add(s, single("h", 24, 0, at(2024, 1, 1), period("PT1H")), 7);
  // Same owner, kind and name as the row above, differing only in resolution; the expected order
  // puts PT15M first.
  add(s, single("h", 24, 0, at(2024, 1, 1), period("PT15M")), 7);
  add(s, single("f"), 7, {{"a", FeatureValue::from_float(1.0)}});
  // Both rows have feature a, once as the float 1.0 and once as the int 5. The int row comes first
  // despite its larger number.
  add(s, single("f"), 7, {{"a", FeatureValue::from_int(5)}});
  add(s, single("g"), 7, {{"a", FeatureValue::from_int(1)}, {"b", FeatureValue::from_int(0)}});
  // A feature set that is a prefix of another sorts first: {a:1} before {a:1,b:0}.
  add(s, single("g"), 7, {{"a", FeatureValue::from_int(1)}});
  // The Deterministic named a comes after every SingleTimeSeries of owner 7, so kind outranks name
  // in the sort.
  add(s, deterministic("a"), 7);
  const Json rows = Json::parse(export_all(s));
  std::vector<std::string> seen;
  for (const auto& r : rows) {
    // Each row is reduced to owner id, first letter of its category, name, resolution and features
    // text, so one string shows every sort key.
    seen.push_back(std::to_string(r["owner_id"].get<int64_t>()) + r["owner_category"].get<std::string>()[0] +
                   r["name"].get<std::string>() + r.value("resolution", "") + json_text(r["features"]));
  }
  EXPECT_EQ(seen, (std::vector<std::string>{
                      "7Cf" "PT1H" R"({"a":5})", "7Cf" "PT1H" R"({"a":1.0})", "7Cg" "PT1H" R"({"a":1})",
                      "7Cg" "PT1H" R"({"a":1,"b":0})", "7Ch" "PT15M" "{}", "7Ch" "PT1H" "{}", "7Ca" "PT1H" "{}",
                      "7Sz" "PT1H" "{}", "10Cb" "PT1H" "{}"}));
}

TEST(ExportRows, DeterministicFilterTakesViewsAfterDenseForecasts) {
  store::Store s = memory_store();
  add(s, single("load", 48), 7);
  add(s, deterministic("other"), 7);
  // Cutting the 48-step single series into 24-hour windows every 24 hours adds a
  // DeterministicSingleTimeSeries view over the same array.
  VELLUMAR_ASSERT_OK(s.transform_single_time_series(period("PT24H"), period("PT24H"), std::nullopt, std::nullopt));
  store::ListFilter f;
  f.time_series_type = TimeSeriesType::Deterministic;
  // The Deterministic filter yields the dense forecast and the view, with the dense one first.
  const Json rows = Json::parse(export_all(s, f));
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0]["time_series_type"], "Deterministic");
  EXPECT_EQ(rows[0]["name"], "other");
  EXPECT_EQ(rows[1]["time_series_type"], "DeterministicSingleTimeSeries");
  EXPECT_EQ(rows[1]["name"], "load");
  // The view keeps the stored shape [48] and counts two windows: 48 hourly values at a 24-hour
  // interval with a 24-hour horizon give 2.
  EXPECT_EQ(rows[1]["array_shape"], Json::parse("[48]"));
  EXPECT_EQ(rows[1]["count"], 2);
  // The view's uri equals the hash of the original single series' data.
  EXPECT_EQ(rows[1]["uri"], hex_of(single("load", 48).data));
}

TEST(ExportRows, PersistentSeriesStayHome) {
  store::Store s = memory_store();
  add(s, persistent("steps", hourly(3)));
  // Without a filter, the persistent series is left out and the export is an empty array.
  EXPECT_EQ(export_all(s), "[]");
  store::ListFilter f;
  f.time_series_type = TimeSeriesType::PersistentTimeSeries;
  // Asking for that type by filter is refused with InvalidParameter instead of an empty result.
  auto r = export_ts_rows(s, f);
  ASSERT_FALSE(r.ok());
  VELLUMAR_EXPECT_ERROR_KIND(ErrorKind::InvalidParameter, r);
  EXPECT_EQ(r.error().text(),
            "cannot export PersistentTimeSeries as OpenAPI rows: the wire contract is a oneOf over the six canonical "
            "types and has no schema for this one, which is an vellumar-local extension. An unfiltered export "
            "omits these rows and emits the rest");
}

TEST(ExportRows, NonFiniteFeatureRefusesTheWholeExport) {
  store::Store s = memory_store();
  add(s, single("fine"), 1);
  add(s, single("hot"), 2, {{"t\"x", FeatureValue::from_float(std::numeric_limits<double>::infinity())}});
  // One infinite feature refuses the whole export, including the finite series 1. The message
  // names series 2, its name and the escaped key.
  auto r = export_ts_rows(s, {});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(),
            "cannot export series 2 ('hot'): feature \"t\\\"x\" is not finite, which JSON cannot represent");
}

}  // namespace
}  // namespace vellumar::openapi
