// The backend interface's shared routines and default bodies.
#include "vellumar/storage/storage.h"

#include <gtest/gtest.h>

#include <cstring>
#include <limits>
#include <numeric>
#include <unordered_set>
#include <string>
#include <vector>

#include "support/assert_ok.h"

#include "storage/memory_backend.h"
#include "storage/test_backend.h"
#include "vellumar/hash.h"

namespace vellumar::storage {
namespace {

using test_support::value_or_failure;

// The largest 64-bit value. Tests use it to make start + length or index + 1 overflow.
constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();

// An f64 array of the given shape holding 0, 1, 2, ... in row-major order.
TypedArray iota_f64(std::vector<size_t> shape) {
  // n is the product of the dimensions, so an empty shape gives n = 1, a scalar. For example, {5,
  // 2} holds the values 0 to 9.
  size_t n = 1;
  for (size_t d : shape) n *= d;
  std::vector<double> values(n);
  std::iota(values.begin(), values.end(), 0.0);
  return TypedArray::from_slice(values, std::move(shape)).value();
}

// Returns bytes [from, to) of the array's data. For f64, element k occupies bytes 8k to 8k+8.
std::vector<uint8_t> bytes_of(const TypedArray& a, size_t from, size_t to) {
  return std::vector<uint8_t>(a.data.begin() + from, a.data.begin() + to);
}

PackGroup hourly() { return PackGroup::regular(Period::fixed_millis(3'600'000)); }

// --- slice_axis ------------------------------------------------------------------------------

TEST(SliceAxis, CutsRowsOfAxisZero) {
  // Each row of shape {5, 2} holds two f64 values, which is 16 bytes. Rows 1..3 are therefore
  // bytes 16 to 48, the values 2, 3, 4 and 5.
  TypedArray a = iota_f64({5, 2});
  auto s = slice_axis(a, 1, 3);
  VELLUMAR_ASSERT_OK(s);
  EXPECT_EQ(s->shape, (std::vector<size_t>{2, 2}));
  EXPECT_EQ(s->dtype, Dtype::F64);
  EXPECT_EQ(s->data, bytes_of(a, 16, 48));

  auto whole = slice_axis(a, 0, 5);
  VELLUMAR_ASSERT_OK(whole);
  EXPECT_EQ(*whole, a);
}

// start == end inside the axis is allowed and gives shape {0} with no data.
TEST(SliceAxis, EmptyRangeGivesZeroRows) {
  auto s = slice_axis(iota_f64({5}), 2, 2);
  VELLUMAR_ASSERT_OK(s);
  EXPECT_EQ(s->shape, (std::vector<size_t>{0}));
  EXPECT_TRUE(s->data.empty());
}

TEST(SliceAxis, RefusesRangesOutsideTheArray) {
  struct Case {
    uint64_t start, end;
    const char* text;
  };
  // The cases are start after end, end past the length, and an empty range that starts past the
  // length. The last is refused although 2..2 was accepted. kMax shows that the message prints the
  // numbers as given.
  const Case cases[] = {
      {3, 2, "slice 3..2 out of bounds for length 5"},
      {0, 6, "slice 0..6 out of bounds for length 5"},
      {6, 6, "slice 6..6 out of bounds for length 5"},
      {kMax, kMax, "slice 18446744073709551615..18446744073709551615 out of bounds for length 5"},
  };
  for (const Case& c : cases) {
    auto s = slice_axis(iota_f64({5}), c.start, c.end);
    ASSERT_FALSE(s.ok()) << c.text;
    VELLUMAR_EXPECT_ERROR_KIND(ErrorKind::InvalidParameter, s);
    EXPECT_EQ(s.error().text(), c.text);
  }
}

// A scalar has shape [], so axis 0 does not exist. Range 0..0 fails on the axis, with
// IntegrityError. Range 0..1 fails first on the range, which is measured against a length of 0.
TEST(SliceAxis, ZeroDimensionalArrayHasNoAxisToCut) {
  TypedArray scalar = TypedArray::from_slice(std::vector<double>{1.5}, {}).value();
  auto s = slice_axis(scalar, 0, 0);
  ASSERT_FALSE(s.ok());
  VELLUMAR_EXPECT_ERROR_KIND(ErrorKind::IntegrityError, s);
  EXPECT_EQ(s.error().text(), "count axis 0 out of bounds for shape []");

  auto past = slice_axis(scalar, 0, 1);
  ASSERT_FALSE(past.ok());
  EXPECT_EQ(past.error().text(), "slice 0..1 out of bounds for length 0");
}

// --- write_window_block ----------------------------------------------------------------------

TEST(WriteWindowBlock, TakesOneRunPerOuterIndex) {
  // write_window_block(array, axis, start, length, out) takes one contiguous run for each index of
  // the axes before `axis`. Here a row of axis 1 is 3 f64, or 24 bytes. Outer index 0 gives bytes
  // 24 to 72. Outer index 1 starts at 4·3·8 = 96 and gives bytes 120 to 168.
  TypedArray a = iota_f64({2, 4, 3});
  std::vector<uint8_t> out = {0xEE};  // appended to, never cleared
  VELLUMAR_ASSERT_OK(write_window_block(a, 1, 1, 2, out));
  std::vector<uint8_t> want = {0xEE};
  auto r1 = bytes_of(a, 24, 72);
  auto r2 = bytes_of(a, 120, 168);
  want.insert(want.end(), r1.begin(), r1.end());
  want.insert(want.end(), r2.begin(), r2.end());
  EXPECT_EQ(out, want);
}

TEST(WriteWindowBlock, LastAndFirstAxes) {
  TypedArray a = iota_f64({2, 4, 3});
  std::vector<uint8_t> out;
  // On the last axis each run is a single value. Position 2 of every triple gives 2, 5, ..., 23,
  // one value for each of the 2·4 outer indices.
  VELLUMAR_ASSERT_OK(write_window_block(a, 2, 2, 1, out));
  std::vector<double> got(out.size() / 8);
  std::memcpy(got.data(), out.data(), out.size());
  EXPECT_EQ(got, (std::vector<double>{2, 5, 8, 11, 14, 17, 20, 23}));

  out.clear();
  // On axis 0 with its full length there is one run, the whole array.
  VELLUMAR_ASSERT_OK(write_window_block(a, 0, 0, 2, out));
  EXPECT_EQ(out, a.data);
}

TEST(WriteWindowBlock, ZeroLengthAppendsNothing) {
  TypedArray a = iota_f64({2, 4});
  std::vector<uint8_t> out;
  // A zero-length block whose start equals the axis length (4) is accepted and appends nothing,
  // while 5..5 is refused.
  VELLUMAR_EXPECT_OK(write_window_block(a, 1, 4, 0, out));
  EXPECT_TRUE(out.empty());
}

TEST(WriteWindowBlock, RefusalsAppendNothing) {
  struct Case {
    size_t axis;
    uint64_t start, length;
    ErrorKind kind;
    const char* text;
  };
  // A missing axis is an IntegrityError, and an out-of-range block is an InvalidParameter. The
  // sums are printed without wrapping: 2 + (2^64 − 1) = 18446744073709551617, and kMax + kMax =
  // 36893488147419103230.
  const Case cases[] = {
      {3, 0, 1, ErrorKind::IntegrityError, "count axis 3 out of bounds for shape [2, 4, 3]"},
      {1, 3, 2, ErrorKind::InvalidParameter, "window block 3..5 out of bounds for axis length 4"},
      {1, 5, 0, ErrorKind::InvalidParameter, "window block 5..5 out of bounds for axis length 4"},
      // start + length does not fit in 64 bits: refused like any other block past the axis,
      // and named by the sum the caller asked for rather than a wrapped one.
      {1, 2, kMax, ErrorKind::InvalidParameter,
       "window block 2..18446744073709551617 out of bounds for axis length 4"},
      {1, kMax, 1, ErrorKind::InvalidParameter,
       "window block 18446744073709551615..18446744073709551616 out of bounds for axis length 4"},
      {0, kMax, kMax, ErrorKind::InvalidParameter,
       "window block 18446744073709551615..36893488147419103230 out of bounds for axis length 2"},
  };
  TypedArray a = iota_f64({2, 4, 3});
  for (const Case& c : cases) {
    // out starts non-empty so the test can show that a refusal leaves the caller's bytes exactly
    // as they were.
    std::vector<uint8_t> out = {1, 2, 3};
    auto st = write_window_block(a, c.axis, c.start, c.length, out);
    ASSERT_FALSE(st.ok()) << c.text;
    VELLUMAR_EXPECT_ERROR_KIND(c.kind, st);
    EXPECT_EQ(st.error().text(), c.text);
    EXPECT_EQ(out, (std::vector<uint8_t>{1, 2, 3}));
  }
}

TEST(WriteWindowBlock, RefusesArrayWhoseBytesDoNotFitItsShape) {
  // Assembled by hand: the shape promises 4 elements, the data holds 1. Reading the block
  // would run past the data.
  TypedArray a;
  a.dtype = Dtype::F64;
  a.shape = {4};
  a.data.assign(8, 0);
  std::vector<uint8_t> out;
  // The shape asks for 4 × 8 = 32 bytes but the data holds 8. The call is refused as an
  // IntegrityError and nothing is appended.
  auto st = write_window_block(a, 0, 0, 4, out);
  ASSERT_FALSE(st.ok());
  VELLUMAR_EXPECT_ERROR_KIND(ErrorKind::IntegrityError, st);
  EXPECT_TRUE(out.empty());
}

// --- check_dtype -----------------------------------------------------------------------------

TEST(CheckDtype, NamesHashAndBothDtypes) {
  // The arguments are hash, stored dtype and catalog dtype. Equal dtypes pass, and the message
  // names them in that order.
  ContentHash h = array_hash(iota_f64({1}));
  VELLUMAR_EXPECT_OK(check_dtype(h, Dtype::F32, Dtype::F32));
  auto st = check_dtype(h, Dtype::F32, Dtype::F64);
  ASSERT_FALSE(st.ok());
  VELLUMAR_EXPECT_ERROR_KIND(ErrorKind::IntegrityError, st);
  EXPECT_EQ(st.error().text(), "array " + h.hex() + " is stored as f32 but the catalog says f64");
}

// --- default bodies --------------------------------------------------------------------------

class DefaultsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // a holds 0 to 9 and b holds 10 to 19, both of shape {5, 2}. Both are stored packed. `missing`
    // is the hash of a seven-element array that is never stored.
    a = iota_f64({5, 2});
    b = TypedArray::from_slice(std::vector<double>{10, 11, 12, 13, 14, 15, 16, 17, 18, 19}, {5, 2}).value();
    ha = array_hash(a);
    hb = array_hash(b);
    VELLUMAR_ASSERT_OK(backend.put_array(ha, a, hourly(), ArrayLayout::packed()));
    VELLUMAR_ASSERT_OK(backend.put_array(hb, b, hourly(), ArrayLayout::packed()));
  }

