// TestBackend: a StorageBackend over a MemoryBackend that records the write calls it receives,
// reports packed datasets on request and fails chosen operations on demand, so that tests can
// watch what the write buffer asks of a backend and how it survives a failing one.
#pragma once

#include <string>
#include <unordered_set>
#include <vector>

#include "storage/memory_backend.h"
#include "vellumar/storage/storage.h"

namespace vellumar::storage::testing {

class TestBackend : public StorageBackend {
 public:
  struct PutArrayCall {
    ContentHash hash;
    ArrayLayout layout;
    PackGroup group;
  };

  // Recorded calls.
  std::vector<PutArrayCall> put_array_calls;
  std::vector<std::vector<ContentHash>> packed_block_calls;
  std::vector<std::vector<ContentHash>> remove_arrays_calls;
  mutable size_t contains_calls = 0;

  // Failure switches: a write (put_array / put_packed_block) that involves one of these hashes
  // fails after storing the arrays before it; `fail_contains` fails every `contains`.
  std::unordered_set<ContentHash> fail_hashes;
  bool fail_contains = false;
  // `remove_array` of one of these hashes fails and removes nothing.
  std::unordered_set<ContentHash> fail_removals;
  // Pack keys for which `has_pack_group` answers true.
  std::vector<PackKey> pack_groups;

  MemoryBackend inner;

  size_t calls() const { return put_array_calls.size() + packed_block_calls.size() + contains_calls; }

  static TimeSeriesError injected() { return TimeSeriesError::integrity("hdf5: injected failure"); }

  Result<bool> put_array(const ContentHash& hash, const TypedArray& array, const PackGroup& group,
                         const ArrayLayout& layout) override {
    put_array_calls.push_back({hash, layout, group});
    if (fail_hashes.count(hash) != 0) return injected();
    return inner.put_array(hash, array, group, layout);
  }

  bool has_pack_group(Dtype dtype, const std::vector<size_t>& element_shape, uint64_t length,
                      const PackGroup& group) const override {
    for (const PackKey& key : pack_groups) {
      if (key == PackKey{dtype, element_shape, length, group}) return true;
    }
    return false;
  }

  Result<std::vector<bool>> put_packed_block(std::span<const ContentHash> hashes,
                                             std::span<const TypedArray> arrays, const PackGroup& group) override {
    packed_block_calls.emplace_back(hashes.begin(), hashes.end());
    std::vector<bool> flags;
    for (size_t i = 0; i < hashes.size() && i < arrays.size(); ++i) {
      if (fail_hashes.count(hashes[i]) != 0) return injected();
      VELLUMAR_ASSIGN_OR_RETURN(bool written, inner.put_array(hashes[i], arrays[i], group, ArrayLayout::packed()));
      flags.push_back(written);
    }
    return flags;
  }

  Result<TypedArray> get_array(const ContentHash& hash, Dtype expected) const override {
    return inner.get_array(hash, expected);
  }
  Result<TypedArray> get_slice(const ContentHash& hash, Dtype expected, uint64_t start,
                               uint64_t end) const override {
    return inner.get_slice(hash, expected, start, end);
  }
  Result<std::vector<size_t>> array_shape(const ContentHash& hash) const override { return inner.array_shape(hash); }
  Status remove_array(const ContentHash& hash) override {
    if (fail_removals.count(hash) != 0) return injected();
    return inner.remove_array(hash);
  }
  // Recorded, then the interface default (one `remove_array` each).
  Status remove_arrays(std::span<const ContentHash> hashes) override {
    remove_arrays_calls.emplace_back(hashes.begin(), hashes.end());
    return StorageBackend::remove_arrays(hashes);
  }
  Result<bool> contains(const ContentHash& hash) const override {
    ++contains_calls;
    if (fail_contains) return injected();
    return inner.contains(hash);
  }
  Result<bool> put_timestamps(const ContentHash& hash, std::span<const Instant> instants) override {
    return inner.put_timestamps(hash, instants);
  }
  Result<std::vector<Instant>> get_timestamps(const ContentHash& hash) const override {
    return inner.get_timestamps(hash);
  }
  Status remove_timestamps(const ContentHash& hash) override { return inner.remove_timestamps(hash); }
  Result<std::vector<ContentHash>> timestamp_hashes() const override { return inner.timestamp_hashes(); }
  Status flush() override { return inner.flush(); }
};

}  // namespace vellumar::storage::testing
