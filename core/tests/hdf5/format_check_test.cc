// Damaged and crafted HDF5 blocks in an array file: global heap collections, fractal heap
// headers and v2 B-tree headers. HDF5 1.10 crashes or loops on some of them; the file driver's
// checks must turn each into an error. Every damaged file is opened in a child process with a
// time limit, so that a crash or a hang is a failed test, not a lost test run.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <random>

#include "hdf5_test_util.h"
#include "storage/hdf5/format_check.h"
#include "storage/hdf5/h5.h"
#include "storage/hdf5/h5_io.h"
#include "storage/hdf5/hdf5_backend.h"
#include "storage/hdf5/probe.h"
#include "support/array_file.h"
#include "support/child.h"


// HDF5's own checksum of metadata blocks, which the library exports.
extern "C" uint32_t H5_checksum_metadata(const void* data, size_t len, uint32_t initval);

namespace vellumar::storage::hdf5 {
namespace {

using namespace testing;
using test_support::in_child;

constexpr uint32_t kArrays = 12;  // more links than a group keeps compact: a fractal heap and a B-tree
constexpr const char* kGeneration = "0123456789abcdef0123456789abcdef";

std::vector<uint8_t> slurp(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

void spill(const std::filesystem::path& p, const std::vector<uint8_t>& bytes) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// Where `sig` first begins in the file's bytes; fails the test when it does not.
size_t find_block(const std::vector<uint8_t>& bytes, const char* sig) {
  for (size_t i = 0; i + 4 <= bytes.size(); ++i) {
    if (std::memcmp(bytes.data() + i, sig, 4) == 0) return i;
  }
  ADD_FAILURE() << "no " << sig << " block in the file";
  return 0;
}

void put_le(std::vector<uint8_t>& bytes, size_t at, unsigned width, uint64_t v) {
  for (unsigned i = 0; i < width; ++i) bytes[at + i] = static_cast<uint8_t>(v >> (8 * i));
}

uint64_t get_le(const std::vector<uint8_t>& bytes, size_t at, unsigned width) {
  uint64_t v = 0;
  for (unsigned i = width; i-- > 0;) v = (v << 8) | bytes[at + i];
  return v;
}

// A small array file: 12 standalone arrays (their group's links in a fractal heap, indexed by a
// v2 B-tree) and the root attributes, whose strings live in a global heap collection.
std::filesystem::path make_store(const TempDir& dir, uint8_t compression) {
  auto path = dir.file("store" + std::to_string(compression) + ".h5");
  auto b = Hdf5Backend::create(path, compression, 3);
  EXPECT_TRUE(b.ok());
  if (!b.ok()) return path;
  for (uint32_t i = 0; i < kArrays; ++i) {
    VELLUMAR_EXPECT_OK((*b)->put_array(fake_hash(i), ramp(i, {4 + i}), hourly(), ArrayLayout::standalone()));
  }
  VELLUMAR_EXPECT_OK((*b)->set_generation(kGeneration));
  VELLUMAR_EXPECT_OK((*b)->flush());
  return path;
}

// What a child that opens and reads a damaged file reports in its exit code.
enum Outcome { kRefused = 0, kOtherError = 2, kAllRead = 3, kFileLeftOpen = 4 };

// Opens the file the ways the store does (the root attribute probe, the backend, its generation,
// every array), then writable to add an array, then checks that no file is left open for HDF5's
// exit handler.
int open_and_read(const std::filesystem::path& path) {
  bool refused = false;
  bool other = false;
  auto note = [&](const TimeSeriesError& e) {
    const bool named = e.text().find(path.filename().string()) != std::string::npos;
    (e.kind() == ErrorKind::IntegrityError && named ? refused : other) = true;
  };
  auto probe = probe_root_attribute(path, "storage_backend");
  if (!probe.ok()) note(probe.error());
  {
    auto backend = Hdf5Backend::open(path, true);
    if (!backend.ok()) {
      note(backend.error());
    } else {
      auto stamp = (*backend)->read_generation();
      if (!stamp.ok()) note(stamp.error());
      else if (*stamp != kGeneration) other = true;
      for (uint32_t i = 0; i < kArrays; ++i) {
        auto a = (*backend)->get_array(fake_hash(i), Dtype::F64);
        if (!a.ok()) note(a.error());
      }
    }
  }
  {
    auto backend = Hdf5Backend::open(path, false);
    if (!backend.ok()) {
      note(backend.error());
    } else {
      auto put = (*backend)->put_array(fake_hash(kArrays), ramp(0, {3}), hourly(), ArrayLayout::standalone());
      if (!put.ok()) note(put.error());
      auto flushed = (*backend)->flush();
      if (!flushed.ok()) note(flushed.error());
    }
  }
  H5Lock lock;
  if (H5Fget_obj_count(H5F_OBJ_ALL, H5F_OBJ_ALL) != 0) return kFileLeftOpen;
  if (refused) return kRefused;
  return other ? kOtherError : kAllRead;
}

// A damage: the block it aims at and the change made to it, given the block's offset. Blocks
// with a checksum get it written again, as a crafted file would carry it.
struct Damage {
  const char* name;
  const char* sig;
  std::function<void(std::vector<uint8_t>& bytes, size_t block)> change;
};

// The length of the checksummed block (8-byte addresses and lengths, no heap filters).
size_t checksummed_length(const char* sig) { return std::strcmp(sig, "FRHP") == 0 ? 146 : 38; }

void inflict(std::vector<uint8_t>& bytes, const Damage& d) {
  const size_t at = find_block(bytes, d.sig);
  d.change(bytes, at);
  if (std::strcmp(d.sig, "GCOL") != 0) {
    const size_t n = checksummed_length(d.sig);
    put_le(bytes, at + n - 4, 4, H5_checksum_metadata(bytes.data() + at, n - 4, 0));
  }
}

// Writes `v` into the field of `width` bytes at `offset` into the block.
auto field(size_t offset, unsigned width, uint64_t v) {
  return [=](std::vector<uint8_t>& bytes, size_t block) { put_le(bytes, block + offset, width, v); };
}

// The offset of the free-space object in the collection at `block`: after the 16-byte header,
// objects of a 16-byte header and their data padded to 8 bytes, until the one of index 0.
size_t free_space_object(const std::vector<uint8_t>& bytes, size_t block) {
  size_t pos = block + 16;
  while (get_le(bytes, pos, 2) != 0) pos += 16 + ((get_le(bytes, pos + 8, 8) + 7) & ~uint64_t{7});
  return pos;
}

// The fractal heap header: heap ID length at 5, the doubling table's width at 110, its
// starting block size at 112. The v2 B-tree header: record size at 10, root address at 16,
// records in the root at 24. The collection: object 1's size at 24.
const std::vector<Damage>& damages() {
  static const std::vector<Damage> all = {
      {"heap object past the collection", "GCOL", field(24, 8, 0x10000)},
      {"heap object size all ones", "GCOL", field(24, 8, ~uint64_t{0})},
      {"free space of size zero", "GCOL",
       [](std::vector<uint8_t>& bytes, size_t block) { put_le(bytes, free_space_object(bytes, block) + 8, 8, 0); }},
      {"fractal heap starting block of 0", "FRHP", field(112, 8, 0)},
      {"fractal heap starting block all ones", "FRHP", field(112, 8, ~uint64_t{0})},
      {"fractal heap table width 0", "FRHP", field(110, 2, 0)},
      {"fractal heap ID length 0", "FRHP", field(5, 2, 0)},
      {"fractal heap ID length 255", "FRHP", field(5, 2, 255)},
      {"B-tree record size 0", "BTHD", field(10, 2, 0)},
      {"B-tree record size 0x8000", "BTHD", field(10, 2, 0x8000)},
      {"B-tree root records +512", "BTHD",
       [](std::vector<uint8_t>& bytes, size_t block) {
         put_le(bytes, block + 24, 2, get_le(bytes, block + 24, 2) + 512);
       }},
      {"B-tree root node address far out", "BTHD", field(16, 8, 0x7ffffffffffff000)},
  };
  return all;
}

TEST(FormatCheck, ChecksumIsTheLibrarys) {
  std::mt19937 rng(7);
  std::vector<uint8_t> data(300);
  for (auto& b : data) b = static_cast<uint8_t>(rng());
  for (size_t n = 0; n <= data.size(); ++n) {
    EXPECT_EQ(metadata_checksum(data.data(), n), H5_checksum_metadata(data.data(), n, 0)) << n;
  }
}

TEST(FormatCheck, SoundStoresOpenAndReadWithBothCompressions) {
  TempDir dir;
  for (uint8_t compression : {uint8_t{1}, uint8_t{2}}) {
    SCOPED_TRACE(int{compression});
    auto path = make_store(dir, compression);
    EXPECT_EQ(in_child([&] { return open_and_read(path); }), "exit 3");
    // Every checked block of the file passes as it stands.
    auto bytes = slurp(path);
    for (const char* sig : {"GCOL", "FRHP", "BTHD"}) {
      const size_t at = find_block(bytes, sig);
      FileShape shape{8, 8, bytes.size()};
      const size_t read = std::strcmp(sig, "GCOL") == 0 ? 4096 : bytes.size() - at;
      EXPECT_EQ(check_block(bytes.data() + at, read, at, shape), std::nullopt) << sig;
    }
  }
}

// A string longer than the least collection gets a collection of its own, which HDF5 reads in
// two parts: its first 4096 bytes, then the whole.
TEST(FormatCheck, CollectionsLargerThanTheFirstReadPass) {
  TempDir dir;
  auto path = make_store(dir, 2);
  const std::string big(10000, 'x');
  {
    H5Lock lock;
    test_support::EditedArrayFile file(path.string());
    ASSERT_TRUE(file.valid());
    VELLUMAR_ASSERT_OK(write_str_attr(file.get(), "big", big));
  }
  H5Lock lock;
  H5Id file(test_support::open_array_file(path.string(), H5F_ACC_RDONLY));
  ASSERT_TRUE(file.valid());
  auto text = read_str_attr(file.get(), "big");
  VELLUMAR_ASSERT_OK(text);
  EXPECT_EQ(text->value_or(""), big);
}

// The rules on blocks that HDF5 1.10 refuses or survives by itself, checked on the blocks of a
// sound file: the text says which rule refused it, or "pass".
TEST(FormatCheck, BlockRules) {
  TempDir dir;
  const auto sound = slurp(make_store(dir, 2));
  struct Case {
    const char* name;
    const char* sig;
    std::function<void(std::vector<uint8_t>& bytes, size_t block)> change;
    size_t read;  // bytes read from the block's start; 0 for as HDF5 reads it
    const char* refusal;
  };
  auto nothing = [](std::vector<uint8_t>&, size_t) {};
  const std::vector<Case> cases = {
      {"sound collection", "GCOL", nothing, 0, "pass"},
      {"collection version 2", "GCOL", field(4, 1, 2), 0, "has version 2"},
      {"collection smaller than the least", "GCOL", field(8, 8, 4088), 0, "less than the least"},
      {"collection past the end of the file", "GCOL", field(8, 8, 1 << 20), 0, "past the end of the file"},
      {"first part of a larger collection", "GCOL", field(8, 8, 8192), 4096, "pass"},
      {"first part of a collection smaller than the least", "GCOL", field(8, 8, 4088), 4096, "less than the least"},
      {"raw data of another size that begins like a collection", "GCOL", field(8, 8, 4088), 4000, "pass"},
      {"free space before an object", "GCOL",
       [](std::vector<uint8_t>& bytes, size_t block) { put_le(bytes, block + 16, 2, 0); }, 0, "(the free space)"},
      {"two objects of one index", "GCOL",
       [](std::vector<uint8_t>& bytes, size_t block) { put_le(bytes, block + 40, 2, 1); }, 0, "second of that index"},
      {"sound fractal heap header", "FRHP", nothing, 0, "pass"},
      {"heap header with a wrong checksum", "FRHP", field(112, 8, 0), 0, "pass"},
      {"heap blocks larger at the start", "FRHP", field(112, 8, 1 << 17), 0, "increasing order"},
      {"heap root block outside the file", "FRHP", field(132, 8, 1 << 20), 0, "lies outside the file"},
      {"sound v2 B-tree header", "BTHD", nothing, 0, "pass"},
      {"B-tree of type 0", "BTHD", field(5, 1, 0), 0, "has type 0"},
      {"B-tree more records than the file holds", "BTHD",
       [](std::vector<uint8_t>& bytes, size_t block) {
         put_le(bytes, block + 12, 2, 4);         // depth
         put_le(bytes, block + 26, 8, 1 << 20);  // all records
       },
       0, "more than the file holds"},
      {"B-tree node too small for a record", "BTHD", field(6, 4, 16), 0, "has nodes of 16 bytes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto bytes = sound;
    const size_t at = find_block(bytes, c.sig);
    c.change(bytes, at);
    if (std::strcmp(c.sig, "GCOL") != 0 && std::strstr(c.name, "wrong checksum") == nullptr) {
      const size_t n = checksummed_length(c.sig);
      put_le(bytes, at + n - 4, 4, H5_checksum_metadata(bytes.data() + at, n - 4, 0));
    }
    const size_t read = c.read != 0 ? c.read : std::strcmp(c.sig, "GCOL") == 0 ? 4096 : bytes.size() - at;
    auto refusal = check_block(bytes.data() + at, read, at, FileShape{8, 8, bytes.size()});
    EXPECT_NE(refusal.value_or("pass").find(c.refusal), std::string::npos) << refusal.value_or("pass");
  }
}

// Each damage, which HDF5 1.10 alone answers with a crash or a hang, is an IntegrityError that
// names the array file, with both compressions, and leaves no file open.
TEST(FormatCheck, DamagedBlocksAreErrors) {
  TempDir dir;
  for (uint8_t compression : {uint8_t{1}, uint8_t{2}}) {
    auto sound = slurp(make_store(dir, compression));
    for (const Damage& d : damages()) {
      SCOPED_TRACE(std::string(d.name) + ", compression " + std::to_string(compression));
      auto bytes = sound;
      inflict(bytes, d);
      auto path = dir.file("damaged.h5");
      spill(path, bytes);
      EXPECT_EQ(in_child([&] { return open_and_read(path); }), "exit 0");
    }
  }
}

// The heap ID of the generation attribute's string (its length 4 bytes, the collection's
// address 8 and the object's index 4) and the object header chunk that holds it: the chunk's
// start, and its end as found by the checksum that closes it.
struct HeapIdSite {
  size_t id = 0;
  size_t chunk = 0;
  size_t chunk_end = 0;
};

HeapIdSite generation_heap_id(const std::vector<uint8_t>& bytes) {
  HeapIdSite site;
  const std::string name = kAttrGeneration;
  const auto it = std::search(bytes.begin(), bytes.end(), name.begin(), name.end());
  if (it == bytes.end()) {
    ADD_FAILURE() << "no attribute " << name;
    return site;
  }
  const size_t at = static_cast<size_t>(it - bytes.begin());
  // The message of version 3: version, flags, sizes of name, datatype and dataspace, encoding.
  const size_t message = at - 9;
  EXPECT_EQ(bytes[message], 3);
  site.id = at + get_le(bytes, message + 2, 2) + get_le(bytes, message + 4, 2) + get_le(bytes, message + 6, 2);
  auto begins = [&](size_t i, const char* sig) { return std::memcmp(bytes.data() + i, sig, 4) == 0; };
  for (site.chunk = message; site.chunk > 0; --site.chunk) {
    if (begins(site.chunk, "OHDR") || begins(site.chunk, "OCHK")) break;
  }
  for (site.chunk_end = site.id + 20; site.chunk_end <= bytes.size(); ++site.chunk_end) {
    const size_t n = site.chunk_end - site.chunk - 4;
    if (metadata_checksum(bytes.data() + site.chunk, n) == get_le(bytes, site.chunk_end - 4, 4)) break;
  }
  EXPECT_LE(site.chunk_end, bytes.size()) << "no checksum closes the chunk at " << site.chunk;
  return site;
}

// `code`, with which a child ends. HDF5 1.10 leaks the object header it was loading when the
// read of a continuation chunk fails; under the sanitizers the child then ends here, before the
// leak check at exit (it has checked that no file is left open).
int without_library_leaks(int code) {
#if defined(__SANITIZE_ADDRESS__)
  std::_Exit(code);
#endif
  return code;
}

// HDF5 1.10 copies a variable-length attribute value from the global heap object its heap ID
// names, without looking up that the collection has that object or that its size is the stated
// length: a crash, or bytes past the buffer. Each damage (the chunk's checksum written again) is
// an IntegrityError naming the array file, with both compressions.
TEST(FormatCheck, AttributeHeapIdsNameTheirObjects) {
  TempDir dir;
  const struct {
    const char* name;
    size_t offset;  // into the heap ID
    unsigned width;
    uint64_t value;
  } cases[] = {
      {"object index far out", 12, 4, 0x9814c72f},
      {"object index absent from the collection", 12, 4, 200},
      {"object index 0, the free space", 12, 4, 0},
      {"length longer than the object", 0, 4, 4000},
      {"collection outside the file", 4, 8, uint64_t{1} << 40},
  };
  for (uint8_t compression : {uint8_t{1}, uint8_t{2}}) {
    const auto sound = slurp(make_store(dir, compression));
    const HeapIdSite site = generation_heap_id(sound);
    ASSERT_LE(site.chunk_end, sound.size());
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.name) + ", compression " + std::to_string(compression));
      auto bytes = sound;
      put_le(bytes, site.id + c.offset, c.width, c.value);
      const size_t n = site.chunk_end - site.chunk - 4;
      put_le(bytes, site.chunk_end - 4, 4, metadata_checksum(bytes.data() + site.chunk, n));
      auto path = dir.file("damaged.h5");
      spill(path, bytes);
      EXPECT_EQ(in_child([&] { return without_library_leaks(open_and_read(path)); }), "exit 0");
    }
  }
}

// An object header's first chunk (from its signature to after its checksum) and its messages:
// each one's type and where its data begins.
struct HeaderChunk {
  size_t chunk = 0;
  size_t chunk_end = 0;
  std::vector<std::pair<uint8_t, size_t>> messages;
};

std::vector<HeaderChunk> header_chunks(const std::vector<uint8_t>& bytes) {
  std::vector<HeaderChunk> out;
  for (size_t at = 0; at + 8 <= bytes.size(); ++at) {
    if (std::memcmp(bytes.data() + at, "OHDR", 4) != 0 || bytes[at + 4] != 2) continue;
    const uint8_t flags = bytes[at + 5];
    size_t pos = at + 6 + ((flags & 0x20) != 0 ? 16 : 0) + ((flags & 0x10) != 0 ? 4 : 0);
    const unsigned width = 1u << (flags & 0x3);
    const size_t end = pos + width + get_le(bytes, pos, width);
    if (end + 4 > bytes.size()) continue;
    pos += width;
    HeaderChunk c{at, end + 4, {}};
    const size_t header = (flags & 0x04) != 0 ? 6 : 4;
    while (end - pos >= header) {
      c.messages.emplace_back(bytes[pos], pos + header);
      pos += header + get_le(bytes, pos + 1, 2);
    }
    out.push_back(std::move(c));
  }
  return out;
}

// Where the first message of `type` whose data `accept` takes begins, and its chunk.
std::optional<std::pair<HeaderChunk, size_t>> first_message(const std::vector<uint8_t>& bytes, uint8_t type,
                                                            const std::function<bool(const uint8_t*)>& accept) {
  for (const HeaderChunk& c : header_chunks(bytes)) {
    for (const auto& [t, at] : c.messages) {
      if (t == type && accept(bytes.data() + at)) return std::make_pair(c, at);
    }
  }
  return std::nullopt;
}

void rewrite_checksum(std::vector<uint8_t>& bytes, const HeaderChunk& c) {
  const size_t n = c.chunk_end - c.chunk - 4;
  put_le(bytes, c.chunk_end - 4, 4, metadata_checksum(bytes.data() + c.chunk, n));
}

// A group's compact links that HDF5 1.10 fails to decode while it lists them leave its link
// table partly unset, which it then frees: a crash. Each damage to a link message (the chunk's
// checksum written again) is an IntegrityError naming the array file, with both compressions.
TEST(FormatCheck, CompactLinksThatFailToDecodeAreErrors) {
  TempDir dir;
  const struct {
    const char* name;
    size_t offset;  // into the message: version 0, flags 1, the name's length 2 (one byte)
    uint64_t value;
  } cases[] = {
      {"flags all ones", 1, 0xff},
      {"version 2", 0, 2},
      {"name of no bytes", 2, 0},
      {"name past the message", 2, 0xff},
  };
  for (uint8_t compression : {uint8_t{1}, uint8_t{2}}) {
    const auto sound = slurp(make_store(dir, compression));
    const auto site = first_message(sound, 0x06, [](const uint8_t*) { return true; });
    ASSERT_TRUE(site.has_value()) << "no compact link in the file";
    const auto& [chunk, message] = *site;
    ASSERT_EQ(sound[message + 1] & 0x3, 0) << "the name's length has one byte";
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.name) + ", compression " + std::to_string(compression));
      auto bytes = sound;
      put_le(bytes, message + c.offset, 1, c.value);
      rewrite_checksum(bytes, chunk);
      auto path = dir.file("damaged.h5");
      spill(path, bytes);
      EXPECT_EQ(in_child([&] { return open_and_read(path); }), "exit 0");
    }
  }
}

