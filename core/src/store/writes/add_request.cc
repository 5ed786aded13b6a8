/*
 * Validates one AddRequest and turns it into the RequestParts that the add path writes: the
 * catalogue row, the array layout, the pack group and the content hash of the data.
 * build_request_parts runs the checks in a fixed order and returns at the first failure: features,
 * the element type against the array, the time reference against the series' grid periods, the
 * byte check, the zero-width element dimensions, and then the kind-specific checks in check_kind.
 * Only after every check passes does it hash the array, choose a pack group and fill the row with
 * derive_row. kind_layout supplies each kind's type, its count of layout axes and its storage
 * layout.
 */
#include "store/writes/request_parts.h"

#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "store/reads/forecast_window.h"
#include "store/reads/materialize.h"
#include "store/log_target.h"
#include "vellumar/log/log.h"
#include "vellumar/text.h"

namespace vellumar::store {
namespace {

using storage::ArrayLayout;
using storage::PackGroup;

// Every refusal in this file is InvalidParameter, carrying only the message text.
Status invalid(std::string text) { return TimeSeriesError::invalid_parameter(std::move(text)); }

// Instants are recorded as unix milliseconds in years 0000 to 9999. `subject` names the instant
// in the messages ("SingleTimeSeries initial_timestamp"). An Instant cannot hold a leap second
// (its sub-second part stays below one second), so no instant reaching here is one.
Status require_whole_millis(Instant t, const std::string& subject) {
  // The millisecond check comes before any range check, so a sub-millisecond instant is reported
  // as such even when its year is also out of range.
  if (!t.is_whole_millis()) {
    return invalid(subject + " " + t.display() +
                   " is finer than a millisecond; the store records instants to the millisecond, as it does "
                   "periods. Truncate to a whole millisecond, or scale the unit and record it in `units`.");
  }
  return {};
}

// `label` is the kind name; it prefixes both messages, for example "Deterministic
// initial_timestamp".
Status require_ms(Instant t, const char* label) {
  VELLUMAR_RETURN_IF_ERROR(require_whole_millis(t, std::string(label) + " initial_timestamp"));
  // The year comes from the civil date, so the bounds are inclusive: 0000-01-01 passes, while year
  // -1 or 10000 is refused.
  const int64_t year = t.civil().year;
  if (year < 0 || year > 9999) {
    return invalid(std::string(label) + " initial_timestamp " + t.display() +
                   " is outside years 0000-9999, which the catalog cannot record");
  }
  return {};
}

// A period of a day or more names a span of instants, which drifts against the local clock of a
// zone with daylight saving; at a fixed offset only calendar periods are worth a warning.
Status validate_time_reference(const std::string& series, const TimeReference& reference, const char* field,
                               const Period& period) {
  // Only Offset and Zone references reach here from build_request_parts; for any other kind the
  // function ends at the final check and passes.
  bool long_period = false;
  if (period.is_months()) {
    // A zero-month period lays no calendar grid, so it passes under either reference.
    if (period.month_count() == 0) return {};
    // At a fixed offset a calendar period only logs a warning and is accepted; under a Zone it
    // falls through to the refusal below.
    if (reference.kind() == TimeReference::Kind::Offset) {
      VELLUMAR_EVENT(log::Level::Warn, kLogTarget,
                     "a calendar period on a series spelled at a fixed offset steps on the UTC calendar, not the "
                     "offset's: the reference is a spelling, not a grid. Expect up to a day of drift at a month "
                     "boundary. For a local-clock grid, use NonSequentialTimeSeries with explicit timestamps.",
                     {"series", series}, {"field", field}, {"time_reference", reference.as_storage_string()});
      return {};
    }
    long_period = true;
  } else {
    const int64_t ms = period.whole_millis();
    // A fixed period is long when it spans at least one day in either direction. PT24H is
    // 86,400,000 ms and counts as long; PT23H is 82,800,000 ms and does not.
    long_period = ms >= 86'400'000 || ms <= -86'400'000;
  }
  // A long period is refused only under a Zone. A long fixed period at an Offset passes without a
  // warning.
  if (!long_period || reference.kind() != TimeReference::Kind::Zone) return {};
  return invalid(
      "series " + quoted_text(series) + ": a " + field + " " + period.to_iso8601() +
      " cannot be combined with the time reference " + reference.as_storage_string() +
      ". A period of a day or more is a span of instants, so on a zone that observes daylight saving it drifts "
      "away from the local clock it looks like -- a daily grid from local midnight lands an hour earlier after "
      "each transition, and a monthly one steps the UTC calendar. Either build it from the timeline you have "
      "(SingleTimeSeries::from_timestamps, which infers the period and proves the instants lie on it), or store "
      "an explicit instant per value with NonSequentialTimeSeries. Sub-daily periods are unaffected: an hourly "
      "grid in a DST zone is exactly the local clock.");
}

// The periods of a series that lay a grid in its time reference, with their field names.
std::vector<std::pair<const char*, const Period*>> grid_periods(const TimeSeriesData& series) {
  // A SingleTimeSeries has a resolution and nothing else.
  if (const auto* s = series.get_if<SingleTimeSeries>()) return {{"resolution", &s->resolution}};
  // The three forecast kinds reach their shared ForecastFields through the visit; the other
  // alternatives yield nullptr, but this branch is entered only for forecast kinds.
  if (series.kind() == TimeSeriesData::Kind::Deterministic || series.kind() == TimeSeriesData::Kind::Probabilistic ||
      series.kind() == TimeSeriesData::Kind::Scenarios) {
    const auto& f = std::visit(
        [](const auto& v) -> const ForecastFields* {
          if constexpr (std::is_base_of_v<ForecastFields, std::decay_t<decltype(v)>>) return &v;
          else return nullptr;
        },
        series.value);
    // The resolution stays first, because build_request_parts takes front() as the forecast's
    // pack-group period.
    return {{"resolution", &f->resolution}, {"interval", &f->interval}};
  }
  // NonSequential and Persistent series use explicit instants, so they have no grid to check.
  return {};
}

// An array with an empty shape counts as zero time steps.
size_t first_axis(const TypedArray& a) { return a.shape.empty() ? 0 : a.shape[0]; }

// Explicit time axes: as many instants as array steps, strictly increasing, whole milliseconds.
Status check_explicit_axis(const std::vector<Instant>& ts, const TypedArray& data, bool persistent) {
  // Example: five timestamps with an array of shape [4] are refused here, before the ordering is
  // checked.
  if (ts.size() != first_axis(data)) {
    return invalid(persistent ? "PersistentTimeSeries breakpoint count, length, and data length must match"
                              : "timestamp count, length, and data length must match");
  }
  for (size_t i = 1; i < ts.size(); ++i) {
    // Strictly increasing, so two equal timestamps in a row are refused as well.
    if (!(ts[i - 1] < ts[i])) {
      return invalid(persistent ? "PersistentTimeSeries breakpoints must be strictly increasing"
                                : "timestamps must be strictly increasing");
    }
  }
  const std::string subject = persistent ? "PersistentTimeSeries breakpoint " : "NonSequentialTimeSeries timestamp ";
  // Each instant is named by its index in the message, for example "NonSequentialTimeSeries
  // timestamp 3".
  for (size_t i = 0; i < ts.size(); ++i) {
    VELLUMAR_RETURN_IF_ERROR(require_whole_millis(ts[i], subject + std::to_string(i)));
  }
  return {};
}

// `own_check` is the kind's own validate() result, computed by the caller. `lead_before_h` holds
// the dimensions in front of the lead axis; h and count are then appended to form the shape that
// is checked. Example: a Probabilistic with 3 percentiles and count 5 checks against {3, h, 5}.
Status check_forecast(const ForecastFields& f, TextStatus own_check, TimeSeriesType type,
                      std::vector<size_t> lead_before_h) {
  const char* kind = type.name();
  VELLUMAR_RETURN_IF_ERROR(require_ms(f.initial_timestamp, kind));
  // The periods as a catalogue row must hold them to be read back, then the kind's own checks.
  if (auto periods = time_series::validate_periods(type, f.resolution, f.horizon, f.interval, f.count); !periods.ok()) {
    return invalid(std::move(periods).error());
  }
  if (!own_check.ok()) return invalid(std::move(own_check).error());
  // h comes from horizon and resolution, and only after the periods have been validated.
  auto h = compute_h(f.horizon, f.resolution);
  if (!h.ok()) return invalid(std::move(h).error());
  lead_before_h.push_back(*h);
  lead_before_h.push_back(f.count);
  auto shape = validate_forecast_shape(f.data.shape, lead_before_h, kind);
  // Shape errors carry a full error object, so only its text goes into the InvalidParameter
  // refusal.
  if (!shape.ok()) return invalid(std::move(shape).error().text());
  return {};
}

// The kind-specific checks (lengths, time axes, instants, forecast shapes).
Status check_kind(const TimeSeriesData& series) {
  switch (series.kind()) {
    case TimeSeriesData::Kind::SingleTimeSeries: {
      const auto& s = *series.get_if<SingleTimeSeries>();
      VELLUMAR_RETURN_IF_ERROR(require_ms(s.initial_timestamp, "SingleTimeSeries"));
      // Example: a declared length of 10 with an array of shape [8] is refused.
      if (s.length != first_axis(s.data)) {
        return invalid("SingleTimeSeries declares length " + std::to_string(s.length) + " but its array holds " +
                       std::to_string(first_axis(s.data)) + " time steps");
      }
      // A SingleTimeSeries has only a resolution, so horizon, interval and count are passed empty.
      if (auto periods = time_series::validate_periods(series.time_series_type(), s.resolution, std::nullopt,
                                                       std::nullopt, std::nullopt);
          !periods.ok()) {
        return invalid(std::move(periods).error());
      }
      return {};
    }
    case TimeSeriesData::Kind::NonSequentialTimeSeries: {
      const auto& s = *series.get_if<NonSequentialTimeSeries>();
      return check_explicit_axis(s.timestamps, s.data, false);
    }
    case TimeSeriesData::Kind::PersistentTimeSeries: {
      const auto& s = *series.get_if<PersistentTimeSeries>();
      // The `persistent` flag changes only the wording of the messages: breakpoints rather than
      // timestamps.
      return check_explicit_axis(s.timestamps, s.data, true);
    }
    case TimeSeriesData::Kind::Deterministic: {
      const auto& f = *series.get_if<Deterministic>();
      // A Deterministic has no leading dimensions, so its expected shape is {h, count}.
      return check_forecast(f, f.validate(), TimeSeriesType::Deterministic, {});
    }
    case TimeSeriesData::Kind::Probabilistic: {
      const auto& f = *series.get_if<Probabilistic>();
      return check_forecast(f, f.validate(), TimeSeriesType::Probabilistic, {f.percentiles.size()});
    }
    case TimeSeriesData::Kind::Scenarios: {
      const auto& f = *series.get_if<Scenarios>();
      // The scenario count is cast to size_t to join the shape list next to the percentile count.
      return check_forecast(f, f.validate(), TimeSeriesType::Scenarios, {static_cast<size_t>(f.scenario_count)});
    }
  }
  // Reached only if the kind matches no case; nothing further is checked.
  return {};
}

// The row of a series that passed every check.
TimeSeriesMetadata derive_row(const AddRequest& request, const KindLayout& kl, const ContentHash& data_hash) {
  // Every kind takes its length from the array's first axis, and the element shape from the axes
  // after it. Example: shape [96, 3, 2] gives length 96 and element_shape [3, 2]; a one-axis array
  // leaves element_shape empty.
  const TimeSeriesData& series = request.series;
  const TypedArray& data = series.data();
  const SeriesDescriptors& d = series.descriptors();
  TimeSeriesMetadata row;
  row.owner_id = request.owner_id;
  row.owner_type = request.owner_type;
  row.owner_category = request.owner_category;
  row.time_series_type = kl.type;
  row.name = series.name();
  put_descriptors(d, row);
  row.length = first_axis(data);
  if (data.shape.size() > 1) row.element_shape.assign(data.shape.begin() + 1, data.shape.end());
  row.features = request.features;
  // The row stores the raw bytes of the same hash that RequestParts carries.
  row.data_hash = data_hash.bytes;
  std::visit(
      [&](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, SingleTimeSeries>) {
          row.initial_timestamp = v.initial_timestamp;
          row.resolution = v.resolution;
        } else if constexpr (std::is_same_v<T, NonSequentialTimeSeries> || std::is_same_v<T, PersistentTimeSeries>) {
          // Explicit-axis kinds record their instants and leave initial_timestamp and resolution
          // unset.
          row.timestamps = v.timestamps;
        } else {
          // The final branch covers the forecast kinds; percentiles are copied only for a
          // Probabilistic.
          row.initial_timestamp = v.initial_timestamp;
          row.resolution = v.resolution;
          row.horizon = v.horizon;
          row.interval = v.interval;
          row.count = v.count;
          if constexpr (std::is_same_v<T, Probabilistic>) row.percentiles = v.percentiles;
        }
      },
      series.value);
  return row;
}

}  // namespace

