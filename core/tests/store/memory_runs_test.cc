// Memory running out for good in the middle of a call: from one allocation of the call on, every
// allocation fails until the call returns. Then, with memory back, the same handle works on, and
// another process opens the store and reads every series a call returned. Each case runs in a
// forked child; the fresh open runs in another one.
#include "support/c_alloc_hooks.h"

#include <gtest/gtest.h>

#include <dlfcn.h>
#include <execinfo.h>
#include <hdf5.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "series_fixtures.h"
#include "support/child.h"
#include "support/library_crash.h"
#include "support/temp_dir.h"
#include "vellumar/store/store.h"

namespace vellumar::store {
namespace {

using namespace test;
using test_support::in_child;
using test_support::TempDir;

constexpr int kSeries = 3;
constexpr size_t kLength = 2000;
// Armed as a failure, counts allocations: what is left of it after a call.
constexpr long kCounting = 1L << 40;

SingleTimeSeries series(int i) { return single("s" + std::to_string(i), kLength, i * 10000.0); }
// The series the same handle adds after a call.
SingleTimeSeries after_series() { return single("after", kLength - 1, 0.5); }

// How the child that runs the call ended.
enum Outcome : int {
  kLost = 0,         // the call failed, and what it makes is not in the store
  kKept = 1,         // the call, or its settling with memory back, returned success
  kRanThrough = 2,   // the armed allocation was never reached
  kListsBroken = 3,  // an allocation failed inside HDF5's list copy (see below): closed at once
  kLibraryCrashed = 4,
  kSetupFailed = 10,
  kNotSettled = 11,  // with memory back, the retry or rollback failed
  kNotUsable = 12,   // with memory back, the same handle does not read or add
  kEscaped = 14,
  kRetried = 5,  // the call failed, and its retry with memory back returned success
};

// Set while the call under test runs, for the exit handler that tells HDF5's exits apart.
bool g_in_call = false;
// Set once an allocation failed inside HDF5's property-list code (H5P_copy_plist, which every
// dataset create and open calls, or H5P_set): HDF5 1.10's clean-up there frees the name of a
// property of the list's class and reads it again (memcheck shows the freed block read inside
// H5P_close), so the heap may be corrupt and the class broken ("can't find property in skip
// list") for the rest of the process. What follows is HDF5's, counted apart.
volatile bool g_failed_in_list_copy = false;

// Whether a function whose name starts with the first `length` characters of `name` is on the
// stack of `frames` (a length past the name's end: that function). Allocates nothing.
bool on_stack(void* const* frames, int n, const char* name, size_t length) {
  for (int i = 0; i < n; ++i) {
    Dl_info info{};
    if (::dladdr(frames[i], &info) != 0 && info.dli_sname != nullptr && std::strncmp(info.dli_sname, name, length) == 0)
      return true;
  }
  return false;
}

void note_list_copy_failure() {
  void* frames[48];
  const int n = ::backtrace(frames, 48);
  static bool shown = false;
  if (!shown && std::getenv("VELLUMAR_OOM_TRACE") != nullptr) {
    shown = true;
    ::backtrace_symbols_fd(frames, n, 2);  // where the first allocation failed
  }
  if (on_stack(frames, n, "H5P", 3)) g_failed_in_list_copy = true;
}

// In the child that runs the call: an exit of the process inside the call (HDF5 1.10 ends the
// process when it cannot register an identifier), or a crash whose faulting frame lies in HDF5 (1.10 dereferences
// allocations it could not get in several places, and its free lists release blocks it could not
// finish: a segmentation fault, or a bus error for an address that is not canonical) ends the child
// with kLibraryCrashed.
void count_library_crashes() {
  std::atexit([] {
    if (g_in_call) ::_exit(kLibraryCrashed);
  });
  test_support::exit_on_library_crash(kLibraryCrashed);
  ::signal(SIGABRT, [](int) {
    if (g_failed_in_list_copy) ::_exit(kListsBroken);
    // The store must still open sound afterwards (see aborted_in_allocator).
    if (test_support::aborted_in_allocator()) ::_exit(kLibraryCrashed);
    ::signal(SIGABRT, SIG_DFL);
    ::raise(SIGABRT);
  });
  c_alloc_hooks::on_refuse = note_list_copy_failure;
}

// One call under test, on a store holding kSeries series with ids 1.. .
struct RunCall {
  const char* name;
  std::function<bool(Store&)> prepare;
  std::function<Status(Store&)> run;
  // With memory back after a failure: makes the store hold what the call promised (a retry, a
  // rollback); whether what it makes is kept.
  std::function<Result<bool>(Store&, const TimeSeriesError&)> settle;
  std::string made;    // the series the call adds
  std::string may_go;  // the series the call removes
  bool keep_failing;   // every allocation from the n-th on fails, else the n-th alone
  // How many of the call's allocations are tried, spread over them.
  long points = 40;
};

// Whether a fresh open of the store at `p` (in this process, which never opened it) reads every
// base series but `call.may_go` with its values, lists `call.made` when `kept` is 1 and not
// when it is 0 (either way when -1), and verifies clean.
bool sound(const std::filesystem::path& p, const RunCall& call, int kept) {
  auto s = Store::open_with_catalog(p, false, CatalogMode::Attached);
  if (!s.ok()) {
    std::fprintf(stderr, "fresh open: %s\n", s.error().debug().c_str());
    return false;
  }
  auto rows = s->list_metadata(ListFilter{});
  if (!rows.ok()) return false;
  std::set<std::string> listed;
  for (const auto& row : *rows) {
    listed.insert(row.name);
    auto got = s->read_by_id(*row.id);
    if (!got.ok()) {
      std::fprintf(stderr, "fresh read of %s: %s\n", row.name.c_str(), got.error().debug().c_str());
      return false;
    }
  }
  for (int i = 0; i < kSeries; ++i) {
    if (series(i).name == call.may_go) continue;
    auto got = s->read_by_id(TimeSeriesId(i + 1));
    if (!got.ok() || *got != TimeSeriesData(series(i))) {
      std::fprintf(stderr, "fresh read of s%d: %s\n", i, got.ok() ? "other values" : got.error().debug().c_str());
      return false;
    }
  }
  if (!call.made.empty() && kept >= 0 && listed.count(call.made) != static_cast<size_t>(kept)) {
    std::fprintf(stderr, "fresh open: %s is %slisted\n", call.made.c_str(), kept ? "not " : "");
    return false;
  }
  return verifies_clean(*s);
}

// Runs `call` on the store at `p` with allocation n failing (n = 0: none, counting the call's
// allocations into `*counted`), then, with memory back, settles it, and the same handle reads
// every series and adds one more. Returns an Outcome.
int run_call(const std::filesystem::path& p, const RunCall& call, long n, long* counted) {
  auto s = Store::open_with_catalog(p, false, CatalogMode::Attached);
  if (!s.ok() || !call.prepare(*s)) return kSetupFailed;
  count_library_crashes();
  if (n == 0) c_alloc_hooks::fail_nth(kCounting);
  else if (call.keep_failing) c_alloc_hooks::fail_from_nth(n);
  else c_alloc_hooks::fail_nth(n);
  Status st;
  bool ran_out = false, escaped = false;
  try {
    g_in_call = true;
    st = call.run(*s);
    g_in_call = false;
  } catch (const std::bad_alloc&) {
    ran_out = true;  // not even the error could be made: the module's boundary raises MemoryError
  } catch (...) {
    escaped = true;
  }
  g_in_call = false;
  const long left = c_alloc_hooks::countdown.load();
  const bool reached = c_alloc_hooks::disarm() && n > 0;
  if (counted != nullptr) *counted = kCounting - left;
  if (escaped) return kEscaped;
  if (ran_out) st = out_of_memory("the call");
  if (!reached) return kRanThrough;
  if (g_failed_in_list_copy) return kListsBroken;
  // What kind of error the call reports is not what this suite looks at; what it leaves is.
  if (!st.ok() && !is_out_of_memory(st.error())) {
    std::fprintf(stderr, "%s, allocation %ld: %s\n", call.name, n, st.error().debug().c_str());
  }
  bool kept = st.ok();
  if (!st.ok()) {
    Result<bool> settled = call.settle(*s, st.error());
    if (!settled.ok()) {
      std::fprintf(stderr, "%s, allocation %ld: after %s: %s\n", call.name, n, st.error().text().c_str(),
                   settled.error().debug().c_str());
      return kNotSettled;
    }
    kept = *settled;
  }
  const int outcome = st.ok() ? kKept : kept ? kRetried : kLost;
  for (int i = 0; i < kSeries; ++i) {
    if (series(i).name == call.may_go) continue;
    auto got = s->read_by_id(TimeSeriesId(i + 1));
    if (!got.ok() || *got != TimeSeriesData(series(i))) {
      std::fprintf(stderr, "%s, allocation %ld: read after: %s\n", call.name, n,
                   got.ok() ? "other values" : got.error().debug().c_str());
      return kNotUsable;
    }
  }
  auto added = s->add(request(after_series(), 2));
  if (!added.ok()) {
    std::fprintf(stderr, "%s, allocation %ld: add after: %s\n", call.name, n, added.error().debug().c_str());
    return kNotUsable;
  }
  return outcome;  // the store closes here
}

// Sweeps `call` over its allocations, each point in a child on a copy of the store; after each,
// another child opens the copy afresh (`sound`).
void sweep(const std::function<std::filesystem::path()>& copy, const RunCall& call) {
  long total = 0;
  // VELLUMAR_OOM_AT ("<call name>:<n>") tries that one point only, to look at it again.
  const char* at = std::getenv("VELLUMAR_OOM_AT");
  if (at != nullptr && std::string(at).rfind(call.name, 0) != 0) return;
  if (at == nullptr) {
    const std::string how =
        test_support::in_child_counting([&](long* n) { return run_call(copy(), call, 0, n); }, &total, 120);
    ASSERT_EQ(how, "exit " + std::to_string(kRanThrough));
  }
  // VELLUMAR_OOM_EVERY tries every n-th allocation instead.
  const char* every = std::getenv("VELLUMAR_OOM_EVERY");
  long step = every != nullptr ? std::max(1L, std::atol(every)) : std::max(1L, total / call.points);
  long first = 1;
  if (at != nullptr) {
    first = std::atol(std::strchr(at, ':') + 1);
    total = first;
  }
  std::map<std::string, int> counts;
  for (long n = first; n <= total; n += step) {
    SCOPED_TRACE(std::string(call.name) + ", allocation " + std::to_string(n));
    const std::filesystem::path p = copy();
    const std::string how = in_child([&] { return run_call(p, call, n, nullptr); }, 120);
    ++counts[how];
    int kept = -1;
    if (how == "exit " + std::to_string(kKept) || how == "exit " + std::to_string(kRetried)) kept = 1;
    else if (how == "exit " + std::to_string(kLost)) kept = 0;
    else if (how != "exit " + std::to_string(kListsBroken) && how != "exit " + std::to_string(kLibraryCrashed)) {
      ADD_FAILURE() << how;
      continue;
    }
    EXPECT_EQ(in_child([&] { return sound(p, call, kept) ? 0 : 1; }, 120), "exit 0");
  }
  std::string summary;
  for (const auto& [how, k] : counts) summary += " " + how + ": " + std::to_string(k) + ";";
  std::fprintf(stderr, "%s: %ld allocations, every %ld tried:%s\n", call.name, total, step, summary.c_str());
}

class MemoryRuns : public ::testing::TestWithParam<storage::Compression> {
 protected:
  void SetUp() override {
    if (!c_alloc_hooks::kAvailable) GTEST_SKIP() << "the sanitizers replace the allocator";
    auto s = Store::create_with_catalog(path(), false, GetParam(), CatalogMode::Attached);
    VELLUMAR_ASSERT_OK(s);
    std::vector<AddRequest> requests;
    for (int i = 0; i < kSeries; ++i) requests.push_back(request(series(i)));
    VELLUMAR_ASSERT_OK(s->add_time_series_bulk(std::move(requests)));
  }
  std::filesystem::path path() const { return dir_.path() / "s.h5"; }
  std::filesystem::path copy() const { return dir_.fresh_run_copy("s.h5"); }

