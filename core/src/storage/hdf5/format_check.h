// Checks of the HDF5 blocks that HDF5 1.10 decodes without range checks of its own: global heap
// collections, fractal heap headers, v2 B-tree headers, and the attributes, links, continuations
// and data layouts in object headers. The array file's driver runs them on every read, so that a
// damaged or crafted block is a failed read before the library parses it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace vellumar::storage::hdf5 {

// What the checks need to know of the file: the sizes of its addresses and lengths (from its
// superblock) and where it ends; no checked block, and no address one holds, lies past `end`.
struct FileShape {
  unsigned offset_size = 8;
  unsigned length_size = 8;
  uint64_t end = 0;
  // Where the superblock is (after a user block): the addresses blocks hold count from here,
  // while `end` and the place of a read count from the file's first byte.
  uint64_t base = 0;
  // The file, read for the global heap objects that an object header's attributes refer to;
  // -1 leaves those unread (their addresses are still checked).
  int fd = -1;
};

// Why the `size` bytes read at `addr` are refused, or nothing. A read that begins with none of
// the checked signatures passes, and so does a fractal heap or v2 B-tree header, an object
// header's first chunk or a continuation chunk whose checksum does not match (HDF5 refuses those
// itself) or that the read does not hold whole. A global heap collection is checked when the
// read is of its first 4096 bytes (HDF5 reads those first to learn its size), as far as the read
// goes, or of its stated size; reads of other sizes are raw data and pass.
std::optional<std::string> check_block(const uint8_t* data, size_t size, uint64_t addr, const FileShape& shape);

// check_block for a read of the file open as `fd`; the sizes of addresses and lengths come from
// the file's superblock, read only when the data begins with a checked signature.
std::optional<std::string> check_read(int fd, uint64_t end, const uint8_t* data, size_t size, uint64_t addr);

// The checksum of HDF5's metadata blocks (Bob Jenkins' lookup3 hash with an initial value of 0).
uint32_t metadata_checksum(const uint8_t* data, size_t size);

}  // namespace vellumar::storage::hdf5
