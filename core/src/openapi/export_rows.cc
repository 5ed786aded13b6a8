// Export of series rows: the catalogue's rows as one sorted, compact JSON array.
#include <algorithm>
#include <cmath>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "metadata/filter.h"
#include "openapi/json_dispose.h"
#include "openapi/json_text.h"
#include "openapi/ts_rows.h"
#include "store/engine.h"
#include "vellumar/hash.h"
#include "vellumar/openapi/interchange.h"
#include "vellumar/text.h"

namespace vellumar::openapi {
namespace {

// The export's row order: owner id, then the category and type codes, name, the ISO 8601 texts of
// resolution and interval, then features; stable_sort leaves rows with equal keys in listing
// order.
struct SortKey {
  int64_t owner_id;
  int64_t category;
  int64_t type;
  std::string name;
  // An empty optional compares below any value, so series without a resolution come before those
  // with one.
  std::optional<std::string> resolution;  // absent sorts first
  std::optional<std::string> interval;
  FeatureSet features;

  bool operator<(const SortKey& o) const {
    return std::tie(owner_id, category, type, name, resolution, interval, features) <
           std::tie(o.owner_id, o.category, o.type, o.name, o.resolution, o.interval, o.features);
  }
};

// Appends the entries of [first, last) to `at`, which becomes an array if it is not one.
template <typename It>
void put_shape(Json& at, It first, It last) {
  // An existing array is appended to rather than replaced, which is how array_shape gets its
  // length first and the element axes after it.
  if (!at.is_array()) at = Json::array();
  for (; first != last; ++first) at.push_back(static_cast<uint64_t>(*first));
}

std::optional<std::string> period_text(const std::optional<Period>& p) {
  if (!p) return std::nullopt;
  return p->to_iso8601();
}

// Fills `row` with the record's members. Every value that holds others is made in its place in
// `row`, so a failed allocation leaves only `row` to dispose of: a temporary array or object
// destroyed on the way out would allocate as it goes.
void fill_row(Json& row, const TimeSeriesMetadata& r) {
  row = Json::object();
  // One hex text serves as both uri and data_hash.
  const std::string hash = hash_hex(r.data_hash);
  row["owner_id"] = r.owner_id;
  row["owner_type"] = r.owner_type;
  row["owner_category"] = r.owner_category.name();
  row["time_series_type"] = r.time_series_type.name();
  row["name"] = r.name;
  put_features(row["features"], r.features);
  row["uri"] = hash;
  row["data_hash"] = hash;
  if (r.id) row["association_id"] = r.id->value;
  row["element_type"] = r.element_type.to_string();
  // Capped at the shape's size so the start iterator never passes the end: dropping one axis from
  // {24, 3} gives [3], and dropping three from a two-axis shape gives [].
  const size_t drop = std::min(leading_axes_dropped(r.time_series_type), r.element_shape.size());
  put_shape(row["element_shape"], r.element_shape.begin() + static_cast<ptrdiff_t>(drop), r.element_shape.end());
  // array_shape is the length followed by the full element shape, e.g. length 8760 with shape {3}
  // gives [8760, 3].
  if (r.length) {
    Json& shape = row["array_shape"];
    shape = Json::array();
    shape.push_back(*r.length);
    put_shape(shape, r.element_shape.begin(), r.element_shape.end());
  }
  if (r.time_reference) row["time_reference"] = r.time_reference->as_storage_string();
  if (r.units) row["units"] = *r.units;
  if (r.quantity_kind) row["quantity_kind"] = *r.quantity_kind;
  if (r.component_field) row["component_field"] = *r.component_field;
  if (r.application_data) row["application_data"] = *r.application_data;
  if (r.unit_system) row["unit_system"] = unit_system_wire_name(*r.unit_system);
  if (r.initial_timestamp) row["initial_timestamp"] = wire_instant(*r.initial_timestamp);
  // Only the members of the series' own type are added; PersistentTimeSeries adds none, and such
  // rows are filtered out before this is reached.
  switch (r.time_series_type) {
    case TimeSeriesType::SingleTimeSeries:
      if (r.resolution) row["resolution"] = r.resolution->to_iso8601();
      if (r.length) row["length"] = *r.length;
      break;
    case TimeSeriesType::NonSequentialTimeSeries:
      if (r.length) row["length"] = *r.length;
      if (r.timestamps) row["timestamps_uri"] = hash_hex(timestamps_hash(*r.timestamps));
      break;
    case TimeSeriesType::Deterministic:
    case TimeSeriesType::DeterministicSingleTimeSeries: insert_forecast_fields(row, r); break;
    case TimeSeriesType::Probabilistic:
      insert_forecast_fields(row, r);
      if (r.percentiles) {
        Json& percentiles = row["percentiles"];
        percentiles = Json::array();
        for (const double p : *r.percentiles) percentiles.push_back(p);
      }
      break;
    case TimeSeriesType::Scenarios:
      insert_forecast_fields(row, r);
      if (r.length) row["scenario_count"] = *r.length;
      break;
    case TimeSeriesType::PersistentTimeSeries: break;
  }
}

Result<std::string> export_rows(const store::Store& store, const store::ListFilter& filter) {
  // An explicit request for this type fails rather than answering an empty array; without the
  // filter those rows are dropped silently below.
  if (filter.time_series_type && *filter.time_series_type == TimeSeriesType::PersistentTimeSeries) {
    return TimeSeriesError::invalid_parameter(
        "cannot export PersistentTimeSeries as OpenAPI rows: the wire contract is a oneOf over the six canonical "
        "types and has no schema for this one, which is an vellumar-local extension. An unfiltered export omits "
        "these rows and emits the rest");
  }
  VELLUMAR_RETURN_IF_ERROR(store.check_usable());
  const store::Engine& engine = store::engine_of(store);
  VELLUMAR_ASSIGN_OR_RETURN(std::vector<TimeSeriesMetadata> listed,
                            engine.metadata().list(metadata::MetadataFilter::from(filter), &engine.backend()));
  std::vector<TimeSeriesMetadata> rows;
  rows.reserve(listed.size());
  // Rows are moved out of the listing, not copied, and `listed` is not read again.
  for (auto& r : listed) {
    if (r.time_series_type != TimeSeriesType::PersistentTimeSeries) rows.push_back(std::move(r));
  }
  // Every feature is checked before any Json is built: a NaN or infinite float fails the whole
  // export, naming the series id, or "-" when it has none.
  for (const auto& r : rows) {
    for (const auto& [name, value] : r.features) {
      if (value.is_float() && !std::isfinite(value.as_float())) {
        return TimeSeriesError::invalid_parameter("cannot export series " + (r.id ? r.id->to_string() : "-") +
                                                  " ('" + r.name + "'): feature " + quoted_text(name) +
                                                  " is not finite, which JSON cannot represent");
      }
    }
  }
  // Each row travels with its sort key, and dispose_rows covers every Json filled so far on any
  // return from here.
  std::vector<std::pair<SortKey, Json>> keyed;
  const DisposeValuesOnExit dispose_rows(keyed);
  // Reserved up front so emplace_back never reallocates in the loop, and rows already filled are
  // not moved while the next one is being built.
  keyed.reserve(rows.size());
  for (const auto& r : rows) {
    keyed.emplace_back(SortKey{r.owner_id, r.owner_category.code(), r.time_series_type.code(), r.name,
                               period_text(r.resolution), period_text(r.interval), r.features},
                       Json());
    // Filled where it stays: a failure part-way leaves it to `dispose_rows`.
    fill_row(keyed.back().second, r);
  }
  // Only the keys are compared; the Json values just follow their keys.
  std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::string out = "[";
  for (size_t i = 0; i < keyed.size(); ++i) {
    if (i > 0) out += ',';
    // Rows are written in sorted order, joined by commas with no whitespace added.
    append_json(out, keyed[i].second);
  }
  out += ']';
  return out;
}

}  // namespace

Result<std::string> export_ts_rows(const store::Store& store, const store::ListFilter& filter) {
  // The whole export, from the listing through the sort and the text, runs inside
  // catch_alloc_failure, which is given the message that names this operation.
  return catch_alloc_failure("cannot export the series rows", [&] { return export_rows(store, filter); });
}

}  // namespace vellumar::openapi