  testing::TestBackend backend;
  TypedArray a, b;
  ContentHash ha, hb;
  ContentHash missing = array_hash(iota_f64({7}));
};

TEST_F(DefaultsTest, ReadIndexIntoAppendsOneRowPerArray) {
  // The {9, 9} prefix does not appear in the expected bytes, so read_index_into replaces out's
  // contents instead of appending to them. Row 3 of each array is bytes 48 to 64, and rows come in
  // hash order: b, then a.
  std::vector<uint8_t> out = {9, 9};
  VELLUMAR_ASSERT_OK(backend.read_index_into(std::vector<ContentHash>{hb, ha}, Dtype::F64, 3, out));
  auto want = bytes_of(b, 48, 64);
  auto ra = bytes_of(a, 48, 64);
  want.insert(want.end(), ra.begin(), ra.end());
  EXPECT_EQ(out, want);
}

TEST_F(DefaultsTest, ReadIndexIntoRefusesIndexPastTheArrays) {
  std::vector<uint8_t> out;
  auto st = backend.read_index_into(std::vector<ContentHash>{ha}, Dtype::F64, 5, out);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().text(), "slice 5..6 out of bounds for length 5");

  // The largest index has no successor in 64 bits; it must not turn into an empty range.
  st = backend.read_index_into(std::vector<ContentHash>{ha}, Dtype::F64, kMax, out);
  ASSERT_FALSE(st.ok());
  VELLUMAR_EXPECT_ERROR_KIND(ErrorKind::InvalidParameter, st);
  EXPECT_EQ(st.error().text(), "slice 18446744073709551615..18446744073709551616 out of bounds for length 5");

  // A missing hash anywhere in the list fails the whole call with NotFound.
  st = backend.read_index_into(std::vector<ContentHash>{ha, missing}, Dtype::F64, 0, out);
  ASSERT_FALSE(st.ok());
  VELLUMAR_EXPECT_ERROR_KIND(ErrorKind::NotFound, st);
}