// HDF5 1.10 copies a compact dataset's values out of its layout message as its extent sizes
// them. An extent larger than the compact data (the chunk's checksum written again) is an
// IntegrityError naming the array file, with both compressions.
TEST(FormatCheck, CompactDataHoldsItsExtent) {
  TempDir dir;
  for (uint8_t compression : {uint8_t{1}, uint8_t{2}}) {
    SCOPED_TRACE(int{compression});
    auto bytes = slurp(make_store(dir, compression));
    // A layout message of version 3 for compact data, in a chunk with the dataset's dataspace.
    const auto site = first_message(bytes, 0x08, [](const uint8_t* m) { return m[0] == 3 && m[1] == 0; });
    ASSERT_TRUE(site.has_value()) << "no compact dataset in the file";
    const HeaderChunk& chunk = site->first;
    const auto space = std::find_if(chunk.messages.begin(), chunk.messages.end(), [](auto m) { return m.first == 1; });
    ASSERT_NE(space, chunk.messages.end());
    // A dataspace of version 2: version, rank, flags, type, then the first dimension.
    ASSERT_EQ(bytes[space->second], 2);
    const size_t dim = space->second + 4;
    put_le(bytes, dim, 8, get_le(bytes, dim, 8) + (uint64_t{1} << 24));
    rewrite_checksum(bytes, chunk);
    auto path = dir.file("damaged.h5");
    spill(path, bytes);
    EXPECT_EQ(in_child([&] { return open_and_read(path); }), "exit 0");
  }
}

