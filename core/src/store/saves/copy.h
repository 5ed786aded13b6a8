// Copying a store through a chosen FileOps seam (Engine::open_copy uses the local file system).
#pragma once

#include <filesystem>
#include <memory>

#include "store/engine.h"
#include "store/files/file_ops.h"

namespace vellumar::store {

Result<Engine> open_copy_with(FileOps& ops, const std::filesystem::path& src, const std::filesystem::path& dest,
                              CatalogMode catalog);
// The same, the store on the heap (see Engine::open_copy).
Result<std::unique_ptr<Engine>> open_held_copy_with(FileOps& ops, const std::filesystem::path& src,
                                                   const std::filesystem::path& dest, CatalogMode catalog);

}  // namespace vellumar::store
