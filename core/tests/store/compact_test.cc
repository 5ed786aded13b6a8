// Compaction: unused feature sets and time axes swept, the array file rewritten densely under
// the same stamp, and no temporary left behind.
#include <gtest/gtest.h>

#include <fstream>
#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

#include "maintenance_fixtures.h"
#include "store/engine.h"
#include "store/files/file_ops.h"
#include "store/saves/maintenance.h"
#include "store/open.h"

namespace vellumar::store {
namespace {

namespace fs = std::filesystem;
using namespace test;  // NOLINT
using test_support::value_or_failure;

// Fails the sync of the file named `fail_sync_of`.
class FailingSync : public FileOpsWrapper {
 public:
  // Wraps the system file operations and fails only the syncs whose file name contains `part_` as
  // a substring, returning an injected I/O error; every other sync goes to the real one.
  explicit FailingSync(std::string part) : FileOpsWrapper(system_file_ops()), part_(std::move(part)) {}
  // Only the file name is matched, not the directory, so with ".repack-" just the temporaries of a
  // rewrite fail to sync while the store's own files still sync.
  Status sync_file(const fs::path& p) override {
    if (p.filename().string().find(part_) != std::string::npos) return TimeSeriesError::io_message("injected");
    return FileOpsWrapper::sync_file(p);
  }

