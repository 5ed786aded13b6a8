#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>

#include "vellumar/metadata/metadata_store.h"
#include "vellumar/metadata/schema.h"
#include "vellumar/metadata/sqlite.h"

#include "support/temp_dir.h"

namespace vellumar::metadata {
namespace {

namespace fs = std::filesystem;
using test_support::ScopedCwd;
using test_support::TempDir;

Connection raw_open(const fs::path& path) {
  auto conn = Connection::open(path.string(), kOpenWritable);
  EXPECT_TRUE(conn.ok()) << conn.error().message();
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
  ASSERT_TRUE(store.ok()) << store.error().message();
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

TEST(MetadataStoreOpen, InMemoryCatalogIsInitialised) {
  auto store = MetadataStore::open_in_memory();
  ASSERT_TRUE(store.ok());
  EXPECT_FALSE(store->read_only());
  EXPECT_TRUE(store->has_store_attributes());
  EXPECT_EQ(count(store->connection(), "SELECT version FROM schema_version"), 2);
  // Nothing to checkpoint in memory, and nothing goes wrong.
  EXPECT_TRUE(store->checkpoint().ok());
}

TEST(MetadataStoreOpen, ReadOnlyOpenOfAMissingFileFailsAndCreatesNothing) {
  TempDir dir;
  const fs::path path = dir.path() / "missing.sqlite";
  auto store = MetadataStore::open_path(path, true);
  ASSERT_FALSE(store.ok());
  EXPECT_EQ(store.error().kind(), ErrorKind::Sqlite);
  EXPECT_FALSE(fs::exists(path));
}

TEST(MetadataStoreOpen, ReadOnlyOpenOfACatalogWithoutStoreAttributes) {
  TempDir dir;
  const fs::path path = dir.path() / "old.sqlite";
  {
    auto store = MetadataStore::open_path(path, false);
    ASSERT_TRUE(store.ok());
    ASSERT_TRUE(store->connection().execute_batch("DROP TABLE store_attributes").ok());
  }
  auto store = MetadataStore::open_path(path, true);
  ASSERT_TRUE(store.ok()) << store.error().message();
  EXPECT_TRUE(store->read_only());
  EXPECT_FALSE(store->has_store_attributes());
  EXPECT_TRUE(store->has_parent_child_associations());
  // A read-only handle never writes.
  auto gen = store->set_generation("0123456789abcdef0123456789abcdef");
  ASSERT_FALSE(gen.ok());
  EXPECT_EQ(gen.error().kind(), ErrorKind::ReadOnlyStore);
  auto sp = store->savepoint();
  ASSERT_FALSE(sp.ok());
  EXPECT_EQ(sp.error().kind(), ErrorKind::ReadOnlyStore);
  EXPECT_TRUE(store->checkpoint().ok());
}

TEST(MetadataStoreOpen, RefusesPathsThatNameNoSingleFile) {
  TempDir dir;
  const fs::path bad[] = {fs::path(), fs::path(std::string("a\0b", 3)),
                          dir.path() / std::string("cat\xff.sqlite")};
  for (const fs::path& p : bad) {
    for (bool read_only : {false, true}) {
      auto store = MetadataStore::open_path(p, read_only);
      ASSERT_FALSE(store.ok());
      EXPECT_EQ(store.error().kind(), ErrorKind::InvalidParameter) << store.error().message();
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
    ASSERT_TRUE(store.ok()) << store.error().message();
      ASSERT_TRUE(store->set_generation("00000000000000000000000000000001").ok());
    }
    auto store = MetadataStore::open_path("file:cat.sqlite?mode=memory", true);
    ASSERT_TRUE(store.ok()) << store.error().message();
    EXPECT_EQ(count(store->connection(), "SELECT COUNT(*) FROM catalog_identity"), 1);
  }
  EXPECT_TRUE(fs::exists(dir.path() / "file:cat.sqlite?mode=memory"));
  EXPECT_FALSE(fs::exists(dir.path() / "file:cat.sqlite"));
  EXPECT_FALSE(fs::exists(dir.path() / "cat.sqlite"));
}

TEST(MetadataStoreGeneration, SecondStampReplacesTheFirst) {
  auto store = MetadataStore::open_in_memory();
  ASSERT_TRUE(store.ok());
  ASSERT_TRUE(store->set_generation("aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa").ok());
  ASSERT_TRUE(store->set_generation("bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb").ok());
  auto stmt = store->connection().prepare("SELECT generation FROM catalog_identity");
  ASSERT_TRUE(*stmt->step());
  EXPECT_EQ(*stmt->get_text(0), "bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb");
  EXPECT_FALSE(*stmt->step());
}

TEST(MetadataStoreGeneration, AFailedStampKeepsTheOldOne) {
  auto store = MetadataStore::open_in_memory();
  ASSERT_TRUE(store.ok());
  Connection& conn = store->connection();
  ASSERT_TRUE(store->set_generation("aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa").ok());
  // Make the INSERT fail after the DELETE has run.
  ASSERT_TRUE(conn.execute_batch("CREATE TRIGGER no_b BEFORE INSERT ON catalog_identity "
                                 "WHEN NEW.generation LIKE 'b%' BEGIN SELECT RAISE(ABORT, 'refused'); END")
                  .ok());
  auto st = store->set_generation("bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb");
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().kind(), ErrorKind::Sqlite);
  EXPECT_TRUE(conn.is_autocommit());
  auto stmt = conn.prepare("SELECT generation FROM catalog_identity");
  ASSERT_TRUE(*stmt->step());
  EXPECT_EQ(*stmt->get_text(0), "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa");
}

TEST(MetadataStoreSavepoint, AGuardStillRollsBackAfterItsHandleMoved) {
  auto opened = MetadataStore::open_in_memory();
  ASSERT_TRUE(opened.ok());
  std::optional<MetadataStore> moved;
  {
    auto sp = opened->savepoint();
    ASSERT_TRUE(sp.ok());
    ASSERT_TRUE(opened->connection().execute_batch("INSERT INTO store_attributes (key, value) VALUES ('k', 'v')").ok());
    moved.emplace(std::move(*opened));
  }
  EXPECT_TRUE(moved->connection().is_autocommit());
  EXPECT_EQ(count(moved->connection(), "SELECT COUNT(*) FROM store_attributes"), 0);

  // And a committed guard keeps its changes the same way.
  {
    auto sp = moved->savepoint();
    ASSERT_TRUE(sp.ok());
    ASSERT_TRUE(moved->connection().execute_batch("INSERT INTO store_attributes (key, value) VALUES ('k', 'v')").ok());
    MetadataStore again = std::move(*moved);
    ASSERT_TRUE(sp->commit().ok());
    EXPECT_TRUE(again.connection().is_autocommit());
    EXPECT_EQ(count(again.connection(), "SELECT COUNT(*) FROM store_attributes"), 1);
  }
}

TEST(MetadataStoreCheckpoint, DoesNothingInsideASavepointAndTruncatesAfter) {
  TempDir dir;
  const fs::path path = dir.path() / "cat.sqlite";
  auto store = MetadataStore::open_path(path, false);
  ASSERT_TRUE(store.ok());
  const fs::path wal = dir.path() / "cat.sqlite-wal";
  {
    auto sp = store->savepoint();
    ASSERT_TRUE(sp.ok());
    ASSERT_TRUE(store->connection().execute_batch("INSERT INTO store_attributes (key, value) VALUES ('k', 'v')").ok());
    ASSERT_TRUE(store->checkpoint().ok());
    ASSERT_TRUE(sp->commit().ok());
  }
  ASSERT_TRUE(fs::exists(wal));
  EXPECT_GT(fs::file_size(wal), 0u);
  ASSERT_TRUE(store->checkpoint().ok());
  EXPECT_EQ(fs::file_size(wal), 0u);
}

TEST(MetadataStoreCheckpoint, ABlockedCheckpointIsAnError) {
  TempDir dir;
  const fs::path path = dir.path() / "cat.sqlite";
  auto store = MetadataStore::open_path(path, false);
  ASSERT_TRUE(store.ok());
  ASSERT_TRUE(store->connection().set_busy_timeout(0).ok());
  ASSERT_TRUE(store->set_generation("aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa").ok());

  // Another connection in the middle of a read keeps the log in use.
  Connection reader = raw_open(path);
  ASSERT_TRUE(reader.execute_batch("BEGIN").ok());
  EXPECT_EQ(count(reader, "SELECT COUNT(*) FROM catalog_identity"), 1);

  auto st = store->checkpoint();
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().kind(), ErrorKind::Sqlite);
  EXPECT_EQ(st.error().code() & 0xff, SQLITE_BUSY);