TEST_F(DefaultsTest, ReadIndicesIntoPairsHashesWithIndices) {
  std::vector<uint8_t> out;
  // Hash i is paired with index i. Row 4 of a is bytes 64 to 80, then row 0 of b is bytes 0 to 16.
  VELLUMAR_ASSERT_OK(backend.read_indices_into(std::vector<ContentHash>{ha, hb}, Dtype::F64,
                                               std::vector<uint64_t>{4, 0}, out));
  auto want = bytes_of(a, 64, 80);
  auto rb = bytes_of(b, 0, 16);
  want.insert(want.end(), rb.begin(), rb.end());
  EXPECT_EQ(out, want);
}

TEST_F(DefaultsTest, ReadIndicesIntoRefusesCountMismatchBeforeTouchingBuffer) {
  std::vector<uint8_t> out = {7, 7, 7};
  // Three hashes against two indices are refused as an IntegrityError, and out keeps its {7, 7,
  // 7}. The counts are compared before the buffer is touched.
  auto st = backend.read_indices_into(std::vector<ContentHash>{ha, hb, ha}, Dtype::F64,
                                      std::vector<uint64_t>{0, 1}, out);
  ASSERT_FALSE(st.ok());
  VELLUMAR_EXPECT_ERROR_KIND(ErrorKind::IntegrityError, st);
  EXPECT_EQ(st.error().text(), "read_indices_into got 3 hashes and 2 indices");
  EXPECT_EQ(out, (std::vector<uint8_t>{7, 7, 7}));
}

