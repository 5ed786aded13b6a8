#include "store/files/catalog_publish.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <utility>

#include "metadata/metadata_store.h"
#include "metadata/sqlite.h"
#include "store/files/file_ops.h"
#include "store/files/made_files.h"
#include "store/files/paths.h"
#include "store/files/replace_rights.h"
#include "store/files/side_files.h"
#include "vellumar/text.h"

namespace vellumar::store {
namespace fs = std::filesystem;

namespace {

// What the file at a catalogue's name is to a write in place.
enum class Place {
  Missing,   // nothing is there
  Writable,  // one name, a regular file this process may write: SQLite decides the rest
  Other,     // there, but no file to write in place (see publish_catalog)
};

Place place_of(const fs::path& cat) {
  struct stat st {};
  if (::lstat(cat.c_str(), &st) != 0) return errno == ENOENT ? Place::Missing : Place::Other;
  return may_write_in_place(cat, st) ? Place::Writable : Place::Other;
}

// Whether SQLite's error says that the file is no database it can write in place: not a database
// at all, or damaged where a write transaction begins (its first page).
bool not_a_database(const TimeSeriesError& e) {
  if (!e.is(ErrorKind::Sqlite)) return false;
  const int primary = e.code() & 0xff;
  return primary == SQLITE_NOTADB || primary == SQLITE_CORRUPT;
}

// SQLite gave no file where it looked: the catalogue went since it was looked at.
bool vanished(const TimeSeriesError& e) {
  return e.is(ErrorKind::Sqlite) && (e.code() & 0xff) == SQLITE_CANTOPEN && metadata::system_error_of(e) == ENOENT;
}

// A writable connection to the catalogue file at `cat`, never creating it and never through a
// symbolic link at its name, waiting as every catalogue connection waits for another's lock.
// Nothing (and no error) when SQLite may only read it.
Result<std::optional<metadata::Connection>> open_for_write(const fs::path& cat) {
  VELLUMAR_ASSIGN_OR_RETURN(metadata::Connection conn, metadata::open_own_file(cat));
  VELLUMAR_RETURN_IF_ERROR(conn.set_busy_timeout(metadata::kBusyTimeoutMs));
  VELLUMAR_ASSIGN_OR_RETURN(const bool read_only, conn.is_read_only("main"));
  if (read_only) return std::optional<metadata::Connection>();
  return std::optional<metadata::Connection>(std::move(conn));
}

Result<int64_t> page_size(metadata::Connection& conn) {
  VELLUMAR_ASSIGN_OR_RETURN(const std::optional<int64_t> size, conn.query_int64("PRAGMA page_size"));
  return size.value_or(0);
}

// The journal mode of the catalogue `conn` holds ("wal", "delete", ...).
Result<std::string> journal_mode(metadata::Connection& conn) {
  VELLUMAR_ASSIGN_OR_RETURN(metadata::Statement mode, conn.prepare("PRAGMA journal_mode"));
  VELLUMAR_ASSIGN_OR_RETURN(const bool row, mode.step());
  return row ? mode.get_text(0) : Result<std::string>(std::string());
}

// The one rule of whether the catalogue that `dest` (a writable connection to it) holds takes the
// content of `source` in place, and the readying of it: every commit on disk before it returns,
// whichever journal the file is in, and what its last writer left (a hot journal, a committed log)
// settled by a first read, which also shows whether it is a database at all. False only where
// SQLite's backup cannot write it: a database in write-ahead-log mode of another page size. With
// `for_handle` (the connection goes on as a store's catalogue connection once written), a
// catalogue in a rollback journal is put in write-ahead-log mode first, as every writable open of
// a store puts it, where its page size allows the write in that mode; one of another page size is
// written through its journal, and the content written carries the write-ahead-log mode in its
// header (every catalogue made here does), which every connection of it, this one included,
// follows from its next read.
Result<bool> ready_destination(metadata::Connection& dest, metadata::Connection& source, bool for_handle) {
  VELLUMAR_RETURN_IF_ERROR(dest.execute_batch("PRAGMA synchronous=FULL;"));
  VELLUMAR_RETURN_IF_ERROR(dest.execute_batch("SELECT count(*) FROM sqlite_schema;"));
  VELLUMAR_ASSIGN_OR_RETURN(const int64_t dest_page, page_size(dest));
  VELLUMAR_ASSIGN_OR_RETURN(const int64_t source_page, page_size(source));
  VELLUMAR_ASSIGN_OR_RETURN(const std::string journal, journal_mode(dest));
  if (journal == "wal") return dest_page == source_page;
  if (for_handle && dest_page == source_page) {
    VELLUMAR_ASSIGN_OR_RETURN(metadata::Statement to_wal, dest.prepare("PRAGMA journal_mode=WAL"));
    VELLUMAR_RETURN_IF_ERROR(to_wal.run());
  }
  return true;
}

// Copies every page of `source` into `dest` (see ready_destination) in one write transaction of
// the destination, committed at its end; `written` turns true once it is.
Status copy_pages(metadata::Connection& dest, metadata::Connection& source, const fs::path& cat, bool& written) {
  sqlite3_backup* backup = sqlite3_backup_init(dest.handle(), "main", source.handle(), "main");
  if (backup == nullptr) return metadata::sqlite_error(dest.handle());
  const int rc = sqlite3_backup_step(backup, -1);
  sqlite3_backup_finish(backup);
  if (rc != SQLITE_DONE) return metadata::sqlite_error(rc, sqlite3_errstr(rc), cat.native());
  written = true;
  return {};
}

// Writes the content of the database that `open_source` gives (called once the destination is
// open: a connection of this process, outside any transaction) into the catalogue at `cat` (see
// publish_catalog). False, with nothing changed, where the file cannot take it in place.
template <typename OpenSource>
Result<bool> write_in_place(FileOps& ops, const fs::path& cat, OpenSource&& open_source) {
  bool written = false;
  Status st = ops.write(cat, [&]() -> Status {
    VELLUMAR_ASSIGN_OR_RETURN(std::optional<metadata::Connection> dest, open_for_write(cat));
    if (!dest) return {};
    VELLUMAR_ASSIGN_OR_RETURN(metadata::Connection* const source, open_source());
    VELLUMAR_ASSIGN_OR_RETURN(const bool ready, ready_destination(*dest, *source, false));
    if (!ready) return {};
    return copy_pages(*dest, *source, cat, written);
  });
  if (!st.ok()) {
    if (written) return std::move(st).error();
    if (not_a_database(st.error()) || vanished(st.error())) return false;
    return as_lock_conflict(std::move(st).error(), cat);
  }
  return written;
}

// Runs `use`, a connection's use of the catalogue `cat`, and afterwards removes the log and index
// that its connection made beside a catalogue that had none, where nobody uses them and the log is
// empty (remove_idle_catalog_side_files): SQLite's own close removes them only where it can fold
// the log, which a full disk or a want of memory prevents. The caller holds the store's array
// file, which keeps every writer of the store out. A log that holds rows stays: they are the
// catalogue's.
template <typename Use>
auto leaving_no_side_files(const fs::path& cat, Use&& use) {
  const bool had_log = path_exists(append_to_file_name(cat, "-wal")) || path_exists(append_to_file_name(cat, "-shm"));
  auto result = use();
  if (!had_log) remove_idle_catalog_side_files(cat, true);
  return result;
}

// write_in_place into the catalogue at `cat`, whose folder is `dir`, leaving no side files it made
// beside a catalogue that had none; once written, `taken` says so and the folder is synced.
template <typename OpenSource>
Result<bool> write_in_place_synced(FileOps& ops, const fs::path& cat, const fs::path& dir, OpenSource&& open_source,
                                   std::optional<CatalogTaken>& taken) {
  VELLUMAR_ASSIGN_OR_RETURN(const bool written,
                            leaving_no_side_files(cat, [&] { return write_in_place(ops, cat, open_source); }));
  if (!written) return false;
  taken = CatalogTaken::InPlace;
  // The log SQLite may have made for the write is named in the folder.
  VELLUMAR_RETURN_IF_ERROR(ops.sync_dir(dir));
  return true;
}

}  // namespace

Result<metadata::Connection> open_staged_catalog(const fs::path& file) {
  if (path_exists(append_to_file_name(file, "-wal")) || path_exists(append_to_file_name(file, "-journal"))) {
    return metadata::open_read_only(file);
  }
  VELLUMAR_ASSIGN_OR_RETURN(const std::string uri, metadata::immutable_uri_for_path(file));
  return metadata::Connection::open(uri, metadata::kOpenReadOnlyUri);
}

Status check_catalog_replaceable(const fs::path& cat) {
  return check_replaceable(cat, "the catalog", Replacement::InPlaceOrRenamed);
}

Status probe_catalog_writer(const fs::path& cat) {
  if (place_of(cat) != Place::Writable) return {};
  Status st = leaving_no_side_files(cat, [&]() -> Status {
    VELLUMAR_ASSIGN_OR_RETURN(std::optional<metadata::Connection> conn, open_for_write(cat));
    if (!conn) return {};
    VELLUMAR_RETURN_IF_ERROR(conn->execute_batch("BEGIN IMMEDIATE;"));
    return conn->execute_batch("ROLLBACK;");
  });
  if (st.ok() || not_a_database(st.error()) || vanished(st.error())) return {};
  return as_lock_conflict(std::move(st).error(), cat);
}

Status publish_catalog(FileOps& ops, const fs::path& staged, const fs::path& cat, const fs::path& dir,
                       const CatalogLogNames& log, bool replace, std::optional<CatalogTaken>& taken) {
  // A name found empty is taken by a rename that replaces nothing; one that a file took since (an
  // open of SQLite's makes an empty database at a missing name) is looked at again, at most once.
  for (int look = 0; look < 2; ++look) {
    const Place place = place_of(cat);
    if (place == Place::Missing) {
      // Side files at a name without a catalogue belong to none of this one's.
      if (log.present()) VELLUMAR_RETURN_IF_ERROR(retire_old_catalog_log(ops, cat));
      bool moved = false;
      Status st = rename_durably(ops, staged, cat, dir, false, moved);
      if (moved) taken = CatalogTaken::Renamed;
      if (st.ok() || moved || !is_already_exists(st.error()) || !replace) return st;
      continue;
    }
    if (!replace) {
      return TimeSeriesError::io(std::make_error_code(std::errc::file_exists),
                                 "cannot put the catalog at " + lossy_utf8(cat.native()));
    }
    if (place == Place::Writable) {
      // The log and index that the staged copy's connection may make beside it go before the copy
      // is moved away from their name.
      VELLUMAR_ASSIGN_OR_RETURN(const bool written, leaving_no_side_files(staged, [&]() -> Result<bool> {
        std::optional<metadata::Connection> source;
        const auto open_staged = [&]() -> Result<metadata::Connection*> {
          VELLUMAR_ASSIGN_OR_RETURN(metadata::Connection conn, open_staged_catalog(staged));
          return &source.emplace(std::move(conn));
        };
        return write_in_place_synced(ops, cat, dir, open_staged, taken);
      }));
      if (written) return {};
      if (place_of(cat) == Place::Missing) continue;
    }
    // No catalogue to write in place: the staged file takes the name in one rename, after the
    // side files of what was there, which would be replayed into it.
    VELLUMAR_RETURN_IF_ERROR(retire_old_catalog_log(ops, cat));
    // The staged file's own side files, were any left idle beside it, stay under its old name
    // after the rename: a save leaves nothing of its own.
    remove_idle_catalog_side_files(staged, true);
    bool moved = false;
    Status st = rename_durably(ops, staged, cat, dir, true, moved);
    if (moved) taken = CatalogTaken::Renamed;
    return st;
  }
  return TimeSeriesError::io(std::make_error_code(std::errc::file_exists),
                             "cannot put the catalog at " + lossy_utf8(cat.native()) +
                                 ": files kept appearing and vanishing at its name");
}

Result<std::optional<CatalogWriteInPlace>> ready_catalog_in_place(const fs::path& staged, const fs::path& cat) {
  using Ready = std::optional<CatalogWriteInPlace>;
  if (place_of(cat) != Place::Writable) return Ready();
  // As the open of a store's catalogue refuses them.
  VELLUMAR_RETURN_IF_ERROR(refuse_linked_catalog(cat));
  VELLUMAR_RETURN_IF_ERROR(refuse_side_files_of_another_user(cat));
  const bool had_side_files =
      path_exists(append_to_file_name(cat, "-wal")) || path_exists(append_to_file_name(cat, "-shm"));
  Result<Ready> ready = catch_alloc_failure("cannot write the catalog", [&]() -> Result<Ready> {
    VELLUMAR_ASSIGN_OR_RETURN(std::optional<metadata::Connection> dest, open_for_write(cat));
    if (!dest) return Ready();
    VELLUMAR_ASSIGN_OR_RETURN(metadata::Connection source, open_staged_catalog(staged));
    VELLUMAR_ASSIGN_OR_RETURN(const bool fits, ready_destination(*dest, source, true));
    if (!fits) return Ready();
    return Ready(CatalogWriteInPlace{std::move(*dest), std::move(source), had_side_files});
  });
  if (!ready.ok() || !*ready) {
    // Closed: the side files its connection made beside a catalogue that had none go.
    if (!had_side_files) remove_idle_catalog_side_files(cat, true);
  }
  if (ready.ok()) return ready;
  if (not_a_database(ready.error()) || vanished(ready.error())) return Ready();
  return as_lock_conflict(std::move(ready).error(), cat);
}

Status write_ready_catalog(FileOps& ops, metadata::Connection& dest, metadata::Connection& source,
                           const fs::path& cat, const fs::path& dir, std::optional<CatalogTaken>& taken) {
  bool written = false;
  Status st = ops.write(cat, [&]() -> Status { return copy_pages(dest, source, cat, written); });
  if (written) taken = CatalogTaken::InPlace;
  if (!st.ok()) return written ? std::move(st).error() : as_lock_conflict(std::move(st).error(), cat);
  // The log SQLite may have made for the write is named in the folder.
  return ops.sync_dir(dir);
}

Result<bool> copy_catalog_in_place(FileOps& ops, metadata::Connection& source, const fs::path& cat,
                                   const fs::path& dir) {
  if (place_of(cat) != Place::Writable) return false;
  std::optional<CatalogTaken> taken;
  return write_in_place_synced(
      ops, cat, dir, [&]() -> Result<metadata::Connection*> { return &source; }, taken);
}

}  // namespace vellumar::store
