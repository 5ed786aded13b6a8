/*
 * Creates new stores by checking the options first, then building an in-memory request from a
 * MemoryBackend and an in-memory catalogue. A file request goes to create_file_store with the
 * local file system's FileOps, and its replace flag tells create_with_catalog from
 * create_replacing.
 */
#include "store/create.h"

#include <memory>
#include <string>
#include <utility>

#include "vellumar/storage/memory_backend.h"

namespace vellumar::store {
namespace fs = std::filesystem;

namespace {

// The level is checked only when compression is on: deflate at level 12 fails, while a none
// setting passes whatever its level.
Status check_compression(storage::Compression compression) {
  if (!compression.is_none() && compression.level > 9) {
    return TimeSeriesError::invalid_parameter("deflate compression level must be 0-9, got " +
                                              std::to_string(compression.level));
  }
  return {};
}

Result<Store> create_in_memory(CatalogMode catalog) {
  // Any other mode is recorded as CatalogMode::Memory, and the handle is writable, with neither
  // path nor guard.
  if (catalog == CatalogMode::Attached) {
    return TimeSeriesError::invalid_parameter(
        "an in-memory store has no file for CatalogMode::Attached to sit beside");
  }
  VELLUMAR_ASSIGN_OR_RETURN(metadata::MetadataStore metadata, metadata::MetadataStore::open_in_memory());
  return Store::from_parts(std::make_unique<storage::MemoryBackend>(), std::move(metadata), false, std::nullopt,
                           CatalogMode::Memory, std::nullopt);
}

}  // namespace

Result<Store> create_file_store(FileOps& ops, const fs::path& path, storage::Compression compression,
                                CatalogMode catalog, bool replace) {
  (void)ops;
  (void)path;
  (void)catalog;
  (void)replace;
  // create_replacing reaches this point without checking first, so this check covers it.
  VELLUMAR_RETURN_IF_ERROR(check_compression(compression));
  return TimeSeriesError::invalid_parameter("file stores are not built yet");
}

Result<Store> Store::create_with_catalog(const std::optional<fs::path>& path, bool in_memory,
                                         storage::Compression compression, CatalogMode catalog) {
  VELLUMAR_RETURN_IF_ERROR(check_compression(compression));
  // in_memory wins even when a path is given.
  if (in_memory) return create_in_memory(catalog);
  if (!path) return TimeSeriesError::invalid_parameter("path is required when in_memory=false");
  return create_file_store(system_file_ops(), *path, compression, catalog, false);
}

Result<Store> Store::create_replacing(const fs::path& path, storage::Compression compression, CatalogMode catalog) {
  return create_file_store(system_file_ops(), path, compression, catalog, true);
}

}  // namespace vellumar::store
