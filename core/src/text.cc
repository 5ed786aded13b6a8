/*
 * Trims Unicode white space, quotes text with escapes for messages, and writes shapes, 128-bit
 * integers and doubles as decimal text. It also parses unsigned decimals with overflow detection,
 * and checks or repairs UTF-8. The functions hold no state; the helper in the anonymous namespace
 * is used here only by the trimming function.
 */
#include "vellumar/text.h"

#include <array>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <limits>

namespace vellumar {

namespace {

// Length of a Unicode White_Space character encoded in UTF-8 at the start (or, with `at_end`,
// at the end) of `s`; 0 when there is none.
size_t white_space_len(std::string_view s, bool at_end) {
  static constexpr std::string_view kMultiByte[] = {
      "\xc2\x85",     "\xc2\xa0",     "\xe1\x9a\x80", "\xe2\x80\x80", "\xe2\x80\x81", "\xe2\x80\x82",
      "\xe2\x80\x83", "\xe2\x80\x84", "\xe2\x80\x85", "\xe2\x80\x86", "\xe2\x80\x87", "\xe2\x80\x88",
      "\xe2\x80\x89", "\xe2\x80\x8a", "\xe2\x80\xa8", "\xe2\x80\xa9", "\xe2\x80\xaf", "\xe2\x81\x9f",
      "\xe3\x80\x80"};
  // Checked first because front() and back() on an empty view are undefined.
  if (s.empty()) return 0;
  const char c = at_end ? s.back() : s.front();
  // Tab through carriage return covers tab, line feed, vertical tab, form feed and carriage
  // return; with the space these are the single-byte cases.
  if (c == ' ' || (c >= '\t' && c <= '\r')) return 1;
  for (std::string_view w : kMultiByte) {
    // Returns the byte length of the matched sequence, so the caller removes the whole character
    // at once and never splits it.
    if (at_end ? s.ends_with(w) : s.starts_with(w)) return w.size();
  }
  return 0;
}

}  // namespace

// Strips whole characters from the front until none matches, then from the back. An
// all-white-space input becomes empty, and the result still views the caller's buffer.
std::string_view trim_white_space(std::string_view s) {
  while (size_t n = white_space_len(s, false)) s.remove_prefix(n);
  while (size_t n = white_space_len(s, true)) s.remove_suffix(n);
  return s;
}

std::string quoted_text(std::string_view s) {
  std::string out = "\"";
  for (char ch : s) {
    // Cast to unsigned so bytes at or above 0x80 compare as large values rather than negative
    // ones; they skip the control branch and pass through unchanged, keeping UTF-8 readable.
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          // Other control characters would garble a log line or a terminal; show their code.
          char buf[16];
          std::snprintf(buf, sizeof(buf), "\\u{%x}", c);
          out += buf;
        } else {
          out += ch;
        }
    }
  }
  out += "\"";
  return out;
}

// {2, 3} gives "[2, 3]"; an empty shape gives "[]".
std::string shape_text(const std::vector<size_t>& shape) {
  std::string out = "[";
  for (size_t i = 0; i < shape.size(); ++i) {
    if (i > 0) out += ", ";
    out += std::to_string(shape[i]);
  }
  out += "]";
  return out;
}

std::string u128_text(unsigned __int128 v) {
  std::string out;
  // A do-while loop so that zero still yields "0"; digits are produced least significant first and
  // prepended.
  do {
    out.insert(out.begin(), static_cast<char>('0' + static_cast<int>(v % 10)));
    v /= 10;
  } while (v != 0);
  return out;
}

std::optional<uint64_t> parse_decimal(std::string_view s, bool allow_plus) {
  // Empty text or a bare plus is rejected below; leading zeros are accepted.
  if (allow_plus && !s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  uint64_t v = 0;
  for (char c : s) {
    // Only ASCII digits: no minus sign and no inner or surrounding white space.
    if (c < '0' || c > '9') return std::nullopt;
    // For example, "18446744073709551616" multiplies to 18446744073709551610, then fails when
    // adding the final 6.
    if (__builtin_mul_overflow(v, uint64_t{10}, &v) || __builtin_add_overflow(v, uint64_t(c - '0'), &v)) {
      return std::nullopt;
    }
  }
  return v;
}

bool is_valid_utf8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      ++i;
      continue;
    }
    size_t len;
    uint32_t cp;
    // The lead byte fixes the sequence length and its payload bits; each continuation byte then
    // shifts in 6 more bits.
    if ((c & 0xE0) == 0xC0) {
      len = 2;
      cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      len = 3;
      cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      len = 4;
      cp = c & 0x07;
    } else {
      // Continuation bytes (10xxxxxx) and bytes from 0xF8 up cannot start a character.
      return false;
    }
    if (len > s.size() - i) return false;  // fewer continuation bytes than announced
    for (size_t k = 1; k < len; ++k) {
      const auto cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    // Overlong forms, surrogates and values past U+10FFFF are not UTF-8.
    static constexpr std::array<uint32_t, 5> kMin = {0, 0, 0x80, 0x800, 0x10000};
    // kMin is indexed by length; C0 80 decodes to 0, below 0x80, so this overlong form is
    // rejected.
    if (cp < kMin[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += len;
  }
  return true;
}

std::string float_text(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "inf" : "-inf";
  // The longest fixed form of a finite double (the smallest subnormal) is about 330 characters.
  char buf[400];
  // With no precision, to_chars writes the shortest digits that read back to the same double, and
  // fixed format never uses an exponent; 1e21 becomes 22 digits.
  auto r = std::to_chars(buf, buf + sizeof(buf), v, std::chars_format::fixed);
  return std::string(buf, r.ptr);
}

// Copies valid sequences unchanged and replaces each rejected lead byte, or a valid but cut-off
// prefix, with one three-byte replacement sequence.
std::string lossy_utf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    const auto b0 = static_cast<unsigned char>(s[i]);
    size_t need = 0;
    // Narrowing the second byte's range rejects overlong forms, surrogates and values past
    // U+10FFFF at that byte. For E0 80 80, 0x80 is below 0xA0, so only the lead is consumed and
    // each 80 is then replaced on its own: three replacements.
    unsigned char lo = 0x80, hi = 0xBF;  // the allowed range of the second byte
    if (b0 < 0x80) {
      out += static_cast<char>(b0);
      ++i;
      continue;
    } else if (b0 >= 0xC2 && b0 <= 0xDF) {
      need = 1;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
      need = 2;
      if (b0 == 0xE0) lo = 0xA0;
      if (b0 == 0xED) hi = 0x9F;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
      need = 3;
      if (b0 == 0xF0) lo = 0x90;
      if (b0 == 0xF4) hi = 0x8F;
    }
    size_t len = 1;
    bool ok = need > 0;
    for (size_t k = 1; ok && k <= need; ++k) {
      // A sequence cut off by the end of input: for E2 82 at the end, len reaches 2 and both bytes
      // become a single replacement.
      if (i + k >= s.size()) {
        ok = false;
        break;
      }
      const auto b = static_cast<unsigned char>(s[i + k]);
      const unsigned char l = k == 1 ? lo : 0x80, h = k == 1 ? hi : 0xBF;
      if (b < l || b > h) {
        ok = false;
        break;
      }
      ++len;
    }
    if (ok) {
      out.append(s.substr(i, need + 1));
      i += need + 1;
    } else {
      out += "\xEF\xBF\xBD";
      i += len;
    }
  }
  return out;
}

}  // namespace vellumar
