// Throughput of the write buffer on the bulk-add path inside a transaction: blocks of 10,000
// one-year hourly f64 arrays (8760 values each) are appended to a WriteBuffer, as the store
// engine does for each packed add, and written out to a MemoryBackend.
//
//   write_buffer_bench [rounds]      (default 3)

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "bench_support.h"
#include "storage/memory_backend.h"
#include "storage/write_buffer.h"
#include "vellumar/hash.h"
#include "vellumar/types/array.h"
#include "vellumar/types/period.h"

namespace {

using vellumar::ContentHash;
using vellumar::Period;
using vellumar::TypedArray;
using vellumar::storage::HashSet;
using vellumar::storage::MemoryBackend;
using vellumar::storage::PackGroup;
using vellumar::storage::WriteBuffer;
using vellumar::bench::Clock;
using vellumar::bench::seconds_since;

constexpr size_t kArraysPerBlock = 10'000;
constexpr size_t kSteps = 8760;

// A distinct stand-in hash per array. The backend trusts the caller's hash, and computing real
// SHA-256 digests would measure the hash rather than the buffer.
ContentHash fake_hash(uint64_t round, uint64_t i) {
  ContentHash h;
  uint64_t words[4] = {i * 0x9E3779B97F4A7C15ull + round, round, i, 0x5EED};
  std::memcpy(h.bytes.data(), words, sizeof(words));
  return h;
}

void report(const char* phase, size_t arrays, uint64_t bytes, double secs) {
  std::printf("  %-6s %8.3f s  %12.0f arrays/s  %10.1f MB/s\n", phase, secs, arrays / secs, bytes / secs / 1e6);
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = argc > 1 ? std::atoi(argv[1]) : 3;
  if (rounds < 1) rounds = 1;

  std::vector<double> values(kSteps);
  for (size_t i = 0; i < kSteps; ++i) values[i] = static_cast<double>(i % 24) * 1.5;
  auto made = TypedArray::from_slice(values, {kSteps});
  if (!made.ok()) {
    std::fprintf(stderr, "cannot build the sample array: %s\n", made.error().c_str());
    return 1;
  }
  TypedArray source = std::move(made).value();
  const uint64_t array_bytes = source.data.size();
  const uint64_t block_bytes = array_bytes * kArraysPerBlock;
  const PackGroup group = PackGroup::regular(Period::fixed_millis(3'600'000));
  const HashSet keep_none;

  std::printf("write buffer: %zu arrays of %zu f64 values (%llu bytes each, %.1f MB per block)\n", kArraysPerBlock,
              kSteps, static_cast<unsigned long long>(array_bytes), block_bytes / 1e6);

  double fill_total = 0, write_total = 0;
  for (int round = 0; round < rounds; ++round) {
    MemoryBackend backend;
    // A budget above the block, so that the block is written whole, as at a commit.
    WriteBuffer buffer(2 * block_bytes);

    auto t0 = Clock::now();
    for (size_t i = 0; i < kArraysPerBlock; ++i) {
      // Each add hands the buffer a copy of the caller's array, as the store engine does.
      if (!buffer.append(fake_hash(round, i), source, group).ok() || !buffer.evict_over_budget(backend).ok()) {
        std::fprintf(stderr, "buffering failed\n");
        return 1;
      }
    }
    double fill = seconds_since(t0);

    t0 = Clock::now();
    auto st = buffer.write_all_except(keep_none, backend);
    double write = seconds_since(t0);
    if (!st.ok()) {
      std::fprintf(stderr, "write failed: %s\n", st.error().message().c_str());
      return 1;
    }
    if (!buffer.empty() || !backend.contains(fake_hash(round, kArraysPerBlock - 1)).value()) {
      std::fprintf(stderr, "the block was not written out\n");
      return 1;
    }

    std::printf("round %d\n", round + 1);
    report("fill", kArraysPerBlock, block_bytes, fill);
    report("write", kArraysPerBlock, block_bytes, write);
    report("total", kArraysPerBlock, block_bytes, fill + write);
    fill_total += fill;
    write_total += write;
  }

  const size_t arrays = kArraysPerBlock * static_cast<size_t>(rounds);
  const uint64_t bytes = block_bytes * static_cast<uint64_t>(rounds);
  std::printf("all %d rounds\n", rounds);
  report("fill", arrays, bytes, fill_total);
  report("write", arrays, bytes, write_total);
  report("total", arrays, bytes, fill_total + write_total);
  return 0;
}
