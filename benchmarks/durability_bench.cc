// The price of durable writes: one-year hourly f64 SingleTimeSeries (8,760 steps) added one by
// one, each add committing on its own, and the same series added in one bulk call inside one
// transaction. For each phase: time, bytes the process wrote (write calls, /proc/self/io wchar),
// the array file's size afterwards, and, where the build counts them, the array file's syncs.
// The floor, measured in the same run on the same disk: the same bytes written with plain
// writes, one file per series with an fsync each (singles) or one file and one fsync (bulk), and
// the cost of one small write and fsync. Uncompressed and with deflate level 3 and shuffle.
//
//   durability_bench [single adds=300] [bulk series=2000] [directory=$TMPDIR or /tmp]
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "vellumar/store/store.h"
#include "bench_support.h"

// The same source builds against a tree without the journal driver, for figures from before it.
#if __has_include("storage/hdf5/driver/journal_driver.h")
#include "storage/hdf5/driver/journal_driver.h"
#define VELLUMAR_BENCH_COUNTS_SYNCS 1
#endif

using namespace vellumar;
using namespace vellumar::store;
using namespace vellumar::bench;

const char vellumar::bench::kBenchName[] = "durability_bench";

namespace {

constexpr size_t kLength = 8760;

AddRequest request_for(size_t k) {
  const std::vector<double> v = load_values(k, kLength);
  SingleTimeSeries s = SingleTimeSeries::create(*Instant::from_civil(2024, 1, 1), Period::fixed_millis(3'600'000),
                                                std::move(TypedArray::from_slice<double>(v, {kLength})).value(),
                                                "load");
  return AddRequest{static_cast<int64_t>(k + 1), "Bus", OwnerCategory::Component, std::move(s), {}};
}

// Bytes this process has passed to write calls so far.
uint64_t bytes_written() { return proc_self_number("io", "wchar:"); }

#ifdef VELLUMAR_BENCH_COUNTS_SYNCS
class SyncCounter : public storage::hdf5::JournalSteps {
 public:
  SyncCounter() { storage::hdf5::set_journal_steps(this); }
  ~SyncCounter() override { storage::hdf5::set_journal_steps(nullptr); }
  void before(storage::hdf5::JournalStep s) override {
    using storage::hdf5::JournalStep;
    if (s == JournalStep::FileSync || s == JournalStep::JournalSync || s == JournalStep::DirSync) ++syncs;
  }
  uint64_t syncs = 0;
};
#else
struct SyncCounter {
  uint64_t syncs = 0;
};
#endif

struct Phase {
  double secs = 0;
  uint64_t written = 0;
  uint64_t file_size = 0;
  uint64_t syncs = 0;
};

void print(const char* label, const Phase& p, size_t calls, double floor_secs) {
  std::printf("  %-22s %8.3f s  %7.2f ms/call  %6.2fx floor  wrote %7.1f MB  file %7.1f MB", label, p.secs,
              p.secs * 1e3 / static_cast<double>(calls), p.secs / floor_secs, static_cast<double>(p.written) / 1e6,
              static_cast<double>(p.file_size) / 1e6);
#ifdef VELLUMAR_BENCH_COUNTS_SYNCS
  std::printf("  syncs %llu (%.1f/call)", static_cast<unsigned long long>(p.syncs),
              static_cast<double>(p.syncs) / static_cast<double>(calls));
#endif
  std::printf("\n");
}

Phase single_adds(const std::filesystem::path& file, storage::Compression c, size_t n) {
  Store s = must(Store::create_with_catalog(file, false, c, CatalogMode::Attached), "create");
  Phase p;
  SyncCounter counter;
  const uint64_t w0 = bytes_written();
  const auto t0 = Clock::now();
  for (size_t k = 0; k < n; ++k) must(s.add(request_for(k)), "add");
  p.secs = seconds_since(t0);
  p.written = bytes_written() - w0;
  p.syncs = counter.syncs;
  p.file_size = std::filesystem::file_size(file);
  return p;
}

Phase bulk_add(const std::filesystem::path& file, storage::Compression c, size_t n) {
  Store s = must(Store::create_with_catalog(file, false, c, CatalogMode::Attached), "create");
  std::vector<AddRequest> requests;
  requests.reserve(n);
  for (size_t k = 0; k < n; ++k) requests.push_back(request_for(k));
  Phase p;
  SyncCounter counter;
  const uint64_t w0 = bytes_written();
  const auto t0 = Clock::now();
  must(s.begin_transaction(), "begin");
  must(s.add_time_series_bulk(std::move(requests)), "bulk add");
  must(s.commit_transaction(), "commit");
  p.secs = seconds_since(t0);
  p.written = bytes_written() - w0;
  p.syncs = counter.syncs;
  p.file_size = std::filesystem::file_size(file);
  return p;
}

// The same bytes through plain files: `files` files of `n / files` series each, each synced.
double plain_floor(const std::filesystem::path& dir, size_t n, size_t files) {
  std::vector<std::vector<double>> values;
  values.reserve(n);
  for (size_t k = 0; k < n; ++k) values.push_back(load_values(k, kLength));
  const auto t0 = Clock::now();
  const size_t per = n / files;
  for (size_t f = 0; f < files; ++f) {
    const std::filesystem::path p = dir / ("plain" + std::to_string(f));
    const int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0) die("cannot create " + p.string());
    for (size_t k = f * per; k < (f + 1) * per; ++k) write_all(fd, values[k].data(), kLength * sizeof(double));
    if (::fsync(fd) != 0) die("fsync failed");
    ::close(fd);
  }
  const double secs = seconds_since(t0);
  for (size_t f = 0; f < files; ++f) std::filesystem::remove(dir / ("plain" + std::to_string(f)));
  return secs;
}

