// StaticConsistency: the one grid (resolution, first instant, length) that every SingleTimeSeries
// of one resolution in a store lies on.
#pragma once

#include <cstdint>

#include "vellumar/timestamps.h"
#include "vellumar/types/period.h"

namespace vellumar::store {

// The one grid of the single series of one resolution.
struct StaticConsistency {
  Period resolution;
  Instant initial_timestamp;
  uint64_t length = 0;

  bool operator==(const StaticConsistency&) const = default;
};

}  // namespace vellumar::store
