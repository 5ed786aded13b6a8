// Compressed packed datasets coded by the backend itself: the chunks it writes are what HDF5's
// shuffle and deflate filters read, chunks those filters wrote read the same, and HDF5's own
// chunk cache never hands out a chunk the backend replaced behind it.
#include <gtest/gtest.h>
#include <zlib.h>

#include <cmath>
#include <cstring>
#include <thread>

#include "hdf5_test_util.h"
#include "storage/hdf5/chunk_codec.h"
#include "storage/hdf5/decoded_cache.h"
#include "storage/hdf5/fast_deflate.h"
#include "storage/hdf5/h5.h"
#include "storage/hdf5/h5_io.h"
#include "support/array_file.h"
#include "support/c_alloc_hooks.h"
#include "support/child.h"
#include "support/chunk_tree.h"

namespace vellumar::storage::hdf5 {
namespace {

using namespace testing;

constexpr uint64_t kLength = 2000;

// Values that compress, but not to nothing.
TypedArray wave(double k) {
  std::vector<double> v(kLength);
  for (size_t i = 0; i < v.size(); ++i) v[i] = std::round(100 * std::sin(0.01 * static_cast<double>(i) + k)) + k;
  return make<double>(v, {v.size()});
}

std::string packed_path() { return "/time_series/single/sts_f64_s_2000_PT1H"; }

// The whole packed dataset as HDF5's own filters read it.
std::vector<double> hdf5_read(const std::filesystem::path& path) {
  H5Lock lock;
  H5Id file(H5Fopen(path.string().c_str(), H5F_ACC_RDONLY, H5P_DEFAULT));
  H5Id ds(H5Dopen2(file.get(), packed_path().c_str(), H5P_DEFAULT));
  auto bytes = read_all(ds.get(), Dtype::F64);
  VELLUMAR_EXPECT_OK(bytes);
  std::vector<double> v(bytes.ok() ? bytes->size() / 8 : 0);
  if (!v.empty()) std::memcpy(v.data(), bytes->data(), bytes->size());
  return v;
}

// Column c of a row-major [kLength, m] image.
std::vector<double> column(const std::vector<double>& rows, size_t m, size_t c) {
  std::vector<double> out;
  for (size_t t = 0; t < kLength; ++t) out.push_back(rows[t * m + c]);
  return out;
}

std::vector<double> values(const TypedArray& a) {
  std::vector<double> v(a.data.size() / 8);
  std::memcpy(v.data(), a.data.data(), a.data.size());
  return v;
}

// A deflate-and-shuffle store holding the arrays wave(0..n-1) as one block.
std::vector<ContentHash> fill(Hdf5Backend& b, uint32_t n) {
  std::vector<ContentHash> hashes;
  std::vector<TypedArray> arrays;
  for (uint32_t i = 0; i < n; ++i) {
    hashes.push_back(fake_hash(i));
    arrays.push_back(wave(i));
  }
  VELLUMAR_EXPECT_OK(b.put_packed_block(hashes, arrays, hourly()));
  return hashes;
}

TEST(ChunkCodec, ChunksItWritesAreWhatHdf5Reads) {
  TempDir dir;
  auto path = dir.file("d.h5");
  {
    auto b = create_backend(path, Compression::DeflateShuffle, 3);
    for (uint32_t k = 0; k < 3; ++k) {
      VELLUMAR_ASSERT_OK(b->put_array(fake_hash(k), wave(k), hourly(), ArrayLayout::packed()));
    }
    // A single add into a decoded dataset rewrites every chunk from the decoded copy.
    VELLUMAR_ASSERT_OK(b->get_array(fake_hash(0), Dtype::F64));
    VELLUMAR_ASSERT_OK(b->put_array(fake_hash(7), wave(7), hourly(), ArrayLayout::packed()));
  }
  std::vector<double> rows = hdf5_read(path);
  ASSERT_EQ(rows.size(), kLength * 1000);
  for (uint32_t k : {0u, 1u, 2u}) EXPECT_EQ(column(rows, 1000, k), values(wave(k))) << k;
  EXPECT_EQ(column(rows, 1000, 3), values(wave(7)));

  // The first chunk, inflated by zlib and unshuffled by hand.
  H5Lock lock;
  H5Id file(H5Fopen(path.string().c_str(), H5F_ACC_RDONLY, H5P_DEFAULT));
  H5Id ds(H5Dopen2(file.get(), packed_path().c_str(), H5P_DEFAULT));
  hsize_t offset[2] = {0, 0};
  hsize_t size = 0;
  ASSERT_GE(H5Dget_chunk_storage_size(ds.get(), offset, &size), 0);
  std::vector<uint8_t> raw(size);
  uint32_t mask = 0;
  ASSERT_GE(H5Dread_chunk(ds.get(), H5P_DEFAULT, offset, &mask, raw.data()), 0);
  EXPECT_EQ(mask, 0u);
  std::vector<uint8_t> plain(5 * 1000 * 8);  // about 32 KiB of rows: 5 rows of 1,000 f64 columns
  uLongf n = plain.size();
  ASSERT_EQ(uncompress(plain.data(), &n, raw.data(), raw.size()), Z_OK);
  ASSERT_EQ(n, plain.size());
  const size_t count = plain.size() / 8;
  std::vector<double> first(count);
  for (size_t e = 0; e < count; ++e) {
    uint8_t bytes[8];
    for (size_t k = 0; k < 8; ++k) bytes[k] = plain[k * count + e];
    std::memcpy(&first[e], bytes, 8);
  }
  EXPECT_EQ(std::vector<double>(rows.begin(), rows.begin() + count), first);
}

TEST(ChunkCodec, ChunksHdf5WroteReadTheSame) {
  TempDir dir;
  auto path = dir.file("z.h5");
  {
    auto b = create_backend(path, Compression::DeflateShuffle, 3);
    fill(*b, 4);
  }
  {
    // Every chunk written again through HDF5's own shuffle and zlib filters.
    std::vector<double> rows = hdf5_read(path);
    H5Lock lock;
    H5Id file(H5Fopen(path.string().c_str(), H5F_ACC_RDWR, H5P_DEFAULT));
    H5Id ds(H5Dopen2(file.get(), packed_path().c_str(), H5P_DEFAULT));
    ASSERT_GE(H5Dwrite(ds.get(), H5T_NATIVE_DOUBLE, H5S_ALL, H5S_ALL, H5P_DEFAULT, rows.data()), 0);
  }
  auto b = open_backend(path, true);
  for (uint32_t k = 0; k < 4; ++k) EXPECT_EQ(values(*b->get_array(fake_hash(k), Dtype::F64)), values(wave(k))) << k;
}

// Reads row 7 of `hashes` through HDF5 (no decoded copy is used while the budget is 0).
std::vector<double> row7(Hdf5Backend& b, std::vector<ContentHash> hashes, bool bypass_copies) {
  DecodedCache& cache = DecodedCache::process();
  const uint64_t budget = cache.budget();
  if (bypass_copies) cache.set_budget(0);
  std::vector<uint8_t> out;
  VELLUMAR_EXPECT_OK(b.read_index_into(hashes, Dtype::F64, 7, out));
  cache.set_budget(budget);
  std::vector<double> v(out.size() / 8);
  if (!v.empty()) std::memcpy(v.data(), out.data(), out.size());
  return v;
}

TEST(ChunkCodec, Hdf5sChunkCacheAndTheRawChunksStayInStep) {
  TempDir dir;
  {
    // A column zeroed through HDF5's chunk cache (no decoded copy yet) leaves dirty chunks
    // there; the decode must read them as zeroed, or the next write from the copy would bring
    // the old values back.
    auto path = dir.file("dirty.h5");
    {
      auto b = create_backend(path, Compression::DeflateShuffle, 3);
      fill(*b, 4);
    }
    auto b = open_backend(path);
    EXPECT_EQ(row7(*b, {fake_hash(0), fake_hash(1)}, false), (std::vector<double>{values(wave(0))[7], values(wave(1))[7]}));
    VELLUMAR_ASSERT_OK(b->remove_array(fake_hash(1)));
    EXPECT_EQ(values(*b->get_array(fake_hash(0), Dtype::F64)), values(wave(0)));
    VELLUMAR_ASSERT_OK(b->remove_array(fake_hash(2)));
    b.reset();
    std::vector<double> rows = hdf5_read(path);
    EXPECT_EQ(column(rows, 4, 1), std::vector<double>(kLength, 0.0));
    EXPECT_EQ(column(rows, 4, 2), std::vector<double>(kLength, 0.0));
    EXPECT_EQ(column(rows, 4, 3), values(wave(3)));
  }
  {
    // Chunks HDF5 holds in its cache are never handed out after the backend replaced them.
    auto path = dir.file("stale.h5");
    {
      auto b = create_backend(path, Compression::DeflateShuffle, 3);
      fill(*b, 4);
    }
    auto b = open_backend(path);
    EXPECT_EQ(row7(*b, {fake_hash(1)}, false), std::vector<double>{values(wave(1))[7]});
    VELLUMAR_ASSERT_OK(b->get_array(fake_hash(0), Dtype::F64));
    VELLUMAR_ASSERT_OK(b->remove_array(fake_hash(1)));
    VELLUMAR_ASSERT_OK(b->put_array(fake_hash(9), wave(9), hourly(), ArrayLayout::packed()));
    EXPECT_EQ(b->locate(fake_hash(9))->value().column, std::optional<uint64_t>(1));
    EXPECT_EQ(row7(*b, {fake_hash(9), fake_hash(0)}, true), (std::vector<double>{values(wave(9))[7], values(wave(0))[7]}));
    b.reset();
    EXPECT_EQ(column(hdf5_read(path), 4, 1), values(wave(9)));
  }
}

// Every chunk is written with every filter applied; one whose filter mask says the shuffle was
// skipped holds bytes that would come out still shuffled, so it is refused.
TEST(ChunkCodec, ChunksStoredWithAFilterSkippedAreRefused) {
  TempDir dir;
  auto path = dir.file("mask.h5");
  {
    auto b = create_backend(path, Compression::DeflateShuffle, 3);
    fill(*b, 2);
  }
  test_support::set_first_chunk_mask(path, 1);
  H5Lock lock;
  H5Id file(test_support::open_array_file(path.string(), H5F_ACC_RDONLY));
  H5Id ds(H5Dopen2(file.get(), packed_path().c_str(), H5P_DEFAULT));
  ASSERT_TRUE(ds.valid());
  VELLUMAR_ASSERT_OK_AND_ASSIGN(std::optional<ChunkCoding> coding, chunk_coding(ds.get(), {kLength, 2}, 8));
  ASSERT_TRUE(coding && coding->shuffle && coding->deflate);
  std::vector<uint8_t> out(coding->chunk_bytes);
  ChunkScratch scratch;
  expect_error(read_chunk(ds.get(), "sts", *coding, 0, out, scratch), ErrorKind::IntegrityError,
               "dataset sts has a damaged chunk at row 0: its filter mask is 1, not 0");
}

// The coders are allocated on a thread's first chunk: when that allocation fails, reading or
// writing a chunk runs out of memory, never finds the chunk damaged, and the thread's next chunk
// has its coder.
TEST(ChunkCodec, CodersThatCannotBeAllocatedAreRunningOutOfMemory) {
  if (!c_alloc_hooks::kAvailable) GTEST_SKIP() << "the sanitizers replace the allocator";
  TempDir dir;
  auto path = dir.file("coders.h5");
  {
    auto b = create_backend(path, Compression::DeflateShuffle, 3);
    fill(*b, 2);
  }
  // No lock held here: the thread takes the library's lock itself.
  test_support::EditedArrayFile file(path.string());
  H5Id ds;
  {
    H5Lock lock;
    ds = H5Id(H5Dopen2(file.get(), packed_path().c_str(), H5P_DEFAULT));
  }
  ASSERT_TRUE(ds.valid());
  VELLUMAR_ASSERT_OK_AND_ASSIGN(std::optional<ChunkCoding> coding, chunk_coding(ds.get(), {kLength, 2}, 8));
  ASSERT_TRUE(coding && coding->deflate);
  std::vector<uint8_t> chunk(coding->chunk_bytes);
  // A thread of its own has no coders yet; its buffers are sized before allocations fail.
  std::thread([&] {
    ChunkScratch scratch;
    scratch.raw.reserve(coding->chunk_bytes * 2);
    scratch.plain.reserve(coding->chunk_bytes * 2);
    // The coders' tables are larger than this; the chunk read's own allocations are not.
    c_alloc_hooks::fail_from_size(4096);
    const Status read = read_chunk(ds.get(), "sts", *coding, 0, chunk, scratch);
    const Status written = write_chunk(ds.get(), *coding, 0, chunk, scratch);
    c_alloc_hooks::disarm();
    ASSERT_FALSE(read.ok());
    EXPECT_TRUE(is_out_of_memory(read.error())) << read.error().debug();
    ASSERT_FALSE(written.ok());
    EXPECT_TRUE(is_out_of_memory(written.error())) << written.error().debug();
    VELLUMAR_EXPECT_OK(read_chunk(ds.get(), "sts", *coding, 0, chunk, scratch));
    VELLUMAR_EXPECT_OK(write_chunk(ds.get(), *coding, 0, chunk, scratch));
  }).join();
}

// A thread's first coders with no memory left at all: none is made, and the process goes on;
// the C library ends a process whose thread-local destructor it cannot register.
TEST(ChunkCodec, AThreadsFirstCodersWithNoMemoryLeftAreNone) {
  if (!c_alloc_hooks::kAvailable) GTEST_SKIP() << "the sanitizers replace the allocator";
  const std::string how = test_support::in_child([] {
    bool none_then = false, made_after = false;
    std::thread([&] {
      c_alloc_hooks::fail_from_size(1);
      none_then = !compressor_ready(6) && !decompressor_ready();
      c_alloc_hooks::disarm();
      made_after = compressor_ready(6) && decompressor_ready();
    }).join();
    return none_then && made_after ? 0 : 1;
  });
  EXPECT_EQ(how, "exit 0");
}

// A chunk whose shuffle HDF5 skipped (it could not allocate) could not be told from a shuffled
// one, so new datasets make shuffle mandatory and such a write fails; deflate stays optional, for
// a chunk stored without it is told apart by its size.
TEST(ChunkCodec, ShuffleIsMandatoryAndDeflateOptional) {
  TempDir dir;
  auto path = dir.file("flags.h5");
  {
    auto b = create_backend(path, Compression::DeflateShuffle, 3);
    fill(*b, 1);
  }
  H5Lock lock;
  H5Id file(H5Fopen(path.string().c_str(), H5F_ACC_RDONLY, H5P_DEFAULT));
  H5Id ds(H5Dopen2(file.get(), packed_path().c_str(), H5P_DEFAULT));
  H5Id dcpl(H5Dget_create_plist(ds.get()));
  ASSERT_EQ(H5Pget_nfilters(dcpl.get()), 2);
  unsigned flags = 0;
  size_t n = 0;
  ASSERT_EQ(H5Pget_filter2(dcpl.get(), 0, &flags, &n, nullptr, 0, nullptr, nullptr), H5Z_FILTER_SHUFFLE);
  EXPECT_EQ(flags & H5Z_FLAG_OPTIONAL, 0u);
  n = 0;
  ASSERT_EQ(H5Pget_filter2(dcpl.get(), 1, &flags, &n, nullptr, 0, nullptr, nullptr), H5Z_FILTER_DEFLATE);
  EXPECT_NE(flags & H5Z_FLAG_OPTIONAL, 0u);
}

TEST(ChunkCodec, DamagedStreamsAreRefused) {
  std::vector<uint8_t> packed;
  const std::vector<uint8_t> plain(5000, 7);
  ASSERT_TRUE(deflate_zlib(plain, 3, packed));
  std::vector<uint8_t> out(plain.size());
  EXPECT_TRUE(inflate_zlib(packed, out));
  EXPECT_EQ(out, plain);
  std::vector<uint8_t> short_out(plain.size() - 1);
  EXPECT_FALSE(inflate_zlib(packed, short_out));
  packed[packed.size() / 2] ^= 0xff;
  EXPECT_FALSE(inflate_zlib(packed, out) && out == plain);
}

}  // namespace
}  // namespace vellumar::storage::hdf5