// Rvalue-qualified: the request is consumed, its features are replaced and the whole request is
// moved into the result.
AddRequest AddRequest::with_features(FeatureSet new_features) && {
  features = std::move(new_features);
  return std::move(*this);
}

// The middle value is the count of layout axes: 1 for the three one-axis kinds, 2 for
// Deterministic and 3 for Probabilistic and Scenarios. One-axis kinds are packed with others into
// shared datasets; forecasts are stored standalone.
KindLayout kind_layout(TimeSeriesData::Kind kind) {
  switch (kind) {
    case TimeSeriesData::Kind::SingleTimeSeries:
      return {TimeSeriesType::SingleTimeSeries, 1, ArrayLayout::packed()};
    case TimeSeriesData::Kind::NonSequentialTimeSeries:
      return {TimeSeriesType::NonSequentialTimeSeries, 1, ArrayLayout::packed()};
    case TimeSeriesData::Kind::Deterministic:
      return {TimeSeriesType::Deterministic, 2, ArrayLayout::standalone()};
    case TimeSeriesData::Kind::Probabilistic:
      return {TimeSeriesType::Probabilistic, 3, ArrayLayout::standalone_windowed(2)};
    case TimeSeriesData::Kind::Scenarios:
      return {TimeSeriesType::Scenarios, 3, ArrayLayout::standalone_windowed(2)};
    case TimeSeriesData::Kind::PersistentTimeSeries:
      return {TimeSeriesType::PersistentTimeSeries, 1, ArrayLayout::packed()};
  }
  // Reached only for a kind outside the switch; it falls back to the SingleTimeSeries layout.
  return {TimeSeriesType::SingleTimeSeries, 1, ArrayLayout::packed()};
}

