// The wire contract's schema documents, embedded as constants: (path, text) pairs in a fixed
// order, the time-series union first and the supplemental-attribute row last.
#pragma once

#include <span>
#include <string_view>

namespace vellumar::openapi::schema {

struct SchemaDocument {
  std::string_view path;  // such as "TimeSeries/SingleTimeSeries.json"
  std::string_view text;
};

std::span<const SchemaDocument> documents();

}  // namespace vellumar::openapi::schema
