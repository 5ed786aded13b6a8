// Series values: the six storable series kinds as records of an array plus descriptive fields,
// the constructors that validate them, and the positional operations (grid instants, forecast
// windows, the breakpoint in force) that the engine, readers and Python layer share.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "vellumar/codec.h"
#include "vellumar/error.h"
#include "vellumar/timestamps.h"
#include "vellumar/types/array.h"
#include "vellumar/types/element_type.h"
#include "vellumar/types/period.h"
#include "vellumar/types/time_reference.h"
#include "vellumar/types/time_series_type.h"

namespace vellumar {

// The descriptive fields every series value carries. A newly built value has every optional
// field absent and the scalar element type of its array's dtype.
struct SeriesDescriptors {
  std::optional<std::string> units;
  std::optional<std::string> quantity_kind;
  std::optional<UnitSystem> unit_system;
  std::optional<std::string> component_field;
  std::optional<std::string> application_data;
  std::optional<TimeReference> time_reference;
  ElementType element_type;

  bool operator==(const SeriesDescriptors&) const = default;
};

// A regular grid: `length` steps from `initial_timestamp`, `resolution` apart.
// Array shape [length, element dims...].
struct SingleTimeSeries : SeriesDescriptors {
  std::string name;
  TypedArray data;
  Instant initial_timestamp;
  Period resolution;
  uint64_t length = 0;

  // A value over `data`, `length` being its first dimension (0 for an empty shape). Nothing is
  // checked: a grid is valid for any start and resolution.
  static SingleTimeSeries create(Instant initial_timestamp, Period resolution, TypedArray data, std::string name);

  // The grid read off one instant per step; the resolution is inferred (`Period::infer`).
  static TextResult<SingleTimeSeries> from_timestamps(std::vector<Instant> timestamps, TypedArray data,
                                                      std::string name);

  // initial_timestamp + i × resolution; InvalidParameter past `length` or out of range.
  Result<Instant> timestamp_at(uint64_t i) const;
  // The instants of positions a up to (not including) b, each computed from the grid's start;
  // fails like `timestamp_at` at the first position that does.
  Result<std::vector<Instant>> grid_timestamps(uint64_t a, uint64_t b) const;
  // All `length` instants of the grid.
  Result<std::vector<Instant>> timestamps() const { return grid_timestamps(0, length); }

  bool operator==(const SingleTimeSeries&) const = default;
};

// Explicit, strictly increasing instants, one per step. Array shape [n, element dims...].
struct NonSequentialTimeSeries : SeriesDescriptors {
  std::string name;
  TypedArray data;
  std::vector<Instant> timestamps;

  static TextResult<NonSequentialTimeSeries> create(std::vector<Instant> timestamps, TypedArray data,
                                                    std::string name);

  // The number of steps (of timestamps).
  uint64_t length() const { return timestamps.size(); }

  bool operator==(const NonSequentialTimeSeries&) const = default;
};

// Values that hold from their breakpoint until the next. Array shape [n, element dims...].
struct PersistentTimeSeries : SeriesDescriptors {
  std::string name;
  TypedArray data;
  std::vector<Instant> timestamps;  // the breakpoints

  // The same checks and texts as `NonSequentialTimeSeries::create`.
  static TextResult<PersistentTimeSeries> create(std::vector<Instant> timestamps, TypedArray data, std::string name);

  // The number of breakpoints.
  uint64_t length() const { return timestamps.size(); }

  // The position of the last breakpoint not after t.
  TextResult<size_t> index_at(Instant t) const;

  bool operator==(const PersistentTimeSeries&) const = default;
};

// The fields every forecast kind shares: `count` windows issued `interval` apart from
// `initial_timestamp`, each `horizon` long in steps of `resolution`.
struct ForecastFields : SeriesDescriptors {
  std::string name;
  TypedArray data;
  Instant initial_timestamp;
  Period resolution;
  Period horizon;
  Period interval;
  uint64_t count = 0;

  bool operator==(const ForecastFields&) const = default;
};

// A single forecast. Array shape [H, count, element dims...].
struct Deterministic : ForecastFields {

  static TextResult<Deterministic> create(Instant initial_timestamp, Period resolution, Period horizon,
                                          Period interval, uint64_t count, TypedArray data, std::string name);
  TextStatus validate() const;

  // initial_timestamp + w × interval; InvalidParameter past `count` or out of range.
  Result<Instant> window_start(uint64_t w) const;
  // The H instants of window w (H the array's first dimension).
  Result<std::vector<Instant>> window_timestamps(uint64_t w) const;

