// The wire-contract series row shared by export and import: its field names, the names of its
// enumerations, and the conversions of features and forecast fields between catalogue records
// and row objects.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "openapi/json_text.h"
#include "vellumar/types/metadata.h"

namespace vellumar::openapi {

// The 27 field names a row may carry, in the order of the row's field table.
inline constexpr std::array<std::string_view, 27> kTsRowFields = {
    "owner_id",       "owner_type",     "owner_category",    "time_series_type", "name",
    "features",       "uri",            "timestamps_uri",    "data_hash",        "element_type",
    "element_shape",  "array_shape",    "time_reference",    "association_id",   "units",
    "quantity_kind",  "unit_system",    "component_field",   "application_data", "initial_timestamp",
    "resolution",     "length",         "horizon",           "interval",         "count",
    "percentiles",    "scenario_count"};

// The six kinds the wire contract defines, in its order.
inline constexpr std::array<std::string_view, 6> kWireKinds = {
    "SingleTimeSeries", "NonSequentialTimeSeries", "Deterministic", "DeterministicSingleTimeSeries",
    "Probabilistic",    "Scenarios"};

// "NATURAL_UNITS" / "COMPONENT_BASE".
const char* unit_system_wire_name(UnitSystem u);
std::optional<UnitSystem> unit_system_from_wire(std::string_view text);

// The leading axes of the stored element shape that precede the per-step element on the wire:
// 1 for Deterministic and DeterministicSingleTimeSeries, 2 for Probabilistic and Scenarios.
size_t leading_axes_dropped(TimeSeriesType type);

// RFC 3339 in UTC with "Z": whole seconds plain, otherwise exactly three fraction digits.
std::string wire_instant(Instant t);

// Makes `out` a JSON object with one member per feature, in its place: a failed allocation
// leaves a partial object there for the caller to dispose of, never a temporary to destroy.
// The caller has refused non-finite floats, which JSON cannot hold.
void put_features(Json& out, const FeatureSet& features);

// `resolution`, `horizon`, `interval` (ISO-8601, each when set) and `count` (when set).
void insert_forecast_fields(Json& row, const TimeSeriesMetadata& record);

// A JSON object as a feature map: booleans, integers (a non-negative one above the signed 64-bit
// range becomes the nearest float), other numbers as floats, strings. InvalidParameter "feature
// {} is {}, but a feature value must be an int, float, bool, or string" for anything else.
Result<FeatureSet> features_from_plain(const Json& object);

}  // namespace vellumar::openapi
