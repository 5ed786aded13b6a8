// Saving stores: new pairs of files under a fresh stamp, catalogues alone, array files alone,
// and the array file rebuilt from the live rows; refusals before anything is written.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "maintenance_fixtures.h"
#include "storage/hdf5/hdf5_backend.h"
#include "store/engine.h"
#include "store/files/file_ops.h"
#include "store/saves/maintenance.h"
#include "store/open.h"

namespace vellumar::store {
namespace {

namespace fs = std::filesystem;
using namespace test;  // NOLINT
using test_support::ScopedCwd;
using test_support::value_or_failure;

// Reads the whole file as raw bytes so that the read-only test can compare both halves of a store
// before and after refused saves; a missing file gives an empty string because the failed stream
// yields no characters.
std::string read_bytes(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Reads the stamp recorded inside the catalogue through the metadata connection. Tests compare it
// with the array file's `read_generation` to show both halves of a pair came from one save. A
// failed read is reported as a test failure and gives `nullopt`.
std::optional<std::string> catalog_generation(Store& s) {
  auto stamp = catalog_stamp(engine_of(s).metadata().connection());
  VELLUMAR_EXPECT_OK(stamp);
  return stamp.ok() ? *stamp : std::nullopt;
}

// Builds a small probabilistic series starting at 2024-01-01 with hour-based periods, the two
// levels 0.1 and 0.9, and the array that `f64_array` makes for shape {2,2,2} from 7. The `Result`
// is expected to be ok before its value is taken.
Probabilistic probabilistic(const std::string& name) {
  auto p = Probabilistic::create(at(2024, 1, 1), period("PT1H"), period("PT2H"), period("PT1H"), 2, {0.1, 0.9},
                                 f64_array({2, 2, 2}, 7), name);
  VELLUMAR_EXPECT_OK(p);
  return std::move(p).value();
}

// Builds a scenarios series with the same start and periods, a count of 3 and the array
// `f64_array` makes for shape {3,2,2} from 70. The series is given the requested name.
Scenarios scenarios(const std::string& name) {
  auto s = Scenarios::create(at(2024, 1, 1), period("PT1H"), period("PT2H"), period("PT1H"), 2, 3,
                             f64_array({3, 2, 2}, 70), name);
  VELLUMAR_EXPECT_OK(s);
  return std::move(s).value();
}

// Counts the file steps a save takes and fails the one numbered `fail_at` (Io), or, with
// `corrupt_after_rename`, spoils the file a rename put in place so that it cannot be opened.
class StepDouble : public FileOpsWrapper {
 public:
  // The default `fail_at` of -1 never matches a step number, because `steps` starts at 0 and only
  // grows, so a default `StepDouble` only counts.
  explicit StepDouble(int fail_at = -1) : FileOpsWrapper(system_file_ops()), fail_at_(fail_at) {}
  // Counts every call through the overridden operations, including the one made to fail. A full
  // run with no failure therefore gives the number of steps a save takes.
  int steps = 0;
  // When set, the rename whose destination equals this path is followed by overwriting that file
  // with plain text. The store then finds an unreadable array file where the replacement should
  // be.
  std::optional<fs::path> corrupt_after_rename;

  // Each override takes a step first. A failing step returns the injected Io error without
  // touching the file system, so the save sees a refused operation rather than a half-done one.
  Status create_exclusive(const fs::path& p) override { return step() ? FileOpsWrapper::create_exclusive(p) : fail(); }
  Status write(const fs::path& f, const std::function<Status()>& body) override {
    return step() ? FileOpsWrapper::write(f, body) : fail();
  }
  Status sync_file(const fs::path& p) override { return step() ? FileOpsWrapper::sync_file(p) : fail(); }
  Status sync_dir(const fs::path& p) override { return step() ? FileOpsWrapper::sync_dir(p) : fail(); }
  Status remove(const fs::path& p) override { return step() ? FileOpsWrapper::remove(p) : fail(); }
  Status rename(const fs::path& a, const fs::path& b, bool r) override {
    // The rename is counted before it happens, so a failing rename leaves both names exactly as
    // they were.
    if (!step()) return fail();
    // An error from the real rename is passed on unchanged, and in that case the corruption below
    // does not run.
    VELLUMAR_RETURN_IF_ERROR(FileOpsWrapper::rename(a, b, r));
    // Truncates the freshly renamed file and writes text into it. The rename itself still reports
    // success, so only a later reopen of the file can notice the damage.
    if (corrupt_after_rename && *corrupt_after_rename == b) std::ofstream(b, std::ios::trunc) << "not hdf5";
    return {};
  }

 private:
  // Compares the count from before the increment. For example, with `fail_at` 2, calls 0 and 1
  // proceed, the third call fails, and `steps` ends at 3.
  bool step() { return steps++ != fail_at_; }
  static Status fail() { return TimeSeriesError::io_message("injected failure"); }
  int fail_at_;
};

// Six kinds of series plus a second row sharing the first series' data go into an in-memory store.
// That store is saved twice to different paths, and each saved copy must read back identically
// under its own stamp.
TEST(PersistTest, InMemoryStoreSavesEverySeriesUnderAFreshStamp) {
  TempDir dir;
  auto made = Store::create_with_catalog(std::nullopt, true, no_compression(), CatalogMode::Memory);
  VELLUMAR_ASSERT_OK(made);
  Store& s = *made;
  std::vector<TimeSeriesId> ids = {add_one(s, single("a", 24, 0)), add_one(s, single("b", 24, 50)),
                                   add_one(s, nonseq("n", hourly(3), 9)), add_one(s, deterministic("d")),
                                   add_one(s, TimeSeriesData(probabilistic("p"))),
                                   add_one(s, TimeSeriesData(scenarios("sc")))};
  // `insert_row` adds another row from the view of `ids[0]`, so two rows refer to the same array.
  ids.push_back(insert_row(s, view_row_of(s, ids[0])));
  // The expected data is read before any save, so the comparison below checks the saved copy
  // against the store as it stood.
  const auto expected = s.read_by_ids(ids);
  VELLUMAR_ASSERT_OK(expected);

  VELLUMAR_ASSERT_OK(s.persist_to(dir.file("one.h5")));
  VELLUMAR_ASSERT_OK(s.persist_to(dir.file("two.h5")));
  Store one = open_store(dir.file("one.h5"));
  EXPECT_EQ(*one.read_by_ids(ids), *expected);
  EXPECT_TRUE(one.verify_integrity()->empty());
  EXPECT_TRUE(one.compression().is_none());
  ASSERT_TRUE(value_or_failure(engine_of(one).backend().read_generation()).has_value());
  // The array file and the catalogue of one saved pair must carry the same stamp.
  EXPECT_EQ(value_or_failure(engine_of(one).backend().read_generation()), catalog_generation(one));
  Store two = open_store(dir.file("two.h5"));
  // Two saves of the same unchanged store still give different stamps, so halves from different
  // saves can be told apart.
  EXPECT_NE(value_or_failure(engine_of(one).backend().read_generation()),
            value_or_failure(engine_of(two).backend().read_generation()));
  // A temporary left by a save has `.persist-` in its name, so an empty result means both saves
  // cleaned up.
  EXPECT_TRUE(files_containing(dir.path(), ".persist-").empty());
}

TEST(PersistTest, RemovedSeriesAreAbsentFromTheSavedArrayFile) {
  TempDir dir;
  Store s = new_file_store(dir.file("s.h5"));
  const TimeSeriesId gone = add_one(s, single("gone", 24, 0));
  add_one(s, single("kept", 24, 100));
  add_one(s, nonseq("axis_gone", hourly(4), 3));
  // `gone.value + 2` is taken as the id of "axis_gone", the third series added. This removes both
  // a sequential series and the only user of the non-sequential time axis.
  VELLUMAR_ASSERT_OK(s.remove_by_ids(std::vector<TimeSeriesId>{gone, TimeSeriesId(gone.value + 2)}));
  VELLUMAR_ASSERT_OK(s.persist_to(dir.file("copy.h5")));
  Store copy = open_store(dir.file("copy.h5"));
  EXPECT_FALSE(backend_holds(copy, single("gone", 24, 0).data));
  EXPECT_TRUE(backend_holds(copy, single("kept", 24, 100).data));
  // The removed non-sequential series was the only one using its time axis, so the rebuilt file
  // keeps no timestamp hashes.
  EXPECT_TRUE(engine_of(copy).backend().timestamp_hashes()->empty());
  // The saved array file is built from the live rows only, so no packed column is left free.
  EXPECT_EQ(engine_of(copy).backend().stats().free_packed_columns, 0u);
}

TEST(PersistTest, OwnPathWithAttachedCatalogWritesNothingNew) {
  TempDir dir;
  Store s = new_file_store(dir.file("s.h5"));
  add_one(s, single("a"));
  const auto stamp = value_or_failure(engine_of(s).backend().read_generation());
  ScopedCwd cwd(dir.path());
  // The destination is spelled relative to the working directory, yet it is recognised as the
  // store's own file. With an attached catalogue nothing needs writing, so the stamp stays the
  // same and no temporary appears.
  VELLUMAR_ASSERT_OK(s.persist_to("./s.h5"));
  EXPECT_EQ(value_or_failure(engine_of(s).backend().read_generation()), stamp);
  EXPECT_TRUE(files_containing(dir.path(), ".persist-").empty());
}

// A store whose catalogue is held in memory, saved onto its own path, replaces both the array file
// and the catalogue. The stamp therefore changes, the handle carries on with the new file, and a
// later catalogue save pairs with it.
TEST(PersistTest, OwnPathWithMemoryCatalogRewritesBothHalves) {
  TempDir dir;
  const auto path = dir.file("s.h5");
  std::optional<std::string> old_stamp;
  {
    Store s = new_file_store(path);
    add_one(s, single("a"));
    old_stamp = value_or_failure(engine_of(s).backend().read_generation());
  }
  TimeSeriesId b;
  {
    Store s = open_store(path, CatalogMode::Memory);
    b = add_one(s, single("b", 24, 40));
    VELLUMAR_ASSERT_OK(s.persist_to(path));
    EXPECT_NE(value_or_failure(engine_of(s).backend().read_generation()), old_stamp);
    // The handle keeps working on the new file.
    const TimeSeriesId c = add_one(s, single("c", 24, 80));
    EXPECT_EQ(s.read_by_id(c)->data(), single("c", 24, 80).data);
    // Saves the row for "c", added after the rewrite, into the new pair. Without this step the
    // final listing would show only "a" and "b".
    VELLUMAR_ASSERT_OK(s.persist_catalog());
  }
  Store s = open_store(path);
  EXPECT_EQ(*s.list_names(ListFilter{}), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(s.read_by_id(b)->data(), single("b", 24, 40).data);
  // After the rewrite and the later catalogue save, the halves still agree on one stamp.
  EXPECT_EQ(value_or_failure(engine_of(s).backend().read_generation()), catalog_generation(s));
}

TEST(PersistTest, EverySaveRefusesInsideATransaction) {
  TempDir dir;
  Store s = new_file_store(dir.file("s.h5"), CatalogMode::Memory);
  add_one(s, single("a"));
  VELLUMAR_ASSERT_OK(s.begin_transaction());
  // Each status is taken while the cases array is being built, so all three calls are made with
  // the transaction still open.
  struct Case {
    const char* what;
    Status status;
    const char* text;
  } cases[] = {
      {"persist_to", s.persist_to(dir.file("x.h5")),
       "cannot persist while a transaction is open; commit or roll back first"},
      {"persist_arrays_to", s.persist_arrays_to(dir.file("y.h5")),
       "cannot persist while a transaction is open; commit or roll back first"},
      {"persist_catalog", s.persist_catalog(),
       "cannot persist the catalog while a transaction is open; commit or roll back first"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_FALSE(c.status.ok());
    EXPECT_EQ(error_text(c.status.error(), ErrorKind::InvalidParameter), c.text);
  }
  // Neither destination file exists afterwards, which shows that the refusal comes before any file
  // is created.
  EXPECT_FALSE(fs::exists(dir.file("x.h5")));
  EXPECT_FALSE(fs::exists(dir.file("y.h5")));
}

TEST(PersistTest, ArraysAloneGoElsewhereOnly) {
  TempDir dir;
  Store s = new_file_store(dir.file("s.h5"));
  add_one(s, single("a", 24, 1));
  const TimeSeriesId gone = add_one(s, single("gone", 24, 2));
  VELLUMAR_ASSERT_OK(s.remove_by_ids(std::vector<TimeSeriesId>{gone}));

  // Saving only the arrays onto the store's own array file is refused as an invalid parameter.
  auto own = s.persist_arrays_to(dir.file("s.h5"));
  ASSERT_FALSE(own.ok());
  EXPECT_EQ(error_text(own.error(), ErrorKind::InvalidParameter),
            "cannot persist a store's arrays onto its own array file");

  // An empty file at the destination's catalogue name is enough to count as an existing store. The
  // refusal names that catalogue path, and the array file is never created.
  std::ofstream(dir.file("taken.h5.sqlite")) << "";
  auto taken = s.persist_arrays_to(dir.file("taken.h5"));
  ASSERT_FALSE(taken.ok());
  EXPECT_TRUE(taken.error().is(ErrorKind::StoreExists));
  EXPECT_EQ(taken.error().path(), dir.file("taken.h5.sqlite").string());
  EXPECT_FALSE(fs::exists(dir.file("taken.h5")));

  VELLUMAR_ASSERT_OK(s.persist_arrays_to(dir.file("arrays.h5")));
  auto lone = Store::open_without_catalog(dir.file("arrays.h5"), CatalogMode::Attached);
  VELLUMAR_ASSERT_OK(lone);
  // A lone array file opened without a catalogue has no rows, but it must still hold the live
  // array and not the removed one.
  EXPECT_EQ(row_count(*lone), 0);
  EXPECT_TRUE(backend_holds(*lone, single("a", 24, 1).data));
  EXPECT_FALSE(backend_holds(*lone, single("gone", 24, 2).data));
  // An arrays-only save gets its own stamp, different from the source store's stamp.
  EXPECT_NE(value_or_failure(engine_of(*lone).backend().read_generation()),
            value_or_failure(engine_of(s).backend().read_generation()));
}

TEST(PersistTest, CatalogAloneIsAFlushWhenAttachedAndASaveInMemory) {
  TempDir dir;
  const auto path = dir.file("s.h5");
  { Store s = new_file_store(path); add_one(s, single("a")); VELLUMAR_ASSERT_OK(s.persist_catalog()); }
  {
    Store s = open_store(path, CatalogMode::Memory);
    add_one(s, single("b", 24, 30));
    VELLUMAR_ASSERT_OK(s.persist_catalog());
  }
  // The catalogue save leaves no SQLite write-ahead-log or shared-memory file next to the
  // catalogue.
  EXPECT_FALSE(fs::exists(dir.file("s.h5.sqlite-wal")));
  EXPECT_FALSE(fs::exists(dir.file("s.h5.sqlite-shm")));
  Store s = open_store(path);
  EXPECT_EQ(*s.list_names(ListFilter{}), (std::vector<std::string>{"a", "b"}));

  // A store with no array file cannot save a catalogue alone. The error directs the caller to
  // `persist_to`.
  auto made = Store::create_with_catalog(std::nullopt, true, no_compression(), CatalogMode::Memory);
  auto in_memory = made->persist_catalog();
  ASSERT_FALSE(in_memory.ok());
  EXPECT_EQ(error_text(in_memory.error(), ErrorKind::InvalidParameter),
            "an in-memory store has no HDF5 file for a catalog to pair with; use persist_to");
}

// Records the files a save creates.
class CreatesSeen : public FileOpsWrapper {
 public:
  // Records only the paths given to `create_exclusive`, which is how a save creates a staged copy.
  // All other operations pass straight through.
  CreatesSeen() : FileOpsWrapper(system_file_ops()) {}
  std::vector<fs::path> created;

  Status create_exclusive(const fs::path& p) override {
    created.push_back(p);
    return FileOpsWrapper::create_exclusive(p);
  }
};

// Gives 0 when `stat` fails, for example when no file is at the name. The comparison below is made
// only for the in-place case, where the file exists.
ino_t inode_of(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 ? st.st_ino : 0;
}

// A catalogue save writes the catalogue held in memory straight into the catalogue file that is
// there, which stays the file at the name; only where no catalogue that SQLite can write in place
// is there does it build a complete copy under a temporary name and move it to the name. Either
// way the saved catalogue carries the array file's stamp and leaves no temporary behind.
TEST(PersistTest, CatalogSaveWritesIntoTheCatalogThereAndStagesACopyOnlyWhereNoneCanTakeIt) {
  // `there` names what sits at the catalogue name during the save, `leave` puts it there, and
  // `in_place` says whether the save must write into that file without creating anything.
  struct Case {
    const char* there;
    std::function<void(const fs::path&)> leave;
    bool in_place;
  };
  const Case cases[] = {
      {"the store's catalogue", [](const fs::path&) {}, true},
      {"nothing", [](const fs::path& cat) { fs::remove(cat); }, false},
      {"a file that is no database",
       [](const fs::path& cat) { std::ofstream(cat, std::ios::trunc) << "no database here"; }, false},
      {"a database of another page size in write-ahead-log mode",
       [](const fs::path& cat) {
         // Replaces the catalogue with a database using 65536-byte pages in write-ahead-log mode.
         // SQLite cannot change the page size of a database in that mode, so the in-memory
         // catalogue cannot be written into it in place.
         fs::remove(cat);
         sqlite3* db = nullptr;
         ASSERT_EQ(sqlite3_open(cat.c_str(), &db), SQLITE_OK);
         EXPECT_EQ(sqlite3_exec(db, "PRAGMA page_size=65536; PRAGMA journal_mode=WAL; CREATE TABLE t(x);", nullptr,
                                nullptr, nullptr),
                   SQLITE_OK);
         sqlite3_close(db);
       },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.there);
    TempDir dir;
    const auto path = dir.file("s.h5");
    const fs::path cat = dir.file("s.h5.sqlite");
    { Store s = new_file_store(path); add_one(s, single("a")); }
    {
      Store s = open_store(path, CatalogMode::Memory);
      add_one(s, single("b", 24, 30));
      // The store has already loaded its catalogue into memory before the file at the name is
      // changed. The save therefore still carries both "a" and "b".
      c.leave(cat);
      const ino_t before = inode_of(cat);
      CreatesSeen ops;
      VELLUMAR_ASSERT_OK(StoreMaintenance::persist_catalog(engine_of(s), ops));
      // A save writes in place exactly when it creates no staged file.
      EXPECT_EQ(ops.created.empty(), c.in_place);
      if (c.in_place) {
        // The same inode shows that the file at the name was written into rather than replaced by
        // a rename.
        EXPECT_EQ(inode_of(cat), before);
      }
      EXPECT_EQ(files_containing(dir.path(), ".persist-"), std::vector<std::string>{});
    }
    Store s = open_store(path);
    EXPECT_EQ(*s.list_names(ListFilter{}), (std::vector<std::string>{"a", "b"}));
    // Whichever path the save took, the catalogue it left must carry the array file's stamp.
    EXPECT_EQ(value_or_failure(engine_of(s).backend().read_generation()), catalog_generation(s));
  }
}

// After a save of the catalogue the arrays that removals freed leave the array file.
TEST(PersistTest, SavedCatalogReleasesTheArraysRemovalsFreed) {
  TempDir dir;
  const auto path = dir.file("s.h5");
  TimeSeriesId a;
  { Store s = new_file_store(path); a = add_one(s, single("a")); add_one(s, single("b", 24, 9)); }
  Store s = open_store(path, CatalogMode::Memory);
  VELLUMAR_ASSERT_OK(s.remove_by_ids(std::vector<TimeSeriesId>{a}));
  // A removal alone does not take the array out of the array file.
  EXPECT_TRUE(backend_holds(s, single("a").data));
  VELLUMAR_ASSERT_OK(s.persist_catalog());
  // The catalogue save is what releases the array that the removal freed.
  EXPECT_FALSE(backend_holds(s, single("a").data));
}

TEST(PersistTest, FlushInsideATransactionIsUndoneByItsRollback) {
  TempDir dir;
  Store s = new_file_store(dir.file("s.h5"));
  VELLUMAR_ASSERT_OK(s.begin_transaction());
  add_one(s, single("a", 24, 5));
  // Inside the transaction, the added array is not yet in the array file until a flush.
  EXPECT_FALSE(backend_holds(s, single("a", 24, 5).data));
  VELLUMAR_ASSERT_OK(s.flush());
  // A flush writes the array even with the transaction open, and the rollback below must take it
  // out again.
  EXPECT_TRUE(backend_holds(s, single("a", 24, 5).data));
  VELLUMAR_ASSERT_OK(s.rollback_transaction());
  EXPECT_FALSE(backend_holds(s, single("a", 24, 5).data));
  EXPECT_EQ(row_count(s), 0);
}

// A read-only handle must not rewrite its own files, however the destination is spelled.
TEST(PersistTest, ReadOnlyStoreNeverSavesOntoItsOwnFiles) {
  TempDir dir;
  const auto path = dir.file("s.h5");
  { Store s = new_file_store(path); add_one(s, single("a")); }
  // A hard link gives a third name for the same array file, so a check by path alone would not
  // catch it.
  ASSERT_EQ(::link(path.c_str(), dir.file("hard.h5").c_str()), 0);
  fs::create_directory(dir.file("sub"));
  const std::string array_before = read_bytes(path), catalog_before = read_bytes(dir.file("s.h5.sqlite"));
  for (CatalogMode mode : {CatalogMode::Attached, CatalogMode::Memory}) {
    Store s = open_store(path, mode, /*read_only=*/true);
    // Names the own file directly, through `sub/..`, and through the hard link. Each of the three
    // must be refused as a read-only store in both catalogue modes.
    for (const fs::path& dest : {path, dir.path() / "sub" / ".." / "s.h5", dir.file("hard.h5")}) {
      SCOPED_TRACE(dest.string());
      auto refused = s.persist_to(dest);
      ASSERT_FALSE(refused.ok());
      EXPECT_TRUE(refused.error().is(ErrorKind::ReadOnlyStore)) << refused.error().debug();
    }
    // Elsewhere a read-only store may be saved.
    VELLUMAR_ASSERT_OK(s.persist_to(dir.file(mode == CatalogMode::Attached ? "copy1.h5" : "copy2.h5")));
  }
  // Both halves are byte-for-byte unchanged after all the refused saves and the allowed copies.
  EXPECT_EQ(read_bytes(path), array_before);
  EXPECT_EQ(read_bytes(dir.file("s.h5.sqlite")), catalog_before);
}

// A destination SQLite cannot be given by name is refused before any file is written; a
// relative name starting "file:" is a file name, not a URI.
TEST(PersistTest, DestinationsSqliteCannotNameAreRefusedFirst) {
  TempDir dir;
  auto made = Store::create_with_catalog(std::nullopt, true, no_compression(), CatalogMode::Memory);
  add_one(*made, single("a"));
  StepDouble ops;
  // The destination name holds the byte 0xff. The save must refuse it before taking any file step.
  const fs::path bad = dir.path() / std::string("bad\xff.h5");
  auto refused = StoreMaintenance::persist_to(engine_of(*made), ops, bad);
  ASSERT_FALSE(refused.ok());
  EXPECT_TRUE(refused.error().is(ErrorKind::InvalidParameter)) << refused.error().debug();
  // Zero steps counted means no `FileOps` call was made at all.
  EXPECT_EQ(ops.steps, 0);
  // The directory is still empty, which confirms nothing was written by any other route either.
  EXPECT_TRUE(fs::is_empty(dir.path()));

  ScopedCwd cwd(dir.path());
  // Relative to the working directory, "file:a.h5" is saved as an ordinary file, with its
  // catalogue at "file:a.h5.sqlite".
  VELLUMAR_ASSERT_OK(made->persist_to("file:a.h5"));
  EXPECT_TRUE(fs::exists(dir.file("file:a.h5.sqlite")));
  Store saved = open_store("file:a.h5");
  EXPECT_EQ(*saved.list_names(ListFilter{}), std::vector<std::string>{"a"});
}

// Every failing step of a save leaves the destination's old store (or, once the new array
// file is in place, its new catalogue kept, which the next writable open moves into place) and
// no other temporary.
TEST(PersistTest, FailedSaveLeavesTheOldStoreAndNoTemporaries) {
  TempDir root;
  int steps = 0;
  {
    // Counted over an old store, as every failing run below replaces one.
    const fs::path dir = root.file("count");
    fs::create_directory(dir);
    { Store old = new_file_store(dir / "s.h5"); add_one(old, single("old", 24, 7)); }
    auto s = Store::create_with_catalog(std::nullopt, true, no_compression(), CatalogMode::Memory);
    add_one(*s, single("new"));
    StepDouble counter;
    VELLUMAR_ASSERT_OK(StoreMaintenance::persist_to(engine_of(*s), counter, dir / "s.h5"));
    steps = counter.steps;
  }
  // A save onto another store is expected to take more than five file steps.
  ASSERT_GT(steps, 5);
  // Counts the runs that end between the two renames of a pair.
  int halves = 0;
  for (int k = 0; k < steps; ++k) {
    SCOPED_TRACE("failing step " + std::to_string(k));
    const fs::path dir = root.file("d" + std::to_string(k));
    fs::create_directory(dir);
    { Store old = new_file_store(dir / "s.h5"); add_one(old, single("old", 24, 7)); }
    auto s = Store::create_with_catalog(std::nullopt, true, no_compression(), CatalogMode::Memory);
    add_one(*s, single("new"));
    // Fails step `k` and nothing else, so each run stops at a different point of the same save.
    StepDouble ops(k);
    auto failed = StoreMaintenance::persist_to(engine_of(*s), ops, dir / "s.h5");
    // The last two steps, the removal of the old array file's second name and its folder's sync,
    // come after the new store is whole, and fail unseen.
    if (failed.ok()) {
      // Only a failure among the last two steps can go unreported.
      EXPECT_GE(k, steps - 2);
      // Opens read-only to check the finished store without moving any file.
      auto reopened = Store::open_with_catalog(dir / "s.h5", true, CatalogMode::Attached);
      VELLUMAR_ASSERT_OK(reopened);
      EXPECT_EQ(*reopened->list_names(ListFilter{}), std::vector<std::string>{"new"});
      continue;
    }
    // Once the new catalogue took its place (only its folder's sync is left to fail), the error
    // says that the store was replaced.
    const bool replaced = failed.error().message().find(" was replaced: ") != std::string::npos;
    // Between the two renames: the halves of two saves, and the new catalogue kept, which a
    // read-only open names and a writable one moves into place. A save onto another store puts
    // that store's array file back instead, wherever the new catalogue did not take its place.
    const std::vector<std::string> kept = files_containing(dir, ".persist-");
    bool between = false;
    {
      // A read-only open must refuse mismatched halves instead of repairing them.
      auto read_only = Store::open_with_catalog(dir / "s.h5", true, CatalogMode::Attached);
      between = !read_only.ok();
      if (between) {
        ++halves;
        EXPECT_TRUE(read_only.error().is(ErrorKind::MismatchedArtifact)) << read_only.error().debug();
        ASSERT_EQ(kept.size(), 1u);
        // The one kept file is a staged catalogue, and the refusal names it so the user can see
        // which save it came from.
        EXPECT_NE(kept[0].find(".sqlite.persist-"), std::string::npos);
        EXPECT_NE(read_only.error().message().find(kept[0]), std::string::npos) << read_only.error().message();
      }
    }
    // A writable open must succeed in every case and finish any save left kept.
    auto reopened = Store::open_with_catalog(dir / "s.h5", false, CatalogMode::Attached);
    VELLUMAR_ASSERT_OK(reopened);
    // The old store, or, when the catalogue took its place or was kept, the complete new one.
    const auto names = *reopened->list_names(ListFilter{});
    // Gives "new" when the catalogue was replaced or kept, and "old" otherwise.
    EXPECT_EQ(names, std::vector<std::string>{replaced || between ? "new" : "old"});
    EXPECT_TRUE(files_containing(dir, ".persist-").empty());
  }
  // A save onto another store puts that store's array file back, so no run ends with the halves of
  // two saves.
  EXPECT_EQ(halves, 0);
}

// When the replaced array file cannot be opened again the handle refuses further work instead
// of carrying on over an empty placeholder.
TEST(PersistTest, HandleWhoseArrayFileCannotBeReopenedRefusesEverything) {
  TempDir dir;
  const auto path = dir.file("s.h5");
  TimeSeriesId a;
  { Store s = new_file_store(path); a = add_one(s, single("a")); }
  Store s = open_store(path, CatalogMode::Memory);
  StepDouble ops;
  // The rename onto the store's own path is followed by corruption, so the array file that
  // replaced the old one cannot be reopened.
  ops.corrupt_after_rename = path;
  auto failed = StoreMaintenance::persist_to(engine_of(s), ops, path);
  ASSERT_FALSE(failed.ok());

  // Adding, reading and removing each refuse, and each error says the file could not be reopened.
  auto add = s.add(request(single("b", 24, 3)));
  ASSERT_FALSE(add.ok());
  EXPECT_NE(add.error().message().find("was replaced but could not be reopened"), std::string::npos)
      << add.error().debug();
  auto read = s.read_by_id(a);
  ASSERT_FALSE(read.ok());
  EXPECT_NE(read.error().message().find("could not be reopened"), std::string::npos) << read.error().debug();
  auto removed = s.remove_by_ids(std::vector<TimeSeriesId>{a});
  ASSERT_FALSE(removed.ok());
  // Catalogue saves, flushes, transactions and store attributes are refused in the same way.
  for (const TimeSeriesError& e : {removed.error(), s.persist_catalog().error(), s.flush().error(),
                                   s.begin_transaction().error(), s.set_store_attribute("k", "v").error()}) {
    EXPECT_NE(e.message().find("could not be reopened"), std::string::npos) << e.debug();
  }
  auto compacted = s.compact();
  ASSERT_FALSE(compacted.ok());
  // A failed compaction leaves the catalogue's single row in place.
  EXPECT_EQ(row_count(s), 1);
}

// Before the step that creates a temporary whose name holds `part`, plants a symbolic link
// there pointing at `victim`, as another user of the directory could.
class PlantLink : public FileOpsWrapper {
 public:
  // Wraps the system operations and records each temporary it planted a link at, or found already
  // there.
  PlantLink(std::string part, fs::path victim)
      : FileOpsWrapper(system_file_ops()), part_(std::move(part)), victim_(std::move(victim)) {}
  std::vector<fs::path> created;

  Status create_exclusive(const fs::path& p) override {
    plant(p);
    return FileOpsWrapper::create_exclusive(p);
  }
  Status write(const fs::path& f, const std::function<Status()>& body) override {
    plant(f);
    return FileOpsWrapper::write(f, body);
  }

 private:
  void plant(const fs::path& p) {
    const std::string name = p.filename().string();
    // Acts only on names containing `part`. A name already holding a symbolic link is skipped, so
    // repeated steps on one temporary record it once.
    if (name.find(part_) == std::string::npos || fs::is_symlink(p)) return;
    // Creates the link only where nothing is at the name, yet the name is recorded in both cases.
    if (!fs::exists(p)) fs::create_symlink(victim_, p);
    created.push_back(p);
  }
  std::string part_;
  fs::path victim_;
};

// Temporaries carry a random 16-hex-digit tag and are created exclusively, never through a
// symbolic link already at their name.
TEST(PersistTest, TemporariesNeverFollowALinkPlantedAtTheirName) {
  TempDir dir;
  const fs::path victim = dir.file("victim");
  std::ofstream(victim) << "precious";
  Store s = new_file_store(dir.file("s.h5"));
  add_one(s, single("a"));
  const std::string tag_chars = "0123456789abcdef";
  struct Case {
    const char* part;
    std::function<bool(FileOps&)> run;
  } cases[] = {
      {".persist-", [&](FileOps& ops) { return StoreMaintenance::persist_to(engine_of(s), ops, dir.file("p.h5")).ok(); }},
      {".sqlite.persist-", [&](FileOps& ops) { return StoreMaintenance::persist_to(engine_of(s), ops, dir.file("q.h5")).ok(); }},
      {".persist-", [&](FileOps& ops) { return StoreMaintenance::persist_arrays_to(engine_of(s), ops, dir.file("r.h5")).ok(); }},
      {".repack-", [&](FileOps& ops) { return StoreMaintenance::compact(engine_of(s), ops).ok(); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.part);
    PlantLink ops(c.part, victim);
    // Each operation must fail, since the exclusive create finds the planted link in its way.
    EXPECT_FALSE(c.run(ops));
    ASSERT_FALSE(ops.created.empty());
    const std::string name = ops.created.front().filename().string();
    // The tag is the text after `part` in the first planted name. It must be 16 characters long
    // and use only lowercase hex digits.
    const std::string tag = name.substr(name.find(c.part) + std::strlen(c.part));
    EXPECT_EQ(tag.size(), 16u);
    EXPECT_EQ(tag.find_first_not_of(tag_chars), std::string::npos) << tag;
    // The link's target keeps its contents, so nothing was written through the link.
    EXPECT_EQ(read_bytes(victim), "precious");
    // Removes the planted links so the next case starts from a clean directory.
    for (const fs::path& p : ops.created) fs::remove(p);
  }
  EXPECT_EQ(*s.list_names(ListFilter{}), std::vector<std::string>{"a"});
}

// Saving an in-memory store rebuilds the array file. Arrays of equal length share one dataset in
// consecutive columns, and arrays with no partner stay unpacked.
TEST(PersistTest, RebuildPacksLiveArraysDensely) {
  TempDir dir;
  auto made = Store::create_with_catalog(std::nullopt, true, no_compression(), CatalogMode::Memory);
  Store& s = *made;
  const TimeSeriesId x = add_one(s, single("x", 24, 0));
  add_one(s, single("y", 24, 100));
  add_one(s, single("z", 24, 200));
  add_one(s, single("alone", 48, 300));
  add_one(s, nonseq("n1", hourly(5), 0));
  add_one(s, nonseq("n2", hourly(5), 50));
  add_one(s, nonseq("lone", hourly(6), 0));
  add_one(s, deterministic("d"));
  add_one(s, TimeSeriesData(probabilistic("p")));
  // A second row of "x" shares its array, so "x" still takes only one column.
  insert_row(s, view_row_of(s, x));
  VELLUMAR_ASSERT_OK(s.persist_to(dir.file("r.h5")));
  Store r = open_store(dir.file("r.h5"));

  auto where = [&](const TypedArray& array) {
    auto loc = engine_of(r).backend().locate(array_hash(array));
    EXPECT_TRUE(loc.ok() && loc->has_value());
    // A missing location is reported above and replaced by an empty location, so the comparisons
    // that follow still run.
    return loc.ok() && loc->has_value() ? **loc : storage::ArrayLocation{};
  };
  const auto lx = where(single("x", 24, 0).data), ly = where(single("y", 24, 100).data),
             lz = where(single("z", 24, 200).data);
  EXPECT_EQ(lx.dataset, ly.dataset);
  EXPECT_EQ(lx.dataset, lz.dataset);
  // The three 24-long series share a dataset in columns 0, 1 and 2, in the order they were added.
  EXPECT_EQ((std::vector<std::optional<uint64_t>>{lx.column, ly.column, lz.column}),
            (std::vector<std::optional<uint64_t>>{0, 1, 2}));
  // The only 48-long series starts its own dataset at column 0.
  EXPECT_EQ(where(single("alone", 48, 300).data).column, std::optional<uint64_t>(0));
  const auto l1 = where(nonseq("n1", hourly(5), 0).data), l2 = where(nonseq("n2", hourly(5), 50).data);
  EXPECT_EQ(l1.dataset, l2.dataset);
  // The two series on the same 5-hour axis are packed into one dataset with columns.
  EXPECT_TRUE(l1.column.has_value());
  // The single series on a 6-hour axis has no column.
  EXPECT_FALSE(where(nonseq("lone", hourly(6), 0).data).column.has_value());
  EXPECT_FALSE(where(deterministic("d").data).column.has_value());
  EXPECT_FALSE(where(probabilistic("p").data).column.has_value());
  // One hash each for the 5-hour and 6-hour axes.
  EXPECT_EQ(engine_of(r).backend().timestamp_hashes()->size(), 2u);
  // A dense rebuild leaves no free packed columns.
  EXPECT_EQ(engine_of(r).backend().stats().free_packed_columns, 0u);
  EXPECT_TRUE(r.verify_integrity()->empty());
}

}  // namespace
}  // namespace vellumar::store
