// Damage to the chunk index of an array file that holds one chunked dataset, made in the file's
// bytes as a bad disk or a stray write would: the one leaf of its chunk B-tree (signature "TREE",
// node type 1, level 0) loses its last entry, its first chunk's key gets a filter mask or another
// size, or its last chunk's key a stray byte that leads the index's search astray.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

namespace vellumar::test_support {

// Where the one chunk B-tree leaf of the file starts.
inline size_t only_chunk_leaf(const std::vector<char>& bytes) {
  size_t found = 0, at = 0;
  for (size_t i = 0; i + 8 <= bytes.size(); ++i) {
    if (std::memcmp(&bytes[i], "TREE", 4) == 0 && bytes[i + 4] == 1 && bytes[i + 5] == 0) {
      ++found;
      at = i;
    }
  }
  EXPECT_EQ(found, 1u);
  return at;
}

// Rewrites `size` bytes of the file at the leaf's offset `at_in_leaf` with what `edit` makes of them.
template <typename Edit>
void edit_chunk_leaf(const std::filesystem::path& path, size_t at_in_leaf, size_t size, Edit edit) {
  std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
  std::vector<char> bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  const size_t at = only_chunk_leaf(bytes) + at_in_leaf;
  ASSERT_LE(at + size, bytes.size());
  edit(reinterpret_cast<uint8_t*>(&bytes[at]));
  f.seekp(static_cast<std::streamoff>(at));
  f.write(&bytes[at], static_cast<std::streamsize>(size));
  ASSERT_TRUE(f.good());
}

// The leaf's entry count (at byte 6) one lower: its last chunk is gone from the index.
inline void drop_last_chunk_entry(const std::filesystem::path& path) {
  edit_chunk_leaf(path, 6, 2, [](uint8_t* p) {
    uint16_t entries = static_cast<uint16_t>(p[0] | p[1] << 8);
    ASSERT_GT(entries, 1u);
    --entries;
    p[0] = static_cast<uint8_t>(entries);
    p[1] = static_cast<uint8_t>(entries >> 8);
  });
}

// A field of the first key (chunk size at byte 24, filter mask at 28, with 8-byte addresses and
// sibling links before the keys) set to `value`.
inline void set_first_key_field(const std::filesystem::path& path, size_t at, uint32_t value) {
  edit_chunk_leaf(path, at, 4, [value](uint8_t* p) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(value >> (8 * i));
  });
}

// The first chunk claims that the filters of `mask` were skipped.
inline void set_first_chunk_mask(const std::filesystem::path& path, uint32_t mask) { set_first_key_field(path, 28, mask); }

// The first chunk claims to be stored in `size` bytes.
inline void set_first_chunk_size(const std::filesystem::path& path, uint32_t size) { set_first_key_field(path, 24, size); }

// In a leaf of a two-dimensional dataset (keys of 32 bytes: size, mask and three 8-byte offsets,
// the last one that of the element's bytes, always 0), the element offset of the last chunk's key
// set to 0x7f: a walk over the entries still finds the chunk, the search a read makes does not.
inline void mislead_last_chunk_key(const std::filesystem::path& path) {
  uint16_t entries = 0;
  edit_chunk_leaf(path, 6, 2, [&](uint8_t* p) { entries = static_cast<uint16_t>(p[0] | p[1] << 8); });
  ASSERT_GT(entries, 1u);
  const size_t key = 24 + (entries - 1u) * (32 + 8);
  edit_chunk_leaf(path, key + 24, 1, [](uint8_t* p) { *p = 0x7f; });
}

}  // namespace vellumar::test_support