  ASSERT_TRUE(reader.execute_batch("COMMIT").ok());
  EXPECT_TRUE(store->checkpoint().ok());
}

TEST(MetadataStoreBackup, CopiesToExactlyTheNamedFile) {
  TempDir dir;
  auto store = MetadataStore::open_in_memory();
  ASSERT_TRUE(store.ok());
  ASSERT_TRUE(store->set_generation("cccccccccccccccccccccccccccccccc").ok());

  // Every character a URI would read specially stays part of the file name.
  const fs::path target = dir.path() / "a#b%c?d\\e f.sqlite";
  ASSERT_TRUE(store->backup_to(target).ok());
  ASSERT_TRUE(fs::exists(target));
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
  {
    Connection copy = raw_open(target);
    EXPECT_EQ(count(copy, "SELECT COUNT(*) FROM catalog_identity"), 1);
  }

  // SQLite refuses to overwrite a database.
  auto again = store->backup_to(target);
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().kind(), ErrorKind::Sqlite);

  auto bad = store->backup_to(dir.path() / std::string("copy\xfe.sqlite"));
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().kind(), ErrorKind::InvalidParameter);

  // A relative name that reads like a URI is still a file name.
  {
    ScopedCwd cwd(dir.path());
    auto uri_like = store->backup_to("file:copy.sqlite?mode=memory");
    ASSERT_TRUE(uri_like.ok()) << uri_like.error().message();
  }
  EXPECT_TRUE(fs::exists(dir.path() / "file:copy.sqlite?mode=memory"));
}