TEST_F(DefaultsTest, ReadWindowBlockIntoClearsThenWrites) {
  std::vector<uint8_t> out = {1, 2, 3};
  // With hash, dtype, axis, start and length, this takes column 1 of every row of a, giving 1, 3,
  // 5, 7 and 9. The earlier {1, 2, 3} does not survive.
  VELLUMAR_ASSERT_OK(backend.read_window_block_into(ha, Dtype::F64, 1, 1, 1, out));
  std::vector<double> got(out.size() / 8);
  std::memcpy(got.data(), out.data(), out.size());
  EXPECT_EQ(got, (std::vector<double>{1, 3, 5, 7, 9}));

  // The dtype is checked here too, as it is for get_array.
  auto st = backend.read_window_block_into(ha, Dtype::F32, 1, 1, 1, out);
  ASSERT_FALSE(st.ok());
  VELLUMAR_EXPECT_ERROR_KIND(ErrorKind::IntegrityError, st);
}

TEST_F(DefaultsTest, ReadArraysKeepsOrderAndRefusesListsOfDifferentLengths) {
  // The results follow the request order, repeats included, so hb appears twice.
  auto arrays = backend.read_arrays(std::vector<ContentHash>{hb, ha, hb}, std::vector<Dtype>(3, Dtype::F64));
  VELLUMAR_ASSERT_OK(arrays);
  EXPECT_EQ(*arrays, (std::vector<TypedArray>{b, a, b}));

  // One array per requested hash or none: a short dtype list must not yield a short result.
  auto short_dtypes =
      backend.read_arrays(std::vector<ContentHash>{hb, ha, ha}, std::vector<Dtype>{Dtype::F64, Dtype::F64});
  ASSERT_FALSE(short_dtypes.ok());
  VELLUMAR_EXPECT_ERROR_KIND(ErrorKind::InvalidParameter, short_dtypes);
  EXPECT_EQ(short_dtypes.error().text(), "read_arrays: 2 dtypes for 3 hashes");
  auto short_hashes = backend.read_arrays(std::vector<ContentHash>{ha}, std::vector<Dtype>{Dtype::F64, Dtype::F64});
  ASSERT_FALSE(short_hashes.ok());
  EXPECT_EQ(short_hashes.error().text(), "read_arrays: 2 dtypes for 1 hashes");

  // One missing hash fails the whole call rather than dropping that entry.
  auto failed = backend.read_arrays(std::vector<ContentHash>{ha, missing}, std::vector<Dtype>{Dtype::F64, Dtype::F64});
  ASSERT_FALSE(failed.ok());
  VELLUMAR_EXPECT_ERROR_KIND(ErrorKind::NotFound, failed);
}

