/*
 * Reads single members of a JSON object as typed values, or gives the message text that refuses
 * them. `type_mismatch` describes the token through `token_description`, quoting scalars through
 * `json_text`. The integer readers accept either of nlohmann's integer kinds within range and
 * refuse every float token.
 */
#include "openapi/member_reader.h"

#include <limits>

namespace vellumar::openapi {
namespace {

// Scalars are quoted with their text in the message, e.g. integer `5` or string "x"; containers
// are named only by kind, so a message never copies a whole sequence or map.
std::string token_description(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return std::string("boolean `") + (v.get<bool>() ? "true" : "false") + "`";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned: return "integer `" + json_text(v) + "`";
    case Json::value_t::number_float: return "floating point `" + json_text(v) + "`";
    case Json::value_t::string: return "string " + json_text(v);
    case Json::value_t::array: return "sequence";
    case Json::value_t::object: return "map";
    default: return "value";
  }
}

}  // namespace

std::string type_mismatch(const Json& v, std::string_view expected, std::string_view field) {
  return "invalid type: " + token_description(v) + ", expected " + std::string(expected) + " for `" +
         std::string(field) + "`";
}

TextResult<int64_t> read_i64(const Json& v, std::string_view field) {
  if (v.is_number_unsigned()) {
    // Example: 9223372036854775808 is an unsigned token above INT64_MAX. It gives an "invalid
    // value" message, not a type mismatch.
    if (v.get<uint64_t>() > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
      return unexpected("invalid value: integer `" + json_text(v) + "`, expected i64 for `" + std::string(field) + "`");
    }
    return static_cast<int64_t>(v.get<uint64_t>());
  }
  if (v.is_number_integer()) return v.get<int64_t>();
  return unexpected(type_mismatch(v, "i64", field));
}

TextResult<uint64_t> read_u64(const Json& v, std::string_view field) {
  if (v.is_number_unsigned()) return v.get<uint64_t>();
  if (v.is_number_integer()) {
    // A negative integer such as -1 is refused as a value out of range rather than as a wrong
    // type.
    if (v.get<int64_t>() >= 0) return static_cast<uint64_t>(v.get<int64_t>());
    return unexpected("invalid value: integer `" + json_text(v) + "`, expected u64 for `" + std::string(field) + "`");
  }
  return unexpected(type_mismatch(v, "u64", field));
}

TextResult<std::string> read_string(const Json& v, std::string_view field) {
  if (v.is_string()) return v.get<std::string>();
  return unexpected(type_mismatch(v, "a string", field));
}

}  // namespace vellumar::openapi
