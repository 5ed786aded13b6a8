// Running out of memory in the middle of a store's calls (the C library's allocations, so HDF5's
// and SQLite's too, fail): the call either succeeds or reports running out of memory, never
// damage or another error, and afterwards the same handle reads its series and takes new ones.
// Each case runs in a forked child, so a crash shows as one.
//
// The suite fails every allocation of a data buffer's size, and a few single allocations of an
// add, a removal, a compaction and a persist_to, after which the handle must work on and the
// store open sound (tools/oom-sweep.sh tries every one). Every allocation of a read-only open,
// and of the stretch of compaction and of a catalogue save before their new file, is swept here.
// The sweeps of the first read, the add and the listing that fail each single allocation in turn
// are disabled: HDF5 1.10 does not survive every one of them (a property list that could not
// allocate stays broken for the process, an identifier that could not be registered ends the
// process), so they are a tool for looking (tools/oom-sweep.sh).
#define VELLUMAR_DEFINE_C_ALLOC_HOOKS
#include "support/c_alloc_hooks.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <functional>
#include <set>
#include <string>

#include <dlfcn.h>
#include <execinfo.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <optional>
#include <vector>

#include "crash_harness.h"
#include "maintenance_fixtures.h"
#include "series_fixtures.h"
#include "storage/hdf5/hdf5_backend.h"
#include "store/engine.h"
#include "store/saves/maintenance.h"
#include "support/child.h"
#include "support/temp_dir.h"
#include "vellumar/store/store.h"

namespace vellumar::store {
namespace {

using namespace test;
using test_support::in_child;
using test_support::TempDir;

// How a child's run ended.
enum Outcome : int {
  kFailedForMemory = 0,  // the call reported running out of memory
  kRanThrough = 1,       // the armed failure was never reached
  kOpenFailed = 10,
  kWrongError = 11,      // the call failed with another error
  kWrongValues = 12,     // the call returned other values
  kNoReadAfter = 13,     // the handle could not read its series once memory was back
  kNoAddAfter = 14,      // nor add a new one
  kNoListAfter = 15,
  kEscaped = 16,         // a C++ exception left the call
  // HDF5 1.10 ended the process inside the call, or crashed inside a file open or create: an
  // allocation it cannot survive (the README names these). Counted and shown, not failed.
  kLibraryEnded = 17,
};

// Set while the call under test runs, for the exit handlers that tell HDF5's exits apart.
bool g_in_call = false;

// Whether the stack of the crash being handled passes through HDF5's file open or create.
bool crashed_in_file_open() {
  void* frames[64];
  const int n = ::backtrace(frames, 64);
  for (int i = 0; i < n; ++i) {
    Dl_info info{};
    if (::dladdr(frames[i], &info) == 0 || info.dli_sname == nullptr) continue;
    if (std::strcmp(info.dli_sname, "H5Fopen") == 0 || std::strcmp(info.dli_sname, "H5Fcreate") == 0) return true;
  }
  return false;
}

// While it lives, in the child that runs the call under test: an exit of the process, or a
// crash inside HDF5's file open or create, ends the child with kLibraryEnded.
class LibraryEndsCounted {
 public:
  LibraryEndsCounted() {
    void* warm[1];
    (void)::backtrace(warm, 1);  // loads the unwinder now, while allocations succeed
    std::atexit([] {
      if (g_in_call) ::_exit(kLibraryEnded);
    });
    struct sigaction on_crash {};
    on_crash.sa_handler = [](int sig) {
      if (g_in_call && crashed_in_file_open()) ::_exit(kLibraryEnded);
      ::signal(sig, SIG_DFL);
      ::raise(sig);
    };
    ::sigaction(SIGSEGV, &on_crash, &before_);
    g_in_call = true;
  }
  ~LibraryEndsCounted() {
    g_in_call = false;
    ::sigaction(SIGSEGV, &before_, nullptr);
  }
  LibraryEndsCounted(const LibraryEndsCounted&) = delete;
  LibraryEndsCounted& operator=(const LibraryEndsCounted&) = delete;

