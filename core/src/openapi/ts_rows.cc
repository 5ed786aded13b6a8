/*
 * Converts between catalogue records and pieces of wire-contract rows: unit-system names in both
 * directions, the number of leading stored axes a forecast kind drops, UTC instants ending in "Z",
 * feature maps to and from JSON objects, and the optional forecast period fields. Each function
 * stands alone, and none keeps state between calls.
 */
#include "openapi/ts_rows.h"

#include "vellumar/text.h"

namespace vellumar::openapi {

const char* unit_system_wire_name(UnitSystem u) {
  // Any value other than NaturalUnits is written as "COMPONENT_BASE", so this is the exact reverse
  // of unit_system_from_wire.
  return u == UnitSystem::NaturalUnits ? "NATURAL_UNITS" : "COMPONENT_BASE";
}

std::optional<UnitSystem> unit_system_from_wire(std::string_view text) {
  // Matching is exact and case-sensitive, so "natural_units" or a padded spelling yields nullopt
  // for the caller to refuse.
  if (text == "NATURAL_UNITS") return UnitSystem(UnitSystem::NaturalUnits);
  if (text == "COMPONENT_BASE") return UnitSystem(UnitSystem::ComponentBase);
  return std::nullopt;
}

size_t leading_axes_dropped(TimeSeriesType type) {
  switch (type) {
    case TimeSeriesType::Deterministic:
    case TimeSeriesType::DeterministicSingleTimeSeries: return 1;
    case TimeSeriesType::Probabilistic:
    case TimeSeriesType::Scenarios: return 2;
    // SingleTimeSeries, NonSequentialTimeSeries and any other kind keep every axis.
    default: return 0;
  }
}

std::string wire_instant(Instant t) {
  std::string text = timestamps::to_rfc3339(t);
  constexpr std::string_view kUtc = "+00:00";
  // Only a trailing "+00:00" is rewritten, so "...T12:00:00+00:00" becomes "...T12:00:00Z". A
  // shorter text or any other offset passes through unchanged.
  if (text.size() >= kUtc.size() && text.compare(text.size() - kUtc.size(), kUtc.size(), kUtc) == 0) {
    text.replace(text.size() - kUtc.size(), kUtc.size(), "Z");
  }
  return text;
}

void put_features(Json& out, const FeatureSet& features) {
  // Assigning an object first clears any earlier content, so an empty feature set yields {} rather
  // than null.
  out = Json::object();
  for (const auto& [name, value] : features) {
    switch (value.kind()) {
      case FeatureValue::Kind::Int: out[name] = value.as_int(); break;
      case FeatureValue::Kind::Float: out[name] = value.as_float(); break;
      case FeatureValue::Kind::Bool: out[name] = value.as_bool(); break;
      case FeatureValue::Kind::String: out[name] = value.as_string(); break;
    }
  }
}

void insert_forecast_fields(Json& row, const TimeSeriesMetadata& record) {
  // An absent field is left out of the row rather than written as null.
  if (record.resolution) row["resolution"] = record.resolution->to_iso8601();
  if (record.horizon) row["horizon"] = record.horizon->to_iso8601();
  if (record.interval) row["interval"] = record.interval->to_iso8601();
  if (record.count) row["count"] = *record.count;
}

Result<FeatureSet> features_from_plain(const Json& object) {
  FeatureSet out;
  for (auto it = object.begin(); it != object.end(); ++it) {
    const Json& v = it.value();
    FeatureValue value;
    if (v.is_boolean()) {
      value = FeatureValue::from_bool(v.get<bool>());
    } else if (v.is_number_integer() && !v.is_number_unsigned()) {
      value = FeatureValue::from_int(v.get<int64_t>());
    } else if (v.is_number_unsigned()) {
      const uint64_t u = v.get<uint64_t>();
      // For example, 9223372036854775807 stays an int, while 9223372036854775808 is one past
      // INT64_MAX and becomes a float.
      value = u <= static_cast<uint64_t>(INT64_MAX) ? FeatureValue::from_int(static_cast<int64_t>(u))
                                                     : FeatureValue::from_float(static_cast<double>(u));
    } else if (v.is_number_float()) {
      value = FeatureValue::from_float(v.get<double>());
    } else if (v.is_string()) {
      value = FeatureValue::from_string(v.get<std::string>());
    } else {
      // Null, arrays and nested objects are refused here, and the first such feature ends the
      // whole conversion.
      return TimeSeriesError::invalid_parameter("feature " + quoted_text(it.key()) + " is " + json_text(v) +
                                                ", but a feature value must be an int, float, bool, or string");
    }
    out.emplace(it.key(), std::move(value));
  }
  return out;
}

}  // namespace vellumar::openapi
