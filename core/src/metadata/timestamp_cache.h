// TimestampCache: the four most recently used time axes of a catalogue handle, so that listings
// that keep naming the same explicit time axis read it from the array backend once. A
// timestamps hash always names the same list, so entries never go stale and are never
// invalidated.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "vellumar/hash.h"
#include "vellumar/timestamps.h"

namespace vellumar::metadata {

class TimestampCache {
 public:
  static constexpr size_t kCapacity = 4;

  // A copy of the cached list, moving its entry to the most recently used position; nothing on
  // a miss.
  std::optional<std::vector<Instant>> get(const ContentHash& hash) {
    for (size_t i = 0; i < entries_.size(); ++i) {
      if (entries_[i].first == hash) {
        auto entry = std::move(entries_[i]);
        entries_.erase(entries_.begin() + static_cast<std::ptrdiff_t>(i));
        entries_.push_back(std::move(entry));
        return entries_.back().second;
      }
    }
    return std::nullopt;
  }

  // Keeps a copy of `instants` as the newest entry, dropping the oldest when full. A hash that
  // is already cached keeps its entry and its position.
  void put(const ContentHash& hash, std::span<const Instant> instants) {
    for (const auto& e : entries_) {
      if (e.first == hash) return;
    }
    if (entries_.size() >= kCapacity) entries_.erase(entries_.begin());
    entries_.emplace_back(hash, std::vector<Instant>(instants.begin(), instants.end()));
  }

  size_t size() const { return entries_.size(); }
  bool contains(const ContentHash& hash) const {
    for (const auto& e : entries_) {
      if (e.first == hash) return true;
    }
    return false;
  }

 private:
  // Oldest first, most recently used last.
  std::vector<std::pair<ContentHash, std::vector<Instant>>> entries_;
};

}  // namespace vellumar::metadata
