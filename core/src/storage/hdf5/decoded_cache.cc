#include "storage/hdf5/decoded_cache.h"

#include <atomic>

namespace vellumar::storage::hdf5 {

DecodedCache& DecodedCache::process() {
  // Never destroyed: backends dropped during exit may still come to drop their entries.
  static DecodedCache* cache = new DecodedCache();
  return *cache;
}

uint64_t DecodedCache::new_owner() {
  static std::atomic<uint64_t> next{1};
  return next.fetch_add(1, std::memory_order_relaxed);
}

std::shared_ptr<DecodedDataset> DecodedCache::find(uint64_t owner, const std::string& name) {
  std::lock_guard<std::mutex> held(mu_);
  auto it = slots_.find(Key{owner, name});
  if (it == slots_.end()) return nullptr;
  order_.splice(order_.begin(), order_, it->second.lru);
  return it->second.copy;
}

void DecodedCache::insert(uint64_t owner, const std::string& name, std::shared_ptr<DecodedDataset> copy) {
  if (!copy) return;
  // Freed outside the lock: releasing a large copy takes time.
  std::shared_ptr<DecodedDataset> replaced;
  std::vector<std::shared_ptr<DecodedDataset>> evicted;
  {
    std::lock_guard<std::mutex> held(mu_);
    Key key{owner, name};
    if (auto it = slots_.find(key); it != slots_.end()) {
      replaced = it->second.copy;
      erase(it);
    }
    const uint64_t size = copy->size();
    if (size > budget_) return;
    while (held_ + size > budget_ && !order_.empty()) {
      auto victim = slots_.find(order_.back());
      evicted.push_back(victim->second.copy);
      erase(victim);
    }
    order_.push_front(key);
    slots_.emplace(std::move(key), Slot{std::move(copy), order_.begin()});
    held_ += size;
  }
}

std::shared_ptr<DecodedDataset> DecodedCache::take(uint64_t owner, const std::string& name) {
  std::lock_guard<std::mutex> held(mu_);
  auto it = slots_.find(Key{owner, name});
  if (it == slots_.end()) return nullptr;
  std::shared_ptr<DecodedDataset> copy = std::move(it->second.copy);
  held_ -= copy->size();
  order_.erase(it->second.lru);
  slots_.erase(it);
  return copy;
}

void DecodedCache::drop_owner(uint64_t owner) {
  std::vector<std::shared_ptr<DecodedDataset>> dropped;
  std::lock_guard<std::mutex> held(mu_);
  auto it = slots_.lower_bound(Key{owner, std::string()});
  while (it != slots_.end() && it->first.first == owner) {
    auto next = std::next(it);
    dropped.push_back(it->second.copy);
    erase(it);
    it = next;
  }
}

bool DecodedCache::fits(uint64_t bytes) const {
  std::lock_guard<std::mutex> held(mu_);
  return bytes <= budget_;
}

uint64_t DecodedCache::bytes_held() const {
  std::lock_guard<std::mutex> held(mu_);
  return held_;
}

uint64_t DecodedCache::budget() const {
  std::lock_guard<std::mutex> held(mu_);
  return budget_;
}

void DecodedCache::set_budget(uint64_t bytes) {
  std::vector<std::shared_ptr<DecodedDataset>> evicted;
  std::lock_guard<std::mutex> held(mu_);
  budget_ = bytes;
  while (held_ > budget_ && !order_.empty()) {
    auto victim = slots_.find(order_.back());
    evicted.push_back(victim->second.copy);
    erase(victim);
  }
}

void DecodedCache::erase(std::map<Key, Slot>::iterator it) {
  held_ -= it->second.copy->size();
  order_.erase(it->second.lru);
  slots_.erase(it);
}

}  // namespace vellumar::storage::hdf5
