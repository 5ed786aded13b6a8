/*
 * Codes the chunks of packed HDF5 datasets outside HDF5's filter pipeline. chunk_coding reads a
 * dataset's creation properties and decides whether its layout and filters are ones this code
 * reproduces. read_chunk then fetches a chunk's stored bytes with H5Dread_chunk, checks its filter
 * mask, inflates and unshuffles it; write_chunk runs the same steps in reverse before
 * H5Dwrite_chunk. Both resize and reuse the raw and plain buffers of a ChunkScratch.
 * block_chunks_inflate separately re-reads the deflated chunks under a block and inflates each
 * one.
 */
#include "storage/hdf5/chunk_codec.h"

#include <cstring>
#include <limits>
#include <string>

#include "storage/hdf5/chunk_index.h"
#include "storage/hdf5/fast_deflate.h"
#include "storage/hdf5/index_load_room.h"

namespace vellumar::storage::hdf5 {

namespace {

// HDF5's shuffle: byte i of every element, then byte i + 1 of every element, ...; the bytes
// after the last whole element stay where they are. Nothing moves for one-byte elements or a
// single element.
void shuffle(const uint8_t* in, uint64_t n, uint64_t size, uint8_t* out) {
  // Example with 4-byte elements and n = 10: count is 2, elements a0..a3 and b0..b3 become a0 b0
  // a1 b1 a2 b2 a3 b3, and the two trailing bytes are copied after them.
  const uint64_t count = n / size;
  if (size <= 1 || count <= 1) {
    std::memcpy(out, in, n);
    return;
  }
  if (size == 8) {
    // The common case, with the byte planes filled together.
    uint8_t* p[8];
    // p[b] is where byte plane b starts; each plane is `count` bytes, one from each element.
    for (int b = 0; b < 8; ++b) p[b] = out + b * count;
    for (uint64_t e = 0; e < count; ++e) {
      const uint8_t* i = in + e * 8;
      for (int b = 0; b < 8; ++b) p[b][e] = i[b];
    }
  } else {
    for (uint64_t b = 0; b < size; ++b) {
      uint8_t* plane = out + b * count;
      for (uint64_t e = 0; e < count; ++e) plane[e] = in[e * size + b];
    }
  }
  std::memcpy(out + count * size, in + count * size, n - count * size);
}

// The inverse of shuffle: byte b of element e is read from plane b at offset e, so unshuffle of a
// shuffle with the same n and size restores the input.
void unshuffle(const uint8_t* in, uint64_t n, uint64_t size, uint8_t* out) {
  const uint64_t count = n / size;
  if (size <= 1 || count <= 1) {
    std::memcpy(out, in, n);
    return;
  }
  if (size == 8) {
    // The common case, with the byte planes walked together.
    const uint8_t* p[8];
    for (int b = 0; b < 8; ++b) p[b] = in + b * count;
    for (uint64_t e = 0; e < count; ++e) {
      uint8_t* o = out + e * 8;
      for (int b = 0; b < 8; ++b) o[b] = p[b][e];
    }
  } else {
    for (uint64_t b = 0; b < size; ++b) {
      const uint8_t* plane = in + b * count;
      for (uint64_t e = 0; e < count; ++e) out[e * size + b] = plane[e];
    }
  }
  std::memcpy(out + count * size, in + count * size, n - count * size);
}

TimeSeriesError damaged(const std::string& name, uint64_t row, const std::string& why) {
  return TimeSeriesError::integrity("dataset " + name + " has a damaged chunk at row " + std::to_string(row) + ": " +
                                    why);
}

}  // namespace

Result<std::optional<ChunkCoding>> chunk_coding(hid_t ds, const std::vector<uint64_t>& dims, uint64_t type_size) {
  using Coding = std::optional<ChunkCoding>;
  H5Lock lock;
  H5Id dcpl(H5Dget_create_plist(ds));
  if (!dcpl.valid()) return map_h5("cannot get the dataset creation properties");
  // Only chunked datasets with at least one axis can get a coding; every other dataset gets none.
  if (H5Pget_layout(dcpl.get()) != H5D_CHUNKED || dims.empty()) return Coding();
  const int rank = H5Pget_chunk(dcpl.get(), 0, nullptr);
  if (rank < 0) return map_h5("cannot read the chunk rank");
  if (static_cast<size_t>(rank) != dims.size()) return Coding();
  std::vector<hsize_t> chunk(static_cast<size_t>(rank));
  if (H5Pget_chunk(dcpl.get(), rank, chunk.data()) < 0) return map_h5("cannot read the chunk shape");
  ChunkCoding c;
  c.rank = rank;
  c.chunk_rows = chunk[0];
  c.type_size = type_size;
  uint64_t bytes = type_size;
  // Every axis after the first must be whole. The decoded chunk size (type_size times each chunk
  // dim) is checked before each multiply so it stays within uint32. For example, 8-byte values in
  // chunks of {1024, 3} give 24576 bytes.
  for (size_t i = 0; i < chunk.size(); ++i) {
    if (i > 0 && chunk[i] != dims[i]) return Coding();  // a chunk must hold whole rows
    if (chunk[i] == 0 || bytes > std::numeric_limits<uint32_t>::max() / chunk[i]) return Coding();
    bytes *= chunk[i];
  }
  c.chunk_bytes = bytes;

  H5D_fill_value_t fill;
  if (H5Pfill_value_defined(dcpl.get(), &fill) < 0) return map_h5("cannot read the fill value");
  // A user-defined fill value is refused because read_chunk returns zeros for any chunk never
  // written.
  if (fill == H5D_FILL_VALUE_USER_DEFINED) return Coding();

  const int n = H5Pget_nfilters(dcpl.get());
  if (n < 0) return map_h5("cannot read the filters");
  // There may be at most two filters, and the loop below accepts only shuffle before deflate, each
  // at most once, with a deflate level of 0 to 9. Any other filter or order gives no coding.
  if (n > 2) return Coding();
  for (int i = 0; i < n; ++i) {
    unsigned flags = 0;
    size_t nvalues = 8;
    unsigned values[8] = {0};
    unsigned config = 0;
    H5Z_filter_t id = H5Pget_filter2(dcpl.get(), static_cast<unsigned>(i), &flags, &nvalues, values, 0, nullptr, &config);
    if (id == H5Z_FILTER_SHUFFLE && !c.deflate && !c.shuffle) {
      c.shuffle = true;
      // The element size the filter was set up with when the dataset was created.
      if (nvalues >= 1 && values[0] != 0) c.type_size = values[0];
    } else if (id == H5Z_FILTER_DEFLATE && !c.deflate && nvalues >= 1 && values[0] <= 9) {
      c.deflate = true;
      // A filter's bit in a chunk's mask is its position in the pipeline: with shuffle at 0 and
      // deflate at 1, deflate_bit is 2.
      c.deflate_bit = 1u << i;
      c.level = static_cast<int>(values[0]);
    } else {
      H5Eclear2(H5E_DEFAULT);
      return Coding();
    }
  }
  if (!c.shuffle && !c.deflate) {
    // The status of a chunked dataset counts the chunks of its whole index.
    uint64_t chunks = 1;
    for (size_t i = 0; i < dims.size(); ++i) {
      // Chunks per axis are rounded up and multiplied, saturating at the uint64 maximum: dims
      // {1000, 3} in chunks {256, 3} give 4 * 1 = 4 chunks.
      const uint64_t along = dims[i] / chunk[i] + (dims[i] % chunk[i] != 0 ? 1 : 0);
      chunks = along != 0 && chunks > std::numeric_limits<uint64_t>::max() / along ? std::numeric_limits<uint64_t>::max()
                                                                                  : chunks * along;
    }
    // Room for that many index entries is held across the status query; if it cannot be held, the
    // call reports out of memory.
    IndexLoadRoom room(ds, chunks);
    if (!room.held()) return out_of_memory("hdf5: no room to load the chunk index of a dataset");
    H5D_space_status_t status;
    if (H5Dget_space_status(ds, &status) < 0) return map_h5("cannot read the allocation status");
    c.allocated = status == H5D_SPACE_STATUS_ALLOCATED;
  }
  return Coding(c);
}

Status read_chunk(hid_t ds, const std::string& name, const ChunkCoding& coding, uint64_t row, std::span<uint8_t> out,
                  ChunkScratch& scratch) {
  // Chunks hold whole rows, so a chunk's offset is its first row, with zeros on every other axis.
  std::vector<hsize_t> offset(static_cast<size_t>(coding.rank), 0);
  offset[0] = row;
  hsize_t stored = 0;
  uint32_t mask = 0;
  {
    // The lock covers only the HDF5 calls; inflating and unshuffling below run after it is
    // released.
    H5Lock lock;
    if (coding.shuffle || coding.deflate) {
      // Flushes the chunk first when HDF5's cache holds it changed.
      if (H5Dget_chunk_storage_size(ds, offset.data(), &stored) < 0) return map_h5("cannot size a chunk of " + name);
    } else if (coding.allocated) {
      // In an allocated unfiltered dataset every chunk is stored at exactly chunk_bytes, so no
      // lookup is needed.
      stored = coding.chunk_bytes;
    } else {
      // Unfiltered datasets have no chunk cache (see Inner::dataset); the size of an unfiltered
      // chunk says nothing of whether it was ever written, its address does.
      unsigned chunk_mask = 0;
      haddr_t addr = HADDR_UNDEF;
      if (H5Dget_chunk_info_by_coord(ds, offset.data(), &chunk_mask, &addr, &stored) < 0)
        return map_h5("cannot find a chunk of " + name);
      if (addr == HADDR_UNDEF) stored = 0;
    }
    if (stored == 0) {
      std::memset(out.data(), 0, out.size());  // never written: the fill value
      return {};
    }
    // A stored size above stored_chunk_limit of the decoded size is refused before any buffer is
    // sized to it.
    if (stored > stored_chunk_limit(coding.chunk_bytes)) {
      return damaged(name, row, "it stores " + std::to_string(stored) + " bytes for " +
                                    std::to_string(coding.chunk_bytes));
    }
    scratch.raw.resize(stored);
    if (H5Dread_chunk(ds, H5P_DEFAULT, offset.data(), &mask, scratch.raw.data()) < 0)
      return map_h5("cannot read a chunk of " + name);
  }
  // A chunk is written with every filter applied, or with deflate alone skipped and its bytes
  // uncompressed; any other mask is damage, and honouring it would hand out the bytes as the
  // filter left them.
  if (!chunk_mask_ok(mask, coding.deflate_bit, scratch.raw.size(), coding.chunk_bytes)) {
    if (mask == coding.deflate_bit) {
      return damaged(name, row, "its filter mask says deflate was skipped, but it stores " +
                                    std::to_string(scratch.raw.size()) + " bytes for " +
                                    std::to_string(coding.chunk_bytes));
    }
    return damaged(name, row, "its filter mask is " + std::to_string(mask) + ", not 0");
  }
  // Only a zero mask means the bytes are deflated; with the deflate bit set, the raw bytes already
  // are the plain, possibly shuffled, chunk.
  const bool deflated = coding.deflate && mask == 0;
  const bool shuffled = coding.shuffle;
  std::span<const uint8_t> plain(scratch.raw);
  if (deflated) {
    uint8_t* to = out.data();
    // Without shuffle the chunk inflates straight into `out`; with shuffle it inflates into
    // scratch.plain and is then unshuffled into `out`.
    if (shuffled) {
      scratch.plain.resize(coding.chunk_bytes);
      to = scratch.plain.data();
    }
    if (!decompressor_ready()) return out_of_memory("hdf5: no memory to inflate a chunk of " + name);
    if (!inflate_zlib(scratch.raw, std::span<uint8_t>(to, coding.chunk_bytes))) {
      return damaged(name, row, "it does not inflate to " + std::to_string(coding.chunk_bytes) + " bytes");
    }
    if (!shuffled) return {};
    plain = std::span<const uint8_t>(to, coding.chunk_bytes);
  }
  // This check is reached by chunks not inflated here (no deflate, or deflate skipped) and by
  // shuffled inflated ones, whose size is chunk_bytes by construction.
  if (plain.size() != coding.chunk_bytes) {
    return damaged(name, row, "it holds " + std::to_string(plain.size()) + " bytes for " +
                                  std::to_string(coding.chunk_bytes));
  }
  if (shuffled) {
    unshuffle(plain.data(), plain.size(), coding.type_size, out.data());
  } else {
    std::memcpy(out.data(), plain.data(), plain.size());
  }
  return {};
}

Status write_chunk(hid_t ds, const ChunkCoding& coding, uint64_t row, std::span<const uint8_t> in,
                   ChunkScratch& scratch) {
  std::span<const uint8_t> plain = in;
  // Shuffle runs before deflate, the order chunk_coding accepts, with scratch.plain and
  // scratch.raw holding the intermediate bytes; `in` is expected to be chunk_bytes long.
  if (coding.shuffle) {
    scratch.plain.resize(in.size());
    shuffle(in.data(), in.size(), coding.type_size, scratch.plain.data());
    plain = scratch.plain;
  }
  std::span<const uint8_t> stored = plain;
  if (coding.deflate) {
    if (!compressor_ready(coding.level)) return out_of_memory("hdf5: no memory to deflate a chunk");
    if (!deflate_zlib(plain, coding.level, scratch.raw)) {
      return TimeSeriesError::integrity("hdf5: cannot deflate a chunk");
    }
    stored = scratch.raw;
  }
  std::vector<hsize_t> offset(static_cast<size_t>(coding.rank), 0);
  offset[0] = row;
  H5Lock lock;
  // Filter mask 0 records that every filter of the dataset was applied, which holds because
  // shuffle and deflate both ran above whenever the coding has them.
  if (H5Dwrite_chunk(ds, H5P_DEFAULT, 0, offset.data(), stored.size(), stored.data()) < 0)
    return map_h5("cannot write a chunk");
  return {};
}

Result<bool> block_chunks_inflate(hid_t ds, const std::vector<hsize_t>& start, const std::vector<hsize_t>& count) {
  // The whole look runs inside catch_alloc_failure, and the lock is held throughout, inflating
  // included.
  return catch_alloc_failure("hdf5: no memory to look at a block's chunks", [&]() -> Result<bool> {
    H5Lock lock;
    H5Id dcpl(H5Dget_create_plist(ds));
    if (!dcpl.valid()) return map_h5("cannot get the dataset creation properties");
    // A dataset that is not chunked, whose chunk rank does not match the block, or that has no
    // deflate filter gives true, because no deflated chunk can be at fault.
    if (H5Pget_layout(dcpl.get()) != H5D_CHUNKED) return true;
    const int rank = H5Pget_chunk(dcpl.get(), 0, nullptr);
    if (rank <= 0 || static_cast<size_t>(rank) != start.size() || count.size() != start.size()) return true;
    std::vector<hsize_t> chunk(static_cast<size_t>(rank));
    if (H5Pget_chunk(dcpl.get(), rank, chunk.data()) < 0) return map_h5("cannot read the chunk shape");
    uint32_t deflate_bit = 0;
    const int n = H5Pget_nfilters(dcpl.get());
    for (int i = 0; i < n; ++i) {
      unsigned flags = 0, config = 0, values[8] = {0};
      size_t nvalues = 8;
      if (H5Pget_filter2(dcpl.get(), static_cast<unsigned>(i), &flags, &nvalues, values, 0, nullptr, &config) ==
          H5Z_FILTER_DEFLATE) {
        deflate_bit = 1u << i;
      }
    }
    if (deflate_bit == 0) return true;
    H5Id type(H5Dget_type(ds));
    if (!type.valid()) return map_h5("cannot read the datatype");
    // chunk_bytes is the element size times every chunk dim: the full size a deflated chunk must
    // inflate to.
    uint64_t chunk_bytes = H5Tget_size(type.get());
    std::vector<hsize_t> first(chunk.size()), last(chunk.size());
    for (size_t i = 0; i < chunk.size(); ++i) {
      if (count[i] == 0 || chunk[i] == 0) return true;
      if (chunk_bytes > std::numeric_limits<uint32_t>::max() / chunk[i]) return false;  // no chunk is this large
      chunk_bytes *= chunk[i];
      // These are the first and last chunk indices the block touches. For example, start 100,
      // count 200 and chunk 64 give first 1 and last 299 / 64 = 4, so chunks 1 to 4 along that
      // axis.
      first[i] = start[i] / chunk[i];
      last[i] = (start[i] + count[i] - 1) / chunk[i];
    }
    std::vector<hsize_t> at = first, offset(chunk.size());
    std::vector<uint8_t> raw;
    std::vector<uint8_t> plain(chunk_bytes);
    for (;;) {
      for (size_t i = 0; i < chunk.size(); ++i) offset[i] = at[i] * chunk[i];
      hsize_t stored = 0;
      if (H5Dget_chunk_storage_size(ds, offset.data(), &stored) < 0) return map_h5("cannot size a chunk");
      if (stored > stored_chunk_limit(chunk_bytes)) return false;
      // Only a stored chunk whose mask does not mark deflate as skipped is inflated; a chunk that
      // does not inflate into `plain` gives false.
      if (stored != 0) {
        raw.resize(stored);
        uint32_t mask = 0;
        if (H5Dread_chunk(ds, H5P_DEFAULT, offset.data(), &mask, raw.data()) < 0) return map_h5("cannot read a chunk");
        if ((mask & deflate_bit) == 0) {
          if (!decompressor_ready()) return out_of_memory("hdf5: no memory to inflate a chunk");
          if (!inflate_zlib(raw, plain)) return false;
        }
      }
      // Odometer step starting from the last axis: an axis below its last index advances and the
      // step stops; otherwise the axis resets to first and the carry moves left. When every axis
      // wraps, i passes below zero to size_t(-1) and the walk is done.
      size_t i = chunk.size();
      while (i-- > 0) {
        if (at[i] < last[i]) {
          ++at[i];
          break;
        }
        at[i] = first[i];
      }
      if (i == static_cast<size_t>(-1)) return true;
    }
  });
}

}  // namespace vellumar::storage::hdf5
