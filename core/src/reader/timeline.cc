// Timelines of the static reader, the position of an instant on a grid, and the breakpoint
// union.
#include "vellumar/reader/timeline.h"

#include <algorithm>
#include <limits>
#include <string>

#include "vellumar/reader/static_reader.h"

namespace vellumar::reader {

namespace {

// A fixed period is zero when both its seconds and its nanoseconds are; a calendar period is zero
// when it counts no months.
bool is_zero(const Period& p) { return p.is_fixed() ? p.seconds() == 0 && p.subsec_nanos() == 0 : p.month_count() == 0; }

}  // namespace

// Returns the first vector that is empty or whose earliest breakpoint comes after `when`. Only
// front() is compared, so each vector is taken as sorted ascending. Returns nothing when `when` is
// at or past the start of every vector, which is what lets locate subtract one from an upper
// bound.
std::optional<size_t> BreakpointTimeline::first_undefined(Instant when) const {
  for (size_t k = 0; k < vectors.size(); ++k) {
    if (vectors[k].empty() || when < vectors[k].front()) return k;
  }
  return std::nullopt;
}

// Regular grids map to SingleTimeSeries, explicit instants to NonSequentialTimeSeries, and the
// remaining alternative, breakpoints, to PersistentTimeSeries.
TimeSeriesType Timeline::series_type() const {
  if (std::holds_alternative<RegularTimeline>(kind)) return TimeSeriesType::SingleTimeSeries;
  if (std::holds_alternative<ExplicitTimeline>(kind)) return TimeSeriesType::NonSequentialTimeSeries;
  return TimeSeriesType::PersistentTimeSeries;
}

Result<TimelinePosition> Timeline::locate(Instant when) const {
  TimelinePosition at;
  if (const auto* g = std::get_if<RegularTimeline>(&kind)) {
    VELLUMAR_ASSIGN_OR_RETURN(at.index, index_on_grid(g->start, g->resolution, g->length, when, "grid"));
    return at;
  }
  if (const auto* e = std::get_if<ExplicitTimeline>(&kind)) {
    // Binary search over instants that must be sorted. With {t0, t2, t5}, t2 finds index 1, while
    // t3 lands on t5, fails the equality test and is refused.
    auto it = std::lower_bound(e->instants.begin(), e->instants.end(), when);
    if (it == e->instants.end() || *it != when) {
      return TimeSeriesError::invalid_parameter(
          "timestamp " + when.display() +
          " is not on the reader's timeline (an irregular timeline has no value between its timestamps, so only the " +
          std::to_string(e->instants.size()) + " stored instants are readable)");
    }
    at.index = it - e->instants.begin();
    return at;
  }
  const auto& b = std::get<BreakpointTimeline>(kind);
  if (std::optional<size_t> k = b.first_undefined(when)) {
    const std::vector<Instant>& v = b.vectors[*k];
    const std::string first = v.empty() ? "<none>" : v.front().display();
    return TimeSeriesError::invalid_parameter(
        "timestamp " + when.display() + " is before the first breakpoint (" + first +
        ") of one of the reader's breakpoint vectors, where a step function is undefined");
  }
  // There is one cursor per vector: the index of its last breakpoint at or before `when`. With v =
  // {10, 20, 30}, when 25 gives upper_bound 2 and so cursor 1 (breakpoint 20); when 30 gives
  // cursor 2. The check above makes upper_bound at least 1, so the subtraction never wraps.
  at.cursors.reserve(b.vectors.size());
  for (const std::vector<Instant>& v : b.vectors) {
    at.cursors.push_back(static_cast<uint64_t>(std::upper_bound(v.begin(), v.end(), when) - v.begin()) - 1);
  }
  return at;
}

// For breakpoints the extent counts the merged union of instants, not the vectors, and
// timestamp_at indexes that same union.
uint64_t Timeline::extent() const {
  if (const auto* g = std::get_if<RegularTimeline>(&kind)) return g->length;
  if (const auto* e = std::get_if<ExplicitTimeline>(&kind)) return e->instants.size();
  return std::get<BreakpointTimeline>(kind).union_instants.size();
}

Result<Instant> Timeline::timestamp_at(uint64_t index) const {
  if (const auto* g = std::get_if<RegularTimeline>(&kind)) {
    if (index >= g->length) {
      return TimeSeriesError::invalid_parameter("index " + std::to_string(index) + " is past the grid extent (" +
                                                std::to_string(g->length) + ")");
    }
    std::optional<Instant> t;
    // An index past the int64 range leaves `t` empty and falls into the out-of-range error, as
    // does an add_to that yields nothing.
    if (index <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
      t = g->resolution.add_to(g->start, static_cast<int64_t>(index));
    }
    if (!t) {
      return TimeSeriesError::invalid_parameter("timestamp at index " + std::to_string(index) +
                                                " on the grid grid is out of range");
    }
    return *t;
  }
  // Explicit and breakpoint timelines both index a plain vector, so one bounds check serves both.
  const std::vector<Instant>& instants = std::holds_alternative<ExplicitTimeline>(kind)
                                             ? std::get<ExplicitTimeline>(kind).instants
                                             : std::get<BreakpointTimeline>(kind).union_instants;
  if (index >= instants.size()) {
    return TimeSeriesError::invalid_parameter("index " + std::to_string(index) + " is past the timeline extent (" +
                                              std::to_string(instants.size()) + ")");
  }
  return instants[index];
}

Result<uint64_t> index_on_grid(Instant start, const Period& period, uint64_t length, Instant when,
                               std::string_view what) {
  // A zero period with one point is settled by equality with `start` alone, without calling
  // steps_between.
  if (is_zero(period) && length == 1) {
    if (when == start) return uint64_t{0};
    return TimeSeriesError::invalid_parameter("timestamp " + when.display() + " is off the single-point " +
                                              std::string(what) + " grid at " + start.display());
  }
  // Example: start at midnight, an hourly period and length 24. Then 05:00 gives 5 steps and index
  // 5, while the next midnight gives 24, which is not below 24 and is refused as past the extent.
  VELLUMAR_ASSIGN_OR_RETURN(const uint64_t steps, period.steps_between(start, when));
  if (steps >= length) {
    return TimeSeriesError::invalid_parameter("timestamp " + when.display() + " (index " + std::to_string(steps) +
                                              ") is past the " + std::string(what) + " extent (" +
                                              std::to_string(length) + ")");
  }
  return steps;
}

// Concatenates every vector, sorts the result and drops adjacent duplicates, giving the ascending
// union: {1, 3} and {3, 5} give {1, 3, 5}, and no vectors give an empty result.
std::vector<Instant> merge_breakpoints(const std::vector<std::vector<Instant>>& vectors) {
  std::vector<Instant> out;
  for (const auto& v : vectors) out.insert(out.end(), v.begin(), v.end());
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

// The product of the element shape's dims: {2, 4} gives 8, an empty (scalar) shape gives 1, and a
// shape with a zero dim also reports 1 through the final max.
uint64_t StaticGroup::values_per_column() const {
  uint64_t n = 1;
  for (size_t d : element_shape) n *= d;
  return std::max<uint64_t>(n, 1);
}

}  // namespace vellumar::reader
