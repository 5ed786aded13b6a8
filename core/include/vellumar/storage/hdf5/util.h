// Small text helpers of the HDF5 backend: path checks, strict number and hash parsing, and the
// format-version judgement of array files.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "vellumar/error.h"

namespace vellumar::storage::hdf5 {

// The path as the text HDF5 is handed. HDF5 takes C strings, so a path holding a zero byte
// would silently name a different file: it is refused as InvalidParameter instead.
Result<std::string> path_text(const std::filesystem::path& path);

// An unsigned decimal: an optional single "+", then ASCII digits only, no overflow.
std::optional<uint64_t> parse_unsigned(std::string_view s);

// Exactly 64 hexadecimal characters, either letter case.
bool is_hex64(std::string_view s);

bool valid_utf8(std::string_view s);

// A text in double quotes with backslash escapes, as messages show foreign names.
std::string quote_debug(std::string_view s);

// How the data-format version found in an array file is to be read.
enum class FormatStatus { Current, Older };
// Current or Older (upgradable in place), else IncompatibleFormat {found, DATA_FORMAT_VERSION}.
Result<FormatStatus> judge_format(const std::string& found);

}  // namespace vellumar::storage::hdf5
