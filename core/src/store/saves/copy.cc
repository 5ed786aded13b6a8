#include "store/saves/copy.h"

#include <sqlite3.h>

#include <cerrno>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "metadata/sqlite.h"
#include "storage/hdf5/driver/array_file_locks.h"
#include "store/files/array_file_watch.h"
#include "store/files/array_journal.h"
#include "storage/hdf5/hdf5_backend.h"
#include "storage/hdf5/probe.h"
#include "store/files/generation.h"
#include "store/files/interrupted_save.h"
#include "store/files/leftovers.h"
#include "store/files/made_files.h"
#include "store/log_target.h"
#include "store/open.h"
#include "store/files/pair_check.h"
#include "store/files/paths.h"
#include "vellumar/log/log.h"
#include "vellumar/text.h"

namespace vellumar::store {
namespace fs = std::filesystem;

namespace {

// How many times a copy is taken again when a writer changed the source while it was read.
constexpr int kCopyAttempts = 5;

std::string shown(const fs::path& p) { return lossy_utf8(p.native()); }

// A consistent copy of the catalogue at `src_cat` into the new, empty file at `made`'s path,
// read through a read-only connection that waits up to 5 s for a writer of another process. The
// copy is in rollback-journal mode, as VACUUM INTO writes it. `made` owns the file once it exists.
Status snapshot_catalog(FileOps& ops, const fs::path& src_cat, MadeFile& made) {
  const fs::path& to = made.path();
  VELLUMAR_ASSIGN_OR_RETURN(std::string target, metadata::file_name_for_path(to));
  VELLUMAR_RETURN_IF_ERROR(ops.create_exclusive(to));
  made.claim();
  return ops.write(to, [&]() -> Status {
    VELLUMAR_ASSIGN_OR_RETURN(metadata::Connection conn, metadata::open_read_only(src_cat));
    VELLUMAR_RETURN_IF_ERROR(conn.set_busy_timeout(5000));
    const metadata::SqlValue params[] = {metadata::SqlValue(std::move(target))};
    VELLUMAR_RETURN_IF_ERROR(conn.execute("VACUUM INTO ?1", params));
    return {};
  });
}

// The catalogue copy takes its final mode here, under its temporary name, so that no open of
// the published copy switches it through a journal; then it is synced.
Status finish_catalog(FileOps& ops, const fs::path& file) {
  VELLUMAR_RETURN_IF_ERROR(ops.write(file, [&] { return make_catalog_wal(file); }));
  return ops.sync_file(file);
}

// A refusal met on the way to a copy of the store at `src`, said as the copy's: the same class,
// its text led by what could not be done.
TimeSeriesError as_copy_refusal(const fs::path& src, TimeSeriesError e) {
  const std::string lead = "cannot copy the store at " + shown(src) + ": ";
  switch (e.kind()) {
    case ErrorKind::Io: return TimeSeriesError::io_message(lead + e.text(), e.code());
    case ErrorKind::IntegrityError: return TimeSeriesError::integrity(lead + e.text());
    case ErrorKind::MismatchedArtifact:
      if (e.catalog_missing()) return e.with_text("The store at " + shown(src) + " cannot be copied as it is: " + e.text());
      return TimeSeriesError::mismatched_artifact(e.found_text(), e.expected_text(),
                                                  "The store at " + shown(src) + " cannot be copied as it is" +
                                                      (e.text().empty() ? std::string() : ". " + e.text()));
    default: return e;
  }
}

// Why the store at `src` cannot be copied when its halves, as read into `copied_array` (the copy
// of its array file) and `catalog` (its catalogue as found), do not pair: what an open of the
// source says (see finish_interrupted_save), which names the source and the files saves left
// beside it, a catalogue that a cut save kept above all (a writable open of the source moves it
// into place, and the store can then be copied). Nothing is changed. `otherwise` when the open
// would find nothing to say.
TimeSeriesError unpaired_source(const fs::path& src, const fs::path& copied_array, const CatalogFound& catalog,
                                TimeSeriesError otherwise) {
  Result<storage::hdf5::RootAttributeProbe> probe =
      storage::hdf5::probe_root_attribute(copied_array, storage::hdf5::kAttrGeneration);
  if (!probe.ok()) return std::move(probe).error();
  if (!probe->opened || (probe->value && !is_generation_stamp(*probe->value))) {
    // No store's array file, or one whose stamp is damaged: its open says which, of the source.
    Result<std::unique_ptr<storage::StorageBackend>> opened = open_backend(src, true);
    if (!opened.ok()) return as_copy_refusal(src, std::move(opened).error());
    Result<std::optional<std::string>> stamp = array_file_stamp(**opened);
    if (!stamp.ok()) return as_copy_refusal(src, std::move(stamp).error());
    return otherwise;
  }
  Status open_says = finish_interrupted_save(src, probe->value, catalog, PairCaller::ReadOnlyOpen);
  if (!open_says.ok()) return as_copy_refusal(src, std::move(open_says).error());
  return otherwise;
}

// Whether the source's catalogue at `src_cat`, read from the file at its name at this moment,
// still carries `catalog_stamp`, the stamp of the catalogue the copy read beside an array file of
// another stamp. Every save that puts a new array file in place stamps its pair with a stamp never
// carried before, and holds that file from before it takes the name until its catalogue is in
// place; so where a copy read its halves in the middle of a save, and nobody held the source when
// that was looked at, the save has ended, and the catalogue, read after that look, carries the
// save's stamp or a later one. Only halves that nobody is saving keep the catalogue the copy read.
// The array file is not read: a save that took the source since refuses that read. False when the
// stamp cannot be read (a catalogue whose side files another process is making or removing):
// nothing then shows that the source stayed as it was read.
bool catalog_still_as_read(const fs::path& src_cat, const std::optional<std::string>& catalog_stamp) {
  Result<std::optional<std::string>> catalog = [&]() -> Result<std::optional<std::string>> {
    VELLUMAR_ASSIGN_OR_RETURN(metadata::Connection conn, metadata::open_read_only(src_cat));
    VELLUMAR_RETURN_IF_ERROR(conn.set_busy_timeout(metadata::kBusyTimeoutMs));
    return store::catalog_stamp(conn);
  }();
  remove_idle_catalog_side_files(src_cat);
  return catalog.ok() && *catalog == catalog_stamp;
}

// Whether the copy's read of the source's catalogue failed with `error` because the source
// changed under it, rather than for a fault of the store or of the copy: SQLite could not open or
// read a file of the catalogue (SQLITE_CANTOPEN, SQLITE_IOERR), and either the watch saw the
// catalogue or the array file change at its name (a save's rename, a replace's removal of the old
// catalogue before it puts the new one in place), or SQLite found no file where it looked (ENOENT)
// while another process holds the source, whose connections make and remove the catalogue's side
// files. The copy then goes round again. A catalogue that is missing while nothing changes is the
// next round's to say.
Result<bool> changed_under_read(const TimeSeriesError& error, ArrayFileWatch& watch, const fs::path& src) {
  if (!error.is(ErrorKind::Sqlite)) return false;
  const int primary = error.code() & 0xff;
  if (primary != SQLITE_CANTOPEN && primary != SQLITE_IOERR) return false;
  VELLUMAR_ASSIGN_OR_RETURN(const bool changed, watch.changed());
  if (changed) return true;
  return metadata::system_error_of(error) == ENOENT && storage::hdf5::held_by_another_process(src);
}

}  // namespace

Result<Engine> open_copy_with(FileOps& ops, const fs::path& src, const fs::path& dest, CatalogMode catalog) {
  VELLUMAR_ASSIGN_OR_RETURN(std::unique_ptr<Engine> held, open_held_copy_with(ops, src, dest, catalog));
  return std::move(*held);
}

Result<std::unique_ptr<Engine>> open_held_copy_with(FileOps& ops, const fs::path& src, const fs::path& dest,
                                                   CatalogMode catalog) {
  // The destination is claimed first, so no handle of this process can create it meanwhile;
  // each destination file then appears only through a rename that replaces nothing.
  VELLUMAR_ASSIGN_OR_RETURN(OpenGuard guard, OpenGuard::acquire(dest));
  // Each half goes where its name leads (see save_targets).
  VELLUMAR_ASSIGN_OR_RETURN(const SaveTargets targets, save_targets(dest, kNamesOfCopy));
  if (Status free = reject_existing_artifact(dest); !free.ok()) {
    if (free.error().is(ErrorKind::StoreExists)) return free.error().at_copy();
    return std::move(free).error();
  }

  // Reading a named pipe would block the copy.
  VELLUMAR_RETURN_IF_ERROR(refuse_irregular_file(src, true, "the store's HDF5 file"));
  const fs::path src_cat = catalog_path(src);
  VELLUMAR_RETURN_IF_ERROR(refuse_irregular_catalog_files(src_cat));
  const fs::path& dest_array = targets.array;
  const fs::path& dest_cat = targets.catalog;
  const fs::path dir = parent_dir(dest_array);
  const fs::path cat_dir = parent_dir(dest_cat);
  VELLUMAR_RETURN_IF_ERROR(check_writable_folders(dest, targets));

  // What the copy makes, under every name it may have, so that a failure removes exactly that
  // without allocating: each try's temporaries, then the files moved to the destination's names.
  std::optional<MadeFile> tmp_array, tmp_catalog;
  MadeFile placed_array(dest_array, MadeFile::Kind::ArrayFile);
  MadeFile placed_catalog(dest_cat, MadeFile::Kind::Catalog);
  storage::hdf5::ArrayFileLock new_lock;
  bool has_catalog = false;
  auto discard_temporaries = [&]() noexcept {
    tmp_array.reset();
    tmp_catalog.reset();
  };

  // One try at the pair under temporary names; false when the source may have changed while it
  // was read (a commit, a rewrite, a save renaming one of its files, or halves of two saves read
  // from a source whose writer is between a save's renames). The source takes no lock, so a writer of another process may
  // commit meanwhile. The array file is read first, then the catalogue, and the pair stands
  // only if no commit of the array file ended (its journal removed) and no rewrite replaced it
  // from before the first byte read until after the catalogue was read: the bytes, with the
  // journal found after them written back, are then one committed state S. A writer makes an
  // add's arrays part of the committed state before it commits the add's rows, and commits a
  // removal's rows before its arrays leave the file; so every row the catalogue copy holds has
  // its arrays in S.
  auto stage = [&]() -> Result<bool> {
    const std::string tag = temp_tag();
    tmp_array.emplace(temporary_name(dest_array, TempKind::Copy, tag), MadeFile::Kind::ArrayFile);
    tmp_catalog.emplace(temporary_name(dest_cat, TempKind::Copy, tag), MadeFile::Kind::Catalog);
    VELLUMAR_ASSIGN_OR_RETURN(ArrayFileWatch watch, ArrayFileWatch::start(src));
    // The copy is made exclusively under a fresh tag: from its create on it is this call's own.
    if (path_exists(tmp_array->path())) return TimeSeriesError::store_exists(shown(tmp_array->path()));
    tmp_array->claim();
    VELLUMAR_RETURN_IF_ERROR(ops.copy_file(src, tmp_array->path()));
    // A source caught between two flushes holds changes of no committed state; its journal
    // takes the copy back to the last flush.
    if (Status restored = restore_committed_copy(ops, tmp_array->path(), src); !restored.ok()) {
      // A journal begun after a commit that ended while the file was read need not fit it.
      VELLUMAR_ASSIGN_OR_RETURN(const bool changed, watch.changed());
      if (changed) return false;
      return std::move(restored).error();
    }
    has_catalog = path_exists(src_cat);
    if (has_catalog) {
      Status read = roll_back_catalog_journal(src_cat);
      if (read.ok()) read = snapshot_catalog(ops, src_cat, *tmp_catalog);
      // The source is left as it was found: its reader's side files go when nobody else has it open.
      remove_idle_catalog_side_files(src_cat);
      if (!read.ok()) {
        VELLUMAR_ASSIGN_OR_RETURN(const bool changed, changed_under_read(read.error(), watch, src));
        if (changed) return false;
        return std::move(read).error();
      }
    }
    VELLUMAR_ASSIGN_OR_RETURN(const bool changed, watch.changed());
    if (changed) return false;
    if (!has_catalog) {
      // An array file alone: a save onto an empty path between its renames, which a process
      // holds, or a store no open can use. The copy would not open either: the source is named.
      if (storage::hdf5::held_by_another_process(src)) return false;
      VELLUMAR_ASSIGN_OR_RETURN(const bool changed_since, watch.changed());
      if (changed_since) return false;
      return unpaired_source(src, tmp_array->path(), CatalogFound{},
                             TimeSeriesError::io(std::error_code(ENOENT, std::system_category()),
                                                 "cannot copy the store at " + shown(src) + ": its catalog " +
                                                     shown(src_cat) + " is missing"));
    }
    // Synced only now, so that a writer's commit has the shortest time to fall into the reads.
    VELLUMAR_RETURN_IF_ERROR(ops.sync_file(tmp_array->path()));
    VELLUMAR_ASSIGN_OR_RETURN(const CopiedPair pair, check_copied_pair(tmp_array->path(), tmp_catalog->path()));
    if (pair.mismatch) {
      // Halves of two saves. A process that holds the source is between the two steps of a
      // save (its array file renamed, its catalogue not yet written; the watch sees nothing when
      // the copy falls wholly between them): go round again. So does a copy whose source changed
      // since the watch was last asked: a writer that let go of the source before the lock was
      // looked at had made its last rename by then, which the watch asked after it sees; and one
      // whose source's catalogue, read after the lock was looked at, no longer carries the stamp
      // read (a save that wrote its catalogue in place and let go, see catalog_still_as_read).
      // Only a source nobody holds and nobody changed is a pair that does not match, as its own
      // open says.
      if (storage::hdf5::held_by_another_process(src)) return false;
      VELLUMAR_ASSIGN_OR_RETURN(const bool changed_since, watch.changed());
      if (changed_since) return false;
      const std::string& cat_text = pair.mismatch->expected_text();
      const std::optional<std::string> cat_stamp =
          cat_text == kNoStamp ? std::nullopt : std::optional<std::string>(cat_text);
      if (!catalog_still_as_read(src_cat, cat_stamp)) return false;
      return unpaired_source(src, tmp_array->path(), CatalogFound{true, cat_stamp}, *pair.mismatch);
    }
    // Read from one committed state, the pair is complete unless the source itself is not.
    const std::vector<std::string>& missing = pair.missing;
    if (!missing.empty()) {
      std::string text = "cannot copy the store at " + shown(src) + ": " + missing.front();
      if (missing.size() > 1) text += " (and " + std::to_string(missing.size() - 1) + " more problems)";
      return TimeSeriesError::integrity(std::move(text));
    }
    VELLUMAR_RETURN_IF_ERROR(finish_catalog(ops, tmp_catalog->path()));
    return true;
  };

  auto copy = [&]() -> Status {
    for (int attempt = 1;; ++attempt) {
      VELLUMAR_ASSIGN_OR_RETURN(const bool consistent, stage());
      if (consistent) break;
      VELLUMAR_EVENT(log::Level::Debug, kLogTarget, "source changed while it was copied; copying again",
                     {"source", shown(src)}, {"attempt", static_cast<uint64_t>(attempt)});
      discard_temporaries();
      if (attempt == kCopyAttempts) {
        return TimeSeriesError::io_message("cannot copy the store at " + shown(src) + ": a writer kept changing it (" +
                                           std::to_string(kCopyAttempts) +
                                           " attempts); copy it while no process writes it");
      }
    }
    VELLUMAR_RETURN_IF_ERROR(ops.sync_dir(dir));
    if (cat_dir != dir) VELLUMAR_RETURN_IF_ERROR(ops.sync_dir(cat_dir));
    // The copy's array file is locked before it takes the name and stays locked until the copy's
    // own open below has taken the lock over: no other process takes the half-published copy
    // for a store of its own. A journal left at the name belongs to no file of this copy and
    // goes first. Each rename is on disk before the next step.
    bool published_array = false, published_catalog = false;
    Status placed =
        replace_array_file(ops, tmp_array->path(), dest_array, ReplacedFile{}, published_array, &new_lock);
    if (published_array) {
      tmp_array->release();
      placed_array.claim_as(FileIdentity{new_lock.device(), new_lock.inode()});
    }
    if (!placed.ok()) {
      if (placed.error().is(ErrorKind::StoreExists)) {
        // A store that appeared at the destination meanwhile: named as what is there.
        std::optional<TimeSeriesError> found = store_files_found(dest);
        return (found ? std::move(*found) : TimeSeriesError::store_exists(shown(dest))).at_copy();
      }
      return placed;
    }
    if (has_catalog) {
      // Side files left at the catalogue's name belong to no file of this copy.
      VELLUMAR_RETURN_IF_ERROR(retire_old_catalog_log(ops, dest_cat));
      const std::optional<FileIdentity> own_catalog = entry_identity(tmp_catalog->path());
      Status st = rename_durably(ops, tmp_catalog->path(), dest_cat, cat_dir, false, published_catalog);
      if (published_catalog) {
        tmp_catalog->release();
        if (own_catalog) placed_catalog.claim_as(*own_catalog);
      }
      if (!st.ok()) {
        if (!published_catalog && is_already_exists(st.error())) {
          // This copy's array file goes with the failure: the catalogue that appeared stays alone.
          return TimeSeriesError::store_exists_catalog_alone(shown(dest_cat), shown(dest)).at_copy();
        }
        return st;
      }
    }
    return {};
  };

  // Running out of memory anywhere is an error like any other: what was made goes below.
  using Held = Result<std::unique_ptr<Engine>>;
  Held store = catch_alloc_failure("cannot copy the store", [&]() -> Held {
    Status copied;
    {
      const SaveLock save_lock({dir, cat_dir});
      copied = copy();
      if (!copied.ok()) discard_temporaries();
    }
    VELLUMAR_RETURN_IF_ERROR(copied);
    VELLUMAR_ASSIGN_OR_RETURN(Engine opened, open_with_guard(std::move(guard), dest, false, catalog));
    // Should there be no room for it, the store closes again before the copy is taken back.
    return std::make_unique<Engine>(std::move(opened));
  });
  if (store.ok()) {
    placed_array.release();
    placed_catalog.release();
  } else {
    // Only what is still the copy's own goes, with the side files its open made there (the
    // array file's journal, the catalogue's log): the lock keeps every store of another process
    // out, and a file put at a name by other means stays.
    discard_temporaries();
    placed_catalog.discard();
    placed_array.discard();
    // The log the copy's read of the source made, which a failure (of memory, of room) may have
    // kept it from removing as it closed; tried again now that the copy is over.
    remove_idle_catalog_side_files(src_cat);
  }
  return store;
}

Result<std::unique_ptr<Engine>> Engine::open_copy(const fs::path& src, const fs::path& dest, CatalogMode catalog) {
  return open_held_copy_with(system_file_ops(), src, dest, catalog);
}

}  // namespace vellumar::store
