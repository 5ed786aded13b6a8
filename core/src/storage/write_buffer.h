// WriteBuffer: the packed arrays of an open transaction that are not yet in the backend. They
// wait in one block per pack key, so that a run of single adds becomes one wide packed write
// instead of many narrow ones; reads ask the buffer before the backend.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "vellumar/error.h"
#include "vellumar/hash.h"
#include "vellumar/storage/pack_group.h"
#include "vellumar/storage/storage.h"
#include "vellumar/types/array.h"

namespace vellumar::storage {

using HashSet = std::unordered_set<ContentHash>;

class WriteBuffer {
 public:
  // The budget a store handle starts with: 128 MiB.
  static constexpr uint64_t kDefaultBudget = 134'217'728;

  explicit WriteBuffer(uint64_t budget = kDefaultBudget) : budget_(budget) {}

  // A buffer holds pointers into its own blocks; it is moved, never copied.
  WriteBuffer(const WriteBuffer&) = delete;
  WriteBuffer& operator=(const WriteBuffer&) = delete;
  WriteBuffer(WriteBuffer&&) = default;
  WriteBuffer& operator=(WriteBuffer&&) = default;

  // Adds `array` under `hash` to the block of its pack key (taking the array: pass a copy, or
  // move one in) and returns how many arrays that block holds now. A hash that is already
  // buffered is left as it is. Running out of memory is the out-of-memory error and leaves
  // the buffer as it was.
  Result<size_t> append(const ContentHash& hash, TypedArray array, const PackGroup& group);

  // The buffered array, or nullptr. The pointer is valid until the buffer next changes.
  const TypedArray* get(const ContentHash& hash) const;

  // Drops a buffered array; whether it was buffered.
  bool remove(const ContentHash& hash);

  // Writes the block of `key` through `write_buffer::put_block`, except the arrays whose hashes
  // are in `keep`, which stay buffered. On failure the buffer is exactly as it was.
  Status write_block_except(const PackKey& key, const HashSet& keep, StorageBackend& backend);

  // `write_block_except` for every block; stops at the first failure, leaving that block and
  // the ones not reached yet buffered.
  Status write_all_except(const HashSet& keep, StorageBackend& backend);

  // Writes the largest blocks until the buffered bytes no longer exceed the budget.
  Status evict_over_budget(StorageBackend& backend);

  uint64_t buffered_bytes() const { return buffered_bytes_; }
  uint64_t budget() const { return budget_; }
  // Takes effect at the next `evict_over_budget`. The caller refuses 0.
  void set_budget(uint64_t budget) { budget_ = budget; }

  // Number of buffered arrays.
  size_t size() const { return index_.size(); }
  bool empty() const { return index_.size() == 0; }

 private:
  struct Block {
    const PackKey* key = nullptr;  // the key this block is stored under in blocks_
    std::vector<ContentHash> hashes;
    std::vector<TypedArray> arrays;  // arrays[i] is the array of hashes[i]
    uint64_t bytes = 0;              // sum of the arrays' byte sizes
  };
  // Where a buffered hash stands. Points at the block rather than naming its key, so that an
  // entry costs no copy of the key. The block map keeps element addresses stable.
  struct Slot {
    Block* block = nullptr;
    size_t position = 0;
  };
  // A pack key's fields, borrowed from an array: looking up the block of an array being
  // appended costs no copy of its element shape.
  struct KeyView {
    Dtype dtype;
    std::span<const size_t> element_shape;
    uint64_t length = 0;
    const PackGroup* group = nullptr;
  };
  struct KeyHash {
    using is_transparent = void;
    size_t operator()(const PackKey& key) const noexcept;
    size_t operator()(const KeyView& key) const noexcept;
  };
  struct KeyEq {
    using is_transparent = void;
    bool operator()(const PackKey& a, const PackKey& b) const { return a == b; }
    bool operator()(const KeyView& a, const PackKey& b) const;
    bool operator()(const PackKey& a, const KeyView& b) const { return (*this)(b, a); }
  };
  using BlockMap = std::unordered_map<PackKey, Block, KeyHash, KeyEq>;

  // Content hash to Slot, open addressing in one table: an entry costs no allocation of its
  // own, which matters on the bulk-add path where every buffered array gets one.
  class HashIndex {
   public:
    HashIndex() = default;
    HashIndex(HashIndex&& o) noexcept : table_(std::move(o.table_)), size_(std::exchange(o.size_, 0)) {}
    HashIndex& operator=(HashIndex&& o) noexcept {
      table_ = std::move(o.table_);
      size_ = std::exchange(o.size_, 0);
      return *this;
    }

    Slot* find(const ContentHash& hash);
    const Slot* find(const ContentHash& hash) const;
    // Makes room for one more entry, so that the next `insert` cannot fail.
    void reserve_one();
    // `hash` must not be present yet; call `reserve_one` first.
    void insert(const ContentHash& hash, Slot slot);
    bool erase(const ContentHash& hash);
    size_t size() const { return size_; }

   private:
    struct Entry {
      ContentHash hash;
      Slot slot;  // slot.block == nullptr marks a free entry
    };
    size_t home(const ContentHash& hash) const;
    static size_t home_in(const ContentHash& hash, size_t mask);
    size_t locate(const ContentHash& hash) const;  // the entry's position, or table size
    void rehash(size_t capacity);

    std::vector<Entry> table_;  // size 0 or a power of two, at most half full
    size_t size_ = 0;
  };

  Status write_block(BlockMap::iterator it, const HashSet& keep, StorageBackend& backend);

  BlockMap blocks_;
  HashIndex index_;
  uint64_t buffered_bytes_ = 0;
  uint64_t budget_;
};

namespace write_buffer {

// The one write of a block: one flag per array, true where the array was newly stored. Asks the
// backend about each distinct hash in order and stops at the second one it does not hold: then
// the whole list goes to `put_packed_block`. A single new array goes through `put_array`, packed
// unless its group is irregular and no packed dataset of its key exists yet (then standalone).
// Lists of different lengths are refused.
Result<std::vector<bool>> put_block(StorageBackend& backend, std::span<const ContentHash> hashes,
                                    std::span<const TypedArray> arrays, const PackGroup& group);

}  // namespace write_buffer
}  // namespace vellumar::storage
