/*
 * Exercises the read-side catalogue queries of MetadataStore against a fresh in-memory catalogue
 * filled through the row_fixtures helpers. Each test inserts records with insert, sometimes writes
 * bad values straight into the tables with exec, and then checks a query's answer or the error it
 * reports. Feature filters, per-type counts, distinct periods, identities, forecast family probes,
 * timeline rows with axes loaded from a MemoryBackend, element types and referenced timestamp
 * hashes are covered. Malformed stored values surface either as errors or as problem strings,
 * depending on the query.
 */
#include "metadata/queries.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "metadata/row_fixtures.h"
#include "storage/memory_backend.h"

namespace vellumar::metadata {
namespace {

using namespace vellumar::metadata::testing;

// Records a failed query and folds it into false, so one call checks both that exists succeeded
// and what it answered.
bool exists_ok(const MetadataStore& store, const MetadataFilter& f) {
  auto r = store.exists(f);
  VELLUMAR_EXPECT_OK(r);
  return r.ok() && *r;
}

// On an empty catalogue every query succeeds with an empty or zero answer, and an empty type list
// also counts 0; value_or(-1) turns an error into -1 so it cannot pass as 0.
TEST(CatalogQueries, EmptyCatalog) {
  MetadataStore store = fresh_catalog();
  EXPECT_FALSE(exists_ok(store, MetadataFilter{}));
  auto counts = store.counts_by_type();
  VELLUMAR_ASSERT_OK(counts);
  EXPECT_TRUE(counts->empty());
  auto periods = store.distinct_periods(PeriodColumn::Resolution, std::nullopt);
  VELLUMAR_ASSERT_OK(periods);
  EXPECT_TRUE(periods->empty());
  const TimeSeriesType all[] = {TimeSeriesType::SingleTimeSeries, TimeSeriesType::Deterministic};
  EXPECT_EQ(store.count_distinct_arrays_for_types(all).value_or(-1), 0);
  EXPECT_EQ(store.count_distinct_arrays_for_types({}).value_or(-1), 0);
  EXPECT_EQ(store.count_distinct_owners_in_category(OwnerCategory::Component).value_or(-1), 0);
  auto refs = store.referenced_timestamp_hashes();
  VELLUMAR_ASSERT_OK(refs);
  EXPECT_TRUE(refs->hashes.empty() && refs->problems.empty());
}

TEST(CatalogQueries, ExistsWithFeatures) {
  MetadataStore store = fresh_catalog();
  insert(store, single_row(1, "both", features({{"kind", FeatureValue::from_string("solar")},
                                                {"region", FeatureValue::from_string("north")}})));
  insert(store, single_row(2, "exact", features({{"kind", FeatureValue::from_string("solar")}})));
  insert(store, single_row(3, "zero", features({{"w", FeatureValue::from_float(0.0)}})));

  // A filter matches a row whose feature set contains every requested pair: owner 1 has kind and
  // region, owner 2 has only kind, owner 3 has only w.
  MetadataFilter f;
  f.features = features({{"kind", FeatureValue::from_string("solar")}});
  EXPECT_TRUE(exists_ok(store, f));     // both rows qualify
  f.owner_id = 1;
  EXPECT_TRUE(exists_ok(store, f));     // a strict superset, through the subquery
  f.owner_id = 2;
  EXPECT_TRUE(exists_ok(store, f));     // the exact set
  f.owner_id = 3;
  EXPECT_FALSE(exists_ok(store, f));
  f.owner_id.reset();
  f.features = features({{"kind", FeatureValue::from_string("wind")}});
  EXPECT_FALSE(exists_ok(store, f));
  f.features = features({{"kind", FeatureValue::from_int(1)}});
  EXPECT_FALSE(exists_ok(store, f));

  // NaN and negative zero are never stored, so they never match, not even a stored 0.0.
  for (double v : {std::numeric_limits<double>::quiet_NaN(), -0.0}) {
    f.features = features({{"w", FeatureValue::from_float(v)}});
    EXPECT_FALSE(exists_ok(store, f));
  }
  // Plain 0.0 does match owner 3's stored 0.0, so the two refusals above come from the values
  // themselves and not from w being absent.
  f.features = features({{"w", FeatureValue::from_float(0.0)}});
  EXPECT_TRUE(exists_ok(store, f));

  // A hostile key or value is bound, never spliced: it matches only itself.
  f.features = features({{"k' OR 1=1 --", FeatureValue::from_string("x') OR 1=1 --")}});
  EXPECT_FALSE(exists_ok(store, f));
  const std::string key = "k'; DROP TABLE feature_sets; --";
  const std::string value = "v' OR '1'='1";
  insert(store, single_row(4, "hostile", features({{key, FeatureValue::from_string(value)},
                                                   {"other", FeatureValue::from_int(1)}})));
  f.features = features({{key, FeatureValue::from_string(value)}});
  EXPECT_TRUE(exists_ok(store, f));
  f.features = features({{key, FeatureValue::from_string("v")}});
  EXPECT_FALSE(exists_ok(store, f));
  // Six rows are one per key per set: two for owner 1, one each for owners 2 and 3, and two for
  // owner 4, so the table named inside the key still exists.
  EXPECT_EQ(query_count(store, "SELECT COUNT(*) FROM feature_sets"), 6);
}

// A type code that maps to no TimeSeriesType is skipped rather than failing the query; the
// Scenarios row is rewritten to 9, leaving the two single rows and the one Deterministic row.
TEST(CatalogQueries, CountsByTypeSkipUnknownCodes) {
  MetadataStore store = fresh_catalog();
  insert(store, single_row(1, "a"));
  insert(store, single_row(2, "b"));
  insert(store, forecast_row(1, "d", TimeSeriesType::Deterministic));
  insert(store, forecast_row(1, "x", TimeSeriesType::Scenarios));
  // Writes directly to the table to reach a state that insert_batched would not produce.
  exec(store, "UPDATE time_series_associations SET time_series_type = 9 WHERE name = 'x'");
  auto counts = store.counts_by_type();
  VELLUMAR_ASSERT_OK(counts);
  const std::vector<std::pair<TimeSeriesType, int64_t>> expected = {{TimeSeriesType::SingleTimeSeries, 2},
                                                                   {TimeSeriesType::Deterministic, 1}};
  EXPECT_EQ(*counts, expected);
}

TEST(CatalogQueries, DistinctPeriodsInTextOrder) {
  MetadataStore store = fresh_catalog();
  const char* resolutions[] = {"PT1H", "PT15M", "P1D"};
  int owner = 0;
  for (const char* r : resolutions) {
    auto m = single_row(++owner, "s");
    m.resolution = period(r);
    insert(store, m);
  }
  auto view = forecast_row(1, "v", TimeSeriesType::DeterministicSingleTimeSeries);
  view.resolution = period("PT5M");
  insert(store, view);

  // Periods come back sorted as text, not by length: "P1D" comes before "PT…", "PT15M" before
  // "PT1H" because '5' sorts before 'H', and "PT1H" before "PT5M".
  auto all = store.distinct_periods(PeriodColumn::Resolution, std::nullopt);
  VELLUMAR_ASSERT_OK(all);
  EXPECT_EQ(*all, (std::vector<Period>{period("P1D"), period("PT15M"), period("PT1H"), period("PT5M")}));
  // Asking for Deterministic returns the PT5M of the DeterministicSingleTimeSeries row, so this
  // type filter also takes in that kind.
  auto det = store.distinct_periods(PeriodColumn::Resolution, TimeSeriesType::Deterministic);
  VELLUMAR_ASSERT_OK(det);
  EXPECT_EQ(*det, (std::vector<Period>{period("PT5M")}));
  // Only the forecast row has an interval; single rows store none, so the answer is its one P1D.
  auto intervals = store.distinct_periods(PeriodColumn::Interval, std::nullopt);
  VELLUMAR_ASSERT_OK(intervals);
  EXPECT_EQ(*intervals, (std::vector<Period>{period("P1D")}));

  // One unparsable stored period fails the whole listing with IntegrityError, and the message
  // begins with the quoted stored value.
  exec(store, "UPDATE time_series_associations SET resolution = 'hourly' WHERE owner_id = 1 AND name = 's'");
  auto bad = store.distinct_periods(PeriodColumn::Resolution, std::nullopt);
  ASSERT_FALSE(bad.ok());
  VELLUMAR_EXPECT_ERROR_KIND(ErrorKind::IntegrityError, bad);
  EXPECT_EQ(bad.error().text().rfind("bad period 'hourly' in catalog: ", 0), 0u);
}

TEST(CatalogQueries, IdentitiesOfOneType) {
  MetadataStore store = fresh_catalog();
  auto d = forecast_row(4, "d", TimeSeriesType::Deterministic);
  d.features = features({{"a", FeatureValue::from_int(1)}});
  insert(store, d);
  insert(store, forecast_row(5, "v", TimeSeriesType::DeterministicSingleTimeSeries));
  // Here the DeterministicSingleTimeSeries row of owner 5 is left out, unlike the type filter of
  // distinct_periods.
  auto ids = store.list_identities(TimeSeriesType::Deterministic);
  VELLUMAR_ASSERT_OK(ids);
  ASSERT_EQ(ids->size(), 1u);
  const auto& [identity, horizon] = (*ids)[0];
  // The identity holds owner, category, name, resolution PT1H, interval P1D and the features hash;
  // the PT24H horizon from forecast_row is returned beside it.
  EXPECT_EQ(identity, (AssociationIdentity{4, OwnerCategory::Component, "d", period("PT1H"), period("P1D"),
                                           features_hash(d.features)}));
  EXPECT_EQ(horizon, period("PT24H"));
  // Hashing the same family twice gives equal values.
  EXPECT_EQ(std::hash<SeriesFamily>()(SeriesFamily::of(identity)), std::hash<SeriesFamily>()(SeriesFamily::of(identity)));
}

TEST(CatalogQueries, ForecastFamilyProbes) {
  MetadataStore store = fresh_catalog();
  auto view = forecast_row(1, "load", TimeSeriesType::DeterministicSingleTimeSeries, "PT12H");
  insert(store, view);
  auto unresolved = forecast_row(1, "flat", TimeSeriesType::DeterministicSingleTimeSeries);
  unresolved.resolution.reset();
  insert(store, unresolved);

  // Asks whether a new DeterministicSingleTimeSeries for owner 1 as a component would clash with a
  // stored row of the same name, resolution and features hash.
  auto probe = [&](const char* name, std::optional<Period> res, const ContentHash& fh) {
    auto r = forecast_family_conflict(store, 1, OwnerCategory::Component, name, res, fh,
                                      TimeSeriesType::DeterministicSingleTimeSeries);
    VELLUMAR_EXPECT_OK(r);
    return r.ok() && *r;
  };
  EXPECT_TRUE(probe("load", period("PT1H"), EMPTY_FEATURES_HASH));  // any interval
  // A different resolution, a different features hash or a missing resolution each avoid the clash
  // with "load".
  EXPECT_FALSE(probe("load", period("PT30M"), EMPTY_FEATURES_HASH));
  EXPECT_FALSE(probe("load", period("PT1H"), content_hash_of(7)));
  EXPECT_FALSE(probe("load", std::nullopt, EMPTY_FEATURES_HASH));
  // "flat" was stored with no resolution, so only a probe without one matches it.
  EXPECT_TRUE(probe("flat", std::nullopt, EMPTY_FEATURES_HASH));
  EXPECT_FALSE(probe("flat", period("PT1H"), EMPTY_FEATURES_HASH));

  // Describes a removed Deterministic row that used the same data array as the stored view, so the
  // conflict check on that array finds the view. With a hash no row holds it finds nothing, and
  // value_or(true) makes an error fail the expectation.
  DeletedRow removed{ContentHash{view.data_hash}, TimeSeriesType::Deterministic, 1, OwnerCategory::Component, "load",
                     period("PT1H"), EMPTY_FEATURES_HASH};
  auto on_array = forecast_family_conflict_on_array(store, removed, TimeSeriesType::DeterministicSingleTimeSeries);
  VELLUMAR_ASSERT_OK(on_array);
  EXPECT_TRUE(*on_array);
  removed.data_hash = content_hash_of(0x55);
  EXPECT_FALSE(forecast_family_conflict_on_array(store, removed, TimeSeriesType::DeterministicSingleTimeSeries).value_or(true));
}

TEST(CatalogQueries, TimelineRowsNumberAxesByFirstAppearance) {
  MetadataStore store = fresh_catalog();
  storage::MemoryBackend backend;
  const std::vector<Instant> shared = {at(2020, 1, 1), at(2020, 1, 2)};
  const std::vector<Instant> own = {at(2020, 2, 1)};
  // Each vector must be in the backend under its timestamps_hash before list_timeline_rows can
  // resolve rows that reference it.
  VELLUMAR_ASSERT_OK(backend.put_timestamps(timestamps_hash(shared), shared));
  VELLUMAR_ASSERT_OK(backend.put_timestamps(timestamps_hash(own), own));
  insert(store, irregular_row(1, "a", shared));
  insert(store, irregular_row(2, "b", shared));
  insert(store, irregular_row(3, "c", own));

  MetadataFilter f;
  f.time_series_type = TypeFilter{TimeSeriesType::NonSequentialTimeSeries, TypeMode::Exact};
  // Rows whose vectors share a hash share one axis index: three rows over two vectors give two
  // axes, each loaded once.
  auto rows = store.list_timeline_rows(f, backend);
  VELLUMAR_ASSERT_OK(rows);
  ASSERT_EQ(rows->rows.size(), 3u);
  std::map<std::string, size_t> axis_of;
  for (const auto& [record, axis] : rows->rows) axis_of[record.name] = axis;
  EXPECT_EQ(axis_of["a"], axis_of["b"]);
  EXPECT_NE(axis_of["a"], axis_of["c"]);
  ASSERT_EQ(rows->axes.size(), 2u);
  EXPECT_EQ(rows->axes[axis_of["a"]], shared);
  EXPECT_EQ(rows->axes[axis_of["c"]], own);

  // Takes no backend and returns the distinct hashes themselves instead of loaded axes: two hashes
  // for the same three rows.
  auto cohorts = store.list_timeline_cohorts(f);
  VELLUMAR_ASSERT_OK(cohorts);
  EXPECT_EQ(cohorts->rows.size(), 3u);
  EXPECT_EQ(cohorts->timestamps_hashes.size(), 2u);

  insert(store, single_row(4, "regular"));
  // With no filter the regular SingleTimeSeries row is included, and since it has no timestamps
  // hash the whole listing fails with a message naming that row.
  auto bad = store.list_timeline_rows(MetadataFilter{}, backend);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().text(),
            "association 'regular' (owner 4) is a SingleTimeSeries but references no timestamp vector");
}

TEST(CatalogQueries, ElementTypeForHash) {
  MetadataStore store = fresh_catalog();
  auto m = single_row(1, "s", {}, 0x21);
  m.element_type = ElementType::tuple(3, Dtype::F32);
  m.element_shape = {3};
  insert(store, m);
  // Looks up the element type stored with an array's data hash; a hash that no row holds gives
  // NotFound.
  auto et = store.element_type_for_hash(ContentHash{m.data_hash});
  VELLUMAR_ASSERT_OK(et);
  EXPECT_EQ(*et, ElementType::tuple(3, Dtype::F32));
  auto missing = store.element_type_for_hash(content_hash_of(0x22));
  ASSERT_FALSE(missing.ok());
  VELLUMAR_EXPECT_ERROR_KIND(ErrorKind::NotFound, missing);

  // A corrupt value turns the lookup into an error that quotes the stored text, with its inner
  // quote escaped, and names the array by its hex hash.
  exec(store, "UPDATE time_series_associations SET element_type = 'bo\"gus'");
  auto bad = store.element_type_for_hash(ContentHash{m.data_hash});
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().text(), "catalog holds an invalid element_type \"bo\\\"gus\" for array " +
                                    ContentHash{m.data_hash}.hex());
}