// A store of packed arrays, their hash rows (a contiguous dataset of 1000 rows) and two time
// axes: a short one (compact) and a long one (chunked, with the store's filters).
constexpr uint32_t kPacked = 3;
constexpr size_t kShortAxis = 3;
constexpr size_t kLongAxis = 20000;

std::vector<int64_t> axis_millis(size_t n) {
  std::vector<int64_t> millis(n);
  for (size_t i = 0; i < n; ++i) millis[i] = static_cast<int64_t>(i) * 3600000;
  return millis;
}

std::string axis_name(size_t n) { return "tsv_" + hash_hex(timestamps_hash_millis(axis_millis(n))); }

std::filesystem::path make_series_store(const TempDir& dir, uint8_t compression) {
  auto path = dir.file("series" + std::to_string(compression) + ".h5");
  auto b = Hdf5Backend::create(path, compression, 3);
  EXPECT_TRUE(b.ok());
  if (!b.ok()) return path;
  for (uint32_t i = 0; i < kPacked; ++i) {
    VELLUMAR_EXPECT_OK((*b)->put_array(fake_hash(i), ramp(i, {6}), hourly(), ArrayLayout::packed()));
    VELLUMAR_EXPECT_OK(
        (*b)->put_array(fake_hash(kPacked + i), ramp(i, {4 + i}), hourly(), ArrayLayout::standalone()));
  }
  for (size_t n : {kShortAxis, kLongAxis}) {
    std::vector<Instant> instants;
    for (int64_t ms : axis_millis(n)) instants.push_back(*Instant::from_millis(ms));
    VELLUMAR_EXPECT_OK((*b)->put_timestamps(timestamps_hash_millis(axis_millis(n)), instants));
  }
  VELLUMAR_EXPECT_OK((*b)->set_generation(kGeneration));
  VELLUMAR_EXPECT_OK((*b)->flush());
  return path;
}

