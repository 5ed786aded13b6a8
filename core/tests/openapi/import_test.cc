// Import of series rows: the decoder's refusals with their texts, what rows decode into, the
// checks against the held arrays, and the round trip through an array file without catalogue.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

#include "openapi/import_rows.h"
#include "openapi/interchange_fixtures.h"
#include "openapi/json_text.h"
#include "openapi/sample_rows.h"
#include "openapi/ts_rows.h"
#include "store/engine.h"
#include "support/temp_dir.h"

namespace vellumar::openapi {
namespace {

using namespace test;

// Tests the series-row import in two layers: decode_ts_row and features_from_plain on single JSON
// values, then import_ts_rows against stores. row_of takes a valid sample row of one kind and
// merges a JSON patch into it, so each case changes only the fields it tests; decode_error and
// import_error reduce a result to its error text or to a marker. Most store tests use Orphans,
// which exports a filled store and then deletes its catalogue rows, leaving arrays and axes that
// an import must match. The tests also fix the order of checks, with row decoding first, store
// checks next and the read-only refusal last, and a file round trip whose exports come out
// identical.
Json row_of(const char* kind, const char* patch = "{}") {
  Json row = base_row(std::string("TimeSeries/") + kind + ".json");
  row.merge_patch(Json::parse(patch));
  return row;
}

// Returns "(decoded)" when the row decodes, so a comparison with an error text fails visibly;
// every refusal must be of kind InvalidParameter.
std::string decode_error(const Json& element, uint64_t index = 0) {
  auto r = decode_ts_row(element, index);
  if (r.ok()) return "(decoded)";
  VELLUMAR_EXPECT_ERROR_KIND(ErrorKind::InvalidParameter, r);
  return r.error().text();
}

// The six wire kinds, in the order the type refusal lists them.
const std::string kSix =
    "SingleTimeSeries, NonSequentialTimeSeries, Deterministic, DeterministicSingleTimeSeries, Probabilistic, "
    "Scenarios";
// All 27 accepted field names, in the order the unknown-field message lists them.
const std::string k27 =
    "`owner_id`, `owner_type`, `owner_category`, `time_series_type`, `name`, `features`, `uri`, `timestamps_uri`, "
    "`data_hash`, `element_type`, `element_shape`, `array_shape`, `time_reference`, `association_id`, `units`, "
    "`quantity_kind`, `unit_system`, `component_field`, `application_data`, `initial_timestamp`, `resolution`, "
    "`length`, `horizon`, `interval`, `count`, `percentiles`, `scenario_count`";

TEST(ImportDecode, EveryRuleOfTheDecoderHasItsText) {
  // Any element without a string time_series_type, including the non-object 5 and a numeric type,
  // is reported as declaring type nothing.
  const std::string nothing = "time_series_associations row 2 declares time_series_type nothing, which is not one of "
                              "the six the wire contract defines (" + kSix + ")";
  struct Case {
    Json element;
    std::string message;
  } cases[] = {
      {Json(5), nothing},
      {Json::object(), nothing},
      {row_of("SingleTimeSeries", R"({"time_series_type":7})"), nothing},
      {row_of("SingleTimeSeries", R"({"time_series_type":"PersistentTimeSeries"})"),
       "time_series_associations row 2 declares time_series_type \"PersistentTimeSeries\", which is not one of the "
       "six the wire contract defines (" + kSix + ")"},
      {row_of("SingleTimeSeries", R"({"time_series_type":"singleTimeSeries"})"),
       "time_series_associations row 2 declares time_series_type \"singleTimeSeries\", which is not one of the six "
       "the wire contract defines (" + kSix + ")"},
      {row_of("SingleTimeSeries", R"({"association_id":null})"),
       "time_series_associations row 2 does not match the CorvaneSchemas wire contract: : \"association_id\" is a "
       "required property"},
      {row_of("SingleTimeSeries", R"({"colour":"red"})"), "row 2: unknown field `colour`, expected one of " + k27},
      {row_of("SingleTimeSeries", R"({"zz":1,"colour":"red"})"), "row 2: unknown field `colour`, expected one of " + k27},
      {row_of("SingleTimeSeries", R"({"bogus":1,"count":"x"})"), "row 2: unknown field `bogus`, expected one of " + k27},
      {row_of("SingleTimeSeries", R"({"count":"x"})"), "row 2: invalid type: string \"x\", expected u64 for `count`"},
      {row_of("SingleTimeSeries", R"({"count":-1})"), "row 2: invalid value: integer `-1`, expected u64 for `count`"},
      {row_of("SingleTimeSeries", R"({"owner_id":9223372036854775808})"),
       "row 2: invalid value: integer `9223372036854775808`, expected i64 for `owner_id`"},
      {row_of("SingleTimeSeries", R"({"owner_id":1.0})"),
       "row 2: invalid type: floating point `1.0`, expected i64 for `owner_id`"},
      {row_of("Deterministic", R"({"length":1e2})"), "row 2: invalid type: floating point `100.0`, expected u64 for `length`"},
      {row_of("SingleTimeSeries", R"({"percentiles":[true]})"),
       "row 2: invalid type: boolean `true`, expected f64 for `percentiles`"},
      {row_of("SingleTimeSeries", R"({"data_hash":"00112233445566778899aabbccddeeff00112233445566778899aabbccddeef"})"),
       "row 'load': data_hash \"00112233445566778899aabbccddeeff00112233445566778899aabbccddeef\" is not a "
       "64-character hex hash"},
      {row_of("SingleTimeSeries", R"({"uri":"/tmp/a.h5"})"),
       "row 'load': neither data_hash nor uri names a stored array; uri \"/tmp/a.h5\" is not a hash, and this import "
       "resolves arrays by content hash"},
      {row_of("SingleTimeSeries", R"({"uri":"00112233445566778899aabbccddeeff00112233445566778899aabbccddeeg\u00e9"})"),
       "row 'load': neither data_hash nor uri names a stored array; uri "
       "\"00112233445566778899aabbccddeeff00112233445566778899aabbccddeeg\xc3\xa9\" is not a hash, and this import "
       "resolves arrays by content hash"},
      {row_of("SingleTimeSeries", R"({"element_type":"f65"})"), "unknown element_type \"f65\""},
      {row_of("SingleTimeSeries", R"({"initial_timestamp":"yesterday"})"),
       "initial_timestamp \"yesterday\": " + timestamps::parse_rfc3339("yesterday").error()},
      {row_of("SingleTimeSeries", R"({"resolution":"1 hour"})"),
       "resolution \"1 hour\" is not an ISO-8601 duration: " + Period::from_iso8601("1 hour").error().message()},
      {row_of("Deterministic", R"({"horizon":"P1M1D"})"),
       "horizon \"P1M1D\" is not an ISO-8601 duration: " + Period::from_iso8601("P1M1D").error().message()},
      {row_of("SingleTimeSeries", R"({"time_reference":"+25:00"})"),
       "row 'load': time_reference: " + TimeReference::parse("+25:00").error().message()},
      {row_of("NonSequentialTimeSeries"),
       "row 'load': a NonSequentialTimeSeries carries its time axis as timestamps_uri, and this row has none — "
       "without it the document does not say which of the store's axes the row sits on"},
      {row_of("NonSequentialTimeSeries", R"({"timestamps_uri":"axis.h5"})"),
       "row 'load': timestamps_uri \"axis.h5\" is not a 64-character hex hash, and this import resolves time axes "
       "by content hash"},
      {[] {
         Json r = row_of("SingleTimeSeries");
         // A null feature value is refused by the schema check, so the message is the schema's
         // rather than the feature conversion's.
         r["features"]["a"] = nullptr;
         return r;
       }(),
       "time_series_associations row 2 does not match the CorvaneSchemas wire contract: /features/a: null is not "
       "valid under any of the schemas listed in the 'anyOf' keyword"},
  };
  // The cases also fix which fault wins. A schema fault comes before unknown fields. Of two
  // unknown fields, colour is named rather than zz. An unknown field outranks a bad count value.
  // The token 1e2 is shown as 100.0.
  for (auto& c : cases) {
    SCOPED_TRACE(json_text(c.element));
    // Every case is decoded as index 2. Messages that use the index say row 2, and messages that
    // use the name say row 'load'.
    EXPECT_EQ(decode_error(c.element, 2), c.message);
  }
}

TEST(ImportDecode, RowsBecomeTheseRecords) {
  struct Case {
    const char* kind;
    const char* patch;
    std::optional<uint64_t> length;
    std::vector<size_t> element_shape;
  } cases[] = {
      {"SingleTimeSeries", R"({"array_shape":[24,3],"element_shape":[5],"length":10})", 24, {3}},
      {"Deterministic", R"({"array_shape":[24,5]})", 24, {5}},
      {"Scenarios", R"({"element_shape":[2]})", 3, {2}},
      {"Deterministic", R"({"element_shape":[2]})", std::nullopt, {2}},
  };
  // Each patched sample row must decode to the length and element_shape in the table. In the first
  // case array_shape [24,3] wins over the row's own length 10 and element_shape [5].
  for (const auto& c : cases) {
    SCOPED_TRACE(c.patch);
    auto r = decode_ts_row(row_of(c.kind, c.patch), 0);
    VELLUMAR_ASSERT_OK(r);
    EXPECT_EQ(r->record.length, c.length);
    EXPECT_EQ(r->record.element_shape, c.element_shape);
  }
  // Hash case, instants with an offset, nulls, and fields the kind does not use.
  auto r = decode_ts_row(row_of("SingleTimeSeries", R"({"data_hash":"00112233445566778899AABBCCDDEEFF00112233445566778899aabbccddeeff",
      "uri":"file:///x","initial_timestamp":"2024-01-01T01:00:00+01:00","horizon":null,"count":4,
      "timestamps_uri":"not a hash","unit_system":"NATURAL_UNITS"})"), 0);
  VELLUMAR_ASSERT_OK(r);
  EXPECT_EQ(hash_hex(r->record.data_hash), kHashA);
  EXPECT_EQ(r->record.initial_timestamp, at(2024, 1, 1));
  EXPECT_FALSE(r->record.horizon.has_value());
  EXPECT_EQ(r->record.count, 4u);
  EXPECT_FALSE(r->axis.has_value());
  EXPECT_EQ(r->record.unit_system, UnitSystem(UnitSystem::NaturalUnits));
  EXPECT_EQ(r->record.id, TimeSeriesId(1));
  // A timestamps_uri on a forecast is ignored, whatever it holds.
  VELLUMAR_EXPECT_OK(decode_ts_row(row_of("Deterministic", R"({"timestamps_uri":"x"})"), 0));
}

TEST(ImportDecode, FeatureNumbersKeepTheirTokenKind) {
  // Integer tokens that fit i64 become ints; 2^63 and 2^64-1 do not fit and become floats, the
  // latter rounding to 2^64. A token written with a decimal point, such as 1.0, stays a float.
  auto f = features_from_plain(Json::parse(
      R"({"a":9223372036854775807,"b":9223372036854775808,"c":18446744073709551615,"d":1.0,"e":1,"f":-3,"g":"s","h":false})"));
  VELLUMAR_ASSERT_OK(f);
  EXPECT_EQ(f->at("a"), FeatureValue::from_int(9223372036854775807));
  EXPECT_EQ(f->at("b"), FeatureValue::from_float(9223372036854775808.0));
  EXPECT_EQ(f->at("c"), FeatureValue::from_float(18446744073709551616.0));
  EXPECT_EQ(f->at("d"), FeatureValue::from_float(1.0));
  EXPECT_EQ(f->at("e"), FeatureValue::from_int(1));
  EXPECT_EQ(f->at("f"), FeatureValue::from_int(-3));
  EXPECT_EQ(f->at("g"), FeatureValue::from_string("s"));
  EXPECT_EQ(f->at("h"), FeatureValue::from_bool(false));
  // An array is not a feature value. The message escapes the key's newline and shows the value as
  // JSON text.
  auto bad = features_from_plain(Json::parse(R"({"a\n":[1,null]})"));
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().text(), "feature \"a\\n\" is [1,null], but a feature value must be an int, float, bool, or string");
}

// --- Against a store --------------------------------------------------------------------------

uint64_t import_ok(store::Store& s, const std::string& doc) {
  // Returns 0 on failure after a non-fatal expectation, so a comparison with a nonzero count fails
  // as well.
  auto n = import_ts_rows(s, doc);
  VELLUMAR_EXPECT_OK(n);
  return n.ok() ? *n : 0;
}

// Returns "(imported)" on success. Some refusals have empty text, so callers compare with "" and
// rely on the kind check here.
std::string import_error(store::Store& s, const std::string& doc, ErrorKind kind = ErrorKind::InvalidParameter) {
  auto n = import_ts_rows(s, doc);
  if (n.ok()) return "(imported)";
  VELLUMAR_EXPECT_ERROR_KIND(kind, n);
  return n.error().text();
}

size_t row_count(const store::Store& s) {
  // Reads the catalogue rows through the engine with an empty filter and returns 0 on failure.
  auto rows = engine_of(s).metadata().list(metadata::MetadataFilter::from({}), nullptr);
  VELLUMAR_EXPECT_OK(rows);
  return rows.ok() ? rows->size() : 0;
}

// Deletes every row and the id high-water mark, keeping the arrays.
void forget_rows(store::Store& s) {
  // Clearing the sqlite_sequence entry resets AUTOINCREMENT, so the next inserted row gets id 1
  // again. That lets a re-import reproduce the exported association_id values.
  VELLUMAR_EXPECT_OK(engine_of(s).metadata().connection().execute_batch(
      "DELETE FROM time_series_associations; DELETE FROM sqlite_sequence WHERE name = 'time_series_associations'"));
}

// A store holding arrays and axes but no rows: what open_without_catalog gives, made in memory
// by adding the series and clearing the catalogue (arrays stay until compaction).
struct Orphans {
  store::Store s = memory_store();
  // A document exported while the rows still existed: valid for the arrays and axes the store
  // keeps.
  std::string exported;
  explicit Orphans(const std::function<void(store::Store&)>& fill) {
    fill(s);
    // The export must come before forget_rows, since afterwards it would be the empty array.
    exported = export_all(s);
    forget_rows(s);
    EXPECT_EQ(row_count(s), 0u);
  }
};

TEST(ImportRows, TextThatIsNotOneArrayIsASerialisationError) {
  store::Store s = memory_store();
  // A non-array, a truncated array, trailing content after an array, empty text and a bare string
  // are all Serialization errors.
  for (const char* doc : {"{}", "[1,", "[] []", "", "\"rows\""}) {
    SCOPED_TRACE(doc);
    EXPECT_NE(import_error(s, doc, ErrorKind::Serialization), "(imported)");
  }
  // The empty array is accepted and imports zero rows.
  EXPECT_EQ(import_ok(s, "[]"), 0u);
}

TEST(ImportRows, MissingAxisIsNamedInLowerCaseAfterEveryRowDecoded) {
  store::Store s = memory_store();
  // A well-formed axis hash in uppercase that the store does not hold.
  const std::string upper = "AABBCCDDEEFF00112233445566778899AABBCCDDEEFF00112233445566778899";
  Json axis_row = row_of("NonSequentialTimeSeries");
  axis_row["timestamps_uri"] = upper;
  const Json doc1 = Json::array({axis_row});
  EXPECT_EQ(import_error(s, json_text(doc1)),
            "row 'load': timestamps_uri names time axis aabbccddeeff00112233445566778899aabbccddeeff00112233445566778899, "
            "which this store does not hold — the axis arrives with the artifact, like the arrays");
  const Json doc2 = Json::array({axis_row, row_of("SingleTimeSeries", R"({"element_type":"f65"})")});
  // A second row with a decode fault replaces the missing-axis message, so every row is decoded
  // before any axis is looked up.
  EXPECT_EQ(import_error(s, json_text(doc2)), "unknown element_type \"f65\"");
}

// A backend whose time-axis reads fail as a disk would.
class AxisReadFails : public storage::testing::TestBackend {
 public:
  // Every axis read returns an I/O error, so any import that needs an axis reaches this failure.
  Result<std::vector<Instant>> get_timestamps(const ContentHash&) const override {
    return TimeSeriesError::io_message("read failed");
  }
};

TEST(ImportRows, AnIoErrorReadingAnAxisIsReportedAsOne) {
  auto metadata = metadata::MetadataStore::open_in_memory();
  VELLUMAR_ASSERT_OK(metadata);
  // Wraps the failing backend and an in-memory catalogue into a Store.
  store::Store s = store::EngineAccess::wrap(store::Engine::from_parts(std::make_unique<AxisReadFails>(),
                                                                       std::move(metadata).value(), false, std::nullopt,
                                                                       store::CatalogMode::Memory, std::nullopt));
  Json row = row_of("NonSequentialTimeSeries");
  // kHashA is a well-formed hash, so decoding passes and the import goes on to read the axis.
  row["timestamps_uri"] = kHashA;
  auto n = import_ts_rows(s, json_text(Json::array({row})));
  ASSERT_FALSE(n.ok());
  // The backend's error keeps its Io kind and its text rather than becoming a missing-axis
  // refusal.
  VELLUMAR_EXPECT_ERROR_KIND(ErrorKind::Io, n);
  EXPECT_EQ(n.error().text(), "read failed");
}

TEST(ImportRows, ForecastGeometryIsCheckedAgainstTheHeldArray) {
  const auto det = deterministic("det", 6, 3);
  const auto sc = scenarios("sc", 3, 24, 5);
  const auto pr = probabilistic("pr");
  // Three forecasts are stored and their rows cleared; each case imports the exported document
  // with one row patched.
  Orphans o([&](store::Store& s) {
    add(s, det);
    add(s, sc);
    add(s, pr);
  });
  const Json rows = Json::parse(o.exported);
  // Rebuilds the whole exported document with the patch merged into the named row only. The other
  // two rows stay valid, so a refusal comes from the patched one.
  auto doc_with = [&](const std::string& name, const char* patch) {
    Json out = Json::array();
    for (Json r : rows) {
      if (r["name"] == name) r.merge_patch(Json::parse(patch));
      out.push_back(r);
    }
    return json_text(out);
  };
  struct Case {
    std::string name;
    const char* patch;
    std::string message;  // empty: imports
  } cases[] = {
      // Without array_shape the row's geometry comes from the array it names.
      {"det", R"({"array_shape":null})", ""},
      {"sc", R"({"array_shape":null})", "cannot import '" "sc" "' (owner 7): it declares shape [3] for array " +
                                            hex_of(sc.data) + ", which this store holds with shape [3, 24, 5]"},
      {"det", R"({"array_shape":null,"element_shape":[3]})",
       "cannot import Deterministic 'det' (owner 7): it declares element_shape [3] but array " + hex_of(det.data) +
           " holds shape [6, 3], whose per-step element shape is []"},
      {"det", R"({"count":2})", "cannot import Deterministic 'det' (owner 7): Deterministic: stored shape [6, 3] mismatch at dim 1: expected 2, got 3"},
      {"det", R"({"horizon":"PT5H"})",
       "cannot import Deterministic 'det' (owner 7): Deterministic: stored shape [6, 3] mismatch at dim 0: expected 5, got 6"},
      {"sc", R"({"count":4})",
       "cannot import Scenarios 'sc' (owner 7): Scenarios: stored shape [3, 24, 5] mismatch at dim 2: expected 4, got 5"},
      {"pr", R"({"percentiles":[0.1,0.9]})",
       "cannot import Probabilistic 'pr' (owner 7): Probabilistic: stored shape [3, 6, 2] mismatch at dim 0: expected "
       "2, got 3"},
      {"pr", R"({"percentiles":[0.9,0.1,0.5]})",
       "cannot import Probabilistic 'pr' (owner 7): Probabilistic: percentiles must be strictly increasing"},
      {"det", R"j({"element_type":"tuple(3,f64)"})j", ""},
      {"det", R"({"features":{"a":-0.0}})",
       "cannot import Deterministic 'det' (owner 7): feature \"a\" is negative zero, which the catalog cannot store "
       "faithfully; it would read back as a different value"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " " + c.patch);
    const std::string doc = doc_with(c.name, c.patch);
    // An empty message means the import must succeed, except for the tuple patch, which must only
    // fail with InvalidParameter, its text not fixed.
    if (c.message.empty() && std::string(c.patch).find("tuple") == std::string::npos) {
      // A success imports all three rows, reads back id 1 with the Deterministic's data and
      // re-exports the original text. It then clears the rows for the next case.
      ASSERT_EQ(import_ok(o.s, doc), 3u);
      auto back = o.s.read_by_id(TimeSeriesId(1));
      VELLUMAR_ASSERT_OK(back);
      EXPECT_EQ(back->data(), det.data);
      EXPECT_EQ(export_all(o.s), o.exported);
      forget_rows(o.s);
    } else if (c.message.empty()) {
      EXPECT_NE(import_error(o.s, doc), "(imported)");
    } else {
      EXPECT_EQ(import_error(o.s, doc), c.message);
    }
    // Whatever the outcome, no rows remain, so refusing one row also discarded the two valid ones.
    EXPECT_EQ(row_count(o.s), 0u);
  }
}

TEST(ImportRows, ArraysOfOtherDtypesAreReadAsStored) {
  auto i32 = TypedArray::from_slice(std::vector<int32_t>{1, 2, 3}, {3});
  VELLUMAR_ASSERT_OK(i32);
  SingleTimeSeries s32 = SingleTimeSeries::create(at(2024, 1, 1), period("PT1H"), *i32, "counts");
  Orphans o([&](store::Store& s) { add(s, s32); });
  Json rows = Json::parse(o.exported);
  ASSERT_EQ(rows[0]["element_type"], "i32");
  // The declared element_type becomes f64 while the held array is i32, and the import refuses the
  // mismatch.
  rows[0]["element_type"] = "f64";
  EXPECT_EQ(import_error(o.s, json_text(rows)),
            "cannot import SingleTimeSeries 'counts' (owner 7): its element_type f64 stores f64 values, but array " +
                hex_of(*i32) + " holds i32 values");
  // The unaltered document imports and re-exports the same text, so the i32 array keeps its dtype.
  EXPECT_EQ(import_ok(o.s, o.exported), 1u);
  EXPECT_EQ(export_all(o.s), o.exported);
}

TEST(ImportRows, StoreRefusalsComeAfterTheRowChecks) {
  Orphans o([&](store::Store& s) { add(s, single("load")); });
  Json bad = Json::parse(o.exported);
  // data_hash names an all-f hash the store lacks, and uri becomes a non-hash. Decoding passes
  // because data_hash is well formed, so the store check is what refuses.
  bad[0]["data_hash"] = std::string(64, 'f');
  bad[0].erase("uri");
  bad[0]["uri"] = "x";
  EXPECT_EQ(import_error(o.s, json_text(bad)),
            "cannot import 'load' (owner 7): it names array " + std::string(64, 'f') +
                ", which this store does not hold. An import writes rows only — the arrays arrive with the artifact — "
                "so the row would be a dangling reference");
  EXPECT_EQ(import_ok(o.s, o.exported), 1u);
  // A second import of the same document collides with the ids now held. Only the kind is checked,
  // since its text is empty.
  EXPECT_EQ(import_error(o.s, o.exported, ErrorKind::DuplicateAssociationId), "");
  // The refused second import left the first import's single row in place.
  EXPECT_EQ(row_count(o.s), 1u);
}

TEST(ImportRows, ATransactionRollbackTakesTheRowsAway) {
  Orphans o([&](store::Store& s) { add(s, single("load")); });
  // The import writes inside the open transaction, so the rollback returns the catalogue to zero
  // rows.
  VELLUMAR_ASSERT_OK(o.s.begin_transaction());
  EXPECT_EQ(import_ok(o.s, o.exported), 1u);
  EXPECT_EQ(row_count(o.s), 1u);
  VELLUMAR_ASSERT_OK(o.s.rollback_transaction());
  EXPECT_EQ(row_count(o.s), 0u);
}

TEST(ImportRows, ReadOnlyStoresRefuseOnlyDocumentsThatPassTheRowChecks) {
  test_support::TempDir dir("openapi-ro");
  const auto path = dir.path() / "s.h5";
  std::string doc;
  {
    // The store is made writable, given one row, exported and closed before it is reopened
    // read-only.
    auto made = store::Store::create_with_catalog(path, false, storage::Compression::none(), store::CatalogMode::Attached);
    VELLUMAR_ASSERT_OK(made);
    add(*made, single("load"));
    doc = export_all(*made);
  }
  auto ro = store::Store::open_with_catalog(path, true, store::CatalogMode::Attached);
  VELLUMAR_ASSERT_OK(ro);
  Json faulty = Json::parse(doc);
  faulty[0]["element_type"] = "f65";
  // A faulty row is refused with InvalidParameter even here, so decoding comes before the
  // read-only check.
  EXPECT_EQ(import_error(*ro, json_text(faulty)), "unknown element_type \"f65\"");
  // The valid document gets ReadOnlyStore with empty text, and the one row made before reopening
  // is untouched.
  EXPECT_EQ(import_error(*ro, doc, ErrorKind::ReadOnlyStore), "");
  EXPECT_EQ(row_count(*ro), 1u);
}

// The store travels as its array file plus the two documents.
TEST(ImportRoundTrip, ArrayFileAndDocumentsRebuildTheCatalogue) {
  test_support::TempDir dir("openapi-roundtrip");
  const auto src = dir.path() / "src.h5";
  std::string rows_doc;
  std::string assoc_doc;
  {
    auto made = store::Store::create_with_catalog(src, false, storage::Compression::none(), store::CatalogMode::Attached);
    VELLUMAR_ASSERT_OK(made);
    store::Store& s = *made;
    auto i32 = TypedArray::from_slice(std::vector<int32_t>{1, 2, 3}, {3});
    auto flags = TypedArray::from_slice(std::vector<uint8_t>{1, 0, 1}, {3});
    ASSERT_TRUE(i32.ok() && flags.ok());
    add(s, single("load", 48), 7, {{"scenario", FeatureValue::from_string("high")}, {"w", FeatureValue::from_float(0.5)}});
    add(s, single("load", 48, 100), 8);
    // The i32 series, the series of dtype code 5 and the SupplementalAttribute owner carry the
    // round trip beyond f64 Component rows.
    add(s, SingleTimeSeries::create(at(2024, 1, 1), period("PT30M"), *i32, "counts"), 9);
    auto b = TypedArray::create(Dtype::from_code(5).value(), {3}, {1, 0, 1});
    VELLUMAR_ASSERT_OK(b);
    SingleTimeSeries on = SingleTimeSeries::create(at(2024, 1, 1), period("PT30M"), *b, "on");
    add(s, on, 9, {}, OwnerCategory::SupplementalAttribute);
    add(s, nonseq("events", hourly(3)), 7);
    add(s, deterministic("det"), 7);
    add(s, probabilistic("price"), 7);
    add(s, scenarios("wind"), 7);
    add(s, persistent("steps", hourly(2)), 7);
    // The transform adds DeterministicSingleTimeSeries views, which travel as rows of their own.
    auto views = s.transform_single_time_series(period("PT24H"), period("PT24H"), std::nullopt, period("PT1H"));
    VELLUMAR_ASSERT_OK(views);
    VELLUMAR_ASSERT_OK(s.add_supplemental_attribute_associations(std::vector<metadata::SupplementalAttributeAssociation>{
                            {std::nullopt, 5, "Generator", 9, "GeographicInfo"}, {std::nullopt, 2, "Bus", 4, "Outage"}}));
    rows_doc = export_all(s);
    auto a = export_supplemental_attribute_associations(s);
    VELLUMAR_ASSERT_OK(a);
    assoc_doc = *a;
  }
  std::filesystem::create_directories(dir.path() / "moved");
  const auto dst = dir.path() / "moved" / "dst.h5";
  // Only the array file is copied; open_without_catalog then starts with no rows, so the catalogue
  // is rebuilt from the two documents alone.
  std::filesystem::copy_file(src, dst);
  auto opened = store::Store::open_without_catalog(dst, store::CatalogMode::Attached);
  VELLUMAR_ASSERT_OK(opened);
  store::Store& r = *opened;
  const size_t exported_rows = Json::parse(rows_doc).size();
  EXPECT_EQ(exported_rows, 10u);  // every row but the PersistentTimeSeries
  EXPECT_EQ(import_ok(r, rows_doc), exported_rows);
  auto added = import_supplemental_attribute_associations(r, assoc_doc);
  VELLUMAR_ASSERT_OK(added);
  EXPECT_EQ(*added, 2u);
  // Same rows, same ids: the export of the rebuilt store is the same text.
  EXPECT_EQ(export_all(r), rows_doc);
  auto a = export_supplemental_attribute_associations(r);
  VELLUMAR_ASSERT_OK(a);
  EXPECT_EQ(*a, assoc_doc);
  // Every imported id resolves to a readable series, so each row found its array and, for events,
  // its time axis.
  for (const auto& row : Json::parse(rows_doc)) {
    auto v = r.read_by_id(TimeSeriesId(row["association_id"].get<int64_t>()));
    VELLUMAR_EXPECT_OK(v) << row["name"];
  }
  // The store's own integrity check must return an empty list of problems for the rebuilt
  // catalogue.
  auto problems = r.verify_integrity();
  VELLUMAR_ASSERT_OK(problems);
  EXPECT_TRUE(problems->empty());
}

}  // namespace
}  // namespace vellumar::openapi