// One small overwrite and fsync, averaged.
double sync_cost(const std::filesystem::path& dir) {
  const std::filesystem::path p = dir / "sync";
  const int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0) die("cannot create " + p.string());
  constexpr int kRounds = 50;
  char byte = 1;
  const auto t0 = Clock::now();
  for (int i = 0; i < kRounds; ++i) {
    if (::pwrite(fd, &byte, 1, 0) != 1 || ::fsync(fd) != 0) die("sync probe failed");
  }
  const double secs = seconds_since(t0) / kRounds;
  ::close(fd);
  std::filesystem::remove(p);
  return secs;
}

}  // namespace

int main(int argc, char** argv) {
  const size_t singles = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 300;
  const size_t bulk = argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 2000;
  const std::filesystem::path dir = make_temp_dir(argc, argv, 3, "vellumar-durability-");
  const double sync_secs = sync_cost(dir);
  std::printf("durability_bench: %zu single adds, a bulk add of %zu series, 8760 steps each; one write+fsync %.2f ms\n",
              singles, bulk, sync_secs * 1e3);
  const double single_floor = plain_floor(dir, singles, singles);
  const double bulk_floor = plain_floor(dir, bulk, 1);
  std::printf("  floor: %zu files synced one by one %.3f s; %zu series in one synced file %.3f s\n", singles,
              single_floor, bulk, bulk_floor);
  const std::pair<const char*, storage::Compression> kinds[] = {
      {"none", storage::Compression::none()}, {"deflate:3:shuffle", storage::Compression::deflate(3, true)}};
  int run = 0;
  for (const auto& [name, c] : kinds) {
    std::printf("%s\n", name);
    const Phase one = single_adds(dir / ("singles" + std::to_string(run) + ".h5"), c, singles);
    print("single adds", one, singles, single_floor);
    const Phase all = bulk_add(dir / ("bulk" + std::to_string(run) + ".h5"), c, bulk);
    print("bulk add, one commit", all, 1, bulk_floor);
    ++run;
  }
  std::filesystem::remove_all(dir);
  return 0;
}
