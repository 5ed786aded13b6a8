// Path arithmetic for the files that make up a store (side files such as the catalogue's
// write-ahead log live beside the file they belong to).
#pragma once

#include <filesystem>
#include <string_view>

namespace vellumar::store {

// The path with its last component replaced by that component followed by `suffix`
// (dir/cat.h5 with "-wal" gives dir/cat.h5-wal). A path without a final name (empty, a root,
// or ending in "..") gets the name "store" before the suffix. Pure path arithmetic: no file
// system access, cannot fail.
std::filesystem::path append_to_file_name(const std::filesystem::path& path, std::string_view suffix);

}  // namespace vellumar::store
