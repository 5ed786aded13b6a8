#include "metadata/metadata_store.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <new>
#include <string>
#include <system_error>
#include <utility>

#include "metadata/migrate.h"
#include "metadata/schema_check.h"
#include "metadata/schema.h"
#include "store/files/paths.h"
#include "vellumar/text.h"

namespace vellumar::metadata {

namespace {

// How long a read-only open waits for the catalogue's locks. Other connections hold them for
// moments only (a reader rebuilding the log's index, the last connection folding the log into
// the file as it closes); a lock held longer is a writer inside a transaction, which a read-only
// open does not wait out.
constexpr int kReadOnlyOpenBusyMs = 1000;

// Runs the cheap first read that makes a read-only open fail now rather than later (a
// write-ahead-log database whose side files cannot be created opens fine and fails here).
Status probe(Connection& conn) {
  VELLUMAR_ASSIGN_OR_RETURN(std::optional<int64_t> ignored, conn.query_int64("SELECT count(*) FROM sqlite_schema"));
  (void)ignored;
  return {};
}

// One connection to `name` and its first read. A failure of the read sets `others_moment` when it
// met a moment of another connection's (below), after which a new connection may succeed.
Result<Connection> open_and_probe(const std::string& name, int flags, bool& others_moment) {
  others_moment = false;
  VELLUMAR_ASSIGN_OR_RETURN(Connection conn, Connection::open(name, flags));
  VELLUMAR_RETURN_IF_ERROR(conn.set_busy_timeout(kReadOnlyOpenBusyMs));
  Status probed = probe(conn);
  if (probed.ok()) return conn;
  const TimeSeriesError& error = probed.error();
  // Another connection makes the log and its index at its first read (and builds the index), and
  // the last one to close removes them; a reader that may make neither (in a folder it may not
  // write, or where the index is another user's) meets the moments between. SQLite says so by:
  // - the index is not ready for a connection that may not write it (is_log_index_wait);
  // - the log was not there and could not be made (SQLITE_READONLY_DIRECTORY): it is there now
  //   when the caller asks (else the file alone is the catalogue);
  // - the log or its index could not be opened, the system saying there is no such file
  //   (SQLITE_CANTOPEN, the catalogue itself being open), on a file system where other processes
  //   make files.
  if (is_log_index_wait(error) || error.code() == SQLITE_READONLY_DIRECTORY) {
    others_moment = true;
  } else if ((error.code() & 0xff) == SQLITE_CANTOPEN && sqlite3_system_errno(conn.handle()) == ENOENT) {
    const char* file = conn.file_name_held();
    struct statvfs fs {};
    others_moment = file != nullptr && ::statvfs(file, &fs) == 0 && (fs.f_flag & ST_RDONLY) == 0;
  }
  return std::move(probed).error();
}

// Whether the log or a rollback journal is beside the catalogue `path`; one whose presence cannot
// be established counts as present.
bool log_or_journal_beside(const std::filesystem::path& path) {
  for (const char* suffix : {"-wal", "-journal"}) {
    std::error_code ec;
    const std::filesystem::path side = store::append_to_file_name(path, suffix);
    const auto type = std::filesystem::symlink_status(side, ec).type();
    if (type != std::filesystem::file_type::not_found || (ec && ec != std::errc::no_such_file_or_directory)) {
      return true;
    }
  }
  return false;
}

// Whether this process reads the catalogue `path` as another user than the file's owner (the
// superuser aside, whose files SQLite gives to the catalogue's owner).
bool reads_as_another_user(const std::filesystem::path& path) {
  struct stat cat {};
  if (::stat(path.c_str(), &cat) != 0) return false;
  const uid_t me = ::geteuid();
  return me != 0 && me != cat.st_uid;
}

// Whether the log beside the catalogue `path` holds rows while its index is not there.
bool log_without_index(const std::filesystem::path& path) {
  struct stat side {};
  const std::filesystem::path log = store::append_to_file_name(path, "-wal");
  if (::lstat(log.c_str(), &side) != 0 || !S_ISREG(side.st_mode) || side.st_size == 0) return false;
  const std::filesystem::path index = store::append_to_file_name(path, "-shm");
  return ::lstat(index.c_str(), &side) != 0 && errno == ENOENT;
}

// Whether this process may make files in the folder of the catalogue `path`.
bool may_make_files_beside(const std::filesystem::path& path) {
  std::filesystem::path dir = path.parent_path();
  if (dir.empty()) dir = ".";
  return ::faccessat(AT_FDCWD, dir.c_str(), W_OK | X_OK, AT_EACCESS) == 0;
}

// The refusal of a read-only open of the catalogue `path` whose log holds rows without its index,
// which this process may not make (may_make_files_beside): the rows are read only through that
// index, which only a process that may make files in the folder makes.
TimeSeriesError index_not_made(const std::filesystem::path& path) {
  std::filesystem::path dir = path.parent_path();
  if (dir.empty()) dir = ".";
  return TimeSeriesError::invalid_parameter(
      lossy_utf8(path.native()) +
      " cannot be read by this process: its write-ahead log holds rows and has no index (-shm) beside it, which this "
      "process may not make, as it may not make files in the folder " + lossy_utf8(dir.native()) +
      ". Nobody has the catalog open (whoever has it keeps that index beside the log) and no process that may make "
      "the index opened it while this open waited, so trying again does not help until one does. A writable open of the store by a user who may make files in that folder folds the log into "
      "the catalog, after which this open reads it (the store's owner, in a folder of the owner's); a read-only "
      "open by such a user makes the index for as long as it has the store open");
}

// The name a read-only connection opens the catalogue `path` by, with its open flags. Another
// user's connection (reads_as_another_user) opens it through a URI that keeps it from making the
// log and its index (readonly_shm, and this layer's open of the log, which creates none for such a
// connection): it reads those that are there, and fails where one is missing, rather than leave
// a file of its own that the owner's writers may neither write nor, in a folder of mode 1777,
// remove; but for a log that holds rows without its index (below), whose index it makes where it
// may. A catalogue it may not read is opened by its plain name, whose refusal names the file
// (nothing is made where the catalogue cannot be opened).
Result<std::pair<std::string, int>> read_only_name(const std::filesystem::path& path,
                                                   const std::filesystem::path& sides) {
  if (reads_as_another_user(path) && ::faccessat(AT_FDCWD, path.c_str(), R_OK, AT_EACCESS) == 0) {
    // A log that holds rows beside no index (a crash, and the index removed): the rows are read
    // only through an index, which nobody builds while nobody else opens the catalogue. Where
    // this user may make files in the folder, SQLite makes it (never the log: one that went
    // meanwhile is not made anew), and the store's close removes it, as nobody else may in a
    // folder of mode 1777. Elsewhere the reader waits for a reader that may make it (below).
    if (log_without_index(sides) && may_make_files_beside(sides)) {
      VELLUMAR_ASSIGN_OR_RETURN(std::string uri, uri_for_path(path, std::string(kLogNotMadeParameter) + "=1"));
      return std::pair{std::move(uri), kOpenReadOnlyUri};
    }
    VELLUMAR_ASSIGN_OR_RETURN(std::string uri, uri_for_path(path, "readonly_shm=1"));
    return std::pair{std::move(uri), kOpenReadOnlyUri};
  }
  VELLUMAR_ASSIGN_OR_RETURN(std::string name, file_name_for_path(path));
  return std::pair{std::move(name), kOpenReadOnly};
}

// Whether a connection of this process to the catalogue `path` may make its log or the log's
// index as a file that the catalogue's owner may not write, while the log holds no rows (the
// file alone is then the whole catalogue). SQLite makes them owned by whoever opens first, with
// the catalogue's mode (a process of the superuser gives them to the catalogue's owner). Another
// user's files there turn the owner's writers into readers ("attempt to write a readonly
// database") until that user's last connection removes them, which in a folder of mode 1777
// nobody else may do. Files that are there now may be gone by the time SQLite opens them (the
// last reader to close removes them), so an empty log counts as none. Only the sizes and owners
// of the files are read.
bool would_make_side_files_for_another_user(const std::filesystem::path& path, const std::filesystem::path& sides) {
  if (!reads_as_another_user(path)) return false;
  struct stat side {};
  const std::filesystem::path journal = store::append_to_file_name(sides, "-journal");
  if (::lstat(journal.c_str(), &side) == 0 || errno != ENOENT) return false;
  const std::filesystem::path log = store::append_to_file_name(sides, "-wal");
  if (::lstat(log.c_str(), &side) != 0) return errno == ENOENT;
  return S_ISREG(side.st_mode) && side.st_size == 0;
}

}  // namespace

Result<Connection> open_read_only(const std::filesystem::path& path) {
  // SQLite names the side files after the file a symbolic link at the name leads to: every look
  // at them is made there (a log with rows beside that file must keep its file from being read
  // alone, as beside a name of its own).
  std::filesystem::path sides;
  try {
    sides = name_of_side_files(path);
  } catch (const std::bad_alloc&) {
    return out_of_memory(kNoMemory);
  }
  VELLUMAR_ASSIGN_OR_RETURN(const auto opened_as, read_only_name(path, sides));
  const auto& [name, flags] = opened_as;
  // Another user's reader reads the file alone rather than make side files that the owner's
  // writers could not write: nothing changes the catalogue meanwhile, since every writer of the
  // store holds its array file's exclusive lock, which the reader's open took shared first.
  if (would_make_side_files_for_another_user(path, sides)) {
    Result<std::string> uri = immutable_uri_for_path(path);
    if (uri.ok()) {
      bool ignored = false;
      Result<Connection> alone = open_and_probe(*uri, kOpenReadOnlyUri, ignored);
      if (alone.ok()) return alone;
    }
  }
  for (int tried = 1;; ++tried) {
    bool others_moment = false;
    Result<Connection> first = open_and_probe(name, flags, others_moment);
    if (first.ok()) return first;
    // SQLite's immutable mode reads the main file alone. It would miss committed changes still in
    // a write-ahead log, and beside a rollback journal the main file may hold half-written pages
    // of a transaction in progress (or one that crashed and still needs rolling back). So the
    // fallback is only taken when neither side file exists.
    if (!log_or_journal_beside(sides)) {
      Result<std::string> uri = immutable_uri_for_path(path);
      if (!uri.ok()) return first;
      bool ignored = false;
      Result<Connection> second = open_and_probe(*uri, kOpenReadOnlyUri, ignored);
      if (second.ok()) return second;
      return first;
    }
    // Beside a log, a moment of another connection's passes: a new connection (the failed one
    // closed, since its own hold on the index would keep the moment) finds the index built, or,
    // once nobody has it open, reads the log without it.
    if (others_moment && wait_for_log_index(tried)) continue;
    // A log with rows still without its index past the wait is no file gone missing: no reader
    // that may make the index came. Where this process may not make it, nobody has the catalogue
    // open (a connection keeps the index beside the log until the last one removes both), and
    // trying again helps only once a process that may make files in the folder has opened it.
    if (others_moment && log_without_index(sides)) {
      if (!may_make_files_beside(sides)) return index_not_made(path);
      return sqlite_error(SQLITE_READONLY_CANTINIT,
                          "its write-ahead log holds rows and has no index (-shm) beside it, which this process "
                          "may not make",
                          path.native());
    }
    return first;
  }
}

Status MetadataStore::init(Connection& conn) {
  return catch_alloc_failure(kNoMemory, [&]() -> Status {
    VELLUMAR_RETURN_IF_ERROR(conn.execute_batch("PRAGMA foreign_keys = ON;"));
    VELLUMAR_RETURN_IF_ERROR(conn.set_busy_timeout(kBusyTimeoutMs));
    VELLUMAR_ASSIGN_OR_RETURN(const bool read_only, conn.is_read_only("main"));
    VELLUMAR_RETURN_IF_ERROR(check_catalog_schema(conn));
    if (!read_only) {
      // A newer catalogue is refused before anything is written: switching the journal mode
      // below would already rewrite the file's header.
      VELLUMAR_ASSIGN_OR_RETURN(const int64_t revision, migrate::read_revision(conn));
      if (revision > CATALOG_SCHEMA_REVISION) {
        return TimeSeriesError::catalog_too_new(revision, CATALOG_SCHEMA_REVISION);
      }
      // One-row query; an in-memory database answers "memory" and keeps its memory journal.
      VELLUMAR_ASSIGN_OR_RETURN(Statement journal, conn.prepare("PRAGMA journal_mode=WAL"));
      VELLUMAR_RETURN_IF_ERROR(journal.run());
      // The migration steps commit without a sync of their own: each leaves a consistent
      // catalogue, and a step a power loss takes back is applied again at the next open.
      VELLUMAR_RETURN_IF_ERROR(conn.execute_batch("PRAGMA synchronous=NORMAL;"));
    }
    conn.set_statement_cache_capacity(kStatementCacheCapacity);
    if (read_only) return migrate::check_read_only(conn);
    VELLUMAR_ASSIGN_OR_RETURN(const int64_t applied, migrate::apply(conn));
    (void)applied;
    // From here every commit syncs the log: a write that returned survives a power loss, and
    // rows a removal deleted stay deleted once the arrays they freed leave the array file.
    return conn.execute_batch("PRAGMA synchronous=FULL;");
  });
}

Result<MetadataStore> MetadataStore::from_connection(Connection conn, bool read_only) {
  return catch_alloc_failure(kNoMemory, [&]() -> Result<MetadataStore> {
    VELLUMAR_ASSIGN_OR_RETURN(const bool has_sa, table_exists(conn, "supplemental_attribute_associations"));
    VELLUMAR_ASSIGN_OR_RETURN(const bool has_pc, table_exists(conn, "parent_child_associations"));
    VELLUMAR_ASSIGN_OR_RETURN(const bool has_attrs, table_exists(conn, "store_attributes"));
    return MetadataStore(std::move(conn), read_only, has_sa, has_pc, has_attrs);
  });
}

Result<MetadataStore> MetadataStore::for_content_of(Connection conn, Connection& content) {
  return catch_alloc_failure(kNoMemory, [&]() -> Result<MetadataStore> {
    VELLUMAR_RETURN_IF_ERROR(conn.execute_batch("PRAGMA foreign_keys = ON;"));
    VELLUMAR_RETURN_IF_ERROR(conn.set_busy_timeout(kBusyTimeoutMs));
    VELLUMAR_RETURN_IF_ERROR(conn.execute_batch("PRAGMA synchronous=FULL;"));
    conn.set_statement_cache_capacity(kStatementCacheCapacity);
    VELLUMAR_ASSIGN_OR_RETURN(const bool has_sa, table_exists(content, "supplemental_attribute_associations"));
    VELLUMAR_ASSIGN_OR_RETURN(const bool has_pc, table_exists(content, "parent_child_associations"));
    VELLUMAR_ASSIGN_OR_RETURN(const bool has_attrs, table_exists(content, "store_attributes"));
    return MetadataStore(std::move(conn), false, has_sa, has_pc, has_attrs);
  });
}

Result<MetadataStore> MetadataStore::open_path(const std::filesystem::path& path, bool read_only) {
  return catch_alloc_failure(kNoMemory, [&]() -> Result<MetadataStore> {
    if (read_only) {
      VELLUMAR_ASSIGN_OR_RETURN(Connection conn, open_read_only(path));
      VELLUMAR_RETURN_IF_ERROR(init(conn));
      return from_connection(std::move(conn), true);
    }
    VELLUMAR_ASSIGN_OR_RETURN(std::string name, file_name_for_path(path));
    VELLUMAR_ASSIGN_OR_RETURN(Connection conn, Connection::open(name, kOpenWritable));
    VELLUMAR_RETURN_IF_ERROR(init(conn));
    return from_connection(std::move(conn), false);
  });
}

Result<MetadataStore> MetadataStore::open_in_memory() {
  return catch_alloc_failure(kNoMemory, [&]() -> Result<MetadataStore> {
    VELLUMAR_ASSIGN_OR_RETURN(Connection conn, Connection::open_in_memory());
    VELLUMAR_RETURN_IF_ERROR(init(conn));
    return from_connection(std::move(conn), false);
  });
}

Status MetadataStore::set_generation(std::string_view generation) {
  return catch_alloc_failure(kNoMemory, [&]() -> Status {
    if (read_only_) return TimeSeriesError::read_only_store();
    // One savepoint around both statements: an interruption between them must not leave the
    // catalogue unstamped.
    VELLUMAR_ASSIGN_OR_RETURN(Savepoint sp, Savepoint::begin(conn_));
    VELLUMAR_RETURN_IF_ERROR(conn_.execute("DELETE FROM catalog_identity"));
    const SqlValue params[] = {SqlValue(std::string(generation))};
    VELLUMAR_RETURN_IF_ERROR(conn_.execute("INSERT INTO catalog_identity (generation) VALUES (?1)", params));
    return sp.commit();
  });
}

Status MetadataStore::checkpoint() {
  Result<bool> finished = run_checkpoint();
  if (!finished.ok()) return std::move(finished).error();
  return {};
}

Status MetadataStore::fold_log() {
  VELLUMAR_ASSIGN_OR_RETURN(const bool finished, run_checkpoint());
  if (!finished) {
    return TimeSeriesError::sqlite(SQLITE_BUSY,
                                   "the write-ahead-log checkpoint could not finish because another connection "
                                   "is using the catalog; close other connections and retry");
  }
  return {};
}

Result<bool> MetadataStore::run_checkpoint() {
  return catch_alloc_failure(kNoMemory, [&]() -> Result<bool> {
    if (read_only_ || !conn_.is_autocommit()) return true;
    VELLUMAR_ASSIGN_OR_RETURN(Statement stmt, conn_.prepare("PRAGMA wal_checkpoint(TRUNCATE)"));
    VELLUMAR_ASSIGN_OR_RETURN(const bool row, stmt.step());
    if (!row) return true;
    // The first column is 1 when another connection kept the checkpoint from finishing.
    VELLUMAR_ASSIGN_OR_RETURN(const int64_t blocked, stmt.get_int64(0));
    return blocked == 0;
  });
}

Status MetadataStore::backup_to(const std::filesystem::path& path) {
  return catch_alloc_failure(kNoMemory, [&]() -> Status {
    VELLUMAR_ASSIGN_OR_RETURN(std::string name, file_name_for_path(path));
    const SqlValue params[] = {SqlValue(std::move(name))};
    VELLUMAR_RETURN_IF_ERROR(conn_.execute("VACUUM INTO ?1", params));
    return {};
  });
}

Result<Savepoint> MetadataStore::savepoint() {
  return catch_alloc_failure(kNoMemory, [&]() -> Result<Savepoint> {
    if (read_only_) return TimeSeriesError::read_only_store();
    return Savepoint::begin(conn_);
  });
}

}  // namespace vellumar::metadata
