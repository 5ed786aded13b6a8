/*
 * Implements an in-memory storage backend with three hash-keyed containers: arrays_, timestamps_
 * as milliseconds, and removed_. removed_ records the arrays removed since the last compact. Calls
 * that allocate are wrapped in catch_alloc_failure with the kNoMemory message. The order of steps
 * in put and remove keeps removed_ disjoint from arrays_.
 */
#include "storage/memory_backend.h"

#include <utility>


namespace vellumar::storage {

Result<bool> MemoryBackend::put_array(const ContentHash& hash, const TypedArray& array, const PackGroup&,
                                      const ArrayLayout&) {
  return catch_alloc_failure(kNoMemory, [&]() -> Result<bool> {
    // try_emplace copies the array only when the hash is new; the removal record changes only
    // once the array is in.
    const bool inserted = arrays_.try_emplace(hash, array).second;
    // An array put back after a removal no longer counts toward the slots compact reports.
    removed_.erase(hash);
    return inserted;
  });
}

Result<TypedArray> MemoryBackend::get_array(const ContentHash& hash, Dtype expected) const {
  return catch_alloc_failure(kNoMemory, [&]() -> Result<TypedArray> {
    auto it = arrays_.find(hash);
    if (it == arrays_.end()) return TimeSeriesError::not_found();
    // A dtype mismatch is an integrity error and not a conversion. The found array is returned as
    // a copy.
    VELLUMAR_RETURN_IF_ERROR(check_dtype(hash, it->second.dtype, expected));
    return it->second;
  });
}

Result<TypedArray> MemoryBackend::get_slice(const ContentHash& hash, Dtype expected, uint64_t start,
                                            uint64_t end) const {
  return catch_alloc_failure(kNoMemory, [&]() -> Result<TypedArray> {
    auto it = arrays_.find(hash);
    if (it == arrays_.end()) return TimeSeriesError::not_found();
    VELLUMAR_RETURN_IF_ERROR(check_dtype(hash, it->second.dtype, expected));
    // slice_axis refuses end < start and an end past axis 0 as InvalidParameter, rather than
    // returning an empty array.
    return slice_axis(it->second, start, end);
  });
}

Result<std::vector<size_t>> MemoryBackend::array_shape(const ContentHash& hash) const {
  return catch_alloc_failure(kNoMemory, [&]() -> Result<std::vector<size_t>> {
    auto it = arrays_.find(hash);
    if (it == arrays_.end()) return TimeSeriesError::not_found();
    return it->second.shape;
  });
}

Status MemoryBackend::remove_array(const ContentHash& hash) {
  return catch_alloc_failure(kNoMemory, [&]() -> Status {
    auto it = arrays_.find(hash);
    // Removing an absent hash succeeds and leaves removed_ unchanged, so no hash is counted twice.
    if (it == arrays_.end()) return {};
    // Recorded before the array goes, so that a failed record leaves the array held.
    removed_.insert(hash);
    arrays_.erase(it);
    return {};
  });
}

// Not wrapped, since counting allocates nothing.
Result<bool> MemoryBackend::contains(const ContentHash& hash) const { return arrays_.count(hash) != 0; }

Result<bool> MemoryBackend::put_timestamps(const ContentHash& hash, std::span<const Instant> instants) {
  return catch_alloc_failure(kNoMemory, [&]() -> Result<bool> {
    // An existing axis is kept and false is returned, like put_array for a held hash; the new
    // instants are not compared with it.
    if (timestamps_.count(hash) != 0) return false;
    timestamps_.emplace(hash, timestamps::to_millis(instants));
    return true;
  });
}

Result<std::vector<Instant>> MemoryBackend::get_timestamps(const ContentHash& hash) const {
  return catch_alloc_failure(kNoMemory, [&]() -> Result<std::vector<Instant>> {
    auto it = timestamps_.find(hash);
    if (it == timestamps_.end()) return TimeSeriesError::not_found();
    return timestamps::from_millis(it->second);
  });
}

Status MemoryBackend::remove_timestamps(const ContentHash& hash) {
  // Timestamp removals leave no record for compact, and removing an absent hash succeeds.
  timestamps_.erase(hash);
  return {};
}

Result<std::vector<ContentHash>> MemoryBackend::timestamp_hashes() const {
  return catch_alloc_failure(kNoMemory, [&]() -> Result<std::vector<ContentHash>> {
    std::vector<ContentHash> hashes;
    hashes.reserve(timestamps_.size());
    for (const auto& entry : timestamps_) hashes.push_back(entry.first);
    return hashes;
  });
}

Result<CompactionCounts> MemoryBackend::compact() {
  CompactionCounts counts;
  // Memory was freed at removal, so compaction only reports the record and resets it.
  counts.slots_reclaimed = removed_.size();
  removed_.clear();
  return counts;
}

// Nothing is buffered, so there is nothing to write.
Status MemoryBackend::flush() { return {}; }

}  // namespace vellumar::storage
