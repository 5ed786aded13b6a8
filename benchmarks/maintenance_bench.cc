// Store maintenance throughput on disk: removing 5,000 series by id, compacting a store after
// half of its series were removed, and saving an in-memory store to files. Each figure stands
// beside its floor, measured in the same run on the same disk: the live bytes (the arrays the
// operation must carry) copied from one plain file to another with read/write and an fsync.
// Series are hourly f64 SingleTimeSeries, uncompressed.
//
//   maintenance_bench [series=10000] [steps per series=720] [directory=$TMPDIR or /tmp]
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "vellumar/store/store.h"
#include "bench_support.h"

using namespace vellumar;
using namespace vellumar::store;
using namespace vellumar::bench;
namespace fs = std::filesystem;

const char vellumar::bench::kBenchName[] = "maintenance_bench";

namespace {

TypedArray series_array(size_t k, size_t steps) {
  std::vector<double> v(steps);
  for (size_t t = 0; t < steps; ++t) v[t] = 100.0 + 20.0 * std::sin(static_cast<double>(t) * 2 * M_PI / 24) + k;
  return std::move(TypedArray::from_slice<double>(v, {steps})).value();
}

std::vector<AddRequest> requests(size_t n, size_t steps) {
  std::vector<AddRequest> out;
  out.reserve(n);
  for (size_t k = 0; k < n; ++k) {
    SingleTimeSeries s = SingleTimeSeries::create(*Instant::from_civil(2024, 1, 1), Period::fixed_millis(3'600'000),
                                                  series_array(k, steps), "load");
    out.push_back(AddRequest{static_cast<int64_t>(k + 1), "Bus", OwnerCategory::Component, std::move(s), {}});
  }
  return out;
}

// Seconds to copy `bytes` bytes from one plain file to a new one and fsync it (the source is
// written beforehand, untimed).
double copy_floor(const fs::path& dir, uint64_t bytes) {
  const fs::path src = dir / "floor-src", dst = dir / "floor-dst";
  {
    std::vector<char> block(1 << 20, 'x');
    const int fd = ::open(src.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0) die("cannot create the floor's source");
    for (uint64_t left = bytes; left > 0;) {
      const size_t n = static_cast<size_t>(std::min<uint64_t>(left, block.size()));
      write_all(fd, block.data(), n);
      left -= n;
    }
    ::fsync(fd);
    ::close(fd);
  }
  const auto t0 = Clock::now();
  const int in = ::open(src.c_str(), O_RDONLY);
  const int out = ::open(dst.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (in < 0 || out < 0) die("cannot open the floor's files");
  std::vector<char> buf(1 << 20);
  for (;;) {
    const ssize_t r = ::read(in, buf.data(), buf.size());
    if (r < 0) die("read failed");
    if (r == 0) break;
    write_all(out, buf.data(), static_cast<size_t>(r));
  }
  if (::fsync(out) != 0) die("fsync failed");
  ::close(in);
  ::close(out);
  const double secs = seconds_since(t0);
  fs::remove(src);
  fs::remove(dst);
  return secs;
}

void line(const char* what, double secs, double floor_secs, const char* goal) {
  std::printf("  %-44s %9.3f s   floor %9.3f s   %7.2fx   %s\n", what, secs, floor_secs,
              floor_secs > 0 ? secs / floor_secs : 0.0, goal);
}

}  // namespace

int main(int argc, char** argv) {
  const size_t n = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 10'000;
  const size_t steps = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 720;
  const fs::path dir = make_temp_dir(argc, argv, 3, "maintenance_bench-");
  const uint64_t array_bytes = steps * sizeof(double);
  std::printf("maintenance_bench: %zu series of %zu hourly f64 steps (%.1f MB of arrays), uncompressed, in %s\n", n,
              steps, n * array_bytes / 1e6, dir.c_str());

  // A file store of n series; half of them removed by id, then compacted.
  double remove_secs = 0, compact_secs = 0;
  CompactStats stats;
  {
    Store s = must(Store::create_with_catalog(dir / "file.h5", false, storage::Compression::none(),
                                              CatalogMode::Attached),
                   "create");
    std::vector<TimeSeriesId> ids = must(s.add_time_series_bulk(requests(n, steps)), "add");
    std::vector<TimeSeriesId> half;
    for (size_t i = 0; i < ids.size(); i += 2) half.push_back(ids[i]);
    auto t0 = Clock::now();
    const uint64_t removed = must(s.remove_by_ids(half), "remove_by_ids");
    remove_secs = seconds_since(t0);
    if (removed != half.size()) die("removed a different number of series");
    t0 = Clock::now();
    stats = must(s.compact(), "compact");
    compact_secs = seconds_since(t0);
  }
  const uint64_t half_bytes = (n - (n + 1) / 2) * array_bytes;
  const double half_floor = copy_floor(dir, half_bytes);

  // An in-memory store of n series saved to a new pair of files.
  double persist_secs = 0;
  {
    Store s = must(Store::create_with_catalog(std::nullopt, true, storage::Compression::none(), CatalogMode::Memory),
                   "create in memory");
    must(s.add_time_series_bulk(requests(n, steps)), "add in memory");
    const auto t0 = Clock::now();
    must(s.persist_to(dir / "saved.h5"), "persist_to");
    persist_secs = seconds_since(t0);
  }
  const double full_floor = copy_floor(dir, n * array_bytes);

  std::printf("  %-44s %9s     %-15s %8s   %s\n", "operation", "time", "floor", "ratio", "goal");
  char what[64];
  std::snprintf(what, sizeof what, "remove_by_ids of %zu series", (n + 1) / 2);
  line(what, remove_secs, half_floor, "(no goal; floor: copying their bytes)");
  std::snprintf(what, sizeof what, "compact (%zu of %zu series live)", n - (n + 1) / 2, n);
  line(what, compact_secs, half_floor, "<= 3x");
  std::snprintf(what, sizeof what, "persist_to of an in-memory store (%zu)", n);
  line(what, persist_secs, full_floor, "<= 3x");
  std::printf("  compaction reclaimed %llu packed columns, %llu datasets, %llu bytes\n",
              static_cast<unsigned long long>(stats.slots_reclaimed),
              static_cast<unsigned long long>(stats.datasets_dropped),
              static_cast<unsigned long long>(stats.bytes_reclaimed));
  fs::remove_all(dir);
  return 0;
}
