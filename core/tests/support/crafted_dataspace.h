// Crafts the extent of a dataset in a closed HDF5 file, as a damaged or hostile file would carry
// it: the version 2 dataspace message of the given extent gets another one of the same rank, and
// the version 2 object header that holds it gets its checksum written again.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

// HDF5's own checksum of metadata blocks, which the library exports.
extern "C" uint32_t H5_checksum_metadata(const void* data, size_t len, uint32_t initval);

namespace vellumar::test_support {

namespace crafted_detail {
inline uint64_t get_le(const std::vector<uint8_t>& b, size_t at, size_t width) {
  uint64_t v = 0;
  for (size_t i = 0; i < width; ++i) v |= static_cast<uint64_t>(b[at + i]) << (8 * i);
  return v;
}
inline void put_le(std::vector<uint8_t>& b, size_t at, size_t width, uint64_t v) {
  for (size_t i = 0; i < width; ++i) b[at + i] = static_cast<uint8_t>(v >> (8 * i));
}
}  // namespace crafted_detail

// Rewrites the one dataspace of extent `from` in the file at `path` to `to` (the same rank).
inline void craft_extent(const std::filesystem::path& path, const std::vector<uint64_t>& from,
                         const std::vector<uint64_t>& to) {
  using crafted_detail::get_le;
  using crafted_detail::put_le;
  ASSERT_EQ(from.size(), to.size());
  std::vector<uint8_t> bytes;
  {
    std::ifstream in(path, std::ios::binary);
    bytes.assign(std::istreambuf_iterator<char>(in), {});
  }
  // A version 2 dataspace message: version 2, rank, flags, type 1 (simple); then the extents.
  const size_t rank = from.size();
  size_t found = 0;
  size_t at = 0;
  for (size_t i = 4; i + 8 * rank <= bytes.size(); ++i) {
    if (bytes[i - 4] != 2 || bytes[i - 3] != rank || bytes[i - 1] != 1) continue;
    bool same = true;
    for (size_t d = 0; d < rank && same; ++d) same = get_le(bytes, i + 8 * d, 8) == from[d];
    if (same) {
      ++found;
      at = i;
    }
  }
  ASSERT_EQ(found, 1u);
  for (size_t d = 0; d < rank; ++d) put_le(bytes, at + 8 * d, 8, to[d]);
  // The object header that holds it: the last signature before it, its checksum after chunk 0.
  size_t header = at;
  while (header > 0 && std::memcmp(bytes.data() + header, "OHDR", 4) != 0) --header;
  ASSERT_EQ(std::memcmp(bytes.data() + header, "OHDR", 4), 0);
  const uint8_t flags = bytes[header + 5];
  size_t prefix = 6 + ((flags & 0x20) ? 16 : 0) + ((flags & 0x10) ? 4 : 0);
  const size_t width = size_t{1} << (flags & 3);
  const uint64_t chunk0 = get_le(bytes, header + prefix, width);
  prefix += width;
  const size_t sum_at = header + prefix + chunk0;
  ASSERT_LT(at, sum_at);
  put_le(bytes, sum_at, 4, H5_checksum_metadata(bytes.data() + header, sum_at - header, 0));
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

}  // namespace vellumar::test_support
