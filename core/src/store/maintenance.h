// StoreMaintenance: the store's saves and compaction through a chosen FileOps seam. The public
// Store methods use the local file system; tests pass a double that fails or stops the process
// at a given file step.
#pragma once

#include <filesystem>

#include "store/file_ops.h"
#include "vellumar/store/store.h"

namespace vellumar::store {

class StoreMaintenance {
 public:
  static Status persist_to(Store& store, FileOps& ops, const std::filesystem::path& dest);
  static Status persist_catalog(Store& store, FileOps& ops);
  static Status persist_arrays_to(Store& store, FileOps& ops, const std::filesystem::path& dest);
  static Result<CompactStats> compact(Store& store, FileOps& ops);
};

}  // namespace vellumar::store
