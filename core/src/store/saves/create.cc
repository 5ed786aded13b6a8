#include "store/saves/create.h"

#include <unistd.h>

#include <cerrno>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <utility>

#include "storage/hdf5/hdf5_backend.h"
#include "storage/memory_backend.h"
#include "store/files/array_journal.h"
#include "store/files/catalog_publish.h"
#include "store/files/generation.h"
#include "store/files/leftovers.h"
#include "store/files/made_files.h"
#include "store/files/replace_rights.h"
#include "store/files/side_files.h"
#include "store/open.h"
#include "store/files/paths.h"
#include "vellumar/text.h"

namespace vellumar::store {
namespace fs = std::filesystem;

namespace {

Status check_compression(storage::Compression compression) {
  if (compression.kind > storage::Compression::None) {
    return TimeSeriesError::invalid_parameter("compression kind " + std::to_string(compression.kind) +
                                              " is not 0 (deflate), 1 (deflate with shuffle) or 2 (none)");
  }
  if (!compression.is_none() && compression.level > 9) {
    return TimeSeriesError::invalid_parameter("deflate compression level must be 0-9, got " +
                                              std::to_string(compression.level));
  }
  return {};
}

Result<Engine> create_in_memory(CatalogMode catalog) {
  if (catalog == CatalogMode::Attached) {
    return TimeSeriesError::invalid_parameter(
        "an in-memory store has no file for CatalogMode::Attached to sit beside");
  }
  VELLUMAR_ASSIGN_OR_RETURN(metadata::MetadataStore metadata, metadata::MetadataStore::open_in_memory());
  return Engine::from_parts(std::make_unique<storage::MemoryBackend>(), std::move(metadata), false, std::nullopt,
                            CatalogMode::Memory, std::nullopt);
}

// Writes a new, empty array file at `file` carrying `stamp`, and closes it. HDF5 creates the
// file exclusively, so nothing already at the name (a symbolic link included) is touched.
Status build_array_file(FileOps& ops, const fs::path& file, storage::Compression compression,
                        const std::string& stamp) {
  VELLUMAR_RETURN_IF_ERROR(ops.write(file, [&]() -> Status {
    VELLUMAR_ASSIGN_OR_RETURN(auto backend,
                              storage::hdf5::Hdf5Backend::create(file, compression.kind, compression.level));
    VELLUMAR_RETURN_IF_ERROR(backend->set_generation(stamp));
    return backend->flush();
  }));
  return ops.sync_file(file);
}

// Runs a step of a clean-up whose failure changes nothing of what the call reports: its error,
// and running out of memory for that error, are ignored.
template <typename F>
void quietly(F&& step) noexcept {
  try {
    (void)step();
  } catch (...) {
  }
}

// The room of a store's handle, taken before the step after which nothing may fail: the handle is
// then built into it without allocating (Engine's move allocates nothing).
class HandleRoom {
 public:
  HandleRoom() : room_(::operator new(sizeof(Engine))) {}
  HandleRoom(const HandleRoom&) = delete;
  HandleRoom& operator=(const HandleRoom&) = delete;
  ~HandleRoom() {
    if (room_ != nullptr) ::operator delete(room_);
  }
  std::unique_ptr<Engine> hold(Engine&& engine) noexcept {
    Engine* const held = new (std::exchange(room_, nullptr)) Engine(std::move(engine));
    return std::unique_ptr<Engine>(held);
  }

