#include "metadata/sqlite.h"

#include <sqlite3.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include "metadata/open_files.h"
#include "metadata/safe_settings.h"
#include "storage/file_path.h"
#include "vellumar/log/log.h"

namespace vellumar::metadata {

static_assert(kOpenReadOnlyFlag == SQLITE_OPEN_READONLY && kOpenUriFlag == SQLITE_OPEN_URI);
static_assert(kOpenWritable == (SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX));

namespace detail {

struct CacheEntry {
  std::string sql;
  Statement stmt;
};

struct ConnectionState {
  sqlite3* db = nullptr;
  // Most recently used first.
  std::list<CacheEntry> cache;
  size_t capacity = kStatementCacheCapacity;
  // A rollback failed and the connection may still hold the changes it was to undo.
  bool rollback_owed = false;
  // Counts the database file as open here; dropped after the connection closed (below).
  OpenFileEntry open_file;

  void trim() {
    while (cache.size() > capacity) cache.pop_back();
  }

  ~ConnectionState() {
    // Statements first: a connection with live statements cannot close.
    cache.clear();
    if (db == nullptr) return;
    // A statement or a copy still running on the connection keeps it, and its file and locks,
    // until it ends: the file then stays counted as open here.
    if (sqlite3_close(db) == SQLITE_BUSY) {
      sqlite3_close_v2(db);
      open_file.keep_counted();
    }
  }
};

}  // namespace detail

namespace {

// The savepoint guard's statements under its one name, written out whole so that undoing a
// savepoint builds no text.
constexpr const char* kSavepointSql = "SAVEPOINT vellumar_catalog_sp";
constexpr const char* kReleaseSql = "RELEASE vellumar_catalog_sp";
constexpr const char* kRollbackToSql = "ROLLBACK TO vellumar_catalog_sp";
constexpr const char* kLogTarget = "vellumar_core::metadata::sqlite";

ColumnType to_column_type(int t) {
  switch (t) {
    case SQLITE_INTEGER: return ColumnType::Integer;
    case SQLITE_FLOAT: return ColumnType::Real;
    case SQLITE_TEXT: return ColumnType::Text;
    case SQLITE_BLOB: return ColumnType::Blob;
    default: return ColumnType::Null;
  }
}

}  // namespace

namespace {

// The path's bytes, once they are known to name one file unambiguously.
Result<std::string> checked_path_text(const std::filesystem::path& path) {
  const std::string& text = path.native();
  if (text.empty()) {
    return TimeSeriesError::invalid_parameter("the catalog path is empty; give the path of a file");
  }
  if (text.find('\0') != std::string::npos) {
    return TimeSeriesError::invalid_parameter("the catalog path holds a NUL byte, which no file name can contain");
  }
  if (!is_valid_utf8(text)) {
    return TimeSeriesError::invalid_parameter(
        "the catalog path is not valid UTF-8; SQLite would open a different file than the one named");
  }
  return text;
}

}  // namespace

const char* column_type_name(ColumnType type) {
  switch (type) {
    case ColumnType::Null: return "Null";
    case ColumnType::Integer: return "Integer";
    case ColumnType::Real: return "Real";
    case ColumnType::Text: return "Text";
    case ColumnType::Blob: return "Blob";
  }
  return "Null";
}

namespace {

// Whether SQLite's failure `code`, the system having said `err` (0: not known), is memory that ran
// out: SQLite's own allocation, or a read, a write, an open or a mapping of the log's index
// (SQLITE_IOERR_SHMMAP) that the system refused for want of memory (ENOMEM, as under an
// address-space limit). The catalogue is as sound as it was.
bool means_out_of_memory(int code, int err) {
  const int primary = code & 0xff;
  return primary == SQLITE_NOMEM || code == SQLITE_IOERR_NOMEM ||
         (err == ENOMEM && (primary == SQLITE_IOERR || primary == SQLITE_CANTOPEN || primary == SQLITE_FULL));
}

}  // namespace

TimeSeriesError sqlite_error(int code, std::string message) {
  if (means_out_of_memory(code, 0)) return out_of_memory("sqlite: " + message);
  return TimeSeriesError::sqlite(code, std::move(message));
}

namespace {

// What comes before the system's errno in the text of a failure (connection_error).
constexpr std::string_view kSystemErrorMark = ", os error ";

// The failure of the connection `db`, whose database file is `file` (empty: in memory), as
// SQLite's text with what that leaves out: which catalogue, and for a failed read, write or open
// the system's cause, a full disk or file-size limit above all.
TimeSeriesError connection_error(sqlite3* db, std::string_view file) {
  const int code = sqlite3_extended_errcode(db);
  if (means_out_of_memory(code, 0)) return sqlite_error(code, sqlite3_errmsg(db));
  std::string text = sqlite3_errmsg(db);
  const int primary = code & 0xff;
  const int err = sqlite3_system_errno(db);
  if (err != 0 && (primary == SQLITE_IOERR || primary == SQLITE_FULL || primary == SQLITE_CANTOPEN)) {
    const std::string said = std::error_code(err, std::system_category()).message();
    if (err == ENOSPC) {
      text += ": the disk is full";
    } else if (err == EFBIG) {
      text += ": the file reached the largest size the system allows it";
    }
    text += " (" + said + std::string(kSystemErrorMark) + std::to_string(err) + ")";
  }
  // The out-of-memory error names the system's errno itself.
  if (means_out_of_memory(code, err)) {
    return out_of_memory("sqlite: " + std::string(sqlite3_errmsg(db)) + ", the system having no memory for it");
  }
  return sqlite_error(code, std::move(text), file);
}

std::string_view main_file(sqlite3* db) {
  const char* name = sqlite3_db_filename(db, "main");
  return name != nullptr ? std::string_view(name) : std::string_view();
}

}  // namespace

TimeSeriesError sqlite_error(int code, std::string message, std::string_view file) {
  if (means_out_of_memory(code, 0) || file.empty()) return sqlite_error(code, std::move(message));
  std::string shown = lossy_utf8(file);
  std::string text = "the catalog " + shown + ": " + message;
  return TimeSeriesError::sqlite(code, std::move(text), std::move(shown));
}

bool is_log_index_code(int code) {
  return code == SQLITE_READONLY_RECOVERY || code == SQLITE_READONLY_CANTINIT || code == SQLITE_READONLY_CANTLOCK;
}

bool is_log_index_wait(const TimeSeriesError& error) {
  return error.is(ErrorKind::Sqlite) && is_log_index_code(error.code());
}

namespace {

// The pauses between tries, the last one repeated.
constexpr int kIndexWaitsMs[] = {1, 2, 5, 10, 15, 20, 25, 25, 25, 50, 50, 100};
constexpr size_t kIndexWaitCount = sizeof kIndexWaitsMs / sizeof kIndexWaitsMs[0];

constexpr int index_wait_ms(int tried) {
  return kIndexWaitsMs[std::min(static_cast<size_t>(tried - 1), kIndexWaitCount - 1)];
}

// The tries whose pauses fit in the busy timeout.
constexpr int index_tries() {
  int tried = 1;
  for (int waited = 0; waited + index_wait_ms(tried) <= kBusyTimeoutMs; ++tried) waited += index_wait_ms(tried);
  return tried;
}

}  // namespace

bool wait_for_log_index(int tried) {
  if (tried < 1 || tried >= index_tries()) return false;
  std::this_thread::sleep_for(std::chrono::milliseconds(index_wait_ms(tried)));
  return true;
}

int system_error_of(const TimeSeriesError& error) {
  if (!error.is(ErrorKind::Sqlite)) return 0;
  const int primary = error.code() & 0xff;
  if (primary != SQLITE_IOERR && primary != SQLITE_FULL && primary != SQLITE_CANTOPEN) return 0;
  // connection_error ends the text with " ({system text}, os error {n})".
  const std::string& text = error.text();
  if (text.empty() || text.back() != ')') return 0;
  const size_t mark = text.rfind(kSystemErrorMark);
  if (mark == std::string::npos) return 0;
  int n = 0;
  for (size_t at = mark + kSystemErrorMark.size(); at + 1 < text.size(); ++at) {
    const char c = text[at];
    if (c < '0' || c > '9' || n > 100000) return 0;
    n = n * 10 + (c - '0');
  }
  return n;
}

bool is_lock_wait(const TimeSeriesError& error) {
  const int primary = error.code() & 0xff;
  return error.is(ErrorKind::Sqlite) && (primary == SQLITE_BUSY || primary == SQLITE_LOCKED || is_log_index_wait(error));
}

TimeSeriesError sqlite_error(sqlite3* db) {
  if (db == nullptr) return sqlite_error(SQLITE_NOMEM, sqlite3_errstr(SQLITE_NOMEM));
  return connection_error(db, main_file(db));
}

TimeSeriesError invalid_column_type(ColumnType found, int index, std::string_view name) {
  return TimeSeriesError::sqlite(SQLITE_MISMATCH, "Invalid column type " + std::string(column_type_name(found)) +
                                                      " at index: " + std::to_string(index) +
                                                      ", name: " + std::string(name));
}

TimeSeriesError conversion_error(ColumnType type, int index, std::string_view message) {
  return TimeSeriesError::sqlite(SQLITE_MISMATCH, "Conversion error from type " +
                                                      std::string(column_type_name(type)) +
                                                      " at index: " + std::to_string(index) + ", " +
                                                      std::string(message));
}

// ---------------------------------------------------------------------------------------------
// Statement

Statement::Statement(Statement&& other) noexcept
    : db_(std::exchange(other.db_, nullptr)), stmt_(std::exchange(other.stmt_, nullptr)) {}

Statement& Statement::operator=(Statement&& other) noexcept {
  if (this != &other) {
    if (stmt_ != nullptr) sqlite3_finalize(stmt_);
    db_ = std::exchange(other.db_, nullptr);
    stmt_ = std::exchange(other.stmt_, nullptr);
  }
  return *this;
}

Statement::~Statement() {
  if (stmt_ != nullptr) sqlite3_finalize(stmt_);
}

Status Statement::check_bind(int rc) {
  if (rc == SQLITE_OK) return {};
  if (rc == SQLITE_RANGE) {
    return TimeSeriesError::sqlite(rc, "bind index out of range for statement: " + std::string(sqlite3_sql(stmt_)));
  }
  return sqlite_error(db_);
}

Status Statement::bind_null(int index) { return check_bind(sqlite3_bind_null(stmt_, index)); }

Status Statement::bind_int64(int index, int64_t value) {
  return check_bind(sqlite3_bind_int64(stmt_, index, value));
}

Status Statement::bind_double(int index, double value) {
  return check_bind(sqlite3_bind_double(stmt_, index, value));
}

Status Statement::bind_text(int index, std::string_view text) {
  // A null pointer would bind NULL; an empty view may carry one.
  const char* data = text.data() != nullptr ? text.data() : "";
  return check_bind(sqlite3_bind_text64(stmt_, index, data, text.size(), SQLITE_TRANSIENT, SQLITE_UTF8));
}

Status Statement::bind_blob(int index, std::span<const uint8_t> bytes) {
  // A zero-length blob still binds as a BLOB (a null pointer would bind NULL).
  static const uint8_t kEmpty = 0;
  const void* data = bytes.empty() ? static_cast<const void*>(&kEmpty) : bytes.data();
  return check_bind(sqlite3_bind_blob64(stmt_, index, data, bytes.size(), SQLITE_TRANSIENT));
}

Status Statement::bind_value(int index, const SqlValue& value) {
  return std::visit(
      [&](const auto& v) -> Status {
        using V = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<V, std::monostate>) return bind_null(index);
        else if constexpr (std::is_same_v<V, int64_t>) return bind_int64(index, v);
        else if constexpr (std::is_same_v<V, double>) return bind_double(index, v);
        else if constexpr (std::is_same_v<V, std::string>) return bind_text(index, v);
        else return bind_blob(index, v.bytes);
      },
      value);
}