  bool operator==(const Deterministic&) const = default;
};

// A forecast per percentile. Array shape [P, H, count, element dims...].
struct Probabilistic : ForecastFields {
  std::vector<double> percentiles;

  static TextResult<Probabilistic> create(Instant initial_timestamp, Period resolution, Period horizon,
                                          Period interval, uint64_t count, std::vector<double> percentiles,
                                          TypedArray data, std::string name);
  TextStatus validate() const;

  bool operator==(const Probabilistic&) const = default;
};

// A forecast per scenario. Array shape [scenario_count, H, count, element dims...].
struct Scenarios : ForecastFields {
  uint64_t scenario_count = 0;

  static TextResult<Scenarios> create(Instant initial_timestamp, Period resolution, Period horizon, Period interval,
                                      uint64_t count, uint64_t scenario_count, TypedArray data, std::string name);
  TextStatus validate() const;

  bool operator==(const Scenarios&) const = default;
};

// The value of one storable series, of any of the six kinds.
class TimeSeriesData {
 public:
  // Kinds in their fixed order (the variant's alternatives follow it).
  enum class Kind : uint8_t {
    SingleTimeSeries = 0,
    NonSequentialTimeSeries,
    Deterministic,
    Probabilistic,
    Scenarios,
    PersistentTimeSeries,
  };
  using Value = std::variant<SingleTimeSeries, NonSequentialTimeSeries, Deterministic, Probabilistic, Scenarios,
                             PersistentTimeSeries>;

  TimeSeriesData(SingleTimeSeries v) : value(std::move(v)) {}         // NOLINT: implicit by design
  TimeSeriesData(NonSequentialTimeSeries v) : value(std::move(v)) {}  // NOLINT
  TimeSeriesData(Deterministic v) : value(std::move(v)) {}            // NOLINT
  TimeSeriesData(Probabilistic v) : value(std::move(v)) {}            // NOLINT
  TimeSeriesData(Scenarios v) : value(std::move(v)) {}                // NOLINT
  TimeSeriesData(PersistentTimeSeries v) : value(std::move(v)) {}     // NOLINT

  Value value;

  Kind kind() const { return static_cast<Kind>(value.index()); }
  // The catalogue's series type of this value (never DeterministicSingleTimeSeries).
  TimeSeriesType time_series_type() const;

  const std::string& name() const;
  const TypedArray& data() const;
  TypedArray& data();
  const SeriesDescriptors& descriptors() const;

  // Replaces the seven descriptive fields, whatever the kind.
  void set_descriptors(SeriesDescriptors descriptors);

  template <typename T>
  const T* get_if() const { return std::get_if<T>(&value); }
  template <typename T>
  T* get_if() { return std::get_if<T>(&value); }

  bool operator==(const TimeSeriesData&) const = default;
};

namespace time_series {

// Resolution and horizon must be positive; the interval too, except that a zero interval is
// allowed for a forecast of at most one window.
TextStatus validate_forecast_periods(const Period& resolution, const Period& horizon, const Period& interval,
                                     uint64_t count);

// H, the number of resolution steps in one horizon.
TextResult<uint64_t> compute_h(const Period& horizon, const Period& resolution);

// The periods a series of kind `type` carries, as every add and import checks them and as a
// catalogue row must hold them to be read: a SingleTimeSeries a positive resolution; a forecast
// (a view derived from a single series as well) a positive resolution and horizon, a horizon that
// is a whole number of resolutions, and a positive interval, zero only for at most one window
// (`count`, taken as 0 when absent). Series on a time axis of their own carry none.
TextStatus validate_periods(TimeSeriesType type, const std::optional<Period>& resolution,
                            const std::optional<Period>& horizon, const std::optional<Period>& interval,
                            std::optional<uint64_t> count);

// What `validate_periods` asks of column `column` ("resolution", "horizon" or "interval") of any
// kind's row: a positive resolution or horizon, an interval that is not negative.
TextStatus validate_period_column(std::string_view column, const Period& period);

// Encodes per-step composite values over the leading dims and names the element type they
// imply (tuples give tuple(N,f64) with N the first tuple's length).
TextResult<std::pair<TypedArray, ElementType>> encode_with_type(const DecodedValues& values,
                                                                std::span<const size_t> lead);

}  // namespace time_series

using time_series::compute_h;
using time_series::encode_with_type;
using time_series::validate_forecast_periods;

}  // namespace vellumar
