#include "storage/hdf5/format_check.h"

#include <unistd.h>

#include <algorithm>
#include <bitset>
#include <cerrno>
#include <cstring>

namespace vellumar::storage::hdf5 {

namespace {

constexpr uint8_t kSuperblockSignature[8] = {0x89, 'H', 'D', 'F', '\r', '\n', 0x1a, '\n'};

// Global heap collections: "GCOL", version 1, 3 reserved bytes, the collection's size (a
// length); then objects of an index (2 bytes), a reference count (2), 4 reserved bytes and the
// data's size (a length), the data padded to a multiple of 8. Index 0 is the free space, whose
// size counts its own header; it is last, or the last bytes too few for a header are free.
constexpr size_t kCollectionMinSize = 4096;

// The prefix of a v2 B-tree node: signature, version, type and checksum.
constexpr uint64_t kBtreeNodePrefix = 10;
// Bounds this code sets on what HDF5 allocates for a v2 B-tree: node size and depth. The
// library's own trees use nodes of 512 to 2048 bytes.
constexpr uint64_t kBtreeMaxNode = 65536;
constexpr uint64_t kBtreeMaxDepth = 64;

// The fractal heap limits HDF5 enforces when it creates a heap (but not when it reads one).
constexpr uint64_t kHeapMaxWidth = 65536;
constexpr uint64_t kHeapMaxDirectBlock = uint64_t{1} << 31;
// Every fractal heap of HDF5's own (link names, dense attributes, shared messages) has heap IDs
// of at most 8 bytes, and its callers keep them in buffers of that size.
constexpr uint64_t kHeapMaxIdLength = 8;

// An object header continuation chunk ("OCHK") holds at least its signature and its checksum.
constexpr uint64_t kContinuationMinLength = 8;

class Bytes {
 public:
  Bytes(const uint8_t* p, size_t n) : p_(p), n_(n) {}
  size_t size() const { return n_; }
  bool has(uint64_t at, uint64_t n) const { return at <= n_ && n <= n_ - at; }
  uint64_t le(uint64_t at, unsigned n) const {
    uint64_t v = 0;
    for (unsigned i = n; i-- > 0;) v = (v << 8) | p_[at + i];
    return v;
  }
  bool starts_with(const char* sig) const { return n_ >= 4 && std::memcmp(p_, sig, 4) == 0; }

