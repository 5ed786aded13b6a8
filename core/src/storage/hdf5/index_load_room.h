// IndexLoadRoom: room in the address space kept for HDF5's own allocations. HDF5 1.10 cannot
// fail an allocation safely in many places: the clean-up of a v1 B-tree node whose key or child
// buffer could not be allocated frees pointers that were never set; a dataset open whose chunk
// cache table could not be allocated frees what it still holds, and the C library's allocator
// later finds its heap corrupt; a property list copy that fails part way frees names its class
// still holds. When the address space is what runs out (a limit on it, a 32-bit process), such
// an allocation fails only if the library is called with the space all but full. So the library
// is only called with room for it: a reserve mapped while memory is plentiful stays mapped while
// the address space has its room free beside it, and is given back to the system for a call of
// the array backend (or an open, a create, a walk over a chunk index) that finds less, and taken
// again after it; with no room for the call, it runs out of memory before the library is
// touched. Memory the C library's allocator holds free counts as room too: each of those
// allocations is small, and a heap that a process's dropped arrays left free serves them as fresh
// address space would. A walk over a larger index first makes sure there is room for all of its
// nodes. Without a limit on the address space (RLIMIT_AS) a 64-bit process does not run out of
// it, and there is no reserve to give back: a room then costs one look at the limit. A read that
// the decoded copies answer calls no HDF5 and opens no room.
#pragma once

#include <hdf5.h>

#include <cstdint>

namespace vellumar::storage::hdf5 {

// While alive, the allocations of the calls made meanwhile find the reserve's room free: beside
// the reserve, or where the reserve was, given back. `held()` is false when memory is too short
// for that: the caller then makes no such call and reports running out of memory. Rooms nest:
// the outermost gives the reserve back if it must and takes it again when it ends; one inside it
// holds only when the address space or the heap still has the reserve's room free (the reserve,
// still kept, given back first when they have not). Construct and destroy only under the HDF5
// lock (H5Lock), which guards the reserve.
class IndexLoadRoom {
 public:
  // Room for a file open or create, or a walk over a small index: the reserve.
  IndexLoadRoom();
  // Room for a call of the array backend: the reserve, and as much again free beside it when
  // the call begins, so that what the call allocates for itself (its result, a decoded copy)
  // leaves the library room. When that much is not free, `give_up` (if given) releases what the
  // process keeps that it can do without, and memory is looked at once more; `held()` is false
  // when there is still too little.
  struct ForCall {};
  IndexLoadRoom(ForCall, void (*give_up)());
  // Room for a walk over the whole chunk index of dataset `ds`, whose extent covers `chunks`
  // chunks: the reserve, or more for a larger index. `held()` is false when the address space
  // and the heap have less room than that left.
  IndexLoadRoom(hid_t ds, uint64_t chunks);
  ~IndexLoadRoom();
  IndexLoadRoom(const IndexLoadRoom&) = delete;
  IndexLoadRoom& operator=(const IndexLoadRoom&) = delete;

  bool held() const { return held_; }

  // Whether memory can give what HDF5 1.10 allocates in one piece when it opens or creates a
  // file (its metadata cache, most of a MiB): it crashes when that allocation fails, so a file
  // is opened or created only when this is true, and running out of memory reported otherwise.
  static bool room_for_file();

  // Whether the address space has room for the library's own start-up, with the reserve and a
  // file create after it: HDF5 1.10 cannot fail its start-up safely either. Needs no lock.
  static bool room_to_start();

  // Maps the reserve if it is not mapped yet and no room is open (best effort): a backend that
  // opens takes it while memory is still plentiful. Under the HDF5 lock.
  static void keep();

  // The room a walk over a chunk index of `entries` entries takes: its nodes, with their keys and
  // child addresses, in the metadata cache, and HDF5's free lists of their pieces.
  static uint64_t bytes_for(uint64_t entries);

 private:
  // The reserve's room and `free_beside` bytes more: free beside the reserve, or else found free
  // in the address space or the heap once the reserve is given back, after `give_up` if they
  // were not.
  IndexLoadRoom(uint64_t free_beside, void (*give_up)());

  bool held_;
};

}  // namespace vellumar::storage::hdf5
