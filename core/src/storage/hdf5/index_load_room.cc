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

// The pieces the C library's allocator is asked for when the heap stands in for address space:
// larger than any allocation HDF5 1.10 cannot fail safely (the largest, a dataset's chunk cache
// table of 8,209 slots, takes 64 KiB) and below the allocator's least threshold for serving a
// request by a mapping of its own (128 KiB), so that each is taken from the heap as the library's
// own allocations would be.
constexpr size_t kHeapPieceBytes = size_t{96} << 10;
// The most the heap is asked for: a walk over a larger index needs fresh address space.
constexpr uint64_t kMostFromHeap = uint64_t{256} << 20;

// Whether `bytes` of address space can be mapped now. Nothing is committed.
bool address_space_has_room(uint64_t bytes) {
  if (bytes > std::numeric_limits<size_t>::max()) return false;
  void* p = ::mmap(nullptr, static_cast<size_t>(bytes), PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (p == MAP_FAILED) return false;
  ::munmap(p, static_cast<size_t>(bytes));
  return true;
}

// Whether the C library's allocator gives `bytes` now, in pieces of kHeapPieceBytes: memory it
// holds free (a process that made and dropped many small arrays keeps hundreds of MiB free in
// its heap while its address space is near the limit) serves the library's allocations as well
// as fresh address space does. Every piece is given back before this returns; the pieces are
// chained through their own first bytes, so nothing else is allocated.
bool heap_has_room(uint64_t bytes) {
  if (bytes > kMostFromHeap) return false;
  const uint64_t pieces = bytes / kHeapPieceBytes + (bytes % kHeapPieceBytes != 0 ? 1 : 0);
  void* chain = nullptr;
  uint64_t got = 0;
  for (; got < pieces; ++got) {
    void* piece = std::malloc(kHeapPieceBytes);
    if (piece == nullptr) break;
    *static_cast<void**>(piece) = chain;
    chain = piece;
  }
  while (chain != nullptr) {
    void* next = *static_cast<void**>(chain);
    std::free(chain);
    chain = next;
  }
  return got == pieces;
}

// Whether `bytes` are there for the library: free address space, or free memory in the heap.
bool room_for(uint64_t bytes) { return address_space_has_room(bytes) || heap_has_room(bytes); }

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
// Once a limit was seen, the rooms look at the address space itself, which shows room under any
// limit or none, and the limit is not looked at again: one lifted later costs those looks, one
// set later is seen by the next outermost room. Guarded by the HDF5 lock.
bool address_space_limited() {
  static bool seen = false;
  if (!seen) {
    rlimit limit{};
    seen = ::getrlimit(RLIMIT_AS, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY;
  }
  return seen;
}

// The mapped reserve, or null, and how many rooms are open. Guarded by the HDF5 lock.
void* g_reserve = nullptr;
int g_open_rooms = 0;
// Whether the outermost open room found the address space limited.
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

// Gives the reserve back to the system; whether there was one to give.
bool give_back_reserve() {
  if (g_reserve == nullptr) return false;
  ::munmap(g_reserve, kReserveBytes);
  g_reserve = nullptr;
  return true;
}

// Whether a room opened inside the outermost one has `bytes` left for the library: free address
// space or free heap, with the reserve given back first when they are short and the outermost
// room kept it.
bool room_left_for(uint64_t bytes) { return room_for(bytes) || (give_back_reserve() && room_for(bytes)); }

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
    // What is left of the outermost room is looked at.
    held_ = room_left_for(std::max<uint64_t>(free_beside, kReserveBytes));
    return;
  }
  // With the reserve's room and `free_beside` free beside it, the library finds what giving the
  // reserve back would give it, and the reserve stays for the next call.
  if (g_reserve != nullptr && address_space_has_room(kReserveBytes + free_beside)) {
    held_ = true;
    return;
  }
  // Otherwise the reserve is given back, and what more the call needs must be free beside it in
  // the address space or in the heap; without a reserve the heap stands in for it too.
  const bool reserve = map_reserve();
  const uint64_t need = reserve ? free_beside : kReserveBytes + free_beside;
  const auto free_enough = [&] { return need == 0 || room_for(need); };
  held_ = free_enough() || (give_up != nullptr && (give_up(), free_enough()));
  if (held_) give_back_reserve();
}

IndexLoadRoom::IndexLoadRoom(hid_t ds, uint64_t chunks) : IndexLoadRoom() {
  const uint64_t want = bytes_for(index_entries(ds, chunks));
  if (held_ && want > kReserveBytes) held_ = room_left_for(want);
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
