// The room a call of the array backend needs for HDF5's allocations under an address-space limit:
// free address space counts, and so does memory the C library's allocator holds free in its heap.
#include <gtest/gtest.h>

#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "support/child.h"
#include "storage/hdf5/h5.h"
#include "storage/hdf5/index_load_room.h"

namespace vellumar::storage::hdf5 {
namespace {

using test_support::in_child;

[[maybe_unused]] uint64_t address_space_in_use() {  // unused where the sanitizers skip its test
  std::ifstream statm("/proc/self/statm");
  uint64_t pages = 0;
  statm >> pages;
  return pages * static_cast<uint64_t>(::sysconf(_SC_PAGE_SIZE));
}

[[maybe_unused]] bool mappable(size_t bytes) {
  void* p = ::mmap(nullptr, bytes, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (p == MAP_FAILED) return false;
  ::munmap(p, bytes);
  return true;
}

// What the process has left when the call begins.
enum class Left {
  AddressSpace,      // a limit far above use
  FreeHeap,          // the limit filled with small blocks, all but every 64th freed again
  Nothing,           // the limit filled with small blocks, all kept
};

// In a child that has mapped the reserve, under a limit 256 MiB above its use: whether a room
// for a backend call holds (exit 0) or not (exit 1); exit 2 when the address space was not full
// where it should be.
[[maybe_unused]] int room_for_a_call(Left left) {
  {
    H5Lock lock;
    IndexLoadRoom::keep();
  }
  constexpr size_t kBlock = size_t{32} << 10;
  std::vector<void*> blocks;
  blocks.reserve(size_t{32} << 10);
  rlimit limit{};
  ::getrlimit(RLIMIT_AS, &limit);
  limit.rlim_cur = static_cast<rlim_t>(address_space_in_use() + (left == Left::AddressSpace ? uint64_t{1} << 40 : uint64_t{256} << 20));
  if (::setrlimit(RLIMIT_AS, &limit) != 0) return 3;
  if (left != Left::AddressSpace) {
    while (blocks.size() < blocks.capacity()) {
      void* p = std::malloc(kBlock);
      if (p == nullptr) break;
      blocks.push_back(p);
    }
    if (mappable(size_t{1} << 20)) return 2;
    if (left == Left::FreeHeap) {
      for (size_t i = 0; i < blocks.size(); ++i) {
        if (i % 64 != 0) std::free(blocks[i]);
      }
    }
  }
  H5Lock lock;
  IndexLoadRoom room(IndexLoadRoom::ForCall{}, nullptr);
  return room.held() ? 0 : 1;
}

TEST(IndexLoadRoom, MemoryTheHeapHoldsFreeIsRoomForACallUnderALimit) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the sanitizer reserves more address space than any limit here leaves";
#else
  const struct {
    Left left;
    const char* ends;
  } cases[] = {
      {Left::AddressSpace, "exit 0"},
      // No fresh address space, but about 250 MiB free in the heap, in runs of 2 MiB: a process
      // that made and dropped many small arrays.
      {Left::FreeHeap, "exit 0"},
      // Neither: the call runs out of memory before the library is touched.
      {Left::Nothing, "exit 1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.left));
    EXPECT_EQ(in_child([&] { return room_for_a_call(c.left); }, 60), c.ends);
  }
#endif
}

}  // namespace
}  // namespace vellumar::storage::hdf5
