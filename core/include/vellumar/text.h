// Small text forms shared by the messages of the data model: quoted names, shapes and floats.
// Keeping them in one place keeps every message writing a value the same way.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vellumar {

// A text in double quotes with backslash escapes for quotes, backslashes and control
// characters: the quoted-string form that messages and debug forms use for names and free
// texts ("a\"b", "tab\there", "\u{1}"). Bytes of 0x80 and above pass through unchanged, so
// UTF-8 text stays readable.
std::string quoted_text(std::string_view s);

// A shape as messages write it: the sizes in square brackets separated by ", " ("[3, 2]",
// "[]").
std::string shape_text(const std::vector<size_t>& shape);

// `s` without the Unicode white space (the White_Space property: ASCII blanks and controls
// \t to \r, NEL, no-break space, the typographic spaces, ...) at either end. The text is
// read as UTF-8; a malformed byte simply stops the trimming.
std::string_view trim_white_space(std::string_view s);

// The decimal text of an unsigned 128-bit value: a sum of two 64-bit values written as the
// caller meant it even when it does not fit in 64 bits ("18446744073709551616").
std::string u128_text(unsigned __int128 v);

// An unsigned decimal as this system writes numbers: an optional single "+" (only when
// `allow_plus`), then one or more ASCII digits, nothing else, within 64 bits. Stricter than
// strtoull, which would accept spaces and "-".
std::optional<uint64_t> parse_decimal(std::string_view s, bool allow_plus = true);

// Whether the bytes are well-formed UTF-8: no stray continuation bytes, truncated sequences,
// overlong forms, surrogates or values past U+10FFFF.
bool is_valid_utf8(std::string_view s);

// A float as the shortest decimal text that reads back exactly, positional (never with an
// exponent), with "NaN", "inf" and "-inf" for the special values: 1.5, -1, 0.1.
std::string float_text(double v);

// `s` as UTF-8 text, each maximal ill-formed byte sequence replaced by U+FFFD: how messages
// show texts that need not be UTF-8, such as file-system paths.
std::string lossy_utf8(std::string_view s);

}  // namespace vellumar
