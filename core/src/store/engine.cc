#include "store/engine.h"

#include <utility>

#include "store/files/side_files.h"
#include "store/open.h"
#include "vellumar/text.h"

namespace vellumar::store {

Engine::Engine(std::unique_ptr<storage::StorageBackend> backend, metadata::MetadataStore metadata, bool read_only,
               std::optional<std::filesystem::path> path, CatalogMode catalog, std::optional<OpenGuard> guard)
    : path_(std::move(path)),
      guard_(std::move(guard)),
      metadata_(std::move(metadata)),
      backend_(std::move(backend)),
      write_buffer_(storage::WriteBuffer::kDefaultBudget),
      read_only_(read_only),
      catalog_(catalog) {}

Engine::~Engine() {
  const bool read_through_read_only = read_only_ || catalog_ == CatalogMode::Memory;
  if (!read_through_read_only || !path_ || path_->empty() || !metadata_.connection().is_open()) return;
  { const metadata::MetadataStore closing = std::move(metadata_); }
  try {
    // The array file is still open (unless a failed reopen took it), and its lock keeps every
    // writer of the store out.
    remove_idle_catalog_side_files(catalog_path(*path_), !unusable_.has_value());
  } catch (...) {
    // Out of memory naming the file: the side files stay, as after a crash.
  }
}

Engine Engine::from_parts(std::unique_ptr<storage::StorageBackend> backend, metadata::MetadataStore metadata,
                          bool read_only, std::optional<std::filesystem::path> path, CatalogMode catalog,
                          std::optional<OpenGuard> guard) {
  return Engine(std::move(backend), std::move(metadata), read_only, std::move(path), catalog, std::move(guard));
}

Status Engine::check_files_in_place() const {
  if (!path_) return {};
  VELLUMAR_RETURN_IF_ERROR(backend_->check_in_place());
  if (catalog_ != CatalogMode::Attached || !metadata_.connection().file_moved()) return {};
  return catch_alloc_failure("cannot check the store's files", [&]() -> Status {
    return TimeSeriesError::io_message(
        "the catalog " + lossy_utf8(catalog_path(*path_).native()) +
        " was moved or replaced while open: the file at that path is not the one this handle opened. This handle "
        "writes to neither file of the store at " + lossy_utf8(path_->native()) +
        "; close it and open the store where its files are");
  });
}

Status Engine::set_write_buffer_bytes(uint64_t bytes) {
  if (bytes == 0) return TimeSeriesError::invalid_parameter("write_buffer_bytes must be greater than zero");
  write_buffer_.set_budget(bytes);
  return write_buffer_.evict_over_budget(*backend_);
}

}  // namespace vellumar::store