// Opens the file as make_series_store left it, read-only and then writable, and reads every
// array and time axis; the outcome as open_and_read gives it, where `named` asks that each
// IntegrityError name the file.
int open_and_read_series(const std::filesystem::path& path, bool named_file = true) {
  bool refused = false;
  bool other = false;
  auto note = [&](const TimeSeriesError& e) {
    const bool named = !named_file || e.text().find(path.filename().string()) != std::string::npos;
    (e.kind() == ErrorKind::IntegrityError && named ? refused : other) = true;
  };
  for (bool read_only : {true, false}) {
    auto backend = Hdf5Backend::open(path, read_only);
    if (!backend.ok()) {
      note(backend.error());
      continue;
    }
    for (uint32_t i = 0; i < kPacked; ++i) {
      auto a = (*backend)->get_array(fake_hash(i), Dtype::F64);
      if (!a.ok()) note(a.error());
    }
    for (size_t n : {kShortAxis, kLongAxis}) {
      auto axis = (*backend)->get_timestamps(timestamps_hash_millis(axis_millis(n)));
      if (!axis.ok()) note(axis.error());
    }
  }
  H5Lock lock;
  if (H5Fget_obj_count(H5F_OBJ_ALL, H5F_OBJ_ALL) != 0) return kFileLeftOpen;
  if (refused) return kRefused;
  return other ? kOtherError : kAllRead;
}