Status Statement::bind_all(std::span<const SqlValue> values) {
  if (values.size() > static_cast<size_t>(INT_MAX)) {
    return TimeSeriesError::sqlite(SQLITE_RANGE, "too many values to bind");
  }
  for (size_t i = 0; i < values.size(); ++i) {
    VELLUMAR_RETURN_IF_ERROR(bind_value(static_cast<int>(i) + 1, values[i]));
  }
  return {};
}

Result<bool> Statement::step() {
  for (int tried = 1;; ++tried) {
    const int rc = sqlite3_step(stmt_);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    // Only a step that begins a read meets the log's index unready, before it read anything: the
    // statement starts again once another connection built the index.
    if (!is_log_index_code(sqlite3_extended_errcode(db_)) || !wait_for_log_index(tried)) return sqlite_error(db_);
    (void)sqlite3_reset(stmt_);
  }
}

Status Statement::run() {
  for (;;) {
    VELLUMAR_ASSIGN_OR_RETURN(const bool row, step());
    if (!row) return {};
  }
}

void Statement::reset() {
  if (stmt_ == nullptr) return;
  sqlite3_reset(stmt_);
  sqlite3_clear_bindings(stmt_);
}

std::string Statement::column_name(int index) const {
  const char* name = sqlite3_column_name(stmt_, index);
  return name == nullptr ? std::string() : std::string(name);
}

