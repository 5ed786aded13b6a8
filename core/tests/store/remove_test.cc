// Removing series by id, by filter and by owner: all or nothing, arrays freed only when no row
// names them and only after the commit, and never while the catalogue on disk still lists them.
#include <gtest/gtest.h>

#include <vector>

#include "maintenance_fixtures.h"
#include "store/engine.h"

namespace vellumar::store {
namespace {

using namespace test;  // NOLINT

TEST(RemoveTest, ByIdsCountsEachRowOnceAndIsAllOrNothing) {
  TempDir dir;
  Store s = new_file_store(dir.file("s.h5"));
  const TimeSeriesId a = add_one(s, single("a", 24, 0));
  const TimeSeriesId b = add_one(s, single("b", 24, 100));
  const TimeSeriesId c = add_one(s, single("c", 24, 200));

  // An unknown id anywhere in the list: nothing is removed, not even the ids before it.
  auto missing = s.remove_by_ids(std::vector<TimeSeriesId>{a, TimeSeriesId(999), b});
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(missing.error().is(ErrorKind::NotFound));
  EXPECT_EQ(row_count(s), 3);
  EXPECT_TRUE(backend_holds(s, single("a", 24, 0).data));

  auto removed = s.remove_by_ids(std::vector<TimeSeriesId>{a, b, a});
  VELLUMAR_ASSERT_OK(removed);
  EXPECT_EQ(*removed, 2u);
  EXPECT_EQ(row_count(s), 1);
  EXPECT_FALSE(backend_holds(s, single("a", 24, 0).data));
  EXPECT_FALSE(backend_holds(s, single("b", 24, 100).data));
  VELLUMAR_EXPECT_OK(s.read_by_id(c));

  auto none = s.remove_by_ids({});
  VELLUMAR_ASSERT_OK(none);
  EXPECT_EQ(*none, 0u);
}

// The arrays a removal frees go to the backend in one call, and an array the backend fails
// to remove is left for compaction: the removal itself still succeeds.
TEST(RemoveTest, FreedArraysAreRemovedInOneCallThatMayFailInPart) {
  WatchedStore s;
  const TimeSeriesId a = add_one(*s, single("a", 24, 0));
  const TimeSeriesId b = add_one(*s, single("b", 24, 100));
  const TimeSeriesId c = add_one(*s, single("c", 24, 200));
  VELLUMAR_ASSERT_OK(s->flush());
  s.backend->fail_removals.insert(array_hash(single("a", 24, 0).data));
  auto removed = s->remove_by_ids(std::vector<TimeSeriesId>{a, b});
  VELLUMAR_ASSERT_OK(removed);
  EXPECT_EQ(*removed, 2u);
  ASSERT_EQ(s.backend->remove_arrays_calls.size(), 1u);
  EXPECT_EQ(s.backend->remove_arrays_calls[0].size(), 2u);
  EXPECT_TRUE(holds(*s.backend, single("a", 24, 0).data));
  EXPECT_FALSE(holds(*s.backend, single("b", 24, 100).data));
  VELLUMAR_EXPECT_OK(s->read_by_id(c));
  EXPECT_EQ(row_count(*s), 1);
}

TEST(RemoveTest, ReadOnlyStoreRefusesEvenAnEmptyRemoval) {
  TempDir dir;
  { Store s = new_file_store(dir.file("s.h5")); add_one(s, single("a")); }
  Store s = open_store(dir.file("s.h5"), CatalogMode::Attached, /*read_only=*/true);
  auto by_ids = s.remove_by_ids({});
  ASSERT_FALSE(by_ids.ok());
  EXPECT_TRUE(by_ids.error().is(ErrorKind::ReadOnlyStore));
  ListFilter nothing;
  nothing.name = "no such series";
  auto by_filter = s.remove_by_filter(nothing);
  ASSERT_FALSE(by_filter.ok());
  EXPECT_TRUE(by_filter.error().is(ErrorKind::ReadOnlyStore));
  auto clear = s.clear_time_series(std::nullopt);
  ASSERT_FALSE(clear.ok());
  EXPECT_TRUE(clear.error().is(ErrorKind::ReadOnlyStore));
}

TEST(RemoveTest, SharedArrayLeavesWithItsLastRow) {
  TempDir dir;
  Store s = new_file_store(dir.file("s.h5"));
  const TimeSeriesId one = add_one(s, single("a", 24, 5), 1);
  const TimeSeriesId two = add_one(s, single("a", 24, 5), 2);
  ASSERT_EQ(*s.count_array_references(array_hash(single("a", 24, 5).data)), std::make_pair(uint64_t{2}, uint64_t{0}));
  VELLUMAR_ASSERT_OK(s.remove_by_ids(std::vector<TimeSeriesId>{one}));
  EXPECT_TRUE(backend_holds(s, single("a", 24, 5).data));
  VELLUMAR_ASSERT_OK(s.remove_by_ids(std::vector<TimeSeriesId>{two}));
  EXPECT_FALSE(backend_holds(s, single("a", 24, 5).data));
  EXPECT_EQ(*s.count_array_references(array_hash(single("a", 24, 5).data)), std::make_pair(uint64_t{0}, uint64_t{0}));
}

TEST(RemoveTest, OwnerGuardRefusesAnotherOwnersRow) {
  TempDir dir;
  Store s = new_file_store(dir.file("s.h5"));
  const TimeSeriesId mine = add_one(s, single("a"), 1);
  const TimeSeriesId theirs = add_one(s, single("b", 24, 50), 7);
  auto refused = s.remove_by_ids_for_owner(std::vector<TimeSeriesId>{mine, theirs}, 1, OwnerCategory::Component);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message(),
            "association " + std::to_string(theirs.value) +
                " belongs to owner 7 (Component), not to the expected owner 1 (Component)");
  EXPECT_EQ(row_count(s), 2);
  auto ok = s.remove_by_ids_for_owner(std::vector<TimeSeriesId>{mine}, 1, OwnerCategory::Component);
  VELLUMAR_ASSERT_OK(ok);
  EXPECT_EQ(*ok, 1u);
}

TEST(RemoveTest, SingleSeriesBehindAViewGoesOnlyWithOrAfterIt) {
  TempDir dir;
  Store s = new_file_store(dir.file("s.h5"));
  const TimeSeriesId src = add_one(s, single("load"));
  const TimeSeriesId view = insert_row(s, view_row_of(s, src));
  ASSERT_EQ(*s.count_array_references(array_hash(single("load").data)), std::make_pair(uint64_t{1}, uint64_t{1}));

  auto refused = s.remove_by_ids(std::vector<TimeSeriesId>{src});
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(error_text(refused.error(), ErrorKind::InvalidParameter),
            "cannot remove SingleTimeSeries 'load' (owner 1): it backs a DeterministicSingleTimeSeries; remove the "
            "derived forecast first");
  EXPECT_EQ(row_count(s), 2);

  // Both in one call, the view listed last: the check runs after every deletion.
  auto both = s.remove_by_ids(std::vector<TimeSeriesId>{src, view});
  VELLUMAR_ASSERT_OK(both);
  EXPECT_EQ(*both, 2u);
  EXPECT_FALSE(backend_holds(s, single("load").data));
}

TEST(RemoveTest, RemovalLeavesTheTimeAxisAndClearingSweepsTheOwnersAxes) {
  TempDir dir;
  Store s = new_file_store(dir.file("s.h5"));
  const TimeSeriesId n = add_one(s, nonseq("n", hourly(3)));
  add_one(s, nonseq("m", hourly(4), 10), 2);
  VELLUMAR_ASSERT_OK(s.remove_by_ids(std::vector<TimeSeriesId>{n}));
  EXPECT_EQ(engine_of(s).backend().timestamp_hashes()->size(), 2u);
  auto orphans = s.orphaned_timestamp_vectors();
  VELLUMAR_ASSERT_OK(orphans);
  EXPECT_EQ(*orphans, std::vector<ContentHash>{timestamps_hash(hourly(3))});

  // Clearing an owner sweeps the axes its rows stood on; the one a removal left waits for compaction.
  auto cleared = s.clear_time_series(std::make_pair(int64_t{2}, OwnerCategory(OwnerCategory::Component)));
  VELLUMAR_ASSERT_OK(cleared);
  EXPECT_EQ(*cleared, 1u);
  EXPECT_EQ(*engine_of(s).backend().timestamp_hashes(), std::vector<ContentHash>{timestamps_hash(hourly(3))});
  EXPECT_FALSE(backend_holds(s, nonseq("m", hourly(4), 10).data));
}

// Clearing an owner none of whose rows has a time axis cannot orphan one; one left by a removal
// waits for compaction.
TEST(RemoveTest, ClearingAnOwnerWithoutTimeAxesLeavesTheSweepToCompaction) {
  TempDir dir;
  Store s = new_file_store(dir.file("s.h5"));
  const TimeSeriesId n = add_one(s, nonseq("n", hourly(3)));
  add_one(s, single("load"), 3);
  VELLUMAR_ASSERT_OK(s.remove_by_ids(std::vector<TimeSeriesId>{n}));
  auto cleared = s.clear_time_series(std::make_pair(int64_t{3}, OwnerCategory(OwnerCategory::Component)));
  VELLUMAR_ASSERT_OK(cleared);
  EXPECT_EQ(*cleared, 1u);
  EXPECT_EQ(engine_of(s).backend().timestamp_hashes()->size(), 1u);
  auto orphans = s.orphaned_timestamp_vectors();
  VELLUMAR_ASSERT_OK(orphans);
  EXPECT_EQ(*orphans, std::vector<ContentHash>{timestamps_hash(hourly(3))});
}

// An axis another owner's row still stands on stays when the first owner is cleared.
TEST(RemoveTest, ClearingAnOwnerKeepsTheAxesOtherRowsUse) {
  TempDir dir;
  Store s = new_file_store(dir.file("s.h5"));
  add_one(s, nonseq("n", hourly(3)), 4);
  add_one(s, nonseq("n", hourly(3), 7), 5);
  auto cleared = s.clear_time_series(std::make_pair(int64_t{4}, OwnerCategory(OwnerCategory::Component)));
  VELLUMAR_ASSERT_OK(cleared);
  EXPECT_EQ(*cleared, 1u);
  EXPECT_EQ(*engine_of(s).backend().timestamp_hashes(), std::vector<ContentHash>{timestamps_hash(hourly(3))});
  auto rest = s.read_by_id(*s.list_metadata(ListFilter{})->at(0).id);
  VELLUMAR_EXPECT_OK(rest);
}

TEST(RemoveTest, ClearingTheStoreEmptiesFeatureSetsClearingAnOwnerDoesNot) {
  TempDir dir;
  Store s = new_file_store(dir.file("s.h5"));
  add_one(s, single("a"), 1, FeatureSet{{"scenario", FeatureValue::from_string("high")}});
  add_one(s, single("b", 24, 9), 2, FeatureSet{{"scenario", FeatureValue::from_string("low")}});
  const int64_t sets = count_rows(s, "feature_sets");
  ASSERT_GT(sets, 0);
  auto owner = s.clear_time_series(std::make_pair(int64_t{1}, OwnerCategory(OwnerCategory::Component)));
  VELLUMAR_ASSERT_OK(owner);
  EXPECT_EQ(*owner, 1u);
  EXPECT_EQ(count_rows(s, "feature_sets"), sets);
  auto all = s.clear_time_series(std::nullopt);
  VELLUMAR_ASSERT_OK(all);
  EXPECT_EQ(*all, 1u);
  EXPECT_EQ(count_rows(s, "feature_sets"), 0);
  EXPECT_EQ(row_count(s), 0);
}

TEST(RemoveTest, ByFilterRemovesTheMatchingRows) {
  TempDir dir;
  Store s = new_file_store(dir.file("s.h5"));
  add_one(s, single("load_a"));
  add_one(s, single("load_b", 24, 30));
  add_one(s, single("wind", 24, 60));
  ListFilter loads;
  loads.name_glob = "load_*";
  auto removed = s.remove_by_filter(loads);
  VELLUMAR_ASSERT_OK(removed);
  EXPECT_EQ(*removed, 2u);
  EXPECT_EQ(*s.list_names(ListFilter{}), std::vector<std::string>{"wind"});
  auto again = s.remove_by_filter(loads);
  VELLUMAR_ASSERT_OK(again);
  EXPECT_EQ(*again, 0u);
}

TEST(RemoveTest, InsideATransactionArraysWaitForTheOutermostCommit) {
  TempDir dir;
  Store s = new_file_store(dir.file("s.h5"));
  const TimeSeriesId a = add_one(s, single("a"));
  const TimeSeriesId b = add_one(s, single("b", 24, 40));

  VELLUMAR_ASSERT_OK(s.begin_transaction());
  VELLUMAR_ASSERT_OK(s.remove_by_ids(std::vector<TimeSeriesId>{a}));
  EXPECT_TRUE(backend_holds(s, single("a").data));
  VELLUMAR_ASSERT_OK(s.rollback_transaction());
  EXPECT_EQ(s.read_by_id(a)->data(), single("a").data);

  VELLUMAR_ASSERT_OK(s.begin_transaction());
  VELLUMAR_ASSERT_OK(s.remove_by_ids(std::vector<TimeSeriesId>{b}));
  EXPECT_TRUE(backend_holds(s, single("b", 24, 40).data));
  VELLUMAR_ASSERT_OK(s.commit_transaction());
  EXPECT_FALSE(backend_holds(s, single("b", 24, 40).data));
}

// With the catalogue in memory, the catalogue file on disk still lists removed series until the
// next save, so their arrays must stay in the array file until then.
TEST(RemoveTest, MemoryCatalogKeepsRemovedArraysUntilTheNextSave) {
  TempDir dir;
  const auto path = dir.file("s.h5");
  TimeSeriesId a, b, c;
  {
    Store s = new_file_store(path);
    a = add_one(s, single("a", 24, 0));
    b = add_one(s, single("b", 24, 100));
    c = add_one(s, nonseq("c", hourly(5), 7));
  }
  {
    Store s = open_store(path, CatalogMode::Memory);
    VELLUMAR_ASSERT_OK(s.remove_by_ids(std::vector<TimeSeriesId>{a}));
    VELLUMAR_ASSERT_OK(s.clear_time_series(std::make_pair(int64_t{1}, OwnerCategory(OwnerCategory::Component))));
    // Arrays added now must not take the place of those still listed on disk.
    add_one(s, single("d", 24, 1000), 2);
    add_one(s, single("e", 24, 2000), 2);
  }  // closed without saving
  {
    Store s = open_store(path, CatalogMode::Attached);
    auto read = s.read_by_ids(std::vector<TimeSeriesId>{a, b, c});
    VELLUMAR_ASSERT_OK(read);
    EXPECT_EQ((*read)[0], TimeSeriesData(single("a", 24, 0)));
    EXPECT_EQ((*read)[1], TimeSeriesData(single("b", 24, 100)));
    EXPECT_EQ((*read)[2], TimeSeriesData(nonseq("c", hourly(5), 7)));
    EXPECT_TRUE(s.verify_integrity()->empty());
  }
}

// The array file reuses the space a removal frees. A packed dataset made afterwards writes one of
// its 1,000 hash rows; the others must read as free columns, not as the removed array's bytes,
// or the store no longer opens ("bad hash row").
TEST(RemoveTest, SpaceARemovalFreedHoldsNoHashRowsOfANewDataset) {
  TempDir dir;
  const auto path = dir.file("s.h5");
  {
    Store s = new_file_store(path);
    // A standalone array of 134,400 bytes, none of whose values starts with a zero byte, with
    // another array after it, so that its space is freed inside the file.
    const TimeSeriesId big = add_one(s, deterministic("big", 168, 100, Period::fixed_millis(86'400'000), 0.1));
    add_one(s, deterministic("small"));
    VELLUMAR_ASSERT_OK(s.remove_by_ids(std::vector<TimeSeriesId>{big}));
    // A new packed dataset of one-step series: 8,000 bytes of data and 64,000 of hash rows.
    add_one(s, single("one", 1, 5));
  }
  auto reopened = Store::open_with_catalog(path, false, CatalogMode::Attached);
  VELLUMAR_ASSERT_OK(reopened);
  EXPECT_EQ(row_count(*reopened), 2);
  auto listed = reopened->list_metadata(ListFilter{});
  VELLUMAR_ASSERT_OK(listed);
  for (const TimeSeriesMetadata& row : *listed) VELLUMAR_EXPECT_OK(reopened->read_by_id(*row.id));
  auto problems = reopened->verify_integrity();
  VELLUMAR_ASSERT_OK(problems);
  EXPECT_TRUE(problems->empty());
}

}  // namespace
}  // namespace vellumar::store
