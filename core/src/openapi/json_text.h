// Compact JSON text for the interchange: the one writer behind exported documents and the
// values quoted in validation messages, and the one reader of imported documents.
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "vellumar/error.h"

namespace vellumar::openapi {

using Json = nlohmann::json;

// Appends `s` as a JSON string: UTF-8 bytes pass through; only the double quote, the backslash
// and the characters below U+0020 are escaped, with \b \f \n \r \t where JSON has them and
// \u00xx (lowercase hexadecimal) otherwise.
void append_string(std::string& out, std::string_view s);

// Appends a finite double in the shortest decimal form that reads back to the same value,
// always with a fraction or an exponent: 1.0, 0.25, 1e21, 1.5e-7.
void append_double(std::string& out, double v);

// Appends a value compactly (no white space between tokens), object members in the value's own
// order (ascending bytes for a Json object), floats as `append_double` writes them. A non-finite
// float, which no parsed document holds, is written as null.
void append_json(std::string& out, const Json& v);
std::string json_text(const Json& v);

// Reads `text` as one JSON value with nothing after it but white space. Integer tokens stay
// integers and tokens with a fraction or an exponent stay floats; a key repeated within an
// object keeps its last value. Nesting deeper than 256 levels is refused. Fails with the
// serialisation kind carrying the reader's message.
Result<Json> parse_json(std::string_view text);

}  // namespace vellumar::openapi
