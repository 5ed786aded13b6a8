// The locked state of an Hdf5Backend: the open file and groups, the in-memory index that
// mirrors the file (where every array lives, the packed datasets of every pack key, the time
// axes), the cache of open dataset handles, and the routines that keep index and file in step.
// Every member function expects the caller to hold the backend's lock.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <variant>
#include <vector>

#include "vellumar/error.h"
#include "vellumar/hash.h"
#include "storage/hdf5/chunk_index.h"
#include "storage/hdf5/decoded_cache.h"
#include "storage/hdf5/h5.h"
#include "storage/hdf5/h5_io.h"
#include "storage/hdf5/handle_cache.h"
#include "storage/hdf5/small_arrays.h"
#include "vellumar/storage/pack_group.h"
#include "vellumar/storage/storage.h"
#include "vellumar/types/array.h"

namespace vellumar::storage::hdf5 {

inline constexpr const char* kTarget = "vellumar_core::storage::hdf5";

// Where an array lives: a column of a packed dataset, or a dataset of its own.
struct PackedLocation {
  std::string name;
  uint64_t column = 0;
};
struct StandaloneLocation {
  std::string name;
};
using Location = std::variant<PackedLocation, StandaloneLocation>;

// One packed dataset: its hash-row companion, the pack key's element shape, length and dtype,
// and one slot per column holding the 64-character hex hash of the array there, or free.
struct DatasetState {
  std::string hash_name;
  std::vector<size_t> element_shape;
  std::vector<std::optional<std::string>> slots;
  uint64_t length = 0;
  Dtype dtype;
};

// One standalone array dataset: the dtype it is stored as and its extent, as the open of the
// file or the write that made it found them. A standalone dataset never changes once written,
// so reads check and size by these without asking the library.
struct StandaloneState {
  Dtype stored;
  std::vector<uint64_t> dims;
};

class Inner {
 public:
  // Declared first so that it is closed last, after every dataset and group handle.
  H5Id file;
  H5Id single;      // /time_series/single
  H5Id timestamps;  // /time_series/timestamps

  std::string stored_format_version;
  std::unordered_map<std::string, DatasetState> datasets;
  // Names of each pack key's packed datasets, in ascending byte order.
  std::unordered_map<PackKey, std::vector<std::string>> pack_lists;
  std::unordered_map<std::string, StandaloneState> standalones;
  std::unordered_map<ContentHash, Location> index;
  std::unordered_set<ContentHash> timestamp_hashes;
  Compression compression;
  bool read_only = false;
  bool pending_upgrade = false;

  // Open dataset handles of /time_series/single by name, filled on first use, and of the large
  // time axes written since the last flush (see HandleCache for which stay open).
  HandleCache handles;
  // The values of small standalone arrays, which their reads take instead of a handle.
  SmallArrays small_arrays;
  // Datasets whose chunk index `dataset_to_read` found whole; a dataset only ever gains chunks.
  std::unordered_set<std::string> whole_chunks;
  // Datasets an open found filtered (their handles get a chunk cache); a dataset's filters never
  // change.
  std::unordered_set<std::string> filtered;
  // h5_memory_failures() when the cached handles were last known sound.
  uint64_t handles_sound_at = h5_memory_failures();
  // Set when the library's state of the file can no longer be trusted to match the file: the
  // undo of a failed write could not remove what the write had made, or a dataset that is there
  // could not be opened. From then on nothing is written (`check_sound`), and the backend gives
  // the state up with the changes since the last flush and opens the file afresh
  // (Hdf5Backend::recover_after_failure), so that nothing of it is ever committed.
  bool unsound = false;
  // Set once the changes since the last flush were abandoned (abandon_changes): nothing of this
  // state reaches the file any more, and it is dropped at the backend's next call.
  bool abandoned = false;
  // Set by the first change made through this state (and by the create that made the file).
  // Until then a writable open has only looked at the file, and the close commits nothing: the
  // library's mark of a writable open in the superblock stays uncommitted, so an open refused
  // after it (a format this build does not read, damage, the halves of two saves) leaves the
  // file byte for byte as it found it.
  bool changed = false;

  // Set while a read is tried on what the backend holds in memory alone (the index, the decoded
  // copies), without the HDF5 lock and without room for the library (see Hdf5Backend::reading):
  // the read stops where it would reach the library (`reaches_library`), and is made again the
  // ordinary way.
  bool memory_only = false;
  bool reached_library = false;
  // Under `memory_only`, notes that the read reached the library and fails it; succeeds
  // otherwise. Every way a read has into the library passes here first.
  Status reaches_library();

