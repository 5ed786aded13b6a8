// The in-memory backend.
#include "storage/memory_backend.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "support/assert_ok.h"

#include "test_backend.h"
#include "vellumar/hash.h"

namespace vellumar::storage {
namespace {

using test_support::value_or_failure;

// The shape is {n}, so f64s({1, 2, 3, 4}) is a one-dimensional array of shape {4}, and its hash
// depends on these values. value() unwraps from_slice's Result on the assumption that building the
// array succeeds.
TypedArray f64s(std::vector<double> values) {
  size_t n = values.size();
  return TypedArray::from_slice(values, {n}).value();
}

PackGroup hourly() { return PackGroup::regular(Period::fixed_millis(3'600'000)); }

Instant at_millis(int64_t ms) { return Instant::from_millis(ms).value(); }

// Each test gets a fresh, empty MemoryBackend and two arrays with different contents. Their hashes
// come from array_hash, so ha and hb differ and either one can serve as a key that is not yet
// held.
class MemoryBackendTest : public ::testing::Test {
 protected:
  MemoryBackend backend;
  TypedArray a = f64s({1, 2, 3, 4});
  TypedArray b = f64s({5, 6, 7, 8});
  ContentHash ha = array_hash(a);
  ContentHash hb = array_hash(b);
};

TEST_F(MemoryBackendTest, PutKeepsTheFirstArrayOfAHash) {
  // put_array reports true when it stores the array under the hash.
  auto first = backend.put_array(ha, a, hourly(), ArrayLayout::packed());
  VELLUMAR_ASSERT_OK(first);
  EXPECT_TRUE(*first);
  // A different array under the same hash is not stored: the caller vouches for the hash.
  auto second = backend.put_array(ha, b, hourly(), ArrayLayout::standalone());
  VELLUMAR_ASSERT_OK(second);
  EXPECT_FALSE(*second);
  EXPECT_EQ(backend.get_array(ha, Dtype::F64).value(), a);
  EXPECT_TRUE(backend.contains(ha).value());
  EXPECT_FALSE(backend.contains(hb).value());
  // array_shape answers from the first stored array, a, with its four elements.
  EXPECT_EQ(backend.array_shape(ha).value(), (std::vector<size_t>{4}));
}

// An empty backend answers NotFound on every read path, including the one that fills a caller's
// buffer. It does not return an empty result.
TEST_F(MemoryBackendTest, ReadsOfHashesNotHeldAreNotFound) {
  std::vector<uint8_t> out;
  VELLUMAR_EXPECT_ERROR_KIND(ErrorKind::NotFound, backend.get_array(ha, Dtype::F64));
  VELLUMAR_EXPECT_ERROR_KIND(ErrorKind::NotFound, backend.get_slice(ha, Dtype::F64, 0, 1));
  VELLUMAR_EXPECT_ERROR_KIND(ErrorKind::NotFound, backend.array_shape(ha));
  VELLUMAR_EXPECT_ERROR_KIND(ErrorKind::NotFound, backend.get_timestamps(ha));
  VELLUMAR_EXPECT_ERROR_KIND(ErrorKind::NotFound, backend.read_window_block_into(ha, Dtype::F64, 0, 0, 1, out));
  // message() is the text without the hash or any context, which is why it can be compared to a
  // fixed string.
  EXPECT_EQ(backend.get_array(ha, Dtype::F64).error().message(), "time series not found");
}

TEST_F(MemoryBackendTest, DtypeIsCheckedEvenForHeldHashes) {
  VELLUMAR_ASSERT_OK(backend.put_array(ha, a, hourly(), ArrayLayout::packed()));
  // Both results are built before the loop runs, so each read path is checked on its own. The
  // message names the stored dtype first and the requested one second.
  for (auto r : {backend.get_array(ha, Dtype::F32), backend.get_slice(ha, Dtype::F32, 0, 1)}) {
    ASSERT_FALSE(r.ok());
    VELLUMAR_EXPECT_ERROR_KIND(ErrorKind::IntegrityError, r);
    EXPECT_EQ(r.error().text(), "array " + ha.hex() + " is stored as f64 but the catalog says f32");
  }
}

TEST_F(MemoryBackendTest, SliceAndHandedOutCopiesAreIndependent) {
  VELLUMAR_ASSERT_OK(backend.put_array(ha, a, hourly(), ArrayLayout::packed()));
  // Slices are half-open. Range 1..3 of {1, 2, 3, 4} is indices 1 and 2, which hold the values 2
  // and 3. Range 3..5 fails because its end, 5, is past the length of 4.
  EXPECT_EQ(backend.get_slice(ha, Dtype::F64, 1, 3).value(), f64s({2, 3}));
  EXPECT_EQ(backend.get_slice(ha, Dtype::F64, 3, 5).error().text(), "slice 3..5 out of bounds for length 4");

  TypedArray copy = backend.get_array(ha, Dtype::F64).value();
  // Flipping every bit of the copy's first byte must leave the stored array as it was. get_array
  // hands out a copy that the backend does not share.
  copy.data[0] ^= 0xFF;
  EXPECT_EQ(backend.get_array(ha, Dtype::F64).value(), a);
}

TEST_F(MemoryBackendTest, CompactCountsArraysStillRemoved) {
  VELLUMAR_ASSERT_OK(backend.put_array(ha, a, hourly(), ArrayLayout::packed()));
  VELLUMAR_ASSERT_OK(backend.put_array(hb, b, hourly(), ArrayLayout::packed()));
  VELLUMAR_ASSERT_OK(backend.remove_array(ha));
  VELLUMAR_ASSERT_OK(backend.remove_array(hb));
  EXPECT_FALSE(backend.contains(ha).value());
  // Two removals are counted once. The first compact reports 2 and clears the count, so the second
  // reports 0.
  EXPECT_EQ(backend.compact().value(), (CompactionCounts{2, 0}));
  EXPECT_EQ(backend.compact().value(), (CompactionCounts{0, 0}));

  // Putting a removed hash back takes it out of the count.
  VELLUMAR_ASSERT_OK(backend.remove_array(ha));  // not held any more: no effect
  VELLUMAR_ASSERT_OK(backend.put_array(ha, a, hourly(), ArrayLayout::packed()));
  VELLUMAR_ASSERT_OK(backend.remove_array(ha));
  // After a remove, the same hash is stored afresh, which is why put_array reports true here and
  // not false.
  auto again = backend.put_array(ha, a, hourly(), ArrayLayout::packed());
  VELLUMAR_ASSERT_OK(again);
  EXPECT_TRUE(*again);
  EXPECT_EQ(backend.compact().value(), (CompactionCounts{0, 0}));
}

TEST_F(MemoryBackendTest, RemovingWhatIsNotHeldChangesNothing) {
  VELLUMAR_ASSERT_OK(backend.put_array(ha, a, hourly(), ArrayLayout::packed()));
  // Neither the arrays nor the timestamps hold hb, so both removals succeed and change nothing.
  // The compact count below stays at zero.
  VELLUMAR_EXPECT_OK(backend.remove_array(hb));
  VELLUMAR_EXPECT_OK(backend.remove_timestamps(hb));
  EXPECT_TRUE(backend.contains(ha).value());
  EXPECT_EQ(backend.compact().value(), (CompactionCounts{0, 0}));
}

// The default batch removal, here and over a backend whose removal of chosen arrays fails:
// every listed array is tried, and the first failure is the one reported.
TEST(RemoveArrays, RemovesEveryHeldArrayAndReportsTheFirstFailure) {
  // All indices refer to the four arrays built per case. The arrays at the `failing` indices are
  // added to fail_removals. The arrays at the `kept` indices must still be held at the end. For "a
  // failure in the middle", 0 is removed, 1 fails and stays, 2 is still tried and removed, and 3
  // was never listed. That gives kept {1, 3}.
  struct Case {
    const char* name;
    std::vector<int> remove;  // indices into the held arrays; 9 is a hash that is not held
    std::vector<int> failing;
    std::vector<int> kept;
  };
  const std::vector<Case> cases = {
      {"nothing", {}, {}, {0, 1, 2, 3}},
      {"some", {1, 3}, {}, {0, 2}},
      {"unknown and repeated", {9, 2, 2, 9}, {}, {0, 1, 3}},
      {"all", {3, 2, 1, 0}, {}, {}},
      {"a failure in the middle", {0, 1, 2}, {1}, {1, 3}},
      {"two failures", {0, 1, 2, 3}, {3, 1}, {1, 3}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh backend per case keeps the removals and failure switches of one case out of the
    // next.
    testing::TestBackend backend;
    std::vector<ContentHash> held;
    for (int i = 0; i < 4; ++i) {
      // The first value differs for each i, so the four arrays have four distinct hashes.
      TypedArray a = f64s({double(i), 1.5});
      held.push_back(array_hash(a));
      VELLUMAR_ASSERT_OK(backend.put_array(held.back(), a, hourly(), ArrayLayout::packed()));
    }
    const ContentHash unknown = array_hash(f64s({99}));
    std::vector<ContentHash> hashes;
    // Repeated entries such as {9, 2, 2, 9} pass the same hash twice. The second removal of 2
    // finds nothing and must not fail.
    for (int i : c.remove) hashes.push_back(i == 9 ? unknown : held[i]);
    for (int i : c.failing) backend.fail_removals.insert(held[i]);
    Status st = backend.remove_arrays(hashes);
    EXPECT_EQ(st.ok(), c.failing.empty());
    if (!st.ok()) {
      // This is the text of TestBackend::injected(), so the failure reported is the one from
      // fail_removals.
      EXPECT_EQ(st.error().text(), "hdf5: injected failure");
    }
    for (int i = 0; i < 4; ++i) {
      const bool kept = std::find(c.kept.begin(), c.kept.end(), i) != c.kept.end();
      EXPECT_EQ(backend.contains(held[i]).value(), kept) << i;
    }
  }
  // MemoryBackend's batch removal, given one held hash and one hash that is not held, succeeds and
  // removes the held array.
  MemoryBackend memory;
  TypedArray a = f64s({1});
  VELLUMAR_ASSERT_OK(memory.put_array(array_hash(a), a, hourly(), ArrayLayout::packed()));
  const std::vector<ContentHash> both{array_hash(a), array_hash(f64s({2}))};
  VELLUMAR_EXPECT_OK(memory.remove_arrays(both));
  EXPECT_FALSE(memory.contains(array_hash(a)).value());
}

TEST_F(MemoryBackendTest, TimestampsRoundTripAsMilliseconds) {
  // The axis covers a negative instant, zero and a large positive millisecond count. Each must
  // come back unchanged.
  std::vector<Instant> axis = {at_millis(-1), at_millis(0), at_millis(1'700'000'000'123)};
  ContentHash h = timestamps_hash(axis);
  EXPECT_TRUE(backend.put_timestamps(h, axis).value());
  std::vector<Instant> other = {at_millis(5)};
  // As with arrays, the first axis stored under a hash wins, and a second put reports false.
  EXPECT_FALSE(backend.put_timestamps(h, other).value());
  auto back = backend.get_timestamps(h);
  VELLUMAR_ASSERT_OK(back);
  EXPECT_EQ(*back, axis);
  EXPECT_EQ((*back)[0].millis(), -1);

  // Sub-millisecond parts are dropped, rounding down.
  std::vector<Instant> fine = {Instant::from_seconds(-1, 999'999'999).value()};
  ContentHash hf = timestamps_hash(fine);
  VELLUMAR_ASSERT_OK(backend.put_timestamps(hf, fine));
  EXPECT_EQ(backend.get_timestamps(hf).value(), std::vector<Instant>{at_millis(-1)});

  // timestamp_hashes promises no order, so both sides are sorted before comparing.
  auto hashes = backend.timestamp_hashes().value();
  std::sort(hashes.begin(), hashes.end());
  std::vector<ContentHash> want = {h, hf};
  std::sort(want.begin(), want.end());
  EXPECT_EQ(hashes, want);

  VELLUMAR_ASSERT_OK(backend.remove_timestamps(h));
  VELLUMAR_EXPECT_ERROR_KIND(ErrorKind::NotFound, backend.get_timestamps(h));
  EXPECT_EQ(backend.timestamp_hashes().value(), std::vector<ContentHash>{hf});
}

TEST_F(MemoryBackendTest, KeepsTheInterfaceDefaults) {
  VELLUMAR_ASSERT_OK(backend.put_array(ha, a, hourly(), ArrayLayout::packed()));
  // The memory backend reports no pack groups and empty stats. It keeps no generation: after
  // set_generation succeeds, read_generation still has no value.
  EXPECT_FALSE(backend.has_pack_group(Dtype::F64, {}, 4, hourly()));
  EXPECT_EQ(backend.stats(), StorageStats{});
  EXPECT_FALSE(value_or_failure(backend.read_generation()).has_value());
  VELLUMAR_EXPECT_OK(backend.set_generation("0123456789abcdef0123456789abcdef"));
  EXPECT_FALSE(value_or_failure(backend.read_generation()).has_value());
  EXPECT_TRUE(backend.compression().is_none());
  VELLUMAR_EXPECT_OK(backend.flush());
  // For a held hash, locate succeeds but gives no location.
  auto loc = backend.locate(ha);
  VELLUMAR_ASSERT_OK(loc);
  EXPECT_FALSE(loc->has_value());

  // ha is already held and hb is not, so the flags are {false, true}. hb can be read back
  // afterwards.
  auto flags = backend.put_packed_block(std::vector<ContentHash>{ha, hb}, std::vector<TypedArray>{a, b}, hourly());
  VELLUMAR_ASSERT_OK(flags);
  EXPECT_EQ(*flags, (std::vector<bool>{false, true}));
  EXPECT_EQ(backend.get_array(hb, Dtype::F64).value(), b);
}

}  // namespace
}  // namespace vellumar::storage
