// A small RAII layer over SQLite's C API for the catalogue: an owned connection with an LRU
// cache of prepared statements, statements with typed bind and column helpers, and a savepoint
// guard that rolls back unless committed. Every SQLite failure becomes TimeSeriesError::sqlite.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <list>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "vellumar/error.h"
#include "vellumar/text.h"

// SQLite's own types, kept opaque here so that <sqlite3.h> stays inside the catalogue's sources.
struct sqlite3;
struct sqlite3_stmt;

namespace vellumar::metadata {

// A BLOB value. Kept apart from text so that a bound hash is never stored as TEXT.
struct Blob {
  std::vector<uint8_t> bytes;
  bool operator==(const Blob&) const = default;
};

// A value bound to a placeholder: NULL, a 64-bit integer, a float, text or a blob.
using SqlValue = std::variant<std::monostate, int64_t, double, std::string, Blob>;

// The storage class of a column value.
enum class ColumnType { Null, Integer, Real, Text, Blob };

// "Null", "Integer", "Real", "Text", "Blob".
const char* column_type_name(ColumnType type);

// Errors in the forms the catalogue reports them. `code` is SQLite's extended result code;
// SQLITE_NOMEM is running out of memory (`out_of_memory`, "sqlite: " and the message).
TimeSeriesError sqlite_error(int code, std::string message);
// The current error of a connection (its extended code and message), naming its database file.
TimeSeriesError sqlite_error(sqlite3* db);
// The failure `code` with SQLite's text `message`, met on the database file `file`.
TimeSeriesError sqlite_error(int code, std::string message, std::string_view file);
// Whether `error` is SQLite's answer that a connection which may not write the write-ahead log's
// index (its file is another user's to read only) found the index not ready for it: another
// connection made the index file and has not built it yet (SQLITE_READONLY_RECOVERY), or SQLite
// could not take the index up without writing it (SQLITE_READONLY_CANTINIT, _CANTLOCK). A
// connection that may write the index builds it at its first read; a new connection of this one
// then finds it built, or, once nobody has it open, reads the log without it.
bool is_log_index_wait(const TimeSeriesError& error);
// Whether SQLite's extended result code `code` is one of those is_log_index_wait knows.
bool is_log_index_code(int code);
// How long a catalogue connection waits for another connection's lock (its busy timeout), and
// for the log's index that another connection is to build.
inline constexpr int kBusyTimeoutMs = 5000;
// Before the next try of a connection that found the log's index not ready for it, after `tried`
// tries (1 or more): sleeps a pause, spaced as SQLite's busy handler spaces its own, and answers
// true; once the tries that fit in kBusyTimeoutMs are spent, answers false at once. Whether to
// try again is SQLite's answer; this bounds how often.
bool wait_for_log_index(int tried);
// Whether `error` is SQLite's answer that another connection kept a lock past the wait
// (SQLITE_BUSY or SQLITE_LOCKED, with their extended codes), or kept the log's index unready for
// a connection that may not write it past the tries (is_log_index_wait).
bool is_lock_wait(const TimeSeriesError& error);
// The system's errno that SQLite met where it failed to open, read or write a file (a failure
// SQLITE_CANTOPEN, SQLITE_IOERR or SQLITE_FULL, whose text says it); 0 when it says none.
int system_error_of(const TimeSeriesError& error);
// "Invalid column type {found} at index: {index}, name: {name}".
TimeSeriesError invalid_column_type(ColumnType found, int index, std::string_view name);
// "Conversion error from type {type} at index: {index}, {message}".
TimeSeriesError conversion_error(ColumnType type, int index, std::string_view message);

class Connection;

// A prepared statement. Placeholders are numbered from 1, columns from 0. Move-only; it must
// not outlive the connection that prepared it.
class Statement {
 public:
  Statement() = default;
  Statement(Statement&& other) noexcept;
  Statement& operator=(Statement&& other) noexcept;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  ~Statement();

  bool valid() const { return stmt_ != nullptr; }

