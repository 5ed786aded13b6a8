#include <gtest/gtest.h>
#include <sqlite3.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <thread>

#include "support/assert_ok.h"

#include "metadata/metadata_store.h"
#include "metadata/schema.h"
#include "metadata/sqlite.h"

#include "support/temp_dir.h"

namespace vellumar::metadata {
namespace {

namespace fs = std::filesystem;
using test_support::ScopedCwd;
using test_support::TempDir;

Connection raw_open(const fs::path& path) {
  auto conn = Connection::open(path.string(), kOpenWritable);
  VELLUMAR_EXPECT_OK(conn);
  return std::move(conn).value();
}

int64_t count(Connection& conn, const std::string& sql) { return conn.query_int64(sql)->value_or(-1); }

std::string file_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(MetadataStoreOpen, WritableOpenCreatesACurrentCatalogInWalMode) {
  TempDir dir;
  const fs::path path = dir.path() / "store.h5.sqlite";
  auto store = MetadataStore::open_path(path, false);
  VELLUMAR_ASSERT_OK(store);
  EXPECT_TRUE(fs::exists(path));
  EXPECT_FALSE(store->read_only());
  EXPECT_TRUE(store->has_supplemental_attribute_associations());
  EXPECT_TRUE(store->has_parent_child_associations());
  EXPECT_TRUE(store->has_store_attributes());

  Connection& conn = store->connection();
  EXPECT_EQ(count(conn, "SELECT version FROM schema_version"), CATALOG_SCHEMA_REVISION);
  EXPECT_EQ(count(conn, "SELECT COUNT(*) FROM schema_version"), 1);
  EXPECT_EQ(count(conn, "SELECT COUNT(*) FROM catalog_identity"), 0);
  EXPECT_EQ(count(conn, "PRAGMA foreign_keys"), 1);
  EXPECT_EQ(conn.statement_cache_capacity(), kStatementCacheCapacity);
  auto mode = conn.prepare("PRAGMA journal_mode");
  ASSERT_TRUE(*mode->step());
  EXPECT_EQ(*mode->get_text(0), "wal");
}

// Every commit syncs the write-ahead log (FULL, 2), on a new catalogue and on an existing one:
// a write that returned is on disk.
TEST(MetadataStoreOpen, WritableCatalogSyncsEveryCommit) {
  TempDir dir;
  const fs::path path = dir.path() / "store.h5.sqlite";
  for (int open = 0; open < 2; ++open) {
    SCOPED_TRACE(open == 0 ? "new" : "existing");
    auto store = MetadataStore::open_path(path, false);
    VELLUMAR_ASSERT_OK(store);
    EXPECT_EQ(count(store->connection(), "PRAGMA synchronous"), 2);
  }
}

TEST(MetadataStoreOpen, InMemoryCatalogIsInitialised) {
  auto store = MetadataStore::open_in_memory();
  VELLUMAR_ASSERT_OK(store);
  EXPECT_FALSE(store->read_only());
  EXPECT_TRUE(store->has_store_attributes());
  EXPECT_EQ(count(store->connection(), "SELECT version FROM schema_version"), 2);
  // Nothing to checkpoint in memory, and nothing goes wrong.
  VELLUMAR_EXPECT_OK(store->checkpoint());
}

TEST(MetadataStoreOpen, ReadOnlyOpenOfAMissingFileFailsAndCreatesNothing) {
  TempDir dir;
  const fs::path path = dir.path() / "missing.sqlite";
  auto store = MetadataStore::open_path(path, true);
  ASSERT_FALSE(store.ok());
  VELLUMAR_EXPECT_ERROR_KIND(ErrorKind::Sqlite, store);
  EXPECT_FALSE(fs::exists(path));
}

TEST(MetadataStoreOpen, ReadOnlyOpenOfACatalogWithoutStoreAttributes) {
  TempDir dir;
  const fs::path path = dir.path() / "old.sqlite";
  {
    auto store = MetadataStore::open_path(path, false);
    VELLUMAR_ASSERT_OK(store);
    VELLUMAR_ASSERT_OK(store->connection().execute_batch("DROP TABLE store_attributes"));
  }
  auto store = MetadataStore::open_path(path, true);
  VELLUMAR_ASSERT_OK(store);
  EXPECT_TRUE(store->read_only());
  EXPECT_FALSE(store->has_store_attributes());
  EXPECT_TRUE(store->has_parent_child_associations());
  // A read-only handle never writes.
  auto gen = store->set_generation("0123456789abcdef0123456789abcdef");
  ASSERT_FALSE(gen.ok());
  VELLUMAR_EXPECT_ERROR_KIND(ErrorKind::ReadOnlyStore, gen);
  auto sp = store->savepoint();
  ASSERT_FALSE(sp.ok());
  VELLUMAR_EXPECT_ERROR_KIND(ErrorKind::ReadOnlyStore, sp);
  VELLUMAR_EXPECT_OK(store->checkpoint());
}

TEST(MetadataStoreOpen, RefusesPathsThatNameNoSingleFile) {
  TempDir dir;
  const fs::path bad[] = {fs::path(), fs::path(std::string("a\0b", 3)),
                          dir.path() / std::string("cat\xff.sqlite")};
  for (const fs::path& p : bad) {
    for (bool read_only : {false, true}) {
      auto store = MetadataStore::open_path(p, read_only);
      ASSERT_FALSE(store.ok());
      VELLUMAR_EXPECT_ERROR_KIND(ErrorKind::InvalidParameter, store);
    }
  }
  EXPECT_TRUE(fs::is_empty(dir.path()));
}

TEST(MetadataStoreOpen, APlainPathThatLooksLikeAUriReachesThatFile) {
  TempDir dir;
  {
    ScopedCwd cwd(dir.path());
    {
      auto store = MetadataStore::open_path("file:cat.sqlite?mode=memory", false);
    VELLUMAR_ASSERT_OK(store);
      VELLUMAR_ASSERT_OK(store->set_generation("00000000000000000000000000000001"));
    }
    auto store = MetadataStore::open_path("file:cat.sqlite?mode=memory", true);
    VELLUMAR_ASSERT_OK(store);
    EXPECT_EQ(count(store->connection(), "SELECT COUNT(*) FROM catalog_identity"), 1);
  }
  EXPECT_TRUE(fs::exists(dir.path() / "file:cat.sqlite?mode=memory"));
  EXPECT_FALSE(fs::exists(dir.path() / "file:cat.sqlite"));
  EXPECT_FALSE(fs::exists(dir.path() / "cat.sqlite"));
}

TEST(MetadataStoreGeneration, SecondStampReplacesTheFirst) {
  auto store = MetadataStore::open_in_memory();
  VELLUMAR_ASSERT_OK(store);
  VELLUMAR_ASSERT_OK(store->set_generation("aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"));
  VELLUMAR_ASSERT_OK(store->set_generation("bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb"));
  auto stmt = store->connection().prepare("SELECT generation FROM catalog_identity");
  ASSERT_TRUE(*stmt->step());
  EXPECT_EQ(*stmt->get_text(0), "bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb");
  EXPECT_FALSE(*stmt->step());
}

TEST(MetadataStoreGeneration, AFailedStampKeepsTheOldOne) {
  auto store = MetadataStore::open_in_memory();
  VELLUMAR_ASSERT_OK(store);
  Connection& conn = store->connection();
  VELLUMAR_ASSERT_OK(store->set_generation("aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"));
  // Make the INSERT fail after the DELETE has run.
  VELLUMAR_ASSERT_OK(conn.execute_batch("CREATE TRIGGER no_b BEFORE INSERT ON catalog_identity "
                                        "WHEN NEW.generation LIKE 'b%' BEGIN SELECT RAISE(ABORT, 'refused'); END"));
  auto st = store->set_generation("bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb");
  ASSERT_FALSE(st.ok());
  VELLUMAR_EXPECT_ERROR_KIND(ErrorKind::Sqlite, st);
  EXPECT_TRUE(conn.is_autocommit());
  auto stmt = conn.prepare("SELECT generation FROM catalog_identity");
  ASSERT_TRUE(*stmt->step());
  EXPECT_EQ(*stmt->get_text(0), "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa");
}

TEST(MetadataStoreSavepoint, AGuardStillRollsBackAfterItsHandleMoved) {
  auto opened = MetadataStore::open_in_memory();
  VELLUMAR_ASSERT_OK(opened);
  std::optional<MetadataStore> moved;
  {
    auto sp = opened->savepoint();
    VELLUMAR_ASSERT_OK(sp);
    VELLUMAR_ASSERT_OK(opened->connection().execute_batch("INSERT INTO store_attributes (key, value) VALUES ('k', 'v')"));
    moved.emplace(std::move(*opened));
  }
  EXPECT_TRUE(moved->connection().is_autocommit());
  EXPECT_EQ(count(moved->connection(), "SELECT COUNT(*) FROM store_attributes"), 0);

  // And a committed guard keeps its changes the same way.
  {
    auto sp = moved->savepoint();
    VELLUMAR_ASSERT_OK(sp);
    VELLUMAR_ASSERT_OK(moved->connection().execute_batch("INSERT INTO store_attributes (key, value) VALUES ('k', 'v')"));
    MetadataStore again = std::move(*moved);
    VELLUMAR_ASSERT_OK(sp->commit());
    EXPECT_TRUE(again.connection().is_autocommit());
    EXPECT_EQ(count(again.connection(), "SELECT COUNT(*) FROM store_attributes"), 1);
  }
}

TEST(MetadataStoreCheckpoint, DoesNothingInsideASavepointAndTruncatesAfter) {
  TempDir dir;
  const fs::path path = dir.path() / "cat.sqlite";
  auto store = MetadataStore::open_path(path, false);
  VELLUMAR_ASSERT_OK(store);
  const fs::path wal = dir.path() / "cat.sqlite-wal";
  {
    auto sp = store->savepoint();
    VELLUMAR_ASSERT_OK(sp);
    VELLUMAR_ASSERT_OK(store->connection().execute_batch("INSERT INTO store_attributes (key, value) VALUES ('k', 'v')"));
    VELLUMAR_ASSERT_OK(store->checkpoint());
    VELLUMAR_ASSERT_OK(sp->commit());
  }
  ASSERT_TRUE(fs::exists(wal));
  EXPECT_GT(fs::file_size(wal), 0u);
  VELLUMAR_ASSERT_OK(store->checkpoint());
  EXPECT_EQ(fs::file_size(wal), 0u);
}

// A reader in the middle of a read keeps the log in use: the checkpoint stops short without an
// error (the log still holds the rows, for every connection), while a fold that must leave the
// file holding everything says it could not.
TEST(MetadataStoreCheckpoint, AReaderStopsTheCheckpointShortAndTheFoldWithAnError) {
  TempDir dir;
  const fs::path path = dir.path() / "cat.sqlite";
  auto store = MetadataStore::open_path(path, false);
  VELLUMAR_ASSERT_OK(store);
  VELLUMAR_ASSERT_OK(store->connection().set_busy_timeout(0));
  VELLUMAR_ASSERT_OK(store->set_generation("aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"));

  Connection reader = raw_open(path);
  VELLUMAR_ASSERT_OK(reader.execute_batch("BEGIN"));
  EXPECT_EQ(count(reader, "SELECT COUNT(*) FROM catalog_identity"), 1);

  VELLUMAR_EXPECT_OK(store->checkpoint());
  auto folded = store->fold_log();
  ASSERT_FALSE(folded.ok());
  VELLUMAR_EXPECT_ERROR_KIND(ErrorKind::Sqlite, folded);
  EXPECT_EQ(folded.error().code() & 0xff, SQLITE_BUSY);

  VELLUMAR_ASSERT_OK(reader.execute_batch("COMMIT"));
  VELLUMAR_EXPECT_OK(store->fold_log());
  EXPECT_EQ(fs::file_size(path.string() + "-wal"), 0u);
}

TEST(MetadataStoreBackup, CopiesToExactlyTheNamedFile) {
  TempDir dir;
  auto store = MetadataStore::open_in_memory();
  VELLUMAR_ASSERT_OK(store);
  VELLUMAR_ASSERT_OK(store->set_generation("cccccccccccccccccccccccccccccccc"));

  // Every character a URI would read specially stays part of the file name.
  const fs::path target = dir.path() / "a#b%c?d\\e f.sqlite";
  VELLUMAR_ASSERT_OK(store->backup_to(target));
  ASSERT_TRUE(fs::exists(target));
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
  {
    Connection copy = raw_open(target);
    EXPECT_EQ(count(copy, "SELECT COUNT(*) FROM catalog_identity"), 1);
  }

  // SQLite refuses to overwrite a database.
  auto again = store->backup_to(target);
  ASSERT_FALSE(again.ok());
  VELLUMAR_EXPECT_ERROR_KIND(ErrorKind::Sqlite, again);

  auto bad = store->backup_to(dir.path() / std::string("copy\xfe.sqlite"));
  ASSERT_FALSE(bad.ok());
  VELLUMAR_EXPECT_ERROR_KIND(ErrorKind::InvalidParameter, bad);

  // A relative name that reads like a URI is still a file name.
  {
    ScopedCwd cwd(dir.path());
    auto uri_like = store->backup_to("file:copy.sqlite?mode=memory");
    VELLUMAR_ASSERT_OK(uri_like);
  }
  EXPECT_TRUE(fs::exists(dir.path() / "file:copy.sqlite?mode=memory"));
}

TEST(MetadataStoreBackup, AllowedOnAReadOnlyHandle) {
  TempDir dir;
  const fs::path path = dir.path() / "cat.sqlite";
  VELLUMAR_ASSERT_OK(MetadataStore::open_path(path, false));
  auto store = MetadataStore::open_path(path, true);
  VELLUMAR_ASSERT_OK(store);
  VELLUMAR_ASSERT_OK(store->backup_to(dir.path() / "copy.sqlite"));
  auto copy = MetadataStore::open_path(dir.path() / "copy.sqlite", true);
  VELLUMAR_EXPECT_OK(copy);
}

// A rollback-journal catalogue at `path` holding one marker row, `value`; the connection that made it.
Connection marked_catalog(const fs::path& path, const std::string& value) {
  Connection conn = raw_open(path);
  VELLUMAR_EXPECT_OK(conn.execute_batch("PRAGMA journal_mode=DELETE; CREATE TABLE marker (v TEXT); "
                                        "INSERT INTO marker VALUES ('" + value + "')"));
  return conn;
}

// Builds a rollback-journal catalogue and holds an exclusive lock on it, so that an ordinary
// read-only open cannot read it and the immutable fallback is taken.
class LockedCatalog {
 public:
  explicit LockedCatalog(const fs::path& path) {
    marked_catalog(path, "the named file");
    holder_ = raw_open(path);
    VELLUMAR_EXPECT_OK(holder_.execute_batch("BEGIN EXCLUSIVE"));
  }

