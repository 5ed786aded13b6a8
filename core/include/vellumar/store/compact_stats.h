// CompactStats: what a compaction of a store reclaimed.
#pragma once

#include <cstdint>

namespace vellumar::store {

struct CompactStats {
  // Free packed columns before the rewrite (a file store), or the arrays the memory backend
  // forgot (an in-memory store).
  uint64_t slots_reclaimed = 0;
  // Array datasets before minus after, never below 0.
  uint64_t datasets_dropped = 0;
  // Feature-set rows no series used any longer.
  uint64_t feature_sets_reclaimed = 0;
  // Time axes no series used any longer.
  uint64_t timestamp_sets_reclaimed = 0;
  // The array file's size before minus after, never below 0.
  uint64_t bytes_reclaimed = 0;

  bool operator==(const CompactStats&) const = default;
};

}  // namespace vellumar::store
