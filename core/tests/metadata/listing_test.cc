/*
 * Exercises MetadataStore's listing path: every stored field must read back unchanged, and feature
 * filters must match as subsets with each kind compared strictly. Timestamp axes are fetched from
 * a storage backend through a four-entry recency cache, and lookups by id skip duplicates and
 * absent ids. Exact feature-hash filters must reach an index, and malformed stored columns must
 * fail with messages that name the column. The helpers list_ok and sorted_names wrap store.list so
 * that a failed listing is recorded without stopping the test, and so that results compare
 * regardless of row order.
 */
#include "metadata/listing.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "metadata/row_fixtures.h"
#include "storage/memory_backend.h"

namespace vellumar::metadata {
namespace {

using namespace vellumar::metadata::testing;

// Runs a listing and records any error as a test failure. On failure it returns an empty vector,
// so callers can keep checking without dereferencing an error.
std::vector<TimeSeriesMetadata> list_ok(const MetadataStore& store, const MetadataFilter& f,
                                        const storage::StorageBackend* backend = nullptr) {
  auto rows = store.list(f, backend);
  VELLUMAR_EXPECT_OK(rows);
  return rows.ok() ? std::move(rows).value() : std::vector<TimeSeriesMetadata>{};
}

// Sorts the names so that comparisons don't depend on the order in which list returns rows.
std::vector<std::string> sorted_names(const std::vector<TimeSeriesMetadata>& rows) {
  std::vector<std::string> out;
  for (const auto& r : rows) out.push_back(r.name);
  std::sort(out.begin(), out.end());
  return out;
}

// Sets nearly every optional field to a value other than its default, so the single equality at
// the end checks that each column survives both the write and the read.
TEST(Listing, RecordsRoundTrip) {
  MetadataStore store = fresh_catalog();
  TimeSeriesMetadata p = forecast_row(11, "price", TimeSeriesType::Probabilistic);
  p.owner_category = OwnerCategory::SupplementalAttribute;
  p.initial_timestamp = at(2021, 6, 1, 0, 0, 0, 5);
  p.percentiles = std::vector<double>{10, 50.5, 90};
  p.element_type = ElementType::tuple(2, Dtype::F32);
  p.element_shape = {2};
  p.features = features({{"region", FeatureValue::from_string("north")},
                         {"n", FeatureValue::from_int(-3)},
                         {"w", FeatureValue::from_float(0.25)},
                         {"ok", FeatureValue::from_bool(true)}});
  p.units = "MW";
  p.quantity_kind = "power";
  p.unit_system = UnitSystem::NaturalUnits;
  p.time_reference = TimeReference::zone("America/Denver");
  p.component_field = "max_active_power";
  p.application_data = "{\"k\": 1}";
  // Takes the id the store issued, so the comparison with the listed row also covers the id.
  p.id = insert(store, p);

  const auto rows = list_ok(store, MetadataFilter{});
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0], p);
}

// Seven rows, each with a different feature map, show that a filter matches a row whose map
// contains all of the filter's pairs. "both" carries an extra pair and still matches, while "wind"
// has the key with another value and does not.
TEST(Listing, FeatureSubsetTest) {
  MetadataStore store = fresh_catalog();
  insert(store, single_row(1, "both", features({{"kind", FeatureValue::from_string("solar")},
                                                {"region", FeatureValue::from_string("north")}})));
  insert(store, single_row(1, "wind", features({{"kind", FeatureValue::from_string("wind")}})));
  insert(store, single_row(1, "int", features({{"kind", FeatureValue::from_int(1)}})));
  insert(store, single_row(1, "none"));
  insert(store, single_row(1, "float", features({{"v", FeatureValue::from_float(1.0)}})));
  insert(store, single_row(1, "bool", features({{"v", FeatureValue::from_bool(true)}})));
  insert(store, single_row(1, "half", features({{"v", FeatureValue::from_float(0.5)}})));

  MetadataFilter f;
  f.features = features({{"kind", FeatureValue::from_string("solar")}});
  // "int" also has the key "kind", but its value is the integer 1, so the string "solar" does not
  // select it.
  EXPECT_EQ(sorted_names(list_ok(store, f)), (std::vector<std::string>{"both"}));
  // An empty filter set places no constraint, so all seven rows come back.
  f.features = FeatureSet{};
  EXPECT_EQ(list_ok(store, f).size(), 7u);
  // Kinds never compare equal across each other.
  f.features = features({{"v", FeatureValue::from_int(1)}});
  // Selects nothing, because the float 1.0 in "float" and the bool true in "bool" both differ from
  // the integer 1.
  EXPECT_TRUE(list_ok(store, f).empty());
  f.features = features({{"v", FeatureValue::from_float(0.5)}});
  // Selects only "half". The row "float" holds the same key with a different float value.
  EXPECT_EQ(sorted_names(list_ok(store, f)), (std::vector<std::string>{"half"}));

  // Every row carries its own map; rows without features carry an empty one.
  for (const auto& r : list_ok(store, MetadataFilter{})) {
    if (r.name == "both") {
      EXPECT_EQ(r.features.size(), 2u);
    }
    if (r.name == "none") {
      EXPECT_TRUE(r.features.empty());
    }
  }
}