ColumnType Statement::column_type(int index) const { return to_column_type(sqlite3_column_type(stmt_, index)); }

Result<int64_t> Statement::get_int64(int index) const {
  const ColumnType t = column_type(index);
  if (t != ColumnType::Integer) return invalid_column_type(t, index, column_name(index));
  return static_cast<int64_t>(sqlite3_column_int64(stmt_, index));
}

Result<double> Statement::get_double(int index) const {
  const ColumnType t = column_type(index);
  if (t == ColumnType::Real) return sqlite3_column_double(stmt_, index);
  if (t == ColumnType::Integer) return static_cast<double>(sqlite3_column_int64(stmt_, index));
  return invalid_column_type(t, index, column_name(index));
}

Result<std::string_view> Statement::text_view(int index) const {
  const ColumnType t = column_type(index);
  if (t != ColumnType::Text) return invalid_column_type(t, index, column_name(index));
  const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, index));
  const int n = sqlite3_column_bytes(stmt_, index);
  if (p == nullptr) return std::string_view();
  const std::string_view text(p, static_cast<size_t>(n));
  // Text that is not UTF-8 did not come from this system's writes; refuse it rather than hand
  // on bytes that every later consumer would take for text.
  if (!is_valid_utf8(text)) return conversion_error(ColumnType::Text, index, "invalid UTF-8 text");
  return text;
}

