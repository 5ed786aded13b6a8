/*
 * Parses MAJOR.MINOR.PATCH text and classifies a stored data format version. An exact text match
 * with the current version is current; a parsed version from the oldest readable up to, but not
 * including, the current one is older; anything else, whether unparseable, too old or newer, is an
 * incompatible-format error.
 */
#include "vellumar/version.h"

#include <cassert>
#include <string>

#include "vellumar/text.h"

namespace vellumar {

namespace {

// For built-in constants only: debug builds assert they parse, other builds fall back to a default
// SemVer.
SemVer parse_constant(std::string_view text) {
  auto v = parse_semver(text);
  assert(v.has_value() && "a MAJOR.MINOR.PATCH literal");
  return v.value_or(SemVer{});
}

}  // namespace

std::optional<SemVer> parse_semver(std::string_view text) {
  uint64_t parts[3];
  size_t count = 0;
  size_t start = 0;
  while (true) {
    const size_t dot = text.find('.', start);
    const std::string_view piece = text.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (count == 3) return std::nullopt;  // a fourth piece
    auto v = parse_decimal(piece);
    if (!v) return std::nullopt;
    parts[count++] = *v;
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  if (count != 3) return std::nullopt;
  return SemVer{parts[0], parts[1], parts[2]};
}

Result<FormatCompatibility> check_format_version(std::string_view found) {
  if (found == DATA_FORMAT_VERSION) return FormatCompatibility::Current;
  auto incompatible = [&] {
    return TimeSeriesError::incompatible_format(std::string(found), std::string(DATA_FORMAT_VERSION));
  };
  const auto parsed = parse_semver(found);
  if (!parsed) return incompatible();
  const SemVer current = parse_constant(DATA_FORMAT_VERSION);
  const SemVer oldest = parse_constant(OLDEST_READABLE_FORMAT_VERSION);
  if (*parsed >= oldest && *parsed < current) return FormatCompatibility::Older;
  return incompatible();
}

}  // namespace vellumar
