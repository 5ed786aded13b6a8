// What a batch of catalogue inserts shares (SharedSetCache), the features hash of the empty
// set, and the JSON array texts of the row columns that hold lists. The insert itself is
// MetadataStore::insert_batched (metadata_store.h).
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <unordered_set>

#include "vellumar/hash.h"

namespace vellumar::metadata {

// The shared content a batch (one writing call, or a whole open transaction) has already
// written, so that each is written once. An entry vouches that the rows exist, so the owner
// must empty the cache whenever a rollback may have removed them.
struct SharedSetCache {
  // Features hashes whose feature_sets rows this batch wrote or found already handled.
  std::unordered_set<ContentHash> features;
  // Timestamps hashes of the time axes this batch handed to the array backend (kept by the
  // store engine; the catalogue does not touch it).
  std::unordered_set<ContentHash> timestamps;

  void clear() {
    features.clear();
    timestamps.clear();
  }
};

// The features hash of the empty feature set: SHA-256 of "features", 0x00 and a zero count.
// Every row without features carries it, and the empty set has no feature_sets rows.
inline constexpr ContentHash EMPTY_FEATURES_HASH{{
    0xf0, 0xf1, 0x0e, 0xb0, 0x14, 0x9a, 0x88, 0x28, 0xad, 0x75, 0x05, 0xd7, 0x32, 0x62, 0xe3, 0xe4,
    0xa7, 0x0b, 0xfd, 0xfe, 0xd9, 0x0e, 0x4c, 0x2e, 0x9c, 0xe6, 0x01, 0x37, 0x58, 0x29, 0x6e, 0xde,
}};

// "[10.0,50.0,90.0]": no spaces, each value in the shortest form that reads back exactly, an
// integral value keeping ".0"; a non-finite value is written null.
std::string percentiles_json(std::span<const double> values);

// "[2,3]", "[]" for a scalar element.
std::string element_shape_json(std::span<const size_t> shape);

}  // namespace vellumar::metadata
