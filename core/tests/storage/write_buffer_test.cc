// The write buffer and its one block write.
#include "storage/write_buffer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <vector>

#include "support/assert_ok.h"

#include "storage/test_backend.h"
#include "vellumar/hash.h"

namespace vellumar::storage {
namespace {

using testing::TestBackend;

// A regular pack group whose period is 3,600,000 ms, one hour. Nearly every append here uses it,
// so arrays differ in block only by dtype and shape.
PackGroup hourly() { return PackGroup::regular(Period::fixed_millis(3'600'000)); }

// A distinct f64 array of `n` values per seed.
TypedArray series(double seed, size_t n = 4) {
  // Values are seed * 1000 + i. For example, seed 2 with n = 4 gives 2000, 2001, 2002, 2003.
  // Arrays from different seeds stay distinct while n is at most 1000.
  std::vector<double> values(n);
  for (size_t i = 0; i < n; ++i) values[i] = seed * 1000 + static_cast<double>(i);
  // Shape {n} makes a one-dimensional array of n f64 values, so its byte count is 8 * n.
  return TypedArray::from_slice(values, {n}).value();
}

// Pairs an array with the hash it is appended and probed under, so a test can append under one
// entry's hash and check another's.
struct Entry {
  ContentHash hash;
  TypedArray array;
};

// With the default n = 4, the array holds four f64 values, which is the 32 bytes the byte counts
// below are built from. n = 8 gives 64 bytes and a different block.
Entry entry(double seed, size_t n = 4) {
  TypedArray a = series(seed, n);
  return {array_hash(a), a};
}

// Everything observable about a buffer's contents: for each probe, the buffered array or none,
// and the byte and array counts.
struct Snapshot {
  // One slot per probe, in probe order. A slot holds nullopt when the buffer does not hold that
  // hash.
  std::vector<std::optional<TypedArray>> arrays;
  uint64_t bytes;
  size_t size;
  // The defaulted equality compares all three fields. An equal snapshot therefore means no probed
  // array, byte count or array count changed.
  bool operator==(const Snapshot&) const = default;
};

Snapshot snapshot(const WriteBuffer& buffer, const std::vector<Entry>& probes) {
  // Byte and array counts are taken before the probes run; get does not change either.
  Snapshot s{{}, buffer.buffered_bytes(), buffer.size()};
  for (const Entry& e : probes) {
    const TypedArray* a = buffer.get(e.hash);
    // Each found array is copied out, so the snapshot holds values and can be compared after the
    // buffer has changed.
    s.arrays.push_back(a ? std::optional<TypedArray>(*a) : std::nullopt);
  }
  return s;
}

TEST(WriteBuffer, AppendGroupsByPackKeyAndCountsBytes) {
  WriteBuffer buffer;
  Entry a = entry(1), b = entry(2), c = entry(3, 8);
  // append reports the number of arrays in the block the hash now sits in. The first four-value
  // f64 array opens a block of one.
  EXPECT_EQ(*buffer.append(a.hash, a.array, hourly()), 1u);
  EXPECT_EQ(*buffer.append(b.hash, b.array, hourly()), 2u);
  EXPECT_EQ(*buffer.append(c.hash, c.array, hourly()), 1u);  // another length: another block
  // The hash is already buffered, so the array passed in is ignored. The block stays at 2, and
  // get(a.hash) below still returns a's own array.
  EXPECT_EQ(*buffer.append(a.hash, b.array, hourly()), 2u);  // already buffered: unchanged
  EXPECT_EQ(buffer.size(), 3u);
  // Three arrays in total: two of 4 f64 values (32 bytes each) and one of 8 (64 bytes), which
  // makes 128.
  EXPECT_EQ(buffer.buffered_bytes(), 32u + 32u + 64u);
  ASSERT_NE(buffer.get(a.hash), nullptr);
  EXPECT_EQ(*buffer.get(a.hash), a.array);
  EXPECT_EQ(*buffer.get(c.hash), c.array);
  // entry(9) was never appended, so its hash is unknown to the buffer.
  EXPECT_EQ(buffer.get(entry(9).hash), nullptr);
  // The default budget is 134,217,728 bytes, which is 2^27, or 128 MiB.
  EXPECT_EQ(buffer.budget(), 134'217'728u);
}

// Arrays share a block exactly when dtype, element shape, length and group all agree; a block
// found while appending is the one its PackKey names when it is written.
TEST(WriteBuffer, BlocksFollowTheWholePackKey) {
  // Fills every element with the seed, so each case's array, and therefore its hash, differs by
  // seed. The element count is the product of the shape.
  auto f64_rows = [](double seed, std::vector<size_t> shape) {
    size_t n = 1;
    for (size_t d : shape) n *= d;
    std::vector<double> values(n, seed);
    TypedArray a = TypedArray::from_slice(values, std::move(shape)).value();
    return Entry{array_hash(a), a};
  };
  // An irregular group keyed by some other array's hash. Only its difference from hourly() matters
  // here.
  const PackGroup irregular = PackGroup::irregular(entry(42).hash);
  struct Case {
    Entry e;
    PackGroup group;
    size_t block_size;  // what append reports
  };
  // {4,3}, {3,4}, {4,3,1} and {12} all hold 12 values, yet each shape opens its own block. The
  // same {4,3} shape under the irregular group also opens a new block. Case 7 returns to the first
  // block, which makes it 3.
  std::vector<Case> cases = {
      {f64_rows(1, {4, 3}), hourly(), 1},     {f64_rows(2, {4, 3}), hourly(), 2},
      {f64_rows(3, {3, 4}), hourly(), 1},     {f64_rows(4, {4, 3, 1}), hourly(), 1},
      {f64_rows(5, {4, 3}), irregular, 1},    {f64_rows(6, {4, 3}), irregular, 2},
      {f64_rows(7, {12}), hourly(), 1},       {f64_rows(8, {4, 3}), hourly(), 3},
  };
  WriteBuffer buffer;
  // On failure, the streamed array shows which case reported the wrong block size.
  for (const Case& c : cases) EXPECT_EQ(*buffer.append(c.e.hash, c.e.array, c.group), c.block_size) << c.e.array;

  TestBackend backend;
  // An empty keep set writes the whole block. The packed call lists the hashes in append order, so
  // case 7 comes after cases 0 and 1.
  VELLUMAR_ASSERT_OK(buffer.write_block_except(PackKey::of(cases[0].e.array, hourly()), {}, backend));
  ASSERT_EQ(backend.packed_block_calls.size(), 1u);
  EXPECT_EQ(backend.packed_block_calls[0],
            (std::vector<ContentHash>{cases[0].e.hash, cases[1].e.hash, cases[7].e.hash}));
  VELLUMAR_ASSERT_OK(buffer.write_block_except(PackKey::of(cases[4].e.array, irregular), {}, backend));
  ASSERT_EQ(backend.packed_block_calls.size(), 2u);
  EXPECT_EQ(backend.packed_block_calls[1], (std::vector<ContentHash>{cases[4].e.hash, cases[5].e.hash}));
  // Eight arrays minus the three and two just written leaves the three singleton blocks.
  EXPECT_EQ(buffer.size(), 3u);
}

TEST(WriteBuffer, RemovingTheMiddleArrayMovesTheLastIntoItsPlace) {
  WriteBuffer buffer;
  Entry a = entry(1), b = entry(2), c = entry(3), other = entry(4, 8);
  // a, b and c share one 4-value block; other sits alone in an 8-value block. Before any removal
  // the buffer holds 3 * 32 + 64 = 160 bytes.
  for (const Entry* e : {&a, &b, &c, &other}) VELLUMAR_ASSERT_OK(buffer.append(e->hash, e->array, hourly()));
  const uint64_t before = buffer.buffered_bytes();

  EXPECT_TRUE(buffer.remove(b.hash));
  // Only b's 32 bytes leave the count, giving 128.
  EXPECT_EQ(buffer.buffered_bytes(), before - 32);
  EXPECT_EQ(buffer.get(b.hash), nullptr);
  EXPECT_EQ(*buffer.get(a.hash), a.array);
  EXPECT_EQ(*buffer.get(c.hash), c.array);

  // The block now stands in the order a, c.
  TestBackend backend;
  // The block is [a, c] because c, the last array, took b's slot. The written order shows the
  // index followed that move.
  VELLUMAR_ASSERT_OK(buffer.write_block_except(PackKey::of(a.array, hourly()), {}, backend));
  ASSERT_EQ(backend.packed_block_calls.size(), 1u);
  EXPECT_EQ(backend.packed_block_calls[0], (std::vector<ContentHash>{a.hash, c.hash}));
  // Only other remains after the block write, which leaves its 64 bytes buffered.
  EXPECT_EQ(buffer.size(), 1u);
  EXPECT_EQ(buffer.buffered_bytes(), 64u);
}

TEST(WriteBuffer, RemovingWhatIsNotBufferedChangesNothing) {
  WriteBuffer buffer;
  Entry a = entry(1), b = entry(2);
  VELLUMAR_ASSERT_OK(buffer.append(a.hash, a.array, hourly()));
  Snapshot before = snapshot(buffer, {a, b});
  // b was never appended, so remove reports false and every observable value stays the same.
  EXPECT_FALSE(buffer.remove(b.hash));
  EXPECT_EQ(snapshot(buffer, {a, b}), before);

  // Removing the only array drops its block: writing that key then does nothing.
  EXPECT_TRUE(buffer.remove(a.hash));
  // A second removal of the same hash finds nothing.
  EXPECT_FALSE(buffer.remove(a.hash));
  EXPECT_TRUE(buffer.empty());
  EXPECT_EQ(buffer.buffered_bytes(), 0u);
  TestBackend backend;
  VELLUMAR_ASSERT_OK(buffer.write_block_except(PackKey::of(a.array, hourly()), {}, backend));
  // No block exists for that key any more, so the write makes no backend call of any kind,
  // including no contains query.
  EXPECT_EQ(backend.calls(), 0u);
}

TEST(WriteBuffer, KeepingEveryHashWritesNothing) {
  WriteBuffer buffer;
  Entry a = entry(1), b = entry(2);
  VELLUMAR_ASSERT_OK(buffer.append(a.hash, a.array, hourly()));
  VELLUMAR_ASSERT_OK(buffer.append(b.hash, b.array, hourly()));
  Snapshot before = snapshot(buffer, {a, b});
  TestBackend backend;
  // Both arrays of the block are kept, so no array remains to write and the backend is never
  // asked.
  VELLUMAR_ASSERT_OK(buffer.write_block_except(PackKey::of(a.array, hourly()), {a.hash, b.hash}, backend));
  EXPECT_EQ(backend.calls(), 0u);
  EXPECT_EQ(snapshot(buffer, {a, b}), before);
}

TEST(WriteBuffer, KeptArraysStayBufferedInOrder) {
  WriteBuffer buffer;
  std::vector<Entry> es = {entry(1), entry(2), entry(3), entry(4)};
  for (const Entry& e : es) VELLUMAR_ASSERT_OK(buffer.append(e.hash, e.array, hourly()));
  TestBackend backend;
  // Keeping es[1] and es[3] leaves es[0] and es[2] to write, in that order, as one packed call.
  VELLUMAR_ASSERT_OK(buffer.write_block_except(PackKey::of(es[0].array, hourly()), {es[1].hash, es[3].hash}, backend));
  ASSERT_EQ(backend.packed_block_calls.size(), 1u);
  EXPECT_EQ(backend.packed_block_calls[0], (std::vector<ContentHash>{es[0].hash, es[2].hash}));
  EXPECT_TRUE(backend.inner.contains(es[0].hash).value());
  // A kept array is not written, so the backend does not hold it.
  EXPECT_FALSE(backend.inner.contains(es[1].hash).value());

  EXPECT_EQ(buffer.size(), 2u);
  // The two kept arrays of 32 bytes each stay counted.
  EXPECT_EQ(buffer.buffered_bytes(), 64u);
  EXPECT_EQ(buffer.get(es[0].hash), nullptr);
  EXPECT_EQ(*buffer.get(es[1].hash), es[1].array);
  EXPECT_EQ(*buffer.get(es[3].hash), es[3].array);

  // The kept block is still well indexed: removal and the final write see it as [1, 3].
  EXPECT_TRUE(buffer.remove(es[1].hash));
  EXPECT_EQ(*buffer.get(es[3].hash), es[3].array);
  // With an empty keep set, write_all_except writes every remaining block and leaves the buffer
  // empty.
  VELLUMAR_ASSERT_OK(buffer.write_all_except({}, backend));
  EXPECT_TRUE(buffer.empty());
  EXPECT_EQ(buffer.buffered_bytes(), 0u);
  EXPECT_TRUE(backend.inner.contains(es[3].hash).value());
  EXPECT_FALSE(backend.inner.contains(es[1].hash).value());
}

// A backend failure at any step of a block write leaves the buffer exactly as it was.
TEST(WriteBuffer, FailedWriteLeavesTheBufferAsItWas) {
  // Each value names the backend step made to fail: the contains query, the packed block write, or
  // the single-array put.
  enum class Fail { Contains, PackedBlock, SingleArray };
  struct Case {
    const char* name;
    Fail fail;
    bool keep_one;
  };
  const Case cases[] = {
      {"contains, whole block", Fail::Contains, false},
      {"packed write, whole block", Fail::PackedBlock, false},
      {"packed write, with a kept array", Fail::PackedBlock, true},
      {"single put_array", Fail::SingleArray, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriteBuffer buffer;
    std::vector<Entry> es = {entry(1), entry(2), entry(3), entry(4)};
    Entry other = entry(5, 8);
    // Four arrays in one hourly 4-value block and one 8-value array in a block of its own. Only
    // the first block is written below, so other's block must survive every case unchanged.
    for (const Entry& e : es) VELLUMAR_ASSERT_OK(buffer.append(e.hash, e.array, hourly()));
    VELLUMAR_ASSERT_OK(buffer.append(other.hash, other.array, hourly()));
    std::vector<Entry> probes = es;
    probes.push_back(other);

    TestBackend backend;
    HashSet keep;
    // Keeping es[1] checks that a failed write also leaves a partly kept block as it was.
    if (c.keep_one) keep.insert(es[1].hash);
    switch (c.fail) {
      case Fail::Contains:
        backend.fail_contains = true;
        break;
      case Fail::PackedBlock:
        // Makes the packed write fail at es[2], partway through the block.
        backend.fail_hashes.insert(es[2].hash);
        break;
      case Fail::SingleArray:
        // Only one array is new to the backend, so it goes through put_array.
        for (size_t i = 0; i < 3; ++i) VELLUMAR_ASSERT_OK(backend.inner.put_array(es[i].hash, es[i].array, hourly(), {}));
        // Storing es[0..2] first leaves es[3] as the only new array. Failing es[3] then hits the
        // single-array path, as the comment above says.
        backend.fail_hashes.insert(es[3].hash);
        break;
    }
    Snapshot before = snapshot(buffer, probes);
    PackKey key = PackKey::of(es[0].array, hourly());
    // The hashes that the write should hand the backend, in block order. The retry is checked
    // against this list.
    std::vector<ContentHash> unkept;
    for (const Entry& e : es) {
      if (keep.count(e.hash) == 0) unkept.push_back(e.hash);
    }

    auto st = buffer.write_block_except(key, keep, backend);
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error(), TestBackend::injected());
    // Probes cover the written block and other's block. Equal snapshots show that neither the
    // arrays nor the counts moved on failure.
    EXPECT_EQ(snapshot(buffer, probes), before);

    // Nothing was lost: once the backend recovers, the same write goes through, and removal
    // still finds every array where the index says it is.
    backend.fail_contains = false;
    backend.fail_hashes.clear();
    VELLUMAR_ASSERT_OK(buffer.write_block_except(key, keep, backend));
    // The single-array case stores one array through put_array, so no packed list is checked for
    // it.
    if (c.fail != Fail::SingleArray) {
      // The block kept its order too: the retry hands the backend the same list.
      ASSERT_FALSE(backend.packed_block_calls.empty());
      EXPECT_EQ(backend.packed_block_calls.back(), unkept);
    }
    for (size_t i = 0; i < es.size(); ++i) {
      bool kept = keep.count(es[i].hash) != 0;
      // After the retry, every unkept array is held by the backend, and each kept one is still
      // buffered.
      EXPECT_EQ(backend.inner.contains(es[i].hash).value(), !kept) << i;
      EXPECT_EQ(buffer.get(es[i].hash) != nullptr, kept) << i;
    }
    if (c.keep_one) {
      // Removing the kept es[1] brings both branches to the same end state, where only other's 64
      // bytes remain.
      EXPECT_TRUE(buffer.remove(es[1].hash));
    }
    EXPECT_EQ(*buffer.get(other.hash), other.array);
    EXPECT_EQ(buffer.buffered_bytes(), 64u);
  }
}

TEST(WriteBuffer, EvictionWritesLargestBlocksUntilWithinBudget) {
  // A budget of 100 bytes, below the 140 about to be buffered.
  WriteBuffer buffer(100);
  Entry big = entry(1, 10);  // 80 bytes
  // Fifteen f32 values take 60 bytes. The dtype differs from big's, so this array forms a second
  // block.
  TypedArray f32 = TypedArray::from_slice(std::vector<float>(15, 1.5f), {15}).value();  // 60 bytes
  Entry small{array_hash(f32), f32};
  VELLUMAR_ASSERT_OK(buffer.append(big.hash, big.array, hourly()));
  VELLUMAR_ASSERT_OK(buffer.append(small.hash, small.array, hourly()));
  EXPECT_EQ(buffer.buffered_bytes(), 140u);

  TestBackend backend;
  // 140 exceeds 100, so the largest block, big's 80 bytes, is written first. That leaves 60,
  // within budget, and small stays buffered.
  VELLUMAR_ASSERT_OK(buffer.evict_over_budget(backend));
  EXPECT_TRUE(backend.inner.contains(big.hash).value());
  EXPECT_FALSE(backend.inner.contains(small.hash).value());
  EXPECT_EQ(buffer.buffered_bytes(), 60u);
  EXPECT_NE(buffer.get(small.hash), nullptr);

  // Within budget: nothing more to do.
  VELLUMAR_ASSERT_OK(buffer.evict_over_budget(backend));
  EXPECT_EQ(buffer.size(), 1u);

  // 60 is now one byte over budget, so the next eviction writes the last block too.
  buffer.set_budget(59);
  VELLUMAR_ASSERT_OK(buffer.evict_over_budget(backend));
  EXPECT_TRUE(buffer.empty());
  EXPECT_TRUE(backend.inner.contains(small.hash).value());
}

// Which of two equal blocks goes first is up to the map's order; either way one write is
// enough to get within budget, so exactly one of them is written.
TEST(WriteBuffer, EvictionOfEqualBlocksWritesOnlyOne) {
  WriteBuffer buffer(100);
  Entry f64 = entry(1, 10);  // 80 bytes
  // Ten int64 values also take 80 bytes. The dtype differs, so this is a second block of equal
  // size to f64's.
  TypedArray ints = TypedArray::from_slice(std::vector<int64_t>(10, 7), {10}).value();  // 80 bytes
  Entry i64{array_hash(ints), ints};
  VELLUMAR_ASSERT_OK(buffer.append(f64.hash, f64.array, hourly()));
  VELLUMAR_ASSERT_OK(buffer.append(i64.hash, i64.array, hourly()));
  TestBackend backend;
  VELLUMAR_ASSERT_OK(buffer.evict_over_budget(backend));
  const bool f64_written = backend.inner.contains(f64.hash).value();
  const bool i64_written = backend.inner.contains(i64.hash).value();
  // Exactly one of the two is written, because 160 - 80 = 80 is already within the budget of 100.
  EXPECT_NE(f64_written, i64_written);
  EXPECT_EQ(buffer.get(f64.hash) != nullptr, !f64_written);
  EXPECT_EQ(buffer.get(i64.hash) != nullptr, !i64_written);
  EXPECT_EQ(buffer.buffered_bytes(), 80u);
}

TEST(WriteBuffer, EvictionStopsAtTheFirstFailure) {
  // a and b share one 10-value f64 block of 160 bytes, far over the budget of 10. One failing hash
  // fails the whole block's write.
  WriteBuffer buffer(10);
  Entry a = entry(1, 10), b = entry(2, 10);
  VELLUMAR_ASSERT_OK(buffer.append(a.hash, a.array, hourly()));
  VELLUMAR_ASSERT_OK(buffer.append(b.hash, b.array, hourly()));
  TestBackend backend;
  backend.fail_hashes.insert(b.hash);
  Snapshot before = snapshot(buffer, {a, b});
  ASSERT_FALSE(buffer.evict_over_budget(backend).ok());
  // The failed eviction leaves both arrays buffered and every count unchanged.
  EXPECT_EQ(snapshot(buffer, {a, b}), before);
}

// Blocks are written in the map's order, which is not fixed: the test only relies on the
// failing block staying buffered and on nothing being lost or counted twice.
TEST(WriteBuffer, WriteAllStopsAtFirstFailureAndLosesNothing) {
  WriteBuffer buffer;
  std::vector<Entry> es;
  for (size_t len = 1; len <= 4; ++len) {
    // Lengths 1 to 4 with three arrays each make four blocks of three. Seeds len * 10 + k keep
    // them distinct.
    for (int k = 0; k < 3; ++k) es.push_back(entry(static_cast<double>(len * 10 + k), len));
  }
  for (const Entry& e : es) VELLUMAR_ASSERT_OK(buffer.append(e.hash, e.array, hourly()));
  TestBackend backend;
  // Indices 0–2 have length 1, 3–5 length 2, and 6–8 length 3, so es[7] sits in the length-3
  // block.
  const ContentHash& failing = es[7].hash;  // in the block of length 3
  backend.fail_hashes.insert(failing);

  ASSERT_FALSE(buffer.write_all_except({}, backend).ok());
  uint64_t buffered = 0;
  for (const Entry& e : es) {
    bool in_buffer = buffer.get(e.hash) != nullptr;
    bool in_backend = backend.inner.contains(e.hash).value();
    // shape[0] is the array's length, which picks out the block whose write failed.
    if (e.array.shape[0] == 3) {
      EXPECT_TRUE(in_buffer);
    }
    // Nothing is lost. A failed packed write may have stored a prefix of its block before
    // failing; those arrays stay buffered as well, and the retry finds them held.
    EXPECT_TRUE(in_buffer || in_backend);
    // data.size() is the array's byte count, so the sum must equal buffered_bytes if nothing is
    // counted twice.
    if (in_buffer) buffered += e.array.data.size();
  }
  EXPECT_EQ(buffer.buffered_bytes(), buffered);

  backend.fail_hashes.clear();
  VELLUMAR_ASSERT_OK(buffer.write_all_except({}, backend));
  EXPECT_TRUE(buffer.empty());
  EXPECT_EQ(buffer.buffered_bytes(), 0u);
  // After the retry, every array reads back from the backend as f64, whether it was stored on the
  // first pass or the second.
  for (const Entry& e : es) EXPECT_EQ(backend.inner.get_array(e.hash, Dtype::F64).value(), e.array);
}

TEST(WriteBuffer, WriteAllKeepsGarbageBuffered) {
  WriteBuffer buffer;
  Entry a = entry(1), b = entry(2), c = entry(3, 8);
  for (const Entry* e : {&a, &b, &c}) VELLUMAR_ASSERT_OK(buffer.append(e->hash, e->array, hourly()));
  TestBackend backend;
  // b shares a's block but is kept; c's block is kept entirely. Only a is written, and b and c
  // stay buffered.
  VELLUMAR_ASSERT_OK(buffer.write_all_except({b.hash, c.hash}, backend));
  EXPECT_TRUE(backend.inner.contains(a.hash).value());
  EXPECT_FALSE(backend.inner.contains(b.hash).value());
  EXPECT_FALSE(backend.inner.contains(c.hash).value());
  EXPECT_EQ(buffer.size(), 2u);
  EXPECT_TRUE(buffer.remove(b.hash));
  EXPECT_TRUE(buffer.remove(c.hash));
  EXPECT_TRUE(buffer.empty());
  EXPECT_EQ(buffer.buffered_bytes(), 0u);
}

// Many appends and removals across blocks: every remaining array is still found, and the
// final write stores exactly the remaining ones.
TEST(WriteBuffer, IndexStaysConsistentUnderChurn) {
  WriteBuffer buffer;
  std::vector<Entry> es;
  // Lengths cycle 2, 3, 4 with i, giving three blocks of 100 arrays each.
  for (int i = 0; i < 300; ++i) es.push_back(entry(i, 2 + i % 3));
  for (const Entry& e : es) VELLUMAR_ASSERT_OK(buffer.append(e.hash, e.array, hourly()));
  std::vector<bool> removed(es.size(), false);
  // Every index divisible by 3 has length 2, so this pass empties the length-2 block one removal
  // at a time.
  for (size_t i = 0; i < es.size(); i += 3) {
    EXPECT_TRUE(buffer.remove(es[i].hash));
    removed[i] = true;
  }
  // Walking backwards, removals of every i % 7 == 1 not yet removed land at varied slots in the
  // two remaining blocks.
  for (size_t i = es.size(); i-- > 0;) {
    if (i % 7 == 1 && !removed[i]) {
      EXPECT_TRUE(buffer.remove(es[i].hash));
      removed[i] = true;
    }
  }
  uint64_t bytes = 0;
  for (size_t i = 0; i < es.size(); ++i) {
    const TypedArray* got = buffer.get(es[i].hash);
    if (removed[i]) {
      EXPECT_EQ(got, nullptr) << i;
    } else {
      ASSERT_NE(got, nullptr) << i;
      EXPECT_EQ(*got, es[i].array) << i;
      bytes += es[i].array.data.size();
    }
  }
  EXPECT_EQ(buffer.buffered_bytes(), bytes);

  TestBackend backend;
  VELLUMAR_ASSERT_OK(buffer.write_all_except({}, backend));
  // Only the arrays not removed reach the backend, each exactly once.
  for (size_t i = 0; i < es.size(); ++i) EXPECT_EQ(backend.inner.contains(es[i].hash).value(), !removed[i]) << i;
}

// A long random run of appends and removals, checked step by step against a plain model.
// The hashes are made up and differ only in their last bytes.
TEST(WriteBuffer, MatchesAModelOverARandomRun) {
  WriteBuffer buffer;
  // std::map::emplace leaves an existing id untouched, matching the buffer, which ignores a
  // re-append of a held hash.
  std::map<int, TypedArray> model;  // key -> array, for the ids currently buffered
  // The id is split over the last two bytes, so every id below 65536, which covers all ids up to
  // 1499, gets its own hash.
  auto hash_of = [](int id) {
    ContentHash h;
    h.bytes[31] = static_cast<uint8_t>(id);
    h.bytes[30] = static_cast<uint8_t>(id >> 8);
    return h;
  };
  uint64_t state = 12345;
  // A fixed seed of 12345 makes every run draw the same sequence. Each draw uses the state's high
  // bits taken modulo n.
  auto next = [&state](uint64_t n) {
    state = state * 6364136223846793005ull + 1442695040888963407ull;
    return (state >> 33) % n;
  };
  for (int step = 0; step < 20000; ++step) {
    int id = static_cast<int>(next(1500));
    // Two of the three outcomes append, so the buffer tends to grow while still seeing many
    // removals.
    if (next(3) != 0) {
      // Length 1 + id % 4 gives the same array for an id on every draw. A repeat append therefore
      // matches what the model keeps.
      TypedArray a = series(id, 1 + id % 4);
      VELLUMAR_ASSERT_OK(buffer.append(hash_of(id), a, hourly()));
      model.emplace(id, a);
    } else {
      // remove must report true exactly when the model held the id.
      EXPECT_EQ(buffer.remove(hash_of(id)), model.erase(id) == 1);
    }
    // Every 1000th step, each of the 1500 ids is probed, along with the counts, for 20 full checks
    // in all.
    if (step % 1000 == 999) {
      uint64_t bytes = 0;
      for (int probe = 0; probe < 1500; ++probe) {
        auto it = model.find(probe);
        const TypedArray* got = buffer.get(hash_of(probe));
        if (it == model.end()) {
          ASSERT_EQ(got, nullptr) << probe;
        } else {
          ASSERT_NE(got, nullptr) << probe;
          ASSERT_EQ(*got, it->second) << probe;
          bytes += it->second.data.size();
        }
      }
      ASSERT_EQ(buffer.size(), model.size());
      ASSERT_EQ(buffer.buffered_bytes(), bytes);
    }
  }
  TestBackend backend;
  VELLUMAR_ASSERT_OK(buffer.write_all_except({}, backend));
  EXPECT_TRUE(buffer.empty());
  // The final write stores exactly the model's arrays, each readable as f64.
  for (const auto& [id, a] : model) EXPECT_EQ(backend.inner.get_array(hash_of(id), Dtype::F64).value(), a);
}

// --- put_block -------------------------------------------------------------------------------

TEST(PutBlock, SingleNewArrayOnIrregularAxisWithoutPackedDatasetGoesStandalone) {
  Entry held = entry(1), fresh = entry(2);
  ContentHash axis = array_hash(series(99));
  PackGroup irregular = PackGroup::irregular(axis);
  std::vector<ContentHash> hashes = {held.hash, fresh.hash};
  std::vector<TypedArray> arrays = {held.array, fresh.array};

  struct Case {
    PackGroup group;
    bool packed_dataset_exists;
    ArrayLayout want;
  };
  // An irregular group with no packed dataset for the key stores the lone new array standalone. An
  // existing packed dataset, or a regular group, stores it packed.
  const Case cases[] = {
      {irregular, false, ArrayLayout::standalone()},
      {irregular, true, ArrayLayout::packed()},
      {hourly(), false, ArrayLayout::packed()},
  };
  for (const Case& c : cases) {
    TestBackend backend;
    VELLUMAR_ASSERT_OK(backend.inner.put_array(held.hash, held.array, c.group, {}));
    // Registering the fresh array's PackKey stands for a packed dataset that already exists for
    // this key.
    if (c.packed_dataset_exists) backend.pack_groups.push_back(PackKey::of(fresh.array, c.group));
    auto flags = write_buffer::put_block(backend, hashes, arrays, c.group);
    VELLUMAR_ASSERT_OK(flags);
    // Flags follow the input order. false marks the hash the backend already held, and true marks
    // the one written now.
    EXPECT_EQ(*flags, (std::vector<bool>{false, true}));
    ASSERT_EQ(backend.put_array_calls.size(), 1u);
    EXPECT_EQ(backend.put_array_calls[0].hash, fresh.hash);
    EXPECT_EQ(backend.put_array_calls[0].layout, c.want) << c.group;
    EXPECT_EQ(backend.put_array_calls[0].group, c.group);
    EXPECT_TRUE(backend.packed_block_calls.empty());
  }
}

TEST(PutBlock, TwoNewArraysSendTheWholeListPacked) {
  Entry held = entry(1), x = entry(2), y = entry(3), z = entry(4);
  TestBackend backend;
  VELLUMAR_ASSERT_OK(backend.inner.put_array(held.hash, held.array, hourly(), {}));
  std::vector<ContentHash> hashes = {held.hash, x.hash, y.hash, z.hash};
  std::vector<TypedArray> arrays = {held.array, x.array, y.array, z.array};
  auto flags = write_buffer::put_block(backend, hashes, arrays, hourly());
  VELLUMAR_ASSERT_OK(flags);
  // Three new arrays go as one packed call listing the whole input, held hash included.
  EXPECT_EQ(*flags, (std::vector<bool>{false, true, true, true}));
  // It stops asking once the second new hash is known.
  EXPECT_EQ(backend.contains_calls, 3u);
  ASSERT_EQ(backend.packed_block_calls.size(), 1u);
  EXPECT_EQ(backend.packed_block_calls[0], hashes);
  EXPECT_TRUE(backend.put_array_calls.empty());
}

TEST(PutBlock, AllHeldWritesNothing) {
  Entry a = entry(1), b = entry(2);
  TestBackend backend;
  VELLUMAR_ASSERT_OK(backend.inner.put_array(a.hash, a.array, hourly(), {}));
  VELLUMAR_ASSERT_OK(backend.inner.put_array(b.hash, b.array, hourly(), {}));
  auto flags = write_buffer::put_block(backend, std::vector<ContentHash>{a.hash, b.hash},
                                       std::vector<TypedArray>{a.array, b.array}, hourly());
  VELLUMAR_ASSERT_OK(flags);
  // Every hash is already held, so all flags are false and nothing is sent.
  EXPECT_EQ(*flags, (std::vector<bool>{false, false}));
  EXPECT_TRUE(backend.put_array_calls.empty());
  EXPECT_TRUE(backend.packed_block_calls.empty());
}

TEST(PutBlock, RepeatedHashCountsOnce) {
  Entry a = entry(1);
  TestBackend backend;
  auto flags = write_buffer::put_block(backend, std::vector<ContentHash>{a.hash, a.hash},
                                       std::vector<TypedArray>{a.array, a.array}, hourly());
  VELLUMAR_ASSERT_OK(flags);
  // The second copy of the hash is not queried again and is flagged false. Only the first is
  // written.
  EXPECT_EQ(*flags, (std::vector<bool>{true, false}));
  EXPECT_EQ(backend.contains_calls, 1u);
  EXPECT_EQ(backend.put_array_calls.size(), 1u);
  EXPECT_TRUE(backend.packed_block_calls.empty());
}

TEST(PutBlock, RefusesListsOfDifferentLengths) {
  Entry a = entry(1), b = entry(2);
  TestBackend backend;
  auto flags = write_buffer::put_block(backend, std::vector<ContentHash>{a.hash, b.hash},
                                       std::vector<TypedArray>{a.array}, hourly());
  ASSERT_FALSE(flags.ok());
  VELLUMAR_EXPECT_ERROR_KIND(ErrorKind::IntegrityError, flags);
  // The check runs before any backend call, and the message gives both counts.
  EXPECT_EQ(flags.error().text(), "put_block got 2 hashes and 1 arrays");
  EXPECT_EQ(backend.calls(), 0u);
}

}  // namespace
}  // namespace vellumar::storage
