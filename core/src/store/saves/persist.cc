// Saving a store: flushing into its own files, and writing a new pair, a catalogue alone or an
// array file alone under temporary names that are renamed into place once complete.
#include <sqlite3.h>

#include <cstdio>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <utility>

#include "storage/hdf5/h5.h"
#include "storage/hdf5/probe.h"
#include "store/files/array_journal.h"
#include "store/files/catalog_publish.h"
#include "store/files/generation.h"
#include "store/files/leftovers.h"
#include "store/files/made_files.h"
#include "store/files/replace_rights.h"
#include "store/log_target.h"
#include "store/saves/maintenance.h"
#include "store/open.h"
#include "store/files/paths.h"
#include "vellumar/log/log.h"
#include "vellumar/text.h"

namespace vellumar::store {
namespace fs = std::filesystem;

namespace {

std::string shown(const fs::path& p) { return lossy_utf8(p.native()); }

TimeSeriesError transaction_open(const char* what) {
  return TimeSeriesError::invalid_parameter(std::string("cannot ") + what +
                                            " while a transaction is open; commit or roll back first");
}

// Whether this process changes no array file again (storage::hdf5::array_file_changes_refused):
// HDF5's memory is no longer trusted for writing into a file. A save then writes no array file
// through HDF5: its array half is a copy of the array file's committed bytes, and its catalogue
// is written by SQLite alone.
bool array_changes_refused() { return storage::hdf5::array_file_changes_refused().has_value(); }

// The backend of a handle whose array file could not be reopened: every call fails with the
// error that names the failed reopen.
class UnusableBackend final : public storage::StorageBackend {
 public:
  explicit UnusableBackend(std::string why) : why_(std::move(why)) {}

  Result<bool> put_array(const ContentHash&, const TypedArray&, const storage::PackGroup&,
                         const storage::ArrayLayout&) override {
    return error();
  }
  Result<TypedArray> get_array(const ContentHash&, Dtype) const override { return error(); }
  Result<TypedArray> get_slice(const ContentHash&, Dtype, uint64_t, uint64_t) const override { return error(); }
  Result<std::vector<size_t>> array_shape(const ContentHash&) const override { return error(); }
  Status remove_array(const ContentHash&) override { return error(); }
  Result<bool> contains(const ContentHash&) const override { return error(); }
  Result<bool> put_timestamps(const ContentHash&, std::span<const Instant>) override { return error(); }
  Result<std::vector<Instant>> get_timestamps(const ContentHash&) const override { return error(); }
  Status remove_timestamps(const ContentHash&) override { return error(); }
  Result<std::vector<ContentHash>> timestamp_hashes() const override { return error(); }
  Result<std::vector<std::string>> verify(std::span<const storage::VerifyRef>) const override { return error(); }
  Status flush() override { return error(); }
  Result<std::optional<std::string>> read_generation() const override { return error(); }

