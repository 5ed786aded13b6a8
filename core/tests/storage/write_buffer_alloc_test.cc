// Heap allocations of the write buffer. A bulk add inside a transaction buffers many thousands
// of arrays; apart from the array copy the caller hands in, what the buffer adds per array
// (index entry, block lookup, the write's duplicate check) must come out of storage that the
// whole block shares, not out of one heap allocation per array.
#include <gtest/gtest.h>

#include <vector>

#include "support/assert_ok.h"

#include "storage/alloc_hooks.h"
#include "storage/write_buffer.h"

namespace vellumar::storage {
namespace {

// A backend that holds nothing and stores nothing, so that only the buffer's own allocations
// are counted. `all_held` makes it claim every hash instead.
class NullBackend final : public StorageBackend {
 public:
  bool all_held = false;
  size_t packed_writes = 0;

  Result<bool> put_array(const ContentHash&, const TypedArray&, const PackGroup&, const ArrayLayout&) override {
    return true;
  }
  Result<std::vector<bool>> put_packed_block(std::span<const ContentHash> hashes, std::span<const TypedArray>,
                                             const PackGroup&) override {
    ++packed_writes;
    return std::vector<bool>(hashes.size(), true);
  }
  Result<TypedArray> get_array(const ContentHash&, Dtype) const override { return TimeSeriesError::not_found(); }
  Result<TypedArray> get_slice(const ContentHash&, Dtype, uint64_t, uint64_t) const override {
    return TimeSeriesError::not_found();
  }
  Result<std::vector<size_t>> array_shape(const ContentHash&) const override { return TimeSeriesError::not_found(); }
  Status remove_array(const ContentHash&) override { return {}; }
  Result<bool> contains(const ContentHash&) const override { return all_held; }
  Result<bool> put_timestamps(const ContentHash&, std::span<const Instant>) override { return true; }
  Result<std::vector<Instant>> get_timestamps(const ContentHash&) const override {
    return TimeSeriesError::not_found();
  }
  Status remove_timestamps(const ContentHash&) override { return {}; }
  Result<std::vector<ContentHash>> timestamp_hashes() const override { return std::vector<ContentHash>{}; }
  Status flush() override { return {}; }
};

constexpr size_t kArrays = 4096;

ContentHash made_up_hash(size_t i) {
  ContentHash h;
  std::memcpy(h.bytes.data(), &i, sizeof(i));
  h.bytes[31] = 0xA5;
  return h;
}

// Rows of three f32 values: an element shape that a pack key has to hold on the heap.
std::vector<TypedArray> tuple_arrays(size_t count) {
  std::vector<TypedArray> arrays;
  arrays.reserve(count);
  for (size_t i = 0; i < count; ++i) {
    std::vector<float> values(12, static_cast<float>(i));
    arrays.push_back(TypedArray::from_slice(values, {4, 3}).value());
  }
  return arrays;
}

TEST(WriteBufferAllocations, BufferingAndWritingABlockAllocateNothingPerArray) {
  const PackGroup group = PackGroup::regular(Period::fixed_millis(3'600'000));
  std::vector<TypedArray> arrays = tuple_arrays(kArrays);
  std::vector<ContentHash> hashes;
  for (size_t i = 0; i < kArrays; ++i) hashes.push_back(made_up_hash(i));
  NullBackend backend;
  const HashSet keep_none;
  WriteBuffer buffer;

  const size_t before = alloc_hooks::allocations.load();
  for (size_t i = 0; i < kArrays; ++i) VELLUMAR_ASSERT_OK(buffer.append(hashes[i], std::move(arrays[i]), group));
  const size_t after_append = alloc_hooks::allocations.load();
  auto st = buffer.write_all_except(keep_none, backend);
  const size_t after_write = alloc_hooks::allocations.load();

  VELLUMAR_ASSERT_OK(st);
  EXPECT_TRUE(buffer.empty());
  EXPECT_EQ(backend.packed_writes, 1u);
  // Growing the block's lists and the index costs a logarithmic number of allocations.
  EXPECT_LT(after_append - before, kArrays / 16) << "appending " << kArrays << " arrays";
  EXPECT_LT(after_write - after_append, 16u) << "writing a block of " << kArrays << " arrays";
}

TEST(WriteBufferAllocations, PutBlockOfHeldHashesAllocatesNothingPerHash) {
  const PackGroup group = PackGroup::regular(Period::fixed_millis(3'600'000));
  std::vector<ContentHash> hashes;
  for (size_t i = 0; i < kArrays; ++i) hashes.push_back(made_up_hash(i));
  std::vector<TypedArray> arrays(kArrays);
  NullBackend backend;
  backend.all_held = true;

  const size_t before = alloc_hooks::allocations.load();
  auto flags = write_buffer::put_block(backend, hashes, arrays, group);
  const size_t used = alloc_hooks::allocations.load() - before;

  VELLUMAR_ASSERT_OK(flags);
  EXPECT_EQ(*flags, std::vector<bool>(kArrays, false));
  EXPECT_LT(used, kArrays / 16) << "checking " << kArrays << " held hashes";
}

}  // namespace
}  // namespace vellumar::storage