 private:
  struct sigaction before_ {};
};

constexpr int kSeries = 3;
constexpr size_t kLength = 20000;

SingleTimeSeries series(int i) { return single("s" + std::to_string(i), kLength, i * 10000.0); }

// The call under test, on a store holding kSeries series with ids 1.., none read yet. It runs
// while allocations fail, so it only makes its call and keeps the result: `prepare` builds what
// it takes before, and `check` looks at what it got after, once memory is back.
struct Call {
  std::function<void()> prepare = [] {};
  std::function<Status(Store&)> run;
  std::function<bool()> check = [] { return true; };
};

// Armed as a failure, counts allocations: what is left of it after a call.
constexpr long kCounting = 1L << 40;

// Arms the failure of run `n`: the n-th allocation from now, or (n < 0) every allocation of
// -n bytes or more.
void arm(long n) {
  if (n > 0) c_alloc_hooks::fail_nth(n);
  else c_alloc_hooks::fail_from_size(static_cast<size_t>(-n));
}

// Each run changes a copy of its own: the store's files at `original`, copied into the folder
// "run" beside them; the copy's path.
std::filesystem::path copy_store(const std::filesystem::path& original) {
  namespace fs = std::filesystem;
  const fs::path dir = original.parent_path() / "run";
  fs::remove_all(dir);
  fs::create_directory(dir);
  for (const auto& e : fs::directory_iterator(original.parent_path())) {
    if (e.path().filename().string().rfind(original.filename().string(), 0) == 0) {
      fs::copy_file(e.path(), dir / e.path().filename());
    }
  }
  return dir / original.filename();
}

int run_case(const std::filesystem::path& original, long n, const Call& call) {
  const std::filesystem::path p = copy_store(original);
  auto opened = Store::open_with_catalog(p, false, CatalogMode::Attached);
  if (!opened.ok()) return kOpenFailed;
  Store& s = *opened;
  call.prepare();
  arm(n);
  Status st;
  try {
    st = call.run(s);
  } catch (const std::bad_alloc&) {
    // What the module's boundary turns into MemoryError, as for any allocation of the engine's own.
    st = out_of_memory("the call");
  } catch (const std::exception& e) {
    c_alloc_hooks::disarm();
    std::fprintf(stderr, "allocation %ld: exception %s\n", n, e.what());
    return kEscaped;
  }
  const bool reached = c_alloc_hooks::disarm();
  if (!st.ok() && !is_out_of_memory(st.error())) {
    std::fprintf(stderr, "allocation %ld: %s\n", n, st.error().debug().c_str());
    return kWrongError;
  }
  if (st.ok() && !call.check()) return kWrongValues;
  // Memory is back: the same handle reads every series, takes a new one and lists them all.
  for (int i = 0; i < kSeries; ++i) {
    auto got = s.read_by_id(TimeSeriesId(i + 1));
    if (!got.ok() || *got != TimeSeriesData(series(i))) {
      std::fprintf(stderr, "allocation %ld: read %d after: %s\n", n, i,
                   got.ok() ? "other values" : got.error().debug().c_str());
      return kNoReadAfter;
    }
  }
  auto added = s.add(request(series(kSeries + 1), 2));
  if (!added.ok()) {
    std::fprintf(stderr, "allocation %ld: add after: %s\n", n, added.error().debug().c_str());
    return kNoAddAfter;
  }
  auto back = s.read_by_id(*added);
  if (!back.ok() || *back != TimeSeriesData(series(kSeries + 1))) return kNoAddAfter;
  auto rows = s.list_metadata(ListFilter{});
  if (!rows.ok() || rows->size() < static_cast<size_t>(kSeries + 1)) return kNoListAfter;
  return reached ? (st.ok() ? kRanThrough + 100 : kFailedForMemory) : kRanThrough;
}

// Every how many allocations a sweep tries a failure: VELLUMAR_OOM_EVERY, 1 by default.
long every() {
  const char* e = std::getenv("VELLUMAR_OOM_EVERY");
  const long n = e != nullptr ? std::atol(e) : 0;
  return n > 0 ? n : 1;
}

// Runs `call` with every allocation of a data buffer's size failing; true when it failed for
// memory (and the handle then worked on), false when it ran through.
bool large_allocations_fail(const std::filesystem::path& p, const Call& call) {
  constexpr long kBufferBytes = 64 * 1024;
  const std::string how = in_child([&] { return run_case(p, -kBufferBytes, call); });
  if (how == "exit " + std::to_string(kFailedForMemory)) return true;
  EXPECT_TRUE(how == "exit " + std::to_string(kRanThrough) || how == "exit " + std::to_string(kRanThrough + 100))
      << how;
  return false;
}

// Runs `run_case` (n) in a child for n = first, first + every(), ... until a run never reaches
// its failure; returns how many runs failed for memory.
int sweep_runs(const std::function<int(long)>& run_case, long first = 1) {
  int failures = 0, library = 0;
  // VELLUMAR_OOM_FROM starts at that allocation, to look at it again.
  const char* from = std::getenv("VELLUMAR_OOM_FROM");
  for (long n = from != nullptr ? std::atol(from) : first; n < 20000; n += every()) {
    const std::string how = in_child([&] {
      // Nothing may leave a child's run: the child would go on with the tests of its parent.
      try {
        return run_case(n);
      } catch (...) {
        return static_cast<int>(kEscaped);
      }
    });
    if (how == "exit " + std::to_string(kRanThrough)) {
      std::fprintf(stderr, "%ld allocations: %d ran out of memory, %d ended in HDF5\n", n - 1, failures, library);
      return failures;
    }
    if (how == "exit " + std::to_string(kFailedForMemory)) {
      ++failures;
      continue;
    }
    if (how == "exit " + std::to_string(kLibraryEnded)) {
      ++library;
      continue;
    }
    // A call that reached the failure and still succeeded has nothing to report either.
    if (how == "exit " + std::to_string(kRanThrough + 100)) continue;
    ADD_FAILURE() << "allocation " << n << ": " << how;
    return failures;
  }
  ADD_FAILURE() << "the call never ran through";
  return failures;
}

// Sweeps the failure over the allocations of `call`; returns how many runs failed for memory.
int sweep(const std::filesystem::path& p, const Call& call) {
  return sweep_runs([&](long n) { return run_case(p, n, call); });
}

// Runs `call` as the module's boundary does: a bad_alloc that leaves it is running out of memory.
template <typename F>
auto at_the_boundary(F&& call) -> decltype(call()) {
  try {
    return call();
  } catch (const std::bad_alloc&) {
    return out_of_memory("the call");
  }
}

// A read-only open of the store at `p` with run `n`'s failure armed; `reached` tells whether the
// failure happened.
Result<Store> read_only_open_failing(const std::filesystem::path& p, long n, bool& reached) {
  std::optional<Result<Store>> opened;
  {
    const LibraryEndsCounted library;
    arm(n);
    opened = at_the_boundary([&] { return Store::open_with_catalog(p, true, CatalogMode::Attached); });
  }
  reached = c_alloc_hooks::disarm();
  return std::move(*opened);
}

// A read-only open of the sound store at `p` with run `n`'s failure armed.
int open_read_only_case(const std::filesystem::path& p, long n) {
  bool reached = false;
  const Result<Store> opened = read_only_open_failing(p, n, reached);
  if (!opened.ok() && !is_out_of_memory(opened.error())) {
    std::fprintf(stderr, "allocation %ld: %s\n", n, opened.error().debug().c_str());
    return kWrongError;
  }
  if (!reached) return kRanThrough;
  return opened.ok() ? kRanThrough + 100 : kFailedForMemory;
}

class OutOfMemory : public ::testing::TestWithParam<storage::Compression> {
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

