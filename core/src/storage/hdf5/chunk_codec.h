// Raw chunk I/O of packed datasets: chunks read and written as stored, with shuffle
// and deflate run here (deflate through libdeflate), byte for byte what HDF5's own shuffle and
// deflate filters read and write. A packed dataset's chunk holds whole rows of every column, so
// a whole dataset passes through here one chunk at a time without HDF5's chunk cache.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "vellumar/error.h"
#include "storage/hdf5/h5.h"

namespace vellumar::storage::hdf5 {

// How the chunks of one dataset are coded.
struct ChunkCoding {
  int rank = 0;
  uint64_t chunk_rows = 1;   // chunks are this many whole rows
  uint64_t chunk_bytes = 0;  // bytes of one decoded chunk
  uint64_t type_size = 1;    // the element size shuffle works with
  bool shuffle = false;
  bool deflate = false;
  uint32_t deflate_bit = 0;  // the deflate filter's bit in a chunk's filter mask
  int level = 0;
  bool allocated = false;    // unfiltered, and every chunk has its place in the file
};

// The coding of `ds` (of extent `dims`, elements of `type_size` bytes) when its chunks can be
// coded here: chunked along axis 0 only, every other axis whole, filters among shuffle and
// deflate (shuffle first) or none, and zeros as fill value. Nothing otherwise.
Result<std::optional<ChunkCoding>> chunk_coding(hid_t ds, const std::vector<uint64_t>& dims, uint64_t type_size);

// Reusable buffers of the chunk codec.
struct ChunkScratch {
  std::vector<uint8_t> raw;
  std::vector<uint8_t> plain;
};

// Decodes the chunk that starts at row `row` into `out` (chunk_bytes). A chunk never written
// reads as zeros (a dataset that holds arrays has every chunk: check_every_chunk). A chunk that
// HDF5 stored with its optional deflate filter skipped (see `skipped_deflate_ok`) is read as it
// is. IntegrityError naming `name` for a chunk stored with another filter skipped or that does
// not decode to its size; the out-of-memory error when memory for decoding runs out.
Status read_chunk(hid_t ds, const std::string& name, const ChunkCoding& coding, uint64_t row, std::span<uint8_t> out,
                  ChunkScratch& scratch);

// Encodes `in` (chunk_bytes) and writes it as the chunk that starts at row `row`; the
// out-of-memory error when memory for the compressor runs out.
Status write_chunk(hid_t ds, const ChunkCoding& coding, uint64_t row, std::span<const uint8_t> in,
                   ChunkScratch& scratch);

// Whether every deflated chunk that the block from `start`, `count` values per axis, of chunked
// dataset `ds` touches inflates here to its full size: when HDF5's own deflate filter failed to
// read the block ("inflate() failed", a damaged stream or a window zlib could not allocate),
// true says the chunks are sound and memory ran out. Chunks stored with deflate skipped, never
// written, or of a dataset without deflate are not looked at. The out-of-memory error when
// memory to look runs out too.
Result<bool> block_chunks_inflate(hid_t ds, const std::vector<hsize_t>& start, const std::vector<hsize_t>& count);

}  // namespace vellumar::storage::hdf5
