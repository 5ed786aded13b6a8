// Feature values and feature sets, which tag a series and take part in its identity, and
// TimeSeriesMetadata, the record of one catalogue row that the catalogue writes and reads and
// the store engine lists, sorts and reads from.
#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <map>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "vellumar/error.h"
#include "vellumar/timestamps.h"
#include "vellumar/types/element_type.h"
#include "vellumar/types/id.h"
#include "vellumar/types/period.h"
#include "vellumar/types/time_reference.h"
#include "vellumar/types/time_series_type.h"

namespace vellumar {

// One feature's value: an integer, a float, a boolean or a text, in that kind order.
class FeatureValue {
 public:
  enum class Kind : uint8_t { Int = 0, Float = 1, Bool = 2, String = 3 };

  FeatureValue() : v_(int64_t{0}) {}
  // Named constructors: a literal such as 1 or "x" would otherwise pick a surprising kind.
  static FeatureValue from_int(int64_t v) { return FeatureValue(Payload(std::in_place_index<0>, v)); }
  static FeatureValue from_float(double v) { return FeatureValue(Payload(std::in_place_index<1>, v)); }
  static FeatureValue from_bool(bool v) { return FeatureValue(Payload(std::in_place_index<2>, v)); }
  static FeatureValue from_string(std::string v) { return FeatureValue(Payload(std::in_place_index<3>, std::move(v))); }

  Kind kind() const { return static_cast<Kind>(v_.index()); }
  bool is_float() const { return kind() == Kind::Float; }
  bool is_string() const { return kind() == Kind::String; }

  // The payload; only for a value of that kind.
  int64_t as_int() const { return std::get<0>(v_); }
  double as_float() const { return std::get<1>(v_); }
  bool as_bool() const { return std::get<2>(v_); }
  const std::string& as_string() const { return std::get<3>(v_); }

  // "Int(1)", "Float(1.5)", "Bool(true)", "String(\"x\")".
  std::string debug() const;

  // Kinds order Int < Float < Bool < String; floats by the IEEE 754 total order with every NaN
  // taken as the one canonical quiet NaN (so -0.0 < +0.0, all NaNs are equal and sort above
  // +infinity); texts by bytes. Equality agrees with this order.
  friend std::strong_ordering operator<=>(const FeatureValue& a, const FeatureValue& b);
  friend bool operator==(const FeatureValue& a, const FeatureValue& b) { return (a <=> b) == 0; }

 private:
  using Payload = std::variant<int64_t, double, bool, std::string>;
  explicit FeatureValue(Payload v) : v_(std::move(v)) {}

  Payload v_;
};

std::ostream& operator<<(std::ostream& os, const FeatureValue& v);

// A series' features, kept sorted by name in byte order. Sets compare entry by entry (name,
// then value) with a prefix ordering before the longer set: std::map's own comparison.
using FeatureSet = std::map<std::string, FeatureValue>;

// The 32 reserved feature names in byte order: fields of a series, of a catalogue row or of the
// wire form that addresses one.
std::span<const std::string_view> reserved_feature_names();

// Exact, case-sensitive membership in the reserved names.
bool is_reserved_feature_name(std::string_view name);

// Refuses (InvalidParameter) the first entry in name order with a reserved name, or with a
// float that is NaN or negative zero, which the catalogue cannot store faithfully.
Status validate_features(const FeatureSet& features);

// The record of one catalogue row. A plain value: copying it copies all its lists and texts.
struct TimeSeriesMetadata {
  int64_t owner_id = 0;
  std::string owner_type;
  OwnerCategory owner_category;
  TimeSeriesType time_series_type;
  std::string name;
  // Content hash of the series' array.
  std::array<uint8_t, 32> data_hash{};
  // Absent before the row is written.
  std::optional<TimeSeriesId> id;
  // Static regular series and forecasts.
  std::optional<Instant> initial_timestamp;
  // Steps of a static series.
  std::optional<uint64_t> length;
  std::optional<Period> resolution;
  std::optional<Period> horizon;
  std::optional<Period> interval;
  // Windows of a forecast.
  std::optional<uint64_t> count;
  // Probabilistic forecasts.
  std::optional<std::vector<double>> percentiles;
  ElementType element_type;
  // The per-step element dims.
  std::vector<size_t> element_shape;
  // The time axis of a NonSequentialTimeSeries or PersistentTimeSeries.
  std::optional<std::vector<Instant>> timestamps;
  FeatureSet features;
  std::optional<std::string> units;
  std::optional<std::string> quantity_kind;
  std::optional<UnitSystem> unit_system;
  std::optional<TimeReference> time_reference;
  std::optional<std::string> component_field;
  std::optional<std::string> application_data;

  bool operator==(const TimeSeriesMetadata&) const = default;
};

}  // namespace vellumar
