// ReadWindow: the part of one series a by-id read asks for (a first timestamp, a number of steps
// or of forecast windows), and its resolution against a catalogue row into the TimeRange that
// materialisation cuts the stored array by.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "vellumar/error.h"
#include "vellumar/timestamps.h"
#include "vellumar/types/metadata.h"
#include "vellumar/types/time_reference.h"

namespace vellumar::store {

// A plain value. With no start, no len and no count it means the whole series.
struct ReadWindow {
  // The first timestamp to read; for a forecast a window start.
  std::optional<Instant> start{};
  // True when `start` was spelled as a wall clock (no zone); ignored without `start`.
  bool zoneless = false;
  // Steps (SingleTimeSeries), timestamps (NonSequentialTimeSeries) or breakpoints
  // (PersistentTimeSeries) to read.
  std::optional<uint64_t> len{};
  // Forecast windows to read.
  std::optional<uint64_t> count{};

  bool empty() const { return !start && !len && !count; }

  // Checks the window against `row` (never clamps) and gives the half-open range it covers;
  // nothing for the empty window. InvalidParameter for a window that does not fit the series;
  // IntegrityError for a row that lacks its grid fields or an end past the instant range.
  Result<std::optional<TimeRange>> resolve(const TimeSeriesMetadata& row) const;

  // How many items a window takes from `start_index` of `total` (start_index < total): the
  // requested count, or the rest. `unit` is the plural in messages ("timesteps", "windows").
  static Result<uint64_t> extent(std::optional<uint64_t> requested, uint64_t start_index, uint64_t total,
                                 std::string_view unit);

  // "ReadWindow { start: Some(2024-01-01 06:00:00 UTC), zoneless: false, len: Some(4), count: None }".
  std::string debug() const;

  bool operator==(const ReadWindow&) const = default;
};

}  // namespace vellumar::store