TEST(CatalogQueries, ReferencedTimestampHashesReportMalformedValues) {
  MetadataStore store = fresh_catalog();
  const std::vector<Instant> axis = {at(2020, 1, 1)};
  insert(store, irregular_row(1, "good", axis));
  insert(store, irregular_row(2, "short", {at(2020, 1, 2)}));
  insert(store, irregular_row(3, "text", {at(2020, 1, 3)}));
  exec(store, "UPDATE time_series_associations SET timestamps_hash = zeroblob(16) WHERE name = 'short'");
  exec(store, "UPDATE time_series_associations SET timestamps_hash = 'abc' WHERE name = 'text'");
  // Only well-formed 32-byte blobs are collected; each bad value becomes one problem string
  // instead of failing the call, so the 16-byte blob and the text give two problems and only
  // "good" contributes a hash.
  auto refs = store.referenced_timestamp_hashes();
  VELLUMAR_ASSERT_OK(refs);
  EXPECT_EQ(refs->hashes, std::unordered_set<ContentHash>{timestamps_hash(axis)});
  std::vector<std::string> problems = refs->problems;
  // Sorted first so the comparison does not depend on the order in which problems are reported.
  std::sort(problems.begin(), problems.end());
  EXPECT_EQ(problems, (std::vector<std::string>{
                          "malformed catalog row: timestamps_hash is 16 bytes, expected 32",
                          "malformed catalog row: timestamps_hash is text, expected a 32-byte blob"}));
}

