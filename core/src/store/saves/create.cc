#include "store/saves/create.h"

#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "storage/hdf5/hdf5_backend.h"
#include "storage/memory_backend.h"
#include "store/files/array_journal.h"
#include "store/files/generation.h"
#include "store/files/leftovers.h"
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

}  // namespace

Result<Engine> create_file_store(FileOps& ops, const fs::path& path, storage::Compression compression,
                                 CatalogMode catalog, bool replace) {
  VELLUMAR_RETURN_IF_ERROR(check_compression(compression));
  VELLUMAR_ASSIGN_OR_RETURN(OpenGuard guard, OpenGuard::acquire(path));
  // Each half goes where its name leads, and replaces only what an open would accept there.
  VELLUMAR_ASSIGN_OR_RETURN(const SaveTargets targets, save_targets(path));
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
  const fs::path tmp_array = temporary_name(array_file, TempKind::Create, tag);
  const fs::path tmp_catalog = temporary_name(cat, TempKind::Create, tag);
  const bool attached = catalog == CatalogMode::Attached;

  // What this call has made, so that a failure removes exactly that.
  bool made_tmp_array = false, made_tmp_catalog = false, published_array = false, published_catalog = false;
  std::optional<metadata::MetadataStore> metadata;
  // A replace keeps second names of the old halves until the new pair is in place, so that a
  // failure after the first rename can put the old store back.
  const fs::path old_array = temporary_name(array_file, TempKind::Replaced, tag);
  const fs::path old_catalog = temporary_name(cat, TempKind::Replaced, tag);
  bool kept_array = false, kept_catalog = false;
  auto keep = [&](const fs::path& live, const fs::path& second, bool& kept) -> Status {
    if (!path_exists(live)) return {};
    Status st = ops.link(live, second);
    if (st.ok()) {
      kept = true;
      return {};
    }
    // Without hard links the replace goes on as it would have, just without the way back.
    return is_link_unsupported(st.error()) ? Status() : st;
  };

  storage::hdf5::ArrayFileLock new_lock;
  std::optional<FileIdentity> own_catalog;
  auto build = [&]() -> Result<Engine> {
    // The new pair, complete and stamped, under temporary names beside the target.
    if (path_exists(tmp_array)) return TimeSeriesError::store_exists(lossy_utf8(tmp_array.native()));
    made_tmp_array = true;
    VELLUMAR_RETURN_IF_ERROR(build_array_file(ops, tmp_array, compression, stamp));
    if (attached) {
      if (path_exists(tmp_catalog)) return TimeSeriesError::store_exists(lossy_utf8(tmp_catalog.native()));
      made_tmp_catalog = true;
      VELLUMAR_RETURN_IF_ERROR(build_catalog_file(ops, tmp_catalog, stamp));
    } else {
      VELLUMAR_ASSIGN_OR_RETURN(metadata, metadata::MetadataStore::open_in_memory());
      VELLUMAR_RETURN_IF_ERROR(metadata->set_generation(stamp));
    }
    VELLUMAR_RETURN_IF_ERROR(ops.sync_dir(dir));

    // Into place: the array file first, so that an interruption before the catalogue follows
    // leaves a stamped array file beside the staged catalogue that pairs with it, which the next
    // writable open moves into place. The old catalogue's side files are retired while the old
    // store is still whole; where the name was empty, only once the new array file holds it, so
    // that nothing of a store that appeared there meanwhile is touched.
    if (replace) {
      if (old.existed) VELLUMAR_RETURN_IF_ERROR(retire_old_catalog_log(ops, cat));
      VELLUMAR_RETURN_IF_ERROR(keep(array_file, old_array, kept_array));
      VELLUMAR_RETURN_IF_ERROR(keep(cat, old_catalog, kept_catalog));
    }
    // The new file is locked before it takes the name, and the open below takes the lock over.
    // Each step is on disk before the next (see rename_durably).
    Status placed = replace_array_file(ops, tmp_array, array_file, old, published_array, &new_lock);
    if (published_array) made_tmp_array = false;
    VELLUMAR_RETURN_IF_ERROR(placed);
    if (!old.existed) VELLUMAR_RETURN_IF_ERROR(retire_old_catalog_log(ops, cat));
    if (attached) {
      own_catalog = entry_identity(tmp_catalog);
      Status st = rename_durably(ops, tmp_catalog, cat, replace, published_catalog);
      if (published_catalog) made_tmp_catalog = false;
      if (!st.ok()) {
        if (!published_catalog && is_already_exists(st.error())) {
          return TimeSeriesError::store_exists(lossy_utf8(cat.native()));
        }
        return std::move(st).error();
      }
    } else if (replace) {
      // The old catalogue belongs to the replaced array file.
      VELLUMAR_RETURN_IF_ERROR(ops.remove(cat));
      VELLUMAR_RETURN_IF_ERROR(ops.sync_dir(cat_dir));
    }

    VELLUMAR_ASSIGN_OR_RETURN(std::unique_ptr<storage::StorageBackend> backend, open_backend(path, false));
    if (attached) {
      VELLUMAR_ASSIGN_OR_RETURN(metadata, open_existing_catalog(cat));
    }
    guard.record_identity(path);
    return Engine::from_parts(std::move(backend), std::move(*metadata), false, path, catalog, std::move(guard));
  };

  Result<Engine> store = build();
  if (!store.ok()) {
    metadata.reset();
    if (made_tmp_array) remove_array_files(ops, tmp_array);
    if (made_tmp_catalog) remove_catalog_files(ops, tmp_catalog);
    // Only what is still this create's own is taken back: a file that took a live name since
    // (by hand, as the lock keeps every store of another process out) stays.
    const FileIdentity own_array{new_lock.device(), new_lock.inode()};
    const bool array_ours = published_array && entry_identity(array_file) == own_array;
    const bool catalog_ours = published_catalog && own_catalog && entry_identity(cat) == own_catalog;
    if (!replace) {
      // A plain create takes back what it had already moved into place.
      if (catalog_ours) remove_own_catalog_files(ops, cat, *own_catalog);
      if (array_ours) (void)remove_own(ops, array_file, own_array);
    } else if (published_array) {
      // Put the old halves back under their names; where there was none, take the new one away.
      // A second name that still shares its file with the live name is simply dropped below
      // (a rename between two names of one file does nothing). If putting a half back fails, or
      // the live name holds another's file, its second name stays, as the one copy left.
      if (!array_ours) {
        kept_array = false;
      } else if (kept_array) {
        if (!ops.rename(old_array, array_file, true).ok()) kept_array = false;
      } else {
        (void)remove_own(ops, array_file, own_array);
      }
      if (published_catalog && !catalog_ours) {
        kept_catalog = false;
      } else if (kept_catalog) {
        // The new catalogue's side files go with it; until it took the name, the side files there
        // are the old catalogue's own (a log whose fold failed still holds its rows).
        if (published_catalog) {
          for (const char* suffix : kCatalogSideSuffixes) (void)ops.remove(append_to_file_name(cat, suffix));
        }
        if (!ops.rename(old_catalog, cat, true).ok()) kept_catalog = false;
      } else if (catalog_ours) {
        remove_own_catalog_files(ops, cat, *own_catalog);
      }
      (void)ops.sync_dir(dir);
    }
  }
  // The second names go once the live names hold the wanted files, for good: a power loss must
  // not bring the old store back under them.
  if (kept_array) (void)ops.remove(old_array);
  if (kept_catalog) (void)ops.remove(old_catalog);
  if (kept_array || kept_catalog) {
    (void)ops.sync_dir(dir);
    if (cat_dir != dir) (void)ops.sync_dir(cat_dir);
  }
  return store;
}

Result<Engine> Engine::create_with_catalog(const std::optional<fs::path>& path, bool in_memory,
                                           storage::Compression compression, CatalogMode catalog) {
  VELLUMAR_RETURN_IF_ERROR(check_compression(compression));
  if (in_memory) return create_in_memory(catalog);
  if (!path) return TimeSeriesError::invalid_parameter("path is required when in_memory=false");
  return create_file_store(system_file_ops(), *path, compression, catalog, false);
}

Result<Engine> Engine::create_replacing(const fs::path& path, storage::Compression compression, CatalogMode catalog) {
  return create_file_store(system_file_ops(), path, compression, catalog, true);
}

}  // namespace vellumar::store