// Uses the same text, which contains a quote, a parenthesis and SQL keywords, as both the key and
// the value. The row is still found, and the text reads back unchanged, so the store treats key
// and value as data in both the insert and the filter.
TEST(Listing, FeatureValuesWithHostileTextsRoundTrip) {
  MetadataStore store = fresh_catalog();
  const std::string nasty = "'); DELETE FROM feature_sets; --";
  insert(store, single_row(1, "a", features({{nasty, FeatureValue::from_string(nasty)}})));
  MetadataFilter f;
  f.features = features({{nasty, FeatureValue::from_string(nasty)}});
  const auto rows = list_ok(store, f);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].features.at(nasty).as_string(), nasty);
}

// Two irregular rows share one axis stored under its content hash. A third row is regular and has
// no axis. The test follows where each listing gets the axis: the backend, the store's cache, or
// nowhere.
TEST(Listing, TimeAxesComeFromTheBackendThroughTheCache) {
  MetadataStore store = fresh_catalog();
  storage::MemoryBackend backend;
  const std::vector<Instant> axis = {at(2020, 1, 1), at(2020, 1, 2, 12)};
  const ContentHash h = timestamps_hash(axis);
  VELLUMAR_ASSERT_OK(backend.put_timestamps(h, axis));
  insert(store, irregular_row(1, "a", axis));
  insert(store, irregular_row(2, "b", axis));
  insert(store, single_row(3, "regular"));

  // Without a backend the axis stays absent but its hash is reported.
  auto inner = store.list_inner(MetadataFilter{}, nullptr);
  VELLUMAR_ASSERT_OK(inner);
  // The hash appears once even though two rows reference it, so list_inner reports each distinct
  // axis only once.
  EXPECT_EQ(inner->timestamps_hashes, std::vector<ContentHash>{h});
  for (const auto& r : inner->rows) EXPECT_FALSE(r.record.timestamps);

  // With a backend, both irregular rows get the full axis and the regular row still has none.
  const auto with = list_ok(store, MetadataFilter{}, &backend);
  for (const auto& r : with) {
    if (r.name == "regular") {
      EXPECT_FALSE(r.timestamps);
    } else {
      EXPECT_EQ(r.timestamps, axis);
    }
  }

  // The second listing is served by the cache: the backend no longer needs the axis.
  VELLUMAR_ASSERT_OK(backend.remove_timestamps(h));
  EXPECT_EQ(list_ok(store, MetadataFilter{}, &backend).size(), 3u);

  // Four other axes push it out of the cache; then its absence is an integrity error.
  for (int i = 0; i < 4; ++i) {
    const std::vector<Instant> other = {at(2021, 1, 1 + i)};
    const ContentHash oh = timestamps_hash(other);
    VELLUMAR_ASSERT_OK(backend.put_timestamps(oh, other));
    auto got = store.timestamps_for_hash(oh, backend);
    VELLUMAR_ASSERT_OK(got);
  }
  auto missing = store.list(MetadataFilter{}, &backend);
  ASSERT_FALSE(missing.ok());
  VELLUMAR_EXPECT_ERROR_KIND(ErrorKind::IntegrityError, missing);
  // The message names association 'a' with owner 1, the first row that references the now
  // unreachable axis.
  EXPECT_EQ(missing.error().text(), "association 'a' (owner 1) references timestamp vector " + h.hex() +
                                        ", which the store does not hold");

  // Rows the feature test drops never fail on their axis.
  MetadataFilter f;
  f.features = features({{"k", FeatureValue::from_int(1)}});
  EXPECT_TRUE(list_ok(store, f, &backend).empty());
  // Without a backend nothing is fetched at all.
  EXPECT_EQ(list_ok(store, MetadataFilter{}).size(), 3u);
}