 private:
  TimeSeriesError error() const { return TimeSeriesError::io_message(why_); }
  std::string why_;
};

// Copies the store's catalogue into the empty file `file` (VACUUM INTO), a save's temporary of
// the catalogue it names. SQLite says which database its connection reads (none for a catalogue
// in memory), not the file it was writing when the copy failed (a full disk, above all): the
// failure names the catalogue being saved and `file`.
Status copy_catalog_into(Engine& store, const fs::path& file) {
  Status copied = store.metadata().backup_to(file);
  if (copied.ok() || !copied.error().is(ErrorKind::Sqlite)) return copied;
  std::string why = copied.error().text();
  const char* main = sqlite3_db_filename(store.metadata().connection().handle(), "main");
  const std::string read_from = main != nullptr && *main != '\0' ? "the catalog " + lossy_utf8(main) + ": " : "";
  if (!read_from.empty() && why.compare(0, read_from.size(), read_from) == 0) why.erase(0, read_from.size());
  const std::string name = file.filename().native();
  const size_t staged = name.rfind(".persist-");
  const std::string saved =
      staged == std::string::npos ? std::string() : shown(file.parent_path() / name.substr(0, staged)) + " as ";
  return TimeSeriesError::sqlite(copied.error().code(),
                                 "cannot save the catalog " + saved + shown(file) + ": " + why);
}

// Builds a copy of the store's catalogue at `made` (created exclusively) carrying `stamp` when
// given, closed and synced. The copy is opened again without the create flag, so a file that
// vanished is an error rather than an empty catalogue. `made` owns the file once it is created.
Status build_catalog_copy(Engine& store, FileOps& ops, MadeFile& made, const std::optional<std::string>& stamp) {
  const fs::path& file = made.path();
  VELLUMAR_RETURN_IF_ERROR(ops.create_exclusive(file));
  made.claim();
  VELLUMAR_RETURN_IF_ERROR(ops.write(file, [&]() -> Status {
    VELLUMAR_RETURN_IF_ERROR(copy_catalog_into(store, file));
    VELLUMAR_ASSIGN_OR_RETURN(metadata::MetadataStore copy, open_existing_catalog(file));
    if (stamp) VELLUMAR_RETURN_IF_ERROR(copy.set_generation(*stamp));
    return copy.fold_log();
    // Dropping the connection moves what is left of its log into the file and deletes the log.
  }));
  return ops.sync_file(file);
}

// The two steps that publish a staged pair: the array file's rename, then the new catalogue into
// the catalogue's name (publish_catalog: written into the catalogue that is there, which never
// leaves its name). A writer of another process that holds the old catalogue refuses the save
// first, while the old store is whole; readers of it never stand in the way. Each step is on disk
// before the next, so that a power loss never keeps the catalogue's without the array file's.
// `array_moved` turns true once the new array file is in place, `taken` once the catalogue's name
// holds the new catalogue.
Status publish_pair(FileOps& ops, const fs::path& tmp_array, const fs::path& array_file, const fs::path& tmp_cat,
                    const fs::path& cat, const ReplacedFile& old, storage::hdf5::ArrayFileLock& staged_lock,
                    bool& array_moved, std::optional<CatalogTaken>& taken) {
  VELLUMAR_RETURN_IF_ERROR(probe_catalog_writer(cat));
  // Named before the first rename: between the two steps, nothing allocates unless there is a log
  // to retire or a catalogue to write into.
  const CatalogLogNames log(cat);
  const fs::path cat_dir = parent_dir(cat);
  VELLUMAR_RETURN_IF_ERROR(replace_array_file(ops, tmp_array, array_file, old, array_moved, &staged_lock));
  return publish_catalog(ops, tmp_cat, cat, cat_dir, log, true, taken);
}

// Whether `a` and `b`, two files a save's names lead to (save_targets), are one: the same device
// and inode where either exists, else the same resolved path.
bool same_place(const fs::path& a, const fs::path& b) {
  const std::optional<FileIdentity> ia = entry_identity(a), ib = entry_identity(b);
  if (ia || ib) return ia == ib;
  return same_components(canonical_store_path(a), canonical_store_path(b));
}

// Where a save to `dest` writes: the files its two names lead to, after the pair rule of
// save_targets (asked first, before anything else is decided), and whether those are the
// store's own. They are only when each of the two is the store's own file: the array file the
// destination leads to is the one the store's path leads to, and the catalogue it leads to is
// the one the store's catalogue path leads to (a file there or not). A destination where one of
// the two is the store's own and the other is not would leave a store there whose halves are of
// two saves (the store's own file rewritten beside another catalogue, or the other way round):
// refused before anything is written, and so is any destination that leads to a file of a
// read-only store (ReadOnlyStore). A save onto the store's own files writes them by the store's
// own names.
struct Destination {
  SaveTargets targets;
  bool own = false;
};

Result<Destination> destination_of(const Engine& store, const fs::path& dest, const NamesMade& made) {
  VELLUMAR_ASSIGN_OR_RETURN(SaveTargets targets, save_targets(dest, made));
  if (!store.path()) return Destination{std::move(targets), false};
  const fs::path& path = *store.path();
  // The store's own files as its names lead to them now; a name that cannot be followed is
  // taken as it is (the destination's then never leads to it).
  const auto leads_to = [](const fs::path& name) {
    Result<fs::path> target = rename_target(name);
    return target.ok() ? std::move(target).value() : name;
  };
  SaveTargets own{leads_to(path), leads_to(catalog_path(path))};
  const bool own_array = same_place(targets.array, own.array);
  const bool own_catalog = same_place(targets.catalog, own.catalog);
  // A read-only handle never rewrites its own files, whatever the spelling of the path.
  if ((own_array || own_catalog) && store.read_only()) return TimeSeriesError::read_only_store();
  if (own_array && own_catalog) return Destination{std::move(own), true};
  if (!own_array && !own_catalog) return Destination{std::move(targets), false};
  const std::string mine = own_array ? "HDF5 file" : "catalog";
  const std::string half = own_array ? "catalog" : "HDF5 file";
  const fs::path& theirs = own_array ? targets.catalog : targets.array;
  return TimeSeriesError::io(
      std::make_error_code(std::errc::file_exists),
      "cannot write a store at " + shown(dest) + ": its " + mine + " is this store's own, " +
          shown(own_array ? own.array : own.catalog) + ", but its " + half + " " + shown(theirs) + " is not this " +
          "store's " + half + " " + shown(own_array ? own.catalog : own.array) +
          (path_exists(theirs) ? " (it is another file)" : " (nothing is there)") + "; the save would leave the " +
          "store at " + shown(dest) + " with halves of two saves. Save onto " + shown(path) +
          " itself, or to a path that leads to neither of its files");
}

// StoreExists naming the catalogue that a save cut between its renames kept beside the store at
// `dest`, whose array file is `array_file` (or one whose stamp cannot be read, which may be it).
// The array file's stamp decides which staged catalogue pairs with it; it is read only when a
// save left anything beside the store at all.
Status refuse_kept_catalog(const fs::path& dest, const fs::path& array_file) {
  VELLUMAR_ASSIGN_OR_RETURN(const std::vector<fs::path> left, kept_temporaries(dest));
  if (left.empty()) return {};
  ArrayStampSeen seen{true, std::nullopt, false};
  if (path_exists(array_file)) {
    VELLUMAR_ASSIGN_OR_RETURN(const storage::hdf5::RootAttributeProbe probe,
                              storage::hdf5::probe_root_attribute(array_file, storage::hdf5::kAttrGeneration));
    // A file whose stamp cannot be read pairs, as far as anyone knows, with any stamped catalogue.
    seen.known = probe.opened && (!probe.value || is_generation_stamp(*probe.value));
    seen.stamp = probe.value;
  }
  VELLUMAR_ASSIGN_OR_RETURN(const std::optional<fs::path> kept, kept_catalog(dest, seen));
  if (kept) return TimeSeriesError::store_exists_kept_catalog(shown(*kept), shown(dest));
  return {};
}

}  // namespace

Status Engine::check_usable() const {
  if (unusable_) return TimeSeriesError::io_message(*unusable_);
  return {};
}

Status Engine::flush() {
  VELLUMAR_RETURN_IF_ERROR(metadata_.checkpoint());
  VELLUMAR_RETURN_IF_ERROR(write_buffer_.write_all_except({}, *backend_));
  return backend_->flush();
}

Status Engine::persist_to(const fs::path& dest) { return StoreMaintenance::persist_to(*this, system_file_ops(), dest); }

Status Engine::persist_catalog() { return StoreMaintenance::persist_catalog(*this, system_file_ops()); }

Status Engine::persist_arrays_to(const fs::path& dest) {
  return StoreMaintenance::persist_arrays_to(*this, system_file_ops(), dest);
}

Status StoreMaintenance::reopen_array_file(Engine& store, const std::optional<storage::hdf5::HeldFile>& expected) {
  // The file at the path may be a new one: the registry must know the store by the file it now
  // holds, or the old file's inode, once free, would make another store look open.
  if (store.guard_) store.guard_->record_identity(*store.path_);
  Status reopened = store.reopen_backend(*store.path_, expected);
  if (!reopened.ok()) {
    store.unusable_ = "the array file " + shown(*store.path_) +
                      " was replaced but could not be reopened (" + reopened.error().message() +
                      "); this handle refuses every further call: drop it and open the store again";
    store.backend_ = std::make_unique<UnusableBackend>(*store.unusable_);
  }
  return reopened;
}

Status StoreMaintenance::build_array_file(const Engine& store, FileOps& ops, MadeFile& made,
                                          const std::optional<std::string>& stamp) {
  const fs::path& file = made.path();
  const storage::Compression compression = store.backend().compression();
  // Created exclusively: nothing already at the name, a symbolic link included, is touched. The
  // name carries a fresh tag, so the file is this call's own from the create on, even when the
  // create fails half-way (on a full disk, at the file's first block).
  if (path_exists(file)) return TimeSeriesError::store_exists(shown(file));
  made.claim();
  VELLUMAR_RETURN_IF_ERROR(ops.write(file, [&]() -> Status {
    VELLUMAR_ASSIGN_OR_RETURN(auto dest,
                              storage::hdf5::Hdf5Backend::create(file, compression.kind, compression.level));
    if (stamp) VELLUMAR_RETURN_IF_ERROR(dest->set_generation(*stamp));
    VELLUMAR_RETURN_IF_ERROR(materialize_into(store, *dest));
    return dest->flush();
  }));
  return ops.sync_file(file);
}

Status StoreMaintenance::flush_for_save(Engine& store) {
  if (!array_changes_refused()) return store.flush();
  VELLUMAR_RETURN_IF_ERROR(store.metadata_.checkpoint());
  // Nothing is pending outside a transaction; whatever were would be refused.
  return store.write_buffer_.write_all_except({}, *store.backend_);
}

Status StoreMaintenance::copy_array_file(const Engine& store, FileOps& ops, MadeFile& made) {
  const fs::path& file = made.path();
  // The store's own file, still at its path (the handle holds it, so nothing writes it meanwhile).
  VELLUMAR_RETURN_IF_ERROR(store.check_files_in_place());
  if (path_exists(file)) return TimeSeriesError::store_exists(shown(file));
  made.claim();
  VELLUMAR_RETURN_IF_ERROR(ops.copy_file(*store.path_, file));
  // Changes since the last flush go back with the journal.
  VELLUMAR_RETURN_IF_ERROR(restore_committed_copy(ops, file, *store.path_));
  return ops.sync_file(file);
}

Status StoreMaintenance::persist_to(Engine& store, FileOps& ops, const fs::path& dest) {
  if (store.in_transaction()) return transaction_open("persist");
  // Onto its own files, a store whose catalogue is attached writes nothing (below), so it makes no
  // names beside them; any other destination that is its own array file is refused.
  const bool writes = store.catalog_ != CatalogMode::Attached || !store.path_ || !same_file(*store.path_, dest);
  // Each half goes where its name leads, and replaces only what an open would accept there; the
  // two must be a pair, and either both the store's own or neither.
  VELLUMAR_ASSIGN_OR_RETURN(const Destination where, destination_of(store, dest, writes ? kNamesOfSave : kNoNamesMade));
  const bool own = where.own;
  const SaveTargets& targets = where.targets;
  const fs::path dest_cat = catalog_path(dest);
  // SQLite reaches the catalogue by a text name: a path that has none is refused before any
  // file is written.
  VELLUMAR_RETURN_IF_ERROR(metadata::file_name_for_path(dest_cat));
  // Both halves are durable in place: nothing is written. The store's own path must still hold
  // the store's own files: a file that took the path since is another store's.
  if (own && store.catalog_ == CatalogMode::Attached) {
    VELLUMAR_RETURN_IF_ERROR(store.check_files_in_place());
    return flush_for_save(store);
  }
  // Once this process changes no array file, the array file at the store's own path is kept as
  // it is and the catalogue is saved beside it; another path gets a copy of the array file as it
  // was last committed, with its stamp, which the catalogue carries.
  const bool copied_arrays = array_changes_refused() && store.path_;
  if (own && copied_arrays) return persist_catalog(store, ops);
  std::optional<OpenGuard> guard;
  if (!own) {
    VELLUMAR_ASSIGN_OR_RETURN(guard, OpenGuard::acquire(dest));
  }
  VELLUMAR_RETURN_IF_ERROR(reject_directories(dest));
  const fs::path& array_target = targets.array;
  const fs::path& cat_target = targets.catalog;
  // Another path's array file stays locked from here until the new one replaced it, so that no
  // process has that store open meanwhile; one that has it open now refuses the save. The store's
  // own file is held by the handle.
  ReplacedFile old{true, std::nullopt};
  if (!own) {
    VELLUMAR_ASSIGN_OR_RETURN(old, lock_replaced_file(array_target));
  }

  // Every name a failure removes, and the texts that say what the destination then holds, are
  // made before anything is written: the clean-up and the error allocate nothing they need.
  const std::string tag = temp_tag();
  MadeFile tmp_array(temporary_name(array_target, TempKind::Persist, tag), MadeFile::Kind::ArrayFile);
  MadeFile tmp_cat(temporary_name(cat_target, TempKind::Persist, tag), MadeFile::Kind::Catalog);
  ReplaceNote note(dest, old.existed || path_exists(cat_target), "the saved store", tmp_cat.path());
  // Another path's old array file keeps a second name until the new catalogue took its place, so
  // that a failure before that puts the old store back whole (its catalogue is only ever written
  // in one transaction): a plain rename, which allocates nothing.
  const fs::path old_second = temporary_name(array_target, TempKind::Replaced, tag);
  bool kept_old = false;

  bool array_moved = false;
  std::optional<CatalogTaken> taken;
  // Held until the last temporary is renamed or removed.
  std::optional<SaveLock> save_lock;
  // Running out of memory anywhere is an error like any other: the clean-up below runs.
  Status saved = catch_alloc_failure("cannot save", [&]() -> Status {
    // The store's own path must still hold the store's own files: a file that took the path
    // since is another store's, neither "durable in place" nor to be replaced by this one's.
    if (own) VELLUMAR_RETURN_IF_ERROR(store.check_files_in_place());
    VELLUMAR_RETURN_IF_ERROR(flush_for_save(store));

    VELLUMAR_RETURN_IF_ERROR(check_writable_folders(dest, targets));
    // What the renames (or the write in place) would refuse is refused before anything is written.
    VELLUMAR_RETURN_IF_ERROR(check_replaceable(array_target, "the HDF5 file", Replacement::Renamed));
    VELLUMAR_RETURN_IF_ERROR(check_catalog_replaceable(cat_target));
    save_lock.emplace(std::vector<fs::path>{parent_dir(array_target), parent_dir(cat_target)});
    std::optional<std::string> stamp;
    if (copied_arrays) {
      VELLUMAR_ASSIGN_OR_RETURN(stamp, stamp_to_carry_over(*store.backend_));
      VELLUMAR_RETURN_IF_ERROR(copy_array_file(store, ops, tmp_array));
    } else {
      stamp = mint_generation();
      VELLUMAR_RETURN_IF_ERROR(build_array_file(store, ops, tmp_array, stamp));
    }
    VELLUMAR_RETURN_IF_ERROR(build_catalog_copy(store, ops, tmp_cat, stamp));
    VELLUMAR_RETURN_IF_ERROR(ops.sync_dir(parent_dir(array_target)));
    if (parent_dir(cat_target) != parent_dir(array_target)) {
      VELLUMAR_RETURN_IF_ERROR(ops.sync_dir(parent_dir(cat_target)));
    }
    // The store stays locked through the swap: the old file by the handle (or by `old`) until
    // the new one is in place, the new one from before its rename until the catalogue followed
    // it (and, saving onto the store's own file, until the reopen takes its lock over).
    storage::hdf5::ArrayFileLock new_lock;
    // Made before the rename: after it, nothing may fail for memory before the handle is on the new file.
    std::unique_ptr<storage::hdf5::Hdf5Backend> later;
    if (own) {
      VELLUMAR_ASSIGN_OR_RETURN(later, stand_in_backend(store, stamp));
    }
    // Running out of memory anywhere in the swap is its error, never an exception past the
    // handle's move to the new file below.
    if (!own && old.existed) {
      Status kept = ops.link(array_target, old_second);
      kept_old = kept.ok();
      // Without hard links the save goes on as it would have, just without the way back; so it
      // does where the file went since it was looked at.
      if (!kept.ok() && !is_link_unsupported(kept.error()) && !is_missing_file(kept.error())) return kept;
    }
    Status swapped = catch_alloc_failure("cannot save", [&]() -> Status {
      return publish_pair(ops, tmp_array.path(), array_target, tmp_cat.path(), cat_target, old, new_lock,
                          array_moved, taken);
    });
    if (array_moved) tmp_array.release();
    if (!swapped.ok() && array_moved && !taken && kept_old &&
        ::rename(old_second.c_str(), array_target.c_str()) == 0) {
      // The old array file back beside its catalogue, which nothing changed; the new one is gone.
      array_moved = false;
      kept_old = false;
      (void)ops.sync_dir(parent_dir(array_target));
    }
    // A staged catalogue whose content went into the catalogue in place goes with `tmp_cat`.
    if (taken == CatalogTaken::Renamed) tmp_cat.release();
    if (own && array_moved) {
      // The array file now holds exactly what the catalogue in memory names.
      if (swapped.ok()) store.deferred_ = FileObjects{};
      VELLUMAR_RETURN_IF_ERROR(reopen_rewritten_array_file(store, std::move(new_lock), std::move(later)));
    }
    return swapped;
  });
  // The old array file's second name goes for good once the name holds the wanted file.
  if (kept_old) {
    try {
      (void)ops.remove(old_second);
      (void)ops.sync_dir(parent_dir(array_target));
    } catch (...) {
      // Out of memory for an error text: the sweep of a later writable open removes the name.
    }
  }
  if (saved.ok()) {
    tmp_cat.discard();
    return saved;
  }
  // What was made goes; the new array file in place beside the old catalogue keeps its own
  // catalogue, which the stamps tell apart from the old one and the next writable open moves
  // into place.
  const ReplaceNote::Left left =
      !array_moved ? ReplaceNote::Left::Old : taken ? ReplaceNote::Left::New : ReplaceNote::Left::Cut;
  if (left == ReplaceNote::Left::Cut) {
    tmp_cat.release();
    try {
      VELLUMAR_EVENT(log::Level::Warn, kLogTarget,
                     "saved array file is in place but its catalog is not; the new catalog is kept beside it "
                     "for the next writable open to finish the save",
                     {"catalog", shown(tmp_cat.path())}, {"error", saved.error().message()});
    } catch (const std::bad_alloc&) {
      // The error says it too.
    }
  }
  tmp_array.discard();
  tmp_cat.discard();
  return note.said(std::move(saved).error(), left);
}

Status StoreMaintenance::persist_catalog(Engine& store, FileOps& ops) {
  if (store.read_only_) return TimeSeriesError::read_only_store();
  if (store.in_transaction()) return transaction_open("persist the catalog");
  if (store.catalog_ == CatalogMode::Attached) return store.flush();
  if (!store.path_) {
    return TimeSeriesError::invalid_parameter(
        "an in-memory store has no HDF5 file for a catalog to pair with; use persist_to");
  }
  // The saved catalogue pairs with the array file at the path, which must be the store's own.
  VELLUMAR_RETURN_IF_ERROR(store.check_files_in_place());
  VELLUMAR_ASSIGN_OR_RETURN(const SaveTargets targets, save_targets(*store.path_, kNamesOfCatalogSave));
  const fs::path& cat = targets.catalog;
  VELLUMAR_RETURN_IF_ERROR(metadata::file_name_for_path(cat));
  // Once this process changes no array file, its committed state is what the catalogue pairs with.
  const bool refused = array_changes_refused();
  VELLUMAR_RETURN_IF_ERROR(store.write_buffer_.write_all_except({}, *store.backend_));
  if (!refused) VELLUMAR_RETURN_IF_ERROR(store.backend_->flush());

  // The saved catalogue pairs with the array file in place.
  VELLUMAR_ASSIGN_OR_RETURN(const std::optional<std::string> stamp, stamp_to_carry_over(*store.backend_));
  // What putting the new catalogue at its name would refuse is refused before anything is written.
  VELLUMAR_RETURN_IF_ERROR(check_catalog_replaceable(cat));
  const SaveLock save_lock({parent_dir(cat)});
  MadeFile tmp(temporary_name(cat, TempKind::Persist, temp_tag()), MadeFile::Kind::Catalog);
  std::optional<CatalogTaken> taken;
  // Running out of memory is an error like any other: the temporary goes with `tmp`, also once its
  // content went into the catalogue in place.
  Status saved = catch_alloc_failure("cannot save the catalog", [&]() -> Status {
    // The catalogue held in memory carries the array file's stamp, so that a copy of it, however
    // it is made, pairs with that file.
    if (stamp) VELLUMAR_RETURN_IF_ERROR(store.metadata_.set_generation(*stamp));
    // A catalogue that is there takes the one in memory straight from it: no staged file, so the
    // catalogue is written once into its log and once from there into the file.
    VELLUMAR_ASSIGN_OR_RETURN(const bool written,
                              copy_catalog_in_place(ops, store.metadata_.connection(), cat, parent_dir(cat)));
    if (written) return {};
    // Where none is there, or one that cannot be written in place, a complete staged copy is moved
    // to the name.
    VELLUMAR_RETURN_IF_ERROR(build_catalog_copy(store, ops, tmp, stamp));
    VELLUMAR_RETURN_IF_ERROR(ops.sync_dir(parent_dir(cat)));
    return publish_catalog(ops, tmp.path(), cat, parent_dir(cat), CatalogLogNames(cat), true, taken);
  });
  if (taken == CatalogTaken::Renamed) tmp.release();
  tmp.discard();
  if (!saved.ok()) {
    tmp.discard();
    return saved;
  }
  // The array file's own changes wait for a process that may make them; what removals freed stays
  // in it meanwhile, as unreferenced objects.
  if (refused) return {};
  if (store.backend_->pending_format_upgrade()) VELLUMAR_RETURN_IF_ERROR(store.backend_->finish_format_upgrade());

  // The catalogue on disk no longer names what removals freed since the last save.
  Result<FileObjects> garbage = unreferenced(store.metadata_, store.deferred_);
  if (garbage.ok()) {
    store.deferred_ = FileObjects{};
    store.remove_writes(*garbage);
  } else {
    VELLUMAR_EVENT(log::Level::Warn, kLogTarget, "could not remove unreferenced objects from the array file",
                   {"error", garbage.error().message()});
  }
  return {};
}

Status StoreMaintenance::persist_arrays_to(Engine& store, FileOps& ops, const fs::path& dest) {
  if (store.in_transaction()) return transaction_open("persist");
  if (store.path_ && same_file(*store.path_, dest)) {
    return TimeSeriesError::invalid_parameter("cannot persist a store's arrays onto its own array file");
  }
  VELLUMAR_ASSIGN_OR_RETURN(OpenGuard guard, OpenGuard::acquire(dest));
  VELLUMAR_ASSIGN_OR_RETURN(const SaveTargets targets, save_targets(dest, kNamesOfArraysSave));
  VELLUMAR_RETURN_IF_ERROR(reject_directories(dest));
  const fs::path& target = targets.array;
  // Held until the new file replaced the old one (see persist_to).
  VELLUMAR_ASSIGN_OR_RETURN(const ReplacedFile old, lock_replaced_file(target));
  // A catalogue at either end belongs to the file this would replace; so does one that a save
  // cut between its renames kept beside it, which the next writable open would move into place.
  const fs::path dest_cat = catalog_path(dest);
  const bool arrays_there = path_exists(target);
  for (const fs::path& cat : {dest_cat, targets.catalog}) {
    if (path_exists(cat)) return TimeSeriesError::store_exists_at_arrays_save(shown(cat), shown(dest), arrays_there);
  }
  VELLUMAR_RETURN_IF_ERROR(refuse_kept_catalog(dest, target));

  // The temporary's names and the texts that say what the destination then holds, made before
  // anything is written (see persist_to).
  MadeFile tmp(temporary_name(target, TempKind::Persist, temp_tag()), MadeFile::Kind::ArrayFile);
  ReplaceNote note(dest, old.existed, "the saved HDF5 file", {});
  std::optional<SaveLock> save_lock;
  bool moved = false;
  // Running out of memory is an error like any other: the temporary goes with `tmp`.
  Status saved = catch_alloc_failure("cannot save", [&]() -> Status {
    VELLUMAR_RETURN_IF_ERROR(store.flush());
    VELLUMAR_RETURN_IF_ERROR(check_writable_folder(dest, parent_dir(target)));
    VELLUMAR_RETURN_IF_ERROR(check_replaceable(target, "the HDF5 file", Replacement::Renamed));
    save_lock.emplace(std::vector<fs::path>{parent_dir(target)});
    VELLUMAR_RETURN_IF_ERROR(build_array_file(store, ops, tmp, mint_generation()));
    VELLUMAR_RETURN_IF_ERROR(ops.sync_dir(parent_dir(target)));
    return replace_array_file(ops, tmp.path(), target, old, moved);
  });
  if (moved) tmp.release();
  if (saved.ok()) return saved;
  tmp.discard();
  return note.said(std::move(saved).error(), moved ? ReplaceNote::Left::New : ReplaceNote::Left::Old);
}

}  // namespace vellumar::store