TEST_F(DefaultsTest, VerifyReportsEachProblemInReferenceOrder) {
  // An array stored under a hash that is not its own content hash.
  TypedArray altered = iota_f64({3});
  ContentHash claimed = array_hash(iota_f64({4}));
  // The backend stores `altered` under a hash that is not its own, which gives verify a mismatch
  // to find.
  VELLUMAR_ASSERT_OK(backend.put_array(claimed, altered, hourly(), ArrayLayout::packed()));

  // The refs are: ha is sound and reports nothing, `missing` is dangling, `claimed` has a hash
  // mismatch, and hb has a dtype conflict that surfaces as a read error. The problems come back in
  // this order, as strings inside a successful Result.
  std::vector<VerifyRef> refs = {{ha, Dtype::F64}, {missing, Dtype::F64}, {claimed, Dtype::F64}, {hb, Dtype::I64}};
  auto problems = backend.verify(refs);
  VELLUMAR_ASSERT_OK(problems);
  // hb is stored as F64 while the ref says I64. The read error embeds the same message check_dtype
  // gives.
  std::string dtype_error = check_dtype(hb, Dtype::F64, Dtype::I64).error().message();
  EXPECT_EQ(*problems,
            (std::vector<std::string>{
                "dangling reference: the catalog references array " + missing.hex() +
                    " but the array file does not hold it",
                "hash mismatch: stored=" + claimed.hex() + " computed=" + array_hash(altered).hex(),
                "read error for array " + hb.hex() + ": " + dtype_error,
            }));

  auto clean = backend.verify(std::vector<VerifyRef>{{ha, Dtype::F64}, {hb, Dtype::F64}});
  VELLUMAR_ASSERT_OK(clean);
  EXPECT_TRUE(clean->empty());
}

TEST_F(DefaultsTest, PutPackedBlockStoresEachPairAndFlagsHeldOnes) {
  StorageBackend& base = backend;
  TypedArray c = iota_f64({9});
  ContentHash hc = array_hash(c);
  // TestBackend overrides put_packed_block; call the interface's own body.
  auto flags = base.StorageBackend::put_packed_block(std::vector<ContentHash>{ha, hc},
                                                     std::vector<TypedArray>{a, c}, hourly());
  VELLUMAR_ASSERT_OK(flags);
  EXPECT_EQ(*flags, (std::vector<bool>{false, true}));
  EXPECT_TRUE(backend.inner.contains(hc).value());
  // Every put_array that TestBackend recorded, from SetUp or from the block, used the packed
  // layout.
  for (const auto& call : backend.put_array_calls) EXPECT_EQ(call.layout, ArrayLayout::packed());
}

