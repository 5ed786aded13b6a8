#include "storage/hdf5/util.h"

#include <array>

#include "vellumar/text.h"
#include "vellumar/version.h"

namespace vellumar::storage::hdf5 {

Result<std::string> path_text(const std::filesystem::path& path) {
  std::string p = path.string();
  if (p.find('\0') != std::string::npos) {
    return TimeSeriesError::invalid_parameter("path " + quoted_text(p) +
                                              " holds a zero byte, which no file name can contain");
  }
  return p;
}

bool valid_utf8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    size_t n;
    uint32_t cp;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xE0) == 0xC0) {
      n = 1;
      cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      n = 2;
      cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      n = 3;
      cp = c & 0x07;
    } else {
      return false;
    }
    if (i + n >= s.size()) return false;  // fewer continuation bytes than announced
    for (size_t k = 1; k <= n; ++k) {
      auto cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    // Overlong forms, surrogates and values past U+10FFFF are not UTF-8.
    static constexpr std::array<uint32_t, 4> kMin = {0, 0x80, 0x800, 0x10000};
    if (cp < kMin[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += n + 1;
  }
  return true;
}

Result<FormatStatus> judge_format(const std::string& found) {
  VELLUMAR_ASSIGN_OR_RETURN(FormatCompatibility c, check_format_version(found));
  return c == FormatCompatibility::Current ? FormatStatus::Current : FormatStatus::Older;
}

}  // namespace vellumar::storage::hdf5