 private:
  TempDir dir_{"oom_runs"};
};

// A failed commit leaves one of two states, and says which: the transaction open and whole, so
// that the retry returns; or rolled back, no transaction open, the failure saying so and none of
// its series listed.
Result<bool> retry_commit(Store& s, const TimeSeriesError& failure) {
  if (s.in_transaction()) {
    VELLUMAR_RETURN_IF_ERROR(s.commit_transaction());
    return true;
  }
  // Out of memory, the failure may have had no room for more than its kind.
  if (failure.text().find("none of its series remain") == std::string::npos && !is_out_of_memory(failure)) {
    return TimeSeriesError::invalid_parameter("no transaction is open, yet the failure names no rollback: " +
                                              failure.text());
  }
  VELLUMAR_ASSIGN_OR_RETURN(auto rows, s.list_metadata(ListFilter{}));
  for (const auto& row : rows) {
    if (row.name == series(7).name) return TimeSeriesError::invalid_parameter("a rolled-back series is listed");
  }
  return false;
}

Result<bool> roll_back(Store& s, const TimeSeriesError&) {
  if (s.in_transaction()) VELLUMAR_RETURN_IF_ERROR(s.rollback_transaction());
  return false;
}

Result<bool> nothing_more(Store&, const TimeSeriesError&) { return false; }

// A transaction adding one series of the base series' pack key, so that its commit makes the
// key's second packed dataset and its hash rows.
bool open_transaction(Store& s) { return s.begin_transaction().ok() && s.add(request(series(7), 3)).ok(); }

Status commit(Store& s) { return s.commit_transaction(); }

// A commit that runs out of memory for good, then, with memory back, is retried or rolled back:
// the same handle works on, and the store opens again in another process with every series
// that returned, and none whose commit did not.
TEST_P(MemoryRuns, ACommitThatRunsOutOfMemoryLeavesAStoreThatOpens) {
  auto copy_fn = [&] { return copy(); };
  sweep(copy_fn, {"commit, retried", open_transaction, commit, retry_commit, "s7", "", true, 60});
  sweep(copy_fn, {"commit, rolled back", open_transaction, commit, roll_back, "s7", "", true, 30});
}

// An add or a removal that runs out of memory, for good or at one allocation, returns success
// or MemoryError; the same handle then reads, adds and works on, and another process opens the
// store. The single failures of an add into a deflated store include the open of the packed
// dataset it writes into.
TEST_P(MemoryRuns, TheHandleWorksOnAfterACallThatRanOutOfMemory) {
  auto copy_fn = [&] { return copy(); };
  auto nothing = [](Store&) { return true; };
  auto add = [](Store& s) -> Status {
    auto id = s.add(request(series(7), 3));
    return id.ok() ? Status{} : std::move(id).error();
  };
  auto remove = [](Store& s) -> Status {
    const TimeSeriesId ids[] = {TimeSeriesId(2)};
    auto n = s.remove_by_ids(ids);
    return n.ok() ? Status{} : std::move(n).error();
  };
  sweep(copy_fn, {"removal", nothing, remove, nothing_more, "", "s1", false, 30});
  sweep(copy_fn, {"add", nothing, add, nothing_more, "s7", "", false, 80});
}

// Marks the process that runs with the C library's caches of small blocks off (see below).
constexpr const char* kUncachedHeap = "VELLUMAR_UNCACHED_HEAP";

bool inside_block_free_list() {
  void* frames[48];
  const int n = ::backtrace(frames, 48);
  return on_stack(frames, n, "H5FL_blk_malloc", sizeof "H5FL_blk_malloc");
}

// Runs this test again in a new process of this program with `mark` set and the C library's
// allocator tuned by `tunables`; how it ended.
std::string rerun_with(const char* mark, const char* tunables) {
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  const std::string filter = std::string("--gtest_filter=") + info->test_suite_name() + "." + info->name();
  std::fflush(nullptr);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::setenv(mark, "1", 1);
    ::setenv("GLIBC_TUNABLES", tunables, 1);
    char* argv[] = {const_cast<char*>("/proc/self/exe"), const_cast<char*>(filter.c_str()), nullptr};
    ::execv("/proc/self/exe", argv);
    ::_exit(127);
  }
  int status = 0;
  if (pid < 0 || ::waitpid(pid, &status, 0) != pid) return "no child";
  if (WIFSIGNALED(status)) return std::string("killed by signal ") + strsignal(WTERMSIG(status));
  return "exit " + std::to_string(WEXITSTATUS(status));
}

class FreeListRetry : public MemoryRuns {};

// An allocation of HDF5's free lists of blocks that fails once, in an add into a deflated store:
// the add returns or raises MemoryError, and the same handle then reads, adds and lists with the
// C library's heap sound. HDF5 1.10 retries such an allocation after collecting its free lists,
// which freed the list node the block is then counted in: a write into freed memory. With the C
// library's caches of small blocks off (its tunables, read when a program starts, so in a new
// process of this program) a freed node is merged at once and that write breaks the heap's
// lists, which the next allocations find, at every such point whatever the heap's layout.
TEST_P(FreeListRetry, AFailedAllocationOfHdf5sFreeListsLeavesTheHeapSound) {
  if (std::getenv(kUncachedHeap) == nullptr) {
    ASSERT_EQ(rerun_with(kUncachedHeap, "glibc.malloc.tcache_count=0:glibc.malloc.mxfast=0"), "exit 0");
    return;
  }
  enum : int { kReturned = 21, kRanOut = 22 };
  // The add's allocations that HDF5's free lists of blocks make, counted as the sweeps count.
  static long free_list_points[256];
  static std::atomic<int> found{0};
  std::string told;
  ASSERT_EQ(test_support::in_child_telling(
                [&](std::string* text) {
                  auto s = Store::open_with_catalog(copy(), false, CatalogMode::Attached);
                  if (!s.ok()) return 1;
                  test_support::warm_unwinder();
                  c_alloc_hooks::on_allocation = [] {
                    static bool looking = false;
                    if (looking || found.load() >= 256) return;
                    looking = true;
                    if (inside_block_free_list()) free_list_points[found++] = kCounting - c_alloc_hooks::countdown.load() + 1;
                    looking = false;
                  };
                  c_alloc_hooks::fail_nth(kCounting);
                  const bool added = s->add(request(series(7), 3)).ok();
                  c_alloc_hooks::on_allocation = nullptr;
                  c_alloc_hooks::disarm();
                  for (int i = 0; i < found.load(); ++i) *text += std::to_string(free_list_points[i]) + " ";
                  return added ? 0 : 1;
                },
                &told, 120),
            "exit 0");
  std::vector<long> points;
  for (size_t at = 0; at < told.size();) {
    const size_t end = told.find(' ', at);
    points.push_back(std::atol(told.substr(at, end - at).c_str()));
    at = end + 1;
  }
  ASSERT_FALSE(points.empty()) << "no allocation of the add was one of HDF5's free lists of blocks";
  std::map<std::string, int> counts;
  for (const long n : points) {
    const std::filesystem::path p = copy();
    const std::string how = in_child(
        [&] {
          auto s = Store::open_with_catalog(p, false, CatalogMode::Attached);
          if (!s.ok()) return 1;
          c_alloc_hooks::fail_nth(n);
          auto added = s->add(request(series(7), 3));
          if (!c_alloc_hooks::disarm()) return 5;
          if (!added.ok() && !is_out_of_memory(added.error())) return 2;
          for (int i = 0; i < kSeries; ++i) {
            auto got = s->read_by_id(TimeSeriesId(i + 1));
            if (!got.ok() || *got != TimeSeriesData(series(i))) return 3;
          }
          if (!s->add(request(after_series(), 2)).ok() || !s->list_metadata(ListFilter{}).ok()) return 4;
          return static_cast<int>(added.ok() ? kReturned : kRanOut);
        },
        120);
    ++counts[how];
    EXPECT_TRUE(how == "exit " + std::to_string(kReturned) || how == "exit " + std::to_string(kRanOut))
        << "allocation " << n << ": " << how;
  }
  std::string summary;
  for (const auto& [how, k] : counts) summary += " " + how + ": " + std::to_string(k) + ";";
  std::fprintf(stderr, "add: %zu allocations of the free lists of blocks tried:%s\n", points.size(), summary.c_str());
}

INSTANTIATE_TEST_SUITE_P(Compression, MemoryRuns,
                         ::testing::Values(storage::Compression::none(), storage::Compression::deflate(3, true)),
                         [](const auto& info) { return info.param.is_none() ? std::string("none") : std::string("deflate"); });
INSTANTIATE_TEST_SUITE_P(Compression, FreeListRetry, ::testing::Values(storage::Compression::deflate(3, true)),
                         [](const auto&) { return std::string("deflate"); });

}  // namespace
}  // namespace vellumar::store
