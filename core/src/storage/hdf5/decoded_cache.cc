/*
 * Implements the decoded-copy cache. DecodedDataset keeps each copy in an anonymous private
 * mapping of columns × column_bytes, so dropping a copy or clearing a column hands pages straight
 * back to the system. DecodedCache files copies in a map keyed by (owner, name) beside a list of
 * keys, most recently used first; each slot holds its own position in that list, and held_ sums
 * the sizes of the filed copies against budget_. All of this state is guarded by mu_, and every
 * eviction path lets the last reference to a copy go only after the lock is released.
 */
#include "storage/hdf5/decoded_cache.h"

#include <malloc.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <limits>
#include <new>

#include "vellumar/thread_local.h"

namespace vellumar::storage::hdf5 {

namespace {

// The address space this process has mapped, in bytes; nothing when it cannot be read.
std::optional<uint64_t> address_space_in_use() {
  // The first field of statm is the process's total mapped size, counted in pages.
  std::ifstream statm("/proc/self/statm");
  uint64_t pages = 0;
  if (!(statm >> pages)) return std::nullopt;
  const long page = ::sysconf(_SC_PAGE_SIZE);
  uint64_t bytes = 0;
  // An overflowing product gives nothing rather than a wrapped size.
  if (page <= 0 || __builtin_mul_overflow(pages, static_cast<uint64_t>(page), &bytes)) return std::nullopt;
  return bytes;
}

// Per-thread flag behind NoNewCopies; each thread sees only its own guards.
VELLUMAR_THREAD_LOCAL bool g_no_new_copies = false;

}  // namespace

DecodedDataset::~DecodedDataset() {
  // Unmaps mapped_ rather than size(), because allocate maps at least one byte.
  if (bytes_ != nullptr) ::munmap(bytes_, mapped_);
}

void DecodedDataset::allocate() {
  // A second call frees the earlier mapping first, and resets the fields so that a throw below
  // leaves no dangling pointer.
  if (bytes_ != nullptr) {
    ::munmap(bytes_, mapped_);
    bytes_ = nullptr;
    mapped_ = 0;
  }
  uint64_t bytes = 0;
  // A size that overflows, or that does not fit in size_t, fails the same way as a refused
  // mapping.
  if (__builtin_mul_overflow(columns, column_bytes, &bytes) || bytes > std::numeric_limits<size_t>::max()) {
    throw std::bad_alloc();
  }
  // A zero-length mmap fails, so an empty copy (for example columns = 0) maps one byte.
  const size_t want = std::max<size_t>(static_cast<size_t>(bytes), 1);
  void* p = ::mmap(nullptr, want, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) throw std::bad_alloc();
  bytes_ = static_cast<uint8_t*>(p);
  mapped_ = want;
}

void DecodedDataset::clear_column(uint64_t c) {
  if (c >= columns || column_bytes == 0) return;
  uint8_t* begin = column(c);
  uint8_t* end = begin + column_bytes;
  const uintptr_t page = static_cast<uintptr_t>(::sysconf(_SC_PAGE_SIZE));
  // Pages shared with a neighbouring column are zeroed in place; the rest are dropped, and read
  // as zeros again until written.
  uint8_t* first = reinterpret_cast<uint8_t*>((reinterpret_cast<uintptr_t>(begin) + page - 1) / page * page);
  uint8_t* last = reinterpret_cast<uint8_t*>(reinterpret_cast<uintptr_t>(end) / page * page);
  // With 4096-byte pages, a column at [1000, 10000) gives first = 4096 and last = 8192: the page
  // [4096, 8192) is dropped, while [1000, 4096) and [8192, 10000) are zeroed by hand. When no
  // whole page lies inside the column, or madvise fails, the whole column is zeroed.
  if (first >= last || ::madvise(first, static_cast<size_t>(last - first), MADV_DONTNEED) != 0) {
    std::fill(begin, end, uint8_t{0});
    return;
  }
  std::fill(begin, first, uint8_t{0});
  std::fill(last, end, uint8_t{0});
}

// Keeps the thread's earlier flag so that nested guards restore it in order.
DecodedCache::NoNewCopies::NoNewCopies() : was_(g_no_new_copies) { g_no_new_copies = true; }
DecodedCache::NoNewCopies::~NoNewCopies() { g_no_new_copies = was_; }
bool DecodedCache::NoNewCopies::active() { return g_no_new_copies; }

uint64_t DecodedCache::budget_for(std::optional<uint64_t> physical_bytes,
                                  std::optional<uint64_t> address_space_left) {
  uint64_t budget = kMaxBudget;
  // For example, 8 GiB of memory and no limit gives min(1 GiB, 2 GiB) = 1 GiB; 2 GiB of memory
  // gives 512 MiB.
  if (physical_bytes) budget = std::min(budget, *physical_bytes / 4);
  if (address_space_left) budget = std::min(budget, *address_space_left / 4);
  return budget;
}

uint64_t DecodedCache::machine_budget() {
  static const uint64_t budget = [] {
    std::optional<uint64_t> physical;
    const long pages = ::sysconf(_SC_PHYS_PAGES);
    const long page = ::sysconf(_SC_PAGE_SIZE);
    uint64_t bytes = 0;
    if (pages > 0 && page > 0 &&
        !__builtin_mul_overflow(static_cast<uint64_t>(pages), static_cast<uint64_t>(page), &bytes)) {
      physical = bytes;
    }
    std::optional<uint64_t> left;
    struct rlimit as {};
    if (::getrlimit(RLIMIT_AS, &as) == 0 && as.rlim_cur != RLIM_INFINITY) {
      const uint64_t limit = static_cast<uint64_t>(as.rlim_cur);
      const uint64_t used = address_space_in_use().value_or(0);
      // Mappings already past the limit leave 0, so the budget becomes 0 and no copy of nonzero
      // size fits.
      left = limit > used ? limit - used : 0;
    }
    return budget_for(physical, left);
  }();
  return budget;
}

namespace {
std::atomic<DecodedCache*> g_process_cache{nullptr};
}  // namespace

DecodedCache& DecodedCache::process() {
  // Never destroyed: backends dropped during exit may still come to drop their entries.
  static DecodedCache* cache = [] {
    auto* made = new DecodedCache(machine_budget());
    // The release store pairs with the acquire in made(), so a caller that sees the pointer sees a
    // fully built cache.
    g_process_cache.store(made, std::memory_order_release);
    return made;
  }();
  return *cache;
}

DecodedCache* DecodedCache::made() { return g_process_cache.load(std::memory_order_acquire); }

uint64_t DecodedCache::new_owner() {
  static std::atomic<uint64_t> next{1};
  return next.fetch_add(1, std::memory_order_relaxed);
}

std::shared_ptr<DecodedDataset> DecodedCache::find(uint64_t owner, const std::string& name) {
  std::lock_guard<std::mutex> held(mu_);
  auto it = slots_.find(Key{owner, name});
  if (it == slots_.end()) return nullptr;
  // Splicing moves the key to the front without allocating, and the slot's stored iterator stays
  // valid.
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
    // The old entry leaves first so its bytes do not count against the new copy; `replaced`
    // outlives the lock, so it is freed after the lock is let go.
    if (auto it = slots_.find(key); it != slots_.end()) {
      replaced = it->second.copy;
      erase(it);
    }
    const uint64_t size = copy->size();
    // An oversized copy is not kept, and any entry it replaced is already gone.
    if (size > budget_) return;
    evict_down_to(budget_ - size, evicted);
    order_.push_front(key);
    try {
      slots_.emplace(std::move(key), Slot{std::move(copy), order_.begin()});
    } catch (...) {
      // Keeps order_ and slots_ paired; held_ has not been raised yet, so it needs no undo.
      order_.pop_front();  // no entry without its slot
      throw;
    }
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
  // A backend's destructor comes here, so nothing may allocate: one entry at a time, each copy
  // freed once the lock is let go.
  for (;;) {
    // Declared before the lock guard, so it is destroyed after the lock is released.
    std::shared_ptr<DecodedDataset> dropped;
    std::lock_guard<std::mutex> held(mu_);
    // An empty name sorts first, so this finds the owner's first key; one owner's keys are
    // contiguous in the map.
    auto it = slots_.lower_bound(Key{owner, std::string()});
    if (it == slots_.end() || it->first.first != owner) return;
    dropped = it->second.copy;
    erase(it);
  }
}

void DecodedCache::make_room(uint64_t bytes) {
  // With a budget of 100 and bytes of 30, entries are evicted until at most 70 are held; bytes at
  // or above the budget evicts everything.
  evict_one_at_a_time([&] { return bytes < budget_ ? budget_ - bytes : 0; });
}

void DecodedCache::clear() {
  evict_one_at_a_time([] { return uint64_t{0}; });
  // Only after memory ran out: the heap's free blocks are what the retry needs room for.
  ::malloc_trim(0);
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
  {
    std::lock_guard<std::mutex> held(mu_);
    budget_ = bytes;
  }
  evict_one_at_a_time([&] { return budget_; });
}

template <typename Limit>
void DecodedCache::evict_one_at_a_time(Limit limit) {
  for (;;) {
    std::shared_ptr<DecodedDataset> evicted;
    std::lock_guard<std::mutex> held(mu_);
    if (held_ <= limit() || order_.empty()) return;
    // The list's back is the least recently used key.
    auto victim = slots_.find(order_.back());
    evicted = victim->second.copy;
    erase(victim);
  }
}

void DecodedCache::evict_down_to(uint64_t bytes, std::vector<std::shared_ptr<DecodedDataset>>& evicted) {
  // Runs under the caller's lock; nothing is freed here, because the copies stay alive in
  // `evicted`.
  while (held_ > bytes && !order_.empty()) {
    auto victim = slots_.find(order_.back());
    evicted.push_back(victim->second.copy);
    erase(victim);
  }
}

void DecodedCache::erase(std::map<Key, Slot>::iterator it) {
  // Needs mu_ held; updates held_, order_ and slots_ together so they stay consistent.
  held_ -= it->second.copy->size();
  order_.erase(it->second.lru);
  slots_.erase(it);
}

}  // namespace vellumar::storage::hdf5