Result<std::string> Statement::get_text(int index) const {
  VELLUMAR_ASSIGN_OR_RETURN(std::string_view v, text_view(index));
  return std::string(v);
}

Result<std::vector<uint8_t>> Statement::get_blob(int index) const {
  const ColumnType t = column_type(index);
  if (t != ColumnType::Blob) return invalid_column_type(t, index, column_name(index));
  const auto* p = static_cast<const uint8_t*>(sqlite3_column_blob(stmt_, index));
  const int n = sqlite3_column_bytes(stmt_, index);
  if (p == nullptr || n <= 0) return std::vector<uint8_t>();
  return std::vector<uint8_t>(p, p + n);
}

Result<std::optional<int64_t>> Statement::get_opt_int64(int index) const {
  if (column_is_null(index)) return std::optional<int64_t>();
  VELLUMAR_ASSIGN_OR_RETURN(int64_t v, get_int64(index));
  return std::optional<int64_t>(v);
}

Result<std::optional<std::string>> Statement::get_opt_text(int index) const {
  if (column_is_null(index)) return std::optional<std::string>();
  VELLUMAR_ASSIGN_OR_RETURN(std::string v, get_text(index));
  return std::optional<std::string>(std::move(v));
}

Result<std::optional<std::vector<uint8_t>>> Statement::get_opt_blob(int index) const {
  if (column_is_null(index)) return std::optional<std::vector<uint8_t>>();
  VELLUMAR_ASSIGN_OR_RETURN(std::vector<uint8_t> v, get_blob(index));
  return std::optional<std::vector<uint8_t>>(std::move(v));
}

SqlValue Statement::get_value(int index) const {
  switch (column_type(index)) {
    case ColumnType::Null: return std::monostate{};
    case ColumnType::Integer: return static_cast<int64_t>(sqlite3_column_int64(stmt_, index));
    case ColumnType::Real: return sqlite3_column_double(stmt_, index);
    case ColumnType::Text: {
      // The raw bytes, whatever they are: this read reports the value, it does not judge it.
      const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, index));
      const int n = sqlite3_column_bytes(stmt_, index);
      return p == nullptr ? std::string() : std::string(p, static_cast<size_t>(n));
    }
    case ColumnType::Blob: return Blob{*get_blob(index)};
  }
  return std::monostate{};
}

// ---------------------------------------------------------------------------------------------
// CachedStatement

CachedStatement::CachedStatement(CachedStatement&& other) noexcept
    : owner_(std::move(other.owner_)), sql_(std::move(other.sql_)), stmt_(std::move(other.stmt_)) {
  other.owner_.reset();
}

CachedStatement& CachedStatement::operator=(CachedStatement&& other) noexcept {
  if (this != &other) {
    give_back();
    owner_ = std::move(other.owner_);
    other.owner_.reset();
    sql_ = std::move(other.sql_);
    stmt_ = std::move(other.stmt_);
  }
  return *this;
}

CachedStatement::~CachedStatement() { give_back(); }

void CachedStatement::give_back() {
  std::shared_ptr<detail::ConnectionState> owner = owner_.lock();
  owner_.reset();
  if (owner == nullptr || owner->db == nullptr || !stmt_.valid()) {
    stmt_ = Statement();  // finalize now; the connection is gone
    return;
  }
  stmt_.reset();
  if (owner->capacity == 0) {
    stmt_ = Statement();
    return;
  }
  // A nested use of the same text prepared its own copy; keep one.
  for (const auto& e : owner->cache) {
    if (e.sql == sql_) return;
  }
  // This runs in destructors: when there is no memory to keep the statement, it is finalized
  // (with the entry that failed to go in) and prepared again when next needed.
  try {
    owner->cache.push_front(detail::CacheEntry{std::move(sql_), std::move(stmt_)});
  } catch (const std::bad_alloc&) {
    return;
  }
  owner->trim();
}

