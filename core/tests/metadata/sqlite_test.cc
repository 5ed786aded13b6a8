/*
 * Exercises the SQLite wrapper: Connection and Statement with their checked column reads, the
 * per-connection statement cache, the Savepoint guard, the helpers that turn a path into a file
 * name or an immutable URI, and how failures carry SQLite's code, its text, the catalogue's path
 * and the system's cause. Most tests work on a fresh in-memory connection from memory(), while the
 * file tests use a TempDir. Tests that need process-wide limits on file size or address space run
 * that part in a forked child, so the limit and the signal setting end with the child. The
 * allocation test reads a counter from alloc_hooks, and the out-of-memory test lowers SQLite's
 * global heap limit and restores it before any assertion.
 */
#include "metadata/sqlite.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <malloc.h>
#include <sys/resource.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "storage/alloc_hooks.h"
#include "support/assert_ok.h"
#include "support/child.h"

#include "support/temp_dir.h"

namespace vellumar::metadata {
namespace {

namespace fs = std::filesystem;
using test_support::ScopedCwd;
using test_support::TempDir;

// A new in-memory connection for tests that need no file on disk.
Connection memory() {
  auto conn = Connection::open_in_memory();
  VELLUMAR_EXPECT_OK(conn);
  return std::move(conn).value();
}

TEST(SqliteStatement, BindsAndReadsEveryValueKind) {
  Connection conn = memory();
  VELLUMAR_ASSERT_OK(conn.execute_batch("CREATE TABLE t (v)"));
  // One value of each SQLite class, plus edge cases. The integer is one past -2^53, so it
  // round-trips exactly only when stored as a true integer. The text is multibyte UTF-8, the blob
  // holds 0x00 and 0xff, and an empty blob and an empty string are included.
  const std::vector<SqlValue> values = {
      SqlValue(std::monostate{}), SqlValue(int64_t{-9007199254740993}), SqlValue(0.5),
      SqlValue(std::string("caf\xc3\xa9")), SqlValue(Blob{{0x00, 0xff, 0x10}}),
      // An empty blob must stay a BLOB, not turn into NULL.
      SqlValue(Blob{}), SqlValue(std::string())};
  for (const SqlValue& v : values) {
    const SqlValue params[] = {v};
    VELLUMAR_ASSERT_OK(conn.execute("INSERT INTO t (v) VALUES (?1)", params));
  }
  auto stmt = conn.prepare("SELECT v, typeof(v) FROM t ORDER BY rowid");
  VELLUMAR_ASSERT_OK(stmt);
  std::vector<SqlValue> read;
  std::vector<std::string> classes;
  for (;;) {
    auto row = stmt->step();
    VELLUMAR_ASSERT_OK(row);
    if (!*row) break;
    read.push_back(stmt->get_value(0));
    classes.push_back(*stmt->get_text(1));
  }
  // Read back untyped, each value must equal what was bound. typeof shows the empty blob stayed a
  // blob and the empty string stayed text, not NULL.
  EXPECT_EQ(read, values);
  EXPECT_EQ(classes, (std::vector<std::string>{"null", "integer", "real", "text", "blob", "blob", "text"}));
}

TEST(SqliteStatement, CheckedReadsNameTheColumnOnAClassMismatch) {
  Connection conn = memory();
  auto stmt = conn.prepare("SELECT 'x' AS label, 7 AS n, NULL AS gone, 2.5 AS r");
  VELLUMAR_ASSERT_OK(stmt);
  ASSERT_TRUE(*stmt->step());

  auto as_int = stmt->get_int64(0);
  ASSERT_FALSE(as_int.ok());
  VELLUMAR_EXPECT_ERROR_KIND(ErrorKind::Sqlite, as_int);
  // A checked read of the wrong class fails with a message naming the stored class, the column
  // index and the column's alias.
  EXPECT_EQ(as_int.error().message(), "sqlite error: Invalid column type Text at index: 0, name: label");

  EXPECT_EQ(*stmt->get_double(1), 7.0);  // an INTEGER reads as a float
  EXPECT_FALSE(stmt->get_text(1).ok());
  // NULL fails the plain getters but reads as nullopt through the opt variants.
  EXPECT_FALSE(stmt->get_int64(2).ok());
  EXPECT_EQ(*stmt->get_opt_int64(2), std::nullopt);
  EXPECT_EQ(*stmt->get_opt_text(2), std::nullopt);
  EXPECT_FALSE(stmt->get_blob(3).ok());
  EXPECT_FALSE(stmt->get_int64(3).ok());

  // conversion_error builds the same message shape directly, with the caller's detail after the
  // index.
  EXPECT_EQ(conversion_error(ColumnType::Text, 20, "bad").message(),
            "sqlite error: Conversion error from type Text at index: 20, bad");
}

TEST(SqliteStatement, TextThatIsNotUtf8IsAConversionError) {
  Connection conn = memory();
  // The first two columns are casts whose bytes the UTF-8 check rejects; the third is valid text
  // for comparison.
  auto stmt = conn.prepare("SELECT CAST(X'61ff62' AS TEXT), CAST(X'eda080' AS TEXT), 'caf\xc3\xa9'");
  VELLUMAR_ASSERT_OK(stmt);
  ASSERT_TRUE(*stmt->step());
  for (int index : {0, 1}) {
    auto text = stmt->get_text(index);
    ASSERT_FALSE(text.ok());
    EXPECT_EQ(text.error().message(),
              "sqlite error: Conversion error from type Text at index: " + std::to_string(index) + ", invalid UTF-8 text");
    EXPECT_FALSE(stmt->get_opt_text(index).ok());
  }
  EXPECT_EQ(*stmt->get_text(2), "caf\xc3\xa9");
  // The untyped read reports the bytes as they are.
  EXPECT_EQ(stmt->get_value(0), SqlValue(std::string("a\xff" "b")));
  EXPECT_FALSE(is_valid_utf8("\xc0\x80"));  // overlong
  EXPECT_FALSE(is_valid_utf8("\xf4\x90\x80\x80"));  // above U+10FFFF
  EXPECT_TRUE(is_valid_utf8("\xf0\x9f\x98\x80"));
}

TEST(SqliteConnection, FailuresCarrySqliteCodeAndMessage) {
  Connection conn = memory();
  // A syntax error comes back as ErrorKind::Sqlite, with SQLITE_ERROR and SQLite's own text.
  auto bad = conn.prepare("SELEC 1");
  ASSERT_FALSE(bad.ok());
  VELLUMAR_EXPECT_ERROR_KIND(ErrorKind::Sqlite, bad);
  EXPECT_EQ(bad.error().code(), SQLITE_ERROR);
  EXPECT_NE(bad.error().text().find("syntax error"), std::string::npos);

  VELLUMAR_ASSERT_OK(conn.execute_batch("CREATE TABLE u (k INTEGER PRIMARY KEY, v TEXT UNIQUE)"));
  const SqlValue row[] = {SqlValue(int64_t{1}), SqlValue(std::string("a"))};
  VELLUMAR_ASSERT_OK(conn.execute("INSERT INTO u (k, v) VALUES (?1, ?2)", row));
  // Only the first parameter is bound through the one-element span, so k repeats with a new v. The
  // primary key, not the unique column, refuses the row, and the error carries the extended code.
  auto dup_key = conn.execute("INSERT INTO u (k, v) VALUES (?1, 'b')", std::span(row, 1));
  ASSERT_FALSE(dup_key.ok());
  EXPECT_EQ(dup_key.error().code(), SQLITE_CONSTRAINT_PRIMARYKEY);
  const SqlValue other[] = {SqlValue(int64_t{2}), SqlValue(std::string("a"))};
  auto dup_value = conn.execute("INSERT INTO u (k, v) VALUES (?1, ?2)", other);
  ASSERT_FALSE(dup_value.ok());
  EXPECT_EQ(dup_value.error().code(), SQLITE_CONSTRAINT_UNIQUE);

  // A second statement would be silently dropped by a plain prepare.
  EXPECT_FALSE(conn.prepare("SELECT 1; DELETE FROM u").ok());
  // Whitespace after the final semicolon is not a second statement, so this prepares.
  VELLUMAR_EXPECT_OK(conn.prepare("SELECT 1;  "));
  EXPECT_EQ(*conn.query_int64("SELECT COUNT(*) FROM u"), 1);
  // A query that finds no row gives nullopt, not an error.
  EXPECT_EQ(*conn.query_int64("SELECT k FROM u WHERE k = 99"), std::nullopt);
}

// Runs `body` in a forked child under a file-size limit of `limit` bytes (SIGXFSZ ignored, so
// that a write past it fails with EFBIG, as on a full disk); what it returned.
std::string under_size_limit(rlim_t limit, const std::function<std::string()>& body) {
  return test_support::text_from_child([&] {
    ::signal(SIGXFSZ, SIG_IGN);
    // Only the soft limit is lowered; the hard limit stays unlimited.
    rlimit lim{limit, RLIM_INFINITY};
    ::setrlimit(RLIMIT_FSIZE, &lim);
    return body();
  });
}

TEST(SqliteConnection, FailuresOfAFileNameItAndTheirCause) {
  TempDir dir("sqlite-named");
  const fs::path db = dir.file("c.sqlite");
  {
    auto conn = Connection::open(db.string(), kOpenWritable);
    VELLUMAR_ASSERT_OK(conn);
    VELLUMAR_ASSERT_OK(conn->execute_batch("CREATE TABLE t (v); INSERT INTO t (v) VALUES (1)"));
  }
  const fs::path junk = dir.file("junk.sqlite");
  std::ofstream(junk) << std::string(4096, 'j');
  // Opens the file with the given flags and runs sql. It returns the open's error message, the
  // run's error message, or "ran" when both succeed, so every case compares a single string.
  auto first_error = [](const fs::path& file, int flags, const char* sql) -> std::string {
    auto conn = Connection::open(file.string(), flags);
    if (!conn.ok()) return conn.error().message();
    Status st = conn->execute_batch(sql);
    return st.ok() ? "ran" : st.error().message();
  };
  struct Case {
    const char* what;
    std::function<std::string()> run;
    std::string expected;  // the whole message
  };
  // Each expected message reads: sqlite error, "the catalog" and the path, SQLite's text, and for
  // system failures the OS description with its errno in parentheses.
  const Case cases[] = {
      {"a file that is no database", [&] { return first_error(junk, kOpenReadOnly, "SELECT * FROM t"); },
       "sqlite error: the catalog " + junk.string() + ": file is not a database"},
      {"a file in a missing folder", [&] { return first_error(dir.file("no/c.sqlite"), kOpenWritable, "SELECT 1"); },
       "sqlite error: the catalog " + dir.file("no/c.sqlite").string() +
           ": unable to open database file (No such file or directory, os error 2)"},
      {"a write through a read-only connection",
       [&] { return first_error(db, kOpenReadOnly, "INSERT INTO t (v) VALUES (2)"); },
       "sqlite error: the catalog " + db.string() + ": attempt to write a readonly database"},
      {"a write past the file-size limit",
       [&] {
         // The limit is one byte over the file's current size, so writing a 100000-byte blob
         // cannot fit and fails with EFBIG, which appears as os error 27.
         return under_size_limit(fs::file_size(db) + 1, [&] {
           return first_error(db, kOpenWritable, "INSERT INTO t (v) VALUES (zeroblob(100000))");
         });
       },
       "sqlite error: the catalog " + db.string() +
           ": disk I/O error: the file reached the largest size the system allows it (File too large, os error 27)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.run(), c.expected);
  }
}

TEST(SqliteStatementCache, ReusesByTextAndEvictsLeastRecentlyUsed) {
  Connection conn = memory();
  // With a capacity of 2, a third distinct text evicts the least recently used entry.
  conn.set_statement_cache_capacity(2);
  sqlite3_stmt* first_a = nullptr;
  {
    auto a = conn.prepare_cached("SELECT 1");
    VELLUMAR_ASSERT_OK(a);
    // The raw handle is kept to show that later hits return this same prepared statement, not a
    // new one.
    first_a = (*a)->raw();
    ASSERT_TRUE(*(*a)->step());
  }
  // Leaving the scope hands the statement back to the cache, so one entry remains.
  EXPECT_EQ(conn.cached_statement_count(), 1u);
  {
    auto again = conn.prepare_cached("SELECT 1");
    VELLUMAR_ASSERT_OK(again);
    EXPECT_EQ((*again)->raw(), first_a);
    // Handed back reset: it runs from the start again.
    ASSERT_TRUE(*(*again)->step());
    EXPECT_EQ(*(*again)->get_int64(0), 1);
  }
  { auto b = conn.prepare_cached("SELECT 2"); }
  { auto a = conn.prepare_cached("SELECT 1"); }  // "SELECT 2" is now the least recently used
  { auto c = conn.prepare_cached("SELECT 3"); }
  EXPECT_EQ(conn.cached_statement_count(), 2u);
  {
    auto a = conn.prepare_cached("SELECT 1");
    // "SELECT 1" survived because it was used after "SELECT 2", and it still holds the first
    // handle.
    EXPECT_EQ((*a)->raw(), first_a);
  }
  EXPECT_EQ(conn.statement_cache_capacity(), 2u);
}

TEST(SqliteStatementCache, NestedUseOfOneTextAndStatementsOutlivingTheConnection) {
  Connection conn = memory();
  VELLUMAR_ASSERT_OK(conn.execute_batch("CREATE TABLE t (v INTEGER); INSERT INTO t VALUES (1), (2);"));
  {
    auto outer = conn.prepare_cached("SELECT v FROM t ORDER BY v");
    ASSERT_TRUE(*(*outer)->step());
    // The same text is asked for while the outer statement is checked out mid-iteration, so a
    // separate statement is made. The two then step independently: inner starts at 1 while outer
    // moves on to 2.
    auto inner = conn.prepare_cached("SELECT v FROM t ORDER BY v");
    VELLUMAR_ASSERT_OK(inner);
    EXPECT_NE((*inner)->raw(), (*outer)->raw());
    ASSERT_TRUE(*(*inner)->step());
    EXPECT_EQ(*(*inner)->get_int64(0), 1);
    ASSERT_TRUE(*(*outer)->step());
    EXPECT_EQ(*(*outer)->get_int64(0), 2);
  }
  // Once both are handed back, the cache holds one entry for that text.
  EXPECT_EQ(conn.cached_statement_count(), 1u);

  // The survivor is still held when its connection is moved into a scope and destroyed there, so
  // it outlives the connection.
  auto survivor = conn.prepare_cached("SELECT 42");
  VELLUMAR_ASSERT_OK(survivor);
  { Connection gone = std::move(conn); }
  // Dropping the statement after its connection only finalizes it.
}

TEST(SqliteSavepoint, RollsBackUnlessCommittedAndNests) {
  Connection conn = memory();
  VELLUMAR_ASSERT_OK(conn.execute_batch("CREATE TABLE t (v INTEGER)"));
  auto count = [&] { return conn.query_int64("SELECT COUNT(*) FROM t")->value(); };
  {
    // A guard dropped without commit rolls back. With no outer transaction, the connection returns
    // to autocommit.
    auto sp = Savepoint::begin(conn);
    VELLUMAR_ASSERT_OK(sp);
    VELLUMAR_ASSERT_OK(conn.execute_batch("INSERT INTO t VALUES (1)"));
  }
  EXPECT_EQ(count(), 0);
  EXPECT_TRUE(conn.is_autocommit());
  {
    auto outer = Savepoint::begin(conn);
    VELLUMAR_ASSERT_OK(conn.execute_batch("INSERT INTO t VALUES (1)"));
    {
      // The uncommitted inner guard undoes only its own insert of 2.
      auto inner = Savepoint::begin(conn);
      VELLUMAR_ASSERT_OK(conn.execute_batch("INSERT INTO t VALUES (2)"));
    }
    EXPECT_EQ(count(), 1);  // only the inner level was undone
    {
      auto inner = Savepoint::begin(conn);
      VELLUMAR_ASSERT_OK(conn.execute_batch("INSERT INTO t VALUES (3)"));
      // Committing the inner guard releases it into the still-open outer one, so autocommit stays
      // off until the outer commit.
      VELLUMAR_ASSERT_OK(inner->commit());
    }
    EXPECT_FALSE(conn.is_autocommit());
    VELLUMAR_ASSERT_OK(outer->commit());
  }
  EXPECT_EQ(count(), 2);
  EXPECT_TRUE(conn.is_autocommit());

  // Inside a named savepoint of the caller's own, a committed guard only merges into it.
  VELLUMAR_ASSERT_OK(conn.execute_batch("SAVEPOINT txn_level_1"));
  {
    auto sp = Savepoint::begin(conn);
    VELLUMAR_ASSERT_OK(conn.execute_batch("INSERT INTO t VALUES (4)"));
    VELLUMAR_ASSERT_OK(sp->commit());
  }
  EXPECT_EQ(count(), 3);
  // Rolling back the caller's savepoint also undoes the guard's committed insert of 4, taking the
  // count from 3 back to 2.
  VELLUMAR_ASSERT_OK(conn.execute_batch("ROLLBACK TO txn_level_1; RELEASE txn_level_1"));
  EXPECT_EQ(count(), 2);
}

TEST(SqlitePaths, PlainFileNames) {
  struct Case {
    std::string path;
    std::string expected;
  };
  // Paths that SQLite could read as a URI or as its special in-memory name get a ./ prefix so they
  // open as plain files. Other paths pass through unchanged, including those with #, %, ? and
  // backslash.
  const Case cases[] = {
      {"cat.sqlite", "cat.sqlite"},
      {"/data/cat.sqlite", "/data/cat.sqlite"},
      {"file:cat.sqlite?mode=memory", "./file:cat.sqlite?mode=memory"},
      {":memory:", "./:memory:"},
      {"dir/file:x", "dir/file:x"},
      {"/tmp/a#b%c?d\\e", "/tmp/a#b%c?d\\e"},
  };
  for (const Case& c : cases) {
    auto name = file_name_for_path(c.path);
    VELLUMAR_ASSERT_OK(name) << c.path;
    EXPECT_EQ(*name, c.expected) << c.path;
  }
}

TEST(SqlitePaths, ImmutableUrisEscapeEveryReservedCharacter) {
  struct Case {
    std::string path;
    std::string expected;
  };
  const Case cases[] = {
      {"a#b%c?d", "file:a%23b%25c%3fd?immutable=1"},
      {"/x/back\\slash", "file:///x/back%5cslash?immutable=1"},
      {"/x/a b&c=d;e", "file:///x/a%20b%26c%3dd%3be?immutable=1"},
      {"//net/share", "file:////net/share?immutable=1"},
      {"/x/caf\xc3\xa9", "file:///x/caf%c3%a9?immutable=1"},
  };
  for (const Case& c : cases) {
    auto uri = immutable_uri_for_path(c.path);
    VELLUMAR_ASSERT_OK(uri) << c.path;
    EXPECT_EQ(*uri, c.expected) << c.path;
  }
}

TEST(SqlitePaths, RefusesPathsThatNameNoSingleFile) {
  // Both helpers refuse each of these as InvalidParameter: the empty path, an embedded NUL, and
  // byte strings that the UTF-8 check rejects.
  const std::string bad[] = {std::string(), std::string("a\0b", 3), std::string("cat\xff.sqlite"),
                             std::string("\xc0\xaf"), std::string("\xed\xa0\x80")};
  for (const std::string& p : bad) {
    auto name = file_name_for_path(p);
    ASSERT_FALSE(name.ok());
    VELLUMAR_EXPECT_ERROR_KIND(ErrorKind::InvalidParameter, name);
    auto uri = immutable_uri_for_path(p);
    ASSERT_FALSE(uri.ok());
    VELLUMAR_EXPECT_ERROR_KIND(ErrorKind::InvalidParameter, uri);
  }
}

TEST(SqlitePaths, APathBeginningWithFileIsAFileName) {
  TempDir dir;
  {
    ScopedCwd cwd(dir.path());
    // Inside a scratch working directory, the URI-looking name must open and create a file whose
    // name is that literal text.
    auto name = file_name_for_path("file:cat.sqlite?mode=memory");
    VELLUMAR_ASSERT_OK(name);
    auto conn = Connection::open(*name, kOpenWritable);
    VELLUMAR_ASSERT_OK(conn);
    VELLUMAR_ASSERT_OK(conn->execute_batch("CREATE TABLE t (v)"));
  }
  EXPECT_TRUE(fs::exists(dir.path() / "file:cat.sqlite?mode=memory"));
}

}  // namespace
// SQLite that cannot allocate (here under its own heap limit) reports running out of memory,
// and the connection works again once memory is back.
// Undoing a savepoint is what its destructor does: it builds no statement text and allocates
// nothing, so that running out of memory there cannot end the process.
TEST(SqliteSavepoint, UndoingOneAllocatesNothing) {
  Connection conn = memory();
  VELLUMAR_ASSERT_OK(conn.execute_batch("CREATE TABLE t (v INTEGER)"));
  // Runs once as the outermost savepoint and once inside another guard; only the nested case
  // leaves a transaction open afterwards.
  for (const bool nested : {false, true}) {
    SCOPED_TRACE(nested ? "nested" : "outermost");
    // Held in optionals so that each guard can be destroyed at a chosen moment through reset.
    std::optional<Result<Savepoint>> outer;
    if (nested) outer.emplace(Savepoint::begin(conn));
    std::optional<Result<Savepoint>> sp(Savepoint::begin(conn));
    VELLUMAR_ASSERT_OK(*sp);
    VELLUMAR_ASSERT_OK(conn.execute_batch("INSERT INTO t VALUES (1)"));
    // The counter is read just before the guard's destructor runs and must be unchanged after it.
    const size_t before = alloc_hooks::allocations.load();
    sp.reset();
    EXPECT_EQ(alloc_hooks::allocations.load(), before);
    EXPECT_EQ(conn.query_int64("SELECT COUNT(*) FROM t")->value(), 0);
    // In the nested case the outer guard is still open, so the connection is not in autocommit.
    EXPECT_EQ(conn.is_autocommit(), !nested);
  }
}

TEST(SqliteConnection, OutOfMemoryIsRunningOutOfMemoryAndTheConnectionGoesOn) {
  Connection conn = memory();
  VELLUMAR_ASSERT_OK(conn.execute_batch("CREATE TABLE t (v)"));
  const sqlite3_int64 before = sqlite3_hard_heap_limit64(-1);
  // The heap limit is set 1024 bytes above current use, so a one-megabyte blob cannot be built.
  // The previous limit, read by passing -1, is restored right after the statement, before any
  // assertion can return early.
  sqlite3_hard_heap_limit64(sqlite3_memory_used() + 1024);
  auto big = conn.execute("INSERT INTO t VALUES (zeroblob(1000000) || 'x')");
  sqlite3_hard_heap_limit64(before);
  ASSERT_FALSE(big.ok());
  EXPECT_TRUE(is_out_of_memory(big.error())) << big.error().debug();
  // The error text must begin with this prefix.
  EXPECT_EQ(big.error().text().rfind("sqlite: out of memory", 0), 0u) << big.error().text();
  // With the limit restored, the same connection writes again.
  VELLUMAR_EXPECT_OK(conn.execute("INSERT INTO t VALUES (1)"));
  auto n = conn.query_int64("SELECT COUNT(*) FROM t");
  VELLUMAR_ASSERT_OK(n);
  EXPECT_EQ(**n, 1);
}

// The index of a write-ahead log (-shm) that the system cannot map for want of address space (an
// RLIMIT_AS, `ulimit -v`): SQLite says "disk I/O error" (SQLITE_IOERR_SHMMAP, errno ENOMEM), which
// is running out of memory, and the connection reads on once there is room.
TEST(SqliteConnection, ALogIndexThatCannotBeMappedForWantOfMemoryIsRunningOutOfMemory) {
  TempDir dir("sqlite-shm-memory");
  const fs::path db = dir.file("c.sqlite");
  {
    auto conn = Connection::open(db.string(), kOpenWritable);
    VELLUMAR_ASSERT_OK(conn);
    // WAL mode stays set in the file, so the later connection reads through a log index.
    VELLUMAR_ASSERT_OK(conn->execute_batch("PRAGMA journal_mode=WAL; CREATE TABLE t (v); INSERT INTO t VALUES (1)"));
  }
  // No -shm file is left behind, so the read in the child has to map a fresh log index.
  ASSERT_FALSE(fs::exists(dir.file("c.sqlite-shm")));
  std::string told;
  // The child returns 0 on success and a distinct code for each step that can go wrong. The parent
  // compares the outcome string with "exit 0" and shows the error text the child reported.
  const std::string how = test_support::in_child_telling(
      [&](std::string* text) {
        auto conn = Connection::open(db.string(), kOpenWritable);
        if (!conn.ok()) return 10;
        // Room in the heap, kept by the allocator, so that SQLite's allocations succeed and the
        // mapping alone meets the limit.
        ::mallopt(M_MMAP_THRESHOLD, 16 << 20);
        ::mallopt(M_TRIM_THRESHOLD, 1 << 30);
        void* room = std::malloc(8 << 20);
        if (room == nullptr) return 11;
        std::memset(room, 1, 8 << 20);
        std::free(room);
        // The first field of statm is the total virtual size in pages; multiplied by the page
        // size, it gives the address space in use right now.
        std::FILE* f = std::fopen("/proc/self/statm", "r");
        unsigned long pages = 0;
        if (f == nullptr || std::fscanf(f, "%lu", &pages) != 1) return 12;
        std::fclose(f);
        rlimit limit{};
        ::getrlimit(RLIMIT_AS, &limit);
        const rlim_t hard = limit.rlim_max;
        // The soft limit equals current use, so a new mapping such as the log index fails, while
        // the heap room kept above serves SQLite's allocations.
        limit.rlim_cur = static_cast<rlim_t>(pages) * static_cast<rlim_t>(::sysconf(_SC_PAGESIZE));
        if (::setrlimit(RLIMIT_AS, &limit) != 0) return 13;
        auto read = conn->query_int64("SELECT count(*) FROM t");
        // The soft limit is raised back to the hard one before the outcome is checked, so the
        // retry has room to map.
        limit.rlim_cur = hard;
        ::setrlimit(RLIMIT_AS, &limit);
        // A successful read means the limit was never met, which is reported as code 2.
        if (read.ok()) return 2;
        *text = read.error().debug();
        if (!is_out_of_memory(read.error())) return 1;
        auto again = conn->query_int64("SELECT count(*) FROM t");
        return again.ok() && *again == std::optional<int64_t>(1) ? 0 : 3;
      },
      &told);
  EXPECT_EQ(how, "exit 0") << told;
  EXPECT_NE(told.find("the system having no memory for it"), std::string::npos) << told;
}

}  // namespace vellumar::metadata
