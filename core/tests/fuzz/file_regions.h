// The regions of an array file that the fuzz harness aims its damage at: the superblock, object
// headers and their continuation blocks, fractal heaps, version-2 B-trees, global heap
// collections, chunk B-tree nodes, chunks and contiguous raw data. Each region knows where its
// checksum sits, if it has one, and where its size fields are.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace vellumar::fuzz {

// HDF5's metadata checksum: Bob Jenkins' lookup3 hash with an initial value of 0.
uint32_t checksum_metadata(const uint8_t* data, size_t length);

// A field of a region holding a size, count or address: its offset in the region and width.
struct Field {
  size_t at = 0;
  size_t width = 0;
};

struct Region {
  // "SUPER", "OHDR", "OCHK", "FRHP", "FHDB", "FHIB", "BTHD", "BTIN", "BTLF", "GCOL", "TREE", "CHUNK",
  // "CONTIG" or "COMPACT" (the data of a compact dataset, inside its object header); or
  // "VALUEPTR", the address of a chunk without filters in a chunk B-tree leaf, which is no target
  // of its own (it lies in its "TREE" region) but whose change is a change of values.
  std::string kind;
  uint64_t start = 0;
  uint64_t length = 0;
  // The region's last 4 bytes are a checksum over the bytes before them.
  bool checksummed = false;
  std::vector<Field> fields;
  // The bytes are stored values as they are (chunks without filters, compact data) or say where
  // such values are: a change there is a change of values that no checksum covers.
  bool raw_values = false;
};

// The kinds in the order the report lists them, the whole file ("FILE") last.
const std::vector<std::string>& region_kinds();

// The regions of the sound array file at `path` (whose bytes are `bytes`): chunks and contiguous
// data from the library's own account of every dataset, metadata blocks found by their
// signatures and checked against their checksums or stated sizes.
std::vector<Region> find_regions(const std::filesystem::path& path, const std::vector<uint8_t>& bytes);

}  // namespace vellumar::fuzz
