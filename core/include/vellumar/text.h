// Small text forms shared by the messages of the data model: quoted names, shapes and floats.
// Keeping them in one place keeps every message writing a value the same way.
#pragma once

#include <cstddef>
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

// A float as the shortest decimal text that reads back exactly, positional (never with an
// exponent), with "NaN", "inf" and "-inf" for the special values: 1.5, -1, 0.1.
std::string float_text(double v);

// `s` as UTF-8 text, each maximal ill-formed byte sequence replaced by U+FFFD: how messages
// show texts that need not be UTF-8, such as file-system paths.
std::string lossy_utf8(std::string_view s);

}  // namespace vellumar
