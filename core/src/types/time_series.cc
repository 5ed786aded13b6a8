/*
 * Builds and checks the time series kinds: a regular grid (SingleTimeSeries), series that carry
 * their own timestamp axis (NonSequentialTimeSeries, PersistentTimeSeries), and forecasts
 * (Deterministic, Probabilistic, Scenarios). Each create fills the fields, then resets the
 * descriptors through init_descriptors; forecast creates then run validate, which checks the
 * periods and compares the data shape with an expected prefix plus the array's trailing dims.
 * Timestamps are not stored for grids or forecasts but derived on demand as start plus n steps of
 * a period, each step going through step_from. TimeSeriesData holds one kind in a variant and
 * forwards name, data and descriptors to whichever alternative it holds.
 */
#include "vellumar/types/time_series.h"

#include <cmath>
#include <limits>

namespace vellumar {

// Shapes are lists of size_t and counts are uint64_t; the two are the same width here.
static_assert(sizeof(size_t) == sizeof(uint64_t));

namespace {

// The series length is the first dimension; an array with an empty shape counts as length 0 rather
// than 1.
uint64_t first_dim(const TypedArray& a) { return a.shape.empty() ? 0 : a.shape[0]; }

std::string extent_message(uint64_t i, std::string_view what, uint64_t extent) {
  return "index " + std::to_string(i) + " is past the " + std::string(what) + " extent (" + std::to_string(extent) +
         ")";
}

std::string out_of_range_message(uint64_t i, std::string_view what) {
  return "timestamp at index " + std::to_string(i) + " on the " + std::string(what) + " grid is out of range";
}

// start + n × period for an unsigned n; nothing when n does not fit the signed step count or
// the instant leaves the supported range.
std::optional<Instant> step_from(const Period& period, Instant start, uint64_t n) {
  // Without this guard a count of 2^63 or more would turn negative in the cast below and step
  // backwards from the start instead of failing.
  if (n > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return std::nullopt;
  return period.add_to(start, static_cast<int64_t>(n));
}

// The checks shared by the two kinds that carry their own time axis.
TextStatus check_time_axis(const std::vector<Instant>& timestamps, const TypedArray& data) {
  // Shared rules: one timestamp per entry of the first data dimension, and each timestamp strictly
  // after the one before, so duplicates fail as well as reversals. Empty timestamps with data of
  // length 0 pass.
  const uint64_t n = first_dim(data);
  if (timestamps.size() != n) {
    return unexpected("timestamp count " + std::to_string(timestamps.size()) + " does not match data length " +
                      std::to_string(n));
  }
  for (size_t i = 1; i < timestamps.size(); ++i) {
    if (!(timestamps[i - 1] < timestamps[i])) return unexpected(std::string("timestamps must be strictly increasing"));
  }
  return {};
}

// Month periods are zero only when their month count is; other periods need both whole seconds and
// the nanosecond part at zero, so 0 s + 1 ns is not zero.
bool is_zero_period(const Period& p) {
  return p.is_months() ? p.month_count() == 0 : (p.seconds() == 0 && p.subsec_nanos() == 0);
}

// The expected shape: `prefix` followed by the array's own dims after the first `skip`.
std::vector<size_t> with_rest(std::vector<size_t> prefix, const std::vector<size_t>& shape, size_t skip) {
  // Example: prefix {24, 3}, shape {24, 3, 5}, skip 2 gives {24, 3, 5}. When the shape has no more
  // dims than `skip`, only the prefix comes back, so a shape of {24} can never equal a prefix of
  // {24, 3}.
  if (shape.size() > skip) prefix.insert(prefix.end(), shape.begin() + static_cast<std::ptrdiff_t>(skip), shape.end());
  return prefix;
}

// Resets every descriptor to its default, then takes a scalar element type from the data's dtype;
// every create therefore calls this after `data` has been moved into the record, or the dtype read
// would be the empty one.
template <typename Record>
void init_descriptors(Record& r) {
  static_cast<SeriesDescriptors&>(r) = SeriesDescriptors{};
  r.element_type = ElementType::scalar(r.data.dtype);
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Forecast periods and H.

namespace time_series {

// Resolution and horizon must be strictly positive. A zero interval is allowed only with at most
// one window, where no spacing between windows is ever used; for example interval 0 with count 1
// passes but with count 2 fails. A negative interval always fails.
TextStatus validate_forecast_periods(const Period& resolution, const Period& horizon, const Period& interval,
                                     uint64_t count) {
  if (!resolution.is_positive()) return unexpected(std::string("resolution must be strictly positive"));
  if (!horizon.is_positive()) return unexpected(std::string("horizon must be strictly positive"));
  if (!interval.is_positive() && !(is_zero_period(interval) && count <= 1)) {
    return unexpected(
        std::string("interval must be strictly positive (zero is allowed only for a forecast with at most one window)"));
  }
  return {};
}

// H is the result of dividing the horizon by the resolution through divide_into; the validate
// methods require it as the horizon dimension of forecast data.
TextResult<uint64_t> compute_h(const Period& horizon, const Period& resolution) {
  auto h = resolution.divide_into(horizon);
  // Callers wrap the text themselves, so hand on the division's own text without its kind.
  if (!h.ok()) return unexpected(std::move(h).error().text());
  return *h;
}

// Checks that a series type has the periods it needs; periods a type does not need are not
// examined. For forecast kinds an absent count is taken as 0, which lets a zero interval through.
TextStatus validate_periods(TimeSeriesType type, const std::optional<Period>& resolution,
                            const std::optional<Period>& horizon, const std::optional<Period>& interval,
                            std::optional<uint64_t> count) {
  const auto missing = [&](const char* what) { return unexpected(std::string(type.name()) + " has no " + what); };
  switch (type) {
    // A grid needs only a positive resolution; horizon and interval are ignored here.
    case TimeSeriesType::SingleTimeSeries:
      if (!resolution) return missing("resolution");
      if (!resolution->is_positive()) {
        return unexpected("SingleTimeSeries resolution " + resolution->to_iso8601() +
                          " is not a positive whole number of milliseconds; the store cannot represent it");
      }
      return {};
    case TimeSeriesType::Deterministic:
    case TimeSeriesType::DeterministicSingleTimeSeries:
    case TimeSeriesType::Probabilistic:
    case TimeSeriesType::Scenarios:
      if (!resolution) return missing("resolution");
      if (!horizon) return missing("horizon");
      if (!interval) return missing("interval");
      VELLUMAR_RETURN_IF_ERROR(validate_forecast_periods(*resolution, *horizon, *interval, count.value_or(0)));
      // Run only for its error, so a horizon the resolution cannot divide fails here too; the
      // computed H itself is dropped.
      VELLUMAR_RETURN_IF_ERROR(compute_h(*horizon, *resolution));
      return {};
    // These kinds carry their own timestamps and need no periods.
    case TimeSeriesType::NonSequentialTimeSeries:
    case TimeSeriesType::PersistentTimeSeries:
      return {};
  }
  // Reached only for a value outside the listed enumerators.
  return {};
}

// The "interval" column accepts zero and positive periods, without the window-count rule of
// validate_forecast_periods; every other column name needs a strictly positive period.
TextStatus validate_period_column(std::string_view column, const Period& period) {
  if (column == "interval") {
    if (period.is_positive() || is_zero_period(period)) return {};
    return unexpected(std::string("an interval must not be negative"));
  }
  if (period.is_positive()) return {};
  return unexpected("a " + std::string(column) + " must be positive");
}

// Picks the element type from the kind of decoded values, then encodes them with `lead` as the
// leading dims. Raw values are refused because nothing in them says what element they hold, and an
// encoding error is passed on as its message text.
TextResult<std::pair<TypedArray, ElementType>> encode_with_type(const DecodedValues& values,
                                                                std::span<const size_t> lead) {
  ElementType et;
  switch (values.kind()) {
    case DecodedValues::Kind::Raw:
      return unexpected(std::string("these values have no element type of their own"));
    case DecodedValues::Kind::Tuples: {
      const auto& tuples = *values.as_tuples();
      // The tuple width comes from the first tuple alone, and is 0 for an empty list; the element
      // dtype is always F64.
      et = ElementType::tuple(tuples.empty() ? 0 : tuples.front().size(), Dtype::F64);
      break;
    }
    case DecodedValues::Kind::Linear: et = ElementType::linear(); break;
    case DecodedValues::Kind::Quadratic: et = ElementType::quadratic(); break;
    case DecodedValues::Kind::PiecewiseLinear: et = ElementType::piecewise_linear(); break;
    case DecodedValues::Kind::PiecewiseStep: et = ElementType::piecewise_step(); break;
  }
  auto array = codec::encode(values, lead);
  if (!array.ok()) return unexpected(array.error().message());
  return std::make_pair(std::move(array).value(), et);
}

}  // namespace time_series

// ---------------------------------------------------------------------------------------------
// SingleTimeSeries.

SingleTimeSeries SingleTimeSeries::create(Instant initial_timestamp, Period resolution, TypedArray data,
                                          std::string name) {
  SingleTimeSeries s;
  s.name = std::move(name);
  // Read before the move on the next line; after it `data` is empty.
  s.length = first_dim(data);
  s.data = std::move(data);
  s.initial_timestamp = initial_timestamp;
  s.resolution = resolution;
  init_descriptors(s);
  return s;
}

TextResult<SingleTimeSeries> SingleTimeSeries::from_timestamps(std::vector<Instant> timestamps, TypedArray data,
                                                               std::string name) {
  const uint64_t n = first_dim(data);
  if (timestamps.size() != n) {
    return unexpected("SingleTimeSeries::from_timestamps: " + std::to_string(timestamps.size()) + " timestamps for " +
                      std::to_string(n) + " value(s); the vector must have one entry per time step");
  }
  // The resolution is inferred from the whole vector and any inference error is returned as it
  // stands; only the first timestamp is then kept, and later positions are rebuilt as start plus i
  // resolutions.
  VELLUMAR_ASSIGN_OR_RETURN(Period resolution, Period::infer(timestamps));
  return create(timestamps.front(), resolution, std::move(data), std::move(name));
}

Result<Instant> SingleTimeSeries::timestamp_at(uint64_t i) const {
  // Position i is start + i × resolution; for example, with length 3, a start of 00:00 and a
  // resolution of 1 h, i = 2 gives 02:00 and i = 3 fails.
  if (i >= length) return TimeSeriesError::invalid_parameter(extent_message(i, "grid", length));
  auto t = step_from(resolution, initial_timestamp, i);
  if (!t) return TimeSeriesError::invalid_parameter(out_of_range_message(i, "grid"));
  return *t;
}

Result<std::vector<Instant>> SingleTimeSeries::grid_timestamps(uint64_t a, uint64_t b) const {
  std::vector<Instant> out;
  // The range is half-open [a, b); an empty or reversed range is an empty result, not an error.
  if (b <= a) return out;
  // Positions past `length` fail in timestamp_at, so this reservation is bounded by the series.
  out.reserve(static_cast<size_t>(std::min(b, length) - std::min(a, length)));
  // With length 5, a = 2 and b = 10, three slots are reserved, positions 2 to 4 succeed, and
  // position 5 returns the error, dropping the partial vector.
  for (uint64_t i = a; i < b; ++i) {
    VELLUMAR_ASSIGN_OR_RETURN(Instant t, timestamp_at(i));
    out.push_back(t);
  }
  return out;
}

// ---------------------------------------------------------------------------------------------
// NonSequentialTimeSeries and PersistentTimeSeries.

TextResult<NonSequentialTimeSeries> NonSequentialTimeSeries::create(std::vector<Instant> timestamps, TypedArray data,
                                                                    std::string name) {
  // The axis is checked before anything is moved, so a failure leaves the arguments' contents
  // unused.
  VELLUMAR_RETURN_IF_ERROR(check_time_axis(timestamps, data));
  NonSequentialTimeSeries s;
  s.name = std::move(name);
  s.data = std::move(data);
  s.timestamps = std::move(timestamps);
  init_descriptors(s);
  return s;
}

TextResult<PersistentTimeSeries> PersistentTimeSeries::create(std::vector<Instant> timestamps, TypedArray data,
                                                              std::string name) {
  VELLUMAR_RETURN_IF_ERROR(check_time_axis(timestamps, data));
  PersistentTimeSeries s;
  s.name = std::move(name);
  s.data = std::move(data);
  s.timestamps = std::move(timestamps);
  init_descriptors(s);
  return s;
}

// Two cases are turned into their own errors: no breakpoints at all, and an instant that
// timestamps::index_at cannot place, which the message reports as earlier than the first
// breakpoint.
TextResult<size_t> PersistentTimeSeries::index_at(Instant t) const {
  if (timestamps.empty()) {
    return unexpected("PersistentTimeSeries '" + name + "' has no breakpoints, so it has no value at " + t.display());
  }
  auto i = ::vellumar::timestamps::index_at(timestamps, t);
  if (!i) {
    return unexpected("PersistentTimeSeries '" + name + "' has no value at " + t.display() +
                      ": it is before the first breakpoint " + timestamps.front().display() +
                      ", where a step function is undefined");
  }
  return *i;
}

// ---------------------------------------------------------------------------------------------
// Forecasts.

namespace {

// Copies the fields common to every forecast kind; it checks nothing, so each create must run
// validate afterwards.
void set_forecast_fields(ForecastFields& f, Instant initial_timestamp, Period resolution, Period horizon,
                         Period interval, uint64_t count, TypedArray data, std::string name) {
  f.name = std::move(name);
  f.data = std::move(data);
  f.initial_timestamp = initial_timestamp;
  f.resolution = resolution;
  f.horizon = horizon;
  f.interval = interval;
  f.count = count;
}

}  // namespace

TextResult<Deterministic> Deterministic::create(Instant initial_timestamp, Period resolution, Period horizon,
                                                Period interval, uint64_t count, TypedArray data, std::string name) {
  Deterministic d;
  set_forecast_fields(d, initial_timestamp, resolution, horizon, interval, count, std::move(data),
                      std::move(name));
  init_descriptors(d);
  // An invalid forecast is never returned; the caller gets the validation text instead.
  VELLUMAR_RETURN_IF_ERROR(d.validate());
  return d;
}

// Data must be [H, count] followed by any element dims. For example, with H = 24 and count 7, {24,
// 7} and {24, 7, 2} pass while {7, 24} fails.
TextStatus Deterministic::validate() const {
  VELLUMAR_RETURN_IF_ERROR(validate_forecast_periods(resolution, horizon, interval, count));
  VELLUMAR_ASSIGN_OR_RETURN(uint64_t h, compute_h(horizon, resolution));
  const auto& shape = data.shape;
  if (shape.size() < 2) {
    return unexpected("Deterministic: shape " + shape_text(shape) + " must have at least 2 dims [H, count]");
  }
  const auto expected = with_rest({static_cast<size_t>(h), static_cast<size_t>(count)}, shape, 2);
  if (shape != expected) {
    return unexpected("Deterministic: expected shape " + shape_text(expected) + ", got " + shape_text(shape));
  }
  return {};
}

Result<Instant> Deterministic::window_start(uint64_t w) const {
  // Window w starts at initial_timestamp + w × interval, for w in [0, count); with an interval of
  // one day, w = 2 starts two days after the first window.
  if (w >= count) return TimeSeriesError::invalid_parameter(extent_message(w, "forecast window", count));
  auto t = step_from(interval, initial_timestamp, w);
  if (!t) return TimeSeriesError::invalid_parameter(out_of_range_message(w, "forecast window"));
  return *t;
}

Result<std::vector<Instant>> Deterministic::window_timestamps(uint64_t w) const {
  VELLUMAR_ASSIGN_OR_RETURN(Instant start, window_start(w));
  // H is taken from the data's first dim rather than recomputed, which relies on validate having
  // matched it to the periods at create time.
  const uint64_t h = first_dim(data);
  std::vector<Instant> out;
  out.reserve(static_cast<size_t>(h));
  // Each window holds H instants spaced by the resolution from its start; a failure reports the
  // horizon step k, not the window.
  for (uint64_t k = 0; k < h; ++k) {
    auto t = step_from(resolution, start, k);
    if (!t) return TimeSeriesError::invalid_parameter(out_of_range_message(k, "forecast horizon"));
    out.push_back(*t);
  }
  return out;
}

TextResult<Probabilistic> Probabilistic::create(Instant initial_timestamp, Period resolution, Period horizon,
                                                Period interval, uint64_t count, std::vector<double> percentiles,
                                                TypedArray data, std::string name) {
  Probabilistic p;
  set_forecast_fields(p, initial_timestamp, resolution, horizon, interval, count, std::move(data),
                      std::move(name));
  p.percentiles = std::move(percentiles);
  init_descriptors(p);
  VELLUMAR_RETURN_IF_ERROR(p.validate());
  return p;
}

// Besides the periods, the percentiles must be non-empty, finite and strictly increasing, and the
// data must be [P, H, count] followed by element dims; for example 3 percentiles, H = 24 and count
// 2 need {3, 24, 2, ...}.
TextStatus Probabilistic::validate() const {
  VELLUMAR_RETURN_IF_ERROR(validate_forecast_periods(resolution, horizon, interval, count));
  if (percentiles.empty()) return unexpected(std::string("Probabilistic: percentiles must be non-empty"));
  for (double p : percentiles) {
    // Rejecting NaN and infinities here gives them their own message before the ordering check
    // below.
    if (!std::isfinite(p)) return unexpected(std::string("Probabilistic: percentiles must be finite"));
  }
  for (size_t i = 1; i < percentiles.size(); ++i) {
    if (!(percentiles[i - 1] < percentiles[i])) {
      return unexpected(std::string("Probabilistic: percentiles must be strictly increasing"));
    }
  }
  VELLUMAR_ASSIGN_OR_RETURN(uint64_t h, compute_h(horizon, resolution));
  const auto& shape = data.shape;
  if (shape.size() < 3) {
    return unexpected("Probabilistic: shape " + shape_text(shape) + " must have at least 3 dims [P, H, count]");
  }
  const auto expected =
      with_rest({percentiles.size(), static_cast<size_t>(h), static_cast<size_t>(count)}, shape, 3);
  if (shape != expected) {
    return unexpected("Probabilistic: expected shape " + shape_text(expected) +
                      " (percentiles=" + std::to_string(percentiles.size()) + ", H=" + std::to_string(h) +
                      ", count=" + std::to_string(count) + "), got " + shape_text(shape));
  }
  return {};
}

TextResult<Scenarios> Scenarios::create(Instant initial_timestamp, Period resolution, Period horizon, Period interval,
                                        uint64_t count, uint64_t scenario_count, TypedArray data, std::string name) {
  Scenarios s;
  set_forecast_fields(s, initial_timestamp, resolution, horizon, interval, count, std::move(data),
                      std::move(name));
  s.scenario_count = scenario_count;
  init_descriptors(s);
  VELLUMAR_RETURN_IF_ERROR(s.validate());
  return s;
}

TextStatus Scenarios::validate() const {
  VELLUMAR_RETURN_IF_ERROR(validate_forecast_periods(resolution, horizon, interval, count));
  VELLUMAR_ASSIGN_OR_RETURN(uint64_t h, compute_h(horizon, resolution));
  const auto& shape = data.shape;
  // No separate rank check is needed: the expected shape always has at least the three prefix
  // dims, so any shorter shape fails the comparison.
  const auto expected = with_rest(
      {static_cast<size_t>(scenario_count), static_cast<size_t>(h), static_cast<size_t>(count)}, shape, 3);
  if (shape != expected) {
    return unexpected("Scenarios: expected shape " + shape_text(expected) +
                      " (scenario_count=" + std::to_string(scenario_count) + ", H=" + std::to_string(h) +
                      ", count=" + std::to_string(count) + "), got " + shape_text(shape));
  }
  return {};
}

// ---------------------------------------------------------------------------------------------
// TimeSeriesData.

TimeSeriesType TimeSeriesData::time_series_type() const {
  // Maps each variant alternative to the matching type enumerator one to one.
  switch (kind()) {
    case Kind::SingleTimeSeries: return TimeSeriesType::SingleTimeSeries;
    case Kind::NonSequentialTimeSeries: return TimeSeriesType::NonSequentialTimeSeries;
    case Kind::Deterministic: return TimeSeriesType::Deterministic;
    case Kind::Probabilistic: return TimeSeriesType::Probabilistic;
    case Kind::Scenarios: return TimeSeriesType::Scenarios;
    case Kind::PersistentTimeSeries: return TimeSeriesType::PersistentTimeSeries;
  }
  // Only reached for a kind value outside the listed enumerators.
  return TimeSeriesType::SingleTimeSeries;
}

const std::string& TimeSeriesData::name() const {
  // Every alternative has a `name` field, so one generic lambda serves all kinds.
  return std::visit([](const auto& v) -> const std::string& { return v.name; }, value);
}

const TypedArray& TimeSeriesData::data() const {
  return std::visit([](const auto& v) -> const TypedArray& { return v.data; }, value);
}

TypedArray& TimeSeriesData::data() {
  return std::visit([](auto& v) -> TypedArray& { return v.data; }, value);
}

const SeriesDescriptors& TimeSeriesData::descriptors() const {
  // Returns the held record viewed through its SeriesDescriptors base.
  return std::visit([](const auto& v) -> const SeriesDescriptors& { return v; }, value);
}

void TimeSeriesData::set_descriptors(SeriesDescriptors descriptors) {
  // Overwrites only the base part of the held record; name, data, timestamps and periods stay as
  // they are.
  std::visit([&](auto& v) { static_cast<SeriesDescriptors&>(v) = std::move(descriptors); }, value);
}

}  // namespace vellumar
