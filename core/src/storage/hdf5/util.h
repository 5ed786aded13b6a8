// Small text helpers of the HDF5 backend: the path check and the
// format-version judgement of array files.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "vellumar/error.h"

namespace vellumar::storage::hdf5 {

// The path as the text HDF5 is handed. HDF5 takes C strings, so a path holding a zero byte
// would silently name a different file: it is refused as InvalidParameter instead.
Result<std::string> path_text(const std::filesystem::path& path);

// How the data-format version found in an array file is to be read.
enum class FormatStatus { Current, Older };
// Current or Older (upgradable in place), else IncompatibleFormat {found, DATA_FORMAT_VERSION}.
Result<FormatStatus> judge_format(const std::string& found);

}  // namespace vellumar::storage::hdf5
