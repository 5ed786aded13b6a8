/*
 * Implements a least-recently-used cache of small array values. A hash map holds each name's
 * values and its node in a list kept most recent first. held_ sums each entry's cost, which is
 * checked against one budget shared by every instance.
 */
#include "storage/hdf5/small_arrays.h"

#include <atomic>
#include <new>

namespace vellumar::storage::hdf5 {

namespace {

std::atomic<uint64_t>& budget_bytes() {
  // Relaxed loads and stores order only this value itself, no other memory.
  static std::atomic<uint64_t> bytes{SmallArrays::kBudgetBytes};
  return bytes;
}

}  // namespace

uint64_t SmallArrays::budget() { return budget_bytes().load(std::memory_order_relaxed); }
void SmallArrays::set_budget(uint64_t bytes) { budget_bytes().store(bytes, std::memory_order_relaxed); }

std::shared_ptr<const SmallArray> SmallArrays::find(const std::string& name) {
  auto it = entries_.find(name);
  if (it == entries_.end()) return nullptr;
  // splice moves the node to the front without reallocating it, so the iterator kept in Entry
  // stays valid.
  order_.splice(order_.begin(), order_, it->second.at);
  return it->second.values;
}

void SmallArrays::insert(const std::string& name, std::shared_ptr<const SmallArray> values) noexcept {
  // Erasing first keeps held_ right on replacement, and leaves nothing under the name when the new
  // values are null, too costly or cannot be stored.
  erase(name);
  const uint64_t limit = budget();
  if (!values || cost(*values) > limit) return;
  try {
    order_.push_front(name);
  } catch (...) {
    return;
  }
  // If the map node cannot be made, the list node just pushed is removed, so order_ and entries_
  // name the same keys.
  try {
    entries_.emplace(name, Entry{values, order_.begin()});
  } catch (...) {
    order_.pop_front();
    return;
  }
  // The eviction below never drops the new entry, because its own cost was checked not to exceed
  // the limit.
  held_ += cost(*values);
  while (held_ > limit && !order_.empty()) drop(entries_.find(order_.back()));
}

void SmallArrays::erase(const std::string& name) {
  auto it = entries_.find(name);
  if (it != entries_.end()) drop(it);
}

void SmallArrays::drop(std::unordered_map<std::string, Entry>::iterator it) {
  held_ -= cost(*it->second.values);
  order_.erase(it->second.at);
  entries_.erase(it);
}

void SmallArrays::clear() {
  entries_.clear();
  order_.clear();
  held_ = 0;
}

}  // namespace vellumar::storage::hdf5
