// The on-disk data format version of the array file and the rule that decides whether a
// version found in an existing file can be opened by this build.
#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <string_view>

#include "vellumar/error.h"

namespace vellumar {

// The format this build writes and reads.
inline constexpr std::string_view DATA_FORMAT_VERSION = "0.19.0";
// The oldest format this build still opens (upgrading it on a writable open). Equal to
// DATA_FORMAT_VERSION while no older format is readable.
inline constexpr std::string_view OLDEST_READABLE_FORMAT_VERSION = "0.19.0";

// A MAJOR.MINOR.PATCH triple, ordered major first.
struct SemVer {
  uint64_t major = 0;
  uint64_t minor = 0;
  uint64_t patch = 0;
  friend auto operator<=>(const SemVer&, const SemVer&) = default;
};

// Three "."-separated unsigned decimals (each an optional "+" then digits, within 64 bits);
// nothing for anything else. No blanks are trimmed.
std::optional<SemVer> parse_semver(std::string_view text);

// How an array file's format version can be opened.
enum class FormatCompatibility {
  Current,  // exactly DATA_FORMAT_VERSION
  Older,    // an older format this build still reads (and upgrades when writable)
};

// Applies the format compatibility rule to the version text found in a file ("unspecified" when
// the file has none); anything unreadable fails with IncompatibleFormat naming the text found
// and DATA_FORMAT_VERSION.
Result<FormatCompatibility> check_format_version(std::string_view found);

}  // namespace vellumar
