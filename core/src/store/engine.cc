#include "store/engine.h"

#include <sys/stat.h>

#include <climits>
#include <cstdio>
#include <utility>

#include "store/files/file_ops.h"
#include "store/files/paths.h"
#include "store/files/side_files.h"
#include "store/log_target.h"
#include "vellumar/log/log.h"
#include "store/open.h"
#include "vellumar/text.h"

namespace vellumar::store {

namespace {

std::optional<FileIdentity> identity_of(const char* name) {
  struct stat st {};
  if (name == nullptr || ::stat(name, &st) != 0) return std::nullopt;
  return FileIdentity{st.st_dev, st.st_ino};
}

}  // namespace

Engine::Engine(std::unique_ptr<storage::StorageBackend> backend, metadata::MetadataStore metadata, bool read_only,
               std::optional<std::filesystem::path> path, CatalogMode catalog, std::optional<OpenGuard> guard)
    : path_(guard ? std::optional<std::filesystem::path>(guard->take_path()) : std::move(path)),
      guard_(std::move(guard)),
      metadata_(std::move(metadata)),
      backend_(std::move(backend)),
      write_buffer_(storage::WriteBuffer::kDefaultBudget),
      read_only_(read_only),
      catalog_(catalog) {
  if (catalog_ != CatalogMode::Attached || read_only_ || !path_) return;
  // The files SQLite holds for the catalogue (its names, symbolic links resolved), read once.
  const metadata::Connection& conn = metadata_.connection();
  const char* cat = conn.file_name_held();
  if (cat == nullptr) return;
  catalog_id_ = identity_of(cat);
  log_id_ = identity_of(conn.log_file_name());
  char index[PATH_MAX];
  if (std::snprintf(index, sizeof index, "%s-shm", cat) < static_cast<int>(sizeof index)) index_id_ = identity_of(index);
}

std::optional<StrandedLog> Engine::close_moved_catalog() noexcept {
  metadata::Connection& conn = metadata_.connection();
  // In place, SQLite's own close folds the log into the file and removes it.
  if (!conn.file_moved()) return std::nullopt;
  // SQLite's close neither folds nor removes the log of a database file that is no longer at the
  // name it was opened by. The log would stay under the old name, where whatever catalogue takes
  // that name would take its rows for its own at its next open, and the catalogue where the file
  // went would lack them. The connection still holds both files: folded through it, the rows
  // reach the catalogue where it went, and the log is emptied (SQLite reads an empty log as none).
  try {
    // What a transaction still open changed is discarded, as the close would discard it.
    (void)conn.end_transaction();
    Status folded = conn.is_autocommit() ? metadata_.fold_log()
                                         : Status(TimeSeriesError::io_message("its open transaction could not be ended"));
    if (folded.ok()) return std::nullopt;
    const char* cat = conn.file_name_held();
    const char* log = conn.log_file_name();
    if (cat == nullptr || log == nullptr) return StrandedLog{std::nullopt, std::nullopt, folded.error().message()};
    const std::filesystem::path log_name(log);
    const std::filesystem::path index_name(std::string(cat) + "-shm");
    const std::optional<std::filesystem::path> cat_now = catalog_id_ ? name_of_open_file(*catalog_id_) : std::nullopt;
    { const metadata::MetadataStore closing = std::move(metadata_); }
    const std::filesystem::path log_now = move_log_after_catalog(log_name, log_id_, index_name, index_id_, cat_now);
    VELLUMAR_EVENT(log::Level::Warn, kLogTarget,
                   "the catalog was moved while this handle held it, and its log could not be folded into it; "
                   "the rows committed since its last fold stay in the log, which SQLite reads back when the log "
                   "is beside the catalog under the catalog's name followed by -wal",
                   {"error", folded.error().message()}, {"log", lossy_utf8(log_now.native())},
                   {"catalog", cat_now ? lossy_utf8(cat_now->native()) : std::string("unknown")});
    // Beside the catalogue under its -wal name, the log is where the catalogue's next open reads
    // it, as after a crash: no row is out of reach. Anywhere else, the caller must hear of it.
    if (cat_now && log_id_ && entry_identity(append_to_file_name(*cat_now, "-wal")) == log_id_) return std::nullopt;
    const bool found = log_id_ && entry_identity(log_now) == log_id_;
    return StrandedLog{found ? std::optional<std::filesystem::path>(log_now) : std::nullopt, cat_now,
                       folded.error().message()};
  } catch (...) {
    // Out of memory naming the files: they stay as SQLite leaves them, and where the log is
    // cannot be said.
  }
  return StrandedLog{};
}

Engine::~Engine() { (void)close(); }

std::optional<StrandedLog> Engine::close() noexcept {
  if (closed_) return std::nullopt;
  closed_ = true;
  if (!path_ || path_->empty() || !metadata_.connection().is_open()) return std::nullopt;
  if (catalog_ == CatalogMode::Attached && !read_only_) return close_moved_catalog();
  try {
    if (catalog_ == CatalogMode::Attached) keep_catalog_descriptor_for_looks(catalog_path(*path_));
  } catch (...) {
    // Out of memory naming the file: the look below cannot tell, and the side files stay.
  }
  { const metadata::MetadataStore closing = std::move(metadata_); }
  try {
    // The array file is still open (unless a failed reopen took it), and its lock keeps every
    // writer of the store out.
    remove_idle_catalog_side_files(catalog_path(*path_), !unusable_.has_value());
  } catch (...) {
    // Out of memory naming the file: the side files stay, as after a crash.
  }
  return std::nullopt;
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