 private:
  Connection holder_;
};

TEST(OpenReadOnly, FallsBackToAnImmutableUriThatReachesTheSameFile) {
  TempDir dir;
  // A decoy where an unescaped '#' would cut the name short.
  {
    Connection decoy = raw_open(dir.path() / "a");
    VELLUMAR_ASSERT_OK(decoy.execute_batch("CREATE TABLE marker (v TEXT); INSERT INTO marker VALUES ('decoy')"));
  }
  const fs::path path = dir.path() / "a#b%c?d\\e f.sqlite";
  LockedCatalog locked(path);

  auto conn = open_read_only(path);
  VELLUMAR_ASSERT_OK(conn);
  auto stmt = conn->prepare("SELECT v FROM marker");
  VELLUMAR_ASSERT_OK(stmt);
  ASSERT_TRUE(*stmt->step());
  EXPECT_EQ(*stmt->get_text(0), "the named file");
}

TEST(OpenReadOnly, NoFallbackWhileAWriteAheadLogExists) {
  TempDir dir;
  const fs::path path = dir.path() / "cat.sqlite";
  LockedCatalog locked(path);
  { std::ofstream(dir.path() / "cat.sqlite-wal") << "pending"; }
  auto conn = open_read_only(path);
  ASSERT_FALSE(conn.ok());
  VELLUMAR_EXPECT_ERROR_KIND(ErrorKind::Sqlite, conn);
  EXPECT_EQ(conn.error().code() & 0xff, SQLITE_BUSY);
}

// Other connections hold a catalogue's locks for moments: a reader rebuilding the log's index,
// the last connection folding the log into the file as it closes. A read-only open waits such a
// moment out rather than failing with "database is locked".
TEST(OpenReadOnly, WaitsOutALockHeldForAMoment) {
  TempDir dir;
  const fs::path path = dir.path() / "cat.sqlite";
  Connection holder = marked_catalog(path, "committed");
  // A log beside the file rules the immutable fallback out: only the file itself can answer.
  { std::ofstream(dir.path() / "cat.sqlite-wal") << ""; }
  VELLUMAR_ASSERT_OK(holder.execute_batch("BEGIN EXCLUSIVE"));
  std::thread release([&holder] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    VELLUMAR_EXPECT_OK(holder.execute_batch("COMMIT"));
  });
  auto conn = open_read_only(path);
  release.join();
  VELLUMAR_ASSERT_OK(conn);
  EXPECT_EQ(count(*conn, "SELECT COUNT(*) FROM marker"), 1);
}

TEST(OpenReadOnly, NoFallbackBesideARollbackJournal) {
  TempDir dir;
  const fs::path path = dir.path() / "cat.sqlite";
  marked_catalog(path, "committed");
  // A writer in the middle of a transaction: its journal holds the pages it has changed, and an
  // immutable read of the main file alone could see them half written.
  Connection writer = raw_open(path);
  VELLUMAR_ASSERT_OK(writer.execute_batch("BEGIN EXCLUSIVE; INSERT INTO marker VALUES ('pending')"));
  ASSERT_TRUE(fs::exists(dir.path() / "cat.sqlite-journal"));

  auto conn = open_read_only(path);
  ASSERT_FALSE(conn.ok());
  VELLUMAR_EXPECT_ERROR_KIND(ErrorKind::Sqlite, conn);
  EXPECT_EQ(conn.error().code() & 0xff, SQLITE_BUSY);

  // Once the writer is done, an ordinary read-only open serves the file.
  VELLUMAR_ASSERT_OK(writer.execute_batch("COMMIT"));
  auto after = open_read_only(path);
  VELLUMAR_ASSERT_OK(after);
  EXPECT_EQ(count(*after, "SELECT COUNT(*) FROM marker"), 2);
}

// A call opens a file it made, or is about to put at a store's name, never through a symbolic link
// at the file's own name, and through the links of its folders as every other open follows them:
// a link to the folder, a link to that link, a relative path from beside the link.
TEST(OpenOwnFile, FollowsTheFoldersLinksButNoLinkAtTheName) {
  TempDir dir;
  fs::create_directory(dir.path() / "real");
  fs::create_directory_symlink(dir.path() / "real", dir.path() / "work");
  fs::create_directory_symlink(dir.path() / "work", dir.path() / "work2");
  marked_catalog(dir.path() / "real" / "cat.sqlite", "the named file");
  fs::create_symlink(dir.path() / "real" / "cat.sqlite", dir.path() / "real" / "linked.sqlite");
  const ScopedCwd cwd(dir.path());
  struct Case {
    const char* what;
    fs::path path;
    bool opens;
  } cases[] = {
      {"the folder itself", dir.path() / "real" / "cat.sqlite", true},
      {"a link to the folder", dir.path() / "work" / "cat.sqlite", true},
      {"a link to that link", dir.path() / "work2" / "cat.sqlite", true},
      {"a relative path through the link", "work/cat.sqlite", true},
      {"a relative path through both links", "work2/cat.sqlite", true},
      {"a link at the name", dir.path() / "real" / "linked.sqlite", false},
      {"a link at the name in a linked folder", dir.path() / "work2" / "linked.sqlite", false},
      {"a link at the name by a relative path", "work/linked.sqlite", false},
      {"no file", "work/missing.sqlite", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto conn = open_own_file(c.path);
    ASSERT_EQ(conn.ok(), c.opens) << (conn.ok() ? std::string() : conn.error().message());
    if (conn.ok()) {
      EXPECT_EQ(count(*conn, "SELECT COUNT(*) FROM marker"), 1);
      EXPECT_EQ(*conn->is_read_only("main"), false);
    } else {
      VELLUMAR_EXPECT_ERROR_KIND(ErrorKind::Sqlite, conn);
      EXPECT_EQ(conn.error().code() & 0xff, SQLITE_CANTOPEN);
    }
  }
  // Nothing is created, and the link stays a link.
  EXPECT_FALSE(fs::exists(dir.path() / "real" / "missing.sqlite"));
  EXPECT_TRUE(fs::is_symlink(dir.path() / "real" / "linked.sqlite"));
}

TEST(OpenReadOnly, ReadsACurrentCatalogWithoutChangingIt) {
  TempDir dir;
  const fs::path path = dir.path() / "cat.sqlite";
  {
    auto store = MetadataStore::open_path(path, false);
    VELLUMAR_ASSERT_OK(store);
    VELLUMAR_ASSERT_OK(store->set_generation("dddddddddddddddddddddddddddddddd"));
    VELLUMAR_ASSERT_OK(store->checkpoint());
  }
  const std::string before = file_bytes(path);
  {
    auto store = MetadataStore::open_path(path, true);
    VELLUMAR_ASSERT_OK(store);
    EXPECT_EQ(count(store->connection(), "SELECT COUNT(*) FROM catalog_identity"), 1);
  }
  EXPECT_EQ(file_bytes(path), before);
}

}  // namespace
}  // namespace vellumar::metadata