 private:
  std::string part_;
};

// Removes the middle series and compacts twice; the first pass must reclaim its slot, the second
// must find nothing, and a reopen must list the two series kept plus one added after the rewrite.
TEST(CompactTest, RewritesDenselyAndKeepsTheStamp) {
  TempDir dir;
  const auto path = dir.file("s.h5");
  {
    Store s = new_file_store(path);
    add_one(s, single("a", 24, 0));
    const TimeSeriesId b = add_one(s, single("b", 24, 100));
    add_one(s, single("c", 24, 200));
    // The stamp is read before the removal and both compactions, so the check after the first pass
    // shows the dense rewrite kept it unchanged.
    const auto stamp = value_or_failure(engine_of(s).backend().read_generation());
    VELLUMAR_ASSERT_OK(s.remove_by_ids(std::vector<TimeSeriesId>{b}));

    auto first = s.compact();
    VELLUMAR_ASSERT_OK(first);
    EXPECT_GE(first->slots_reclaimed, 1u);
    // Zero free packed columns means the rewrite closed the gap left by "b" instead of keeping it
    // as reusable space.
    EXPECT_EQ(engine_of(s).backend().stats().free_packed_columns, 0u);
    EXPECT_EQ(value_or_failure(engine_of(s).backend().read_generation()), stamp);
    // Right after a compaction every counter must be zero: anything found here would mean the
    // first pass left an unused slot, dataset, feature set or time axis behind.
    auto second = s.compact();
    VELLUMAR_ASSERT_OK(second);
    EXPECT_EQ(second->slots_reclaimed, 0u);
    EXPECT_EQ(second->datasets_dropped, 0u);
    EXPECT_EQ(second->feature_sets_reclaimed, 0u);
    EXPECT_EQ(second->timestamp_sets_reclaimed, 0u);
    // The handle works on the rewritten file.
    add_one(s, single("d", 24, 300));
  }
  Store s = open_store(path);
  EXPECT_EQ(*s.list_names(ListFilter{}), (std::vector<std::string>{"a", "c", "d"}));
  EXPECT_TRUE(s.verify_integrity()->empty());
  // The check goes to the backend's arrays, not the catalogue, so it fails if the removed series'
  // data outlived the rewrite.
  EXPECT_FALSE(backend_holds(s, single("b", 24, 100).data));
  EXPECT_TRUE(files_containing(dir.path(), ".repack-").empty());
}

TEST(CompactTest, SweepsUnusedTimeAxesAndFeatureSets) {
  TempDir dir;
  Store s = new_file_store(dir.file("s.h5"));
  // The non-sequential series carries its own time axis and the feature set k=1; removing it
  // leaves exactly one unused axis and one unused feature set for compaction to sweep.
  const TimeSeriesId n = add_one(s, nonseq("n", hourly(3)), 1, FeatureSet{{"k", FeatureValue::from_int(1)}});
  // "kept" uses k=2, so its feature set stays in use and one row of feature_sets survives the
  // sweep.
  add_one(s, single("kept"), 1, FeatureSet{{"k", FeatureValue::from_int(2)}});
  VELLUMAR_ASSERT_OK(s.remove_by_ids(std::vector<TimeSeriesId>{n}));
  auto stats = s.compact();
  VELLUMAR_ASSERT_OK(stats);
  EXPECT_EQ(stats->timestamp_sets_reclaimed, 1u);
  EXPECT_EQ(stats->feature_sets_reclaimed, 1u);
  EXPECT_TRUE(engine_of(s).backend().timestamp_hashes()->empty());
  EXPECT_EQ(count_rows(s, "feature_sets"), 1);
}

// Three handles on one file, each refused for its own reason: an open transaction, a read-only
// open, and a catalogue held in memory.
TEST(CompactTest, Refusals) {
  TempDir dir;
  const auto path = dir.file("s.h5");
  {
    Store s = new_file_store(path);
    add_one(s, single("a"));
    VELLUMAR_ASSERT_OK(s.begin_transaction());
    auto in_txn = s.compact();
    ASSERT_FALSE(in_txn.ok());
    EXPECT_EQ(error_text(in_txn.error(), ErrorKind::InvalidParameter),
              "cannot compact while a transaction is open; commit or roll back first");
  }
  {
    // The first handle closed at the end of the block above, so this read-only open sees the file
    // with "a" in it.
    Store s = open_store(path, CatalogMode::Attached, /*read_only=*/true);
    auto ro = s.compact();
    ASSERT_FALSE(ro.ok());
    EXPECT_TRUE(ro.error().is(ErrorKind::ReadOnlyStore));
  }
  // With the catalogue in memory a rewrite under the same stamp would strand the catalogue file.
  Store s = open_store(path, CatalogMode::Memory);
  auto memory = s.compact();
  ASSERT_FALSE(memory.ok());
  EXPECT_EQ(error_text(memory.error(), ErrorKind::InvalidParameter),
            "cannot compact a store whose catalog is held in memory: the rewritten array file would no longer "
            "hold the arrays of series the catalog file on disk still lists; persist_to the store's own path "
            "instead, which rebuilds both files");
}

TEST(CompactTest, InMemoryStoreReportsWhatItsBackendForgot) {
  // No path and a memory catalogue, so compaction has no array file to rewrite: it reclaims the
  // two removed slots but drops no dataset and reclaims no bytes.
  auto made = Store::create_with_catalog(std::nullopt, true, no_compression(), CatalogMode::Memory);
  Store& s = *made;
  const TimeSeriesId a = add_one(s, single("a"));
  const TimeSeriesId b = add_one(s, single("b", 24, 10));
  add_one(s, single("c", 24, 20));
  VELLUMAR_ASSERT_OK(s.remove_by_ids(std::vector<TimeSeriesId>{a, b}));
  auto stats = s.compact();
  VELLUMAR_ASSERT_OK(stats);
  EXPECT_EQ(stats->slots_reclaimed, 2u);
  EXPECT_EQ(stats->datasets_dropped, 0u);
  EXPECT_EQ(stats->bytes_reclaimed, 0u);
}

TEST(CompactTest, FailedRewriteLeavesTheStoreAndNoTemporary) {
  TempDir dir;
  Store s = new_file_store(dir.file("s.h5"));
  const TimeSeriesId a = add_one(s, single("a"));
  FailingSync ops(".repack-");
  // Calls the maintenance entry point directly so the failing file operations can be passed in;
  // the rewrite's temporary fails its sync before anything replaces the store.
  auto failed = StoreMaintenance::compact(engine_of(s), ops);
  ASSERT_FALSE(failed.ok());
  EXPECT_TRUE(files_containing(dir.path(), ".repack-").empty());
  // The same handle still reads "a" with its values, so the failed rewrite left the open store as
  // it was.
  EXPECT_EQ(s.read_by_id(a)->data(), single("a").data);
}

// Overwrites every file it renames into place, so that it cannot be opened again.
class Spoil : public FileOpsWrapper {
 public:
  Spoil() : FileOpsWrapper(system_file_ops()) {}
  // The real rename runs first and its error passes through unchanged; only after a successful
  // rename is the destination truncated and filled with text that is not HDF5.
  Status rename(const fs::path& a, const fs::path& b, bool r) override {
    VELLUMAR_RETURN_IF_ERROR(FileOpsWrapper::rename(a, b, r));
    std::ofstream(b, std::ios::trunc) << "not hdf5";
    return {};
  }
};

// Makes `s` unusable: its array file is rewritten and cannot be opened again.
void make_unusable(Store& s) {
  Spoil ops;
  // Compaction renames its rewrite into place, which Spoil ruins, so the reopen that follows fails
  // and the call must report an error.
  ASSERT_FALSE(StoreMaintenance::compact(engine_of(s), ops).ok());
}

// The error text of each call ("<no error>" for a success) names the failed reopen.
template <typename R>
std::string message(const R& r) {
  // A call that wrongly succeeds yields "<no error>", which lacks the expected phrase, so
  // expect_refused fails and prints that text.
  return r.ok() ? std::string("<no error>") : r.error().message();
}
void expect_refused(std::initializer_list<std::pair<const char*, std::string>> calls) {
  // Each call's name is put on the trace, so a failure points at the member that answered instead
  // of refusing.
  for (const auto& [call, text] : calls) {
    SCOPED_TRACE(call);
    EXPECT_NE(text.find("could not be reopened"), std::string::npos) << text;
  }
}

// A rewritten array file that cannot be opened again leaves a handle that refuses work.
TEST(CompactTest, UnopenableRewriteMakesTheHandleRefuseWork) {
  TempDir dir;
  const auto path = dir.file("s.h5");
  Store s = new_file_store(path);
  add_one(s, single("a"));
  make_unusable(s);
  auto add = s.add(request(single("b", 24, 9)));
  ASSERT_FALSE(add.ok());
  EXPECT_NE(add.error().message().find("could not be reopened"), std::string::npos) << add.error().debug();
}

// The catalogue is intact on an unusable handle, but its reads are refused all the same.
TEST(CompactTest, CatalogueReadsOfAnUnusableHandleAreRefused) {
  TempDir dir;
  Store s = new_file_store(dir.file("s.h5"));
  const TimeSeriesId a = add_one(s, single("a"));
  // The hash is taken while the handle still works, since list_metadata itself is refused once the
  // handle is unusable.
  const ContentHash hash = *ContentHash::from_bytes(s.list_metadata({}).value().at(0).data_hash);
  make_unusable(s);
  // One default filter serves both association queries below.
  const metadata::ParentChildFilter all;
  expect_refused({
      {"counts_by_type", message(s.counts_by_type())},
      {"distinct_periods", message(s.distinct_periods(metadata::PeriodColumn::Resolution, std::nullopt))},
      {"list_metadata", message(s.list_metadata({}))},
      {"has_any", message(s.has_any({}))},
      {"get_metadata_by_id", message(s.get_metadata_by_id(a))},
      {"element_type_for_hash", message(s.element_type_for_hash(hash))},
      {"list_names", message(s.list_names({}))},
      {"list_owner_types", message(s.list_owner_types({}))},
      {"static_summary", message(s.static_summary())},
      {"get_time_series_counts", message(s.get_time_series_counts())},
      {"num_distinct_arrays", message(s.num_distinct_arrays())},
      {"is_empty", message(s.is_empty())},
      {"static_grids", message(s.static_grids(std::nullopt, std::nullopt))},
      {"get_store_attribute", message(s.get_store_attribute("k"))},
      {"list_store_attributes", message(s.list_store_attributes())},
      {"list_parent_child_associations", message(s.list_parent_child_associations(all))},
      {"count_supplemental_attribute_associations", message(s.count_supplemental_attribute_associations(all))},
  });
}

// Every fallible member runs the entry checks, those that would write nothing included, and a
// reader refused there is left with nothing filled; the plain accessors still answer.
TEST(CompactTest, AnUnusableHandleRefusesAtTheEntryButAnswersItsAccessors) {
  TempDir dir;
  const auto path = dir.file("s.h5");
  Store s = new_file_store(path);
  add_one(s, single("a"));
  ListFilter singles;
  singles.time_series_type = TimeSeriesType::SingleTimeSeries;
  singles.resolution = Period::fixed_millis(3'600'000);
  // The reader is built and read while the handle still works, so its first group starts out
  // filled.
  VELLUMAR_ASSERT_OK_AND_ASSIGN(reader::StaticReader r, s.build_static_reader_over(singles, {}));
  VELLUMAR_ASSERT_OK(s.static_read(r, at(2024, 1, 1)));
  ASSERT_TRUE(r.groups.at(0).filled);
  make_unusable(s);
  expect_refused({
      {"rollback_transaction", message(s.rollback_transaction())},
      {"set_write_buffer_bytes", message(s.set_write_buffer_bytes(1 << 20))},
      {"build_static_reader_over", message(s.build_static_reader_over(singles, {}))},
      {"static_read", message(s.static_read(r, at(2024, 1, 1)))},
  });
  // The refused static_read must also clear what the reader held, not only return an error.
  EXPECT_FALSE(r.groups.at(0).filled);
  // These accessors answer from the handle's own state and keep working after every fallible
  // member refuses: the path, not read-only, no transaction open.
  EXPECT_EQ(s.path(), path);
  EXPECT_FALSE(s.read_only());
  EXPECT_FALSE(s.in_transaction());
  EXPECT_EQ(row_count(s), 1);
}

}  // namespace
}  // namespace vellumar::store
