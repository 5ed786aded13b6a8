// Cutting a stored series by a time range: which forecast windows a range selects, whether a
// slice of a calendar grid can describe itself as a grid of its own, and whether a stored
// forecast array has the leading axes its row promises. Pure: none of them reads storage.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "vellumar/error.h"
#include "vellumar/timestamps.h"
#include "vellumar/types/period.h"
#include "vellumar/types/time_reference.h"

namespace vellumar::store {

// The text every misplaced forecast window start is refused with.
inline constexpr std::string_view kWindowAlignmentText =
    "forecast start_time must align to a window boundary (initial_timestamp + k\u00b7interval)";

// A zero interval (zero months, or zero seconds and nanoseconds): a forecast of one window.
inline bool is_zero_interval(const Period& p) {
  return p.is_months() ? p.month_count() == 0 : p.seconds() == 0 && p.subsec_nanos() == 0;
}

// Windows lo .. hi-1 of a forecast, and the issue time of the first one. An empty selection is
// (0, 0, start) where start is the issue time the range began at.
struct WindowSelection {
  uint64_t lo = 0;
  uint64_t hi = 0;
  Instant start;

  bool operator==(const WindowSelection&) const = default;
};

// The windows (issued at initial + w × interval, w below count) whose issue times fall in
// `range`; all of them without a range. A range must start on a window start or before the
// first window. InvalidParameter for a misplaced or late start, an end before the start and an
// interval that is not positive (zero is accepted for a single window); IntegrityError
// "window timestamp overflow" when an issue time leaves the instant range.
Result<WindowSelection> resolve_windows(Instant initial, const Period& interval, uint64_t count,
                                        const std::optional<TimeRange>& range, std::string_view name);

// Refuses (InvalidParameter) a slice of `steps` grid points from index `first` of the grid from
// `anchor` that would not regenerate the stored points when restarted at its first point
// (month-end clamping). `unit` names a step in the message ("timestep", "window").
Status require_anchorable_slice(const Period& period, Instant anchor, uint64_t first, uint64_t steps,
                                std::string_view name, std::string_view unit);

// Compares the leading axes of a stored forecast array with `prefix` ([H, count] or
// [P or S, H, count]); IntegrityError naming the kind at the first difference.
Status validate_forecast_shape(const std::vector<size_t>& shape, const std::vector<size_t>& prefix,
                               std::string_view kind);

}  // namespace vellumar::store