  // This backend's key in the process-wide cache of decoded packed datasets. Every write to a
  // packed dataset takes its copy out of the cache first and files it again, brought up to
  // date, only once the file write succeeded.
  const uint64_t cache_owner = DecodedCache::new_owner();

  ~Inner();

  // The open handle of a dataset of /time_series/single, from the cache, for a write through it;
  // IntegrityError "missing dataset {}" when it cannot be opened. The handle stays owned by the
  // cache, open until the call ends at least.
  Result<hid_t> dataset(const std::string& name) { return cached_dataset(name, true); }
  // The same for reading its values or its properties.
  Result<hid_t> dataset_for_read(const std::string& name) { return cached_dataset(name, false); }
  // `dataset` for a read of its values: a standalone dataset, or a packed one with a column in
  // use, was written whole, so its chunk index is checked first (check_every_chunk), once. With
  // ChunkMasks::ReadByCaller the caller reads every chunk through read_chunk and, once all passed,
  // files the dataset in `whole_chunks` itself.
  Result<hid_t> dataset_to_read(const std::string& name, ChunkMasks masks = ChunkMasks::Check);
  // Whether dataset `name` was written whole: a standalone dataset, or a packed one with a
  // column in use.
  bool written_whole(const std::string& name) const;
  // The state of a packed dataset, or IntegrityError "dataset {} missing".
  Result<const DatasetState*> dataset_state(const std::string& name) const;
  Result<DatasetState*> dataset_state_mut(const std::string& name);
  // Drops (and closes) the cached handle of a dataset, and the values kept of it.
  void forget_handle(const std::string& name);
  // Closes every cached handle when the library ran out of memory since they were known sound,
  // so that each is opened afresh from the file; whether it did. Called as an operation begins,
  // never while one holds a handle.
  bool renew_handles_after_memory_failure();

  // The error of a write, or a dataset open, tried after the state was found unsound.
  Status check_sound() const;

  Result<hid_t> cached_dataset(const std::string& name, bool writing);
  // Keeps the values of time axis `name` (`bytes`, little-endian milliseconds) when it is small,
  // as written or as read and found to hold the instants its name's hash names.
  void keep_axis(const std::string& name, std::vector<uint8_t> bytes) noexcept;
  // Files dataset `name` in `filtered`, as its creation with the file's filters makes it.
  void remember_filtered(const std::string& name) noexcept;
  // Takes the handle of dataset `name`, just made and written whole. A small dataset (`small`:
  // its values live in its header) is closed at once: its close writes the header into the
  // library's cache of the file's metadata, and a failure there is this write's (and leaves the
  // state unsound, the header perhaps half written). A larger one's close would write its
  // chunks to the file, which only the flush does and reports: its handle stays, written
  // through, until then (see HandleCache), as does a small one's when memory is too short to
  // close safely.
  Status keep_or_close_written(const std::string& name, H5Id ds, bool small);

  // Index rebuild at open, from dataset names and hash rows; every dataset must be stored as its
  // name and hash rows describe.
  Status rebuild_index();

  // Writes.
  Status put_packed(const ContentHash& hash, const TypedArray& array, const PackGroup& group);
  Status put_standalone(const ContentHash& hash, const TypedArray& array, std::optional<size_t> window_axis);
  Result<std::vector<bool>> put_packed_block(std::span<const ContentHash> hashes, std::span<const TypedArray> arrays,
                                             const PackGroup& group);
  // Creates an empty packed dataset and its hash rows and registers them; returns the column
  // count it got (0, creating nothing, for a key whose columns HDF5 cannot chunk).
  Result<uint64_t> create_packed_dataset(const std::string& name, Dtype dtype, const std::vector<size_t>& element_shape,
                                         uint64_t length, const PackGroup& group, std::optional<uint64_t> columns);
  Status write_hash_row(const std::string& hash_name, uint64_t column, const std::optional<std::string>& text);
  Status remove_array_locked(const ContentHash& hash);
  // Removes every held array of `hashes`, dataset by dataset; see `StorageBackend::remove_arrays`.
  Status remove_arrays_locked(std::span<const ContentHash> hashes);
  // Frees `columns` (column and hash pairs, each column once) of packed dataset `name`: their
  // hash rows first, then the index entries of the rows freed, then the data of those columns.
  // The first failure is reported; a failed zeroing leaves the freed columns free.
  Status free_columns(const std::string& name, std::vector<std::pair<uint64_t, ContentHash>> columns);
  // Writes zeros over `columns` (ascending) of packed dataset `name`: a compressed dataset with
  // a decoded copy is written whole from the copy, each chunk encoded once; otherwise
  // `zero_columns_in_file`. The copy is kept, zeroed too, only if the write succeeded.
  Status zero_columns(const std::string& name, const DatasetState& state, const std::vector<uint64_t>& columns);
  // One column directly, several by reading, clearing and writing back whole chunks of rows,
  // each chunk once.
  Status zero_columns_in_file(const std::string& name, const DatasetState& state, const std::vector<uint64_t>& columns);
  Result<bool> put_timestamps(const ContentHash& hash, const std::vector<int64_t>& millis);
  Status remove_timestamps(const ContentHash& hash);