// A hash without its array, or an array without its hash, is refused before anything is
// stored, by the interface's body and by the memory backend alike.
TEST_F(DefaultsTest, PutPackedBlockRefusesListsOfUnequalLength) {
  TypedArray c = iota_f64({9});
  ContentHash hc = array_hash(c);
  MemoryBackend memory;
  StorageBackend& base = backend;
  // Each case has lists of unequal length. The message gives the hash count and then the array
  // count.
  const struct {
    std::vector<ContentHash> hashes;
    std::vector<TypedArray> arrays;
    const char* text;
  } cases[] = {
      {{hc, missing}, {c}, "put_block got 2 hashes and 1 arrays"},
      {{hc}, {c, a}, "put_block got 1 hashes and 2 arrays"},
  };
  for (const auto& tc : cases) {
    // TestBackend overrides put_packed_block; the interface's own body, then the memory backend.
    for (auto flags : {base.StorageBackend::put_packed_block(tc.hashes, tc.arrays, hourly()),
                       memory.put_packed_block(tc.hashes, tc.arrays, hourly())}) {
      ASSERT_FALSE(flags.ok());
      VELLUMAR_EXPECT_ERROR_KIND(ErrorKind::IntegrityError, flags);
      EXPECT_EQ(flags.error().text(), tc.text);
    }
    // Neither backend stored hc, so the refusal happens before any write.
    EXPECT_FALSE(base.contains(hc).value());
    EXPECT_FALSE(memory.contains(hc).value());
  }
}

TEST_F(DefaultsTest, PutPackedBlockStopsAtFirstErrorKeepingEarlierArrays) {
  TypedArray c = iota_f64({9}), d = iota_f64({11});
  ContentHash hc = array_hash(c), hd = array_hash(d);
  // put_array of hd fails with the injected error, while hc comes before it in the block.
  backend.fail_hashes.insert(hd);
  StorageBackend& base = backend;
  auto flags = base.StorageBackend::put_packed_block(std::vector<ContentHash>{hc, hd},
                                                     std::vector<TypedArray>{c, d}, hourly());
  ASSERT_FALSE(flags.ok());
  // The default body stops at hd's failure but does not undo hc, which was already written.
  EXPECT_TRUE(backend.inner.contains(hc).value());
}

TEST_F(DefaultsTest, LocateAndTheConstantDefaults) {
  // A held hash has no location and an absent one is NotFound. The constant defaults that follow
  // match what the memory backend reports.
  auto held = backend.locate(ha);
  VELLUMAR_ASSERT_OK(held);
  EXPECT_FALSE(held->has_value());
  auto absent = backend.locate(missing);
  ASSERT_FALSE(absent.ok());
  VELLUMAR_EXPECT_ERROR_KIND(ErrorKind::NotFound, absent);

  EXPECT_FALSE(backend.has_pack_group(Dtype::F64, {}, 5, hourly()));
  EXPECT_EQ(backend.stats(), StorageStats{});
  EXPECT_FALSE(value_or_failure(backend.read_generation()).has_value());
  VELLUMAR_EXPECT_OK(backend.set_generation("0123456789abcdef0123456789abcdef"));
  EXPECT_FALSE(value_or_failure(backend.read_generation()).has_value());
  EXPECT_FALSE(backend.stored_format_version().has_value());
  EXPECT_FALSE(backend.pending_format_upgrade());
  VELLUMAR_EXPECT_OK(backend.finish_format_upgrade());
  EXPECT_TRUE(backend.compression().is_none());
}