  Status bind_null(int index);
  Status bind_int64(int index, int64_t value);
  Status bind_double(int index, double value);
  Status bind_text(int index, std::string_view text);
  Status bind_blob(int index, std::span<const uint8_t> bytes);
  Status bind_value(int index, const SqlValue& value);
  // Binds values[i] to placeholder i + 1.
  Status bind_all(std::span<const SqlValue> values);

  // Advances: true when a row is ready, false when the statement has finished.
  Result<bool> step();
  // Steps until the statement finishes, discarding any rows.
  Status run();
  // Makes the statement ready to run again and clears its bindings.
  void reset();

  std::string column_name(int index) const;
  ColumnType column_type(int index) const;
  bool column_is_null(int index) const { return column_type(index) == ColumnType::Null; }

  // Checked reads: a value of another storage class fails with `invalid_column_type`, a text
  // that is not valid UTF-8 with `conversion_error`. get_double also accepts an INTEGER. The
  // `opt` forms read NULL as nothing.
  Result<int64_t> get_int64(int index) const;
  Result<double> get_double(int index) const;
  Result<std::string> get_text(int index) const;
  Result<std::vector<uint8_t>> get_blob(int index) const;
  Result<std::optional<int64_t>> get_opt_int64(int index) const;
  Result<std::optional<std::string>> get_opt_text(int index) const;
  Result<std::optional<std::vector<uint8_t>>> get_opt_blob(int index) const;
  // The column as whatever value it holds.
  SqlValue get_value(int index) const;

  sqlite3_stmt* raw() const { return stmt_; }

 private:
  friend class Connection;
  Statement(sqlite3* db, sqlite3_stmt* stmt) : db_(db), stmt_(stmt) {}
  Status check_bind(int rc);
  Result<std::string_view> text_view(int index) const;

  sqlite3* db_ = nullptr;
  sqlite3_stmt* stmt_ = nullptr;
};

namespace detail {
// The connection's state, kept at a fixed address so that statements borrowed from the cache
// can find their way back after the Connection value has moved.
struct ConnectionState;
}  // namespace detail

// A statement borrowed from the connection's cache; it goes back (reset, bindings cleared)
// when this handle is dropped. Use it like a pointer to the Statement.
class CachedStatement {
 public:
  CachedStatement(CachedStatement&& other) noexcept;
  CachedStatement& operator=(CachedStatement&& other) noexcept;
  CachedStatement(const CachedStatement&) = delete;
  CachedStatement& operator=(const CachedStatement&) = delete;
  ~CachedStatement();

  Statement* operator->() { return &stmt_; }
  Statement& operator*() { return stmt_; }
  Statement& get() { return stmt_; }

 private:
  friend class Connection;
  CachedStatement(std::weak_ptr<detail::ConnectionState> owner, std::string sql, Statement stmt)
      : owner_(std::move(owner)), sql_(std::move(sql)), stmt_(std::move(stmt)) {}
  void give_back();

  // Weak, so that a statement dropped after its connection is simply finalized.
  std::weak_ptr<detail::ConnectionState> owner_;
  std::string sql_;
  Statement stmt_;
};

// Open flags the catalogue uses. Plain paths are opened without URI interpretation; only the
// immutable read-only fallback passes a URI, which this layer builds itself.
// SQLite's SQLITE_OPEN_* values, spelled out (sqlite.cc checks them against <sqlite3.h>).
inline constexpr int kOpenReadOnlyFlag = 0x00000001;
inline constexpr int kOpenUriFlag = 0x00000040;
inline constexpr int kOpenWritable = 0x00000002 | 0x00000004 | 0x00008000;  // READWRITE | CREATE | NOMUTEX
inline constexpr int kOpenReadOnly = kOpenReadOnlyFlag;
inline constexpr int kOpenReadOnlyUri = kOpenReadOnlyFlag | kOpenUriFlag;

// The capacity of the prepared-statement cache.
inline constexpr size_t kStatementCacheCapacity = 64;

// An open SQLite connection with extended result codes on. Move-only; closing happens on drop
// (anything uncommitted is rolled back).
class Connection {
 public:
  Connection();
  Connection(Connection&&) noexcept;
  Connection& operator=(Connection&&) noexcept;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection();

