/*
 * Holds the rules for feature metadata. A sorted table of reserved names drives the lookups.
 * Feature values get a total order, with floats compared by a bit-level key, and a debug text.
 * validate_features rejects a FeatureSet whose names hit the reserved table or whose float values
 * are NaN or negative zero.
 */
#include "vellumar/types/metadata.h"

#include <algorithm>
#include <bit>
#include <cmath>

#include "vellumar/text.h"

namespace vellumar {

namespace {

// Must stay in ascending byte order, because is_reserved_feature_name searches it with
// std::binary_search; a name inserted out of place would silently test as unreserved.
constexpr std::string_view kReservedNames[] = {
    "application_data", "array_shape",      "association_id",   "component_field", "count",
    "data",             "data_hash",        "dtype",            "element_shape",   "element_type",
    "ext",              "features",         "horizon",          "id",              "initial_timestamp",
    "interval",         "length",           "name",             "owner_category",  "owner_id",
    "owner_type",       "percentiles",      "quantity_kind",    "resolution",      "scenario_count",
    "time_reference",   "time_series_type", "timestamps",       "timestamps_uri",  "unit_system",
    "units",            "uri",
};
// Pins the table size, so adding or removing a name means updating this count too.
static_assert(std::size(kReservedNames) == 32);

// A key whose unsigned order is the IEEE 754 total order of the float, with every NaN first
// replaced by the canonical quiet NaN so that all NaNs compare equal (and above +infinity).
uint64_t total_order_key(double v) {
  uint64_t bits = std::isnan(v) ? 0x7ff8000000000000ULL : std::bit_cast<uint64_t>(v);
  // Positive values get the sign bit set so they sort above every negative, and negatives have all
  // bits flipped so larger magnitudes sort lower. Example: +0.0 maps to 0x8000000000000000 and
  // -0.0 to 0x7FFFFFFFFFFFFFFF, so -0.0 orders just below +0.0.
  return (bits & 0x8000000000000000ULL) ? ~bits : bits | 0x8000000000000000ULL;
}

}  // namespace

std::string owner_debug(int64_t owner_id, OwnerCategory category) {
  return "(" + std::to_string(owner_id) + ", " + category.name() + ")";
}

std::strong_ordering operator<=>(const FeatureValue& a, const FeatureValue& b) {
  // Values of different kinds never compare equal: the Kind values decide first, so Int(1) and
  // Float(1.0) differ.
  if (a.kind() != b.kind()) return a.kind() <=> b.kind();
  switch (a.kind()) {
    case FeatureValue::Kind::Int: return a.as_int() <=> b.as_int();
    // Floats compare through their total-order key, so NaN equals NaN and the result stays a
    // strong ordering even for the values validate_features refuses.
    case FeatureValue::Kind::Float: return total_order_key(a.as_float()) <=> total_order_key(b.as_float());
    case FeatureValue::Kind::Bool: return a.as_bool() <=> b.as_bool();
    case FeatureValue::Kind::String: return a.as_string().compare(b.as_string()) <=> 0;
  }
  return std::strong_ordering::equal;
}

std::string FeatureValue::debug() const {
  switch (kind()) {
    case Kind::Int: return "Int(" + std::to_string(as_int()) + ")";
    case Kind::Float: return "Float(" + float_text(as_float()) + ")";
    case Kind::Bool: return std::string("Bool(") + (as_bool() ? "true" : "false") + ")";
    case Kind::String: return "String(" + quoted_text(as_string()) + ")";
  }
  return {};
}

std::ostream& operator<<(std::ostream& os, const FeatureValue& v) { return os << v.debug(); }

std::span<const std::string_view> reserved_feature_names() { return kReservedNames; }

bool is_reserved_feature_name(std::string_view name) {
  return std::binary_search(std::begin(kReservedNames), std::end(kReservedNames), name);
}

Status validate_features(const FeatureSet& features) {
  for (const auto& [name, value] : features) {
    // Names are checked before values, and the first offending entry in the set's iteration order
    // decides the error.
    if (is_reserved_feature_name(name)) {
      std::string list;
      for (std::string_view r : kReservedNames) {
        if (!list.empty()) list += ", ";
        list += r;
      }
      return TimeSeriesError::invalid_parameter("feature name " + quoted_text(name) +
                                                " is reserved: it names a field of a time series or of the key "
                                                "that addresses one; reserved names are " +
                                                list);
    }
    if (value.is_float()) {
      const double v = value.as_float();
      // v == 0.0 also holds for -0.0, so signbit is what singles out negative zero.
      const char* what = std::isnan(v) ? "NaN" : (v == 0.0 && std::signbit(v)) ? "negative zero" : nullptr;
      if (what != nullptr) {
        return TimeSeriesError::invalid_parameter("feature " + quoted_text(name) + " is " + what +
                                                  ", which the catalog cannot store faithfully; it would read back "
                                                  "as a different value");
      }
    }
  }
  return {};
}

}  // namespace vellumar