// Checks the cache's capacity of four and its least-recently-used eviction order.
TEST(TimestampCache, KeepsFourMostRecentlyUsed) {
  TimestampCache cache;
  const std::vector<Instant> axis = {at(2020, 1, 1)};
  // Inserts hashes 0 to 3, with 0 the oldest.
  for (uint8_t i = 0; i < 4; ++i) cache.put(content_hash_of(i), axis);
  ASSERT_TRUE(cache.get(content_hash_of(0)));  // now the newest
  cache.put(content_hash_of(9), axis);         // drops 1, the oldest
  EXPECT_TRUE(cache.contains(content_hash_of(0)));
  EXPECT_FALSE(cache.contains(content_hash_of(1)));
  EXPECT_EQ(cache.size(), 4u);
  // Putting a cached hash again changes nothing.
  cache.put(content_hash_of(2), {});
  EXPECT_EQ(cache.get(content_hash_of(2)), axis);
}

// Inserts 1200 rows in batches that share one SharedSetCache. Owner i receives id i + 1 (id 7
// belongs to owner 6, as checked below).
TEST(Listing, ByIds) {
  MetadataStore store = fresh_catalog();
  std::vector<TimeSeriesId> all;
  SharedSetCache cache;
  for (int i = 0; i < 1200; ++i) {
    auto id = store.insert_batched(single_row(i, "s"), cache);
    VELLUMAR_ASSERT_OK(id);
    all.push_back(*id);
  }
  // Id 5 is given twice and id 99999 does not exist. The result holds 3 and 5 once each, and the
  // unknown id is skipped without an error.
  const TimeSeriesId some[] = {TimeSeriesId(5), TimeSeriesId(3), TimeSeriesId(5), TimeSeriesId(99999)};
  auto rows = store.list_by_ids(some, nullptr);
  VELLUMAR_ASSERT_OK(rows);
  std::vector<int64_t> ids;
  for (const auto& r : *rows) ids.push_back(r.id->value);
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(ids, (std::vector<int64_t>{3, 5}));

  // A list of all 1200 ids returns every row.
  auto many = store.list_by_ids(all, nullptr);
  VELLUMAR_ASSERT_OK(many);
  EXPECT_EQ(many->size(), 1200u);
  // An empty id list gives an empty result, not an error.
  auto none = store.list_by_ids({}, nullptr);
  VELLUMAR_ASSERT_OK(none);
  EXPECT_TRUE(none->empty());

  auto one = store.get_by_id(TimeSeriesId(7), nullptr);
  ASSERT_TRUE(one.ok() && one->has_value());
  EXPECT_EQ((*one)->owner_id, 6);
  // An id that does not exist yields success with an empty optional, not an error.
  auto absent = store.get_by_id(TimeSeriesId(123456), nullptr);
  VELLUMAR_ASSERT_OK(absent);
  EXPECT_FALSE(absent->has_value());
}

// The details of SQLite's plan for listing the rows `f` selects.
std::string listing_plan(MetadataStore& store, const MetadataFilter& f) {
  // Prepares the same WHERE text and bound values that the listing uses, so the plan describes
  // that exact query.
  const WhereClause clause = f.to_sql();
  auto st = store.connection().prepare("EXPLAIN QUERY PLAN SELECT id FROM time_series_associations " + clause.text);
  VELLUMAR_EXPECT_OK(st);
  if (!st.ok()) return {};
  VELLUMAR_EXPECT_OK(st->bind_all(clause.values));
  std::string plan;
  while (true) {
    auto row = st->step();
    VELLUMAR_EXPECT_OK(row);
    // Stops on a step error or when step reports that no rows remain.
    if (!row.ok() || !*row) break;
    // Column 3 of an EXPLAIN QUERY PLAN row is SQLite's detail text, such as the name of the index
    // used.
    plan += *st->get_text(3) + "\n";
  }
  return plan;
}

