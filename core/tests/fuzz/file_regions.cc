/*
 * Locates the byte ranges of an HDF5 array file that the fuzz harness damages. raw_data asks the
 * HDF5 library where each dataset of two fixed groups keeps its values. find_regions then scans
 * every byte offset for metadata signatures, accepting a block only after checks on its checksum,
 * version byte or stated sizes, and records where its size, count and address fields sit. The raw
 * data is gathered first because the scan ignores signatures inside chunk or contiguous data and
 * uses chunk addresses to size B-tree keys. checksum_metadata is the checksum those checks and the
 * damage code share.
 */
#include "fuzz/file_regions.h"

#include <algorithm>
#include <cstring>
#include <map>

#include "storage/hdf5/h5.h"
#include "support/array_file.h"

namespace vellumar::fuzz {

namespace {

using storage::hdf5::H5Id;
using storage::hdf5::H5Lock;

uint32_t rot(uint32_t x, int k) { return (x << k) | (x >> (32 - k)); }

uint64_t le(const std::vector<uint8_t>& b, uint64_t at, size_t width) {
  uint64_t v = 0;
  for (size_t i = 0; i < width && at + i < b.size(); ++i) v |= static_cast<uint64_t>(b[at + i]) << (8 * i);
  return v;
}

// Raw data of every dataset: chunks of chunked ones, the one block of contiguous ones.
struct RawData {
  std::vector<Region> regions;
  std::vector<uint64_t> chunk_addresses;
  std::vector<uint64_t> raw_value_chunks;  // those of datasets without filters
};

herr_t collect_name(hid_t, const char* name, const H5L_info_t*, void* out) {
  static_cast<std::vector<std::string>*>(out)->emplace_back(name);
  return 0;
}

RawData raw_data(const std::filesystem::path& path, const std::vector<uint8_t>& bytes) {
  RawData out;
  // Held for the whole function, across every HDF5 call below.
  H5Lock lock;
  H5Id file(test_support::open_array_file(path.string(), H5F_ACC_RDONLY));
  // A file the library can't open yields no raw regions, so the scan then takes every signature as
  // a candidate.
  if (!file.valid()) return out;
  for (const char* group_name : {"/time_series/single", "/time_series/timestamps"}) {
    H5Id group(H5Gopen2(file.get(), group_name, H5P_DEFAULT));
    if (!group.valid()) continue;
    std::vector<std::string> names;
    H5Literate(group.get(), H5_INDEX_NAME, H5_ITER_INC, nullptr, collect_name, &names);
    for (const std::string& name : names) {
      H5Id ds(H5Dopen2(group.get(), name.c_str(), H5P_DEFAULT));
      if (!ds.valid()) continue;
      H5Id dcpl(H5Dget_create_plist(ds.get()));
      const H5D_layout_t layout = H5Pget_layout(dcpl.get());
      const bool filtered = H5Pget_nfilters(dcpl.get()) > 0;
      if (layout == H5D_COMPACT) {
        // Its bytes as stored, wherever they occur in the file (an object header that grew
        // leaves its old copy behind).
        H5Id type(H5Dget_type(ds.get()));
        std::vector<uint8_t> data(H5Dget_storage_size(ds.get()));
        if (data.empty() || H5Dread(ds.get(), type.get(), H5S_ALL, H5S_ALL, H5P_DEFAULT, data.data()) < 0) continue;
        // Every match is recorded, restarting one byte after each hit, so all copies are found;
        // short or repetitive data may also match unrelated bytes.
        for (auto at = std::search(bytes.begin(), bytes.end(), data.begin(), data.end()); at != bytes.end();
             at = std::search(at + 1, bytes.end(), data.begin(), data.end())) {
          out.regions.push_back(Region{"COMPACT", static_cast<uint64_t>(at - bytes.begin()), data.size(), false, {}, true});
        }
      } else if (layout == H5D_CONTIGUOUS) {
        const haddr_t at = H5Dget_offset(ds.get());
        const hsize_t size = H5Dget_storage_size(ds.get());
        if (at != HADDR_UNDEF && size > 0) out.regions.push_back(Region{"CONTIG", at, size, false, {}});
      } else if (layout == H5D_CHUNKED) {
        H5Id space(H5Dget_space(ds.get()));
        hsize_t n = 0;
        if (H5Dget_num_chunks(ds.get(), space.get(), &n) < 0) continue;
        for (hsize_t i = 0; i < n; ++i) {
          hsize_t offset[32];
          unsigned mask = 0;
          haddr_t at = HADDR_UNDEF;
          hsize_t size = 0;
          // Chunks without an allocated address appear in neither the regions nor the address
          // lists.
          if (H5Dget_chunk_info(ds.get(), space.get(), i, offset, &mask, &at, &size) < 0 || at == HADDR_UNDEF) continue;
          // Only unfiltered chunks are marked raw_values, since a filtered chunk's stored bytes
          // are not its values.
          out.regions.push_back(Region{"CHUNK", at, size, false, {}, !filtered});
          out.chunk_addresses.push_back(at);
          if (!filtered) out.raw_value_chunks.push_back(at);
        }
      }
    }
  }
  // Clears the error stack left by failed opens of absent groups or datasets.
  H5Eclear2(H5E_DEFAULT);
  return out;
}

// The end of a checksummed block that starts at `at`: the first length whose last 4 bytes are
// the checksum of the bytes before them; 0 when there is none within `limit` bytes.
uint64_t checksummed_length(const std::vector<uint8_t>& b, uint64_t at, uint64_t limit) {
  // Lengths start at 12, leaving at least 8 bytes before the checksum, and the shortest matching
  // length wins. Example: a block at 1000 whose bytes 1000-1095 hash to the value stored at 1096
  // returns 100.
  for (uint64_t n = 12; n <= limit && at + n <= b.size(); ++n) {
    if (checksum_metadata(&b[at], n - 4) == static_cast<uint32_t>(le(b, at + n - 4, 4))) return n;
  }
  return 0;
}

// The size fields of the header messages from `at` to `end` of an object header chunk.
void message_fields(const std::vector<uint8_t>& b, uint64_t base, uint64_t at, uint64_t end, bool order,
                    std::vector<Field>& fields) {
  // A message header holds a 2-byte size at offset 1 and is 6 bytes with the flag, else 4.
  // Example: a message at 500 of size 24 with 4-byte headers puts the next at 528.
  const uint64_t head = order ? 6 : 4;
  while (at + head <= end) {
    fields.push_back(Field{at + 1 - base, 2});
    at += head + le(b, at + 1, 2);
  }
}

// A version-2 object header: prefix, messages, checksum.
bool object_header(const std::vector<uint8_t>& b, uint64_t at, Region& r) {
  if (at + 8 > b.size() || b[at + 4] != 2) return false;
  const uint8_t flags = b[at + 5];
  // Flag bits 0x20 and 0x10 add 16 and 4 bytes before the chunk-size field, whose width is 1, 2, 4
  // or 8 by the low two bits. Example: flags 0x22 at 1000 give p 1022, a 4-byte size of 200, end
  // 1226 and length 230.
  uint64_t p = at + 6 + ((flags & 0x20) ? 16 : 0) + ((flags & 0x10) ? 4 : 0);
  const size_t width = size_t{1} << (flags & 3);
  const uint64_t size = le(b, p, width);
  const uint64_t end = p + width + size;
  // Requiring the checksum from the signature to end rejects chance "OHDR" byte sequences.
  if (end + 4 > b.size() || checksum_metadata(&b[at], end - at) != le(b, end, 4)) return false;
  r.length = end + 4 - at;
  // Field offsets are relative to the header start, since damage adds them to region.start.
  r.fields.push_back(Field{p - at, width});
  message_fields(b, at, p + width, end, (flags & 0x04) != 0, r.fields);
  return true;
}

const char* const kSignatures[] = {"OHDR", "OCHK", "FRHP", "FHDB", "FHIB", "BTHD", "BTIN", "BTLF", "GCOL", "TREE"};

}  // namespace

uint32_t checksum_metadata(const uint8_t* k, size_t length) {
  uint32_t a, b, c;
  a = b = c = 0xdeadbeef + static_cast<uint32_t>(length);
  auto mix = [&] {
    a -= c; a ^= rot(c, 4);  c += b;
    b -= a; b ^= rot(a, 6);  a += c;
    c -= b; c ^= rot(b, 8);  b += a;
    a -= c; a ^= rot(c, 16); c += b;
    b -= a; b ^= rot(a, 19); a += c;
    c -= b; c ^= rot(b, 4);  b += a;
  };
  // Blocks of 12 are mixed only while more than 12 bytes remain, so the last 1 to 12 bytes,
  // zero-padded, always take the final mix; length 0 returns the seed. Example: 20 bytes mix one
  // block, then the last 8 plus four zeros.
  while (length > 12) {
    a += k[0] + (uint32_t{k[1]} << 8) + (uint32_t{k[2]} << 16) + (uint32_t{k[3]} << 24);
    b += k[4] + (uint32_t{k[5]} << 8) + (uint32_t{k[6]} << 16) + (uint32_t{k[7]} << 24);
    c += k[8] + (uint32_t{k[9]} << 8) + (uint32_t{k[10]} << 16) + (uint32_t{k[11]} << 24);
    mix();
    length -= 12;
    k += 12;
  }
  if (length == 0) return c;
  uint8_t tail[12] = {0};
  std::memcpy(tail, k, length);
  a += tail[0] + (uint32_t{tail[1]} << 8) + (uint32_t{tail[2]} << 16) + (uint32_t{tail[3]} << 24);
  b += tail[4] + (uint32_t{tail[5]} << 8) + (uint32_t{tail[6]} << 16) + (uint32_t{tail[7]} << 24);
  c += tail[8] + (uint32_t{tail[9]} << 8) + (uint32_t{tail[10]} << 16) + (uint32_t{tail[11]} << 24);
  c ^= b; c -= rot(b, 14);
  a ^= c; a -= rot(c, 11);
  b ^= a; b -= rot(a, 25);
  c ^= b; c -= rot(b, 16);
  a ^= c; a -= rot(c, 4);
  b ^= a; b -= rot(a, 14);
  c ^= b; c -= rot(b, 24);
  return c;
}

const std::vector<std::string>& region_kinds() {
  static const std::vector<std::string> kinds = {"SUPER", "OHDR", "OCHK", "FRHP", "FHDB", "FHIB", "BTHD", "BTIN",
                                                 "BTLF",  "GCOL", "TREE", "CHUNK", "CONTIG", "COMPACT", "FILE"};
  return kinds;
}

std::vector<Region> find_regions(const std::filesystem::path& path, const std::vector<uint8_t>& b) {
  RawData raw = raw_data(path, b);
  // Raw regions come first; metadata regions follow in file order as found, then heap direct
  // blocks.
  std::vector<Region> regions = raw.regions;
  auto in_raw = [&](uint64_t at) {
    for (const Region& r : raw.regions) {
      // Chunk and contiguous data are excluded because stored values can contain the four
      // signature bytes by chance.
      if (r.kind != "COMPACT" && at >= r.start && at < r.start + r.length) return true;
    }
    return false;
  };
  // Superblock version 2 or 3: 48 bytes, the last 4 its checksum.
  if (b.size() >= 48 && std::memcmp(b.data(), "\x89HDF\r\n\x1a\n", 8) == 0 && b[8] >= 2) {
    regions.push_back(Region{"SUPER", 0, 48, true, {{9, 1}, {10, 1}, {12, 8}, {20, 8}, {28, 8}, {36, 8}}});
  }
  std::map<uint64_t, uint64_t> heap_block_size;  // fractal heap header address -> starting block size
  std::vector<uint64_t> direct_blocks;
  // Every byte offset is tried, so nested or overlapping matches each become a candidate.
  for (uint64_t at = 0; at + 4 <= b.size(); ++at) {
    const char* sig = nullptr;
    for (const char* s : kSignatures) {
      if (std::memcmp(&b[at], s, 4) == 0) sig = s;
    }
    if (sig == nullptr || in_raw(at)) continue;  // (compact data sits inside its object header)
    Region r{sig, at, 0, false, {}};
    const std::string kind = sig;
    if (kind == "OHDR") {
      if (!object_header(b, at, r)) continue;
      r.checksummed = true;
    } else if (kind == "GCOL") {
      const uint64_t size = le(b, at + 8, 8);
      // Byte 4 must be 1 and the size from 4096 up to the bytes left in the file.
      if (at + 16 > b.size() || b[at + 4] != 1 || size < 4096 || size > b.size() - at) continue;
      r.length = size;
      r.fields.push_back(Field{8, 8});
      // Each object: index (2), references (2), reserved (4), size (8), data padded to 8.
      for (uint64_t p = at + 16; p + 16 <= at + size;) {
        const uint64_t index = le(b, p, 2), object = le(b, p + 8, 8);
        r.fields.push_back(Field{p - at, 2});
        r.fields.push_back(Field{p + 8 - at, 8});
        if (index == 0 || object > size) break;
        // Data is padded to a multiple of 8: an object of 13 bytes moves p by 16 + 16 = 32. Index
        // 0 ends the walk after its fields are recorded.
        p += 16 + (object + 7) / 8 * 8;
      }
    } else if (kind == "TREE") {
      if (at + 24 > b.size() || b[at + 4] > 1) continue;
      const uint64_t entries = le(b, at + 6, 2);
      // A chunk node's key: size (4), filter mask (4) and rank + 1 offsets (8 each); the rank is
      // the one whose first child is a chunk (or, above the leaves, any in range).
      uint64_t key = 0;
      // A key size is searched only when byte 4 is 1; the child follows the first key, so rank 2
      // gives a 32-byte key and reads the child at offset 56.
      for (uint64_t rank = 1; rank <= 8 && b[at + 4] == 1; ++rank) {
        const uint64_t child = le(b, at + 24 + 8 + 8 * (rank + 1), 8);
        const bool chunk = std::find(raw.chunk_addresses.begin(), raw.chunk_addresses.end(), child) !=
                           raw.chunk_addresses.end();
        if (chunk || (b[at + 5] > 0 && child < b.size())) {
          key = 8 + 8 * (rank + 1);
          break;
        }
      }
      // With no match, or byte 4 of 0, keys default to 32 bytes.
      if (key == 0) key = 32;
      // Children interleave with entries + 1 keys: 3 entries of 32-byte keys give 24 + 3 * 40 + 32
      // = 176, clipped to the file.
      r.length = std::min<uint64_t>(24 + entries * (key + 8) + key, b.size() - at);
      r.fields = {{6, 2}, {8, 8}, {16, 8}};
      // Each key's first two 4-byte fields are recorded for all entries + 1 keys, a child address
      // only for keys before the last.
      for (uint64_t e = 0; e <= entries && 24 + e * (key + 8) + 8 <= r.length; ++e) {
        const uint64_t k = 24 + e * (key + 8);
        r.fields.push_back(Field{k, 4});
        r.fields.push_back(Field{k + 4, 4});
        if (e >= entries) continue;
        r.fields.push_back(Field{k + key, 8});
        // The address of a chunk without filters says where its values are, as unguarded as
        // the values themselves.
        if (b[at + 5] == 0 && std::find(raw.raw_value_chunks.begin(), raw.raw_value_chunks.end(),
                                        le(b, at + k + key, 8)) != raw.raw_value_chunks.end()) {
          regions.push_back(Region{"VALUEPTR", at + k + key, 8, false, {}, true});
        }
      }
    } else if (kind == "FHDB") {
      direct_blocks.push_back(at);
      continue;  // sized once the heap headers are known
    } else {
      // Other kinds are sized by their checksum, searched up to 8192 bytes; no match drops the
      // candidate.
      r.length = checksummed_length(b, at, 8192);
      if (r.length == 0) continue;
      r.checksummed = true;
      if (kind == "FRHP") {
        r.fields = {{5, 2}, {7, 2}, {10, 4}, {110, 2}, {112, 8}, {120, 8}, {128, 2}, {130, 2}, {132, 8}, {140, 2}};
        heap_block_size[at] = le(b, at + 112, 8);
      } else if (kind == "BTHD") {
        r.fields = {{6, 4}, {10, 2}, {12, 2}, {16, 8}, {24, 2}, {26, 8}};
      }
    }
    regions.push_back(std::move(r));
  }
  // A direct block names its heap's header (at 5); a heap's first blocks have its starting size.
  for (uint64_t at : direct_blocks) {
    auto it = heap_block_size.find(le(b, at + 5, 8));
    // A block whose header wasn't found, or whose heap gave a starting size of 0, is left out.
    if (it == heap_block_size.end() || it->second == 0) continue;
    regions.push_back(Region{"FHDB", at, std::min<uint64_t>(it->second, b.size() - at), false, {{5, 8}, {13, 2}}});
  }
  return regions;
}

}  // namespace vellumar::fuzz
