// Hdf5Backend: the StorageBackend over one HDF5 array file. Arrays of one pack key share
// packed datasets column by column (with hash rows that let the index be rebuilt from the file
// alone); windowed and lone arrays get datasets of their own; time axes live beside them.
#pragma once

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "storage/hdf5/driver/journal_driver.h"
#include "storage/hdf5/handle_cache.h"
#include "storage/hdf5/held_file.h"
#include "vellumar/error.h"
#include "vellumar/storage/storage.h"

namespace vellumar::storage::hdf5 {

class Inner;

// Root attribute names and fixed texts of the array file.
inline constexpr const char* kAttrFormatVersion = "data_format_version";
inline constexpr const char* kAttrCompression = "compression";
inline constexpr const char* kAttrStorageBackend = "storage_backend";
inline constexpr const char* kAttrGeneration = "catalog_generation";
inline constexpr const char* kStorageBackendName = "hdf5";

class Hdf5Backend final : public StorageBackend {
 public:
  // A new, empty array file (refused if anything exists at the path), writable.
  static Result<std::unique_ptr<Hdf5Backend>> create(const std::filesystem::path& path, uint8_t compression_kind,
                                                     uint8_t compression_level);
  // An existing array file, read-only or writable, with its index rebuilt from the file. With
  // `expected`, the open is of a file a handle held: it is refused (see HeldFile) unless it finds
  // that very file carrying that stamp.
  static Result<std::unique_ptr<Hdf5Backend>> open(const std::filesystem::path& path, bool read_only,
                                                   const HeldFile* expected = nullptr);
  // The array file at `path`, opened at the first call that needs it and at each later one until
  // an open succeeds (a failed open fails that call). For a handle whose file was replaced but
  // could not be opened again at once; `lock`, when held, keeps the file locked until then, and
  // the open must find the file it locks, carrying `stamp`.
  static std::unique_ptr<Hdf5Backend> open_later(const std::filesystem::path& path, bool read_only,
                                                 Compression compression, ArrayFileLock lock,
                                                 std::optional<std::string> stamp);
  // Hands a backend made by `open_later` the lock it keeps until its open, and with it the file
  // its open must find; allocates nothing.
  void hold_lock(ArrayFileLock lock) noexcept;

  // The file this backend holds (or, made by `open_later`, is to open): none for a backend made
  // by `open_later` that holds no lock.
  const std::optional<HeldFile>& held_file() const { return held_; }

  ~Hdf5Backend() override;

  // For rewriting an array file: creates packed dataset `name` for the pack key with up to
  // `columns` columns (capped so that a column carries at most 1 MiB per time step) and
  // returns the number of columns it got. A key whose element shape has a zero dimension gets
  // no packed dataset (0 columns); its arrays are stored standalone.
  Result<uint64_t> create_packed_dataset(const std::string& name, Dtype dtype, const std::vector<size_t>& element_shape,
                                         uint64_t length, const PackGroup& group, std::optional<uint64_t> columns);
  // How many packed datasets the file holds for a pack key (the next "__k" suffix).
  size_t packed_dataset_count(const PackKey& key) const;

  // StorageBackend.
  Result<bool> put_array(const ContentHash& hash, const TypedArray& array, const PackGroup& group,
                         const ArrayLayout& layout) override;
  bool has_pack_group(Dtype dtype, const std::vector<size_t>& element_shape, uint64_t length,
                      const PackGroup& group) const override;
  Result<std::vector<bool>> put_packed_block(std::span<const ContentHash> hashes, std::span<const TypedArray> arrays,
                                             const PackGroup& group) override;
  Result<TypedArray> get_array(const ContentHash& hash, Dtype expected) const override;
  Result<std::vector<TypedArray>> read_arrays(std::span<const ContentHash> hashes,
                                              std::span<const Dtype> expected) const override;
  Result<TypedArray> get_slice(const ContentHash& hash, Dtype expected, uint64_t start, uint64_t end) const override;
  Status read_index_into(std::span<const ContentHash> hashes, Dtype expected, uint64_t index,
                         std::vector<uint8_t>& out) const override;
  Status read_indices_into(std::span<const ContentHash> hashes, Dtype expected, std::span<const uint64_t> indices,
                           std::vector<uint8_t>& out) const override;
  Result<std::vector<size_t>> array_shape(const ContentHash& hash) const override;
  Status read_window_block_into(const ContentHash& hash, Dtype expected, size_t count_axis, uint64_t start,
                                uint64_t length, std::vector<uint8_t>& out) const override;
  Status remove_array(const ContentHash& hash) override;
  Status remove_arrays(std::span<const ContentHash> hashes) override;
  Result<bool> contains(const ContentHash& hash) const override;
  Result<bool> put_timestamps(const ContentHash& hash, std::span<const Instant> instants) override;
  Result<std::vector<Instant>> get_timestamps(const ContentHash& hash) const override;
  Status remove_timestamps(const ContentHash& hash) override;
  Result<std::vector<ContentHash>> timestamp_hashes() const override;
  Result<std::optional<ArrayLocation>> locate(const ContentHash& hash) const override;
  StorageStats stats() const override;
  Status flush() override;
  uint64_t rollbacks() const override;
  Result<std::optional<std::string>> read_generation() const override;
  Status set_generation(std::string_view stamp) override;
  std::optional<std::string> stored_format_version() const override;
  bool pending_format_upgrade() const override;
  Status finish_format_upgrade() override;
  Compression compression() const override;
  Status check_in_place() const override;
  Result<std::unique_ptr<RowPlan>> prepare_rows(std::span<const ContentHash> hashes, Dtype expected,
                                                uint64_t row_bytes) const override;
  Result<bool> read_planned_rows(RowPlan& plan, std::span<const uint64_t> rows, std::span<uint8_t> out) const override;

