// Copying a store through a chosen FileOps seam (Store::open_copy uses the local file system).
#pragma once

#include <filesystem>

#include "store/file_ops.h"
#include "vellumar/store/store.h"

namespace vellumar::store {

Result<Store> open_copy_with(FileOps& ops, const std::filesystem::path& src, const std::filesystem::path& dest,
                             CatalogMode catalog);

}  // namespace vellumar::store