// ---------------------------------------------------------------------------------------------
// The file layer every connection opens its files through: the system's own, but for an open of
// a file that is there and is no regular file (a named pipe, a device, a directory), which fails
// at once as a file that cannot be opened. SQLite's open of a named pipe for reading would block
// until a writer came, and every file a connection opens (the database, its log and its
// journals) goes through here. A connection opened with the URI parameter readonly_shm=1, which
// keeps SQLite from making the log's index, makes no log either: its open of the log finds the
// one that is there or fails, so that such a connection leaves no file of its own beside the
// database. So does one opened with kLogNotMadeParameter=1, which makes the index alone (for a
// log that has none).

namespace {

constexpr const char* kVfsName = "vellumar-regular-files";

sqlite3_vfs* g_system_vfs = nullptr;
sqlite3_vfs g_regular_vfs;

int open_regular_only(sqlite3_vfs*, sqlite3_filename name, sqlite3_file* file, int flags, int* out_flags) noexcept {
  if (name != nullptr) {
    struct stat st {};
    if (::stat(name, &st) == 0 && !S_ISREG(st.st_mode)) {
      file->pMethods = nullptr;
      return SQLITE_CANTOPEN;
    }
  }
  if ((flags & SQLITE_OPEN_WAL) != 0 && name != nullptr &&
      (sqlite3_uri_boolean(name, "readonly_shm", 0) != 0 || sqlite3_uri_boolean(name, kLogNotMadeParameter, 0) != 0)) {
    flags &= ~SQLITE_OPEN_CREATE;
  }
  return g_system_vfs->xOpen(g_system_vfs, name, file, flags, out_flags);
}

// Registers the layer; its name, or null (the default layer) if it could not be registered.
const char* register_regular_files_vfs() {
  if (sqlite3_initialize() != SQLITE_OK) return nullptr;
  g_system_vfs = sqlite3_vfs_find(nullptr);
  if (g_system_vfs == nullptr) return nullptr;
  g_regular_vfs = *g_system_vfs;
  g_regular_vfs.pNext = nullptr;
  g_regular_vfs.zName = kVfsName;
  g_regular_vfs.xOpen = &open_regular_only;
  return sqlite3_vfs_register(&g_regular_vfs, 0) == SQLITE_OK ? kVfsName : nullptr;
}

// The name to open connections with, registered at the first call of the process.
const char* regular_files_vfs() {
  static const char* const name = register_regular_files_vfs();
  return name;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Connection

Connection::Connection() = default;
Connection::Connection(Connection&&) noexcept = default;
Connection& Connection::operator=(Connection&&) noexcept = default;
Connection::~Connection() = default;

namespace {

// The database file that the connection `db` opened at `name` (the name SQLite holds): the file
// at the name, where SQLite says its file is still the one there and the name led to the same
// file before and after it was asked; nothing where that cannot be told.
std::optional<DatabaseFile> file_held(sqlite3* db, const char* name) {
  struct stat before {};
  if (::stat(name, &before) != 0) return std::nullopt;
  int moved = 0;
  if (sqlite3_file_control(db, "main", SQLITE_FCNTL_HAS_MOVED, &moved) != SQLITE_OK || moved != 0) {
    return std::nullopt;
  }
  struct stat after {};
  if (::stat(name, &after) != 0 || after.st_dev != before.st_dev || after.st_ino != before.st_ino) {
    return std::nullopt;
  }
  return DatabaseFile{before.st_dev, before.st_ino};
}

}  // namespace

Result<Connection> Connection::open(const std::string& filename, int flags) {
  if (filename.find('\0') != std::string::npos) {
    return TimeSeriesError::invalid_parameter("the catalog file name holds a NUL byte");
  }
  sqlite3* db = nullptr;
  const int rc = sqlite3_open_v2(filename.c_str(), &db, flags, regular_files_vfs());
  if (rc != SQLITE_OK) {
    // The connection has no file yet to name: the name it was given is the file's (a URI is
    // a fallback whose failure is never reported).
    TimeSeriesError err = sqlite_error(rc, sqlite3_errstr(rc));
    if (db != nullptr) {
      const int sys = sqlite3_system_errno(db);
      if ((rc & 0xff) == SQLITE_CANTOPEN && is_refused_open(sys) && (flags & kOpenUriFlag) == 0) {
        const OpenIntent intent = (flags & SQLITE_OPEN_CREATE) && ::access(filename.c_str(), F_OK) != 0
                                      ? OpenIntent::Create
                                  : (flags & SQLITE_OPEN_READWRITE) ? OpenIntent::Write
                                                                    : OpenIntent::Read;
        err = refused_open("the catalog", filename, intent, sys);
      } else {
        err = connection_error(db, filename);
      }
      sqlite3_close_v2(db);
    }
    return err;
  }
  sqlite3_extended_result_codes(db, 1);
  if (Status safe = apply_safe_settings(db); !safe.ok()) {
    sqlite3_close_v2(db);
    return std::move(safe).error();
  }
  Connection conn;
  conn.state_ = std::make_shared<detail::ConnectionState>();
  conn.state_->db = db;
  if (const char* name = sqlite3_db_filename(db, "main"); name != nullptr && *name != '\0') {
    conn.state_->open_file = OpenFileEntry(file_held(db, name));
  }
  return conn;
}

Result<Connection> Connection::open_in_memory() { return open(":memory:", kOpenWritable); }

bool Connection::is_open() const { return state_ != nullptr && state_->db != nullptr; }

sqlite3* Connection::handle() const { return state_ ? state_->db : nullptr; }

Status Connection::execute_batch(std::string_view sql) {
  if (!is_open()) return TimeSeriesError::sqlite(SQLITE_MISUSE, "the catalog connection is closed");
  VELLUMAR_RETURN_IF_ERROR(settle_owed_rollback());
  // sqlite3_exec needs a terminated string; run statement by statement instead so that the
  // view may hold anything.
  const char* tail = sql.data();
  const char* end = sql.data() + sql.size();
  while (tail < end) {
    sqlite3_stmt* raw = nullptr;
    const char* next = nullptr;
    const int rc = sqlite3_prepare_v2(state_->db, tail, static_cast<int>(end - tail), &raw, &next);
    if (rc != SQLITE_OK) return sqlite_error(state_->db);
    if (raw == nullptr) break;  // only whitespace or comments remain
    Statement stmt(state_->db, raw);
    VELLUMAR_RETURN_IF_ERROR(stmt.run());
    tail = next;
  }
  return {};
}

Result<int64_t> Connection::execute(std::string_view sql, std::span<const SqlValue> params) {
  VELLUMAR_ASSIGN_OR_RETURN(Statement stmt, prepare(sql));
  VELLUMAR_RETURN_IF_ERROR(stmt.bind_all(params));
  VELLUMAR_RETURN_IF_ERROR(stmt.run());
  return changes();
}

Result<std::optional<int64_t>> Connection::query_int64(std::string_view sql, std::span<const SqlValue> params) {
  VELLUMAR_ASSIGN_OR_RETURN(Statement stmt, prepare(sql));
  VELLUMAR_RETURN_IF_ERROR(stmt.bind_all(params));
  VELLUMAR_ASSIGN_OR_RETURN(const bool row, stmt.step());
  if (!row) return std::optional<int64_t>();
  VELLUMAR_ASSIGN_OR_RETURN(int64_t v, stmt.get_int64(0));
  return std::optional<int64_t>(v);
}

Result<Statement> Connection::prepare(std::string_view sql) {
  if (!is_open()) return TimeSeriesError::sqlite(SQLITE_MISUSE, "the catalog connection is closed");
  VELLUMAR_RETURN_IF_ERROR(settle_owed_rollback());
  if (sql.size() > static_cast<size_t>(INT_MAX)) return TimeSeriesError::sqlite(SQLITE_TOOBIG, "statement too long");
  sqlite3_stmt* raw = nullptr;
  const char* tail = nullptr;
  const int rc = sqlite3_prepare_v2(state_->db, sql.data(), static_cast<int>(sql.size()), &raw, &tail);
  if (rc != SQLITE_OK) return sqlite_error(state_->db);
  if (raw == nullptr) return TimeSeriesError::sqlite(SQLITE_MISUSE, "the statement text holds no statement");
  Statement stmt(state_->db, raw);
  // A second statement after the first would be silently ignored; refuse it instead.
  const char* end = sql.data() + sql.size();
  if (tail != nullptr && tail < end) {
    sqlite3_stmt* extra = nullptr;
    const int rc2 = sqlite3_prepare_v2(state_->db, tail, static_cast<int>(end - tail), &extra, nullptr);
    if (extra != nullptr) {
      sqlite3_finalize(extra);
      return TimeSeriesError::sqlite(SQLITE_MISUSE, "multiple statements provided: " + std::string(sql));
    }
    if (rc2 != SQLITE_OK) return sqlite_error(state_->db);
  }
  return stmt;
}

Result<CachedStatement> Connection::prepare_cached(std::string_view sql) {
  if (!is_open()) return TimeSeriesError::sqlite(SQLITE_MISUSE, "the catalog connection is closed");
  VELLUMAR_RETURN_IF_ERROR(settle_owed_rollback());
  auto& cache = state_->cache;
  for (auto it = cache.begin(); it != cache.end(); ++it) {
    if (it->sql == sql) {
      Statement stmt = std::move(it->stmt);
      std::string key = std::move(it->sql);
      cache.erase(it);
      return CachedStatement(state_, std::move(key), std::move(stmt));
    }
  }
  VELLUMAR_ASSIGN_OR_RETURN(Statement stmt, prepare(sql));
  return CachedStatement(state_, std::string(sql), std::move(stmt));
}

void Connection::set_statement_cache_capacity(size_t capacity) {
  if (!state_) return;
  state_->capacity = capacity;
  state_->trim();
}

size_t Connection::statement_cache_capacity() const { return state_ ? state_->capacity : 0; }

size_t Connection::cached_statement_count() const { return state_ ? state_->cache.size() : 0; }

void Connection::flush_statement_cache() {
  if (state_) state_->cache.clear();
}

Status Connection::set_busy_timeout(int milliseconds) {
  if (!is_open()) return TimeSeriesError::sqlite(SQLITE_MISUSE, "the catalog connection is closed");
  if (sqlite3_busy_timeout(state_->db, milliseconds) != SQLITE_OK) return sqlite_error(state_->db);
  return {};
}

bool Connection::is_autocommit() const { return is_open() && sqlite3_get_autocommit(state_->db) != 0; }

bool Connection::holds_write_transaction() const {
  return is_open() && sqlite3_txn_state(state_->db, nullptr) == SQLITE_TXN_WRITE;
}

int64_t Connection::total_changes() const { return is_open() ? sqlite3_total_changes64(state_->db) : 0; }

Result<bool> Connection::begin_write(std::string_view savepoint_sql) {
  if (!is_autocommit()) {
    VELLUMAR_RETURN_IF_ERROR(execute_batch(savepoint_sql));
    return false;
  }
  VELLUMAR_RETURN_IF_ERROR(execute_batch(savepoint_sql));
  // A statement that begins with the write lock and changes nothing: an incremental vacuum, which
  // frees no page of a database that does not vacuum incrementally (as the catalogue does not).
  if (Status locked = execute_batch("PRAGMA incremental_vacuum"); !locked.ok()) {
    (void)end_transaction();
    return std::move(locked).error();
  }
  return true;
}

bool Connection::end_transaction() noexcept {
  if (!is_open()) return true;
  if (sqlite3_get_autocommit(state_->db) == 0) (void)sqlite3_exec(state_->db, "ROLLBACK", nullptr, nullptr, nullptr);
  state_->rollback_owed = sqlite3_get_autocommit(state_->db) == 0;
  return !state_->rollback_owed;
}

bool Connection::rollback_owed() const { return is_open() && state_->rollback_owed; }

Status Connection::settle_owed_rollback() {
  if (!rollback_owed() || end_transaction()) return {};
  if (sqlite3_errcode(state_->db) == SQLITE_NOMEM) {
    return out_of_memory("catalog: could not roll back a failed write's changes");
  }
  return TimeSeriesError::sqlite(SQLITE_IOERR,
                                 "the catalog could not be rolled back after a failed write and takes no writes "
                                 "until it can be");
}

Result<bool> Connection::is_read_only(const char* schema) const {
  if (!is_open()) return TimeSeriesError::sqlite(SQLITE_MISUSE, "the catalog connection is closed");
  const int r = sqlite3_db_readonly(state_->db, schema);
  if (r < 0) return TimeSeriesError::sqlite(SQLITE_MISUSE, std::string("no such database: ") + schema);
  return r == 1;
}

std::string Connection::file_name() const {
  if (!is_open()) return {};
  const char* name = sqlite3_db_filename(state_->db, "main");
  return name != nullptr ? std::string(name) : std::string();
}

const char* Connection::file_name_held() const noexcept {
  if (!is_open()) return nullptr;
  const char* name = sqlite3_db_filename(state_->db, "main");
  return name != nullptr && *name != '\0' ? name : nullptr;
}

const char* Connection::log_file_name() const noexcept {
  const char* name = file_name_held();
  return name != nullptr ? sqlite3_filename_wal(name) : nullptr;
}

bool Connection::file_moved() const {
  if (!is_open()) return false;
  int moved = 0;
  if (sqlite3_file_control(state_->db, "main", SQLITE_FCNTL_HAS_MOVED, &moved) != SQLITE_OK) return false;
  return moved != 0;
}

int64_t Connection::last_insert_rowid() const { return is_open() ? sqlite3_last_insert_rowid(state_->db) : 0; }

int64_t Connection::changes() const { return is_open() ? sqlite3_changes64(state_->db) : 0; }

// ---------------------------------------------------------------------------------------------
// Savepoint

Result<Savepoint> Savepoint::begin(Connection& conn) {
  VELLUMAR_RETURN_IF_ERROR(conn.settle_owed_rollback());
  VELLUMAR_ASSIGN_OR_RETURN(const bool outermost, conn.begin_write(kSavepointSql));
  Savepoint sp;
  sp.conn_.state_ = conn.state_;
  sp.active_ = true;
  sp.outermost_ = outermost;
  return sp;
}

Savepoint::Savepoint(Savepoint&& other) noexcept
    : conn_(std::move(other.conn_)),
      active_(std::exchange(other.active_, false)),
      outermost_(other.outermost_) {}

Savepoint::~Savepoint() {
  if (active_) rollback_quietly();
}

Status Savepoint::commit() {
  if (!active_) return TimeSeriesError::sqlite(SQLITE_MISUSE, "the savepoint was already committed");
  // On failure the guard stays active, so dropping it still rolls the changes back.
  VELLUMAR_RETURN_IF_ERROR(conn_.execute_batch(kReleaseSql));
  active_ = false;
  // Releasing the outermost savepoint is the commit; a connection still inside a transaction
  // after it has committed nothing, and what it holds goes.
  if (outermost_ && !conn_.is_autocommit()) {
    (void)conn_.end_transaction();
    return TimeSeriesError::sqlite(SQLITE_ERROR,
                                   "the catalog change was not committed: the connection stayed inside a "
                                   "transaction after its savepoint was released; the change was rolled back");
  }
  return {};
}

namespace {

// Logs a failed rollback at WARN; a log that cannot be written for want of memory is skipped.
void warn_rollback_failed(const char* message, sqlite3* db) noexcept {
  try {
    VELLUMAR_EVENT(log::Level::Warn, kLogTarget, message, {"error", sqlite3_errmsg(db)});
  } catch (...) {
  }
}

}  // namespace

void Savepoint::rollback_quietly() noexcept {
  active_ = false;
  if (!conn_.is_open()) return;
  // If SQLite already rolled the whole transaction back (after a full disk, say), the
  // savepoint is gone and there is nothing left to undo.
  if (conn_.is_autocommit()) return;
  sqlite3* db = conn_.handle();
  // A nested guard undoes its own changes only. The outermost one could do the same and then
  // release, but that release is a commit, which a full disk refuses; a ROLLBACK writes nothing.
  if (!outermost_) {
    if (sqlite3_exec(db, kRollbackToSql, nullptr, nullptr, nullptr) == SQLITE_OK &&
        sqlite3_exec(db, kReleaseSql, nullptr, nullptr, nullptr) == SQLITE_OK) {
      return;
    }
    // Left in place, the changes would be merged into whatever commits next.
    warn_rollback_failed("could not roll back a catalog savepoint; rolling back the whole transaction", db);
  }
  if (!conn_.end_transaction()) {
    warn_rollback_failed("could not roll back the catalog; it takes no writes until it can", db);
  }
}

// ---------------------------------------------------------------------------------------------
// Paths

Result<std::string> file_name_for_path(const std::filesystem::path& path) {
  VELLUMAR_ASSIGN_OR_RETURN(std::string text, checked_path_text(path));
  if (text.rfind("file:", 0) == 0 || text == ":memory:") return "./" + text;
  return text;
}

std::filesystem::path name_of_side_files(const std::filesystem::path& path) {
  Result<std::string> name = file_name_for_path(path);
  sqlite3_vfs* vfs = sqlite3_vfs_find(nullptr);
  if (!name.ok() || vfs == nullptr || vfs->xFullPathname == nullptr || vfs->mxPathname <= 0) return path;
  std::string full(static_cast<size_t>(vfs->mxPathname) + 1, '\0');
  // SQLITE_OK, or SQLITE_OK_SYMLINK where a link was followed.
  const int rc = vfs->xFullPathname(vfs, name->c_str(), static_cast<int>(full.size()), full.data());
  if ((rc & 0xff) != SQLITE_OK) return path;
  full.resize(std::char_traits<char>::length(full.c_str()));
  if (full.empty()) return path;
  return std::filesystem::path(std::move(full));
}

Result<Connection> open_own_file(const std::filesystem::path& path) {
  // The path as given is checked; the one opened names the same file.
  VELLUMAR_RETURN_IF_ERROR(checked_path_text(path));
  VELLUMAR_ASSIGN_OR_RETURN(const std::string name, file_name_for_path(storage::resolved_file_path(path)));
  return Connection::open(name, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_NOFOLLOW);
}

Result<std::string> uri_for_path(const std::filesystem::path& path, std::string_view query) {
  VELLUMAR_ASSIGN_OR_RETURN(std::string text, checked_path_text(path));
  static const char* kHex = "0123456789abcdef";
  std::string uri = text.front() == '/' ? "file://" : "file:";
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                       c == '.' || c == '_' || c == '~' || c == '/';
    if (plain) {
      uri.push_back(ch);
    } else {
      uri.push_back('%');
      uri.push_back(kHex[c >> 4]);
      uri.push_back(kHex[c & 0xF]);
    }
  }
  uri += '?';
  uri += query;
  return uri;
}

Result<std::string> immutable_uri_for_path(const std::filesystem::path& path) {
  return uri_for_path(path, "immutable=1");
}

}  // namespace vellumar::metadata
