#include "vellumar/version.h"

#include <cassert>
#include <string>

namespace vellumar {

namespace {

std::optional<uint64_t> parse_piece(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    if (__builtin_mul_overflow(v, uint64_t{10}, &v) || __builtin_add_overflow(v, uint64_t(c - '0'), &v)) {
      return std::nullopt;
    }
  }
  return v;
}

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
    auto v = parse_piece(piece);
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
