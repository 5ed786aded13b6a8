#include "store/open.h"

#include <sqlite3.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <system_error>
#include <utility>

#include "metadata/migrate.h"
#include "metadata/schema_check.h"
#include "metadata/schema.h"
#include "storage/hdf5/driver/array_file_locks.h"
#include "storage/hdf5/hdf5_backend.h"
#include "storage/hdf5/probe.h"
#include "store/files/generation.h"
#include "store/files/interrupted_save.h"
#include "store/files/leftovers.h"
#include "store/files/made_files.h"
#include "store/files/paths.h"
#include "vellumar/text.h"

namespace vellumar::store {
namespace fs = std::filesystem;

namespace {

std::string shown(const fs::path& p) { return lossy_utf8(p.native()); }

PairCaller pair_caller(bool read_only) { return read_only ? PairCaller::ReadOnlyOpen : PairCaller::WritableOpen; }

// Whether the metadata of the path can be read (a failure counts as absent).
bool metadata_readable(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0;
}

// Whether a catalogue is at the catalogue's name `cat`: anything there is, but an empty file
// (regular, not a link) with no rollback journal and no log that holds rows beside it. SQLite's
// ordinary open of a missing name leaves such a file, any program's that looked at the name, and
// it holds no database: a new database's first write fills it, or its log, under a journal or a
// log that is then there. Opens and open_without_catalog count it as no catalogue.
bool catalog_there(const fs::path& cat) {
  struct stat st {};
  if (::lstat(cat.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size != 0) return metadata_readable(cat);
  if (::lstat(append_to_file_name(cat, "-journal").c_str(), &st) == 0 || errno != ENOENT) return true;
  if (::lstat(append_to_file_name(cat, "-wal").c_str(), &st) == 0) return !S_ISREG(st.st_mode) || st.st_size != 0;
  return errno != ENOENT;
}

// A private in-memory copy of the catalogue file, read through a read-only connection.
Result<metadata::MetadataStore> load_catalog_into_memory(const fs::path& file, bool read_only) {
  VELLUMAR_ASSIGN_OR_RETURN(metadata::Connection source, metadata::open_read_only(file));
  // Here, where the file's name is known; the copy in memory has none.
  VELLUMAR_RETURN_IF_ERROR(metadata::check_catalog_schema(source));
  VELLUMAR_ASSIGN_OR_RETURN(metadata::Connection memory,
                            metadata::Connection::open(":memory:", metadata::kOpenWritable | SQLITE_OPEN_URI));
  for (int tried = 1;; ++tried) {
    sqlite3_backup* backup = sqlite3_backup_init(memory.handle(), "main", source.handle(), "main");
    if (backup == nullptr) return metadata::sqlite_error(memory.handle());
    int rc;
    do {
      rc = sqlite3_backup_step(backup, 1024);
    } while (rc == SQLITE_OK);
    sqlite3_backup_finish(backup);
    if (rc == SQLITE_DONE) break;
    // Its read of the file meets the log's index unready as a statement's would (Statement::step);
    // the copy ends there, and is made again whole.
    if (!metadata::is_log_index_code(rc) || !metadata::wait_for_log_index(tried)) {
      return metadata::sqlite_error(rc, sqlite3_errstr(rc), file.native());
    }
  }
  VELLUMAR_RETURN_IF_ERROR(metadata::MetadataStore::init(memory));
  return metadata::MetadataStore::from_connection(std::move(memory), read_only);
}

// A writable store makes files beside its own (its journal, its catalog's log): a folder that
// this user may not write, or that is on a file system mounted read-only, refuses a writable
// open, said as such before the first of them is made.
Status refuse_unwritable_folder(const fs::path& path) {
  const fs::path dir = parent_dir(path);
  if (::faccessat(AT_FDCWD, dir.c_str(), W_OK | X_OK, AT_EACCESS) == 0) return {};
  const int err = errno;
  if (!is_refused_open(err)) return {};  // the open meets it and reports it
  return TimeSeriesError::io_message(
      "cannot open the store at " + shown(path) + " for writing: its folder " + shown(dir) + " takes no new files (" +
          std::error_code(err, std::system_category()).message() + ", os error " + std::to_string(err) +
          "), and a writable store makes its journal and its catalog's log there: open the store with "
          "read_only=True, or give this user write permission on the folder",
      err);
}

}  // namespace

Result<std::unique_ptr<storage::StorageBackend>> open_backend(const fs::path& path, bool read_only,
                                                              const storage::hdf5::HeldFile* expected) {
  if (expected != nullptr) VELLUMAR_RETURN_IF_ERROR(expected->check_named_by(path.native(), -1));
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    const int err = errno;
    const fs::path cat = catalog_path(path);
    if (err == ENOENT && catalog_there(cat)) {
      return TimeSeriesError::io(
          std::error_code(err, std::system_category()),
          "cannot open store " + shown(path) + ": its catalog " + shown(cat) +
              " is there without it (a save onto this path that was cut short can leave that), and no open can "
              "use a catalog without its HDF5 file. Put the HDF5 file back beside it, or create a store here with "
              "overwrite=True, which discards the catalog");
    }
    return TimeSeriesError::io(std::error_code(err, std::system_category()), "cannot open store " + shown(path));
  }
  // HDF5 would block on a named pipe, or read a device.
  VELLUMAR_RETURN_IF_ERROR(refuse_irregular_file(path, true, "the store's HDF5 file"));
  if (!read_only) VELLUMAR_RETURN_IF_ERROR(refuse_unwritable_folder(path));
  VELLUMAR_ASSIGN_OR_RETURN(const storage::hdf5::RootAttributeProbe probe,
                            storage::hdf5::probe_root_attribute(path, storage::hdf5::kAttrStorageBackend));
  if (!probe.opened) {
    if (const auto refused = storage::hdf5::take_lock_refusal()) {
      return storage::hdf5::lock_conflict(path, storage::hdf5::LockConflictAt::OpenUnknown, probe.error, refused);
    }
    return TimeSeriesError::invalid_parameter(
        shown(path) + " could not be opened as an HDF5 file, so whether it is an vellumar store is unknown. "
        "libhdf5 reported: " + probe.error);
  }
  if (probe.value != std::string(storage::hdf5::kStorageBackendName)) {
    return TimeSeriesError::invalid_parameter(
        shown(path) +
        " is not an vellumar hdf5 store: it is an HDF5 file without the `storage_backend` root attribute every "
        "store carries");
  }
  auto backend = storage::hdf5::Hdf5Backend::open(path, read_only, expected);
  if (!backend.ok()) {
    // Running out of memory is no sign of another process.
    if (is_out_of_memory(backend.error())) return std::move(backend).error();
    // Another process took the file's lock after the probe above passed (a writer, or a reader
    // when this open writes), or replaced the file. The file is sound; say what refused it.
    if (const auto refused = storage::hdf5::take_lock_refusal()) {
      return storage::hdf5::lock_conflict(
          path, read_only ? storage::hdf5::LockConflictAt::OpenReadOnly : storage::hdf5::LockConflictAt::OpenWritable,
          backend.error().text(), refused);
    }
    return std::move(backend).error();
  }
  return std::unique_ptr<storage::StorageBackend>(std::move(backend).value());
}

Status reject_directories(const fs::path& path) {
  std::error_code ec;
  if (fs::is_directory(path, ec)) {
    return TimeSeriesError::io(std::make_error_code(std::errc::is_a_directory),
                               "cannot write a store at " + shown(path));
  }
  const fs::path cat = catalog_path(path);
  if (fs::is_directory(cat, ec)) {
    return TimeSeriesError::io(std::make_error_code(std::errc::is_a_directory),
                               "cannot write a store at " + shown(path) + ": its catalog path " + shown(cat));
  }
  return {};
}

Status check_writable_folder(const fs::path& path, const fs::path& dir) {
  struct stat st {};
  int err = 0;
  if (::stat(dir.c_str(), &st) != 0) {
    err = errno;
  } else if (!S_ISDIR(st.st_mode)) {
    err = ENOTDIR;
  } else if (::access(dir.c_str(), W_OK | X_OK) != 0) {
    err = errno;
  }
  if (err == 0) return {};
  return TimeSeriesError::io(std::error_code(err, std::system_category()),
                             "cannot write a store at " + shown(path) + " in the folder " + shown(dir));
}

Status check_writable_folders(const fs::path& path, const SaveTargets& targets) {
  const fs::path dir = parent_dir(targets.array);
  const fs::path cat_dir = parent_dir(targets.catalog);
  VELLUMAR_RETURN_IF_ERROR(check_writable_folder(path, dir));
  return cat_dir == dir ? Status() : check_writable_folder(path, cat_dir);
}

Status refuse_locked_elsewhere(const fs::path& path) {
  if (!storage::hdf5::held_by_another_process(path)) return {};
  return storage::hdf5::lock_conflict(path, storage::hdf5::LockConflictAt::Replace);
}

std::optional<TimeSeriesError> store_files_found(const fs::path& path) {
  const fs::path cat = catalog_path(path);
  // A link to nothing is no store: the save writes the file it names (see save_targets).
  const bool array_file = metadata_readable(path);
  const bool catalog = metadata_readable(cat);
  if (array_file && catalog) return TimeSeriesError::store_exists(shown(path));
  if (array_file) return TimeSeriesError::store_exists_array_file_alone(shown(path), shown(cat));
  if (catalog && !catalog_there(cat)) return TimeSeriesError::store_exists_empty_file_alone(shown(cat), shown(path));
  if (catalog) return TimeSeriesError::store_exists_catalog_alone(shown(cat), shown(path));
  return std::nullopt;
}

Status reject_existing_artifact(const fs::path& path) {
  VELLUMAR_RETURN_IF_ERROR(reject_directories(path));
  VELLUMAR_RETURN_IF_ERROR(refuse_locked_elsewhere(path));
  if (std::optional<TimeSeriesError> found = store_files_found(path)) return std::move(*found);
  return {};
}

Result<std::optional<std::string>> catalog_stamp(metadata::Connection& conn) {
  VELLUMAR_ASSIGN_OR_RETURN(bool has_table, metadata::table_exists(conn, "catalog_identity"));
  if (!has_table) return std::optional<std::string>();
  VELLUMAR_ASSIGN_OR_RETURN(metadata::Statement stmt, conn.prepare("SELECT generation FROM catalog_identity LIMIT 1"));
  VELLUMAR_ASSIGN_OR_RETURN(bool row, stmt.step());
  if (!row) return std::optional<std::string>();
  VELLUMAR_ASSIGN_OR_RETURN(std::optional<std::string> stamp, stmt.get_opt_text(0));
  return checked_stamp(std::move(stamp), "the catalog");
}

Result<std::optional<std::string>> stamp_to_carry_over(const storage::StorageBackend& backend) {
  VELLUMAR_ASSIGN_OR_RETURN(std::optional<std::string> stamp, backend.read_generation());
  return checked_stamp(std::move(stamp), "the HDF5 file");
}

Result<std::optional<std::string>> array_file_stamp(const storage::StorageBackend& backend, bool* read_whole) {
  Result<std::optional<std::string>> read = backend.read_generation();
  if (read_whole != nullptr) *read_whole = read.ok();
  if (!read.ok() && !is_out_of_memory(read.error())) read = std::optional<std::string>();
  VELLUMAR_ASSIGN_OR_RETURN(std::optional<std::string> stamp, std::move(read));
  return checked_stamp(std::move(stamp), "the HDF5 file");
}

Result<metadata::MetadataStore> open_existing_catalog(const fs::path& file) {
  VELLUMAR_ASSIGN_OR_RETURN(std::string name, metadata::file_name_for_path(file));
  VELLUMAR_RETURN_IF_ERROR(refuse_linked_catalog(file));
  VELLUMAR_RETURN_IF_ERROR(refuse_side_files_of_another_user(file));
  // No SQLITE_OPEN_CREATE: a catalogue that vanished must not come back empty.
  VELLUMAR_ASSIGN_OR_RETURN(metadata::Connection conn,
                            metadata::Connection::open(name, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX));
  // SQLite opens a file this user may not write read-only, without a word; a writable store
  // would then fail at its first write.
  VELLUMAR_ASSIGN_OR_RETURN(const bool read_only, conn.is_read_only("main"));
  if (read_only) {
    const int err = ::faccessat(AT_FDCWD, file.c_str(), W_OK, AT_EACCESS) != 0 ? errno : EACCES;
    return refused_open("the catalog", shown(file), OpenIntent::Write, is_refused_open(err) ? err : EACCES);
  }
  VELLUMAR_RETURN_IF_ERROR(metadata::MetadataStore::init(conn));
  return metadata::MetadataStore::from_connection(std::move(conn), false);
}

Status build_catalog_file(FileOps& ops, const fs::path& file, const std::optional<std::string>& stamp) {
  // Refused before the file is made, as the open below would refuse it.
  VELLUMAR_RETURN_IF_ERROR(metadata::file_name_for_path(file));
  VELLUMAR_RETURN_IF_ERROR(ops.create_exclusive(file));
  VELLUMAR_RETURN_IF_ERROR(ops.write(file, [&]() -> Status {
    VELLUMAR_ASSIGN_OR_RETURN(metadata::Connection conn, metadata::open_own_file(file));
    VELLUMAR_RETURN_IF_ERROR(metadata::MetadataStore::init(conn));
    VELLUMAR_ASSIGN_OR_RETURN(metadata::MetadataStore catalog,
                              metadata::MetadataStore::from_connection(std::move(conn), false));
    if (stamp) VELLUMAR_RETURN_IF_ERROR(catalog.set_generation(*stamp));
    // Everything into the file itself now, with its errors: the close's own move of the log
    // into the file reports none, and a log left beside a staged catalogue stays behind when the
    // catalogue is renamed into place, taking the stamp with it.
    return catalog.fold_log();
  }));
  return ops.sync_file(file);
}

Status make_catalog_wal(const fs::path& file) {
  VELLUMAR_ASSIGN_OR_RETURN(metadata::Connection conn, metadata::open_own_file(file));
  VELLUMAR_ASSIGN_OR_RETURN(metadata::Statement stmt, conn.prepare("PRAGMA journal_mode=WAL"));
  VELLUMAR_ASSIGN_OR_RETURN(const bool row, stmt.step());
  std::string mode;
  if (row) {
    VELLUMAR_ASSIGN_OR_RETURN(mode, stmt.get_text(0));
  }
  if (mode != "wal") {
    return TimeSeriesError::sqlite(SQLITE_ERROR, "could not put " + shown(file) +
                                                     " into write-ahead-log mode (journal mode " + mode + ")");
  }
  // Dropping the connection, the last one, moves the log into the file and deletes it.
  return {};
}

Status roll_back_catalog_journal(const fs::path& cat) {
  const fs::path journal = append_to_file_name(cat, "-journal");
  if (!path_exists(journal)) return {};
  VELLUMAR_ASSIGN_OR_RETURN(std::string name, metadata::file_name_for_path(cat));
  // No SQLITE_OPEN_CREATE: a catalogue that vanished must not come back empty.
  VELLUMAR_ASSIGN_OR_RETURN(metadata::Connection conn,
                            metadata::Connection::open(name, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX));
  VELLUMAR_RETURN_IF_ERROR(conn.set_busy_timeout(5000));
  // The first read takes the shared lock, and SQLite rolls back a hot journal on the way.
  Status read = conn.execute_batch("SELECT count(*) FROM sqlite_master;");
  if (read.ok()) return {};
  // SQLite falls back to a read-only connection where the file cannot be written, and that one
  // cannot roll the journal back.
  VELLUMAR_ASSIGN_OR_RETURN(const bool read_only, conn.is_read_only("main"));
  if (!read_only) return read;
  return TimeSeriesError::io(std::error_code(EACCES, std::system_category()),
                             "the catalog " + shown(cat) + " has the rollback journal " + shown(journal) +
                                 " of an interrupted write, which only a connection that can write the catalog "
                                 "can roll back; open the store once where its files can be written");
}

namespace {

// The file at `file` as the system knows it, a symbolic link followed as SQLite's open follows
// it; nothing when no file is there.
std::optional<FileIdentity> followed_identity(const fs::path& file) {
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0) return std::nullopt;
  return FileIdentity{st.st_dev, st.st_ino};
}

// The catalogue as an open found it at its name: as it began, and again once it passed the look
// that refuses an array file without one, before its connections to it.
struct CatalogSeen {
  bool found = false;
  std::optional<FileIdentity> identity;
};

// The one place that decides what an open is told when the catalogue the open found (`seen`)
// went from its name `cat` during the open, and the failure is one its going explains:
// SQLite could not open or read a file of it (SQLITE_CANTOPEN, SQLITE_IOERR), or the array file
// was found without a catalogue to pair with (MismatchedArtifact, the catalogue's stamp "none":
// a later look found nothing to read it from). It went when the name leads elsewhere now (or
// nowhere), or when SQLite found no file where it looked (ENOENT; another process may have put
// the file back since). The open is then that of a missing store, as when the array file goes
// the same way (Io, ENOENT). Any other error is returned unchanged.
TimeSeriesError as_missing_catalog(TimeSeriesError error, const fs::path& path, const fs::path& cat,
                                   const CatalogSeen& seen) {
  const std::optional<FileIdentity> now = followed_identity(cat);
  // Without a catalogue found, now or before, the error is the open's own refusal of a lone
  // array file.
  if (!seen.found && !now) return error;
  const bool moved = seen.found && now != seen.identity;
  if (error.is(ErrorKind::Sqlite)) {
    const int primary = error.code() & 0xff;
    if (primary != SQLITE_CANTOPEN && primary != SQLITE_IOERR) return error;
    if (!moved && metadata::system_error_of(error) != ENOENT) return error;
  } else if (error.is(ErrorKind::MismatchedArtifact)) {
    if (!moved || (!error.catalog_missing() && error.expected_text() != kNoStamp)) return error;
  } else {
    return error;
  }
  return catch_alloc_failure_as([] { return out_of_memory("cannot describe a missing store"); }, [&] {
    return TimeSeriesError::io(std::error_code(ENOENT, std::system_category()),
                               "cannot open store " + shown(path) + ": its catalog " + shown(cat) +
                                   " was removed or moved away while it was being opened");
  });
}

Result<Engine> open_found_pair(OpenGuard guard, const fs::path& path, bool read_only, CatalogMode catalog,
                               CatalogSeen& seen) {
  VELLUMAR_ASSIGN_OR_RETURN(std::unique_ptr<storage::StorageBackend> backend, open_backend(path, read_only));
  // Read once: every check below compares the same stamp, and a read that ran out of memory is
  // that error, never a missing stamp.
  bool stamp_read = false;
  VELLUMAR_ASSIGN_OR_RETURN(const std::optional<std::string> array_stamp, array_file_stamp(*backend, &stamp_read));
  const fs::path cat = catalog_path(path);

  // Opening never creates a catalogue. Without one, a stamped array file is a half pair, whose
  // catalogue a cut save may have kept; an array file alone is refused.
  if (!catalog_there(cat)) {
    VELLUMAR_RETURN_IF_ERROR(finish_interrupted_save(path, array_stamp, CatalogFound{}, pair_caller(read_only)));
  }
  if (!catalog_there(cat)) {
    auto missing = metadata::open_read_only(cat);
    if (!missing.ok()) return std::move(missing).error();
    return TimeSeriesError::io(std::error_code(ENOENT, std::system_category()), "cannot open catalog " + shown(cat));
  }

  seen.found = true;
  seen.identity = followed_identity(cat);
  // SQLite would block on a named pipe at the catalogue's name or at one of its side files.
  VELLUMAR_RETURN_IF_ERROR(refuse_irregular_catalog_files(cat));
  // A refused open leaves no side files that its connections made: declared before every
  // connection below, so that it runs after they closed, and after the array file, which stays
  // open (its lock keeping every writer out) until this has run.
  struct SideFilesOnFailure {
    const fs::path& cat;
    bool armed = true;
    ~SideFilesOnFailure() {
      if (armed) remove_idle_catalog_side_files(cat, true);
    }
  } side_files_on_failure{cat};
  VELLUMAR_RETURN_IF_ERROR(roll_back_catalog_journal(cat));
  // The pre-check reads the catalogue's stamp without changing the file, so a catalogue of
  // another save is never migrated by a failed open.
  {
    std::optional<std::string> stamp;
    {
      auto conn = metadata::open_read_only(cat);
      if (conn.ok()) {
        VELLUMAR_ASSIGN_OR_RETURN(stamp, catalog_stamp(*conn));
      } else if (metadata_readable(cat)) {
        return std::move(conn).error();
      }
    }
    if (!check_generation_pair(array_stamp, stamp).ok()) {
      VELLUMAR_RETURN_IF_ERROR(
          finish_interrupted_save(path, array_stamp, CatalogFound{true, stamp}, pair_caller(read_only)));
    }
  }

  std::optional<metadata::MetadataStore> metadata;
  if (catalog == CatalogMode::Attached) {
    if (read_only) {
      VELLUMAR_ASSIGN_OR_RETURN(metadata, metadata::MetadataStore::open_path(cat, true));
    } else {
      VELLUMAR_ASSIGN_OR_RETURN(metadata, open_existing_catalog(cat));
    }
  } else {
    VELLUMAR_ASSIGN_OR_RETURN(metadata, load_catalog_into_memory(cat, read_only));
  }

  if (backend->pending_format_upgrade() && catalog == CatalogMode::Attached) {
    VELLUMAR_RETURN_IF_ERROR(backend->finish_format_upgrade());
  }

  VELLUMAR_ASSIGN_OR_RETURN(std::optional<std::string> stamp, catalog_stamp(metadata->connection()));
  VELLUMAR_RETURN_IF_ERROR(check_generation_pair(array_stamp, stamp));
  guard.record_identity(path);
  // A catalogue held in memory leaves the file for good: the side files that the reads above made
  // go now, while this process may still look at the file's locks (its owner may take this user's
  // rights to it before the handle closes, and the close could then not tell who uses it).
  side_files_on_failure.armed = catalog != CatalogMode::Attached;
  // A writable handle holds the array file's lock, so no rewrite of this store is under way.
  // A stamp that could not be read is no "none": the sweep then keeps every staged catalogue
  // that carries a stamp.
  if (!read_only) sweep_leftovers(path, ArrayStampSeen{stamp_read, array_stamp, true});
  return Engine::from_parts(std::move(backend), std::move(*metadata), read_only, path, catalog, std::move(guard));
}

}  // namespace

