// A function handed to HDF5 that runs out of memory: the exception must not unwind through the
// library's C frames, which would keep its API lock held, so that every later call of the process,
// from any thread, waits for ever. Each case runs in a forked child with a time limit.
#include "support/c_alloc_hooks.h"

#include <gtest/gtest.h>

#include <hdf5.h>

#include <new>
#include <string>
#include <thread>

#include "storage/hdf5/h5.h"
#include "support/child.h"

namespace vellumar::storage::hdf5 {
namespace {

using test_support::in_child;

// Whether another thread gets through a library call.
bool library_usable_from_another_thread() {
  bool ok = false;
  std::thread other([&] {
    H5Lock lock;
    H5Id plist(H5Pcreate(H5P_FILE_ACCESS));
    ok = plist.valid();
  });
  other.join();
  return ok;
}

// A failed call leaves entries on the error stack; the walk that reads them runs with every
// allocation failing.
int walk_without_memory() {
  {
    H5Lock lock;
    H5Id file(H5Fopen("/nonexistent/vellumar-error-walk.h5", H5F_ACC_RDONLY, H5P_DEFAULT));
    if (file.valid()) return 2;
  }
  c_alloc_hooks::fail_from_nth(1);
  try {
    (void)h5_error_text("the walk ran out of memory");
  } catch (const std::bad_alloc&) {
    // Our own frames may give up for memory; the library's must not be unwound.
  }
  if (!c_alloc_hooks::disarm()) return 3;
  return library_usable_from_another_thread() ? 0 : 1;
}

TEST(ErrorWalk, RunningOutOfMemoryLeavesTheLibraryUsableFromAnotherThread) {
  if (!c_alloc_hooks::kAvailable) GTEST_SKIP() << "the sanitizers replace the allocator";
  EXPECT_EQ(in_child(walk_without_memory, 20), "exit 0");
}

}  // namespace
}  // namespace vellumar::storage::hdf5
