#include "vellumar/storage/storage.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <string>
#include <utility>

#include "storage/block_lists.h"
#include "vellumar/text.h"

namespace vellumar::storage {

namespace {

std::string slice_message(uint64_t start, const std::string& end, uint64_t n) {
  return "slice " + std::to_string(start) + ".." + end + " out of bounds for length " + std::to_string(n);
}

// Appends the bytes of one row of axis 0 (`start` = `index`, end = `index` + 1) of each array.
// `index` + 1 cannot wrap: no array has 2^64 rows, so the largest index is refused up front
// with the slice message instead of turning into an empty range.
Status append_row(const StorageBackend& backend, const ContentHash& hash, Dtype expected, uint64_t index,
                  std::vector<uint8_t>& out) {
  if (index == std::numeric_limits<uint64_t>::max()) {
    VELLUMAR_ASSIGN_OR_RETURN(auto shape, backend.array_shape(hash));
    uint64_t n = shape.empty() ? 0 : shape[0];
    return TimeSeriesError::invalid_parameter(
        slice_message(index, u128_text(static_cast<unsigned __int128>(index) + 1), n));
  }
  VELLUMAR_ASSIGN_OR_RETURN(auto row, backend.get_slice(hash, expected, index, index + 1));
  out.insert(out.end(), row.data.begin(), row.data.end());
  return {};
}

}  // namespace

StorageBackend::~StorageBackend() = default;

bool StorageBackend::has_pack_group(Dtype, const std::vector<size_t>&, uint64_t, const PackGroup&) const {
  return false;
}

Result<std::vector<bool>> StorageBackend::put_packed_block(std::span<const ContentHash> hashes,
                                                           std::span<const TypedArray> arrays,
                                                           const PackGroup& group) {
  return catch_alloc_failure(kNoMemory, [&]() -> Result<std::vector<bool>> {
    VELLUMAR_RETURN_IF_ERROR(check_block_lists(hashes.size(), arrays.size()));
    const size_t n = hashes.size();
    std::vector<bool> flags;
    flags.reserve(n);
    for (size_t i = 0; i < n; ++i) {
      VELLUMAR_ASSIGN_OR_RETURN(bool written, put_array(hashes[i], arrays[i], group, ArrayLayout::packed()));
      flags.push_back(written);
    }
    return flags;
  });
}

Status StorageBackend::remove_arrays(std::span<const ContentHash> hashes) {
  Status first;
  for (const ContentHash& hash : hashes) {
    Status st = remove_array(hash);
    if (!st.ok() && first.ok()) first = std::move(st);
  }
  return first;
}

Result<std::vector<TypedArray>> StorageBackend::read_arrays(std::span<const ContentHash> hashes,
                                                            std::span<const Dtype> expected) const {
  return catch_alloc_failure(kNoMemory, [&]() -> Result<std::vector<TypedArray>> {
    // Callers index the result by request position: a dtype list of another length would hand
    // back fewer arrays than asked for as if all were there.
    if (hashes.size() != expected.size()) {
      return TimeSeriesError::invalid_parameter("read_arrays: " + std::to_string(expected.size()) + " dtypes for " +
                                                std::to_string(hashes.size()) + " hashes");
    }
    const size_t n = hashes.size();
    std::vector<TypedArray> arrays;
    arrays.reserve(n);
    for (size_t i = 0; i < n; ++i) {
      VELLUMAR_ASSIGN_OR_RETURN(auto array, get_array(hashes[i], expected[i]));
      arrays.push_back(std::move(array));
    }
    return arrays;
  });
}

Status StorageBackend::read_index_into(std::span<const ContentHash> hashes, Dtype expected, uint64_t index,
                                       std::vector<uint8_t>& out) const {
  return catch_alloc_failure(kNoMemory, [&]() -> Status {
    out.clear();
    for (const ContentHash& hash : hashes) {
      VELLUMAR_RETURN_IF_ERROR(append_row(*this, hash, expected, index, out));
    }
    return {};
  });
}

Status StorageBackend::read_indices_into(std::span<const ContentHash> hashes, Dtype expected,
                                         std::span<const uint64_t> indices, std::vector<uint8_t>& out) const {
  return catch_alloc_failure(kNoMemory, [&]() -> Status {
    if (hashes.size() != indices.size()) {
      return TimeSeriesError::integrity("read_indices_into got " + std::to_string(hashes.size()) + " hashes and " +
                                        std::to_string(indices.size()) + " indices");
    }
    out.clear();
    for (size_t i = 0; i < hashes.size(); ++i) {
      VELLUMAR_RETURN_IF_ERROR(append_row(*this, hashes[i], expected, indices[i], out));
    }
    return {};
  });
}

Status StorageBackend::read_window_block_into(const ContentHash& hash, Dtype expected, size_t count_axis,
                                              uint64_t start, uint64_t length, std::vector<uint8_t>& out) const {
  return catch_alloc_failure(kNoMemory, [&]() -> Status {
    VELLUMAR_ASSIGN_OR_RETURN(auto array, get_array(hash, expected));
    out.clear();
    return write_window_block(array, count_axis, start, length, out);
  });
}

Result<std::optional<ArrayLocation>> StorageBackend::locate(const ContentHash& hash) const {
  return catch_alloc_failure(kNoMemory, [&]() -> Result<std::optional<ArrayLocation>> {
    VELLUMAR_ASSIGN_OR_RETURN(bool held, contains(hash));
    if (!held) return TimeSeriesError::not_found();
    return std::optional<ArrayLocation>();
  });
}

Result<CompactionCounts> StorageBackend::compact() {
  return TimeSeriesError::invalid_parameter("this backend cannot compact in place; compact through Store::compact");
}

StorageStats StorageBackend::stats() const { return {}; }

Result<std::vector<std::string>> StorageBackend::verify(std::span<const VerifyRef> refs) const {
  return catch_alloc_failure(kNoMemory, [&]() -> Result<std::vector<std::string>> {
    std::vector<std::string> problems;
    for (const VerifyRef& ref : refs) {
      auto array = get_array(ref.hash, ref.dtype);
      if (array.ok()) {
        ContentHash computed = array_hash(*array);
        if (computed != ref.hash) {
          problems.push_back("hash mismatch: stored=" + hash_hex(ref.hash) + " computed=" + hash_hex(computed));
        }
      } else if (is_out_of_memory(array.error())) {
        // Running out of memory says nothing about the array: the walk cannot finish.
        return std::move(array).error();
      } else if (array.error().is(ErrorKind::NotFound)) {
        problems.push_back("dangling reference: the catalog references array " + hash_hex(ref.hash) +
                           " but the array file does not hold it");
      } else {
        problems.push_back("read error for array " + hash_hex(ref.hash) + ": " + array.error().message());
      }
    }
    return problems;
  });
}

Result<std::optional<std::string>> StorageBackend::read_generation() const { return std::optional<std::string>(); }

Status StorageBackend::set_generation(std::string_view) { return {}; }

std::optional<std::string> StorageBackend::stored_format_version() const { return std::nullopt; }

bool StorageBackend::pending_format_upgrade() const { return false; }

Status StorageBackend::finish_format_upgrade() { return {}; }

Compression StorageBackend::compression() const { return Compression::none(); }

Status check_block_lists(size_t hashes, size_t arrays) {
  if (hashes == arrays) return {};
  return TimeSeriesError::integrity("put_block got " + std::to_string(hashes) + " hashes and " +
                                    std::to_string(arrays) + " arrays");
}

Status check_dtype(const ContentHash& hash, Dtype stored, Dtype expected) {
  if (stored == expected) return {};
  return TimeSeriesError::integrity("array " + hash_hex(hash) + " is stored as " + stored.name() +
                                    " but the catalog says " + expected.name());
}

Result<TypedArray> slice_axis(const TypedArray& array, uint64_t start, uint64_t end) {
  const uint64_t n = array.shape.empty() ? 0 : array.shape[0];
  if (end < start || end > n) {
    return TimeSeriesError::invalid_parameter(slice_message(start, std::to_string(end), n));
  }
  TypedArray out;
  VELLUMAR_RETURN_IF_ERROR(write_window_block(array, 0, start, end - start, out.data));
  out.shape = array.shape;
  out.shape[0] = static_cast<size_t>(end - start);
  out.dtype = array.dtype;
  return out;
}

Status write_window_block(const TypedArray& array, size_t count_axis, uint64_t start, uint64_t length,
                          std::vector<uint8_t>& out) {
  const std::vector<size_t>& shape = array.shape;
  if (count_axis >= shape.size()) {
    return TimeSeriesError::integrity("count axis " + std::to_string(count_axis) + " out of bounds for shape " +
                                      shape_text(shape));
  }
  const uint64_t d = shape[count_axis];
  // Compared without forming start + length, which could wrap around and let a huge request
  // pass as a small one.
  if (start > d || length > d - start) {
    return TimeSeriesError::invalid_parameter(
        "window block " + std::to_string(start) + ".." +
        u128_text(static_cast<unsigned __int128>(start) + length) + " out of bounds for axis length " +
        std::to_string(d));
  }
  // The offsets below are products of the shape; they stay inside the data only when the data
  // really has the bytes the shape promises. An array assembled by hand may not, so check
  // rather than copy from past its end.
  auto expected = expected_bytes(shape, array.dtype);
  if (!expected.ok()) return TimeSeriesError::integrity(std::move(expected).error());
  if (*expected != array.data.size()) {
    auto checked = array.check_bytes();
    return TimeSeriesError::integrity(checked.ok() ? std::string("TypedArray: bytes do not match shape")
                                                   : std::move(checked).error());
  }
  if (length == 0) return {};

  size_t outer = 1;
  for (size_t i = 0; i < count_axis; ++i) outer *= shape[i];
  size_t inner = array.dtype.size();
  for (size_t i = count_axis + 1; i < shape.size(); ++i) inner *= shape[i];
  // inner is the byte size of one index of the count axis. With no zero dimension every product
  // here is at most the array's byte size, just checked, so none overflows; with one, outer,
  // inner or the block length is 0 and nothing is copied.
  const size_t stride = static_cast<size_t>(d) * inner;
  const size_t run = static_cast<size_t>(length) * inner;
  const size_t offset = static_cast<size_t>(start) * inner;
  if (run == 0 || outer == 0) return {};

  const uint8_t* src = array.data.data();
  out.reserve(out.size() + outer * run);
  if (run == stride) {
    // The block is the whole axis: one contiguous stretch.
    out.insert(out.end(), src, src + outer * run);
    return {};
  }
  for (size_t o = 0; o < outer; ++o) {
    const uint8_t* from = src + o * stride + offset;
    out.insert(out.end(), from, from + run);
  }
  return {};
}

}  // namespace vellumar::storage