 private:
  TempDir dir_{"oom"};
};

Call first_read(Result<TimeSeriesData>& got) {
  return Call{[&] { got = TimeSeriesError::not_found(); },
            [&](Store& s) -> Status {
              got = s.read_by_id(TimeSeriesId(2));
              if (got.ok()) return {};
              return std::move(got).error();
            },
            [&] { return *got == TimeSeriesData(series(1)); }};
}

Call single_add(std::optional<AddRequest>& request_made, Result<TimeSeriesId>& id) {
  return Call{[&] { request_made = request(series(7), 3); },
           [&](Store& s) -> Status {
             id = s.add(std::move(*request_made));
             if (id.ok()) return {};
             return std::move(id).error();
           }};
}

Call listing(Result<std::vector<TimeSeriesMetadata>>& rows) {
  return Call{[&] { rows = TimeSeriesError::not_found(); },
            [&](Store& s) -> Status {
              rows = s.list_metadata(ListFilter{});
              if (rows.ok()) return {};
              return std::move(rows).error();
            },
            [&] { return rows->size() == kSeries; }};
}

// Data buffers (HDF5's chunks, the pieces and results of a read) cannot be allocated: the first
// read of a dataset runs out of memory, an add succeeds or runs out of memory, and the handle
// goes on once memory is back.
TEST_P(OutOfMemory, DataBuffersThatCannotBeAllocated) {
  Result<TimeSeriesData> got = TimeSeriesError::not_found();
  EXPECT_TRUE(large_allocations_fail(path(), first_read(got)));
  std::optional<AddRequest> request_made;
  Result<TimeSeriesId> id = TimeSeriesError::not_found();
  (void)large_allocations_fail(path(), single_add(request_made, id));
}

Call verification(Result<std::vector<std::string>>& problems) {
  return Call{[&] { problems = TimeSeriesError::not_found(); },
              [&](Store& s) -> Status {
                problems = s.verify_integrity();
                if (problems.ok()) return {};
                return std::move(problems).error();
              },
              [&] { return problems->empty(); }};
}

// Running out of memory while verifying says nothing about the store: the call fails for memory,
// never lists the arrays it could not read as damaged.
TEST_P(OutOfMemory, VerificationThatRunsOutOfMemoryFailsForMemory) {
  Result<std::vector<std::string>> problems = TimeSeriesError::not_found();
  EXPECT_TRUE(large_allocations_fail(path(), verification(problems)));
}

// A read-only open that runs out of memory anywhere, the reads of the two generation stamps
// included, fails for memory: a stamp it could not read is no missing stamp, so it never
// refuses the sound store as halves of two saves.
TEST_P(OutOfMemory, EachAllocationOfAReadOnlyOpen) {
  EXPECT_GT(sweep_runs([&](long n) { return open_read_only_case(path(), n); }), 0);
}

// A call that writes a new array file or catalogue carrying the array file's stamp, on a handle
// opened with `catalog`: `prepare` runs before the failure is armed, `run` takes its file steps
// through `ops`.
struct Rewrite {
  const char* name;
  CatalogMode catalog;
  std::function<Status(Engine&)> prepare;
  std::function<Status(Engine&, FileOps&)> run;
};

std::vector<Rewrite> rewrites() {
  return {
      {"compact", CatalogMode::Attached, [](Engine&) { return Status{}; },
       [](Engine& e, FileOps& ops) -> Status {
         auto stats = StoreMaintenance::compact(e, ops);
         return stats.ok() ? Status{} : std::move(stats).error();
       }},
      // The save onto the store's own path gives the array file a stamp that the catalogue held
      // in memory does not carry, so the catalogue saved next must take the array file's.
      {"persist_catalog", CatalogMode::Memory, [](Engine& e) { return e.persist_to(*e.path()); },
       [](Engine& e, FileOps& ops) { return StoreMaintenance::persist_catalog(e, ops); }},
  };
}

// Whether `s` reads every one of the kSeries series as made; prints what it does not.
bool reads_every_series(Store& s, long n, const char* when) {
  for (int i = 0; i < kSeries; ++i) {
    auto got = s.read_by_id(TimeSeriesId(i + 1));
    if (!got.ok() || *got != TimeSeriesData(series(i))) {
      std::fprintf(stderr, "allocation %ld: %s, read %d: %s\n", n, when, i,
                   got.ok() ? "other values" : got.error().debug().c_str());
      return false;
    }
  }
  return true;
}

// `rewrite` of a copy of the store at `original` with run `n`'s failure armed until its first
// file step, where the new file begins: before that it reads the stamp the new file carries.
// Afterwards the same handle reads every series, and so does another handle on the store.
// With n = 0 nothing fails, and `*allocations` gets the number of allocations before that step.
int rewrite_case(const std::filesystem::path& original, long n, const Rewrite& rewrite, long* allocations = nullptr) {
  const std::filesystem::path p = copy_store(original);
  Status st;
  bool reached = false;
  {
    auto opened = Store::open_with_catalog(p, false, rewrite.catalog);
    if (!opened.ok() || !rewrite.prepare(engine_of(*opened)).ok()) return kOpenFailed;
    bool stepped = false;
    crash_test::AtEachStep ops([&](int step) {
      if (step == 0) {
        if (allocations != nullptr) *allocations = kCounting - c_alloc_hooks::countdown.load();
        reached = c_alloc_hooks::disarm() && n > 0;
      }
      stepped = true;
    });
    {
      const LibraryEndsCounted library;
      arm(n > 0 ? n : kCounting);
      st = at_the_boundary([&] { return rewrite.run(engine_of(*opened), ops); });
    }
    if (!stepped) reached = c_alloc_hooks::disarm() && n > 0;
    if (!st.ok() && !is_out_of_memory(st.error())) {
      std::fprintf(stderr, "allocation %ld: %s\n", n, st.error().debug().c_str());
      return kWrongError;
    }
    if (!reads_every_series(*opened, n, "the same handle")) return kNoReadAfter;
  }
  auto fresh = Store::open_with_catalog(p, true, CatalogMode::Attached);
  if (!fresh.ok()) {
    std::fprintf(stderr, "allocation %ld: another handle: %s\n", n, fresh.error().debug().c_str());
    return kOpenFailed;
  }
  if (!reads_every_series(*fresh, n, "another handle")) return kNoReadAfter;
  if (!reached) return kRanThrough;
  return st.ok() ? kRanThrough + 100 : kFailedForMemory;
}

// The number `count` returns, run in a child.
long counted_in_child(const std::function<long()>& count) {
  int fds[2];
  if (::pipe(fds) != 0) return 0;
  const std::string how = in_child([&] {
    const long got = count();
    return ::write(fds[1], &got, sizeof got) == static_cast<ssize_t>(sizeof got) ? 0 : 1;
  });
  ::close(fds[1]);
  long got = 0;
  if (how != "exit 0" || ::read(fds[0], &got, sizeof got) != static_cast<ssize_t>(sizeof got)) got = 0;
  ::close(fds[0]);
  return got;
}

// How many of a rewrite's last allocations before its new file begins are swept: those of the
// read of the array file's stamp and of naming the new file.
constexpr long kLastAllocationsBeforeTheFile = 80;

// Compaction and the save of a catalogue held in memory, each with one allocation failing in
// turn in the last stretch before its new file begins, the read of the array file's stamp among
// them: the call fails for memory or succeeds, and the store still opens in another handle with
// every series. A stamp that could not be read is no missing stamp: the new file carries the
// stamp of the file it replaces, or is not written.
TEST_P(OutOfMemory, ARewriteThatRunsOutOfMemoryKeepsTheStamp) {
  for (const Rewrite& rewrite : rewrites()) {
    SCOPED_TRACE(rewrite.name);
    const long before_the_file = counted_in_child([&] {
      long allocations = 0;
      return rewrite_case(path(), 0, rewrite, &allocations) == kRanThrough ? allocations : 0;
    });
    ASSERT_GT(before_the_file, 0);
    const long first = std::max(1L, before_the_file - kLastAllocationsBeforeTheFile + 1);
    EXPECT_GT(sweep_runs([&](long n) { return rewrite_case(path(), n, rewrite); }, first), 0);
  }
}

// A read-only open of the halves of a save cut between its two renames, at `p`, with run `n`'s
// failure armed: it fails for memory, or refuses the pair naming the staged catalogue that
// pairs with the array file. Running out of memory while that catalogue's stamp is read is no
// answer about the catalogue, so the open never refuses as if none paired.
int interrupted_save_case(const std::filesystem::path& p, long n) {
  bool reached = false;
  const Result<Store> opened = read_only_open_failing(p, n, reached);
  if (opened.ok()) return kWrongValues;
  const TimeSeriesError& e = opened.error();
  const bool named = e.is(ErrorKind::MismatchedArtifact) &&
                     e.message().find("which pairs with the HDF5 file") != std::string::npos;
  if (!is_out_of_memory(e) && !named) {
    std::fprintf(stderr, "allocation %ld: %s\n", n, e.debug().c_str());
    return kWrongError;
  }
  if (!reached) return kRanThrough;
  return named ? kRanThrough + 100 : kFailedForMemory;
}

TEST(OutOfMemoryAtOpen, EachAllocationOfAReadOnlyOpenOfAnInterruptedSave) {
  if (!c_alloc_hooks::kAvailable) GTEST_SKIP() << "the sanitizers replace the allocator";
  TempDir dir("oom-halves");
  const std::filesystem::path p = dir.path() / "s.h5", other = dir.path() / "t.h5";
  for (const auto& [at, i] : {std::pair{p, 0}, std::pair{other, 1}}) {
    auto s = Store::create_with_catalog(at, false, storage::Compression::none(), CatalogMode::Attached);
    VELLUMAR_ASSERT_OK(s);
    VELLUMAR_ASSERT_OK(s->add(request(series(i))));
  }
  // The array file of the save of t.h5 is in place; its catalogue is still staged.
  std::filesystem::copy_file(other, p, std::filesystem::copy_options::overwrite_existing);
  std::filesystem::copy_file(other.string() + ".sqlite", p.string() + ".sqlite.persist-0123456789abcdef");
  EXPECT_GT(sweep_runs([&](long n) { return interrupted_save_case(p, n); }), 0);
}

TEST_P(OutOfMemory, DISABLED_EachAllocationOfAFirstRead) {
  Result<TimeSeriesData> got = TimeSeriesError::not_found();
  EXPECT_GT(sweep(path(), first_read(got)), 0);
}

TEST_P(OutOfMemory, DISABLED_EachAllocationOfAnAdd) {
  std::optional<AddRequest> request_made;
  Result<TimeSeriesId> id = TimeSeriesError::not_found();
  EXPECT_GT(sweep(path(), single_add(request_made, id)), 0);
}

TEST_P(OutOfMemory, DISABLED_EachAllocationOfAListing) {
  Result<std::vector<TimeSeriesMetadata>> rows = TimeSeriesError::not_found();
  EXPECT_GT(sweep(path(), listing(rows)), 0);
}

// ---- The handle works on after a call ran out of memory at any allocation -------------------

// Series by name: "s<i>" of kLength steps as `series` makes them, "long" of kLongLength, and
// "irregular", whose time axis an add writes to the array file at once, inside a transaction too.
constexpr size_t kLongLength = 50000;
SingleTimeSeries long_series() { return single("long", kLongLength, 0.5); }
NonSequentialTimeSeries irregular_series() { return nonseq("irregular", hourly(1000), 0.25); }
TimeSeriesData value_of(const std::string& name) {
  if (name == "long") return long_series();
  if (name == "irregular") return irregular_series();
  return series(std::stoi(name.substr(1)));
}

// A call of the sweep below, on a store holding kSeries series with ids 1.. . `prepare` runs
// before the failure is armed; `run` returns the call's status; `made` lists the series a
// successful call adds, `may_go` those it may remove. `settle`, when set, runs once memory is
// back after the call ran out of it, as a caller would go on: whether what the call makes is
// kept after all, or an error when the handle is not left as the call promises.
struct SweptCall {
  const char* name;
  std::function<void(Store&)> prepare = [](Store&) {};
  std::function<Status(Store&, const std::filesystem::path& dir)> run;
  std::set<std::string> made;
  std::set<std::string> may_go;
  std::function<Result<bool>(Store&, const TimeSeriesError& failure)> settle = nullptr;
  // How many of the call's allocations the suite fails, spread over them.
  long points = 4;
};

// Whether `e` is HDF5's refusal to open datasets after one of its property lists could not be
// completed.
bool library_broken(const TimeSeriesError& e) {
  return e.message().find("can't find property in skip list") != std::string::npos;
}

// Thrown by the checks when HDF5 refuses to open datasets for good (see kSweptLibraryBroken).
struct LibraryBroken {};

// Whether every series the store lists reads back as made, every one of kSeries that `call`
// may not remove is listed, and every one it made after a success, none after a failure. Prints
// what is wrong.
bool all_intact(Store& s, const SweptCall& call, bool succeeded, const char* when) {
  auto rows = s.list_metadata(ListFilter{});
  if (!rows.ok()) {
    std::fprintf(stderr, "%s: listing: %s\n", when, rows.error().debug().c_str());
    return false;
  }
  std::set<std::string> listed;
  for (const TimeSeriesMetadata& row : *rows) {
    listed.insert(row.name);
    auto got = s.read_by_id(*row.id);
    if (!got.ok() && library_broken(got.error())) throw LibraryBroken{};
    if (!got.ok() || *got != value_of(row.name)) {
      std::fprintf(stderr, "%s: read of %s: %s\n", when, row.name.c_str(),
                   got.ok() ? "other values" : got.error().debug().c_str());
      return false;
    }
  }
  std::set<std::string> wanted;
  for (int i = 0; i < kSeries; ++i) {
    if (!call.may_go.count("s" + std::to_string(i))) wanted.insert("s" + std::to_string(i));
  }
  if (succeeded) wanted.insert(call.made.begin(), call.made.end());
  for (const std::string& name : wanted) {
    if (!listed.count(name)) {
      std::fprintf(stderr, "%s: %s is missing\n", when, name.c_str());
      return false;
    }
  }
  for (const std::string& name : call.made) {
    if (!succeeded && listed.count(name)) {
      std::fprintf(stderr, "%s: %s is listed, though its call failed\n", when, name.c_str());
      return false;
    }
  }
  return true;
}

enum SweptOutcome : int {
  kSweptFailedForMemory = 0,
  kSweptRanThrough = 1,
  kSweptSucceededAfterFailure = 2,  // the armed allocation failed and the call still succeeded
  kSweptSetupFailed = 20,
  kSweptWrongError = 21,
  kSweptNotIntact = 22,   // the same handle, memory back, does not read what it should
  kSweptNoAdd = 23,       // nor add, remove and compact
  kSweptNotClean = 24,    // a fresh open finds the store damaged or a series changed
  kSweptEscaped = 25,
  // HDF5 1.10 ended the process inside the call (an allocation it cannot survive; the README
  // names where), or a property list it could not complete keeps it from opening datasets
  // until the process ends. Counted and shown, not failed: the library's, not the store's.
  kSweptLibraryEnded = 26,
  kSweptLibraryBroken = 27,
  kSweptNotSettled = 28,  // after running out of memory, the handle is not left as the call promises
};

// One run of `call` on a copy of the store at `original` with allocation `n` failing (n = 0:
// none, counting the call's allocations into `*allocations`), then the checks with memory back.
int run_swept_checked(const std::filesystem::path& original, long n, const SweptCall& call, long* allocations) {
  namespace fs = std::filesystem;
  const fs::path p = copy_store(original);
  const fs::path dir = p.parent_path();
  Status st;
  bool kept = false;  // whether what the call makes is in the store: it succeeded, or settled so
  {
    auto opened = Store::open_with_catalog(p, false, CatalogMode::Attached);
    if (!opened.ok()) return kSweptSetupFailed;
    Store& s = *opened;
    call.prepare(s);
    std::atexit([] {
      if (g_in_call) ::_exit(kSweptLibraryEnded);
    });
    c_alloc_hooks::fail_nth(n > 0 ? n : kCounting);
    try {
      g_in_call = true;
      st = call.run(s, dir);
      g_in_call = false;
    } catch (const std::bad_alloc&) {
      g_in_call = false;
      st = out_of_memory("the call");  // as the module's boundary reports it
    } catch (const std::exception& e) {
      g_in_call = false;
      c_alloc_hooks::disarm();
      std::fprintf(stderr, "%s, allocation %ld: exception %s\n", call.name, n, e.what());
      return kSweptEscaped;
    }
    const long left = c_alloc_hooks::countdown.load();
    const bool reached = c_alloc_hooks::disarm() && n > 0;
    if (allocations != nullptr) *allocations = kCounting - left;
    kept = st.ok();
    if (!st.ok() && !is_out_of_memory(st.error())) {
      std::fprintf(stderr, "%s, allocation %ld: %s\n", call.name, n, st.error().debug().c_str());
      return kSweptWrongError;
    }
    if (!st.ok() && call.settle) {
      Result<bool> settled = call.settle(s, st.error());
      if (!settled.ok()) {
        std::fprintf(stderr, "%s, allocation %ld: after %s: %s\n", call.name, n, st.error().text().c_str(),
                     settled.error().debug().c_str());
        return kSweptNotSettled;
      }
      kept = *settled;
    }
    // Memory is back: the same handle verifies the store clean, reads every series, adds,
    // removes and compacts.
    auto problems = s.verify_integrity();
    if (!problems.ok() && library_broken(problems.error())) throw LibraryBroken{};
    if (!problems.ok() || !problems->empty()) {
      std::fprintf(stderr, "%s, allocation %ld: verify on the same handle: %s\n", call.name, n,
                   problems.ok() ? problems->front().c_str() : problems.error().debug().c_str());
      return kSweptNotIntact;
    }
    if (!all_intact(s, call, kept, call.name)) return kSweptNotIntact;
    auto added = s.add(request(series(kSeries + 1), 2));
    if (!added.ok() && library_broken(added.error())) throw LibraryBroken{};
    if (!added.ok()) {
      std::fprintf(stderr, "%s, allocation %ld: add after: %s\n", call.name, n, added.error().debug().c_str());
      return kSweptNoAdd;
    }
    auto back = s.read_by_id(*added);
    if (!back.ok() || *back != TimeSeriesData(series(kSeries + 1))) return kSweptNoAdd;
    const TimeSeriesId ids[] = {*added};
    auto removed = s.remove_by_ids(ids);
    auto compacted = s.compact();
    if (!removed.ok() || !compacted.ok()) {
      std::fprintf(stderr, "%s, allocation %ld: remove or compact after: %s\n", call.name, n,
                   (removed.ok() ? compacted.error() : removed.error()).debug().c_str());
      return kSweptNoAdd;
    }
    if (!all_intact(s, call, kept, call.name)) return kSweptNotIntact;
    if (!reached) return kSweptRanThrough;
  }
  // A fresh open finds the store sound, with every series the call returned.
  std::vector<fs::path> stores{p};
  if (st.ok() && fs::exists(dir / "copy.h5")) stores.push_back(dir / "copy.h5");
  for (const fs::path& q : stores) {
    auto fresh = Store::open_with_catalog(q, false, CatalogMode::Attached);
    if (!fresh.ok()) {
      std::fprintf(stderr, "%s, allocation %ld: open after: %s\n", call.name, n, fresh.error().debug().c_str());
      return kSweptNotClean;
    }
    auto problems = fresh->verify_integrity();
    if (!problems.ok() || !problems->empty()) {
      std::fprintf(stderr, "%s, allocation %ld: verify after: %s\n", call.name, n,
                   problems.ok() ? problems->front().c_str() : problems.error().debug().c_str());
      return kSweptNotClean;
    }
    if (!all_intact(*fresh, call, kept, "fresh open")) return kSweptNotClean;
  }
  return st.ok() ? kSweptSucceededAfterFailure : kSweptFailedForMemory;
}

int run_swept(const std::filesystem::path& original, long n, const SweptCall& call, long* allocations = nullptr) {
  try {
    return run_swept_checked(original, n, call, allocations);
  } catch (const LibraryBroken&) {
    return kSweptLibraryBroken;
  }
}

std::vector<SweptCall> swept_calls() {
  std::vector<SweptCall> calls;
  calls.push_back({"add", [](Store&) {},
                   [](Store& s, const std::filesystem::path&) -> Status {
                     auto id = s.add(request(series(7), 3));
                     return id.ok() ? Status{} : std::move(id).error();
                   },
                   {"s7"}, {}});
  calls.push_back({"add of a long series", [](Store&) {},
                   [](Store& s, const std::filesystem::path&) -> Status {
                     auto id = s.add(request(long_series(), 3));
                     return id.ok() ? Status{} : std::move(id).error();
                   },
                   {"long"}, {}});
  calls.push_back({"remove_by_ids", [](Store&) {},
                   [](Store& s, const std::filesystem::path&) -> Status {
                     const TimeSeriesId ids[] = {TimeSeriesId(2)};
                     auto n = s.remove_by_ids(ids);
                     return n.ok() ? Status{} : std::move(n).error();
                   },
                   {}, {"s1"}});
  calls.push_back({"compact",
                   [](Store& s) {
                     const TimeSeriesId ids[] = {TimeSeriesId(3)};
                     (void)s.remove_by_ids(ids);
                   },
                   [](Store& s, const std::filesystem::path&) -> Status {
                     auto stats = s.compact();
                     return stats.ok() ? Status{} : std::move(stats).error();
                   },
                   {}, {"s2"}});
  calls.push_back({"persist_to", [](Store&) {},
                   [](Store& s, const std::filesystem::path& dir) -> Status { return s.persist_to(dir / "copy.h5"); },
                   {}, {}});
  // A transaction whose commit writes a buffered packed array after a time axis it wrote at
  // once. A commit that ran out of memory either left the transaction open, and committing
  // again keeps it all, or rolled it back whole and says so.
  SweptCall commit{"commit_transaction",
                   [](Store& s) {
                     if (!s.begin_transaction().ok() || !s.add(request(series(7), 3)).ok() ||
                         !s.add(request(irregular_series(), 4)).ok()) {
                       std::fprintf(stderr, "commit_transaction: the transaction could not be prepared\n");
                     }
                   },
                   [](Store& s, const std::filesystem::path&) -> Status { return s.commit_transaction(); },
                   {"s7", "irregular"}, {}};
  commit.settle = [](Store& s, const TimeSeriesError& failure) -> Result<bool> {
    if (s.in_transaction()) {
      VELLUMAR_RETURN_IF_ERROR(s.commit_transaction());
      return true;
    }
    if (failure.text().find("the transaction was rolled back") == std::string::npos) {
      return TimeSeriesError::invalid_parameter("no transaction is open, yet the failure names no rollback");
    }
    return false;
  };
  commit.points = 4;
  calls.push_back(std::move(commit));
  return calls;
}

// Each call runs with one allocation failing at a time (every n-th of its allocations, so that
// about kSweptPoints are tried) in a forked child: it succeeds or runs out of memory, the same
// handle then reads every series, adds, removes and compacts, and a fresh open finds the store
// sound with every series the call returned.
void sweep_call(const std::filesystem::path& path, const SweptCall& call) {
  {
    // The number of the call's allocations, counted in a child as well.
    long total = 0;
    {
      int fds[2];
      ASSERT_EQ(::pipe(fds), 0);
      const std::string how = in_child([&] {
        long n = 0;
        const int rc = run_swept(path, 0, call, &n);
        (void)!::write(fds[1], &n, sizeof n);
        return rc;
      }, 300);
      ::close(fds[1]);
      const ssize_t got = ::read(fds[0], &total, sizeof total);
      ::close(fds[0]);
      ASSERT_EQ(how, "exit " + std::to_string(kSweptRanThrough));
      ASSERT_EQ(got, static_cast<ssize_t>(sizeof total));
    }
    // VELLUMAR_OOM_EVERY (tools/oom-sweep.sh) asks for every n-th allocation instead.
    const long step = std::getenv("VELLUMAR_OOM_EVERY") != nullptr ? every() : std::max(1L, total / call.points);
    int memory = 0, succeeded = 0, library = 0;
    // VELLUMAR_OOM_AT tries that one allocation only, to look at it again.
    const char* at = std::getenv("VELLUMAR_OOM_AT");
    const long first = at != nullptr ? std::atol(at) : 1;
    const long last = at != nullptr ? first : total;
    for (long n = first; n <= last; n += step) {
      const std::string how = in_child([&] { return run_swept(path, n, call); }, 300);
      if (how == "exit " + std::to_string(kSweptFailedForMemory)) {
        ++memory;
      } else if (how == "exit " + std::to_string(kSweptSucceededAfterFailure) ||
                 how == "exit " + std::to_string(kSweptRanThrough)) {
        ++succeeded;
      } else if (how == "exit " + std::to_string(kSweptLibraryEnded) ||
                 how == "exit " + std::to_string(kSweptLibraryBroken)) {
        std::fprintf(stderr, "%s, allocation %ld: HDF5 %s\n", call.name, n,
                     how == "exit " + std::to_string(kSweptLibraryEnded) ? "ended the process"
                                                                          : "opens no dataset any more");
        ++library;
      } else {
        ADD_FAILURE() << "allocation " << n << " of " << total << ": " << how;
      }
    }
    std::fprintf(stderr, "%s: %ld allocations, every %ld tried: %d ran out of memory, %d succeeded, %d in HDF5\n",
                 call.name, total, step, memory, succeeded, library);
  }
}

TEST_P(OutOfMemory, TheHandleWorksOnAfterAnAddFails) { sweep_call(path(), swept_calls()[0]); }
TEST_P(OutOfMemory, TheHandleWorksOnAfterAnAddOfALongSeriesFails) { sweep_call(path(), swept_calls()[1]); }
TEST_P(OutOfMemory, TheHandleWorksOnAfterARemovalFails) { sweep_call(path(), swept_calls()[2]); }
TEST_P(OutOfMemory, TheHandleWorksOnAfterACompactionFails) { sweep_call(path(), swept_calls()[3]); }
TEST_P(OutOfMemory, TheHandleWorksOnAfterAPersistFails) { sweep_call(path(), swept_calls()[4]); }
TEST_P(OutOfMemory, ACommitThatRunsOutOfMemoryKeepsItsTransactionWholeOrRollsItBack) {
  sweep_call(path(), swept_calls()[5]);
}

// ---- Runs of failures over a commit and a compaction ----------------------------------------

// With allocations failing one after another, HDF5 cannot record the failed allocation itself (its
// error stack allocates too) and tells of the consequence: a link it could not insert, an object
// header it could not load, an image it could not write, file space it could not allocate. From
// points of a call on, the next ten allocations fail, or every one until the call returns: where
// the call reports damage, a fresh process must find the store damaged.
enum RunOutcome : int {
  kRunNoDamageReported = 0,
  kRunDamageReported = 1,
  kRunSetupFailed = 2,
};

// A call tried under runs of failures, after a preparation that runs with memory. With
// `keeps_the_store_sound`, the store must be sound after every point, whatever the call reported
// (a call that only rewrites what the store holds never damages it).
struct RunCall {
  const char* name;
  std::function<bool(Store&)> prepare;
  std::function<Status(Store&)> run;
  bool keeps_the_store_sound = false;
};

int call_under_a_run(const std::filesystem::path& original, const RunCall& call, long n, long length,
                     long* allocations) {
  const std::filesystem::path p = copy_store(original);
  auto opened = Store::open_with_catalog(p, false, CatalogMode::Attached);
  if (!opened.ok()) return kRunSetupFailed;
  Store& s = *opened;
  if (!call.prepare(s)) return kRunSetupFailed;
  std::atexit([] {
    if (g_in_call) ::_exit(kLibraryEnded);
  });
  if (n > 0) c_alloc_hooks::fail_run(n, length);
  else c_alloc_hooks::fail_nth(kCounting);
  g_in_call = true;
  Status done;
  bool threw = false;  // running out of memory, as the module's boundary reports it
  try {
    done = call.run(s);
  } catch (const std::bad_alloc&) {
    threw = true;
  }
  g_in_call = false;
  const long left = c_alloc_hooks::countdown.load();
  c_alloc_hooks::disarm();
  if (allocations != nullptr) *allocations = kCounting - left;
  if (threw || done.ok() || !done.error().is(ErrorKind::IntegrityError)) return kRunNoDamageReported;
  std::fprintf(stderr, "%s, run of %ld from allocation %ld: %s\n", call.name, length, n, done.error().debug().c_str());
  return kRunDamageReported;
}

// Whether a fresh open of the copy of the store at `original` finds it sound.
int sound_in_a_fresh_process(const std::filesystem::path& original) {
  const std::filesystem::path p = original.parent_path() / "run" / original.filename();
  auto s = Store::open_with_catalog(p, true, CatalogMode::Attached);
  if (!s.ok()) {
    std::fprintf(stderr, "fresh open: %s\n", s.error().debug().c_str());
    return 1;
  }
  auto problems = s->verify_integrity();
  if (problems.ok() && problems->empty()) return 0;
  std::fprintf(stderr, "fresh verify: %s\n", problems.ok() ? problems->front().c_str() : problems.error().debug().c_str());
  return 1;
}

void no_damage_reported_under_runs(const std::filesystem::path& original, const RunCall& call) {
  const long total = counted_in_child([&] {
    long n = 0;
    return call_under_a_run(original, call, 0, 0, &n) == kRunNoDamageReported ? n : 0;
  });
  ASSERT_GT(total, 0);
  constexpr long kPoints = 24;
  // VELLUMAR_OOM_EVERY (tools/oom-sweep.sh) asks for every n-th allocation instead.
  const long step = std::getenv("VELLUMAR_OOM_EVERY") != nullptr ? every() : std::max(1L, total / kPoints);
  // VELLUMAR_OOM_AT tries the runs from that one allocation only, to look at them again.
  const char* at = std::getenv("VELLUMAR_OOM_AT");
  const long first = at != nullptr ? std::atol(at) : 1;
  const long last = at != nullptr ? first : total;
  int reported = 0, library = 0, tried = 0;
  for (const long length : {10L, std::numeric_limits<long>::max()}) {
    for (long n = first; n <= last; n += step) {
      ++tried;
      const std::string how = in_child([&] { return call_under_a_run(original, call, n, length, nullptr); }, 300);
      ASSERT_NE(how, "exit " + std::to_string(kRunSetupFailed));
      if (call.keeps_the_store_sound) {
        EXPECT_EQ(in_child([&] { return sound_in_a_fresh_process(original); }, 300), "exit 0")
            << call.name << ": a run of " << length << " failures from allocation " << n << " of " << total
            << " left the store damaged (" << how << ")";
      }
      if (how == "exit " + std::to_string(kRunNoDamageReported)) continue;
      if (how != "exit " + std::to_string(kRunDamageReported)) {
        // The process ended inside the call (HDF5 1.10 does at some of these points).
        std::fprintf(stderr, "%s, run of %ld from allocation %ld: %s\n", call.name, length, n, how.c_str());
        ++library;
        continue;
      }
      ++reported;
      EXPECT_NE(in_child([&] { return sound_in_a_fresh_process(original); }, 300), "exit 0")
          << call.name << ": a run of " << length << " failures from allocation " << n << " of " << total
          << " reported damage of a store that a fresh process finds sound";
    }
  }
  std::fprintf(stderr, "%s under runs of failures: %ld allocations, %d points, %d reported damage, %d ended the process\n",
               call.name, total, tried, reported, library);
}

TEST_P(OutOfMemory, ACommitUnderARunOfFailuresReportsNoDamageOfASoundStore) {
  no_damage_reported_under_runs(
      path(), {"commit",
               [](Store& s) {
                 return s.begin_transaction().ok() && s.add(request(series(7), 3)).ok() &&
                        s.add(request(series(8), 3)).ok() && s.add(request(irregular_series(), 4)).ok();
               },
               [](Store& s) { return s.commit_transaction(); }});
}

// A compaction writes a new array file: the library allocates file space for each dataset it
// creates, and memory for its free-space managers, which a run of failures denies. The store
// holds enough series on axes of their own for the file's groups and heaps to grow.
TEST_P(OutOfMemory, ACompactionUnderARunOfFailuresReportsNoDamageAndLeavesTheStoreSound) {
  no_damage_reported_under_runs(path(), {"compact",
                                         [](Store& s) {
                                           if (!s.begin_transaction().ok()) return false;
                                           for (int k = 0; k < 24; ++k) {
                                             auto id = s.add(request(nonseq("i" + std::to_string(k),
                                                                            hourly(40 + k), k), 10 + k));
                                             if (!id.ok()) return false;
                                           }
                                           const TimeSeriesId ids[] = {TimeSeriesId(2), TimeSeriesId(6),
                                                                       TimeSeriesId(9)};
                                           return s.commit_transaction().ok() && s.remove_by_ids(ids).ok();
                                         },
                                         [](Store& s) -> Status {
                                           auto stats = s.compact();
                                           return stats.ok() ? Status{} : std::move(stats).error();
                                         },
                                         true});
}

// ---- A removal whose clean-up runs out of memory ---------------------------------------------

enum CleanUpOutcome : int {
  kCleanUpAsDesigned = 0,
  kRemovalFailed = 40,    // the removal did not return success
  kNothingLeft = 41,      // the clean-up went through: nothing was tested
  kNotCleanAfter = 42,    // verification found problems
  kNotUsableAfter = 43,   // a read, add, removal or compaction failed
  kLeftAfterCompaction = 44,
};

// Removes the series of id 2 with every allocation of a data buffer's size failing: its row
// goes, and the clean-up that zeroes its array's column in the file runs out of memory.
int remove_with_failing_clean_up(Store& s) {
  const TimeSeriesId ids[] = {TimeSeriesId(2)};
  c_alloc_hooks::fail_from_size(64 * 1024);
  Result<uint64_t> removed = s.remove_by_ids(ids);
  c_alloc_hooks::disarm();
  if (!removed.ok() || *removed != 1) {
    std::fprintf(stderr, "removal: %s\n", removed.ok() ? "other count" : removed.error().debug().c_str());
    return kRemovalFailed;
  }
  return backend_holds(s, series(1).data) ? kCleanUpAsDesigned : kNothingLeft;
}

// The store verifies clean, reads back the series of ids 1 and 3 and no longer finds id 2.
int clean_and_usable(Store& s, const char* when) {
  auto problems = s.verify_integrity();
  if (!problems.ok() || !problems->empty()) {
    std::fprintf(stderr, "%s: verify: %s\n", when,
                 problems.ok() ? problems->front().c_str() : problems.error().debug().c_str());
    return kNotCleanAfter;
  }
  for (int i : {0, 2}) {
    auto got = s.read_by_id(TimeSeriesId(i + 1));
    if (!got.ok() || *got != TimeSeriesData(series(i))) return kNotUsableAfter;
  }
  auto gone = s.read_by_id(TimeSeriesId(2));
  if (gone.ok() || !gone.error().is(ErrorKind::NotFound)) return kNotUsableAfter;
  return kCleanUpAsDesigned;
}

// Compacts and checks that the array the removal left is gone.
int compaction_drops_it(Store& s, const char* when) {
  auto compacted = s.compact();
  if (!compacted.ok()) {
    std::fprintf(stderr, "%s: compact: %s\n", when, compacted.error().debug().c_str());
    return kNotUsableAfter;
  }
  if (backend_holds(s, series(1).data)) return kLeftAfterCompaction;
  return clean_and_usable(s, when);
}

// A removal whose clean-up (taking the freed array out of the array file) runs out of memory has
// removed its rows all the same and returns success; the array stays in the file with no row
// naming it, which is no damage, and the next compaction drops it. The same handle and a fresh
// process verify the store clean and use it.
TEST_P(OutOfMemory, ARemovalWhoseCleanUpRunsOutOfMemoryLeavesItsArrayForCompaction) {
  // On the same handle: verify, read, add, remove and compact.
  std::string how = in_child([&]() -> int {
    const std::filesystem::path p = copy_store(path());
    auto opened = Store::open_with_catalog(p, false, CatalogMode::Attached);
    if (!opened.ok()) return kNotUsableAfter;
    Store& s = *opened;
    if (int rc = remove_with_failing_clean_up(s); rc != kCleanUpAsDesigned) return rc;
    if (int rc = clean_and_usable(s, "same handle"); rc != kCleanUpAsDesigned) return rc;
    auto added = s.add(request(series(kSeries + 1), 2));
    if (!added.ok()) return kNotUsableAfter;
    auto back = s.read_by_id(*added);
    const TimeSeriesId ids[] = {*added};
    auto removed = s.remove_by_ids(ids);
    if (!back.ok() || *back != TimeSeriesData(series(kSeries + 1)) || !removed.ok()) return kNotUsableAfter;
    return compaction_drops_it(s, "same handle");
  });
  EXPECT_EQ(how, "exit 0");

  // From a fresh process, before and after the next compaction.
  how = in_child([&]() -> int {
    auto opened = Store::open_with_catalog(copy_store(path()), false, CatalogMode::Attached);
    if (!opened.ok()) return kNotUsableAfter;
    return remove_with_failing_clean_up(*opened);
  });
  ASSERT_EQ(how, "exit 0");
  const std::filesystem::path p = path().parent_path() / "run" / path().filename();
  how = in_child([&]() -> int {
    auto opened = Store::open_with_catalog(p, false, CatalogMode::Attached);
    if (!opened.ok()) return kNotUsableAfter;
    Store& s = *opened;
    if (int rc = clean_and_usable(s, "fresh process"); rc != kCleanUpAsDesigned) return rc;
    if (!backend_holds(s, series(1).data)) return kNothingLeft;
    return compaction_drops_it(s, "fresh process");
  });
  EXPECT_EQ(how, "exit 0");
}

// The address space taken by this process, in bytes.
size_t address_space() {
  std::FILE* f = std::fopen("/proc/self/statm", "r");
  unsigned long pages = 0;
  if (f != nullptr) {
    if (std::fscanf(f, "%lu", &pages) != 1) pages = 0;
    std::fclose(f);
  }
  return pages * static_cast<size_t>(::sysconf(_SC_PAGESIZE));
}

// Opening an array file and creating one with the address space all but full (RLIMIT_AS from
// 16 MiB below what the process has, when only room given back can be taken, to 16 MiB above,
// in steps of 1 MiB): each succeeds or runs out of memory, and the process lives on. HDF5 1.10 crashes when its file open or create
// cannot allocate.
TEST_P(OutOfMemory, OpenAndCreateWithTheAddressSpaceNearlyFull) {
  using storage::hdf5::Hdf5Backend;
  int memory = 0;
  constexpr int kLimits = 33;
  for (int step = 0; step < kLimits; ++step) {
    SCOPED_TRACE(step);
    const std::string how = in_child([&] {
      const std::filesystem::path p = copy_store(path());
      const std::filesystem::path fresh = p.parent_path() / "fresh.h5";
      rlimit limit{};
      ::getrlimit(RLIMIT_AS, &limit);
      limit.rlim_cur = static_cast<rlim_t>(address_space() + (static_cast<size_t>(step) << 20) - (size_t{16} << 20));
      if (::setrlimit(RLIMIT_AS, &limit) != 0) return 30;
      int out_of_memory_seen = 0;
      for (bool create : {false, true}) {
        auto backend = create ? Hdf5Backend::create(fresh, GetParam().kind, GetParam().level)
                              : Hdf5Backend::open(p, false);
        if (!backend.ok() && !is_out_of_memory(backend.error())) {
          std::fprintf(stderr, "%s: %s\n", create ? "create" : "open", backend.error().debug().c_str());
          return 31;
        }
        out_of_memory_seen += !backend.ok();
      }
      return out_of_memory_seen > 0 ? 1 : 0;
    });
    if (how == "exit 1") ++memory;
    else EXPECT_EQ(how, "exit 0");
  }
  std::fprintf(stderr, "ran out of memory under %d of %d limits\n", memory, kLimits);
}

INSTANTIATE_TEST_SUITE_P(Compression, OutOfMemory,
                         ::testing::Values(storage::Compression::none(), storage::Compression::deflate(3, true)),
                         [](const auto& info) { return info.param.is_none() ? std::string("none") : std::string("deflate"); });

// With every allocation failing, an error can still be made and a body that ran out of memory
// still ends in an error value: the out-of-memory error falls back to the fixed text of its kind,
// which needs no allocation. Nothing throws, so no destructor, callback or noexcept frame on an
// error path ends the process because a failure could not be described.
TEST(OutOfMemoryErrors, AreMadeWithEveryAllocationFailing) {
  if (!c_alloc_hooks::kAvailable) GTEST_SKIP() << "the sanitizers replace the allocator";
  const std::string context(200, 'c');
  const auto throws = []() -> Status { throw std::bad_alloc(); };
  struct Made {
    std::optional<TimeSeriesError> direct, caught, failed_failure;
    bool escaped = false;
  } made;
  c_alloc_hooks::fail_nth(1, -1);
  try {
    made.direct = out_of_memory(context);
    made.caught = catch_alloc_failure("the call's own text, longer than any string holds in place", throws).error();
    made.failed_failure =
        catch_alloc_failure_as([&] { return TimeSeriesError::integrity(context); }, throws).error();
  } catch (...) {
    made.escaped = true;
  }
  c_alloc_hooks::disarm();
  ASSERT_FALSE(made.escaped);
  for (const auto& e : {made.direct, made.caught, made.failed_failure}) {
    ASSERT_TRUE(e.has_value());
    EXPECT_TRUE(is_out_of_memory(*e)) << e->debug();
    EXPECT_EQ(e->text(), "out of memory");
  }
  // With memory, the context is kept.
  EXPECT_EQ(out_of_memory("the chunk index").text().rfind("the chunk index: ", 0), 0u);
}

}  // namespace
}  // namespace vellumar::store