Result<RequestParts> build_request_parts(const AddRequest& request) {
  const TimeSeriesData& series = request.series;
  const TypedArray& data = series.data();
  const SeriesDescriptors& d = series.descriptors();
  const KindLayout kl = kind_layout(series.kind());
  const char* kind_name = kl.type.name();

  VELLUMAR_RETURN_IF_ERROR(validate_features(request.features));
  // The element-type check is told how many leading axes belong to the layout rather than to the
  // element.
  VELLUMAR_RETURN_IF_ERROR(d.element_type.validate_array(data, kl.layout_axes));
  if (d.time_reference) {
    VELLUMAR_RETURN_IF_ERROR(d.time_reference->validate());
    const auto k = d.time_reference->kind();
    // Only references that fix a clock (an offset or a zone) are checked against the grid periods.
    if (k == TimeReference::Kind::Offset || k == TimeReference::Kind::Zone) {
      for (const auto& [field, period] : grid_periods(series)) {
        VELLUMAR_RETURN_IF_ERROR(validate_time_reference(series.name(), *d.time_reference, field, *period));
      }
    }
  }
  if (auto bytes = data.check_bytes(); !bytes.ok()) {
    return TimeSeriesError::invalid_parameter(std::string(kind_name) + ": " + bytes.error());
  }
  // Only element dimensions, the ones after the layout axes, must be non-zero. Example: a
  // Deterministic (2 layout axes) with shape [24, 5, 0] is refused, while a zero in the layout
  // axes is left to the later checks.
  for (size_t i = kl.layout_axes; i < data.shape.size(); ++i) {
    if (data.shape[i] == 0) {
      return TimeSeriesError::invalid_parameter(
          std::string(kind_name) + ": array shape " + shape_text(data.shape) +
          " has a zero-width element dimension; every dimension after the " + std::to_string(kl.layout_axes) +
          " layout axes must be at least 1");
    }
  }
  // The kind-specific checks run last, after the shape and byte checks they rely on.
  VELLUMAR_RETURN_IF_ERROR(check_kind(series));

  // The hash is taken only once every check has passed.
  const ContentHash data_hash = array_hash(data);
  // This regular group with an empty Period is replaced in every branch below.
  PackGroup group = PackGroup::regular(Period());
  if (const auto* n = series.get_if<NonSequentialTimeSeries>()) {
    // Irregular groups are keyed by the hash of the timestamps, so series with identical instants
    // share one group, and add_requests writes each distinct time axis once.
    group = PackGroup::irregular(timestamps_hash(n->timestamps));
  } else if (const auto* p = series.get_if<PersistentTimeSeries>()) {
    group = PackGroup::irregular(timestamps_hash(p->timestamps));
  } else if (const auto* s = series.get_if<SingleTimeSeries>()) {
    group = PackGroup::regular(s->resolution);
  } else {
    // For forecasts grid_periods lists the resolution first, so the group is regular on the
    // resolution.
    group = PackGroup::regular(grid_periods(series).front().second[0]);
  }
  return RequestParts{derive_row(request, kl, data_hash), kl.layout, std::move(group), data_hash};
}

}  // namespace vellumar::store