  // Opens `filename` exactly as given to SQLite. Callers that start from a file-system path go
  // through `file_name_for_path` or `immutable_uri_for_path` first.
  static Result<Connection> open(const std::string& filename, int flags);
  // A new, empty, private in-memory database, opened with `kOpenWritable`.
  static Result<Connection> open_in_memory();

  bool is_open() const;
  sqlite3* handle() const;

  // Runs one or more ';'-separated statements that take no parameters.
  Status execute_batch(std::string_view sql);
  // Runs one statement to completion with `params` bound; returns the number of rows changed.
  Result<int64_t> execute(std::string_view sql, std::span<const SqlValue> params = {});
  // The first column of the first row as a signed integer, or nothing when there is no row.
  Result<std::optional<int64_t>> query_int64(std::string_view sql, std::span<const SqlValue> params = {});

  // A fresh statement, finalized when dropped.
  Result<Statement> prepare(std::string_view sql);
  // A statement from the LRU cache keyed by its exact text, prepared on a miss.
  Result<CachedStatement> prepare_cached(std::string_view sql);
  // Changes the cache's capacity, evicting the least recently used statements over it.
  void set_statement_cache_capacity(size_t capacity);
  size_t statement_cache_capacity() const;
  size_t cached_statement_count() const;
  // Finalizes every cached statement (needed before schema changes in some SQLite builds;
  // harmless otherwise).
  void flush_statement_cache();

  Status set_busy_timeout(int milliseconds);
  // True outside any transaction or savepoint.
  bool is_autocommit() const;
  // Whether a database of the connection is in a write transaction: false once SQLite rolled
  // the transaction's changes back, even while the connection stays outside autocommit mode (as
  // after a commit that a full disk refused).
  bool holds_write_transaction() const;
  // Rows changed by the connection's finished INSERT, UPDATE and DELETE statements since it
  // opened.
  int64_t total_changes() const;
  // Begins a write under the savepoint that `savepoint_sql` opens ("SAVEPOINT name"). In
  // autocommit mode that savepoint begins the transaction, and a statement that takes the
  // database's write lock follows at once, before anything is read, waiting the busy timeout for
  // another connection that holds it: SQLite does not wait where a transaction that has read turns
  // into a write one, but refuses at once (SQLITE_BUSY, or SQLITE_BUSY_SNAPSHOT once another
  // connection committed since the read), so a write that reads first (a removal, a check before
  // an insert) would be refused beside any other writer. Releasing that savepoint commits.
  // Inside a transaction only the savepoint opens. Whether this began the transaction.
  Result<bool> begin_write(std::string_view savepoint_sql);
  // Ends whatever transaction the connection is in, every savepoint with it, by a plain
  // ROLLBACK, which writes nothing and so works on a full disk; whether the connection is back
  // in autocommit mode. Until it is, `rollback_owed` says so. Allocates nothing.
  bool end_transaction() noexcept;
  // True after a rollback of a savepoint or a transaction failed and no later `end_transaction`
  // succeeded: the connection still holds changes that must never be committed, so nothing may
  // write through it until they are gone.
  bool rollback_owed() const;
  // Ends the transaction a failed rollback left, before any statement runs: what it holds was
  // never committed, so no read may see it and no write may build on it. The error when the
  // ROLLBACK fails again (for memory, the out-of-memory error).
  Status settle_owed_rollback();
  // Whether the named attached database ("main") is read-only.
  Result<bool> is_read_only(const char* schema = "main") const;
  // The file of the "main" database; empty for an in-memory one.
  std::string file_name() const;
  // The same as SQLite holds it (absolute, symbolic links resolved), and the name of its
  // write-ahead log, each owned by the connection and valid while it is open; null for an
  // in-memory database or a closed connection. Allocate nothing.
  const char* file_name_held() const noexcept;
  const char* log_file_name() const noexcept;
  // Whether the file of the "main" database is no longer at the name the connection opened it
  // by (renamed or removed, or another file put at the name), as SQLite looks now. False for an
  // in-memory database or a closed connection.
  bool file_moved() const;
  int64_t last_insert_rowid() const;
  int64_t changes() const;

