// The zlib stream (the one HDF5's deflate filter reads and writes) coded through libdeflate,
// which is several times faster than zlib.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace vellumar::storage::hdf5 {

// Whether this thread's compressor for `level` (0 to 9) and its decompressor exist, allocated on
// first use: false when memory for them ran out (the next call tries again). The coders below
// fail for no other reason than a bad level (compressor) or a damaged stream (decompressor).
bool compressor_ready(int level);
bool decompressor_ready();

// The zlib stream of `in` at `level` (0 to 9) into `out` (replacing its content).
bool deflate_zlib(std::span<const uint8_t> in, int level, std::vector<uint8_t>& out);
// Inflates the zlib stream `in` into exactly `out.size()` bytes; false for a damaged stream or
// one of another length.
bool inflate_zlib(std::span<const uint8_t> in, std::span<uint8_t> out);

}  // namespace vellumar::storage::hdf5