 private:
  void* room_;
};

// What a replace that failed after its array file's rename had done, for putting the old store
// back.
struct PutBack {
  const fs::path& array_file;
  const fs::path& cat;
  const fs::path& old_array;  // the old array file's second name
  bool had_array;             // the old store had an array file
  bool attached;              // the new store's catalogue is a file
  bool published_catalog;     // the new catalogue took the name (or, held in memory, the old one went)
};

// Puts the old array file back under its name after a replace failed past the array file's
// rename, with a plain rename of a name made up front, so that nothing allocates. Once the new
// catalogue took its name the new store is whole and stays. Before that the old catalogue is still
// at its name as it was (it is only ever written in place, in one transaction), so the old array
// file going back makes the old store whole again; where it cannot go back, the new array file
// stays beside its catalogue staged for the next writable open (the save cut between its two
// steps), or alone where the new catalogue is held in memory. Returns what the path holds.
// `kept_array` (a second name of the old array file still to drop) turns false where the old file
// moved back, or where its other name stays as the one copy of it.
ReplaceNote::Left put_old_store_back(const PutBack& at, MadeFile& placed_array, bool& kept_array) noexcept {
  using Left = ReplaceNote::Left;
  if (at.published_catalog) return Left::New;
  // The old array file back, or the name empty again where there was none; false when the name
  // holds another's file or the old one cannot come back.
  auto array_back = [&]() -> bool {
    if (!placed_array.owned() || !placed_array.still_there()) {
      // Another's file at the name (put there by hand: the lock keeps every process out): the
      // old file's second name stays, as the one copy of it.
      kept_array = false;
      return false;
    }
    if (!kept_array) {
      if (at.had_array) return false;
      placed_array.discard();
      return true;
    }
    // Whatever the new file left beside it would be applied to the old one.
    placed_array.remove_side_files();
    if (::rename(at.old_array.c_str(), at.array_file.c_str()) != 0) return false;
    placed_array.release();
    kept_array = false;
    return true;
  };
  if (array_back()) return Left::Old;
  // The staged catalogue is the new array file's; the old one is still in place and goes on being
  // the catalogue until the next writable open puts the staged one's content into it.
  if (at.attached) return Left::Cut;
  // The new array file alone, as a store whose catalogue is in memory leaves it: the old
  // catalogue goes with the rest of the old store.
  (void)::unlink(at.cat.c_str());
  return Left::New;
}

// Undoes the rename that put the new catalogue over the old one, after a replace failed past it,
// with plain renames of names made up front, so that nothing allocates: the new catalogue goes
// back to its staged name (`staged`, which becomes this call's again), the side files its
// connection left at the live name go, and the old catalogue's second name takes the live name
// back. Each step leaves what an interruption may leave: the new array file with its catalogue
// staged beside it, which the next writable open puts into place, until the old array file goes
// back (put_old_store_back). False when the old catalogue could not come back: the new one is
// at the name again, and the new store stays.
bool take_back_renamed_catalog(const fs::path& cat, const fs::path& old_cat, const CatalogLogNames& cat_log,
                               MadeFile& staged, const FileIdentity& staged_identity) noexcept {
  if (::rename(cat.c_str(), staged.path().c_str()) != 0) return false;
  // What the new catalogue's connection left at the name is of no catalogue now.
  cat_log.remove();
  if (::rename(old_cat.c_str(), cat.c_str()) != 0) {
    (void)::rename(staged.path().c_str(), cat.c_str());
    return false;
  }
  staged.claim_as(staged_identity);
  return true;
}

}  // namespace

Result<Engine> create_file_store(FileOps& ops, const fs::path& path, storage::Compression compression,
                                 CatalogMode catalog, bool replace) {
  VELLUMAR_ASSIGN_OR_RETURN(std::unique_ptr<Engine> held,
                            create_held_file_store(ops, path, compression, catalog, replace));
  return std::move(*held);
}

Result<std::unique_ptr<Engine>> create_held_file_store(FileOps& ops, const fs::path& path,
                                                       storage::Compression compression, CatalogMode catalog,
                                                       bool replace) {
  VELLUMAR_RETURN_IF_ERROR(check_compression(compression));
  VELLUMAR_ASSIGN_OR_RETURN(OpenGuard guard, OpenGuard::acquire(path));
  // Each half goes where its name leads, and replaces only what an open would accept there.
  VELLUMAR_ASSIGN_OR_RETURN(const SaveTargets targets,
                            save_targets(path, names_of_create(catalog == CatalogMode::Attached, replace)));
  VELLUMAR_RETURN_IF_ERROR(replace ? reject_directories(path) : reject_existing_artifact(path));
  const fs::path& array_file = targets.array;
  const fs::path& cat = targets.catalog;
  const fs::path dir = parent_dir(array_file);
  const fs::path cat_dir = parent_dir(cat);
  VELLUMAR_RETURN_IF_ERROR(check_writable_folders(path, targets));
  // A store that another process has open is never replaced: its array file stays locked from
  // here until the new one is in place, so that none opens it meanwhile either.
  ReplacedFile old;
  if (replace) {
    VELLUMAR_ASSIGN_OR_RETURN(old, lock_replaced_file(array_file));
  }
  // Leftovers of saves of this path that died go first; this create's own temporaries are then
  // kept from any sweep until it is done.
  // The stamp of the array file there is not read: every kept catalogue stays.
  sweep_leftovers(path, ArrayStampSeen{});
  const SaveLock save_lock({dir, cat_dir});
  const std::string stamp = mint_generation();
  const std::string tag = temp_tag();
  const bool attached = catalog == CatalogMode::Attached;

  // What this call makes, under every name it may have, so that a failure removes exactly that
  // without allocating: the new halves under their temporary names, then under the live ones.
  MadeFile tmp_array(temporary_name(array_file, TempKind::Create, tag), MadeFile::Kind::ArrayFile);
  MadeFile tmp_catalog(temporary_name(cat, TempKind::Create, tag), MadeFile::Kind::Catalog);
  MadeFile placed_array(array_file, MadeFile::Kind::ArrayFile);
  MadeFile placed_catalog(cat, MadeFile::Kind::Catalog);
  // A replace keeps the old array file under a second name until the new pair is in place, so that
  // a failure before the new catalogue took its name can put the old store back. The new catalogue
  // is written into the old one where it can be (see catalog_publish.h); where a rename puts it
  // over the old one instead, the old one keeps a second name too, so that a failure after that
  // rename puts the old store back as well.
  const fs::path old_array = temporary_name(array_file, TempKind::Replaced, tag);
  const fs::path old_cat = temporary_name(cat, TempKind::Replaced, tag);
  const CatalogLogNames cat_log(cat);
  std::optional<ReplaceNote> note;
  if (replace) {
    note.emplace(path, old.existed || path_exists(cat),
                 attached ? "a new, empty store"
                          : "the HDF5 file of a new, empty store alone, as a store whose catalog is held in memory "
                            "leaves it (open_without_catalog opens it)",
                 tmp_catalog.path());
  }

  bool published_array = false, published_catalog = false;
  // Whether the old array file, and the old catalogue, have a second name still to drop.
  bool kept_array = false, kept_catalog = false;
  // Whether the new catalogue took its name by a rename, over what was there.
  bool catalog_renamed = false;
  std::optional<metadata::MetadataStore> metadata;
  auto keep = [&](const fs::path& live, const fs::path& second, bool& kept) -> Status {
    if (!path_exists(live)) return {};
    Status st = ops.link(live, second);
    if (st.ok()) {
      kept = true;
      return {};
    }
    // Without hard links the replace goes on as it would have, just without the way back; so it
    // does where the file went since it was looked at (another process's clean-up took it).
    return is_link_unsupported(st.error()) || is_missing_file(st.error()) ? Status() : st;
  };

  // Whether `metadata` holds a connection to the old catalogue's file, and whether that file had
  // side files before it opened.
  bool closes_catalog = false, close_leaves_side_files = false;
  storage::hdf5::ArrayFileLock new_lock;
  std::optional<FileIdentity> own_catalog;
  auto build = [&]() -> Result<std::unique_ptr<Engine>> {
    // What the renames (or the write in place) would refuse, and what the open of the new store
    // would, is refused before anything is made or replaced: the old store stays whole.
    if (replace) {
      VELLUMAR_RETURN_IF_ERROR(check_replaceable(array_file, "the HDF5 file", Replacement::Renamed));
      VELLUMAR_RETURN_IF_ERROR(attached ? check_catalog_replaceable(cat)
                                        : check_replaceable(cat, "the catalog", Replacement::NameOnly));
    }
    // The new pair, complete and stamped, under temporary names beside the target.
    if (path_exists(tmp_array.path())) return TimeSeriesError::store_exists(lossy_utf8(tmp_array.path().native()));
    tmp_array.claim();
    VELLUMAR_RETURN_IF_ERROR(build_array_file(ops, tmp_array.path(), compression, stamp));
    if (attached) {
      if (path_exists(tmp_catalog.path())) {
        return TimeSeriesError::store_exists(lossy_utf8(tmp_catalog.path().native()));
      }
      tmp_catalog.claim();
      VELLUMAR_RETURN_IF_ERROR(build_catalog_file(ops, tmp_catalog.path(), stamp));
    } else {
      VELLUMAR_ASSIGN_OR_RETURN(metadata, metadata::MetadataStore::open_in_memory());
      VELLUMAR_RETURN_IF_ERROR(metadata->set_generation(stamp));
    }
    VELLUMAR_RETURN_IF_ERROR(ops.sync_dir(dir));

    // Into place: the array file first, so that an interruption before the catalogue follows
    // leaves a stamped array file beside the staged catalogue that pairs with it, which the next
    // writable open puts into place. A writer of another process that holds the old catalogue
    // refuses the replace while the old store is still whole; readers of it never stand in the
    // way. Where the new catalogue is held in memory, the old catalogue goes: its log is folded
    // and retired while the old store is still whole.
    if (replace) {
      if (attached) {
        VELLUMAR_RETURN_IF_ERROR(probe_catalog_writer(cat));
      } else if (old.existed) {
        VELLUMAR_RETURN_IF_ERROR(retire_old_catalog_log(ops, cat));
      }
      VELLUMAR_RETURN_IF_ERROR(keep(array_file, old_array, kept_array));
    }
    // The new file is locked before it takes the name, and the open below takes the lock over.
    // Each step is on disk before the next (see rename_durably).
    const CatalogLogNames log(cat);
    Status placed = replace_array_file(ops, tmp_array.path(), array_file, old, published_array, &new_lock);
    if (published_array) {
      tmp_array.release();
      placed_array.claim_as(FileIdentity{new_lock.device(), new_lock.inode()});
    }
    VELLUMAR_RETURN_IF_ERROR(placed);
    // The new array file is opened before the catalogue takes its name: until then a failure puts
    // the old store back whole.
    VELLUMAR_ASSIGN_OR_RETURN(std::unique_ptr<storage::StorageBackend> backend, open_backend(path, false));
    // Where the new catalogue is written into the old one, the new store's handle is made whole
    // first, around the connection that writes it: once that write commits nothing is left that
    // could fail, so the call returns the new store.
    std::optional<CatalogWriteInPlace> in_place;
    if (attached && replace) {
      VELLUMAR_ASSIGN_OR_RETURN(in_place, ready_catalog_in_place(tmp_catalog.path(), cat));
    }
    if (in_place) {
      // Closed on a failure, the connection leaves no side files that the old store had not.
      close_leaves_side_files = in_place->had_side_files;
      closes_catalog = true;
      VELLUMAR_ASSIGN_OR_RETURN(metadata,
                                metadata::MetadataStore::for_content_of(std::move(in_place->dest), in_place->source));
      guard.record_identity(path);
      HandleRoom room;
      std::optional<CatalogTaken> taken;
      Status st = write_ready_catalog(ops, metadata->connection(), in_place->source, cat, cat_dir, taken);
      published_catalog = taken.has_value();
      in_place.reset();
      VELLUMAR_RETURN_IF_ERROR(st);
      return room.hold(
          Engine::from_parts(std::move(backend), std::move(*metadata), false, std::nullopt, catalog, std::move(guard)));
    }
    if (attached) {
      own_catalog = entry_identity(tmp_catalog.path());
      if (replace) VELLUMAR_RETURN_IF_ERROR(keep(cat, old_cat, kept_catalog));
      std::optional<CatalogTaken> taken;
      Status st = publish_catalog(ops, tmp_catalog.path(), cat, cat_dir, log, replace, taken);
      published_catalog = taken.has_value();
      if (taken == CatalogTaken::Renamed) {
        catalog_renamed = true;
        tmp_catalog.release();
        // A plain create takes back the catalogue it moved into an empty name.
        if (own_catalog && !replace) placed_catalog.claim_as(*own_catalog);
      }
      if (!st.ok()) {
        if (!published_catalog && is_already_exists(st.error())) {
          return TimeSeriesError::store_exists(lossy_utf8(cat.native()));
        }
        return std::move(st).error();
      }
    } else if (replace && path_exists(cat)) {
      // The old catalogue belongs to the replaced array file; only what an open would accept
      // there is removed.
      VELLUMAR_RETURN_IF_ERROR(refuse_irregular_file(cat, false, "cannot replace the file"));
      if (log.present()) VELLUMAR_RETURN_IF_ERROR(retire_old_catalog_log(ops, cat));
      VELLUMAR_RETURN_IF_ERROR(ops.remove(cat));
      published_catalog = true;
      VELLUMAR_RETURN_IF_ERROR(ops.sync_dir(cat_dir));
    } else {
      published_catalog = true;
      // Side files left at the catalogue's name belong to no catalogue of this store.
      if (log.present()) VELLUMAR_RETURN_IF_ERROR(retire_old_catalog_log(ops, cat));
    }

    if (attached) {
      VELLUMAR_ASSIGN_OR_RETURN(metadata, open_existing_catalog(cat));
    }
    guard.record_identity(path);
    // Should there be no room for it, the store closes again before what was made is taken back.
    return std::make_unique<Engine>(
        Engine::from_parts(std::move(backend), std::move(*metadata), false, path, catalog, std::move(guard)));
  };

  // Running out of memory anywhere is an error like any other: what was made is taken back below.
  Result<std::unique_ptr<Engine>> store = catch_alloc_failure("cannot create the store", build);
  if (store.ok()) {
    placed_array.release();
    placed_catalog.release();
  } else {
    // Closed first: the new catalogue's side files go with its connection.
    metadata.reset();
    if (closes_catalog && !close_leaves_side_files) remove_idle_catalog_side_files(cat, true);
    tmp_array.discard();
    if (!replace) {
      // A plain create takes back what it had already moved into place.
      tmp_catalog.discard();
      placed_catalog.discard();
      placed_array.discard();
    } else {
      ReplaceNote::Left left = ReplaceNote::Left::Old;
      if (published_array && published_catalog && catalog_renamed && kept_catalog && own_catalog &&
          take_back_renamed_catalog(cat, old_cat, cat_log, tmp_catalog, *own_catalog)) {
        // The new catalogue is staged again beside the old one: from here on this is a replace
        // that failed before its catalogue took the name.
        published_catalog = false;
        kept_catalog = false;
      }
      if (published_array) {
        const PutBack at{array_file, cat, old_array, old.existed, attached, published_catalog};
        left = put_old_store_back(at, placed_array, kept_array);
        // What the live names hold now is what the call leaves.
        placed_array.release();
        placed_catalog.release();
        quietly([&] { return ops.sync_dir(dir); });
        if (cat_dir != dir) quietly([&] { return ops.sync_dir(cat_dir); });
      }
      // A catalogue staged for the next writable open stays; any other goes.
      if (left == ReplaceNote::Left::Cut) tmp_catalog.release();
      tmp_catalog.discard();
      store = note->said(std::move(store).error(), left);
    }
  }
  // The old array file's other name goes once the live names hold the wanted files, for good: a
  // power loss must not bring the old store back under it. A staged catalogue whose content went
  // into the catalogue in place goes too.
  tmp_catalog.discard();
  if (kept_array) {
    quietly([&] { return ops.remove(old_array); });
    quietly([&] { return ops.sync_dir(dir); });
  }
  if (kept_catalog) {
    quietly([&] { return ops.remove(old_cat); });
    quietly([&] { return ops.sync_dir(cat_dir); });
  }
  return store;
}

Result<std::unique_ptr<Engine>> Engine::create_with_catalog(const std::optional<fs::path>& path, bool in_memory,
                                                            storage::Compression compression, CatalogMode catalog) {
  VELLUMAR_RETURN_IF_ERROR(check_compression(compression));
  if (in_memory) {
    VELLUMAR_ASSIGN_OR_RETURN(Engine made, create_in_memory(catalog));
    return std::make_unique<Engine>(std::move(made));
  }
  if (!path) return TimeSeriesError::invalid_parameter("path is required when in_memory=false");
  return create_held_file_store(system_file_ops(), *path, compression, catalog, false);
}

Result<std::unique_ptr<Engine>> Engine::create_replacing(const fs::path& path, storage::Compression compression,
                                                         CatalogMode catalog) {
  return create_held_file_store(system_file_ops(), path, compression, catalog, true);
}

}  // namespace vellumar::store
