// An add whose flush of the array file fails part way: a fresh process adds a series to a
// deflated store of four series and a forecast while a run of ten allocations fails, from each
// allocation of the add in turn (its flush of the array file included). Whatever the add
// reports, the series stored before read back exactly, on the same handle and in a fresh process,
// and the store verifies clean. Each point runs in a forked child; the fresh open in another.
#include "support/c_alloc_hooks.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <algorithm>
#include <cstdlib>
#include <map>
#include <string>

#include "series_fixtures.h"
#include "storage/hdf5/driver/journal_driver.h"
#include "support/child.h"
#include "support/temp_dir.h"
#include "vellumar/store/store.h"

namespace vellumar::store {
namespace {

using namespace test;
using test_support::in_child;
using test_support::TempDir;

constexpr int kSeries = 4;
constexpr size_t kLength = 2000;
constexpr long kRun = 10;
// Armed as a failure, counts allocations: what is left of it after a call.
constexpr long kCounting = 1L << 40;

SingleTimeSeries series(int i) { return single("s" + std::to_string(i), kLength, i * 10000.0); }
Deterministic forecast() { return deterministic("f", 24, 5, period("P1D"), 0.25); }

enum Outcome : int {
  kAdded = 0,
  kFailed = 1,      // the add failed; it is not in the store
  kRanThrough = 2,  // the armed run was never reached
  kLibraryEnded = 3,  // HDF5 1.10 ended the process inside the add
  kSetupFailed = 10,
  kOldChanged = 11,  // a series stored before reads otherwise on the same handle
  kWrongState = 12,  // the same handle lists the new series against what the add returned
};

// The series stored before the add read back exactly through `s`; the forecast is the last id.
bool old_series_exact(const Store& s, const char* who) {
  for (int i = 0; i < kSeries; ++i) {
    auto got = s.read_by_id(TimeSeriesId(i + 1));
    if (!got.ok() || *got != TimeSeriesData(series(i))) {
      std::fprintf(stderr, "%s read of s%d: %s\n", who, i, got.ok() ? "other values" : got.error().debug().c_str());
      return false;
    }
  }
  auto got = s.read_by_id(TimeSeriesId(kSeries + 1));
  if (!got.ok() || *got != TimeSeriesData(forecast())) {
    std::fprintf(stderr, "%s read of the forecast: %s\n", who, got.ok() ? "other values" : got.error().debug().c_str());
    return false;
  }
  return true;
}

bool lists(const Store& s, const std::string& name) {
  auto rows = s.list_metadata(ListFilter{});
  if (!rows.ok()) return false;
  for (const auto& row : *rows) {
    if (row.name == name) return true;
  }
  return false;
}

// In a child: opens the store, adds the fifth series with the run armed at allocation n (n = 0:
// none, noting where its flush begins and how many allocations it makes into `counted[0..1]`),
// and with memory back reads the old series through the same handle.
// Notes, in the counting run, the allocation at which the add's first flush of the array file
// begins.
struct FlushStart : storage::hdf5::JournalSteps {
  long at = 0;
  void before(storage::hdf5::JournalStep st) override {
    if (st == storage::hdf5::JournalStep::Flush && at == 0) at = kCounting - c_alloc_hooks::countdown.load();
  }
};

// Set while the add runs: HDF5 1.10 ends the process when it cannot register an identifier.
bool g_in_add = false;
int add_with_run(const std::filesystem::path& p, long n, long* counted) {
  auto s = Store::open_with_catalog(p, false, CatalogMode::Attached);
  if (!s.ok()) return kSetupFailed;
  FlushStart flush;
  if (n == 0) storage::hdf5::set_journal_steps(&flush);
  std::atexit([] {
    if (g_in_add) ::_exit(kLibraryEnded);
  });
  if (n == 0) c_alloc_hooks::fail_nth(kCounting);
  else c_alloc_hooks::fail_run(n, kRun);
  bool added = false;
  g_in_add = true;
  try {
    added = s->add(request(series(kSeries), 2)).ok();
  } catch (const std::bad_alloc&) {
    // Not even the error could be made: the binding raises MemoryError.
  }
  g_in_add = false;
  const long left = c_alloc_hooks::countdown.load();
  const bool reached = c_alloc_hooks::disarm();
  storage::hdf5::set_journal_steps(nullptr);
  if (counted != nullptr) {
    counted[0] = flush.at;
    counted[1] = kCounting - left;
  }
  if (n > 0 && !reached) return kRanThrough;
  if (!old_series_exact(*s, "same handle")) return kOldChanged;
  if (lists(*s, series(kSeries).name) != added) return kWrongState;
  return added ? kAdded : kFailed;
}

// In another child, a fresh open: the old series read exactly, the new one is listed as the add
// reported, and the store verifies clean.
int fresh_check(const std::filesystem::path& p, int added) {
  auto s = Store::open_with_catalog(p, false, CatalogMode::Attached);
  if (!s.ok()) {
    std::fprintf(stderr, "fresh open: %s\n", s.error().debug().c_str());
    return 1;
  }
  if (!old_series_exact(*s, "fresh")) return 2;
  if (lists(*s, series(kSeries).name) != (added == kAdded)) return 3;
  auto problems = s->verify_integrity();
  if (!problems.ok() || !problems->empty()) {
    std::fprintf(stderr, "fresh verify: %s\n", problems.ok() ? problems->front().c_str() : problems.error().debug().c_str());
    return 4;
  }
  return 0;
}

TEST(FlushRuns, OldSeriesSurviveAnAddWhoseFlushRunsOutOfMemory) {
  if (!c_alloc_hooks::kAvailable) GTEST_SKIP() << "the sanitizers replace the allocator";
  TempDir dir("flush_runs");
  const auto original = dir.path() / "s.h5";
  {
    auto s = Store::create_with_catalog(original, false, storage::Compression::deflate(3, true), CatalogMode::Attached);
    VELLUMAR_ASSERT_OK(s);
    for (int i = 0; i < kSeries; ++i) VELLUMAR_ASSERT_OK(s->add(request(series(i))));
    VELLUMAR_ASSERT_OK(s->add(request(forecast())));
  }
  namespace fs = std::filesystem;
  const fs::path run = dir.path() / "run";
  auto copy = [&] {
    fs::remove_all(run);
    fs::create_directory(run);
    for (const auto& e : fs::directory_iterator(dir.path())) {
      if (e.is_regular_file()) fs::copy_file(e.path(), run / e.path().filename());
    }
    return run / "s.h5";
  };

  long counted[2] = {0, 0};
  {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    const fs::path p = copy();
    const std::string how = in_child([&] {
      const int rc = add_with_run(p, 0, counted);
      (void)!::write(fds[1], counted, sizeof counted);
      return rc;
    }, 120);
    ::close(fds[1]);
    ASSERT_EQ(::read(fds[0], counted, sizeof counted), static_cast<ssize_t>(sizeof counted));
    ::close(fds[0]);
    ASSERT_EQ(how, "exit " + std::to_string(kAdded));
  }
  const auto [flush_start, total] = counted;
  ASSERT_GT(flush_start, 0);
  // Every allocation from the run that ends where the flush begins to the add's last one.
  std::map<std::string, int> counts;
  for (long n = std::max(1L, flush_start - kRun + 1); n <= total; ++n) {
    SCOPED_TRACE("allocation " + std::to_string(n));
    const fs::path p = copy();
    const std::string how = in_child([&] { return add_with_run(p, n, nullptr); }, 120);
    ++counts[how];
    int added = -1;
    if (how == "exit " + std::to_string(kAdded)) added = kAdded;
    else if (how == "exit " + std::to_string(kFailed) || how == "exit " + std::to_string(kLibraryEnded)) added = kFailed;
    else ADD_FAILURE() << how;
    if (added < 0) continue;
    EXPECT_EQ(in_child([&] { return fresh_check(p, added); }, 120), "exit 0");
  }
  std::string summary;
  for (const auto& [how, k] : counts) summary += " " + how + ": " + std::to_string(k) + ";";
  std::fprintf(stderr, "add with runs of %ld failing allocations: flush from %ld of %ld:%s\n", kRun, flush_start, total,
               summary.c_str());
}

}  // namespace
}  // namespace vellumar::store