 private:
  Hdf5Backend(std::unique_ptr<Inner> inner, std::string path, bool read_only, Compression compression);

  // After a failed write, the library's state of the file (its caches, its chunk index, the
  // open handles) and the index may no longer match the file: when the write ran out of memory
  // (`error` null: not even its error could be made), the file refuses changes or the state was
  // found unsound (`Inner::unsound`), what was written since the last flush is abandoned, to be
  // rolled back, and, with `drop_now`, the state dropped and the file opened afresh (see
  // `open_locked`), its lock kept throughout. After a failed read only a file that refuses
  // changes or an unsound state is; before every call, a state left abandoned too. Under
  // neither lock; throws nothing.
  void recover_after_failure(const TimeSeriesError* error, bool wrote, bool drop_now) const;
  // The same under both locks.
  void recover_locked(const TimeSeriesError* error, bool wrote, bool drop_now) const;
  // A change, run through the allocation guard, then `recover_after_failure`.
  template <typename F>
  auto changing(F&& f) -> decltype(f());
  // A read, run through the allocation guard, then `recover_after_failure`.
  template <typename F>
  auto reading(F&& f) const -> decltype(f());
  // The file opened afresh when its state was dropped (`inner_` null), or left unsound or
  // abandoned by an earlier call (dropped first), with its journal rolled
  // back (through `waiting_lock_` when it holds the file); the error of the failed open
  // otherwise, tried again at the next call. Only the file `held_` names is opened: another
  // file at the path is refused before anything touches it or its journal. Under both locks.
  Status open_locked() const;
  // Whether the library's state of the file answers for the file as it is now: a state an
  // earlier call left unsound or abandoned is recovered first (dropped, when there is room), so
  // that nothing is answered from what the file's rollback took away. Under `mu_`.
  bool settled_locked() const;
  // Begins a call on the open state: handles the library may have left half loaded are closed,
  // and the handle cache trimmed. Under both locks.
  void begin_call_locked() const;
  // Draws a new layout version (an array is about to be removed) and lets the handle cache close
  // what the row plans of the old one borrowed. Under both locks.
  void new_layout_locked() const;
  // Flushes the writable file, closing first the handles that the flush would visit more often
  // than they are worth (HandleCache::before_flush). Under both locks.
  Status flush_locked() const;
  // A descriptor of the file this backend holds, or -1, for refusals that say where it is now.
  // Under both locks.
  int held_descriptor() const;

  // Serialises every operation on this backend; always taken before the process-wide HDF5 lock.
  mutable std::mutex mu_;
  // Null while the file waits to be opened again.
  mutable std::unique_ptr<Inner> inner_;
  // The path the file was opened by, resolved then (resolved_file_path): every later check and
  // open of the file goes by it, whatever the process's working directory becomes.
  const std::string path_;
  const bool read_only_;
  const Compression compression_;
  mutable uint64_t rollbacks_ = 0;
  // Keeps the file locked while it waits to be opened again (after `open_later`, or after a failed
  // write dropped it), until an open shares the lock.
  mutable ArrayFileLock waiting_lock_;
  // The file every open of `path_` after the first must find (see HeldFile); none until known.
  mutable std::optional<HeldFile> held_;
  // The stamp a backend made by `open_later` is to find, until `hold_lock` names the file.
  std::optional<std::string> later_stamp_;
  // Changes whenever an array is removed, so that row plans made before no longer count as
  // current; drawn from a process-wide sequence, so no two backends share a value. Row plans
  // borrow dataset handles from the handle cache, which keeps them open (pinned) while this
  // value stands: whatever closes a pinned handle must draw a new value too (a flush that lets
  // go of the pins of plans long unread, see flush_locked).
  mutable uint64_t layout_version_ = next_layout_version();
  static uint64_t next_layout_version();
};

// Replaces the `catalog_generation` attribute of the array file at `path` through a file
// handle of its own, then flushes and closes the file.
Status stamp_generation(const std::filesystem::path& path, std::string_view generation);

// The compression setting a `compression` attribute text stands for. A missing or malformed
// text reads as deflate level 3 with shuffle, never as an error.
Compression parse_compression(const std::optional<std::string>& text);
// The attribute text of a compression setting: "none", "deflate:5:shuffle", ...
std::string compression_text(Compression c);

}  // namespace vellumar::storage::hdf5