TEST(Listing, ExactFeaturesAreLookedUpThroughAnIndex) {
  MetadataStore store = fresh_catalog();
  const auto set_of = [](int64_t k) { return features({{"scenario", FeatureValue::from_int(k)}}); };
  // Even owners get a distinct one-entry set {scenario: k}. The 25 odd owners all share the empty
  // set, so one hash is common to many rows.
  for (int k = 0; k < 50; ++k) insert(store, single_row(k, "s", k % 2 == 0 ? set_of(k) : FeatureSet{}));
  MetadataFilter f;
  // Only owner 16 has this set, so exactly one row matches, and the plan must search
  // idx_features_hash on features_hash.
  f.features_hash = features_hash(set_of(16));
  const auto rows = list_ok(store, f);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].owner_id, 16);
  EXPECT_NE(listing_plan(store, f).find("INDEX idx_features_hash (features_hash=?)"), std::string::npos)
      << listing_plan(store, f);
  // With an owner as well, the index names that owner's rows only, even those of the set most
  // rows share.
  f.features_hash = EMPTY_FEATURES_HASH;
  f.owner_id = 7;
  // Only owner 7's row matches, out of the 25 rows that share the empty set.
  EXPECT_EQ(list_ok(store, f).size(), 1u);
  EXPECT_NE(listing_plan(store, f).find("INDEX idx_features_hash (features_hash=? AND owner_id=?)"),
            std::string::npos)
      << listing_plan(store, f);
}

// A single corrupting UPDATE applied to a listing case, together with a substring its error
// message must contain.
struct BadRow {
  const char* label;
  const char* update;  // applied to the one row
  const char* message_part;
};

// Each case starts from a fresh catalogue with one valid row, corrupts one column through raw SQL,
// and expects the listing to fail with a Sqlite error. The message gives the column's position in
// the row read, for example 20 for element_type and 19 for percentiles_json.
TEST(Listing, BadStoredValuesNameTheirColumn) {
  const BadRow cases[] = {
      {"element type", "element_type = 'bogus'", "Conversion error from type Text at index: 20, invalid element_type: "},
      {"null percentile", "percentiles_json = '[10,null]'", "at index: 19"},
      {"percentiles not json", "percentiles_json = '[10,'", "at index: 19"},
      {"negative shape", "element_shape = '[2,-1]'", "at index: 21"},
      {"fractional shape", "element_shape = '[2.5]'", "at index: 21"},
      {"unit system", "unit_system = 'imperial'", "at index: 16, invalid unit_system: \"imperial\""},
      {"time reference", "time_reference = 'a//b'", "at index: 17, invalid time_reference: \"a//b\" ("},
      {"type code", "time_series_type = 9", "at index: 4, invalid time_series_type code: 9"},
      {"data hash", "data_hash = X'0102'", "Conversion error from type Blob at index: 6, data_hash must be 32 bytes"},
      {"timestamps hash", "timestamps_hash = X'01'", "at index: 13, timestamps_hash must be 32 bytes"},
      {"resolution", "resolution = 'PT1X'", "at index: 8, invalid parameter: invalid ISO-8601 period 'PT1X'"},
      {"instant", "initial_timestamp = 'yesterday'", "Conversion error from type Text at index: 7, "},
      {"wrong class", "owner_id = 'seven'", "Invalid column type Text at index: 1, name: owner_id"},
      {"text not utf-8", "name = CAST(X'6cff' AS TEXT)", "Conversion error from type Text at index: 5, invalid UTF-8 text"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.label);
    MetadataStore store = fresh_catalog();
    insert(store, single_row(1, "s"));
    exec(store, std::string("UPDATE time_series_associations SET ") + tc.update);
    auto rows = store.list(MetadataFilter{}, nullptr);
    ASSERT_FALSE(rows.ok());
    VELLUMAR_EXPECT_ERROR_KIND(ErrorKind::Sqlite, rows);
    EXPECT_NE(rows.error().message().find(tc.message_part), std::string::npos) << rows.error().message();
  }
}

