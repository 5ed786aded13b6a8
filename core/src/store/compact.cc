// Compaction: sweeps the feature sets and time axes no row uses, then rewrites the array file
// from the live rows under a temporary name and renames it over the old one, keeping the stamp.
#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "store/maintenance.h"
#include "vellumar/store/store.h"

namespace vellumar::store {

Result<std::vector<ContentHash>> Store::orphaned_timestamp_vectors() const {
  VELLUMAR_ASSIGN_OR_RETURN(metadata::ReferencedTimestampHashes referenced, metadata_.referenced_timestamp_hashes());
  if (!referenced.problems.empty()) {
    return TimeSeriesError::integrity("cannot sweep timestamp vectors: " + referenced.problems.front());
  }
  VELLUMAR_ASSIGN_OR_RETURN(std::vector<ContentHash> held, backend_->timestamp_hashes());
  std::vector<ContentHash> orphans;
  for (const ContentHash& h : held) {
    if (!referenced.hashes.count(h)) orphans.push_back(h);
  }
  std::sort(orphans.begin(), orphans.end(),
            [](const ContentHash& a, const ContentHash& b) { return a.bytes < b.bytes; });
  return orphans;
}

}  // namespace vellumar::store
