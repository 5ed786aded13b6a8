// HDF5 1.10 retries an allocation of its free lists that failed (H5FL__malloc) after it
// garbage-collected every free list, and the collection frees the list node of any block size
// with no block out, among them the node that H5FL_blk_malloc has just made for the block it is
// allocating: once the retry succeeds, H5FL_blk_malloc counts the block in that freed node. That
// write into freed memory corrupts the C library's heap wherever the node's memory was given out
// again or merged with its neighbours, which the heap's layout decides, and a later malloc or
// free of anyone aborts or faults. The library calls its collection through its symbol table, so
// the definition here takes its place: during the calls of this process a failed allocation of
// the free lists is tried once more as it is, without the collection, and the free lists give
// their blocks back to the C library at the limits the library keeps for them. Only while the
// library starts or is closed again after it could not does its own collection run, as its close
// needs.
//
// This file is compiled into each Python module itself as well as into the array-file library,
// since a module hides what it takes from static libraries: the definition must be one the
// module exports for the library to find it.
#include <dlfcn.h>
#include <hdf5.h>

#include <atomic>

#include "storage/hdf5/h5.h"

namespace vellumar::storage::hdf5 {

namespace {

using Collection = herr_t (*)();
Collection g_library_collection = nullptr;
std::atomic<bool> g_collection_allowed{false};

}  // namespace

void allow_free_list_collection(bool allowed) noexcept {
  // Found once, while the library is started, before anything of it is in use.
  static const Collection found = reinterpret_cast<Collection>(::dlsym(RTLD_NEXT, "H5FL_garbage_coll"));
  g_library_collection = found;
  g_collection_allowed.store(allowed);
}

}  // namespace vellumar::storage::hdf5

extern "C" __attribute__((visibility("default"))) herr_t H5FL_garbage_coll(void) {
  using namespace vellumar::storage::hdf5;
  if (g_collection_allowed.load() && g_library_collection != nullptr) return g_library_collection();
  return 0;
}