TEST(MetadataStoreBackup, AllowedOnAReadOnlyHandle) {
  TempDir dir;
  const fs::path path = dir.path() / "cat.sqlite";
  ASSERT_TRUE(MetadataStore::open_path(path, false).ok());
  auto store = MetadataStore::open_path(path, true);
  ASSERT_TRUE(store.ok());
  ASSERT_TRUE(store->backup_to(dir.path() / "copy.sqlite").ok());
  auto copy = MetadataStore::open_path(dir.path() / "copy.sqlite", true);
  EXPECT_TRUE(copy.ok());
}

// Builds a rollback-journal catalogue and holds an exclusive lock on it, so that an ordinary
// read-only open cannot read it and the immutable fallback is taken.
class LockedCatalog {
 public:
  explicit LockedCatalog(const fs::path& path) {
    Connection conn = raw_open(path);
    EXPECT_TRUE(conn.execute_batch("PRAGMA journal_mode=DELETE; CREATE TABLE marker (v TEXT); "
                                   "INSERT INTO marker VALUES ('the named file')")
                    .ok());
    holder_ = raw_open(path);
    EXPECT_TRUE(holder_.execute_batch("BEGIN EXCLUSIVE").ok());
  }

 private:
  Connection holder_;
};

TEST(OpenReadOnly, FallsBackToAnImmutableUriThatReachesTheSameFile) {
  TempDir dir;
  // A decoy where an unescaped '#' would cut the name short.
  {
    Connection decoy = raw_open(dir.path() / "a");
    ASSERT_TRUE(decoy.execute_batch("CREATE TABLE marker (v TEXT); INSERT INTO marker VALUES ('decoy')").ok());
  }
  const fs::path path = dir.path() / "a#b%c?d\\e f.sqlite";
  LockedCatalog locked(path);

  auto conn = open_read_only(path);
  ASSERT_TRUE(conn.ok()) << conn.error().message();
  auto stmt = conn->prepare("SELECT v FROM marker");
  ASSERT_TRUE(stmt.ok());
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
  EXPECT_EQ(conn.error().kind(), ErrorKind::Sqlite);
  EXPECT_EQ(conn.error().code() & 0xff, SQLITE_BUSY);
}

TEST(OpenReadOnly, NoFallbackBesideARollbackJournal) {
  TempDir dir;
  const fs::path path = dir.path() / "cat.sqlite";
  {
    Connection conn = raw_open(path);
    ASSERT_TRUE(conn.execute_batch("PRAGMA journal_mode=DELETE; CREATE TABLE marker (v TEXT); "
                                   "INSERT INTO marker VALUES ('committed')")
                    .ok());
  }
  // A writer in the middle of a transaction: its journal holds the pages it has changed, and an
  // immutable read of the main file alone could see them half written.
  Connection writer = raw_open(path);
  ASSERT_TRUE(writer.execute_batch("BEGIN EXCLUSIVE; INSERT INTO marker VALUES ('pending')").ok());
  ASSERT_TRUE(fs::exists(dir.path() / "cat.sqlite-journal"));

  auto conn = open_read_only(path);
  ASSERT_FALSE(conn.ok());
  EXPECT_EQ(conn.error().kind(), ErrorKind::Sqlite);
  EXPECT_EQ(conn.error().code() & 0xff, SQLITE_BUSY);

  // Once the writer is done, an ordinary read-only open serves the file.
  ASSERT_TRUE(writer.execute_batch("COMMIT").ok());
  auto after = open_read_only(path);
  ASSERT_TRUE(after.ok()) << after.error().message();
  EXPECT_EQ(count(*after, "SELECT COUNT(*) FROM marker"), 2);
}

TEST(OpenReadOnly, ReadsACurrentCatalogWithoutChangingIt) {
  TempDir dir;
  const fs::path path = dir.path() / "cat.sqlite";
  {
    auto store = MetadataStore::open_path(path, false);
    ASSERT_TRUE(store.ok());
    ASSERT_TRUE(store->set_generation("dddddddddddddddddddddddddddddddd").ok());
    ASSERT_TRUE(store->checkpoint().ok());
  }
  const std::string before = file_bytes(path);
  {
    auto store = MetadataStore::open_path(path, true);
    ASSERT_TRUE(store.ok()) << store.error().message();
    EXPECT_EQ(count(store->connection(), "SELECT COUNT(*) FROM catalog_identity"), 1);
  }
  EXPECT_EQ(file_bytes(path), before);
}

}  // namespace
}  // namespace vellumar::metadata