// Where the superblock is: after the user block of a store's array file, else at the start.
// Addresses in the file count from there.
size_t superblock_at(const std::vector<uint8_t>& bytes) {
  static const uint8_t signature[8] = {0x89, 'H', 'D', 'F', '\r', '\n', 0x1a, '\n'};
  for (size_t at : {size_t{0}, size_t{512}}) {
    if (bytes.size() >= at + 8 && std::memcmp(bytes.data() + at, signature, 8) == 0) return at;
  }
  ADD_FAILURE() << "no superblock";
  return 0;
}

// The object header of the root group: its address sits at byte 36 of a superblock of version 2
// or 3 (signature 8, version, sizes of addresses and lengths, flags, then the base, extension
// and end-of-file addresses).
size_t root_header(const std::vector<uint8_t>& bytes) {
  const size_t base = superblock_at(bytes);
  EXPECT_GE(bytes[base + 8], 2) << "superblock version";
  return base + get_le(bytes, base + 36, 8);
}

// The object header a hard link named `name` points at: a link message holds the name's length
// in one byte, the name and the object's address, which begins an object header.
size_t linked_header(const std::vector<uint8_t>& bytes, const std::string& name) {
  for (auto it = bytes.begin(); (it = std::search(it, bytes.end(), name.begin(), name.end())) != bytes.end(); ++it) {
    const size_t at = static_cast<size_t>(it - bytes.begin());
    if (at == 0 || bytes[at - 1] != name.size() || at + name.size() + 8 > bytes.size()) continue;
    const size_t header = superblock_at(bytes) + get_le(bytes, at + name.size(), 8);
    if (header + 4 <= bytes.size() && std::memcmp(bytes.data() + header, "OHDR", 4) == 0) return header;
  }
  ADD_FAILURE() << "no link named " << name;
  return 0;
}