  // Decoded copies of packed datasets.
  // The copy of packed dataset `name`: from the cache, else decoded now in one pass over its
  // chunks, its columns in use only, and filed there; null when the dataset is larger than the
  // whole cache or memory cannot hold its copy.
  Result<std::shared_ptr<DecodedDataset>> decoded(const std::string& name);
  // The cached copy only, never decoding; null when absent.
  std::shared_ptr<DecodedDataset> cached(const std::string& name);
  // Takes the copy out of the cache before a write to the dataset; null when absent.
  std::shared_ptr<DecodedDataset> take_decoded(const std::string& name);
  // Files a copy that matches the file again after a successful write.
  void file_decoded(const std::string& name, std::shared_ptr<DecodedDataset> copy);
  // Writes every row of packed dataset `name` from a copy, in pieces of whole chunks, so that
  // no chunk is read back and each is encoded once.
  Status write_decoded(const std::string& name, const DatasetState& state, const DecodedDataset& copy);
  // The same from one pointer per column, each to the column's `length` steps.
  Status write_columns(const std::string& name, const DatasetState& state, std::span<const uint8_t* const> columns);

  // Reads.
  Result<TypedArray> read_locked(const ContentHash& hash, Dtype dtype,
                                 std::optional<std::pair<uint64_t, uint64_t>> rows);
  Result<std::vector<TypedArray>> read_arrays_locked(std::span<const ContentHash> hashes,
                                                     std::span<const Dtype> dtypes);
  Status read_rows_locked(std::span<const ContentHash> hashes, Dtype dtype, std::span<const uint64_t> indices,
                          std::vector<uint8_t>& out);
  Status read_window_block_locked(const ContentHash& hash, Dtype dtype, size_t count_axis, uint64_t start,
                                  uint64_t length, std::vector<uint8_t>& out);
  Result<std::vector<uint64_t>> array_shape(const ContentHash& hash);
  Result<std::vector<int64_t>> read_timestamps(const ContentHash& hash);

  // The state of standalone array dataset `name` after the check of its stored datatype against
  // `dtype`, or IntegrityError "dataset {} missing".
  Result<const StandaloneState*> standalone_state(const std::string& name, const ContentHash& hash, Dtype dtype) const;
  // The values of standalone array dataset `name` when it is small (SmallArrays): kept, or read
  // now, kept, and its handle closed unless a write still holds it. Null for a larger array,
  // whose reads go through its handle.
  Result<std::shared_ptr<const SmallArray>> small_array(const std::string& name, const StandaloneState& state);

  // Where each requested hash lives, with the dtype of packed arrays checked.
  struct Placement {
    bool packed = false;
    std::string name;  // packed dataset
    uint64_t column = 0;
    ContentHash hash;
  };
  Result<std::vector<Placement>> place(std::span<const ContentHash> hashes, std::span<const Dtype> dtypes);
};

// Sizes as the HDF5 layer takes them.
inline std::vector<uint64_t> to_u64(const std::vector<size_t>& v) { return std::vector<uint64_t>(v.begin(), v.end()); }

// Makes, once for the process, the dataset access lists every dataset open passes.
Status hold_dataset_access_lists();

// Compares a standalone dataset's stored datatype with the dtype the catalogue expects.
Status check_standalone_dtype(Dtype stored, const ContentHash& hash, Dtype expected);

// Bytes one column of a packed dataset holds per row: the product of the element shape (taken
// as 1 when it is 0) times the dtype's size; nothing on overflow. Reads check every block
// against it, so a dataset that holds fewer bytes than its name describes is refused.
std::optional<uint64_t> element_bytes(const std::vector<size_t>& element_shape, Dtype dtype);

}  // namespace vellumar::storage::hdf5