 private:
  const uint8_t* p_;
  size_t n_;
};

bool power_of_two(uint64_t v) { return v != 0 && (v & (v - 1)) == 0; }

unsigned log2_floor(uint64_t v) {
  unsigned b = 0;
  while (v >>= 1) ++b;
  return b;
}

// Bytes HDF5 takes to encode a count up to `v`.
unsigned encoded_size(uint64_t v) { return log2_floor(v) / 8 + 1; }

bool undefined_address(uint64_t a, unsigned offset_size) {
  return offset_size >= 8 ? a == ~uint64_t{0} : a == (uint64_t{1} << (8 * offset_size)) - 1;
}

std::string at_text(const char* what, uint64_t addr) { return std::string(what) + " at byte " + std::to_string(addr); }

// The place in the file of the address `a` that a block holds (past the end when it overflows).
uint64_t in_file(uint64_t a, const FileShape& shape) {
  uint64_t at = 0;
  return __builtin_add_overflow(a, shape.base, &at) ? ~uint64_t{0} : at;
}

// An address that a block holds: undefined, or inside the file with `bytes` after it.
std::optional<std::string> check_address(const std::string& where, const char* name, uint64_t a, uint64_t bytes,
                                         const FileShape& shape) {
  if (undefined_address(a, shape.offset_size)) return std::nullopt;
  if (in_file(a, shape) >= shape.end || bytes > shape.end - in_file(a, shape)) {
    return where + ": its " + name + " " + std::to_string(a) + " lies outside the file of " +
           std::to_string(shape.end) + " bytes";
  }
  return std::nullopt;
}

bool checksum_matches(const Bytes& b, const uint8_t* data, uint64_t block_size) {
  if (block_size < 4 || !b.has(0, block_size)) return false;
  return metadata_checksum(data, block_size - 4) == b.le(block_size - 4, 4);
}

std::optional<std::string> check_collection(const Bytes& b, uint64_t addr, const FileShape& shape) {
  const std::string where = at_text("the global heap collection", addr);
  const unsigned len = shape.length_size;
  const uint64_t header = 8 + len;
  const uint64_t object_header = 8 + len;
  // HDF5 reads a collection as a first 4096 bytes, then, when it is larger, as a whole. Reads of
  // other sizes that begin with the signature are raw data that happens to, and pass.
  if (!b.has(0, header) || (b.size() != kCollectionMinSize && b.le(8, len) != b.size())) return std::nullopt;
  if (b.le(4, 1) != 1) return where + " has version " + std::to_string(b.le(4, 1)) + ", not 1";
  const uint64_t size = b.le(8, len);
  if (size < kCollectionMinSize) {
    return where + " gives its size as " + std::to_string(size) + " bytes, less than the least, " +
           std::to_string(kCollectionMinSize);
  }
  if (addr >= shape.end || size > shape.end - addr) {
    return where + " gives its size as " + std::to_string(size) + " bytes, past the end of the file";
  }
  if (b.size() < size) return std::nullopt;  // the first part of a larger collection
  std::bitset<65536> seen;
  uint64_t pos = header;
  while (pos < size) {
    const uint64_t left = size - pos;
    if (left < object_header) break;  // too small for an object: free space
    const uint64_t index = b.le(pos, 2);
    const uint64_t n = b.le(pos + 8, len);
    const std::string object = where + ": object " + std::to_string(index) + " at byte " + std::to_string(addr + pos);
    if (index == 0) {
      // The free space: its size counts its header and reaches the end of the collection.
      if (n < object_header) return object + " (the free space) has size " + std::to_string(n);
      if (n != left) {
        return object + " (the free space) has size " + std::to_string(n) + " but " + std::to_string(left) +
               " bytes of the collection are left";
      }
      break;
    }
    if (seen[index]) return object + " is the second of that index";
    seen[index] = true;
    if (n > left - object_header || ((n + 7) & ~uint64_t{7}) > left - object_header) {
      return object + " has size " + std::to_string(n) + ", past the collection's end";
    }
    pos += object_header + ((n + 7) & ~uint64_t{7});
  }
  return std::nullopt;
}

std::optional<std::string> check_fractal_heap(const Bytes& b, const uint8_t* data, uint64_t addr,
                                              const FileShape& shape) {
  const std::string where = at_text("the fractal heap header", addr);
  const unsigned O = shape.offset_size;
  const unsigned L = shape.length_size;
  // Field offsets: signature 4, version 1, heap ID length 2, filter length 2, flags 1, largest
  // managed object 4, then 10 lengths and 2 addresses, then the doubling table.
  const uint64_t table = 14 + 10 * uint64_t{L} + 2 * uint64_t{O};
  const uint64_t fixed = table + 8 + 2 * uint64_t{L} + O + 4;
  if (!b.has(0, 9)) return std::nullopt;
  const uint64_t filter_length = b.le(7, 2);
  const uint64_t block_size = fixed + (filter_length > 0 ? L + 4 + filter_length : 0);
  if (!checksum_matches(b, data, block_size)) return std::nullopt;  // HDF5 refuses it, or reads it whole later
  if (b.le(4, 1) != 0) return where + " has version " + std::to_string(b.le(4, 1)) + ", not 0";
  const uint64_t id_length = b.le(5, 2);
  const uint64_t largest_managed = b.le(10, 4);
  const uint64_t huge_tree = b.le(14 + L, O);
  const uint64_t free_space_manager = b.le(14 + 2 * uint64_t{L} + O, O);
  const uint64_t width = b.le(table, 2);
  const uint64_t start_block = b.le(table + 2, L);
  const uint64_t max_direct = b.le(table + 2 + L, L);
  const uint64_t max_heap_bits = b.le(table + 2 + 2 * uint64_t{L}, 2);
  const uint64_t start_rows = b.le(table + 4 + 2 * uint64_t{L}, 2);
  const uint64_t root = b.le(table + 6 + 2 * uint64_t{L}, O);
  const uint64_t rows = b.le(table + 6 + 2 * uint64_t{L} + O, 2);

  if (!power_of_two(width) || width > kHeapMaxWidth) {
    return where + " has a table width of " + std::to_string(width) + ", not a power of two up to " +
           std::to_string(kHeapMaxWidth);
  }
  if (!power_of_two(start_block) || !power_of_two(max_direct) || max_direct > kHeapMaxDirectBlock ||
      start_block > max_direct) {
    return where + " has blocks of " + std::to_string(start_block) + " to " + std::to_string(max_direct) +
           " bytes, not powers of two up to " + std::to_string(kHeapMaxDirectBlock) + " in increasing order";
  }
  // A direct block holds its signature, version, heap address, block offset and checksum.
  const uint64_t offset_bytes = (max_heap_bits + 7) / 8;
  if (start_block <= 9 + O + offset_bytes) {
    return where + " has a starting block of " + std::to_string(start_block) + " bytes, too small for its header";
  }
  const unsigned first_row_bits = log2_floor(start_block) + log2_floor(width);
  if (max_heap_bits < first_row_bits || max_heap_bits > 8 * uint64_t{L} || max_heap_bits > 64) {
    return where + " gives the heap " + std::to_string(max_heap_bits) + " bits of offset, not " +
           std::to_string(first_row_bits) + " to " + std::to_string(std::min<uint64_t>(64, 8 * uint64_t{L}));
  }
  if (largest_managed == 0 || largest_managed > max_direct) {
    return where + " allows managed objects of " + std::to_string(largest_managed) + " bytes in blocks of up to " +
           std::to_string(max_direct);
  }
  const uint64_t root_rows = max_heap_bits - first_row_bits + 1;
  if (start_rows > root_rows || rows > root_rows) {
    return where + " has " + std::to_string(start_rows) + " starting and " + std::to_string(rows) +
           " current rows in its root block, more than " + std::to_string(root_rows);
  }
  const uint64_t length_bytes =
      std::min<uint64_t>((log2_floor(max_direct) + 7) / 8, encoded_size(largest_managed));
  const uint64_t least_id = 1 + offset_bytes + length_bytes;
  if (id_length < least_id || id_length > kHeapMaxIdLength) {
    return where + " has heap IDs of " + std::to_string(id_length) + " bytes, not " + std::to_string(least_id) +
           " to " + std::to_string(kHeapMaxIdLength);
  }
  if (auto bad = check_address(where, "root block address", root, rows == 0 && filter_length == 0 ? start_block : 1,
                               shape))
    return bad;
  if (auto bad = check_address(where, "huge object B-tree address", huge_tree, 1, shape)) return bad;
  if (auto bad = check_address(where, "free space manager address", free_space_manager, 1, shape)) return bad;
  return std::nullopt;
}

// Record sizes of the v2 B-tree types whose records have one size for given sizes of addresses
// and lengths; 0 for the types whose records vary with the dataset (chunks).
uint64_t btree_record_size(uint64_t type, unsigned O, unsigned L) {
  switch (type) {
    case 1: return O + 2 * uint64_t{L};      // huge objects, indirect
    case 2: return O + 3 * uint64_t{L} + 4;  // huge objects, filtered, indirect
    case 3: return O + uint64_t{L};          // huge objects, direct
    case 4: return O + 2 * uint64_t{L} + 4;  // huge objects, filtered, direct
    case 5: return 4 + 7;                    // link names: hash, heap ID
    case 6: return 8 + 7;                    // link creation order: order, heap ID
    // shared messages: location, hash, then the larger of a heap location (reference count,
    // heap ID) and an object-header location (reserved, type, index, address)
    case 7: return 1 + 4 + std::max<uint64_t>(4 + 8, 1 + 1 + 2 + uint64_t{O});
    case 8: return 8 + 1 + 4 + 4;            // attribute names: heap ID, flags, order, hash
    case 9: return 8 + 1 + 4;                // attribute creation order: heap ID, flags, order
    default: return 0;
  }
}

std::optional<std::string> check_btree(const Bytes& b, const uint8_t* data, uint64_t addr, const FileShape& shape) {
  const std::string where = at_text("the v2 B-tree header", addr);
  const unsigned O = shape.offset_size;
  const unsigned L = shape.length_size;
  // Signature 4, version 1, type 1, node size 4, record size 2, depth 2, split and merge
  // percentages 1 each, root address, records in the root 2, records in all a length, checksum 4.
  const uint64_t block_size = 16 + uint64_t{O} + 2 + L + 4;
  if (!checksum_matches(b, data, block_size)) return std::nullopt;  // HDF5 refuses it
  if (b.le(4, 1) != 0) return where + " has version " + std::to_string(b.le(4, 1)) + ", not 0";
  const uint64_t type = b.le(5, 1);
  const uint64_t node = b.le(6, 4);
  const uint64_t record = b.le(10, 2);
  const uint64_t depth = b.le(12, 2);
  const uint64_t split = b.le(14, 1);
  const uint64_t merge = b.le(15, 1);
  const uint64_t root = b.le(16, O);
  const uint64_t root_records = b.le(16 + O, 2);
  const uint64_t all_records = b.le(18 + O, L);

  if (type == 0 || type > 11) return where + " has type " + std::to_string(type);
  const uint64_t want = btree_record_size(type, O, L);
  if (record == 0 || (want != 0 && record != want)) {
    return where + " has records of " + std::to_string(record) + " bytes" +
           (want != 0 ? " where its type has " + std::to_string(want) : std::string());
  }
  if (node > kBtreeMaxNode || node < kBtreeNodePrefix + record) {
    return where + " has nodes of " + std::to_string(node) + " bytes for records of " + std::to_string(record);
  }
  if (split == 0 || split > 100 || merge == 0 || merge >= split / 2) {
    return where + " splits nodes at " + std::to_string(split) + "% and merges them at " + std::to_string(merge) + "%";
  }
  if (depth > kBtreeMaxDepth) return where + " has depth " + std::to_string(depth);
  // The records a node holds at each depth, as HDF5 works them out: a leaf holds records only,
  // an internal node also a pointer per child (address, record count, and the count below it).
  uint64_t max_records = (node - kBtreeNodePrefix) / record;
  const uint64_t count_bytes = encoded_size(max_records);
  uint64_t below = max_records;  // records a subtree of this depth holds at most
  uint64_t below_bytes = 0;
  for (uint64_t d = 1; d <= depth; ++d) {
    const uint64_t pointer = O + count_bytes + below_bytes;
    if (node <= kBtreeNodePrefix + pointer || (node - kBtreeNodePrefix - pointer) / (record + pointer) == 0) {
      return where + " has depth " + std::to_string(depth) + " but its nodes of " + std::to_string(node) +
             " bytes hold no records at depth " + std::to_string(d);
    }
    max_records = (node - kBtreeNodePrefix - pointer) / (record + pointer);
    const uint64_t most = ~uint64_t{0};
    below = below > (most - max_records) / (max_records + 1) ? most : (max_records + 1) * below + max_records;
    below_bytes = encoded_size(below);
  }
  if (root_records > max_records || all_records < root_records || all_records > below ||
      (depth == 0 && all_records != root_records) || (depth > 0 && root_records == 0)) {
    return where + " has " + std::to_string(root_records) + " records in its root and " +
           std::to_string(all_records) + " in all, where a root at depth " + std::to_string(depth) + " holds up to " +
           std::to_string(max_records);
  }
  // HDF5 sizes tables by the count of all records; each takes room in the file.
  if (all_records > shape.end / record) {
    return where + " has " + std::to_string(all_records) + " records of " + std::to_string(record) +
           " bytes, more than the file holds";
  }
  if (all_records > 0 && undefined_address(root, O)) return where + " has records but no root node";
  return check_address(where, "root node address", root, node, shape);
}

// Reads `n` bytes at `at` of the file open as `fd`; false when it cannot.
bool read_at(int fd, uint64_t at, uint8_t* out, size_t n) {
  while (n > 0) {
    const ssize_t got = ::pread(fd, out, n, static_cast<off_t>(at));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    out += got;
    at += static_cast<uint64_t>(got);
    n -= static_cast<size_t>(got);
  }
  return true;
}

// The count of values of the dataspace message at `at` in `b` (a scalar holds one, a null
// dataspace none), all ones when it overflows; nothing when the message is not whole.
std::optional<uint64_t> space_count(const Bytes& b, uint64_t at, unsigned L) {
  if (!b.has(at, 4)) return std::nullopt;
  const uint64_t version = b.le(at, 1);
  const uint64_t rank = b.le(at + 1, 1);
  if (version == 2 && b.le(at + 3, 1) == 2) return 0;
  const uint64_t dims_at = at + (version == 1 ? 8 : 4);
  if (!b.has(dims_at, rank * uint64_t{L})) return std::nullopt;
  uint64_t count = 1;
  for (uint64_t d = 0; d < rank; ++d) {
    const uint64_t dim = b.le(dims_at + d * L, L);
    if (__builtin_mul_overflow(count, dim, &count)) count = ~uint64_t{0};
  }
  return count;
}

// A variable-length value that an attribute keeps in a global heap: HDF5 1.10 copies the heap
// object of `index` in the collection at `collection` into a buffer of `bytes` (the length the
// attribute states) without looking up whether the collection has such an object, or one of
// that size. The object must exist and have that size.
std::optional<std::string> check_heap_object(const std::string& where, uint64_t collection, uint64_t index,
                                             uint64_t bytes, const FileShape& shape) {
  const unsigned L = shape.length_size;
  const uint64_t header = 8 + L;  // of the collection and of each object alike
  if (auto bad = check_address(where, "global heap collection address", collection, header, shape)) return bad;
  if (shape.fd < 0 || undefined_address(collection, shape.offset_size)) return std::nullopt;
  const std::string object = where + ": its global heap object " + std::to_string(index) + " at byte " +
                             std::to_string(collection);
  if (index == 0) return object + " is the collection's free space";
  uint8_t head[16];
  const uint64_t at = in_file(collection, shape);  // inside the file: checked above
  if (!read_at(shape.fd, at, head, header)) return object + " cannot be read";
  const Bytes h(head, header);
  const uint64_t size = h.le(8, L);
  if (!h.starts_with("GCOL") || size < header || size > shape.end - at) {
    return object + " is not in a global heap collection";
  }
  for (uint64_t pos = header; size - pos >= header;) {
    if (!read_at(shape.fd, at + pos, head, header)) return object + " cannot be read";
    const uint64_t at_index = h.le(0, 2);
    const uint64_t n = h.le(8, L);
    if (at_index == 0 || n > size - pos - header) break;  // the free space, or a damaged object
    if (at_index == index) {
      if (n == bytes) return std::nullopt;
      return object + " has " + std::to_string(n) + " bytes where the attribute states " + std::to_string(bytes);
    }
    pos += header + ((n + 7) & ~uint64_t{7});
    if (pos > size) break;
  }
  return object + " is not in the collection";
}

// The values of an attribute message (`m`, its `n` bytes): when they are variable-length values
// kept in the global heap, each one's heap object. Attributes with shared datatypes or
// dataspaces, and other datatypes, pass.
std::optional<std::string> check_attribute(const std::string& where, const uint8_t* m, uint64_t n,
                                           const FileShape& shape) {
  const Bytes b(m, n);
  if (!b.has(0, 8)) return std::nullopt;
  const uint64_t version = b.le(0, 1);
  if (version < 1 || version > 3) return std::nullopt;
  if (version > 1 && (b.le(1, 1) & 0x3) != 0) return std::nullopt;  // shared datatype or dataspace
  auto padded = [&](uint64_t v) { return version == 1 ? (v + 7) & ~uint64_t{7} : v; };
  const uint64_t name_size = b.le(2, 2);
  const uint64_t type_size = b.le(4, 2);
  const uint64_t space_size = b.le(6, 2);
  const uint64_t type_at = (version == 3 ? 9 : 8) + padded(name_size);
  const uint64_t space_at = type_at + padded(type_size);
  const uint64_t data_at = space_at + padded(space_size);
  if (!b.has(0, data_at) || type_size < 8 || space_size < 4) return std::nullopt;  // HDF5 refuses it
  // A variable-length datatype (class 9) of a base type of fixed size.
  if ((b.le(type_at, 1) & 0x0f) != 9 || type_size < 16 || (b.le(type_at + 8, 1) & 0x0f) == 9) return std::nullopt;
  const uint64_t element = b.le(type_at + 4, 4);
  const uint64_t base = b.le(type_at + 12, 4);
  const unsigned O = shape.offset_size;
  if (element != 4 + uint64_t{O} + 4) {
    return where + " has an attribute of variable-length values of " + std::to_string(element) + " bytes";
  }
  const std::optional<uint64_t> count = space_count(b, space_at, shape.length_size);
  if (!count) return std::nullopt;  // HDF5 refuses it
  if (*count > (n - data_at) / element) return where + " has an attribute of more values than its message holds";
  for (uint64_t i = 0; i < *count; ++i) {
    const uint64_t at = data_at + i * element;
    const uint64_t length = b.le(at, 4);
    const uint64_t collection = b.le(at + 4, O);
    const uint64_t index = b.le(at + 4 + O, 4);
    if (length == 0 || collection == 0) continue;  // HDF5 reads nothing for it
    if (auto bad = check_heap_object(where, collection, index, length * base, shape)) return bad;
  }
  return std::nullopt;
}

// A link message (`m`, its `n` bytes) as HDF5 1.10 decodes it: version 1; flags naming the
// width of the name's length and which optional fields follow; a link type of hard, soft or
// user-defined (64 and up); a character set of ASCII or UTF-8; a name of at least one byte; then
// a hard link's address, or a soft or user-defined link's length and bytes; all inside the
// message. When a group's compact links are listed, one that fails to decode leaves the rest
// of the library's link table unset, and HDF5 then frees what those entries hold: a crash.
std::optional<std::string> check_link(const std::string& where, const uint8_t* m, uint64_t n, const FileShape& shape) {
  const Bytes b(m, n);
  const std::string link = where + ": a link message";
  if (!b.has(0, 2) || b.le(0, 1) != 1) return link + " of another version than 1";
  const uint64_t flags = b.le(1, 1);
  if ((flags & ~uint64_t{0x1f}) != 0) return link + " has flags " + std::to_string(flags);
  uint64_t pos = 2;
  uint64_t type = 0;
  if ((flags & 0x08) != 0) {
    if (!b.has(pos, 1)) return link + " ends early";
    type = b.le(pos++, 1);
    if (type > 1 && type < 64) return link + " has link type " + std::to_string(type);
  }
  if ((flags & 0x04) != 0) pos += 8;  // creation order
  if ((flags & 0x10) != 0) {
    if (!b.has(pos, 1)) return link + " ends early";
    if (b.le(pos++, 1) > 1) return link + " has a character set other than ASCII and UTF-8";
  }
  const unsigned width = 1u << (flags & 0x3);
  if (!b.has(pos, width)) return link + " ends early";
  const uint64_t name = b.le(pos, width);
  pos += width;
  if (name == 0 || !b.has(pos, name)) return link + " has a name of " + std::to_string(name) + " bytes";
  pos += name;
  if (type == 0) {
    if (!b.has(pos, shape.offset_size)) return link + " ends early";
    return check_address(link, "object address", b.le(pos, shape.offset_size), 1, shape);
  }
  if (!b.has(pos, 2) || !b.has(pos + 2, b.le(pos, 2)) || (type == 1 && b.le(pos, 2) == 0)) {
    return link + " ends early";
  }
  return std::nullopt;
}

// A continuation message (`m`, its `n` bytes): the address and length of the header's next
// chunk. HDF5 1.10 allocates the chunk's image by the stated length before it reads the chunk,
// and takes a failed allocation, or none at all for a length of 0, for running out of memory.
// The chunk must lie inside the file and hold at least its signature and checksum.
std::optional<std::string> check_continuation(const std::string& where, const uint8_t* m, uint64_t n,
                                              const FileShape& shape) {
  const Bytes b(m, n);
  const std::string message = where + ": a continuation message";
  const unsigned O = shape.offset_size;
  const unsigned L = shape.length_size;
  if (!b.has(0, uint64_t{O} + L)) return message + " of " + std::to_string(n) + " bytes";
  const uint64_t addr = b.le(0, O);
  const uint64_t length = b.le(O, L);
  if (length < kContinuationMinLength) {
    return message + " gives the next chunk " + std::to_string(length) + " bytes, fewer than its signature and checksum";
  }
  if (undefined_address(addr, O)) return message + " gives the next chunk no address";
  if (in_file(addr, shape) >= shape.end || length > shape.end - in_file(addr, shape)) {
    return message + " puts the next chunk of " + std::to_string(length) + " bytes at byte " + std::to_string(addr) +
           ", past the end of the file of " + std::to_string(shape.end) + " bytes";
  }
  return std::nullopt;
}

// Object headers of version 2 ("OHDR": its first chunk) and their continuation chunks ("OCHK"):
// the attribute and link messages in a chunk whose checksum matches.
std::optional<std::string> check_object_chunk(const Bytes& b, const uint8_t* data, uint64_t addr,
                                              const FileShape& shape) {
  const bool first = b.starts_with("OHDR");
  const std::string where = at_text(first ? "the object header" : "the object header continuation", addr);
  uint64_t pos = 4;
  uint64_t flags = 0;
  uint64_t end = b.size();  // where the chunk's checksum begins
  if (first) {
    if (!b.has(0, 6) || b.le(4, 1) != 2) return std::nullopt;
    flags = b.le(5, 1);
    pos = 6 + ((flags & 0x20) != 0 ? 16 : 0) + ((flags & 0x10) != 0 ? 4 : 0);
    const unsigned width = 1u << (flags & 0x3);
    if (!b.has(pos, width)) return std::nullopt;
    const uint64_t chunk = b.le(pos, width);
    pos += width;
    if (chunk > b.size() || b.size() - chunk < pos + 4) return std::nullopt;  // not read whole
    end = pos + chunk;
  } else if (end < 8) {
    return std::nullopt;
  } else {
    end -= 4;
  }
  if (!checksum_matches(b, data, end + 4)) return std::nullopt;  // HDF5 refuses it, or reads it whole later
  const uint64_t message_header = (flags & 0x04) != 0 ? 6 : 4;
  std::optional<uint64_t> values;        // of the dataspace message
  std::optional<uint64_t> value_bytes;   // of the datatype message, when not shared
  std::optional<uint64_t> compact_bytes;  // of a compact data layout
  while (end - pos >= message_header) {
    const uint64_t type = b.le(pos, 1);
    const uint64_t n = b.le(pos + 1, 2);
    const uint64_t message_flags = b.le(pos + 3, 1);
    pos += message_header;
    if (n > end - pos) return std::nullopt;  // HDF5 refuses it
    if (type == 0x0c && (message_flags & 0x02) == 0) {
      if (auto bad = check_attribute(where, data + pos, n, shape)) return bad;
    }
    if (type == 0x06 && (message_flags & 0x02) == 0) {
      if (auto bad = check_link(where, data + pos, n, shape)) return bad;
    }
    if (type == 0x10) {
      if (auto bad = check_continuation(where, data + pos, n, shape)) return bad;
    }
    const Bytes message(data + pos, n);
    // HDF5 writes data layouts of version 3 and 4 into object headers of version 2; one of an
    // older version is decoded with the fields of that version over the newer bytes, which can
    // give a compact layout whose data runs past the message.
    if (type == 0x08 && n >= 1 && message.le(0, 1) < 3) {
      return where + " holds a data layout message of version " + std::to_string(message.le(0, 1)) +
             ", which no writer of this header's version makes";
    }
    if (type == 0x01 && (message_flags & 0x02) == 0) values = space_count(message, 0, shape.length_size);
    if (type == 0x03 && (message_flags & 0x02) == 0 && n >= 8) value_bytes = message.le(4, 4);
    // A data layout of version 3 or 4: compact data (class 0) keeps its size in 2 bytes.
    if (type == 0x08 && n >= 4 && (message.le(0, 1) == 3 || message.le(0, 1) == 4) && message.le(1, 1) == 0) {
      compact_bytes = message.le(2, 2);
    }
    pos += n;
  }
  // HDF5 1.10 copies a compact dataset's values out of its layout message as its extent and
  // datatype size them, whatever size the message gives.
  if (values && value_bytes && compact_bytes) {
    const unsigned __int128 described = static_cast<unsigned __int128>(*values) * *value_bytes;
    if (described != *compact_bytes) {
      return where + " holds " + std::to_string(*compact_bytes) + " bytes of compact data for " +
             std::to_string(*values) + " values of " + std::to_string(*value_bytes) + " bytes";
    }
  }
  return std::nullopt;
}

// The sizes of addresses and lengths of the file open as `fd`, from its superblock (at byte 0,
// or after a user block at 512, 1024, 2048, ...). Nothing when none is found.
std::optional<FileShape> read_shape(int fd, uint64_t end) {
  for (uint64_t at = 0; at < end; at = at == 0 ? 512 : at * 2) {
    uint8_t head[16];
    if (!read_at(fd, at, head, sizeof head)) return std::nullopt;
    if (std::memcmp(head, kSuperblockSignature, 8) != 0) continue;
    FileShape shape;
    shape.end = end;
    shape.base = at;
    const bool old = head[8] < 2;  // versions 0 and 1 hold four more version bytes first
    shape.offset_size = old ? head[13] : head[9];
    shape.length_size = old ? head[14] : head[10];
    return shape;
  }
  return std::nullopt;
}

bool checked_signature(const Bytes& b) {
  return b.starts_with("GCOL") || b.starts_with("FRHP") || b.starts_with("BTHD") || b.starts_with("OHDR") ||
         b.starts_with("OCHK");
}

bool supported_size(unsigned n) { return n == 2 || n == 4 || n == 8; }

uint32_t rot(uint32_t x, int k) { return (x << k) | (x >> (32 - k)); }

}  // namespace

std::optional<std::string> check_block(const uint8_t* data, size_t size, uint64_t addr, const FileShape& shape) {
  const Bytes b(data, size);
  if (!checked_signature(b)) return std::nullopt;
  if (!supported_size(shape.offset_size) || !supported_size(shape.length_size)) {
    return "the file's superblock gives addresses of " + std::to_string(shape.offset_size) + " and lengths of " +
           std::to_string(shape.length_size) + " bytes, not 2, 4 or 8";
  }
  if (b.starts_with("GCOL")) return check_collection(b, addr, shape);
  if (b.starts_with("FRHP")) return check_fractal_heap(b, data, addr, shape);
  if (b.starts_with("BTHD")) return check_btree(b, data, addr, shape);
  return check_object_chunk(b, data, addr, shape);
}

std::optional<std::string> check_read(int fd, uint64_t end, const uint8_t* data, size_t size, uint64_t addr) {
  if (!checked_signature(Bytes(data, size))) return std::nullopt;
  // A file whose superblock is not on disk yet is one this process is creating.
  FileShape shape = read_shape(fd, end).value_or(FileShape{});
  shape.end = end;
  shape.fd = fd;
  return check_block(data, size, addr, shape);
}

uint32_t metadata_checksum(const uint8_t* k, size_t length) {
  uint32_t a, b, c;
  a = b = c = 0xdeadbeef + static_cast<uint32_t>(length);
  auto word = [](const uint8_t* p, size_t n) {
    uint32_t v = 0;
    for (size_t i = 0; i < n; ++i) v |= static_cast<uint32_t>(p[i]) << (8 * i);
    return v;
  };
  while (length > 12) {
    a += word(k, 4);
    b += word(k + 4, 4);
    c += word(k + 8, 4);
    a -= c; a ^= rot(c, 4);  c += b;  // NOLINT
    b -= a; b ^= rot(a, 6);  a += c;  // NOLINT
    c -= b; c ^= rot(b, 8);  b += a;  // NOLINT
    a -= c; a ^= rot(c, 16); c += b;  // NOLINT
    b -= a; b ^= rot(a, 19); a += c;  // NOLINT
    c -= b; c ^= rot(b, 4);  b += a;  // NOLINT
    length -= 12;
    k += 12;
  }
  if (length == 0) return c;
  a += word(k, std::min<size_t>(length, 4));
  if (length > 4) b += word(k + 4, std::min<size_t>(length - 4, 4));
  if (length > 8) c += word(k + 8, length - 8);
  c ^= b; c -= rot(b, 14);  // NOLINT
  a ^= c; a -= rot(c, 11);  // NOLINT
  b ^= a; b -= rot(a, 25);  // NOLINT
  c ^= b; c -= rot(b, 16);  // NOLINT
  a ^= c; a -= rot(c, 4);   // NOLINT
  b ^= a; b -= rot(a, 14);  // NOLINT
  c ^= b; c -= rot(b, 24);  // NOLINT
  return c;
}

}  // namespace vellumar::storage::hdf5