// A stored entry nested far deeper than any printer's stack allows is named by its type; the
// conversion error stays short.
TEST(Listing, DeeplyNestedStoredEntriesAreNamedByType) {
  // A value nested 200000 arrays deep. The test requires the error to describe the offending entry
  // by its kind, and the whole message to stay under 300 characters.
  constexpr size_t kDepth = 200000;
  const std::string nested = std::string(kDepth, '[') + std::string(kDepth, ']');
  const struct {
    const char* column;
    std::string value;
    const char* message_part;
  } cases[] = {
      {"percentiles_json", "[10," + nested + "]", "at index: 19, percentiles_json entry 1 is an array, which is not a number"},
      {"element_shape", "[" + nested + "]", "at index: 21, element_shape entry 0 is an array"},
      {"element_shape", "[{\"a\":" + nested + "}]", "at index: 21, element_shape entry 0 is an object"},
      {"percentiles_json", "[\"" + std::string(1000, 'x') + "\"]", "percentiles_json entry 0 is \"xxxxxxxx"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.column);
    MetadataStore store = fresh_catalog();
    insert(store, forecast_row(1, "p", TimeSeriesType::Probabilistic));
    // The value is spliced into the SQL between single quotes. This works because none of the case
    // values contains a single quote.
    exec(store, std::string("UPDATE time_series_associations SET ") + tc.column + " = '" + tc.value + "'");
    auto rows = store.list(MetadataFilter{}, nullptr);
    ASSERT_FALSE(rows.ok());
    VELLUMAR_EXPECT_ERROR_KIND(ErrorKind::Sqlite, rows);
    // Prints only the first 300 characters of a failing message, since a message that is too long
    // is exactly what this test guards against.
    EXPECT_NE(rows.error().message().find(tc.message_part), std::string::npos) << rows.error().message().substr(0, 300);
    EXPECT_LT(rows.error().message().size(), 300u);
  }
}

TEST(Listing, LenientStoredForms) {
  MetadataStore store = fresh_catalog();
  insert(store, forecast_row(1, "p", TimeSeriesType::Probabilistic));
  // A probabilistic row is given two percentiles, and its element_shape is set to NULL.
  exec(store, "UPDATE time_series_associations SET percentiles_json = '[10,50.5]', element_shape = NULL");
  const auto rows = list_ok(store, MetadataFilter{});
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].percentiles, (std::vector<double>{10.0, 50.5}));
  // A NULL element_shape reads as an empty shape, not as an error.
  EXPECT_TRUE(rows[0].element_shape.empty());

  // A stored feature row of an unknown kind, or without its value, fails the listing.
  insert(store, single_row(1, "f", features({{"k", FeatureValue::from_float(2.0)}})));
  exec(store, "UPDATE feature_sets SET value_float = 2");  // an INTEGER reads as a float
  // Both rows list, so the float column accepts an integer value.
  EXPECT_EQ(list_ok(store, MetadataFilter{}).size(), 2u);
  exec(store, "UPDATE feature_sets SET value_float = NULL");
  auto missing = store.list(MetadataFilter{}, nullptr);
  ASSERT_FALSE(missing.ok());
  // With value_float NULL, the read of column 4 finds a Null where a value is required, and the
  // whole listing fails.
  EXPECT_NE(missing.error().message().find("Invalid column type Null at index: 4"), std::string::npos);
}

// An absent input gives success with no instant. A present one must parse as RFC 3339 with any
// offset.
TEST(ParseOptRfc3339, ReadsAnyOffset) {
  auto none = parse_opt_rfc3339(std::nullopt);
  VELLUMAR_ASSERT_OK(none);
  EXPECT_FALSE(*none);
  auto t = parse_opt_rfc3339(std::string("2020-01-01T01:00:00+01:00"));
  VELLUMAR_ASSERT_OK(t);
  // 01:00 at offset +01:00 is the same instant as at(2020, 1, 1), so the offset is applied, not
  // dropped.
  EXPECT_EQ(*t, at(2020, 1, 1));
  auto bad = parse_opt_rfc3339(std::string(""));
  ASSERT_FALSE(bad.ok());
  VELLUMAR_EXPECT_ERROR_KIND(ErrorKind::IntegrityError, bad);
  // A prefix check: rfind starting at 0 can only match at the very beginning of the text.
  EXPECT_EQ(bad.error().text().rfind("bad timestamp: ", 0), 0u);
}

}  // namespace
}  // namespace vellumar::metadata
