// Block reads and writes through HDF5's own deflate filter, which reports a window zlib could not
// allocate as "inflate() failed", as it reports a damaged stream (a write inflates the chunks it
// changes in part): a damaged stream is damage, and running out of memory while it inflates is
// running out of memory.
#define VELLUMAR_DEFINE_C_ALLOC_HOOKS
#include "support/c_alloc_hooks.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <vector>

#include "storage/hdf5/h5.h"
#include "storage/hdf5/h5_io.h"
#include "support/assert_ok.h"
#include "support/temp_dir.h"

namespace vellumar::storage::hdf5 {
namespace {

constexpr hsize_t kValues = 4096;  // one chunk of 2048 values (16 KiB) and another

std::vector<double> values() {
  std::vector<double> v(kValues);
  for (hsize_t i = 0; i < kValues; ++i) v[i] = static_cast<double>(i % 97) * 0.25 + static_cast<double>(i / 512);
  return v;
}

// A deflated dataset "d" in a new file at `path`, written through the library's pipeline.
void write_deflated(const std::filesystem::path& path) {
  H5Lock lock;
  H5Id file(H5Fcreate(path.c_str(), H5F_ACC_TRUNC, H5P_DEFAULT, H5P_DEFAULT));
  ASSERT_TRUE(file.valid());
  const hsize_t dims[1] = {kValues}, chunk[1] = {kValues / 2};
  H5Id space(H5Screate_simple(1, dims, nullptr));
  H5Id dcpl(H5Pcreate(H5P_DATASET_CREATE));
  ASSERT_GE(H5Pset_chunk(dcpl.get(), 1, chunk), 0);
  ASSERT_GE(H5Pset_deflate(dcpl.get(), 6), 0);
  H5Id ds(H5Dcreate2(file.get(), "d", H5T_IEEE_F64LE, space.get(), H5P_DEFAULT, dcpl.get(), H5P_DEFAULT));
  ASSERT_TRUE(ds.valid());
  const std::vector<double> v = values();
  ASSERT_GE(H5Dwrite(ds.get(), H5T_NATIVE_DOUBLE, H5S_ALL, H5S_ALL, H5P_DEFAULT, v.data()), 0);
}

// Reads "d" of the file at `path` into `out` as a block read, with a file of its own (no chunk
// cached); `arm` runs once the file and the dataset are open, `disarm` after the read.
Status read_deflated(const std::filesystem::path& path, std::vector<double>& out, void (*arm)() = [] {},
                     void (*disarm)() = [] {}) {
  H5Lock lock;
  H5Id file(H5Fopen(path.c_str(), H5F_ACC_RDONLY, H5P_DEFAULT));
  if (!file.valid()) return map_h5("open");
  H5Id ds(H5Dopen2(file.get(), "d", H5P_DEFAULT));
  if (!ds.valid()) return map_h5("dataset");
  arm();
  // The first chunk: 16 KiB of values, half of zlib's window.
  Result<std::vector<uint8_t>> bytes =
      catch_alloc_failure("read", [&] { return read_sel(ds.get(), Dtype::F64, {{0, kValues / 2}}); });
  disarm();
  if (!bytes.ok()) return std::move(bytes).error();
  out.resize(kValues / 2);
  std::memcpy(out.data(), bytes->data(), bytes->size());
  return {};
}

// Writes the first quarter of "d" of the file at `path` anew (half of its first chunk, which the
// library inflates to change), with a file of its own; `arm` runs once the file and the dataset
// are open, `disarm` after the write.
Status write_part(const std::filesystem::path& path, void (*arm)() = [] {}, void (*disarm)() = [] {}) {
  H5Lock lock;
  H5Id file(H5Fopen(path.c_str(), H5F_ACC_RDWR, H5P_DEFAULT));
  if (!file.valid()) return map_h5("open");
  H5Id ds(H5Dopen2(file.get(), "d", H5P_DEFAULT));
  if (!ds.valid()) return map_h5("dataset");
  const std::vector<double> v = values();
  std::vector<uint8_t> image(kValues / 4 * sizeof(double));
  std::memcpy(image.data(), v.data(), image.size());
  arm();
  const Status wrote = catch_alloc_failure(
      "write", [&] { return write_sel(ds.get(), Dtype::F64, image, {kValues / 4}, {{0, kValues / 4}}); });
  disarm();
  return wrote;
}

// The block operations on "d" the tests run: a read, and a write of part of a chunk.
struct BlockCall {
  const char* name;
  Status (*call)(const std::filesystem::path&, void (*)(), void (*)());
};
const BlockCall kBlockCalls[] = {
    {"read",
     [](const std::filesystem::path& path, void (*arm)(), void (*disarm)()) {
       std::vector<double> got;
       return read_deflated(path, got, arm, disarm);
     }},
    {"write", write_part},
};

// Flips bits of the stored stream of the first chunk of "d".
void damage_first_chunk(const std::filesystem::path& path) {
  H5Lock lock;
  {
    H5Id file(H5Fopen(path.c_str(), H5F_ACC_RDWR, H5P_DEFAULT));
    H5Id ds(H5Dopen2(file.get(), "d", H5P_DEFAULT));
    hsize_t offset[1] = {0}, stored = 0;
    ASSERT_GE(H5Dget_chunk_storage_size(ds.get(), offset, &stored), 0);
    std::vector<uint8_t> raw(stored);
    uint32_t mask = 0;
    ASSERT_GE(H5Dread_chunk(ds.get(), H5P_DEFAULT, offset, &mask, raw.data()), 0);
    for (size_t i = 2; i < raw.size(); i += 3) raw[i] ^= 0x5a;
    ASSERT_GE(H5Dwrite_chunk(ds.get(), H5P_DEFAULT, 0, offset, raw.size(), raw.data()), 0);
  }
}

TEST(InflateFailure, ADamagedStreamIsDamage) {
  for (const BlockCall& c : kBlockCalls) {
    SCOPED_TRACE(c.name);
    test_support::TempDir dir("inflate-failure");
    const auto path = dir.path() / "d.h5";
    write_deflated(path);
    damage_first_chunk(path);
    const Status done = c.call(path, [] {}, [] {});
    ASSERT_FALSE(done.ok());
    EXPECT_TRUE(done.error().is(ErrorKind::IntegrityError)) << done.error().debug();
  }
}

// Every allocation of zlib's window size or more fails (the chunk and the block are smaller): the
// read or the write succeeds or runs out of memory, never reports damage.
TEST(InflateFailure, RunningOutOfMemoryWhileInflatingIsNoDamage) {
  if (!c_alloc_hooks::kAvailable) GTEST_SKIP() << "the sanitizers replace the allocator";
  for (const BlockCall& c : kBlockCalls) {
    SCOPED_TRACE(c.name);
    test_support::TempDir dir("inflate-failure");
    const auto path = dir.path() / "d.h5";
    write_deflated(path);
    static size_t limit = 0;
    static bool fired = false;
    for (size_t each : {size_t{32768}, size_t{20000}}) {
      SCOPED_TRACE(each);
      limit = each;
      const Status done =
          c.call(path, [] { c_alloc_hooks::fail_from_size(limit); }, [] { fired = c_alloc_hooks::disarm(); });
      EXPECT_TRUE(fired);
      ASSERT_FALSE(done.ok());
      EXPECT_TRUE(is_out_of_memory(done.error())) << done.error().debug();
    }
    // Memory back, the same call succeeds and the file reads.
    VELLUMAR_ASSERT_OK(c.call(path, [] {}, [] {}));
    std::vector<double> got;
    VELLUMAR_ASSERT_OK(read_deflated(path, got));
    EXPECT_TRUE(std::equal(got.begin(), got.end(), values().begin()));
  }
}

}  // namespace
}  // namespace vellumar::storage::hdf5