// The first chunk of the object header at `at`, and where the data of its first message of
// `type` begins (0 when it has none).
std::pair<HeaderChunk, size_t> header_message(const std::vector<uint8_t>& bytes, size_t at, uint8_t type) {
  for (const HeaderChunk& c : header_chunks(bytes)) {
    if (c.chunk != at) continue;
    for (const auto& [t, data] : c.messages) {
      if (t == type) return {c, data};
    }
    ADD_FAILURE() << "no message of type " << int{type} << " in the object header at " << at;
    return {c, 0};
  }
  ADD_FAILURE() << "no object header at " << at;
  return {};
}

// The name of the hash-row dataset of the store's packed arrays.
std::string hash_rows_name(const std::filesystem::path& path) {
  H5Lock lock;
  H5Id file(test_support::open_array_file(path.string(), H5F_ACC_RDONLY));
  H5Id single(H5Gopen2(file.get(), "/time_series/single", H5P_DEFAULT));
  auto names = group_members(single.get());
  VELLUMAR_EXPECT_OK(names);
  for (const std::string& n : names.ok() ? *names : std::vector<std::string>{}) {
    if (n.size() > 2 && n.compare(n.size() - 2, 2, "_h") == 0) return n;
  }
  ADD_FAILURE() << "no hash-row dataset";
  return {};
}