 private:
  friend class Savepoint;
  std::shared_ptr<detail::ConnectionState> state_;
};

// A savepoint on a connection under one fixed name, around a write; nested guards nest like SQL
// savepoints. The outermost guard (opened outside any transaction) begins its transaction with
// the write lock held (Connection::begin_write), so that everything the write reads before it
// writes is read under that lock. commit() releases it; dropping it uncommitted undoes it: the outermost guard ends the transaction with a plain
// ROLLBACK, a nested one rolls
// back to its savepoint and releases it, and when that fails ends the whole transaction instead,
// so that no change of a failed write is ever merged into a later commit. The guard shares the
// connection's state rather than pointing at the Connection value, so moving the handle that
// owns the connection never leaves a guard unable to roll back.
class Savepoint {
 public:
  // Refused while the connection owes a rollback (see `Connection::rollback_owed`).
  static Result<Savepoint> begin(Connection& conn);

  Savepoint(Savepoint&& other) noexcept;
  Savepoint& operator=(Savepoint&&) = delete;
  Savepoint(const Savepoint&) = delete;
  Savepoint& operator=(const Savepoint&) = delete;
  ~Savepoint();

  // Releases the savepoint. For the outermost guard that is the commit, and it succeeds only
  // when the connection is back in autocommit mode afterwards.
  Status commit();
  // The guarded connection (the same SQLite connection as the one the guard was opened on).
  Connection& connection() { return conn_; }

 private:
  Savepoint() = default;
  // Runs in the destructor: allocates nothing and throws nothing.
  void rollback_quietly() noexcept;

  Connection conn_;
  bool active_ = false;
  bool outermost_ = false;  // the connection was in autocommit mode when the guard began
};

// The text a file-system path must be to reach exactly that file through SQLite: the path's
// bytes, refused with InvalidParameter when empty, not valid UTF-8 or holding a NUL byte; a
// relative path that SQLite would read as a URI ("file:...") or as the in-memory database
// (":memory:") is prefixed with "./", since this SQLite build reads URIs in every open.
Result<std::string> file_name_for_path(const std::filesystem::path& path);
// "file:" + the path percent-escaped (everything but letters, digits, "-._~/") + "?" + `query`
// (parameters, "name=value" joined by "&"); an absolute path gets an empty authority ("file://")
// so that a leading "//" stays a path. Refuses the same paths as `file_name_for_path`.
Result<std::string> uri_for_path(const std::filesystem::path& path, std::string_view query);
// The URI parameter that keeps a connection from making the database's log: its open of the log
// finds the one that is there or fails (SQLite still makes the log's index where it may).
inline constexpr const char* kLogNotMadeParameter = "vellumar_log_not_made";
// uri_for_path with "immutable=1": SQLite reads the database file alone.
Result<std::string> immutable_uri_for_path(const std::filesystem::path& path);

// The name SQLite's file layer gives the database file at `path` (its full path name, with every
// symbolic link on the way resolved, the file's own name included): the name after which it names
// the file's log, the log's index and its rollback journal, which are therefore beside the file a
// link at `path` leads to, not beside the link. `path` itself where that name cannot be made.
// Throws only std::bad_alloc.
std::filesystem::path name_of_side_files(const std::filesystem::path& path);

// Opens the database file at `path` for writing, never creating it, for a call that made the file
// or is about to put it at a store's name: never through a symbolic link at the file's own name,
// which may have been put there since the call looked. A symbolic link in a folder of the path is
// followed, as every other open follows it: SQLite's no-follow flag refuses a link anywhere in
// the path, so the folder's links are resolved first (storage::resolved_file_path). Every open
// that refuses a link at the name goes through here.
Result<Connection> open_own_file(const std::filesystem::path& path);

}  // namespace vellumar::metadata
