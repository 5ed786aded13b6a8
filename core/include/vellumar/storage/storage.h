// StorageBackend: the one interface through which the store engine keeps value arrays and time
// axes, each addressed by its 32-byte content hash. Implemented in memory (MemoryBackend) and
// over an HDF5 array file; the shared slice and window routines live beside it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "vellumar/error.h"
#include "vellumar/hash.h"
#include "vellumar/storage/pack_group.h"
#include "vellumar/timestamps.h"
#include "vellumar/types/array.h"

namespace vellumar::storage {

// What the storage component's out-of-memory error names when the standard library runs out of
// memory (or is asked for a length it cannot hold) inside one of its public calls.
inline constexpr const char* kNoMemory = "storage: not enough memory for the arrays";

// An array the catalogue refers to, and the element type the catalogue expects for it.
struct VerifyRef {
  ContentHash hash;
  Dtype dtype;
};

// What `stats` reports: free packed columns over all packed datasets, and array datasets.
struct StorageStats {
  uint64_t free_packed_columns = 0;
  uint64_t array_datasets = 0;

  bool operator==(const StorageStats&) const = default;
};

// What `compact` reports.
struct CompactionCounts {
  uint64_t slots_reclaimed = 0;
  uint64_t datasets_dropped = 0;

  bool operator==(const CompactionCounts&) const = default;
};

// The setting new datasets are written with: none, or deflate at a level 0 to 9 with or without
// the shuffle filter. Kept as the two bytes the array file's options use.
struct Compression {
  enum Kind : uint8_t { DeflateNoShuffle = 0, DeflateShuffle = 1, None = 2 };

  uint8_t kind = None;
  uint8_t level = 0;  // meaningless for None

  static Compression none() { return {None, 0}; }
  static Compression deflate(uint8_t level, bool shuffle) {
    return {shuffle ? static_cast<uint8_t>(DeflateShuffle) : static_cast<uint8_t>(DeflateNoShuffle), level};
  }
  bool is_none() const { return kind == None; }
  bool shuffle() const { return kind == DeflateShuffle; }

  bool operator==(const Compression& o) const { return kind == o.kind && (kind == None || level == o.level); }
};

// Where an array lives in a backend with a physical layout.
struct ArrayLocation {
  std::string dataset;            // dataset path
  std::optional<uint64_t> column;  // the column, for a packed array

  bool operator==(const ArrayLocation&) const = default;
};

// A list of arrays resolved once for repeated one-row reads (`StorageBackend::prepare_rows`):
// the readers' sweeps read the same columns at instant after instant, so where each array lives
// is looked up once rather than at every read. A plan belongs to the backend that made it and is
// current until an array of that backend is removed; a read through a plan that is not current
// reads nothing and reports it, and the caller prepares again. Used from one thread at a time.
class RowPlan {
 public:
  virtual ~RowPlan();
};

// The interface of an array backend. The store engine owns exactly one and calls it from one
// thread at a time. A hash the backend does not hold is always NotFound, never a
// text of the backend's own. Operations with a body here are defaults that a backend may keep.
class StorageBackend {
 public:
  virtual ~StorageBackend();

  StorageBackend() = default;
  StorageBackend(const StorageBackend&) = delete;
  StorageBackend& operator=(const StorageBackend&) = delete;

  // Stores `array` under `hash` (which the caller vouches is its content hash). A hash already
  // held is left untouched and reported as not newly written (false). Group and layout decide
  // where a backend with physical layout puts the array.
  virtual Result<bool> put_array(const ContentHash& hash, const TypedArray& array, const PackGroup& group,
                                 const ArrayLayout& layout) = 0;

  // Whether a packed dataset for this pack key exists. Default: false.
  virtual bool has_pack_group(Dtype dtype, const std::vector<size_t>& element_shape, uint64_t length,
                              const PackGroup& group) const;

  // Stores arrays[i] under hashes[i], side by side where the backend packs; one flag per pair,
  // false for hashes already held. Lists of different lengths are IntegrityError
  // "put_block got {hashes} hashes and {arrays} arrays" before anything is stored. Default:
  // `put_array` (Packed) for each pair in order; the first error ends it and what was stored
  // before stays stored.
  virtual Result<std::vector<bool>> put_packed_block(std::span<const ContentHash> hashes,
                                                     std::span<const TypedArray> arrays, const PackGroup& group);

  // The whole array. NotFound when not held; the stored dtype is checked with `check_dtype`.
  virtual Result<TypedArray> get_array(const ContentHash& hash, Dtype expected) const = 0;

  // The arrays in the order of the hashes. Lists of different lengths are InvalidParameter
  // "read_arrays: {dtypes} dtypes for {hashes} hashes". Default: `get_array` for each pair;
  // the first failure ends it.
  virtual Result<std::vector<TypedArray>> read_arrays(std::span<const ContentHash> hashes,
                                                      std::span<const Dtype> expected) const;

  // Rows [start, end) of axis 0. Failures as `get_array`, and the `slice_axis` message for a
  // range outside the array.
  virtual Result<TypedArray> get_slice(const ContentHash& hash, Dtype expected, uint64_t start,
                                       uint64_t end) const = 0;

  // Clears `out`, then appends row `index` of axis 0 of each array in order. Default: through
  // `get_slice`.
  virtual Status read_index_into(std::span<const ContentHash> hashes, Dtype expected, uint64_t index,
                                 std::vector<uint8_t>& out) const;

