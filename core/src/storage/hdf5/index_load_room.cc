#include "storage/hdf5/index_load_room.h"

#include <sys/mman.h>
#include <sys/resource.h>

#include <algorithm>
#include <cstddef>
#include <cstdlib>
#include <limits>

#include "storage/hdf5/h5.h"

namespace vellumar::storage::hdf5 {

namespace {

// Room for the nodes of a walk: a node of a chunk index with its keys, child addresses and the
// cache's image of it takes a few KiB, and the metadata cache holds a few MiB of them at most.
constexpr size_t kReserveBytes = size_t{8} << 20;

// What HDF5 1.10 allocates in one piece when it opens or creates a file: twice its metadata
// cache's size.
constexpr size_t kFileOpenBytes = size_t{2} << 20;

// What the walk over one chunk-index entry takes at most: its share of a node with its key and
// child address as loaded, and of the free lists HDF5 keeps their pieces on after the walk
// (measured: 30,000 entries of a two-dimensional index take about 10 MiB).
constexpr uint64_t kBytesPerEntry = 512;

// The least an entry of a chunk index takes in the file (a key of a chunk size, a filter mask
// and two offsets, and a child address): the file's size bounds how many entries its index can
// hold, whatever extent it states.
constexpr uint64_t kLeastEntryBytesOnDisk = 32;

// Whether `bytes` of address space can be mapped now. Nothing is committed.
bool address_space_has_room(uint64_t bytes) {
  if (bytes > std::numeric_limits<size_t>::max()) return false;
  void* p = ::mmap(nullptr, static_cast<size_t>(bytes), PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (p == MAP_FAILED) return false;
  ::munmap(p, static_cast<size_t>(bytes));
  return true;
}

// How many entries the chunk index of `ds` can hold: `chunks`, or fewer when its file is too
// small to hold that many.
uint64_t index_entries(hid_t ds, uint64_t chunks) {
  H5Id file(H5Iget_file_id(ds));
  hsize_t size = 0;
  if (file.valid() && H5Fget_filesize(file.get(), &size) >= 0) return std::min<uint64_t>(chunks, size / kLeastEntryBytesOnDisk);
  H5Eclear2(H5E_DEFAULT);
  return chunks;
}

// Whether the address space has a limit (RLIMIT_AS). Without one, a 64-bit process does not run
// out of address space, and an allocation fails for other reasons (a commit limit), which a
// reserve that commits nothing cannot answer: the reserve is then neither given back nor taken.
bool address_space_limited() {
  rlimit limit{};
  return ::getrlimit(RLIMIT_AS, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY;
}

// The mapped reserve, or null, and how many rooms are open. Guarded by the HDF5 lock.
void* g_reserve = nullptr;
int g_open_rooms = 0;
// Whether the outermost open room found the address space limited, and gave the reserve back.
bool g_keeping = false;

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

IndexLoadRoom::IndexLoadRoom() : IndexLoadRoom(0, nullptr) {}

IndexLoadRoom::IndexLoadRoom(ForCall, void (*give_up)()) : IndexLoadRoom(kReserveBytes, give_up) {}

IndexLoadRoom::IndexLoadRoom(uint64_t free_beside, void (*give_up)()) : held_(false) {
  if (g_open_rooms++ == 0) g_keeping = address_space_limited();
  if (!g_keeping) {
    // Nothing to keep: every call of the process finds the room it needs.
    held_ = true;
    return;
  }
  if (g_open_rooms > 1) {
    // The outermost room gave the reserve back already: what is left of its room is looked at.
    held_ = address_space_has_room(std::max<uint64_t>(free_beside, kReserveBytes));
    return;
  }
  const auto free_enough = [&] { return free_beside == 0 || address_space_has_room(free_beside); };
  held_ = map_reserve() && (free_enough() || (give_up != nullptr && (give_up(), free_enough())));
  if (held_) {
    ::munmap(g_reserve, kReserveBytes);
    g_reserve = nullptr;
  }
}

IndexLoadRoom::IndexLoadRoom(hid_t ds, uint64_t chunks) : IndexLoadRoom() {
  const uint64_t want = bytes_for(index_entries(ds, chunks));
  if (held_ && want > kReserveBytes) held_ = address_space_has_room(want);
}

uint64_t IndexLoadRoom::bytes_for(uint64_t entries) {
  const uint64_t bytes = entries > std::numeric_limits<uint64_t>::max() / kBytesPerEntry
                             ? std::numeric_limits<uint64_t>::max()
                             : entries * kBytesPerEntry;
  return std::max<uint64_t>(bytes, kReserveBytes);
}

IndexLoadRoom::~IndexLoadRoom() {
  if (--g_open_rooms == 0) (void)map_reserve();
}

void IndexLoadRoom::keep() {
  if (g_open_rooms == 0) (void)map_reserve();
}

bool IndexLoadRoom::room_for_file() {
  // Kept in a volatile so that the allocation is made.
  static void* volatile probe = nullptr;
  probe = std::malloc(kFileOpenBytes);
  if (probe == nullptr) return false;
  std::free(probe);
  probe = nullptr;
  return true;
}

// The start-up itself takes a few hundred KiB (measured under an address-space limit: it crashed
// within 300 KiB of the least that loads the module); the reserve's room covers it.
bool IndexLoadRoom::room_to_start() { return address_space_has_room(kReserveBytes + kFileOpenBytes); }

}  // namespace vellumar::storage::hdf5
