/*
 * Checks how filters become SQL WHERE clauses and which rows those clauses select.
 * MetadataFilter::to_sql and EndpointFilter::to_sql start from "WHERE 1=1" and append one " AND
 * ..." condition per set field, in a fixed order, collecting one bound value per placeholder.
 * MetadataFilter::from converts a store::ListFilter and chooses how the type and feature
 * conditions are written. The clause helpers push_type_predicate, push_end_types and code_list are
 * tested on their own. The later tests insert rows into a fresh catalogue, list them through
 * MetadataStore::list and compare the sorted names.
 */
#include "metadata/filter.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "metadata/assoc_table.h"
#include "metadata/row_fixtures.h"

namespace vellumar::metadata {
namespace {

using namespace vellumar::metadata::testing;

// Shorthands for the two SqlValue alternatives that the expected value lists use.
SqlValue text(const char* s) { return std::string(s); }
SqlValue integer(int64_t v) { return v; }

TEST(MetadataFilterSql, EmptyFilterMatchesEverythingWithNoValues) {
  const WhereClause c = MetadataFilter{}.to_sql();
  // The constant true condition lets every later condition be appended as " AND ..." with no
  // special case for the first one.
  EXPECT_EQ(c.text, "WHERE 1=1");
  EXPECT_TRUE(c.values.empty());
}

TEST(MetadataFilterSql, IdLists) {
  MetadataFilter f;
  f.ids = std::vector<TimeSeriesId>{TimeSeriesId(5), TimeSeriesId(9), TimeSeriesId(7)};
  WhereClause c = f.to_sql();
  // Each id gets one placeholder, and the values keep the list's order 5, 9, 7 instead of sorting
  // it.
  EXPECT_EQ(c.text, "WHERE 1=1 AND id IN (?,?,?)");
  EXPECT_EQ(c.values, (std::vector<SqlValue>{integer(5), integer(9), integer(7)}));

  // An empty list matches nothing, whatever follows it.
  f.ids = std::vector<TimeSeriesId>{};
  f.owner_id = 4;
  c = f.to_sql();
  // An empty id list becomes the constant false "0" with no placeholder, so the whole conjunction
  // fails; the owner condition is still appended and bound.
  EXPECT_EQ(c.text, "WHERE 1=1 AND 0 AND owner_id = ?");
  EXPECT_EQ(c.values, (std::vector<SqlValue>{integer(4)}));
}

TEST(MetadataFilterSql, AllConditionsInFixedOrder) {
  MetadataFilter f;
  f.ids = std::vector<TimeSeriesId>{TimeSeriesId(1)};
  f.owner_id = 7;
  f.owner_category = OwnerCategory::SupplementalAttribute;
  f.owner_type = "Bus";
  f.time_series_type = TypeFilter{TimeSeriesType::Probabilistic, TypeMode::Family};
  f.name = "load";
  f.name_glob = "lo*";
  f.component_field = "max_active_power";
  f.zoneless = true;
  f.resolution = period("PT1H");
  f.initial_timestamp = at(2020, 1, 1, 6, 30, 0, 250);
  f.length = 24;
  f.interval = period("P1D");
  f.features_hash = content_hash_of(0xab);
  const WhereClause c = f.to_sql();
  // The builder fixes the condition order, not the order the fields were set in, and values line
  // up with placeholders only because both follow it.
  EXPECT_EQ(c.text,
            "WHERE 1=1 AND id IN (?) AND owner_id = ? AND owner_category = ? AND owner_type = ?"
            " AND time_series_type = ? AND name = ? AND name GLOB ? AND component_field = ?"
            " AND time_reference = 'zoneless' AND resolution = ? AND initial_timestamp = ? AND length = ?"
            " AND interval = ? AND features_hash = ?");
  // SupplementalAttribute binds as 1 and the Probabilistic family as the single code 4. The
  // instant becomes UTC text with milliseconds, and the features hash binds as a 32-byte blob.
  const std::vector<SqlValue> expected = {
      integer(1), integer(7),  integer(1),          text("Bus"),
      integer(4), text("load"), text("lo*"),        text("max_active_power"),
      text("PT1H"), text("2020-01-01T06:30:00.250+00:00"), integer(24), text("P1D"),
      Blob{std::vector<uint8_t>(32, 0xab)}};
  EXPECT_EQ(c.values, expected);
  // The placeholder count must equal the value count, or the statement could not be bound.
  EXPECT_EQ(static_cast<size_t>(std::count(c.text.begin(), c.text.end(), '?')), c.values.size());
}

TEST(MetadataFilterSql, ZonelessFalseKeepsRowsWithoutReference) {
  MetadataFilter f;
  f.zoneless = false;
  // zoneless = false must also keep rows whose time_reference is NULL, because a bare <>
  // comparison with NULL is never true in SQL.
  EXPECT_EQ(f.to_sql().text, "WHERE 1=1 AND (time_reference IS NULL OR time_reference <> 'zoneless')");
}

// One case for the type table: the type asked for, whether a name is also filtered, the expected
// type clause, and the codes bound first.
struct TypeCase {
  const char* label;
  TimeSeriesType type;
  bool with_name;
  const char* clause;
  std::vector<int64_t> codes;
};

TEST(MetadataFilterSql, TypePredicateFamilies) {
  // The deterministic family spans codes 2 and 3. It is written as BETWEEN when nothing follows
  // it, and as an IN list when a name follows. The derived type and other kinds bind a single
  // equality.
  const TypeCase cases[] = {
      {"deterministic alone", TimeSeriesType::Deterministic, false, " AND time_series_type BETWEEN ? AND ?", {2, 3}},
      {"deterministic narrowed", TimeSeriesType::Deterministic, true, " AND time_series_type IN (?, ?)", {2, 3}},
      {"derived view only", TimeSeriesType::DeterministicSingleTimeSeries, false, " AND time_series_type = ?", {3}},
      {"other kinds", TimeSeriesType::Scenarios, true, " AND time_series_type = ?", {5}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.label);
    store::ListFilter lf;
    lf.time_series_type = tc.type;
    if (tc.with_name) lf.name = "n";
    const WhereClause c = MetadataFilter::from(lf).to_sql();
    EXPECT_EQ(c.text, std::string("WHERE 1=1") + tc.clause + (tc.with_name ? " AND name = ?" : ""));
    // Only the leading type codes are checked; the name's value, when present, comes after them.
    for (size_t i = 0; i < tc.codes.size(); ++i) EXPECT_EQ(c.values.at(i), integer(tc.codes[i]));
  }
  // Exact mode never widens.
  WhereClause c;
  // Exact mode binds code 2 by plain equality, even though code 2 heads the deterministic family
  // in the cases above.
  push_type_predicate(c, TypeMode::Exact, 2, false);
  EXPECT_EQ(c.text, "WHERE 1=1 AND time_series_type = ?");
}

TEST(MetadataFilterFrom, FeaturesBecomeSubsetMapOrExactHash) {
  store::ListFilter lf;
  lf.owner_id = 3;
  lf.features = features({{"kind", FeatureValue::from_string("solar")}});
  MetadataFilter subset = MetadataFilter::from(lf);
  EXPECT_EQ(subset.owner_id, 3);
  // Without features_exact, the map is carried over as a subset match and no hash is set. ids
  // stays unset because the ListFilter gave none.
  EXPECT_EQ(subset.features, lf.features);
  EXPECT_FALSE(subset.features_hash);
  EXPECT_FALSE(subset.ids);

  lf.features_exact = true;
  // With features_exact, the map is replaced by its hash, so only rows with exactly this feature
  // set match.
  MetadataFilter exact = MetadataFilter::from(lf);
  EXPECT_FALSE(exact.features);
  EXPECT_EQ(exact.features_hash, features_hash(*lf.features));

  // Exact with no features means "rows without features".
  lf.features.reset();
  // An exact filter with no map becomes the hash of the empty feature set, which selects rows that
  // have no features.
  EXPECT_EQ(MetadataFilter::from(lf).features_hash, EMPTY_FEATURES_HASH);
  EXPECT_EQ(EMPTY_FEATURES_HASH, features_hash(FeatureSet{}));
}

TEST(ClauseBuilders, CodeListAndTypeLists) {
  const int64_t codes[] = {0, 1, 6};
  // code_list joins the codes with ", " and gives an empty string when there are none.
  EXPECT_EQ(code_list(codes), "0, 1, 6");
  EXPECT_EQ(code_list({}), "");

  WhereClause c;
  // On the parent-child table, the left end's type column is parent_type; an empty list again
  // becomes the false constant "0".
  push_end_types(c, PARENT_CHILD_TABLE, AssocEnd::Left, std::vector<std::string>{"Bus", "Gen"});
  EXPECT_EQ(c.text, "WHERE 1=1 AND parent_type IN (?, ?)");
  EXPECT_EQ(c.values, (std::vector<SqlValue>{text("Bus"), text("Gen")}));

  WhereClause empty;
  push_end_types(empty, PARENT_CHILD_TABLE, AssocEnd::Left, std::vector<std::string>{});
  EXPECT_EQ(empty.text, "WHERE 1=1 AND 0");
  EXPECT_TRUE(empty.values.empty());
}

TEST(ClauseBuilders, EndpointFilterOrder) {
  EndpointFilter f;
  f.left_types = std::vector<std::string>{"Gen", "Bus"};
  f.right_id = 12;
  const WhereClause c = f.to_sql(PARENT_CHILD_TABLE);
  // The right end maps to child_id, and the id condition comes before the type list even though
  // the types were set first.
  EXPECT_EQ(c.text, "WHERE 1=1 AND child_id = ? AND parent_type IN (?, ?)");
  EXPECT_EQ(c.values, (std::vector<SqlValue>{integer(12), text("Gen"), text("Bus")}));
  EXPECT_EQ(EndpointFilter{}.to_sql(SUPPLEMENTAL_ATTRIBUTE_TABLE).text, "WHERE 1=1");
}

// Against a real catalogue: what the clauses select.

std::vector<std::string> names_of(const MetadataStore& store, const MetadataFilter& f) {
  auto rows = store.list(f, nullptr);
  VELLUMAR_EXPECT_OK(rows);
  std::vector<std::string> out;
  if (rows.ok()) {
    for (const auto& r : *rows) out.push_back(r.name);
  }
  // Sorting makes the comparison independent of the order list returns rows in.
  std::sort(out.begin(), out.end());
  return out;
}

TEST(MetadataFilterRows, ZonelessSplitsRowsByTimeReference) {
  MetadataStore store = fresh_catalog();
  const std::pair<const char*, std::optional<TimeReference>> refs[] = {
      {"none", std::nullopt},
      {"utc", TimeReference::utc()},
      {"offset", TimeReference::offset(-420)},
      {"zone", TimeReference::zone("America/Denver")},
      {"wall", TimeReference::zoneless()},
  };
  // Five rows, one for each kind of time reference, including no reference at all.
  for (const auto& [name, ref] : refs) {
    auto m = single_row(1, name);
    m.time_reference = ref;
    insert(store, m);
  }
  MetadataFilter f;
  f.zoneless = true;
  // Only the zoneless row matches true; false takes the other four, the NULL one included.
  EXPECT_EQ(names_of(store, f), (std::vector<std::string>{"wall"}));
  f.zoneless = false;
  EXPECT_EQ(names_of(store, f), (std::vector<std::string>{"none", "offset", "utc", "zone"}));
}

TEST(MetadataFilterRows, DeterministicFamilyFindsDerivedViews) {
  MetadataStore store = fresh_catalog();
  insert(store, forecast_row(1, "d", TimeSeriesType::Deterministic));
  insert(store, forecast_row(1, "v", TimeSeriesType::DeterministicSingleTimeSeries));
  insert(store, forecast_row(1, "p", TimeSeriesType::Probabilistic));
  store::ListFilter lf;
  lf.time_series_type = TimeSeriesType::Deterministic;
  // The Deterministic family also finds the derived row v and leaves out the probabilistic p;
  // asking for the derived type alone finds only v.
  EXPECT_EQ(names_of(store, MetadataFilter::from(lf)), (std::vector<std::string>{"d", "v"}));
  lf.resolution = period("PT1H");  // the narrowed form selects the same rows
  EXPECT_EQ(names_of(store, MetadataFilter::from(lf)), (std::vector<std::string>{"d", "v"}));
  lf.time_series_type = TimeSeriesType::DeterministicSingleTimeSeries;
  EXPECT_EQ(names_of(store, MetadataFilter::from(lf)), (std::vector<std::string>{"v"}));
}

TEST(MetadataFilterRows, ExactFeaturesWithoutAMapFindRowsWithoutFeatures) {
  MetadataStore store = fresh_catalog();
  insert(store, single_row(1, "bare"));
  insert(store, single_row(1, "tagged", features({{"k", FeatureValue::from_int(1)}})));
  store::ListFilter lf;
  EXPECT_EQ(names_of(store, MetadataFilter::from(lf)), (std::vector<std::string>{"bare", "tagged"}));
  lf.features_exact = true;
  // The default filter sets no feature condition and finds both rows. Exact with no map finds only
  // the bare row, and exact with the map finds only the tagged one.
  EXPECT_EQ(names_of(store, MetadataFilter::from(lf)), (std::vector<std::string>{"bare"}));
  lf.features = features({{"k", FeatureValue::from_int(1)}});
  EXPECT_EQ(names_of(store, MetadataFilter::from(lf)), (std::vector<std::string>{"tagged"}));
}

TEST(MetadataFilterRows, HostileTextsAreMatchedLiterally) {
  MetadataStore store = fresh_catalog();
  // A name holding quotes, SQL keywords and comment markers; the owner type and component field
  // below are built the same way.
  const std::string hostile = "x' OR '1'='1\"; DROP TABLE time_series_associations; --";
  auto m = single_row(1, hostile);
  m.owner_type = "Gen'; DELETE FROM feature_sets; --";
  m.component_field = "f\"; --";
  insert(store, m);
  insert(store, single_row(1, "x"));
  insert(store, single_row(1, "plain"));

  store::ListFilter lf;
  lf.name = hostile;
  EXPECT_EQ(names_of(store, MetadataFilter::from(lf)), (std::vector<std::string>{hostile}));
  // A prefix of the stored name matches nothing, so the quote inside it was compared as text, not
  // treated as the end of a string.
  lf.name = "x' OR '1'='1";
  EXPECT_TRUE(names_of(store, MetadataFilter::from(lf)).empty());

  store::ListFilter glob;
  glob.name_glob = "x' OR*";  // only the GLOB wildcards act
  EXPECT_EQ(names_of(store, MetadataFilter::from(glob)), (std::vector<std::string>{hostile}));

  store::ListFilter owner;
  owner.owner_type = m.owner_type;
  owner.component_field = m.component_field;
  EXPECT_EQ(names_of(store, MetadataFilter::from(owner)), (std::vector<std::string>{hostile}));
  // The association table still holds all three rows after every query above.
  EXPECT_EQ(query_count(store, "SELECT COUNT(*) FROM time_series_associations"), 3);
}

TEST(MetadataFilterRows, PeriodsAndInstantsCompareAsStoredText) {
  MetadataStore store = fresh_catalog();
  auto a = single_row(1, "a");
  a.initial_timestamp = at(2020, 1, 1, 6, 30, 0, 250);
  insert(store, a);
  auto b = single_row(1, "b");
  b.resolution.reset();
  insert(store, b);

  MetadataFilter f;
  f.initial_timestamp = at(2020, 1, 1, 6, 30, 0, 250);
  // The instant matches when its text, with milliseconds, equals the stored text.
  EXPECT_EQ(names_of(store, f), (std::vector<std::string>{"a"}));
  // A finer instant is another instant: it must not match the millisecond below it.
  f.initial_timestamp = *Instant::from_civil(2020, 1, 1, 6, 30, 0, 250'000'001);
  EXPECT_TRUE(names_of(store, f).empty());
  // P60M is a calendar period, never equal to the fixed hour.
  MetadataFilter g;
  g.resolution = period("PT60M");
  // PT60M matches row a and never b, whose resolution was cleared, so the fixed sixty minutes
  // gives the same stored text as a's resolution.
  EXPECT_EQ(names_of(store, g), (std::vector<std::string>{"a"}));
  g.resolution = period("P60M");
  EXPECT_TRUE(names_of(store, g).empty());
}

}  // namespace
}  // namespace vellumar::metadata