  // Clears `out`, then appends row indices[i] of array i for each i. Default: through
  // `get_slice`; lists of different lengths are an IntegrityError before `out` is touched.
  virtual Status read_indices_into(std::span<const ContentHash> hashes, Dtype expected,
                                   std::span<const uint64_t> indices, std::vector<uint8_t>& out) const;

  // Resolves `hashes` for `read_planned_rows`; every row of every array must hold `row_bytes`
  // bytes. Failures as `read_index_into`. Default: a plan that reads through `read_index_into`
  // and `read_indices_into`.
  virtual Result<std::unique_ptr<RowPlan>> prepare_rows(std::span<const ContentHash> hashes, Dtype expected,
                                                        uint64_t row_bytes) const;

  // Writes into `out` (exactly one row per planned array) row rows[0] of every array when `rows`
  // holds one index, else row rows[i] of array i. False, with nothing read, when `plan` was not
  // made by this backend or is no longer current. Allocates nothing once the plan is made.
  virtual Result<bool> read_planned_rows(RowPlan& plan, std::span<const uint64_t> rows, std::span<uint8_t> out) const;

  // The stored shape. NotFound when not held.
  virtual Result<std::vector<size_t>> array_shape(const ContentHash& hash) const = 0;

  // Clears `out`, then writes the block of indices [start, start + length) along `count_axis`
  // in the layout of `write_window_block`. Default: `get_array`, then `write_window_block`.
  virtual Status read_window_block_into(const ContentHash& hash, Dtype expected, size_t count_axis,
                                        uint64_t start, uint64_t length, std::vector<uint8_t>& out) const;

  // Removes the array; a hash that is not held is no error.
  virtual Status remove_array(const ContentHash& hash) = 0;

  // Removes every array of `hashes`; a hash that is not held, or is listed twice, is no error.
  // A failure does not stop the removal of the others: every array is tried, what was removed
  // stays removed, and the first failure is reported. Default: `remove_array` for each.
  virtual Status remove_arrays(std::span<const ContentHash> hashes);

  // Whether the array is held.
  virtual Result<bool> contains(const ContentHash& hash) const = 0;

  // Stores a time axis as signed milliseconds since the epoch; false when already held.
  virtual Result<bool> put_timestamps(const ContentHash& hash, std::span<const Instant> instants) = 0;

  // The stored time axis. NotFound when not held.
  virtual Result<std::vector<Instant>> get_timestamps(const ContentHash& hash) const = 0;

  // Removes a time axis; a hash that is not held is no error.
  virtual Status remove_timestamps(const ContentHash& hash) = 0;

  // The hashes of all held time axes, in no particular order.
  virtual Result<std::vector<ContentHash>> timestamp_hashes() const = 0;

  // Where the array is stored. Default: no location if held, else NotFound.
  virtual Result<std::optional<ArrayLocation>> locate(const ContentHash& hash) const;

  // Reclaims space in place. Default: refused with InvalidParameter, because a backend over a
  // file gives space back only when the store engine rewrites the file.
  virtual Result<CompactionCounts> compact();

  // Free packed columns and array datasets. Default: (0, 0).
  virtual StorageStats stats() const;

  // Reads every referenced array and returns one text per problem, in reference order: a hash
  // that does not match the content, a reference to an array that is not held, or a read error.
  // The default never fails.
  virtual Result<std::vector<std::string>> verify(std::span<const VerifyRef> refs) const;

  // Makes everything written so far durable.
  virtual Status flush() = 0;

  // How many times the backend has dropped what was written since its last flush, after a
  // failed write left it unsure of its own state. Default: never.
  virtual uint64_t rollbacks() const { return 0; }

  // The generation stamp pairing an array file with its catalogue: none when the file carries
  // none, and the error that kept it from being read otherwise (running out of memory, a damaged
  // attribute), never none for a stamp that could not be read. Default: none, and
  // `set_generation` does nothing.
  virtual Result<std::optional<std::string>> read_generation() const;
  virtual Status set_generation(std::string_view stamp);

  // The data-format version found at open. Default: none.
  virtual std::optional<std::string> stored_format_version() const;
  // Whether the stored format is older and can be upgraded in place. Default: false.
  virtual bool pending_format_upgrade() const;
  // Writes the current format version. Default: does nothing.
  virtual Status finish_format_upgrade();

  // The setting new datasets are written with. Default: none.
  virtual Compression compression() const;

  // Whether the file this backend holds is still the one at the path it was opened by: an IoError
  // that names both when the file was moved away or another put at the path. Default (a backend
  // that holds no file): success.
  virtual Status check_in_place() const { return {}; }
};

// Succeeds when the stored dtype is the expected one; otherwise IntegrityError
// "array {hash} is stored as {stored} but the catalog says {expected}".
Status check_dtype(const ContentHash& hash, Dtype stored, Dtype expected);

// Rows [start, end) of axis 0 as a new array (a zero-dimensional array counts as length 0).
// A range with end before start or past the length is InvalidParameter
// "slice {start}..{end} out of bounds for length {n}".
Result<TypedArray> slice_axis(const TypedArray& array, uint64_t start, uint64_t end);

// Appends to `out` the indices [start, start + length) along axis `count_axis`, for every
// combination of the axes before it and with the axes after it whole: the array's layout with
// that axis shortened to `length`. Both bounds are checked before anything is appended: an axis
// the array does not have is IntegrityError "count axis {a} out of bounds for shape {shape}",
// a block past the axis InvalidParameter "window block {s}..{e} out of bounds for axis length {d}".
Status write_window_block(const TypedArray& array, size_t count_axis, uint64_t start, uint64_t length,
                          std::vector<uint8_t>& out);

}  // namespace vellumar::storage
