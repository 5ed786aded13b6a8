/*
 * Starts the HDF5 library, hashing and SQLite in turn, stopping at the first failure, then calls
 * DecodedCache::process() inside catch_alloc_failure so that running out of memory there becomes a
 * Status.
 */
#include "vellumar/store/library_start.h"

#include <sqlite3.h>

#include "storage/hdf5/decoded_cache.h"
#include "vellumar/hash.h"
#include "vellumar/storage/hdf5_start.h"

namespace vellumar::store {

Status start_libraries() {
  VELLUMAR_RETURN_IF_ERROR(storage::hdf5::start_library());
  VELLUMAR_RETURN_IF_ERROR(start_hashing());
  // Any result other than SQLITE_OK is reported as out of memory.
  if (sqlite3_initialize() != SQLITE_OK) return out_of_memory("sqlite: not enough memory to start the library");
  return catch_alloc_failure("not enough memory for the cache of decoded datasets", []() -> Status {
    (void)storage::hdf5::DecodedCache::process();
    return {};
  });
}

}  // namespace vellumar::store
