// The HDF5 layer with one allocation failing at a time (each run in a child process): listing a
// group, opening a dataset for its first read and registering the array file's driver either
// succeed or report running out of memory, never damage, and work once memory is back.
#include "support/c_alloc_hooks.h"

#include <gtest/gtest.h>

#include <sys/wait.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "hdf5_test_util.h"
#include "storage/hdf5/decoded_cache.h"
#include "storage/hdf5/h5.h"
#include "storage/hdf5/h5_io.h"
#include "storage/hdf5/driver/journal_driver.h"
#include "support/child.h"
#include "support/library_crash.h"
#include "vellumar/storage/hdf5_start.h"

namespace vellumar::storage::hdf5 {
namespace {

using test_support::in_child;
using testing::fake_hash;
using testing::hourly;
using testing::ramp;
using testing::TempDir;

// How a run ended, as its child's exit code.
enum Run : int {
  kFailedForMemory = 0,
  kRanThrough = 1,   // the armed allocation was never reached
  kSucceeded = 2,    // it was reached and the call succeeded all the same
  kWrongResult = 3,  // the call succeeded with other values
  kWrongError = 4,   // the call failed with another error than running out of memory
  kNotAfter = 5,     // with memory back, the call did not succeed
  // With memory back, HDF5 1.10 opens no dataset: a property list it could not complete stays
  // broken until the process ends (the README names it). Counted, not failed.
  kLibraryBroken = 6,
};

// Whether `e` is HDF5's refusal to open datasets after one of its property lists could not be
// completed.
bool library_broken(const TimeSeriesError& e) {
  return is_out_of_memory(e) && e.message().find("can't find property in skip list") != std::string::npos;
}

// Runs `run(n)` in a child for n = 1, 2, ... until the armed allocation is no longer reached;
// each run must succeed or fail for memory. Returns how many runs failed for memory.
template <typename F>
int sweep(F&& run) {
  int memory = 0, library = 0;
  for (long n = 1; n < 5000; ++n) {
    const std::string how = in_child([&] { return run(n); });
    if (how == "exit " + std::to_string(kRanThrough)) {
      std::fprintf(stderr, "%ld allocations: %d ran out of memory, %d of them in HDF5's state or its exit\n", n - 1,
                   memory, library);
      return memory;
    }
    // HDF5 1.10 ends the process when an identifier cannot be registered (the README names it).
    const bool library_ended = how == "exit 255";
    if (how == "exit " + std::to_string(kFailedForMemory) || how == "exit " + std::to_string(kLibraryBroken) ||
        library_ended) {
      ++memory;
      library += how != "exit " + std::to_string(kFailedForMemory);
    } else if (how != "exit " + std::to_string(kSucceeded)) {
      ADD_FAILURE() << "allocation " << n << ": " << how;
      return memory;
    }
  }
  ADD_FAILURE() << "the call never ran through";
  return memory;
}

// The outcome of a call made while allocation n may fail, once memory is back.
template <typename T>
int outcome(long n, const Result<T>& r, bool fired, bool (*right)(const T&)) {
  if (!r.ok() && !is_out_of_memory(r.error())) {
    std::fprintf(stderr, "allocation %ld: %s\n", n, r.error().debug().c_str());
    return kWrongError;
  }
  if (r.ok() && !right(*r)) return kWrongResult;
  if (!fired) return kRanThrough;
  return r.ok() ? kSucceeded : kFailedForMemory;
}

constexpr int kMembers[] = {5, 20};  // links kept in the group's header, and in its heap

std::string member_name(int i) { return "member_with_a_long_name_" + std::to_string(i); }

// HDF5 cannot know why the callback that gathers the names failed: the listing puts its failed
// allocation on the error stack itself.
TEST(AllocationFailure, AListingThatRunsOutOfMemoryIsRunningOutOfMemory) {
  if (!c_alloc_hooks::kAvailable) GTEST_SKIP() << "the sanitizers replace the allocator";
  TempDir dir;
  for (int members : kMembers) {
    SCOPED_TRACE(members);
    const std::string path = dir.file("g" + std::to_string(members) + ".h5").string();
    {
      H5Lock lock;
      H5Id file(H5Fcreate(path.c_str(), H5F_ACC_EXCL, H5P_DEFAULT, H5P_DEFAULT));
      H5Id group(H5Gcreate2(file.get(), "g", H5P_DEFAULT, H5P_DEFAULT, H5P_DEFAULT));
      ASSERT_TRUE(group.valid());
      for (int i = 0; i < members; ++i) {
        H5Id sub(H5Gcreate2(group.get(), member_name(i).c_str(), H5P_DEFAULT, H5P_DEFAULT, H5P_DEFAULT));
        ASSERT_TRUE(sub.valid());
      }
    }
    static int wanted;
    wanted = members;
    const int memory = sweep([&](long n) -> int {
      H5Lock lock;
      H5Id file(H5Fopen(path.c_str(), H5F_ACC_RDONLY, H5P_DEFAULT));
      H5Id group(H5Gopen2(file.get(), "g", H5P_DEFAULT));
      if (!group.valid()) return kNotAfter;
      c_alloc_hooks::fail_nth(n);
      Result<std::vector<std::string>> names = group_members(group.get());
      const bool fired = c_alloc_hooks::disarm();
      const int how = outcome<std::vector<std::string>>(n, names, fired, [](const std::vector<std::string>& got) {
        return got.size() == static_cast<size_t>(wanted) && got.front() == member_name(0);
      });
      if (how != kFailedForMemory) return how;
      return group_members(group.get()).ok() ? kFailedForMemory : kNotAfter;
    });
    EXPECT_GT(memory, 0);
  }
}

// Memory that runs out runs out for every form of allocation: the aligned forms fail as malloc
// does, and work again once disarmed. (Called through pointers the compiler cannot see through,
// so that it keeps each allocation and its check.)
TEST(AllocationFailure, TheAlignedFormsOfAllocationFailToo) {
  if (!c_alloc_hooks::kAvailable) GTEST_SKIP() << "the sanitizers replace the allocator";
  int (*volatile posix_aligned)(void**, size_t, size_t) = posix_memalign;
  void* (*volatile aligned)(size_t, size_t) = aligned_alloc;
  void* p = nullptr;
  c_alloc_hooks::fail_from_nth(1);
  const int posix_result = posix_aligned(&p, 64, 256);
  void* a = aligned(64, 256);
  EXPECT_TRUE(c_alloc_hooks::disarm());
  EXPECT_EQ(posix_result, ENOMEM);
  EXPECT_EQ(a, nullptr);
  ASSERT_EQ(posix_aligned(&p, 64, 256), 0);
  a = aligned(64, 256);
  EXPECT_NE(a, nullptr);
  std::free(p);
  std::free(a);
}

// An allocation that fails inside a library call is counted as the library running out of memory
// even when nothing reports the failure (a caller that can do without the answer drops it): the
// dataset that was open during the call may be left half changed, and the backend opens its
// handles afresh once the count has moved. Each allocation of the call fails in turn, in a child;
// every run in which the failure fired must have moved the count.
TEST(AllocationFailure, AnAllocationFailureInsideADroppedLibraryCallIsCounted) {
  if (!c_alloc_hooks::kAvailable) GTEST_SKIP() << "the sanitizers replace the allocator";
  TempDir dir;
  const std::string path = dir.file("a.h5").string();
  {
    H5Lock lock;
    H5Id file(H5Fcreate(path.c_str(), H5F_ACC_EXCL, H5P_DEFAULT, H5P_DEFAULT));
    H5Id space(H5Screate_simple(1, std::array<hsize_t, 1>{64}.data(), nullptr));
    H5Id ds(H5Dcreate2(file.get(), "d", H5T_NATIVE_DOUBLE, space.get(), H5P_DEFAULT, H5P_DEFAULT, H5P_DEFAULT));
    ASSERT_TRUE(ds.valid());
  }
  enum : int { kCounted = 0, kNotFired = 1, kNotCounted = 2, kNoSetUp = 3 };
  int counted = 0;
  for (long n = 1; n < 1000; ++n) {
    const std::string how = in_child([&]() -> int {
      H5Id file, ds;
      {
        H5Lock open;
        file.reset(H5Fopen(path.c_str(), H5F_ACC_RDONLY, H5P_DEFAULT));
        ds.reset(H5Dopen2(file.get(), "d", H5P_DEFAULT));
      }
      if (!ds.valid()) return kNoSetUp;
      const uint64_t before = h5_memory_failures();
      bool fired = false;
      {
        // The call's own guard, the outermost one: what the call met is counted as it ends.
        H5Lock call;
        c_alloc_hooks::fail_nth(n);
        // What the dataset was created with, asked as the handle cache asks it: a failure only
        // makes the answer a guess, and is dropped.
        H5Id dcpl(H5Dget_create_plist(ds.get()));
        fired = c_alloc_hooks::disarm();
        H5Eclear2(H5E_DEFAULT);
      }
      if (!fired) return kNotFired;
      return h5_memory_failures() != before ? kCounted : kNotCounted;
    });
    if (how == "exit " + std::to_string(kNotFired)) break;
    ASSERT_EQ(how, "exit " + std::to_string(kCounted)) << "allocation " << n;
    ++counted;
  }
  EXPECT_GT(counted, 0);
}

// A dataset that cannot be opened for want of memory is there all the same: its first read runs
// out of memory, and the next one reads it.
TEST(AllocationFailure, ADatasetThatCannotBeOpenedForMemoryIsNotMissing) {
  if (!c_alloc_hooks::kAvailable) GTEST_SKIP() << "the sanitizers replace the allocator";
  TempDir dir;
  const auto path = dir.file("a.h5");
  static const ContentHash packed = fake_hash(1), standalone = fake_hash(2), warm_up = fake_hash(3);
  static const TypedArray column = ramp(1.0, {400}), cube = ramp(7.0, {40, 24, 3});
  {
    auto backend = Hdf5Backend::create(path, Compression::DeflateShuffle, 3);
    VELLUMAR_ASSERT_OK(backend);
    VELLUMAR_ASSERT_OK((*backend)->put_array(packed, column, hourly(), ArrayLayout::packed()));
    VELLUMAR_ASSERT_OK((*backend)->put_array(standalone, cube, hourly(), ArrayLayout::standalone()));
    VELLUMAR_ASSERT_OK((*backend)->put_array(warm_up, ramp(2.0, {500}), hourly(), ArrayLayout::packed()));
  }
  for (const ContentHash* hash : {&packed, &standalone}) {
    SCOPED_TRACE(hash == &packed ? "packed" : "standalone");
    static const TypedArray* wanted;
    wanted = hash == &packed ? &column : &cube;
    const int memory = sweep([&](long n) -> int {
      auto backend = Hdf5Backend::open(path, true);
      if (!backend.ok()) return kNotAfter;
      // A read of another deflated dataset first, so that what a thread sets up once (its first
      // C++ exception, its decompressor with glibc's thread-local destructor) is not what fails.
      if (!(*backend)->get_array(warm_up, Dtype::F64).ok()) return kNotAfter;
      c_alloc_hooks::fail_nth(n);
      Result<TypedArray> got = (*backend)->get_array(*hash, Dtype::F64);
      const bool fired = c_alloc_hooks::disarm();
      const int how = outcome<TypedArray>(n, got, fired, [](const TypedArray& a) { return a == *wanted; });
      if (how != kFailedForMemory) return how;
      Result<TypedArray> again = (*backend)->get_array(*hash, Dtype::F64);
      if (!again.ok() && library_broken(again.error())) return kLibraryBroken;
      if (!again.ok()) std::fprintf(stderr, "allocation %ld, then: %s\n", n, again.error().debug().c_str());
      return again.ok() && *again == *wanted ? kFailedForMemory : kNotAfter;
    });
    EXPECT_GT(memory, 0);
  }
}

// A write into a packed dataset that runs out of memory for good (every allocation from the n-th
// on failing until it returns) rolls the file back to its last flush, and may find no room to
// drop the library's state of the file then. Once memory is back, the backend never answers from
// that state: an array it says it holds reads back, after a flush, in this process and after a
// reopen, and so do the arrays flushed before.
TEST(AllocationFailure, AWriteThatRanOutOfMemoryIsNeverAnsweredFromTheStateItLeft) {
  if (!c_alloc_hooks::kAvailable) GTEST_SKIP() << "the sanitizers replace the allocator";
  TempDir dir;
  const auto path = dir.file("a.h5");
  static const TypedArray kept = ramp(1.0, {400}), added = ramp(9.0, {400});
  static const ContentHash kept_hash = fake_hash(1), added_hash = fake_hash(9);
  {
    auto backend = Hdf5Backend::create(path, Compression::DeflateShuffle, 3);
    VELLUMAR_ASSERT_OK(backend);
    VELLUMAR_ASSERT_OK((*backend)->put_array(kept_hash, kept, hourly(), ArrayLayout::packed()));
    VELLUMAR_ASSERT_OK((*backend)->flush());
  }
  static std::atomic<bool> in_put{false};
  const int memory = sweep([&](long n) -> int {
    // HDF5 1.10's own crashes while its allocations fail, and the heap its failure clean-ups
    // corrupt, found by the allocator during the failing write (an abort, or a fault inside
    // malloc or free, whoever calls it), are counted, not failed.
    test_support::exit_on_library_damage(kLibraryBroken, in_put);
    bool put_ok = false;
    {
      auto backend = Hdf5Backend::open(path, false);
      if (!backend.ok()) return kNotAfter;
      // A decoded copy of the dataset, which the write then files its column into.
      if (!(*backend)->get_array(kept_hash, Dtype::F64).ok()) return kNotAfter;
      in_put = true;
      c_alloc_hooks::fail_from_nth(n);
      Result<bool> put = (*backend)->put_array(added_hash, added, hourly(), ArrayLayout::packed());
      const bool fired = c_alloc_hooks::disarm();
      in_put = false;
      if (!fired) return kRanThrough;
      put_ok = put.ok();
      if (!put.ok() && !is_out_of_memory(put.error())) {
        std::fprintf(stderr, "allocation %ld: %s\n", n, put.error().debug().c_str());
        return kWrongError;
      }
      Result<bool> held = (*backend)->contains(added_hash);
      if (!held.ok()) return library_broken(held.error()) ? kLibraryBroken : kNotAfter;
      if (put.ok() && !*held) return kWrongResult;
      if (!(*backend)->flush().ok()) return kNotAfter;
      if (*held) {
        Result<TypedArray> got = (*backend)->get_array(added_hash, Dtype::F64);
        if (!got.ok()) std::fprintf(stderr, "allocation %ld: held, then: %s\n", n, got.error().debug().c_str());
        if (!got.ok() || *got != added) return kWrongResult;
      }
    }
    auto again = Hdf5Backend::open(path, true);
    if (!again.ok()) return kNotAfter;
    Result<TypedArray> old = (*again)->get_array(kept_hash, Dtype::F64);
    if (!old.ok() && library_broken(old.error())) return kLibraryBroken;
    if (!old.ok() || *old != kept) return kWrongResult;
    return put_ok ? kSucceeded : kFailedForMemory;
  });
  EXPECT_GT(memory, 0);
}

// A time axis short enough to live in its dataset's object header is written there as the
// dataset is flushed or closed. With a run of allocations failing from the n-th of its write on,
// the write succeeds or runs out of memory; once memory is back, the flush and a fresh open find
// the file sound, with the axis flushed before and, if its write returned, the new one.
TEST(AllocationFailure, ATimeAxisWrittenShortOfMemoryLeavesTheFileSound) {
  if (!c_alloc_hooks::kAvailable) GTEST_SKIP() << "the sanitizers replace the allocator";
  TempDir dir;
  const auto path = dir.file("a.h5");
  static std::vector<Instant> kept_axis, added_axis;
  for (int64_t i = 0; i < 100; ++i) {
    kept_axis.push_back(*Instant::from_millis(i * 3'600'000));
    added_axis.push_back(*Instant::from_millis(i * 60'000));
  }
  static const ContentHash kept_hash = timestamps_hash(kept_axis), added_hash = timestamps_hash(added_axis);
  {
    auto backend = Hdf5Backend::create(path, Compression::None, 0);
    VELLUMAR_ASSERT_OK(backend);
    VELLUMAR_ASSERT_OK((*backend)->put_timestamps(kept_hash, kept_axis));
    VELLUMAR_ASSERT_OK((*backend)->flush());
  }
  const int memory = sweep([&](long n) -> int {
    test_support::exit_on_library_crash(kLibraryBroken);
    bool put_ok = false;
    {
      auto backend = Hdf5Backend::open(path, false);
      if (!backend.ok()) return kNotAfter;
      c_alloc_hooks::fail_run(n, 10);
      Result<bool> put = (*backend)->put_timestamps(added_hash, added_axis);
      const bool fired = c_alloc_hooks::disarm();
      if (!fired) return kRanThrough;
      if (!put.ok() && !is_out_of_memory(put.error())) {
        std::fprintf(stderr, "allocation %ld: %s\n", n, put.error().debug().c_str());
        return kWrongError;
      }
      put_ok = put.ok();
      Status flushed = (*backend)->flush();
      if (!flushed.ok()) {
        std::fprintf(stderr, "allocation %ld, then the flush: %s\n", n, flushed.error().debug().c_str());
        return library_broken(flushed.error()) ? kLibraryBroken : kNotAfter;
      }
    }
    auto again = Hdf5Backend::open(path, true);
    if (!again.ok()) {
      std::fprintf(stderr, "allocation %ld, then a fresh open: %s\n", n, again.error().debug().c_str());
      return library_broken(again.error()) ? kLibraryBroken : kNotAfter;
    }
    for (const auto& [hash, axis] : {std::pair{kept_hash, &kept_axis}, std::pair{added_hash, &added_axis}}) {
      if (hash == added_hash && !put_ok) continue;
      Result<std::vector<Instant>> got = (*again)->get_timestamps(hash);
      if (!got.ok() && library_broken(got.error())) return kLibraryBroken;
      if (!got.ok()) std::fprintf(stderr, "allocation %ld, then a read: %s\n", n, got.error().debug().c_str());
      if (!got.ok() || *got != *axis) return kWrongResult;
    }
    return put_ok ? kSucceeded : kFailedForMemory;
  });
  EXPECT_GT(memory, 0);
}

// Registers the array file's driver in a process whose library has started, with allocation n
// of the registration failing; then creates an array file. Ends the process: with kRanThrough
// once the failure no longer falls in the registration.
[[noreturn]] void register_with_failure(long n) {
  int how = kRanThrough;
  {
    TempDir dir;
    { H5Lock started; }
    c_alloc_hooks::fail_nth(n);
    Status st = start_library();
    const bool fired = c_alloc_hooks::disarm();
    const std::string text = st.ok() ? std::string() : st.error().message();
    const bool in_registration = text.find("H5FDregister") != std::string::npos ||
                                 text.find("register the array file driver") != std::string::npos ||
                                 text.find("install the array file driver") != std::string::npos;
    if (!fired) {
      how = kRanThrough;
    } else if (!st.ok() && !is_out_of_memory(st.error())) {
      std::fprintf(stderr, "allocation %ld: %s\n", n, st.error().debug().c_str());
      how = kWrongError;
    } else if (!st.ok() && !in_registration) {
      how = kRanThrough;  // past the registration
    } else {
      auto backend = Hdf5Backend::create(dir.file("a.h5"), Compression::None, 0);
      if (!backend.ok()) std::fprintf(stderr, "allocation %ld, then: %s\n", n, backend.error().debug().c_str());
      how = !backend.ok() ? kNotAfter : st.ok() ? kSucceeded : kFailedForMemory;
    }
  }
  std::exit(how);
}

// The file driver's state of a thread, looked at first on a thread with no memory left: there
// is none, and the process goes on. A thread-local object with a destructor would have the C
// library register the destructor here, and end the process when it cannot.
TEST(AllocationFailure, AThreadsFirstLookAtTheDriversStateWithNoMemoryLeftFindsNone) {
  if (!c_alloc_hooks::kAvailable) GTEST_SKIP() << "the sanitizers replace the allocator";
  const std::string how = in_child([] {
    bool none = false;
    std::thread([&] {
      c_alloc_hooks::fail_from_size(1);
      none = !take_journal_refusal().has_value();
      c_alloc_hooks::disarm();
    }).join();
    return none ? 0 : 1;
  });
  EXPECT_EQ(how, "exit 0");
}

// A backend dropped with no memory left in a process that has read nothing (no decoded copy was
// ever cached): its destructor allocates nothing, so the process goes on.
TEST(AllocationFailure, ABackendDroppedWithNoMemoryLeftEndsNothing) {
  if (!c_alloc_hooks::kAvailable) GTEST_SKIP() << "the sanitizers replace the allocator";
  if (DecodedCache::made() != nullptr) GTEST_SKIP() << "an earlier test of this process made the cache";
  TempDir dir;
  const std::string path = dir.file("a.h5").string();
  // Made in a child of its own, so that this process drops no backend.
  ASSERT_EQ(in_child([&] { return Hdf5Backend::create(path, Compression::DeflateShuffle, 1).ok() ? 0 : 1; }), "exit 0");
  const std::string how = in_child([&] {
    auto b = Hdf5Backend::open(path, true);
    if (!b.ok()) return 2;
    c_alloc_hooks::fail_from_size(1);
    b->reset();
    c_alloc_hooks::disarm();
    return 0;
  });
  EXPECT_EQ(how, "exit 0");
}

// The driver is registered with the first array file a process opens or creates. A registration
// that runs out of memory is running out of memory, and the next open registers it again. Each
// run needs a process whose driver is not registered yet: a fresh one, as death tests make.
TEST(AllocationFailureDeathTest, ARegistrationThatRunsOutOfMemoryIsTriedAgain) {
  if (!c_alloc_hooks::kAvailable) GTEST_SKIP() << "the sanitizers replace the allocator";
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  int memory = 0;
  long last = 0;
  for (long n = 1; n < 100; ++n) {
    int code = -1;
    EXPECT_EXIT(register_with_failure(n),
                [&code](int status) {
                  code = WIFEXITED(status) ? WEXITSTATUS(status) : 100 + WTERMSIG(status);
                  return code == kFailedForMemory || code == kSucceeded || code == kRanThrough;
                },
                "")
        << "allocation " << n << " ended with " << code;
    // A re-run of this test in the child of a later run skips the earlier runs: no code.
    if (code == -1) continue;
    if (code == kFailedForMemory) ++memory;
    if (code != kFailedForMemory && code != kSucceeded) break;
    last = n;
  }
  std::fprintf(stderr, "%d of the first %ld allocations ran out of memory in the registration\n", memory, last);
  EXPECT_GT(memory, 0);
}

}  // namespace
}  // namespace vellumar::storage::hdf5