TEST_F(DefaultsTest, DefaultCompactRefusesAndChangesNothing) {
  // This removal reaches the wrapped memory backend, and the default compact that follows does not
  // undo it.
  VELLUMAR_ASSERT_OK(backend.remove_array(hb));
  auto counts = backend.compact();
  ASSERT_FALSE(counts.ok());
  VELLUMAR_EXPECT_ERROR_KIND(ErrorKind::InvalidParameter, counts);
  EXPECT_EQ(counts.error().text(), "this backend cannot compact in place; compact through Store::compact");
  EXPECT_TRUE(backend.contains(ha).value());
  // The wrapped memory backend still remembers the removal.
  EXPECT_EQ(backend.inner.compact()->slots_reclaimed, 1u);
}

// --- layouts, groups and keys ----------------------------------------------------------------

TEST(PackKey, SplitsShapeIntoLengthAndElementShape) {
  // PackKey::of takes the length from axis 0 and the element shape from the remaining axes. A
  // scalar has length 0 and no element shape, and {24, 3, 2} has length 24 and element shape {3,
  // 2}.
  TypedArray scalar = TypedArray::from_slice(std::vector<double>{1.0}, {}).value();
  PackKey k0 = PackKey::of(scalar, hourly());
  EXPECT_EQ(k0.length, 0u);
  EXPECT_TRUE(k0.element_shape.empty());

  PackKey k1 = PackKey::of(iota_f64({24}), hourly());
  EXPECT_EQ(k1.length, 24u);
  EXPECT_TRUE(k1.element_shape.empty());

  PackKey k3 = PackKey::of(iota_f64({24, 3, 2}), hourly());
  EXPECT_EQ(k3.length, 24u);
  EXPECT_EQ(k3.element_shape, (std::vector<size_t>{3, 2}));
  EXPECT_EQ(k3.dtype, Dtype::F64);
}

TEST(PackKey, EqualityCoversEveryField) {
  ContentHash axis = array_hash(iota_f64({2}));
  PackKey base = PackKey::of(iota_f64({24, 3}), hourly());
  // Each key differs from base in exactly one field: a 30-minute period, a calendar month, an
  // irregular axis, element shape {2}, length 23, an extra axis, or F32. The set lookups show that
  // hashing agrees with ==.
  std::vector<PackKey> others = {
      PackKey::of(iota_f64({24, 3}), PackGroup::regular(Period::fixed_millis(1'800'000))),
      PackKey::of(iota_f64({24, 3}), PackGroup::regular(Period::months(1))),
      PackKey::of(iota_f64({24, 3}), PackGroup::irregular(axis)),
      PackKey::of(iota_f64({24, 2}), hourly()),
      PackKey::of(iota_f64({23, 3}), hourly()),
      PackKey::of(iota_f64({24, 3, 1}), hourly()),
  };
  PackKey f32 = base;
  f32.dtype = Dtype::F32;
  others.push_back(f32);
  std::unordered_set<PackKey> set = {base};
  for (const PackKey& k : others) {
    EXPECT_FALSE(k == base) << k;
    EXPECT_EQ(set.count(k), 0u) << k;
  }
  // The period parsed from "PT1H" equals the fixed 3,600,000 ms one, so it builds the same key and
  // finds base in the set.
  PackKey same = PackKey::of(iota_f64({24, 3}), PackGroup::regular(Period::from_iso8601("PT1H").value()));
  EXPECT_EQ(same, base);
  EXPECT_EQ(set.count(same), 1u);
  EXPECT_EQ(PackGroup::irregular(axis), PackGroup::irregular(axis));
}

TEST(ArrayLayout, DebugForms) {
  EXPECT_EQ(ArrayLayout::packed().debug(), "Packed");
  EXPECT_EQ(ArrayLayout::standalone().debug(), "Standalone");
  // Windowed layouts carry count_axis, which shows in the debug form and takes part in equality.
  EXPECT_EQ(ArrayLayout::standalone_windowed(2).debug(), "StandaloneWindowed { count_axis: 2 }");
  EXPECT_FALSE(ArrayLayout::standalone_windowed(1) == ArrayLayout::standalone_windowed(2));
}

}  // namespace
}  // namespace vellumar::storage
