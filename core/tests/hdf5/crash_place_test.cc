// The allocation-failure tests count a crash as HDF5's own only where it happened in HDF5: a
// fault inside the C library that HDF5 called counts, one in our code (or in the C library that
// our code called) never does.
#include <gtest/gtest.h>
#include <hdf5.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <string>

#include "support/child.h"
#include "support/library_crash.h"
#include "support/temp_dir.h"

namespace vellumar::test_support {
namespace {

constexpr int kCountedAsHdf5 = 42;

// The classifier serves the allocation-failure tests, which the sanitizers' builds do not run:
// their allocators and interceptors stand where the C library's would.
#if defined(__SANITIZE_ADDRESS__)
#define SKIP_UNDER_SANITIZER() GTEST_SKIP() << "the sanitizer's allocator and interceptors replace the C library's"
#else
#define SKIP_UNDER_SANITIZER() (void)0
#endif

// A contiguous dataset of 1,000 doubles read into `into`.
int read_into(const std::string& path, void* into) {
  const hid_t file = H5Fcreate(path.c_str(), H5F_ACC_TRUNC, H5P_DEFAULT, H5P_DEFAULT);
  const hsize_t n = 1000;
  const hid_t space = H5Screate_simple(1, &n, nullptr);
  const hid_t ds = H5Dcreate2(file, "d", H5T_NATIVE_DOUBLE, space, H5P_DEFAULT, H5P_DEFAULT, H5P_DEFAULT);
  double values[1000] = {};
  if (H5Dwrite(ds, H5T_NATIVE_DOUBLE, H5S_ALL, H5S_ALL, H5P_DEFAULT, values) < 0) return 1;
  exit_on_library_crash(kCountedAsHdf5);
  return H5Dread(ds, H5T_NATIVE_DOUBLE, H5S_ALL, H5S_ALL, H5P_DEFAULT, into) < 0 ? 2 : 0;
}

TEST(CrashPlace, OnlyAFaultInsideHdf5CountsAsItsOwn) {
  SKIP_UNDER_SANITIZER();
  TempDir dir("crash-place");
  const std::string path = (dir.path() / "f.h5").string();
  // HDF5 copies the values into an address that is not mapped: the fault is in the C library's
  // memcpy, called by HDF5.
  EXPECT_EQ(in_child([&] { return read_into(path, reinterpret_cast<void*>(16)); }), "exit 42");
  // The same fault in the C library's memcpy, called by us.
  EXPECT_EQ(in_child([] {
              exit_on_library_crash(kCountedAsHdf5);
              static char source[64] = {1};
              void* volatile to = reinterpret_cast<void*>(16);
              std::memcpy(to, source, sizeof(source));
              return 0;
            }),
            "killed by signal Segmentation fault");
  // A fault in our own code.
  EXPECT_EQ(in_child([] {
              exit_on_library_crash(kCountedAsHdf5);
              int* volatile at = nullptr;
              return *at;
            }),
            "killed by signal Segmentation fault");
}

// A free whose block header lies on a page that is not mapped: the allocator faults reading it,
// as it does on list links that a block freed twice or a write past a block's end left garbage.
int free_unmapped_block() {
  void* volatile p = reinterpret_cast<void*>(0x10010);
  std::free(p);
  return 0;
}

TEST(CrashPlace, AFaultInsideTheAllocatorCountsAsHeapDamage) {
  SKIP_UNDER_SANITIZER();
  EXPECT_EQ(in_child([] {
              exit_on_heap_abort(kCountedAsHdf5);
              return free_unmapped_block();
            }),
            "exit 42");
  // While the damage is counted only during a call, a fault outside it stays a crash.
  static std::atomic<bool> in_call{false};
  EXPECT_EQ(in_child([] {
              exit_on_library_damage(kCountedAsHdf5, in_call);
              return free_unmapped_block();
            }),
            "killed by signal Segmentation fault");
  EXPECT_EQ(in_child([] {
              exit_on_library_damage(kCountedAsHdf5, in_call);
              in_call = true;
              return free_unmapped_block();
            }),
            "exit 42");
  // Only the handler that counts heap damage counts it.
  EXPECT_EQ(in_child([] {
              exit_on_library_crash(kCountedAsHdf5);
              return free_unmapped_block();
            }),
            "killed by signal Segmentation fault");
}

TEST(CrashPlace, AnAbortCountsAsHeapDamageOnlyInsideTheAllocator) {
  SKIP_UNDER_SANITIZER();
  // The C library's allocator aborts on a block it never handed out.
  EXPECT_EQ(in_child([] {
              exit_on_heap_abort(kCountedAsHdf5);
              static char not_from_the_heap[64];
              void* volatile p = not_from_the_heap + 16;
              std::free(p);
              return 0;
            }),
            "exit 42");
  EXPECT_EQ(in_child([] {
              exit_on_heap_abort(kCountedAsHdf5);
              std::abort();
              return 0;
            }),
            "killed by signal Aborted");
}

}  // namespace
}  // namespace vellumar::test_support
