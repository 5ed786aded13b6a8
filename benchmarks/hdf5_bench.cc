// Array-file throughput: writes N one-year hourly f64 arrays (8760 values) packed, uncompressed
// and with deflate level 3 plus shuffle, then reads them back whole one by one, in bulk and as
// window blocks. Beside each figure stands the floor: the same bytes written and read with
// plain file I/O on the same disk.
//
//   hdf5_bench [arrays=10000] [seconds per read phase=20] [directory=$TMPDIR or /tmp]
//
// Single and window-block reads of packed columns can be slow when a packed dataset outgrows
// the chunk cache; each read phase therefore stops after its time budget and reports the
// arrays it covered.
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "bench_support.h"
#include "storage/hdf5/hdf5_backend.h"
#include "vellumar/hash.h"

using namespace vellumar;
using namespace vellumar::storage;
using namespace vellumar::bench;

const char vellumar::bench::kBenchName[] = "hdf5_bench";

namespace {

constexpr size_t kLength = 8760;
constexpr double kMB = 1e6;

// A load-like series, so that deflate sees realistic data.
TypedArray series(size_t k) {
  return std::move(TypedArray::from_slice<double>(load_values(k, kLength), {kLength})).value();
}

struct Row {
  std::string what;
  double mb = 0;
  double secs = 0;
  size_t arrays = 0;
};

void print(const Row& r, double floor_mbs) {
  double mbs = r.secs > 0 ? r.mb / r.secs : 0;
  std::printf("  %-34s %8zu arrays %9.1f MB %8.2f s %9.1f MB/s   (floor %9.1f MB/s, %5.1f%%)\n", r.what.c_str(), r.arrays,
              r.mb, r.secs, mbs, floor_mbs, floor_mbs > 0 ? 100.0 * mbs / floor_mbs : 0.0);
}

// The floor: plain sequential write and read of the same number of bytes.
std::pair<double, double> plain_io(const std::filesystem::path& path, const std::vector<TypedArray>& arrays) {
  auto t0 = Clock::now();
  FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) die("cannot write " + path.string());
  size_t total = 0;
  for (const auto& a : arrays) total += std::fwrite(a.data.data(), 1, a.data.size(), f);
  std::fflush(f);
  std::fclose(f);
  double write_s = seconds_since(t0);
  t0 = Clock::now();
  f = std::fopen(path.c_str(), "rb");
  std::vector<uint8_t> buf(kLength * 8);
  size_t got = 0;
  while (size_t n = std::fread(buf.data(), 1, buf.size(), f)) got += n;
  std::fclose(f);
  double read_s = seconds_since(t0);
  std::filesystem::remove(path);
  if (got != total) die("plain read came up short");
  return {total / kMB / write_s, total / kMB / read_s};
}

}  // namespace

int main(int argc, char** argv) {
  const size_t n = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 10000;
  const double budget = argc > 2 ? std::strtod(argv[2], nullptr) : 20.0;
  const std::filesystem::path dir = make_temp_dir(argc, argv, 3, "hdf5-bench-");

  std::printf("preparing %zu arrays of %zu f64 values (%.1f MB)\n", n, kLength, n * kLength * 8 / kMB);
  std::vector<TypedArray> arrays;
  std::vector<ContentHash> hashes;
  arrays.reserve(n);
  for (size_t k = 0; k < n; ++k) {
    arrays.push_back(series(k));
    hashes.push_back(array_hash(arrays.back()));
  }
  const double array_mb = kLength * 8 / kMB;
  const PackGroup hourly = PackGroup::regular(Period::fixed_millis(3600000));
  // Blocks as the write buffer forms them: as many arrays as fit in its 128 MiB budget.
  const size_t block = std::max<size_t>(1, 134217728 / (kLength * 8));

  auto [floor_write, floor_read] = plain_io(dir / "plain.bin", arrays);
  std::printf("floor (plain file I/O): write %.1f MB/s, read %.1f MB/s\n", floor_write, floor_read);

  struct Config {
    const char* name;
    uint8_t kind;
    uint8_t level;
  };
  for (const Config& cfg : {Config{"none", 2, 0}, Config{"deflate:3:shuffle", 1, 3}}) {
    const auto path = dir / (std::string("bench-") + std::to_string(cfg.kind) + ".h5");
    std::printf("\ncompression %s, %zu arrays per block\n", cfg.name, block);
    Row write{"write (put_packed_block)"};
    {
      auto b = must(hdf5::Hdf5Backend::create(path, cfg.kind, cfg.level), "create");
      auto t0 = Clock::now();
      for (size_t at = 0; at < n; at += block) {
        size_t m = std::min(block, n - at);
        must(b->put_packed_block(std::span(hashes).subspan(at, m), std::span(arrays).subspan(at, m), hourly),
             "put_packed_block");
      }
      must(b->flush(), "flush");
      write.secs = seconds_since(t0);
      write.arrays = n;
      write.mb = n * array_mb;
    }
    print(write, floor_write);
    std::printf("  file size %.1f MB\n", std::filesystem::file_size(path) / kMB);

    auto b = must(hdf5::Hdf5Backend::open(path, true), "open");
    Row bulk{"bulk read (read_arrays per block)"};
    {
      auto t0 = Clock::now();
      for (size_t at = 0; at < n; at += block) {
        size_t m = std::min(block, n - at);
        std::vector<Dtype> dtypes(m, Dtype::F64);
        auto got = must(b->read_arrays(std::span(hashes).subspan(at, m), dtypes), "read_arrays");
        for (size_t i = 0; i < m; ++i) {
          if (!(got[i] == arrays[at + i])) die("bulk read returned other bytes");
        }
      }
      bulk.secs = seconds_since(t0);
      bulk.arrays = n;
      bulk.mb = n * array_mb;
    }
    Row single{"single reads (get_array)"};
    {
      auto t0 = Clock::now();
      for (size_t k = 0; k < n && seconds_since(t0) < budget; ++k) {
        auto got = must(b->get_array(hashes[k], Dtype::F64), "get_array");
        if (!(got == arrays[k])) die("single read returned other bytes");
        ++single.arrays;
      }
      single.secs = seconds_since(t0);
      single.mb = single.arrays * array_mb;
    }
    Row windows{"window blocks (168 rows)"};
    {
      std::vector<uint8_t> out;
      auto t0 = Clock::now();
      for (size_t k = 0; k < n && seconds_since(t0) < budget; ++k) {
        for (uint64_t s = 0; s < kLength; s += 168) {
          uint64_t len = std::min<uint64_t>(168, kLength - s);
          must(b->read_window_block_into(hashes[k], Dtype::F64, 0, s, len, out), "read_window_block_into");
          if (std::memcmp(out.data(), arrays[k].data.data() + s * 8, len * 8) != 0) die("window block differs");
          windows.mb += len * 8 / kMB;
        }
        ++windows.arrays;
      }
      windows.secs = seconds_since(t0);
    }
    print(single, floor_read);
    print(bulk, floor_read);
    print(windows, floor_read);
    b.reset();
    std::filesystem::remove(path);
  }
  std::filesystem::remove_all(dir);
  return 0;
}
