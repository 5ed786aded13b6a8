// Up-front buffer checks: sizes that overflow or exceed the machine's memory are refused as a
// failed allocation, before anything is allocated.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <new>

#include "vellumar/allocation.h"

namespace vellumar {
namespace {

TEST(Allocation, SizesThatCanExistAreTheirProduct) {
  EXPECT_EQ(checked_buffer_bytes({}), 1u);
  EXPECT_EQ(checked_buffer_bytes({24, 3, 8}), 576u);
  EXPECT_EQ(checked_buffer_bytes({0, std::numeric_limits<uint64_t>::max()}), 0u);
  EXPECT_GT(memory_ceiling(), uint64_t{1} << 20);
}

TEST(Allocation, SizesThatCannotExistAreRefusedAsAFailedAllocation) {
  constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
  EXPECT_THROW(checked_buffer_bytes({kMax, 2}), std::bad_alloc);           // overflows
  EXPECT_THROW(checked_buffer_bytes({memory_ceiling(), 2}), std::bad_alloc);  // more than there is
  EXPECT_THROW(checked_buffer_bytes({memory_ceiling() / 8 + 1, 8}), std::bad_alloc);
}

}  // namespace
}  // namespace vellumar