Result<Engine> open_with_guard(OpenGuard guard, const fs::path& path, bool read_only, CatalogMode catalog) {
  const fs::path cat = catalog_path(path);
  CatalogSeen seen;
  seen.identity = followed_identity(cat);
  seen.found = seen.identity.has_value();
  Result<Engine> opened = open_found_pair(std::move(guard), path, read_only, catalog, seen);
  if (opened.ok()) return opened;
  return as_missing_catalog(std::move(opened).error(), path, cat, seen);
}

Result<Engine> Engine::open_with_catalog(const fs::path& path, bool read_only, CatalogMode catalog) {
  VELLUMAR_ASSIGN_OR_RETURN(OpenGuard guard, OpenGuard::acquire(path));
  return open_with_guard(std::move(guard), path, read_only, catalog);
}

Result<std::unique_ptr<Engine>> Engine::open_without_catalog(const fs::path& path, CatalogMode catalog) {
  VELLUMAR_ASSIGN_OR_RETURN(OpenGuard guard, OpenGuard::acquire(path));
  // An attached catalogue is built beside the catalogue's name; one held in memory makes no file.
  // Either way the store left at the path is saved there later, whose names are measured too.
  VELLUMAR_RETURN_IF_ERROR(
      check_name_room(path, path, NamesBeside::Pair, names_of_new_catalog(catalog == CatalogMode::Attached)));
  VELLUMAR_RETURN_IF_ERROR(refuse_locked_elsewhere(path));
  const fs::path cat = catalog_path(path);
  // Something at the catalogue's name that is no catalogue is named as what it is.
  VELLUMAR_RETURN_IF_ERROR(refuse_irregular_file(cat, true, "the catalog path"));
  VELLUMAR_RETURN_IF_ERROR(refuse_dangling_link(cat, "the catalog path"));
  if (catalog_there(cat)) {
    return TimeSeriesError::store_exists_at_new_catalog(shown(cat), shown(path), metadata_readable(path));
  }
  VELLUMAR_ASSIGN_OR_RETURN(std::unique_ptr<storage::StorageBackend> backend, open_backend(path, false));
  // Carried into the new catalogue, and compared with every kept one: a stamp that cannot be
  // read is an error, never "none".
  VELLUMAR_ASSIGN_OR_RETURN(const std::optional<std::string> stamp, stamp_to_carry_over(*backend));
  // A save cut between its renames kept the catalogue that pairs with this array file: a new
  // empty one must not take its place (a writable open finishes that save).
  VELLUMAR_RETURN_IF_ERROR(finish_interrupted_save(path, stamp, CatalogFound{}, PairCaller::OpenWithoutCatalog));

  FileOps& ops = system_file_ops();
  std::optional<metadata::MetadataStore> metadata;
  // The new catalogue under its temporary name, then at the catalogue's name: on failure it goes
  // (with its side files) while it is still this call's own, without allocating.
  std::optional<MadeFile> tmp;
  MadeFile placed(cat, MadeFile::Kind::Catalog);
  // Everything after the catalogue file appears.
  auto finish = [&]() -> Result<std::unique_ptr<Engine>> {
    if (catalog == CatalogMode::Memory) {
      VELLUMAR_ASSIGN_OR_RETURN(metadata, metadata::MetadataStore::open_in_memory());
      if (stamp) VELLUMAR_RETURN_IF_ERROR(metadata->set_generation(*stamp));
    } else {
      // Built complete (schema and stamp) under a temporary name, then moved into place
      // without replacing anything that appeared there meanwhile.
      Status built;
      {
        const SaveLock save_lock({parent_dir(path)});
        tmp.emplace(temporary_name(cat, TempKind::Create, temp_tag()), MadeFile::Kind::Catalog);
        // Only a temporary this call made is removed on failure.
        if (path_exists(tmp->path())) {
          built = TimeSeriesError::store_exists(shown(tmp->path()));
        } else {
          tmp->claim();
          built = build_catalog_file(ops, tmp->path(), stamp);
        }
        const std::optional<FileIdentity> own_catalog = entry_identity(tmp->path());
        // The pair is shared as its array file is: the catalogue takes that file's mode and group.
        if (built.ok()) built = keep_access_of(tmp->path(), path);
        // Side files left at the catalogue's name belong to no catalogue of this store.
        if (built.ok()) built = retire_old_catalog_log(ops, cat);
        // An empty file at the name (no catalogue) is replaced; anything else that appeared
        // there meanwhile is not.
        if (built.ok()) built = ops.rename(tmp->path(), cat, !catalog_there(cat) && path_exists(cat));
        if (built.ok()) {
          tmp->release();
          if (own_catalog) placed.claim_as(*own_catalog);
        }
        tmp.reset();
      }
      if (!built.ok()) {
        if (is_already_exists(built.error())) return TimeSeriesError::store_exists(shown(cat));
        return std::move(built).error();
      }
      VELLUMAR_RETURN_IF_ERROR(ops.sync_dir(parent_dir(path)));
      VELLUMAR_ASSIGN_OR_RETURN(metadata, open_existing_catalog(cat));
    }
    if (backend->pending_format_upgrade() && catalog == CatalogMode::Attached) {
      VELLUMAR_RETURN_IF_ERROR(backend->finish_format_upgrade());
    }
    guard.record_identity(path);
    // The new catalogue pairs, but is empty: a kept catalogue that appeared meanwhile stays.
    sweep_leftovers(path, ArrayStampSeen{true, stamp, false});
    // Should there be no room for it, the store closes again before the catalogue is taken back.
    return std::make_unique<Engine>(
        Engine::from_parts(std::move(backend), std::move(*metadata), false, path, catalog, std::move(guard)));
  };
  // Running out of memory anywhere is an error like any other: what was made goes below.
  Result<std::unique_ptr<Engine>> store = catch_alloc_failure("cannot open the store", finish);
  if (store.ok()) {
    placed.release();
  } else {
    // Closed first: the connection's side files go with it.
    metadata.reset();
    tmp.reset();
    placed.discard();
  }
  return store;
}

Status Engine::reopen_backend(const fs::path& path, std::optional<storage::hdf5::HeldFile> expected) {
  VELLUMAR_ASSIGN_OR_RETURN(std::unique_ptr<storage::StorageBackend> backend,
                            open_backend(path, read_only_, expected ? &*expected : nullptr));
  backend_ = std::move(backend);
  return {};
}

}  // namespace vellumar::store