// Crafted object headers, each with its chunk's checksum written again: a hash-row datatype of
// another size, which HDF5 1.10 reads with a crash or takes for running out of memory; a
// contiguous layout that holds fewer bytes than the extent describes, which it reads past; a data
// layout message whose version went from 3 to 2, which it decodes as a compact layout over the
// bytes after it and then reads past; a continuation message of length 0 or one past the file's
// end, which it takes for running out of memory. Each is an IntegrityError naming
// the array file, with both compressions, and leaves no file open.
TEST(FormatCheck, CraftedObjectHeadersAreErrors) {
  TempDir dir;
  enum class Object { Root, Single, HashRows, ShortAxis, LongAxis };
  const struct {
    const char* name;
    Object object;
    // datatype 0x03 (its size at 4), data layout 0x08 (its version at 0; a contiguous layout's
    // size at 10), continuation 0x10 (its length at 8)
    uint8_t message;
    size_t offset;
    unsigned width;
    std::function<uint64_t(uint64_t file_size)> value;
    // A hash-row dataset that cannot be opened is reported as missing, in words that do not name
    // the file.
    bool named = true;
  } cases[] = {
      {"hash-row datatype of 0x1001 bytes", Object::HashRows, 0x03, 4, 4, [](uint64_t) { return 0x1001; }},
      {"hash-row datatype of 0x7fffffff bytes", Object::HashRows, 0x03, 4, 4, [](uint64_t) { return 0x7fffffff; }},
      {"hash-row datatype of 0xffffffff bytes", Object::HashRows, 0x03, 4, 4, [](uint64_t) { return 0xffffffff; }},
      {"hash-row layout of version 2", Object::HashRows, 0x08, 0, 1, [](uint64_t) { return 2; }, false},
      {"hash-row contiguous data of half its size", Object::HashRows, 0x08, 10, 8, [](uint64_t) { return 32000; }},
      {"short time axis layout of version 2", Object::ShortAxis, 0x08, 0, 1, [](uint64_t) { return 2; }},
      {"long time axis layout of version 2", Object::LongAxis, 0x08, 0, 1, [](uint64_t) { return 2; }},
      {"root continuation of length 0", Object::Root, 0x10, 8, 8, [](uint64_t) { return 0; }},
      {"root continuation of 1 TiB", Object::Root, 0x10, 8, 8, [](uint64_t) { return uint64_t{1} << 40; }},
      {"root continuation of 2^64-1 bytes", Object::Root, 0x10, 8, 8, [](uint64_t) { return ~uint64_t{0}; }},
      {"root continuation past the file's end", Object::Root, 0x10, 8, 8, [](uint64_t n) { return n + 4096; }},
      {"group continuation of length 0", Object::Single, 0x10, 8, 8, [](uint64_t) { return 0; }},
      {"group continuation of 1 TiB", Object::Single, 0x10, 8, 8, [](uint64_t) { return uint64_t{1} << 40; }},
      {"group continuation of 2^64-1 bytes", Object::Single, 0x10, 8, 8, [](uint64_t) { return ~uint64_t{0}; }},
      {"group continuation past the file's end", Object::Single, 0x10, 8, 8, [](uint64_t n) { return n + 4096; }},
  };
  for (uint8_t compression : {uint8_t{1}, uint8_t{2}}) {
    const auto sound_path = make_series_store(dir, compression);
    ASSERT_EQ(in_child([&] { return open_and_read_series(sound_path); }), "exit " + std::to_string(kAllRead));
    const auto sound = slurp(sound_path);
    const std::string rows = hash_rows_name(sound_path);
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.name) + ", compression " + std::to_string(compression));
      size_t header = 0;
      switch (c.object) {
        case Object::Root: header = root_header(sound); break;
        case Object::Single: header = linked_header(sound, "single"); break;
        case Object::HashRows: header = linked_header(sound, rows); break;
        case Object::ShortAxis: header = linked_header(sound, axis_name(kShortAxis)); break;
        case Object::LongAxis: header = linked_header(sound, axis_name(kLongAxis)); break;
      }
      const auto [chunk, message] = header_message(sound, header, c.message);
      ASSERT_NE(message, 0u);
      if (c.message == 0x08) {
        ASSERT_EQ(sound[message], 3) << "layout version";
      }
      auto bytes = sound;
      put_le(bytes, message + c.offset, c.width, c.value(sound.size()));
      rewrite_checksum(bytes, chunk);
      auto path = dir.file("damaged.h5");
      spill(path, bytes);
      EXPECT_EQ(in_child([&] { return without_library_leaks(open_and_read_series(path, c.named)); }), "exit 0");
    }
  }
}

}  // namespace
}  // namespace vellumar::storage::hdf5
