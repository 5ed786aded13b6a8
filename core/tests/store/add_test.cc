// Adding series: content-addressed writes, the all-or-nothing batch, the write buffer inside a
// transaction, and the forecast-family rule.
#include <gtest/gtest.h>

#include "metadata/queries.h"
#include "series_fixtures.h"
#include "store/engine.h"
#include "store/writes/request_parts.h"
#include "support/temp_dir.h"
#include "vellumar/store/store.h"

namespace vellumar::store {
namespace {

using namespace test;
using test_support::TempDir;

std::vector<AddRequest> batch(std::vector<TimeSeriesData> values) {
  std::vector<AddRequest> out;
  int64_t owner = 1;
  for (auto& v : values) out.push_back(request(std::move(v), owner++));
  return out;
}

// Both requests carry identical content but come from batch(), so they differ in owner (1 and 2):
// the store gives them two ids and two rows while the array content is stored only once.
TEST(AddTest, IdenticalArraysAreStoredOnceWithARowEach) {
  WatchedStore s;
  auto ids = s->add_time_series_bulk(batch({single("a", 24), single("a", 24)}));
  VELLUMAR_ASSERT_OK(ids);
  ASSERT_EQ(ids->size(), 2u);
  EXPECT_NE((*ids)[0], (*ids)[1]);
  EXPECT_EQ(row_count(*s), 2);
  // Offered once, in one packed block of one array.
  size_t offered = s.backend->put_array_calls.size();
  // The array may reach the backend as a standalone put or inside a packed block, so the count
  // adds both: each put counts one array and each block counts the arrays it holds.
  for (const auto& call : s.backend->packed_block_calls) offered += call.size();
  EXPECT_EQ(offered, 1u);
  // A later add of the same content writes no array either.
  const size_t before = s.backend->put_array_calls.size() + s.backend->packed_block_calls.size();
  // Owner 9 is used by neither row of the batch, so this is a new row whose content is already
  // stored.
  VELLUMAR_ASSERT_OK(s->add(request(single("a", 24), 9)));
  EXPECT_EQ(s.backend->put_array_calls.size() + s.backend->packed_block_calls.size(), before);
}

TEST(AddTest, SharedTimeAxisIsWrittenOnce) {
  WatchedStore s;
  const auto ts = hourly(5);
  VELLUMAR_ASSERT_OK(s->add_time_series_bulk(batch({nonseq("a", ts, 0), nonseq("b", ts, 10)})));
  // This lists the time axes the backend holds, one hash per distinct timestamp vector.
  auto axes = s.backend->timestamp_hashes();
  VELLUMAR_ASSERT_OK(axes);
  // The two series share the vector `ts`, so exactly one axis hash is expected.
  EXPECT_EQ(*axes, std::vector<ContentHash>{timestamps_hash(ts)});
}

TEST(AddTest, EmptyBatchAndReadOnlyStore) {
  WatchedStore s;
  auto none = s->add_time_series_bulk({});
  VELLUMAR_ASSERT_OK(none);
  EXPECT_TRUE(none->empty());
  // A count of zero shows that an empty batch returns before it touches the backend at all.
  EXPECT_EQ(s.backend->calls(), 0u);

  WatchedStore ro(/*read_only=*/true);
  // Even an empty batch is refused here, so the read-only check runs before the empty-batch
  // return.
  auto refused = ro->add_time_series_bulk({});
  ASSERT_FALSE(refused.ok());
  VELLUMAR_EXPECT_ERROR_KIND(ErrorKind::ReadOnlyStore, refused);
}

TEST(AddTest, FailedBatchLeavesNothingOfItsOwn) {
  WatchedStore s;
  // This keeps the array of the first add so that the end of the test can check it survived both
  // failed batches.
  const TypedArray before_array = single("old", 24, 100).data;
  VELLUMAR_ASSERT_OK(s->add(request(single("old", 24, 100), 1)));

  // The third request fails validation: nothing of the first two is written.
  SingleTimeSeries bad = single("bad", 3);
  // The declared length of 4 disagrees with the 3 steps in the array, which is the validation
  // error expected below.
  bad.length = 4;
  auto invalid = s->add_time_series_bulk(batch({single("x", 24, 1), single("y", 24, 2), bad}));
  ASSERT_FALSE(invalid.ok());
  EXPECT_EQ(invalid.error().text(), "SingleTimeSeries declares length 4 but its array holds 3 time steps");
  // The array of "x" comes before the bad request, yet it must be absent afterwards.
  EXPECT_FALSE(holds(*s.backend, single("x", 24, 1).data));
  // The single row left is the one from the first add.
  EXPECT_EQ(row_count(*s), 1);

  // The last row repeats an existing series: the batch's rows and the arrays it brought go,
  // the array stored before the batch stays.
  std::vector<AddRequest> dup;
  dup.push_back(request(single("x", 24, 1), 2));
  // Name "old" with owner 1 repeats the key of the first add; the next line swaps in the array of
  // "z", so the content is new while the key is the duplicate.
  dup.push_back(request(single("old", 24, 100), 1));  // same array, same key as the first add
  dup.back().series.get_if<SingleTimeSeries>()->data = single("z", 24, 5).data;
  auto duplicate = s->add_time_series_bulk(std::move(dup));
  ASSERT_FALSE(duplicate.ok());
  VELLUMAR_EXPECT_ERROR_KIND(ErrorKind::DuplicateTimeSeries, duplicate);
  EXPECT_EQ(row_count(*s), 1);
  EXPECT_FALSE(holds(*s.backend, single("x", 24, 1).data));
  // The array of "z" was brought in by this batch, so the failure removes it.
  EXPECT_FALSE(holds(*s.backend, single("z", 24, 5).data));
  // The array stored before the batch has the same key as the failing request, but it is kept.
  EXPECT_TRUE(holds(*s.backend, before_array));
}

TEST(AddTest, BackendFailureRemovesWhatTheAddWrote) {
  WatchedStore s;
  const auto ts = hourly(3);
  NonSequentialTimeSeries n = nonseq("n", ts);
  Deterministic d = deterministic("d");
  // This makes the backend fail when it writes the array of `d`, after `n`, which comes first in
  // the batch, has had its chance to write its time axis.
  s.backend->fail_hashes.insert(array_hash(d.data));
  auto r = s->add_time_series_bulk(batch({n, d}));
  ASSERT_FALSE(r.ok());
  // The injected backend error reaches the caller with its text unchanged.
  EXPECT_EQ(r.error().text(), "hdf5: injected failure");
  auto axes = s.backend->timestamp_hashes();
  VELLUMAR_ASSERT_OK(axes);
  // The axis of `n` was written before `d` failed, and it is removed again.
  EXPECT_TRUE(axes->empty());
  EXPECT_EQ(row_count(*s), 0);
}

TEST(AddTest, InsideATransactionPackedArraysWaitInTheBuffer) {
  WatchedStore s;
  VELLUMAR_ASSERT_OK(s->begin_transaction());
  VELLUMAR_ASSERT_OK(s->add(request(single("a", 24, 0), 1)));
  VELLUMAR_ASSERT_OK(s->add(request(single("b", 24, 50), 2)));
  // Each of the two small single-series arrays waits in the write buffer as one entry.
  EXPECT_EQ(engine_of(*s).write_buffer().size(), 2u);
  // No write call of either kind has happened, so the buffer has held back both arrays.
  EXPECT_EQ(s.backend->put_array_calls.size() + s.backend->packed_block_calls.size(), 0u);
  // Standalone arrays go to the backend at once.
  VELLUMAR_ASSERT_OK(s->add(request(deterministic("f"), 3)));
  // The Deterministic array bypasses the buffer and is written with one put even inside the
  // transaction.
  EXPECT_EQ(s.backend->put_array_calls.size(), 1u);
  VELLUMAR_ASSERT_OK(s->commit_transaction());
  // Commit flushes the buffer, and the next two checks find both arrays in the backend.
  EXPECT_TRUE(engine_of(*s).write_buffer().empty());
  EXPECT_TRUE(holds(*s.backend, single("a", 24, 0).data));
  EXPECT_TRUE(holds(*s.backend, single("b", 24, 50).data));
}

TEST(AddTest, BlockCapacityWritesEarly) {
  {
    WatchedStore s;
    // With a one-byte budget no array fits in the buffer, so each packed block is written as soon
    // as it is formed.
    VELLUMAR_ASSERT_OK(s->set_write_buffer_bytes(1));
    VELLUMAR_ASSERT_OK(s->begin_transaction());
    VELLUMAR_ASSERT_OK(s->add(request(single("a", 24), 1)));
    EXPECT_TRUE(engine_of(*s).write_buffer().empty());
    EXPECT_TRUE(holds(*s.backend, single("a", 24).data));
    VELLUMAR_ASSERT_OK(s->rollback_transaction());
    // Rollback removes the array even though it had already been written to the backend.
    EXPECT_FALSE(holds(*s.backend, single("a", 24).data));
  }
  {
    // 2 MiB per time step: capacity 1 whatever the budget.
    WatchedStore s;
    VELLUMAR_ASSERT_OK(s->begin_transaction());
    // Two time steps of 262'144 doubles each, so 8 × 262'144 = 2'097'152 bytes per step.
    SingleTimeSeries wide = SingleTimeSeries::create(at(2024, 1, 1), period("PT1H"), f64_array({2, 262'144}), "w");
    VELLUMAR_ASSERT_OK(s->add(request(wide, 1)));
    // A block that can hold only one array is full after this add, so it is written at once
    // instead of waiting for commit.
    EXPECT_TRUE(engine_of(*s).write_buffer().empty());
    VELLUMAR_ASSERT_OK(s->commit_transaction());
  }
}

TEST(AddTest, FailedAddInsideATransactionKeepsTheTransaction) {
  WatchedStore s;
  VELLUMAR_ASSERT_OK(s->begin_transaction());
  auto kept = s->add(request(single("kept", 24, 0), 1));
  VELLUMAR_ASSERT_OK(kept);
  const auto ts = hourly(4);
  std::vector<AddRequest> failing;
  failing.push_back(request(nonseq("n", ts), 2));
  // This reuses the key of the kept add (name "kept", owner 1) with other data, so the batch fails
  // as a duplicate.
  failing.push_back(request(single("kept", 24, 7), 1));  // duplicate key
  auto r = s->add_time_series_bulk(std::move(failing));
  ASSERT_FALSE(r.ok());
  VELLUMAR_EXPECT_ERROR_KIND(ErrorKind::DuplicateTimeSeries, r);
  // The failed batch is undone on its own, and the surrounding transaction stays open.
  EXPECT_TRUE(s->in_transaction());
  // Only the kept add's buffered array remains, because the batch's own entries are dropped.
  EXPECT_EQ(engine_of(*s).write_buffer().size(), 1u);  // only the kept add's array
  auto axes = s.backend->timestamp_hashes();
  VELLUMAR_ASSERT_OK(axes);
  // The batch wrote the axis of `n` directly, and that axis is removed even though the transaction
  // goes on.
  EXPECT_TRUE(axes->empty());
  VELLUMAR_ASSERT_OK(s->commit_transaction());
  EXPECT_EQ(row_count(*s), 1);
  VELLUMAR_EXPECT_OK(s->read_by_id(*kept));
}

// A single add inside a transaction inserts its row under a savepoint of its own: when the
// feature-set insert after the row fails, the row goes too, and the commit stores no row whose
// array was removed.
TEST(AddTest, FailedFeatureSetInsertInsideATransactionLeavesNoRow) {
  WatchedStore s;
  // The temporary trigger on the catalogue connection aborts every insert into feature_sets; the
  // request below carries one feature, so its feature-set insert runs after the row and fails.
  VELLUMAR_ASSERT_OK(engine_of(*s).metadata()
                         .connection()
                         .execute_batch("CREATE TEMP TRIGGER refuse_feature_sets BEFORE INSERT ON main.feature_sets "
                                        "BEGIN SELECT RAISE(ABORT, 'feature sets refused'); END;"));
  VELLUMAR_ASSERT_OK(s->begin_transaction());
  auto r = s->add(request(single("tagged", 24, 3), 1, {{"scenario", FeatureValue::from_string("high")}}));
  ASSERT_FALSE(r.ok());
  // The error raised by the trigger comes back with the Sqlite kind.
  VELLUMAR_EXPECT_ERROR_KIND(ErrorKind::Sqlite, r);
  EXPECT_EQ(row_count(*s), 0);
  // The array that was buffered for the failed row is dropped along with the row.
  EXPECT_TRUE(engine_of(*s).write_buffer().empty());
  VELLUMAR_ASSERT_OK(s->commit_transaction());
  EXPECT_EQ(row_count(*s), 0);
  // After commit, neither the row nor its array is in the store.
  EXPECT_FALSE(holds(*s.backend, single("tagged", 24, 3).data));
}

TEST(AddTest, DeterministicAndItsSingleSeriesViewExcludeEachOther) {
  WatchedStore s;
  // A DeterministicSingleTimeSeries row of the family (written as its transform would).
  auto parts = build_request_parts(request(deterministic("load"), 1));
  VELLUMAR_ASSERT_OK(parts);
  TimeSeriesMetadata view = parts->row;
  view.time_series_type = TimeSeriesType::DeterministicSingleTimeSeries;
  metadata::SharedSetCache cache;
  VELLUMAR_ASSERT_OK(engine_of(*s).metadata().insert_batched(view, cache));

  // This has the same name, owner and parameters as the planted row, so the add hits the
  // mutual-exclusion rule.
  auto refused = s->add(request(deterministic("load"), 1));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(error_text(refused.error(), ErrorKind::InvalidParameter),
            "cannot add Deterministic 'load': a DeterministicSingleTimeSeries of the same series already exists; "
            "they are mutually exclusive");
  // The refusal comes before any array write.
  EXPECT_FALSE(holds(*s.backend, deterministic("load").data));
  // Another resolution is another series.
  auto other = Deterministic::create(at(2024, 1, 1), period("PT30M"), period("PT3H"), period("P1D"), 3,
                                     f64_array({6, 3}), "load");
  VELLUMAR_ASSERT_OK(other);
  // Same name and owner but a different resolution, so no existing row conflicts and the add goes
  // through.
  VELLUMAR_EXPECT_OK(s->add(request(*other, 1)));
}

TEST(AddTest, FileStoreRoundTrip) {
  TempDir dir;
  const auto path = dir.path() / "s.h5";
  std::vector<TimeSeriesId> ids;
  {
    auto store = Store::create_with_catalog(path, false, storage::Compression::none(), CatalogMode::Attached);
    VELLUMAR_ASSERT_OK(store);
    // The batch mixes single, non-sequential and Deterministic series, so all four kinds of write
    // go to the file.
    auto added = store->add_time_series_bulk(batch({single("a", 24, 0), single("b", 24, 100), nonseq("n", hourly(3)),
                                                    deterministic("d")}));
    VELLUMAR_ASSERT_OK(added);
    // The ids are kept for the reopened store; the scope then closes the store that wrote them.
    ids = *added;
  }
  // The second argument true opens the file read-only.
  auto store = Store::open_with_catalog(path, true, CatalogMode::Attached);
  VELLUMAR_ASSERT_OK(store);
  // The values come back in the order of `ids`, which is the order the batch was added in.
  auto values = store->read_by_ids(ids);
  VELLUMAR_ASSERT_OK(values);
  EXPECT_EQ((*values)[0], TimeSeriesData(single("a", 24, 0)));
  EXPECT_EQ((*values)[1], TimeSeriesData(single("b", 24, 100)));
  EXPECT_EQ((*values)[2], TimeSeriesData(nonseq("n", hourly(3))));
  EXPECT_EQ((*values)[3], TimeSeriesData(deterministic("d")));
}

}  // namespace
}  // namespace vellumar::store
