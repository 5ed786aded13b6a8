// Timeline: the instants a static reader can be read at — a regular grid, the explicit
// timestamps a cohort of irregular series shares, or the union of the breakpoints of step
// functions — and the position of an instant on a grid, which both readers use.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <variant>
#include <vector>

#include "vellumar/error.h"
#include "vellumar/timestamps.h"
#include "vellumar/types/period.h"
#include "vellumar/types/time_series_type.h"

namespace vellumar::reader {

// A grid of `length` steps from `start`; also a window swept across series whose grids differ.
struct RegularTimeline {
  Instant start;
  uint64_t length = 0;
  Period resolution;

  bool operator==(const RegularTimeline&) const = default;
};

// The one timestamp vector of a cohort of NonSequentialTimeSeries.
struct ExplicitTimeline {
  std::vector<Instant> instants;

  bool operator==(const ExplicitTimeline&) const = default;
};

// Each distinct breakpoint vector once, and their ascending, duplicate-free union.
struct BreakpointTimeline {
  std::vector<std::vector<Instant>> vectors;
  std::vector<Instant> union_instants;

  // The first vector with no breakpoint at or before `when` (where its step function is
  // undefined); nothing when every vector has one.
  std::optional<size_t> first_undefined(Instant when) const;

  bool operator==(const BreakpointTimeline&) const = default;
};

// Where an instant sits on a timeline.
struct TimelinePosition {
  // The step on a grid, or the index in an explicit list; 0 for breakpoints.
  uint64_t index = 0;
  // For breakpoints: per vector, the index of its last breakpoint at or before the instant.
  std::vector<uint64_t> cursors;
};

struct Timeline {
  std::variant<RegularTimeline, ExplicitTimeline, BreakpointTimeline> kind;

  // The kind of series the timeline serves: SingleTimeSeries on a grid, NonSequentialTimeSeries
  // on an explicit list, PersistentTimeSeries on breakpoints.
  TimeSeriesType series_type() const;
  // Steps of a grid, instants of an explicit list or of the breakpoint union.
  uint64_t extent() const;
  // The position of `when`. InvalidParameter when the timeline has no place for it: off or past
  // the grid, not one of the explicit instants, before the first breakpoint of some vector.
  Result<TimelinePosition> locate(Instant when) const;
  // The instant of step `index`; InvalidParameter past the extent.
  Result<Instant> timestamp_at(uint64_t index) const;

  bool operator==(const Timeline&) const = default;
};

// The step of `when` on the grid of `length` steps of `period` from `start`. A zero period with
// length 1 is a single point. `what` names the grid in messages ("grid", "forecast window").
Result<uint64_t> index_on_grid(Instant start, const Period& period, uint64_t length, Instant when,
                               std::string_view what);

// Every instant of the vectors, ascending, each once.
std::vector<Instant> merge_breakpoints(const std::vector<std::vector<Instant>>& vectors);

}  // namespace vellumar::reader