TEST(CatalogQueries, DistinctCountsAndDataHashes) {
  MetadataStore store = fresh_catalog();
  insert(store, single_row(1, "a", {}, 1));
  insert(store, single_row(1, "b", {}, 1));  // shares its array
  insert(store, single_row(2, "c", {}, 2));
  auto attr = single_row(2, "d", {}, 3);
  attr.owner_category = OwnerCategory::SupplementalAttribute;
  insert(store, attr);
  insert(store, forecast_row(5, "f", TimeSeriesType::Deterministic, "P1D", 4));

  const TimeSeriesType statics[] = {TimeSeriesType::SingleTimeSeries, TimeSeriesType::NonSequentialTimeSeries,
                                    TimeSeriesType::PersistentTimeSeries};
  // Rows a and b share seed 1, so the static types count three arrays (seeds 1, 2, 3); the seed-4
  // forecast is Deterministic and left out.
  EXPECT_EQ(store.count_distinct_arrays_for_types(statics).value_or(-1), 3);
  // Owners 1, 2 and 5 have component rows; owner 2 also owns the one supplemental-attribute row.
  EXPECT_EQ(store.count_distinct_owners_in_category(OwnerCategory::Component).value_or(-1), 3);
  EXPECT_EQ(store.count_distinct_owners_in_category(OwnerCategory::SupplementalAttribute).value_or(-1), 1);

  auto all = collect_data_hashes(store, DataHashScope::all());
  VELLUMAR_ASSERT_OK(all);
  // One hash per row, duplicates kept: five rows give five entries although only four distinct
  // arrays exist.
  EXPECT_EQ(all->size(), 5u);
  auto owner = collect_data_hashes(store, DataHashScope::of_owner(1, OwnerCategory::Component));
  VELLUMAR_ASSERT_OK(owner);
  // Owner 1's two rows give two hashes, each 32 bytes of 1.
  EXPECT_EQ(*owner, (std::vector<std::vector<uint8_t>>(2, std::vector<uint8_t>(32, 1))));
}

}  // namespace
}  // namespace vellumar::metadata
