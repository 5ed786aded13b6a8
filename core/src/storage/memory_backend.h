// MemoryBackend: a StorageBackend that keeps every array and time axis in memory, with no file
// and no physical layout. Serves stores created in memory, and stands in for the HDF5 backend
// while the store engine replaces an array file.
#pragma once

#include <cstdint>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "vellumar/storage/storage.h"

namespace vellumar::storage {

class MemoryBackend final : public StorageBackend {
 public:
  // An empty backend.
  MemoryBackend() = default;

  // Keeps a copy of `array`; group and layout mean nothing here.
  Result<bool> put_array(const ContentHash& hash, const TypedArray& array, const PackGroup& group,
                         const ArrayLayout& layout) override;
  Result<TypedArray> get_array(const ContentHash& hash, Dtype expected) const override;
  Result<TypedArray> get_slice(const ContentHash& hash, Dtype expected, uint64_t start,
                               uint64_t end) const override;
  Result<std::vector<size_t>> array_shape(const ContentHash& hash) const override;
  // Memory is released here already; the hash is remembered only for the count `compact` reports.
  Status remove_array(const ContentHash& hash) override;
  Result<bool> contains(const ContentHash& hash) const override;

  Result<bool> put_timestamps(const ContentHash& hash, std::span<const Instant> instants) override;
  Result<std::vector<Instant>> get_timestamps(const ContentHash& hash) const override;
  Status remove_timestamps(const ContentHash& hash) override;
  Result<std::vector<ContentHash>> timestamp_hashes() const override;

  // Reports, and forgets, how many arrays were removed since the previous compaction and have
  // not been put back: (that count, 0).
  Result<CompactionCounts> compact() override;
  Status flush() override;

 private:
  std::unordered_map<ContentHash, TypedArray> arrays_;
  // Removed since the last compact; never a hash that is also in arrays_.
  std::unordered_set<ContentHash> removed_;
  std::unordered_map<ContentHash, std::vector<int64_t>> timestamps_;
};

}  // namespace vellumar::storage
