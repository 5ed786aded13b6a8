#include "storage/write_buffer.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstddef>
#include <cstring>
#include <memory_resource>
#include <string>
#include <utility>

#include "storage/block_lists.h"
#include "vellumar/storage/storage.h"

namespace vellumar::storage {

namespace {

uint64_t saturating_sub(uint64_t a, uint64_t b) { return a > b ? a - b : 0; }

// Room for one more element, growing geometrically as push_back would; afterwards a push_back
// cannot fail.
template <typename T>
void reserve_one(std::vector<T>& v) {
  if (v.size() == v.capacity()) v.reserve(std::max<size_t>(4, v.capacity() * 2));
}

}  // namespace

// Both forms hash the same fields the same way, so that a view finds the block of its key.
size_t WriteBuffer::KeyHash::operator()(const KeyView& key) const noexcept {
  size_t h = std::hash<Dtype>()(key.dtype);
  h = h * 1000003 + key.element_shape.size();
  for (size_t d : key.element_shape) h = h * 1000003 + std::hash<size_t>()(d);
  h = h * 1000003 + std::hash<uint64_t>()(key.length);
  return h * 1000003 + key.group->hash_value();
}

size_t WriteBuffer::KeyHash::operator()(const PackKey& key) const noexcept {
  return (*this)(KeyView{key.dtype, key.element_shape, key.length, &key.group});
}

bool WriteBuffer::KeyEq::operator()(const KeyView& a, const PackKey& b) const {
  return a.dtype == b.dtype && a.length == b.length && *a.group == b.group &&
         std::equal(a.element_shape.begin(), a.element_shape.end(), b.element_shape.begin(), b.element_shape.end());
}

Result<size_t> WriteBuffer::append(const ContentHash& hash, TypedArray array, const PackGroup& group) {
  return catch_alloc_failure(kNoMemory, [&]() -> Result<size_t> {
    if (const Slot* found = index_.find(hash)) return found->block->arrays.size();
    // The key of the array, as PackKey::of would build it, but without owning a copy: only a new
    // block stores one.
    KeyView view{array.dtype, {}, 0, &group};
    if (!array.shape.empty()) {
      view.length = array.shape[0];
      view.element_shape = std::span<const size_t>(array.shape).subspan(1);
    }
    auto it = blocks_.find(view);
    bool created = false;
    if (it == blocks_.end()) {
      it = blocks_.emplace(PackKey::of(array, group), Block{}).first;
      it->second.key = &it->first;
      created = true;
    }
    Block& block = it->second;
    // Every allocation comes first; from the pushes on nothing can fail, so a failed append
    // leaves the buffer as it was.
    try {
      reserve_one(block.hashes);
      reserve_one(block.arrays);
      index_.reserve_one();
    } catch (...) {
      if (created) blocks_.erase(it);
      throw;
    }
    const uint64_t bytes = array.data.size();
    block.hashes.push_back(hash);
    block.arrays.push_back(std::move(array));
    block.bytes += bytes;
    buffered_bytes_ += bytes;
    index_.insert(hash, Slot{&block, block.arrays.size() - 1});
    return block.arrays.size();
  });
}

const TypedArray* WriteBuffer::get(const ContentHash& hash) const {
  const Slot* found = index_.find(hash);
  if (found == nullptr) return nullptr;
  const Slot& slot = *found;
  if (slot.position >= slot.block->arrays.size()) return nullptr;
  return &slot.block->arrays[slot.position];
}

bool WriteBuffer::remove(const ContentHash& hash) {
  const Slot* found = index_.find(hash);
  if (found == nullptr) return false;
  const Slot slot = *found;
  index_.erase(hash);
  Block& block = *slot.block;
  const size_t p = slot.position;
  if (p >= block.arrays.size()) return true;

  const uint64_t bytes = block.arrays[p].data.size();
  const size_t last = block.arrays.size() - 1;
  if (p != last) {
    // The last entry takes the freed place, so removal costs no shifting.
    block.hashes[p] = block.hashes[last];
    block.arrays[p] = std::move(block.arrays[last]);
    index_.find(block.hashes[p])->position = p;
  }
  block.hashes.pop_back();
  block.arrays.pop_back();
  block.bytes = saturating_sub(block.bytes, bytes);
  buffered_bytes_ = saturating_sub(buffered_bytes_, bytes);
  if (block.arrays.empty()) blocks_.erase(blocks_.find(*block.key));
  return true;
}

Status WriteBuffer::write_block_except(const PackKey& key, const HashSet& keep, StorageBackend& backend) {
  return catch_alloc_failure(kNoMemory, [&]() -> Status {
    auto it = blocks_.find(key);
    if (it == blocks_.end()) return {};
    return write_block(it, keep, backend);
  });
}

// The block stays in the map while it is written and changes only once the backend has taken
// its arrays, so a failed write leaves blocks, index and byte counts exactly as they were.
Status WriteBuffer::write_block(BlockMap::iterator it, const HashSet& keep, StorageBackend& backend) {
  Block& block = it->second;
  const PackGroup& group = it->first.group;
  const size_t n = block.arrays.size();

  std::vector<bool> kept;
  size_t kept_count = 0;
  if (!keep.empty()) {
    kept.resize(n);
    for (size_t i = 0; i < n; ++i) {
      if (keep.count(block.hashes[i]) != 0) {
        kept[i] = true;
        ++kept_count;
      }
    }
  }

  if (kept_count == 0) {
    // The whole block goes: hand the backend the block's own lists, no copy.
    auto written = write_buffer::put_block(backend, block.hashes, block.arrays, group);
    if (!written.ok()) return std::move(written).error();
    for (const ContentHash& hash : block.hashes) index_.erase(hash);
    buffered_bytes_ = saturating_sub(buffered_bytes_, block.bytes);
    blocks_.erase(it);
    return {};
  }

  if (kept_count < n) {
    // Move the arrays that go into lists of their own; they are moved back if the write fails.
    std::vector<ContentHash> hashes;
    std::vector<TypedArray> arrays;
    hashes.reserve(n - kept_count);
    arrays.reserve(n - kept_count);
    for (size_t i = 0; i < n; ++i) {
      if (kept[i]) continue;
      hashes.push_back(block.hashes[i]);
      arrays.push_back(std::move(block.arrays[i]));
    }
    auto written = write_buffer::put_block(backend, hashes, arrays, group);
    if (!written.ok()) {
      size_t j = 0;
      for (size_t i = 0; i < n; ++i) {
        if (!kept[i]) block.arrays[i] = std::move(arrays[j++]);
      }
      return std::move(written).error();
    }
  }

  // Close the kept arrays up in their order; the written ones leave the index.
  size_t w = 0;
  uint64_t kept_bytes = 0;
  for (size_t i = 0; i < n; ++i) {
    if (!kept[i]) {
      index_.erase(block.hashes[i]);
      continue;
    }
    if (w != i) {
      block.hashes[w] = block.hashes[i];
      block.arrays[w] = std::move(block.arrays[i]);
    }
    index_.find(block.hashes[w])->position = w;
    kept_bytes += block.arrays[w].data.size();
    ++w;
  }
  block.hashes.resize(w);
  block.arrays.resize(w);
  buffered_bytes_ = saturating_sub(buffered_bytes_, block.bytes) + kept_bytes;
  block.bytes = kept_bytes;
  return {};
}

Status WriteBuffer::write_all_except(const HashSet& keep, StorageBackend& backend) {
  return catch_alloc_failure(kNoMemory, [&]() -> Status {
    // Writing a block erases at most that block, which leaves the other iterators valid
    // (nothing is inserted, so there is no rehash).
    std::vector<BlockMap::iterator> pending;
    pending.reserve(blocks_.size());
    for (auto it = blocks_.begin(); it != blocks_.end(); ++it) pending.push_back(it);
    for (auto it : pending) {
      VELLUMAR_RETURN_IF_ERROR(write_block(it, keep, backend));
    }
    return {};
  });
}

Status WriteBuffer::evict_over_budget(StorageBackend& backend) {
  return catch_alloc_failure(kNoMemory, [&]() -> Status {
    static const HashSet kNone;
    while (buffered_bytes_ > budget_) {
      auto largest = blocks_.end();
      for (auto it = blocks_.begin(); it != blocks_.end(); ++it) {
        if (largest == blocks_.end() || it->second.bytes >= largest->second.bytes) largest = it;
      }
      if (largest == blocks_.end()) break;
      VELLUMAR_RETURN_IF_ERROR(write_block(largest, kNone, backend));
    }
    return {};
  });
}

// --- HashIndex ---------------------------------------------------------------------------

// A content hash is a SHA-256 digest and already well spread, but hashes made up by hand (in
// tests, say) may differ only in their last bytes: fold all four words in before mixing.
size_t WriteBuffer::HashIndex::home(const ContentHash& hash) const { return home_in(hash, table_.size() - 1); }

size_t WriteBuffer::HashIndex::home_in(const ContentHash& hash, size_t mask) {
  uint64_t w[4];
  std::memcpy(w, hash.bytes.data(), sizeof(w));
  uint64_t x = w[0] ^ std::rotl(w[1], 17) ^ std::rotl(w[2], 31) ^ std::rotl(w[3], 47);
  x ^= x >> 30;
  x *= 0xBF58476D1CE4E5B9ull;
  x ^= x >> 27;
  x *= 0x94D049BB133111EBull;
  x ^= x >> 31;
  return static_cast<size_t>(x) & mask;
}

size_t WriteBuffer::HashIndex::locate(const ContentHash& hash) const {
  if (size_ == 0) return table_.size();
  const size_t mask = table_.size() - 1;
  // At most half the table is in use, so a free entry ends every probe.
  for (size_t i = home(hash);; i = (i + 1) & mask) {
    const Entry& e = table_[i];
    if (e.slot.block == nullptr) return table_.size();
    if (e.hash == hash) return i;
  }
}

WriteBuffer::Slot* WriteBuffer::HashIndex::find(const ContentHash& hash) {
  size_t i = locate(hash);
  return i == table_.size() ? nullptr : &table_[i].slot;
}

const WriteBuffer::Slot* WriteBuffer::HashIndex::find(const ContentHash& hash) const {
  size_t i = locate(hash);
  return i == table_.size() ? nullptr : &table_[i].slot;
}

void WriteBuffer::HashIndex::rehash(size_t capacity) {
  // The new table is filled before it replaces the old one, so a failed allocation loses nothing.
  std::vector<Entry> fresh(capacity, Entry{});
  const size_t mask = capacity - 1;
  for (const Entry& e : table_) {
    if (e.slot.block == nullptr) continue;
    size_t i = home_in(e.hash, mask);
    while (fresh[i].slot.block != nullptr) i = (i + 1) & mask;
    fresh[i] = e;
  }
  table_.swap(fresh);
}

void WriteBuffer::HashIndex::reserve_one() {
  if ((size_ + 1) * 2 > table_.size()) rehash(table_.empty() ? 16 : table_.size() * 2);
}

void WriteBuffer::HashIndex::insert(const ContentHash& hash, Slot slot) {
  reserve_one();
  const size_t mask = table_.size() - 1;
  size_t i = home(hash);
  while (table_[i].slot.block != nullptr) i = (i + 1) & mask;
  table_[i] = Entry{hash, slot};
  ++size_;
}

bool WriteBuffer::HashIndex::erase(const ContentHash& hash) {
  size_t i = locate(hash);
  if (i == table_.size()) return false;
  // Backward-shift deletion: pull later entries of the probe run into the hole whenever their
  // home position does not lie cyclically in (hole, entry], so that no probe run is broken and
  // no tombstones pile up.
  const size_t mask = table_.size() - 1;
  for (size_t j = (i + 1) & mask; table_[j].slot.block != nullptr; j = (j + 1) & mask) {
    const size_t k = home(table_[j].hash);
    const bool stays = i <= j ? (i < k && k <= j) : (i < k || k <= j);
    if (!stays) {
      table_[i] = table_[j];
      i = j;
    }
  }
  table_[i].slot = Slot{};
  --size_;
  // An emptied buffer gives its table back: after a large transaction the index would
  // otherwise keep its peak size for the life of the store handle.
  if (size_ == 0) std::vector<Entry>().swap(table_);
  return true;
}

namespace write_buffer {

Result<std::vector<bool>> put_block(StorageBackend& backend, std::span<const ContentHash> hashes,
                                    std::span<const TypedArray> arrays, const PackGroup& group) {
  return catch_alloc_failure(kNoMemory, [&]() -> Result<std::vector<bool>> {
    // Each hash is paired with the array at its position; a shorter array list would leave a
    // hash without its array.
    VELLUMAR_RETURN_IF_ERROR(check_block_lists(hashes.size(), arrays.size()));
    const size_t n = hashes.size();
    // Only lists built outside the buffer can repeat a hash (a block never does), and the walk
    // usually ends at the second new hash, so the set of hashes seen takes its nodes from one
    // arena, on the stack while it is small: no allocation per hash.
    std::array<std::byte, 2048> stack_space;
    std::pmr::monotonic_buffer_resource arena(stack_space.data(), stack_space.size());
    std::pmr::unordered_set<ContentHash> seen(&arena);
    size_t first_new = n;
    for (size_t i = 0; i < n; ++i) {
      if (!seen.insert(hashes[i]).second) continue;
      VELLUMAR_ASSIGN_OR_RETURN(bool held, backend.contains(hashes[i]));
      if (held) continue;
      if (first_new != n) {
        // A second new array: the packed path is needed, so stop asking.
        return backend.put_packed_block(hashes, arrays, group);
      }
      first_new = i;
    }

    std::vector<bool> flags(n, false);
    if (first_new == n) return flags;

    const TypedArray& array = arrays[first_new];
    ArrayLayout layout = ArrayLayout::packed();
    if (group.is_irregular()) {
      std::vector<size_t> element_shape;
      uint64_t length = 0;
      if (!array.shape.empty()) {
        length = array.shape[0];
        element_shape.assign(array.shape.begin() + 1, array.shape.end());
      }
      if (!backend.has_pack_group(array.dtype, element_shape, length, group)) layout = ArrayLayout::standalone();
    }
    VELLUMAR_ASSIGN_OR_RETURN(bool written, backend.put_array(hashes[first_new], array, group, layout));
    flags[first_new] = written;
    return flags;
  });
}

}  // namespace write_buffer
}  // namespace vellumar::storage
