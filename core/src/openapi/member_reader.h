// Readers of one member of a row object, with the texts that name a wrong type or range:
// integers must be integer tokens (1.0 is a float here, whatever its value).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "openapi/json_text.h"
#include "vellumar/error.h"

namespace vellumar::openapi {

// "invalid type: {what the token is}, expected {expected} for `{field}`".
std::string type_mismatch(const Json& v, std::string_view expected, std::string_view field);

TextResult<int64_t> read_i64(const Json& v, std::string_view field);
TextResult<uint64_t> read_u64(const Json& v, std::string_view field);
TextResult<std::string> read_string(const Json& v, std::string_view field);

// "unknown field `{key}`, expected one of `a`, `b`, ..." with the accepted names in order.
template <typename Names>
std::string unknown_field(std::string_view key, const Names& accepted) {
  std::string list;
  for (const auto& f : accepted) list += (list.empty() ? "`" : ", `") + std::string(f) + "`";
  return "unknown field `" + std::string(key) + "`, expected one of " + list;
}

}  // namespace vellumar::openapi
