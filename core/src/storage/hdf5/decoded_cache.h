// DecodedCache: decoded copies of packed datasets, column by column, shared by every HDF5
// backend of the process under one byte budget with least-recently-used eviction. A packed
// dataset's chunks span all its columns, so one series costs a pass over the whole dataset;
// with the copy kept, later reads of any of its columns are plain memory copies.
#pragma once

#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace vellumar::storage::hdf5 {

// The values of a packed dataset in column-major order: column c holds `length` elements of
// `column_bytes / length` bytes each at bytes [c * column_bytes, (c + 1) * column_bytes).
// The bytes live in a mapping of their own, so that an evicted copy goes back to the system at
// once instead of staying with the C library's heap. Only the columns in use are ever written:
// the free ones read as zeros and take no memory, so a lone series in a wide dataset costs
// about its own values.
struct DecodedDataset {
  uint64_t length = 0;
  uint64_t columns = 0;
  uint64_t column_bytes = 0;

  DecodedDataset() = default;
  DecodedDataset(const DecodedDataset&) = delete;
  DecodedDataset& operator=(const DecodedDataset&) = delete;
  ~DecodedDataset();

  // Room for every column (zero pages until the decode writes them); throws std::bad_alloc when
  // the system has no room for it.
  void allocate();
  // Address space the copy takes, which the cache's budget counts.
  uint64_t size() const { return columns * column_bytes; }
  // Zeros column c and gives the memory of the pages it alone covers back to the system.
  void clear_column(uint64_t c);
  uint8_t* column(uint64_t c) { return bytes_ + c * column_bytes; }
  const uint8_t* column(uint64_t c) const { return bytes_ + c * column_bytes; }

 private:
  uint8_t* bytes_ = nullptr;
  size_t mapped_ = 0;
};

class DecodedCache {
 public:
  // 1 GiB: room for the decoded datasets of about 15,000 one-year hourly f64 series.
  static constexpr uint64_t kMaxBudget = 1ull << 30;

  // The budget for a machine: the smallest of kMaxBudget, a quarter of its physical memory and
  // a quarter of the address space the process has left under its limit (none when there is no
  // limit; unknown memory counts as no bound).
  static uint64_t budget_for(std::optional<uint64_t> physical_bytes, std::optional<uint64_t> address_space_left);
  // `budget_for` this machine and process (RLIMIT_AS less the address space already mapped),
  // taken once, at the first call: the interpreter and the libraries loaded before the first
  // read have taken their part of the limit by then.
  static uint64_t machine_budget();

  // The process-wide cache, created at first use with `machine_budget()`; the library's start
  // makes it while memory is plentiful.
  static DecodedCache& process();
  // The process-wide cache if it was made, else null; never makes it, so that destructors and
  // the paths that give memory back allocate nothing (without the cache, nothing is cached).
  static DecodedCache* made();

  explicit DecodedCache(uint64_t budget) : budget_(budget) {}

  // A key for each backend: entries are filed under (owner, dataset name).
  static uint64_t new_owner();

  // The cached copy, marked most recently used; null when absent. The caller may change it in
  // place only while it holds its backend's lock (no other backend shares its entries).
  std::shared_ptr<DecodedDataset> find(uint64_t owner, const std::string& name);
  // Files a copy, evicting the least recently used entries until it fits; a copy larger than
  // the whole budget is not kept. Replaces an entry of the same key.
  void insert(uint64_t owner, const std::string& name, std::shared_ptr<DecodedDataset> copy);
  // Removes the entry and hands it back (null when absent).
  std::shared_ptr<DecodedDataset> take(uint64_t owner, const std::string& name);
  void drop(uint64_t owner, const std::string& name) { take(owner, name); }
  // Drops every entry of a backend. Copies have mappings of their own, so a backend that
  // closes gives their memory back at once; the C library's free memory stays with it for the
  // next reads, which would otherwise fault every page of it in again.
  void drop_owner(uint64_t owner);

  // Whether a copy of this many bytes can be kept at all.
  bool fits(uint64_t bytes) const;
  // Evicts the least recently used entries until a copy of `bytes` fits beside the rest, so
  // that the budget bounds what is held while the copy is being made too.
  void make_room(uint64_t bytes);
  // Evicts every entry and gives the C library's free memory back to the system: room for a
  // copy, or for a read, that memory could not hold beside them.
  void clear();

  // While one is alive, reads on its thread make no new copies: a read that ran out of memory
  // runs again with the memory a copy would take left free.
  class NoNewCopies {
   public:
    NoNewCopies();
    ~NoNewCopies();
    NoNewCopies(const NoNewCopies&) = delete;
    NoNewCopies& operator=(const NoNewCopies&) = delete;
    static bool active();

   private:
    bool was_;
  };

  uint64_t bytes_held() const;
  uint64_t budget() const;
  // Tests shrink the budget to watch eviction; evicts down to the new budget.
  void set_budget(uint64_t bytes);

 private:
  using Key = std::pair<uint64_t, std::string>;
  struct Slot {
    std::shared_ptr<DecodedDataset> copy;
    std::list<Key>::iterator lru;  // position in `order_`
  };
  void erase(std::map<Key, Slot>::iterator it);
  // Evicts the least recently used entries until at most `bytes` are held; the copies go to
  // `evicted`, to be freed once the lock is released.
  void evict_down_to(uint64_t bytes, std::vector<std::shared_ptr<DecodedDataset>>& evicted);
  // Evicts the least recently used entries until at most `limit()` bytes are held (read under
  // the lock), one at a time, each copy freed once the lock is let go; allocates nothing, so
  // that the paths that give memory back after it ran out cannot fail for want of it.
  template <typename Limit>
  void evict_one_at_a_time(Limit limit);

  mutable std::mutex mu_;  // a leaf: nothing else is locked or called under it
  uint64_t budget_;
  uint64_t held_ = 0;
  std::map<Key, Slot> slots_;
  std::list<Key> order_;  // most recently used first
};

}  // namespace vellumar::storage::hdf5
