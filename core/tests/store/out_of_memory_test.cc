// Running out of memory in the middle of a store's calls (the C library's allocations, so HDF5's
// and SQLite's too, fail): the call either succeeds or reports running out of memory, never
// damage or another error, and afterwards the same handle reads its series and takes new ones.
// Each case runs in a forked child, so a crash shows as one.
//
// The suite fails every allocation of a data buffer's size. The sweeps that fail each single
// allocation in turn are disabled: HDF5 1.10 does not survive every one of them (a property list
// that could not allocate stays broken for the process, an identifier that could not be
// registered ends the process), so they are a tool for looking (tools/oom-sweep.sh).
#define VELLUMAR_DEFINE_C_ALLOC_HOOKS
#include "support/c_alloc_hooks.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>

#include "series_fixtures.h"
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

// Arms the failure of run `n`: the n-th allocation from now, or (n < 0) every allocation of
// -n bytes or more.
void arm(long n) {
  if (n > 0) c_alloc_hooks::fail_nth(n);
  else c_alloc_hooks::fail_from_size(static_cast<size_t>(-n));
}

int run_case(const std::filesystem::path& original, long n, const Call& call) {
  // Each run changes a copy of its own.
  namespace fs = std::filesystem;
  const fs::path dir = original.parent_path() / "run";
  fs::remove_all(dir);
  fs::create_directory(dir);
  for (const auto& e : fs::directory_iterator(original.parent_path())) {
    if (e.path().filename().string().rfind(original.filename().string(), 0) == 0) {
      fs::copy_file(e.path(), dir / e.path().filename());
    }
  }
  const fs::path p = dir / original.filename();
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

// Sweeps the failure over the allocations of `call`; returns how many runs failed for memory.
int sweep(const std::filesystem::path& p, const Call& call) {
  int failures = 0;
  for (long n = 1; n < 20000; n += every()) {
    const std::string how = in_child([&] { return run_case(p, n, call); });
    if (how == "exit " + std::to_string(kRanThrough)) return failures;
    if (how == "exit " + std::to_string(kFailedForMemory)) {
      ++failures;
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

INSTANTIATE_TEST_SUITE_P(Compression, OutOfMemory,
                         ::testing::Values(storage::Compression::none(), storage::Compression::deflate(3, true)),
                         [](const auto& info) { return info.param.is_none() ? std::string("none") : std::string("deflate"); });

}  // namespace
}  // namespace vellumar::store
