/*
 * Tests MetadataStore::insert_batched and the JSON text helpers of rows.h against a fresh
 * in-memory catalogue. Each test inserts records built by row_fixtures, then reads the tables back
 * with raw SQL through text_of and query_count. It checks column encodings, duplicate identities,
 * id assignment, refused values and when feature-set rows are written. The SharedSetCache passed
 * to insert_batched carries state between calls: a set recorded in it is not written again, and a
 * refused row adds nothing to it.
 */
#include "metadata/rows.h"

#include <sqlite3.h>

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "metadata/row_fixtures.h"

namespace vellumar::metadata {
namespace {

using namespace vellumar::metadata::testing;

// Returns the first column of the first row as text, or a marker such as <null> or <no row>, so a
// failed expectation shows what was actually found.
std::string text_of(MetadataStore& store, const std::string& sql) {
  auto st = store.connection().prepare(sql);
  VELLUMAR_EXPECT_OK(st);
  if (!st.ok()) return "<error>";
  auto row = st->step();
  EXPECT_TRUE(row.ok() && *row) << sql;
  if (!row.ok() || !*row) return "<no row>";
  if (st->column_is_null(0)) return "<null>";
  auto t = st->get_text(0);
  return t.ok() ? *t : "<not text>";
}

TEST(InsertBatched, DuplicateIdentityIsRefusedAndLeavesTheRow) {
  MetadataStore store = fresh_catalog();
  const TimeSeriesId first = insert(store, single_row(1, "load"));
  SharedSetCache cache;
  // Same owner, name and defaults but another data seed: the data hash is not part of the key, so
  // the insert is refused.
  auto again = store.insert_batched(single_row(1, "load", {}, /*data_seed=*/9), cache);
  ASSERT_FALSE(again.ok());
  VELLUMAR_EXPECT_ERROR_KIND(ErrorKind::DuplicateTimeSeries, again);
  EXPECT_EQ(again.error().message(), "a time series with the same key already exists");
  EXPECT_EQ(query_count(store, "SELECT COUNT(*) FROM time_series_associations"), 1);
  // Seed 1 fills the hash with 0x01 bytes, so its hex starts 0101; the surviving row is still the
  // first one.
  EXPECT_EQ(query_count(store, "SELECT id FROM time_series_associations WHERE hex(data_hash) LIKE '0101%'"),
            first.value);

  // Also when resolution and interval are both absent (NULLs would otherwise be distinct).
  const std::vector<Instant> axis = {at(2020, 1, 1), at(2020, 1, 2)};
  insert(store, irregular_row(2, "irr", axis));
  auto dup = store.insert_batched(irregular_row(2, "irr", axis), cache);
  ASSERT_FALSE(dup.ok());
  VELLUMAR_EXPECT_ERROR_KIND(ErrorKind::DuplicateTimeSeries, dup);

  // Other features make another series.
  VELLUMAR_EXPECT_OK(store.insert_batched(single_row(1, "load", features({{"s", FeatureValue::from_int(1)}})), cache));
}

TEST(InsertBatched, ExplicitAndAssignedIds) {
  MetadataStore store = fresh_catalog();
  SharedSetCache cache;
  auto m = single_row(1, "a");
  // An explicit id is used exactly as given.
  m.id = TimeSeriesId(40);
  auto id = store.insert_batched(m, cache);
  VELLUMAR_ASSERT_OK(id);
  EXPECT_EQ(*id, TimeSeriesId(40));

  auto other = single_row(1, "b");
  other.id = TimeSeriesId(40);
  auto dup = store.insert_batched(other, cache);
  ASSERT_FALSE(dup.ok());
  // Reusing an id for another identity reports DuplicateAssociationId, carrying the clashing id
  // 40.
  VELLUMAR_EXPECT_ERROR_KIND(ErrorKind::DuplicateAssociationId, dup);
  EXPECT_EQ(dup.error().id(), 40);

  // Without an id the next one above every id ever issued, even after a delete.
  EXPECT_EQ(insert(store, single_row(1, "c")), TimeSeriesId(41));
  exec(store, "DELETE FROM time_series_associations WHERE id = 41");
  EXPECT_EQ(insert(store, single_row(1, "d")), TimeSeriesId(42));
}

TEST(InsertBatched, FeatureSetsAreWrittenOncePerBatch) {
  MetadataStore store = fresh_catalog();
  // The set is listed b before a, so finding a first on disk shows keys are sorted on write.
  const FeatureSet set = features({{"b", FeatureValue::from_bool(false)}, {"a", FeatureValue::from_string("x")}});

  // Rows without features carry the empty hash and write nothing.
  insert(store, single_row(1, "plain"));
  EXPECT_EQ(query_count(store, "SELECT COUNT(*) FROM feature_sets"), 0);
  // A row without features still stores EMPTY_FEATURES_HASH, not NULL.
  EXPECT_EQ(text_of(store, "SELECT lower(hex(features_hash)) FROM time_series_associations"),
            EMPTY_FEATURES_HASH.hex());

  SharedSetCache cache;
  VELLUMAR_ASSERT_OK(store.insert_batched(single_row(1, "one", set), cache));
  // One feature_sets row per key: two keys give two rows.
  EXPECT_EQ(query_count(store, "SELECT COUNT(*) FROM feature_sets"), 2);
  // Keys are written in byte order: a before b.
  EXPECT_EQ(text_of(store, "SELECT key FROM feature_sets ORDER BY rowid LIMIT 1"), "a");
  // A false bool is stored in value_bool as 0 with the other three value columns NULL, giving
  // "bool:0:111".
  EXPECT_EQ(text_of(store,
                    "SELECT value_kind || ':' || value_bool || ':' || (value_int IS NULL) || (value_float IS NULL) "
                    "|| (value_str IS NULL) FROM feature_sets WHERE key = 'b'"),
            "bool:0:111");

  // The batch trusts its cache: with the rows gone, a second row of the same set writes none.
  exec(store, "DELETE FROM feature_sets");
  VELLUMAR_ASSERT_OK(store.insert_batched(single_row(2, "two", set), cache));
  EXPECT_EQ(query_count(store, "SELECT COUNT(*) FROM feature_sets"), 0);
  // The set's hash is recorded once, although two rows used it.
  EXPECT_EQ(cache.features.count(features_hash(set)), 1u);

  // A fresh cache writes the set again; a set already present is left as it is.
  SharedSetCache fresh;
  VELLUMAR_ASSERT_OK(store.insert_batched(single_row(3, "three", set), fresh));
  SharedSetCache another;
  VELLUMAR_ASSERT_OK(store.insert_batched(single_row(4, "four", set), another));
  // The fresh cache writes the two rows again, and another fresh cache finds them present and adds
  // none, so the count stays at 2.
  EXPECT_EQ(query_count(store, "SELECT COUNT(*) FROM feature_sets"), 2);
}

TEST(InsertBatched, ColumnEncodings) {
  MetadataStore store = fresh_catalog();
  auto m = single_row(1, "s");
  m.initial_timestamp = at(2020, 1, 1, 6, 30, 0, 250);
  insert(store, m);
  // Timestamps are stored as ISO text in UTC with +00:00; the 250 ms show as ".250".
  EXPECT_EQ(text_of(store, "SELECT initial_timestamp FROM time_series_associations WHERE name = 's'"),
            "2020-01-01T06:30:00.250+00:00");
  // An empty shape is stored as "[]", absent percentiles as NULL, and the element type and
  // resolution as short texts.
  EXPECT_EQ(text_of(store, "SELECT element_shape FROM time_series_associations WHERE name = 's'"), "[]");
  EXPECT_EQ(text_of(store, "SELECT percentiles_json FROM time_series_associations WHERE name = 's'"), "<null>");
  EXPECT_EQ(text_of(store, "SELECT element_type FROM time_series_associations WHERE name = 's'"), "f64");
  EXPECT_EQ(text_of(store, "SELECT resolution FROM time_series_associations WHERE name = 's'"), "PT1H");

  auto whole = single_row(1, "w");
  whole.initial_timestamp = at(2020, 1, 1, 6, 30);
  whole.unit_system = UnitSystem::ComponentBase;
  whole.time_reference = TimeReference::offset(-420);
  insert(store, whole);
  // Without milliseconds the fraction is omitted altogether.
  EXPECT_EQ(text_of(store, "SELECT initial_timestamp FROM time_series_associations WHERE name = 'w'"),
            "2020-01-01T06:30:00+00:00");
  // An offset of -420 minutes is written as -07:00 (420 / 60 = 7 hours); the unit system is stored
  // in snake_case.
  EXPECT_EQ(text_of(store, "SELECT unit_system || ' ' || time_reference FROM time_series_associations WHERE name = 'w'"),
            "component_base -07:00");

  auto p = forecast_row(1, "p", TimeSeriesType::Probabilistic);
  p.percentiles = std::vector<double>{10, 50, 90.5};
  p.element_shape = {2, 3};
  insert(store, p);
  // Whole percentiles get a trailing ".0", while 90.5 keeps its fraction.
  EXPECT_EQ(text_of(store, "SELECT percentiles_json FROM time_series_associations WHERE name = 'p'"),
            "[10.0,50.0,90.5]");
  EXPECT_EQ(text_of(store, "SELECT element_shape FROM time_series_associations WHERE name = 'p'"), "[2,3]");

  const std::vector<Instant> axis = {at(2020, 1, 1), at(2020, 1, 3)};
  insert(store, irregular_row(1, "i", axis));
  // An irregular row stores the hash of its axis, and a regular row leaves the column NULL.
  EXPECT_EQ(text_of(store, "SELECT lower(hex(timestamps_hash)) FROM time_series_associations WHERE name = 'i'"),
            timestamps_hash(axis).hex());
  EXPECT_EQ(text_of(store, "SELECT timestamps_hash FROM time_series_associations WHERE name = 's'"), "<null>");
}

TEST(InsertBatched, UnstorableValuesAreRefusedBeforeAnyRowIsWritten) {
  MetadataStore store = fresh_catalog();
  SharedSetCache cache;
  // A non-finite percentile would be written as null and make every listing of the row fail.
  auto p = forecast_row(1, "p", TimeSeriesType::Probabilistic);
  p.percentiles = std::vector<double>{10, std::numeric_limits<double>::quiet_NaN()};
  auto r = store.insert_batched(p, cache);
  ASSERT_FALSE(r.ok());
  VELLUMAR_EXPECT_ERROR_KIND(ErrorKind::InvalidParameter, r);

  // NaN and negative zero cannot be stored faithfully as feature values.
  // The refused set is not remembered, so a second row of the same batch is refused too.
  for (double bad : {std::numeric_limits<double>::quiet_NaN(), -0.0}) {
    SharedSetCache c;
    for (const char* name : {"f", "g"}) {
      auto f = store.insert_batched(single_row(1, name, features({{"x", FeatureValue::from_float(bad)}})), c);
      ASSERT_FALSE(f.ok());
      VELLUMAR_EXPECT_ERROR_KIND(ErrorKind::InvalidParameter, f);
    }
    EXPECT_TRUE(c.features.empty());
  }
  // No refused call left a row in either table.
  EXPECT_EQ(query_count(store, "SELECT COUNT(*) FROM time_series_associations"), 0);
  EXPECT_EQ(query_count(store, "SELECT COUNT(*) FROM feature_sets"), 0);
}

TEST(InsertBatched, OtherConstraintFailuresKeepTheirCodeButNotSqlitesText) {
  MetadataStore store = fresh_catalog();
  // The trigger makes every insert fail with a constraint error other than the uniqueness one.
  exec(store, "CREATE TRIGGER refuse BEFORE INSERT ON time_series_associations "
              "BEGIN SELECT RAISE(ABORT, 'some text of the trigger'); END");
  for (bool explicit_id : {false, true}) {
    SCOPED_TRACE(explicit_id);
    auto record = single_row(1, "load");
    if (explicit_id) record.id = TimeSeriesId(40);
    SharedSetCache cache;
    auto r = store.insert_batched(record, cache);
    ASSERT_FALSE(r.ok());
    VELLUMAR_EXPECT_ERROR_KIND(ErrorKind::Sqlite, r);
    // The extended sqlite code is kept, but the message is sqlite's generic text for that code,
    // not the trigger's text, with and without an explicit id.
    EXPECT_EQ(r.error().code(), SQLITE_CONSTRAINT_TRIGGER);
    EXPECT_EQ(r.error().message(), "sqlite error: Error code 1811: constraint failed");
  }
}

TEST(InsertBatched, TextsThatAreNotUtf8AreRefused) {
  MetadataStore store = fresh_catalog();
  // A lone 0xff byte never occurs in valid UTF-8.
  const std::string bad = "l\xff";
  // Each record places the invalid text in a different field: name, owner type, units, application
  // data, a feature key, a feature value.
  std::vector<TimeSeriesMetadata> records;
  records.push_back(single_row(1, bad));
  records.push_back(single_row(1, "a"));
  records.back().owner_type = bad;
  records.push_back(single_row(1, "b"));
  records.back().units = bad;
  records.push_back(single_row(1, "c"));
  records.back().application_data = bad;
  records.push_back(single_row(1, "d", features({{bad, FeatureValue::from_int(1)}})));
  records.push_back(single_row(1, "e", features({{"k", FeatureValue::from_string(bad)}})));
  for (const auto& record : records) {
    SCOPED_TRACE(record.name);
    SharedSetCache cache;
    auto r = store.insert_batched(record, cache);
    ASSERT_FALSE(r.ok());
    VELLUMAR_EXPECT_ERROR_KIND(ErrorKind::InvalidParameter, r);
    // Nothing is vouched for, so a later row with the same set still writes it.
    EXPECT_TRUE(cache.features.empty());
  }
  EXPECT_EQ(query_count(store, "SELECT COUNT(*) FROM time_series_associations"), 0);
  EXPECT_EQ(query_count(store, "SELECT COUNT(*) FROM feature_sets"), 0);
}

TEST(JsonTexts, PercentilesAndShapes) {
  const double ps[] = {10.0, 0.1, -0.0, 1e21, std::numeric_limits<double>::infinity()};
  // Whole numbers get ".0", -0.0 keeps its sign, 1e21 uses exponent form and infinity becomes
  // null.
  EXPECT_EQ(percentiles_json(ps), "[10.0,0.1,-0.0,1e+21,null]");
  EXPECT_EQ(percentiles_json({}), "[]");
  const size_t shape[] = {2, 3};
  EXPECT_EQ(element_shape_json(shape), "[2,3]");
  // An empty span gives "[]" for shapes as for percentiles.
  EXPECT_EQ(element_shape_json({}), "[]");
}

}  // namespace
}  // namespace vellumar::metadata
