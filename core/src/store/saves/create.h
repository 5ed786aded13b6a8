// Creating file stores through a chosen FileOps seam (the public Engine::create_* use the
// local file system); tests pass a double that fails or stops at a given step.
#pragma once

#include <filesystem>
#include <memory>

#include "store/engine.h"
#include "store/files/file_ops.h"

namespace vellumar::store {

// A new pair of files at `path`. With `replace` an existing store there is replaced, else it
// is refused with StoreExists.
Result<Engine> create_file_store(FileOps& ops, const std::filesystem::path& path, storage::Compression compression,
                                 CatalogMode catalog, bool replace);
// The same, the store on the heap (see Engine::create_with_catalog).
Result<std::unique_ptr<Engine>> create_held_file_store(FileOps& ops, const std::filesystem::path& path,
                                                       storage::Compression compression, CatalogMode catalog,
                                                       bool replace);

}  // namespace vellumar::store
