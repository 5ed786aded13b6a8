#include "storage/hdf5/index_load_room.h"

#include <sys/mman.h>

#include <cstddef>
#include <cstdlib>

namespace vellumar::storage::hdf5 {

namespace {

// Room for the nodes of a walk: a node of a chunk index with its keys, child addresses and the
// cache's image of it takes a few KiB, and the metadata cache holds a few MiB of them at most.
constexpr size_t kReserveBytes = size_t{8} << 20;

// The mapped reserve, or null. Guarded by the HDF5 lock.
void* g_reserve = nullptr;

// Maps the reserve; false when the address space has no room for it. No access is allowed and
// no memory is committed: it only holds its room.
bool map_reserve() {
  if (g_reserve != nullptr) return true;
  void* p = ::mmap(nullptr, kReserveBytes, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (p == MAP_FAILED) return false;
  g_reserve = p;
  return true;
}

}  // namespace

IndexLoadRoom::IndexLoadRoom() : held_(map_reserve()) {
  if (held_) {
    ::munmap(g_reserve, kReserveBytes);
    g_reserve = nullptr;
  }
}

IndexLoadRoom::~IndexLoadRoom() { (void)map_reserve(); }

void IndexLoadRoom::keep() { (void)map_reserve(); }

bool IndexLoadRoom::room_for_file() {
  // Twice the cache's size; kept in a volatile so that the allocation is made.
  constexpr size_t kFileOpenBytes = size_t{2} << 20;
  static void* volatile probe = nullptr;
  probe = std::malloc(kFileOpenBytes);
  if (probe == nullptr) return false;
  std::free(probe);
  probe = nullptr;
  return true;
}

}  // namespace vellumar::storage::hdf5
