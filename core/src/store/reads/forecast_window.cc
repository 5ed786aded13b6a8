/*
 * Resolves a time range against a forecast's grid of windows, refuses calendar slices that would
 * not regenerate their stored points, and checks the leading dimensions of a stored forecast
 * shape. resolve_windows counts whole interval steps from the first issue time to the range start.
 * It then binary-searches for the end, computing each probed issue time through issue_time, and
 * passes any non-empty selection to require_anchorable_slice. None of the functions touches
 * storage; each reports a problem as an InvalidParameter or IntegrityError value.
 */
#include "store/reads/forecast_window.h"

#include <string>

#include "vellumar/text.h"

namespace vellumar::store {
namespace {

// Issue time of window w, initial + w × interval. When add_to yields nothing because the result
// leaves the instant range, it becomes an IntegrityError.
Result<Instant> issue_time(const Period& interval, Instant initial, uint64_t w) {
  auto t = interval.add_to(initial, static_cast<int64_t>(w));
  if (!t) return TimeSeriesError::integrity("window timestamp overflow");
  return *t;
}

}  // namespace

Result<WindowSelection> resolve_windows(Instant initial, const Period& interval, uint64_t count,
                                        const std::optional<TimeRange>& range, std::string_view name) {
  if (!range) return WindowSelection{0, count, initial};
  if (range->end < range->start) return TimeSeriesError::invalid_parameter("end < start");
  const bool zero = is_zero_interval(interval);
  // A zero interval is accepted only when there is exactly one window; zero with count 3, or any
  // negative interval, is refused.
  if (!interval.is_positive() && !(zero && count == 1)) {
    return TimeSeriesError::invalid_parameter("forecast interval must be positive");
  }
  // The single zero-interval window sits at initial. A range starting after it is misaligned, and
  // a range ending at or before it selects nothing.
  if (zero) {
    if (initial < range->start) return TimeSeriesError::invalid_parameter(std::string(kWindowAlignmentText));
    if (initial >= range->end) return WindowSelection{0, 0, initial};
    return WindowSelection{0, 1, initial};
  }
  uint64_t lo = 0;
  // A start at or before initial leaves lo at 0. A later start must be reachable by whole interval
  // steps, so initial 00:00 with PT6H and start 12:00 gives lo = 2, while start 13:00 fails
  // steps_between.
  if (range->start > initial) {
    auto steps = interval.steps_between(initial, range->start);
    if (!steps.ok()) return TimeSeriesError::invalid_parameter(std::string(kWindowAlignmentText));
    lo = *steps;
  }
  // lo equal to count is refused too: with 4 windows, an index of 4 names no stored window.
  if (lo >= count) {
    return TimeSeriesError::invalid_parameter("forecast start_time is past the last window (resolves to window index " +
                                              std::to_string(lo) + ", but only " + std::to_string(count) +
                                              " window(s) are stored)");
  }
  // The first window in [lo, count) issued at or after the range end.
  uint64_t a = lo;
  uint64_t b = count;
  // Issue times rise with w for a positive interval, so "t < end" holds for a prefix of [lo,
  // count). With initial 00:00, PT6H, count 4 and range [06:00, 18:00), lo = 1 and the search ends
  // at 3, selecting windows 1 and 2.
  while (a < b) {
    const uint64_t mid = a + (b - a) / 2;
    VELLUMAR_ASSIGN_OR_RETURN(const Instant t, issue_time(interval, initial, mid));
    if (t < range->end) a = mid + 1;
    else b = mid;
  }
  const uint64_t hi = a;
  // Computed even for an empty selection, so that result still carries the issue time the range
  // began at.
  VELLUMAR_ASSIGN_OR_RETURN(const Instant first, issue_time(interval, initial, lo));
  if (lo < hi) {
    VELLUMAR_RETURN_IF_ERROR(require_anchorable_slice(interval, initial, lo, hi - lo, name, "window"));
    return WindowSelection{lo, hi, first};
  }
  // The range ends at or before window lo's issue time.
  return WindowSelection{0, 0, first};
}

Status require_anchorable_slice(const Period& period, Instant anchor, uint64_t first, uint64_t steps,
                                std::string_view name, std::string_view unit) {
  // The usual case passes here before any message is built.
  if (period.sub_grid_is_anchorable(anchor, first, steps)) return {};
  std::string detail;
  // Restarts the grid at the slice's first point s and compares each step with the stored point at
  // the same index. The first difference becomes the detail; steps that overflow are skipped, so
  // the detail may stay empty. E.g. a monthly grid from January 31 with first = 1 starts the slice
  // on February's clamped day, whose next step falls before March 31.
  if (auto s = period.add_to(anchor, static_cast<int64_t>(first))) {
    for (uint64_t i = 1; i < steps; ++i) {
      auto reanchored = period.add_to(*s, static_cast<int64_t>(i));
      auto stored = period.add_to(anchor, static_cast<int64_t>(first + i));
      if (!reanchored || !stored) continue;
      if (*reanchored != *stored) {
        detail = " Re-anchored at " + s->display() + " it would report " + reanchored->display() +
                 " where the series stores " + stored->display() + ".";
        break;
      }
    }
  }
  return TimeSeriesError::invalid_parameter(
      "series " + quoted_text(name) + ": a " + period.to_iso8601() + " slice starting at " + std::string(unit) + " " +
      std::to_string(first) + " cannot be expressed as a grid of its own. The stored grid steps from " +
      anchor.display() +
      ", whose day of month is clamped by shorter months, so the slice does not begin on a day that regenerates "
      "it." +
      detail +
      " Read the series whole and slice the materialized timestamps, or store an explicit instant per value with "
      "NonSequentialTimeSeries.");
}

Status validate_forecast_shape(const std::vector<size_t>& shape, const std::vector<size_t>& prefix,
                               std::string_view kind) {
  // Only the leading dimensions are compared, so shape [24, 10, 3] against prefix [24, 10] passes;
  // extra trailing dimensions are not checked here.
  if (shape.size() < prefix.size()) {
    return TimeSeriesError::integrity(std::string(kind) + ": stored shape " + shape_text(shape) +
                                      " has fewer dims than expected prefix " + shape_text(prefix));
  }
  for (size_t i = 0; i < prefix.size(); ++i) {
    if (shape[i] != prefix[i]) {
      return TimeSeriesError::integrity(std::string(kind) + ": stored shape " + shape_text(shape) +
                                        " mismatch at dim " + std::to_string(i) + ": expected " +
                                        std::to_string(prefix[i]) + ", got " + std::to_string(shape[i]));
    }
  }
  return {};
}

}  // namespace vellumar::store
