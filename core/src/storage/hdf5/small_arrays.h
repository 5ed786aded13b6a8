// SmallArrays: the values of an array file's small standalone arrays and time axes (at most
// kCompactMaxBytes, which their datasets hold in their headers), kept by dataset name under a
// byte budget, least recently used dropped first. Such a dataset is written once, whole, under
// the hash of its content, and never changed until it is deleted, so its values, once read or
// written, answer every later read of it without the library: a store of many irregular series
// or forecasts keeps a few bytes of each instead of an open dataset (which costs HDF5 kilobytes
// of memory and a visit at every flush) or an open at every read.
//
// Every member expects the caller to hold the backend's lock.
#pragma once

#include <cstdint>
#include <list>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "vellumar/types/array.h"

namespace vellumar::storage::hdf5 {

// The values of one small standalone array, as its dataset stores them: little-endian, row-major,
// in the dtype it is stored as.
struct SmallArray {
  Dtype stored;
  std::vector<uint64_t> dims;
  std::vector<uint8_t> bytes;
};

class SmallArrays {
 public:
  // Room for 240,000 irregular series of a few values (each an array and an axis), 20,000
  // arrays of up to 6 KiB, or 2,300 of the largest: less than 4,096 open handles of the largest
  // took (an open dataset holds its header's values too, beside some 12 KiB of its own).
  static constexpr uint64_t kBudgetBytes = 128u * 1024u * 1024u;
  // What an entry costs beyond its bytes (its name, its map and list nodes), counted against
  // the budget so that many empty arrays stay bounded too.
  static constexpr uint64_t kEntryBytes = 256;

  SmallArrays() = default;
  SmallArrays(const SmallArrays&) = delete;
  SmallArrays& operator=(const SmallArrays&) = delete;

  // The budget every backend's arrays keep to, kBudgetBytes unless a test shrinks it to watch
  // reads without kept values (a budget below an entry's cost keeps nothing).
  static uint64_t budget();
  static void set_budget(uint64_t bytes);

  // The kept values of `name`, now the most recently used; null when absent.
  std::shared_ptr<const SmallArray> find(const std::string& name);
  // Keeps `values` under `name` (replacing what was kept), dropping the least recently used
  // entries beyond the budget. Short of memory nothing is kept, which only costs later reads
  // their dataset handle.
  void insert(const std::string& name, std::shared_ptr<const SmallArray> values) noexcept;
  void erase(const std::string& name);
  void clear();

  size_t size() const { return entries_.size(); }
  uint64_t bytes_held() const { return held_; }

 private:
  struct Entry {
    std::shared_ptr<const SmallArray> values;
    std::list<std::string>::iterator at;  // place in `order_`
  };
  static uint64_t cost(const SmallArray& a) { return a.bytes.size() + kEntryBytes; }
  void drop(std::unordered_map<std::string, Entry>::iterator it);

  std::unordered_map<std::string, Entry> entries_;
  std::list<std::string> order_;  // most recently used first
  uint64_t held_ = 0;
};

}  // namespace vellumar::storage::hdf5
