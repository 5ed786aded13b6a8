/*
 * Tests fix the content digests of typed arrays, timestamp lists and feature sets against hex
 * strings computed outside this code, and check how ContentHash converts to and from hex text and
 * bytes. Helper functions build little-endian byte buffers, so each case states exactly the stored
 * bits. The NaN tests require every float NaN pattern to hash like one canonical NaN, while
 * integer arrays and infinity are hashed as stored. The timestamp tests require instants to be
 * floored to whole milliseconds before hashing.
 */
#include "vellumar/hash.h"

#include "vellumar/types/metadata.h"

#include <gtest/gtest.h>

#include <bit>
#include <unordered_set>

#include "support/assert_ok.h"

namespace vellumar {
namespace {

// Expected digests were computed independently (Python hashlib over the documented byte
// layouts), so these tests pin the on-disk identities, not just self-consistency.

std::vector<uint8_t> u64_bytes(std::initializer_list<uint64_t> bits) {
  // Emits each value least significant byte first, so the buffer has the same little-endian layout
  // on any host; 1 becomes 01 followed by seven 00 bytes.
  std::vector<uint8_t> out;
  for (uint64_t b : bits) {
    for (int i = 0; i < 8; ++i) out.push_back(static_cast<uint8_t>(b >> (8 * i)));
  }
  return out;
}

// This is the 4-byte counterpart of u64_bytes and uses the same least-significant-first order.
std::vector<uint8_t> u32_bytes(std::initializer_list<uint32_t> bits) {
  std::vector<uint8_t> out;
  for (uint32_t b : bits) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(b >> (8 * i)));
  }
  return out;
}

// Fills bytes 0, 1, 2, and so on, wrapping at 256. The same 48-byte pattern is reused across
// dtypes and shapes, so only the array header differs between those cases.
std::vector<uint8_t> iota_bytes(size_t n) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(i);
  return v;
}

// If create rejects the dtype, shape and length combination, the expectation records a failure
// before value() is taken.
TypedArray make(Dtype dtype, std::vector<size_t> shape, std::vector<uint8_t> data) {
  auto a = TypedArray::create(dtype, std::move(shape), std::move(data));
  VELLUMAR_EXPECT_OK(a);
  return std::move(a).value();
}

constexpr uint64_t kOne = 0x3ff0000000000000ULL;  // 1.0

// Each case varies one thing. 0.0 and -0.0 show that the sign bit is hashed. The three 48-byte
// cases show that dtype and shape enter the digest beside the data. The empty [0, 3] array shows
// that the shape counts even when there are no bytes.
TEST(ArrayHash, KnownDigests) {
  struct Case {
    const char* what;
    TypedArray array;
    const char* hex;
  };
  const Case cases[] = {
      {"f64 [0.0]", make(Dtype::F64, {1}, u64_bytes({0})),
       "56eb68cda9111b565e35fad8d291135a89d747cba1bc4a21b1657f7027bf9469"},
      {"f64 [-0.0]", make(Dtype::F64, {1}, u64_bytes({0x8000000000000000ULL})),
       "a8a2fe5e6caaba1c17f1c3d71b00c220759932e838f24c938c96173c30dab043"},
      {"i64 [6]", make(Dtype::I64, {6}, iota_bytes(48)),
       "c3309d8587f47c2402d274f294560aad110823f90d3d3717cf45479e9fe1af95"},
      {"f64 [6]", make(Dtype::F64, {6}, iota_bytes(48)),
       "3de54300bd4c221153a4665a02c195b4c27e471f574fa266a6de48f0d630c02f"},
      {"f64 [2, 3]", make(Dtype::F64, {2, 3}, iota_bytes(48)),
       "f1e5c7e1dd08440529eeec080f971746a48a1de82192439e9cafbdc19ab76cf9"},
      {"bool []", make(Dtype::Bool, {}, {1}), "a4d91ef2355eaa42f50ca40ffd1bea24914135f32e58857bb85a94cf558d89a4"},
      {"f64 [0, 3]", make(Dtype::F64, {0, 3}, {}),
       "d6e5cbc682249d0510e087f57ad3f30e4964563386872fa689dbc4eb562baa50"},
      // A u64 whose bits spell a signalling NaN is an integer: hashed as stored.
      {"u64 NaN-like bits", make(Dtype::U64, {1}, u64_bytes({0x7ff0000000000001ULL})),
       "331712b1bd42ff76d902170e0778ea7459dc54aeb589b4b00d763ef69817ff7b"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(hash_hex(array_hash(c.array)), c.hex) << c.what;
  }
}

// The loop's bit patterns differ in sign and payload yet must give one digest, so every NaN
// element is replaced by a single form before hashing. The leading 1.0 keeps the non-NaN element
// fixed.
TEST(ArrayHash, EveryF64NanHashesAsTheCanonicalNan) {
  const char* want = "3d67ddad23def754b51f2aaa006cbeea589677df0263388734f95fe5c8e5de91";
  for (uint64_t nan : {0x7ff8000000000000ULL, 0x7ff0000000000001ULL, 0xfff8000000000000ULL, 0x7fffffffffffffffULL,
                       0xffffffffffffffffULL}) {
    auto a = make(Dtype::F64, {2}, u64_bytes({kOne, nan}));
    EXPECT_EQ(hash_hex(array_hash(a)), want) << std::hex << nan;
  }
  // Infinity is not a NaN and must not be rewritten.
  auto inf = make(Dtype::F64, {2}, u64_bytes({kOne, 0x7ff0000000000000ULL}));
  // Infinity shares the NaN exponent but has a zero mantissa. A check on the exponent alone would
  // fold it into the canonical NaN and make this digest equal.
  EXPECT_NE(hash_hex(array_hash(inf)), want);
}

TEST(ArrayHash, EveryF32NanHashesAsTheCanonicalNan) {
  const char* want = "6f55d3aa8578947d01fce530e86db930ccd0856b9ae26becb1c92af62900ab49";
  const uint32_t minus_one_and_half = 0xbfc00000U;
  // F32 NaNs are canonicalised at their own 4-byte width; the second element stays fixed so only
  // the NaN varies.
  for (uint32_t nan : {0x7fc00000U, 0x7fc00001U, 0xffc00000U, 0x7f800001U}) {
    auto a = make(Dtype::F32, {2}, u32_bytes({nan, minus_one_and_half}));
    EXPECT_EQ(hash_hex(array_hash(a)), want) << std::hex << nan;
  }
}

TEST(ArrayHash, ManyNansAmongOrdinaryValues) {
  // Alternating runs exercise the splice between hashed runs and substituted NaNs.
  std::vector<uint64_t> a_bits, b_bits;
  for (uint64_t i = 0; i < 1000; ++i) {
    // NaNs at indices 0 and 999 make runs that start and end the array, and every seventh index
    // from 3 splits the middle into many short runs.
    const bool nan = i % 7 == 3 || i == 0 || i == 999;
    a_bits.push_back(nan ? 0x7ff8000000000000ULL : kOne + i);
    // b's NaNs differ from a's in sign and in a payload that grows with i, so no NaN in b matches
    // a bitwise.
    b_bits.push_back(nan ? 0xfff00000000000ffULL + i : kOne + i);
  }
  auto to_bytes = [](const std::vector<uint64_t>& bits) {
    std::vector<uint8_t> out;
    for (uint64_t b : bits)
      for (int k = 0; k < 8; ++k) out.push_back(static_cast<uint8_t>(b >> (8 * k)));
    return out;
  };
  auto a = make(Dtype::F64, {1000}, to_bytes(a_bits));
  auto b = make(Dtype::F64, {1000}, to_bytes(b_bits));
  // The arrays are unequal byte for byte, yet their hashes must match.
  EXPECT_NE(a, b);
  EXPECT_EQ(array_hash(a), array_hash(b));
}

// An empty list has its own fixed digest. The Instant path and the raw-millisecond path must
// produce the same digest for the same counts, so both share one byte layout.
TEST(TimestampsHash, KnownDigests) {
  EXPECT_EQ(hash_hex(timestamps_hash(std::vector<Instant>{})),
            "8242ba26f2aac310e09b5c6589555f92fba9ca74c8f75c499b4bac91de847a93");
  const std::vector<int64_t> ms{0, -1, 1700000000123};
  const char* want = "1964e1dfa454faaeb28d5bdccd4d3426f947af1b433b3a24e486b3272f02f6b7";
  EXPECT_EQ(hash_hex(timestamps_hash_millis(ms)), want);
  auto instants = timestamps::from_millis(ms);
  VELLUMAR_ASSERT_OK(instants);
  EXPECT_EQ(hash_hex(timestamps_hash(*instants)), want);
  // A finer sub-millisecond part is dropped (rounded down) before hashing.
  std::vector<Instant> finer = *instants;
  // Adding less than a millisecond to the last instant leaves its floored millisecond count
  // unchanged.
  finer[2] = *finer[2].plus(0, 999'999);
  EXPECT_EQ(hash_hex(timestamps_hash(finer)), want);
  // Before the epoch, rounding down moves away from zero: half a millisecond before the epoch
  // is the count -1, the same as the instant one millisecond before it.
  auto just_before = Instant::from_seconds(-1, 999'999'500);
  ASSERT_TRUE(just_before.has_value());
  const std::vector<int64_t> minus_one{-1};
  EXPECT_EQ(timestamps_hash(std::vector<Instant>{*just_before}), timestamps_hash_millis(minus_one));
}

// hash_hex writes the bytes in order as lowercase pairs. from_hex accepts either case but only
// exactly 64 hex digits, so 63 digits, 65 digits, a non-hex letter and a leading space are all
// rejected. from_bytes likewise requires exactly 32 bytes.
TEST(ContentHash, HexTextAndParsing) {
  ContentHash zero;
  EXPECT_EQ(hash_hex(zero), std::string(64, '0'));
  ContentHash ab;
  ab.bytes[0] = 0xAB;
  ab.bytes[31] = 0x0F;
  const std::string text = hash_hex(ab);
  EXPECT_EQ(text.substr(0, 2), "ab");
  EXPECT_EQ(text.substr(62), "0f");
  EXPECT_EQ(hash_hex(ab.bytes), text);
  EXPECT_EQ(ContentHash::from_hex(text), ab);
  std::string upper = text;
  for (auto& c : upper) c = static_cast<char>(std::toupper(c));
  EXPECT_EQ(ContentHash::from_hex(upper), ab);
  EXPECT_FALSE(ContentHash::from_hex(text.substr(1)).has_value());
  EXPECT_FALSE(ContentHash::from_hex(text + "0").has_value());
  EXPECT_FALSE(ContentHash::from_hex("g" + text.substr(1)).has_value());
  EXPECT_FALSE(ContentHash::from_hex(" " + text.substr(1)).has_value());

  EXPECT_EQ(ContentHash::from_bytes(ab.bytes), ab);
  EXPECT_FALSE(ContentHash::from_bytes(std::vector<uint8_t>(31)).has_value());
  EXPECT_FALSE(ContentHash::from_bytes(std::vector<uint8_t>(33)).has_value());

  // ContentHash is hashable and ordered, so it works as a set key; the repeated entry collapses
  // and the set holds two.
  std::unordered_set<ContentHash> set{zero, ab, zero};
  EXPECT_EQ(set.size(), 2u);
  EXPECT_LT(zero, ab);
}

// Int 1, float 1.0 and true give different digests, so the value's kind is hashed, and 0.0 and
// -0.0 differ by sign. The mixed case is written out of order, but the set keeps its names in byte
// order. Its digest covers that order, including the empty name and a non-ASCII value.
TEST(FeaturesHash, KnownDigests) {
  using FV = FeatureValue;
  struct Case {
    const char* what;
    FeatureSet features;
    const char* hex;
  };
  const Case cases[] = {
      {"empty", {}, "f0f10eb0149a8828ad7505d73262e3e4a70bfdfed90e4c2e9ce6013758296ede"},
      {"a = 1", {{"a", FV::from_int(1)}}, "3f67a89e583d07d1e45855d56ab0615fbf4e7b6b3e87fc2568d9a5d1e95766ee"},
      {"a = 1.0", {{"a", FV::from_float(1.0)}}, "117ba2f520a83e479546ce437ee8b3e94d22d5fb83108f8db3d3cb86e86ce14c"},
      {"a = true", {{"a", FV::from_bool(true)}}, "bc599db2e9c15f5e09ff022d94e6092240914b936b45716dc7c368464430b6ef"},
      {"a = false", {{"a", FV::from_bool(false)}}, "a4ddb17c8a8614c9f59dfdce51ac6a392b70dc25ed8e326445f367cc974d7bfc"},
      {"a = x", {{"a", FV::from_string("x")}}, "b4c9614ac8b6b8b122fb4d2f8881194630ba5384ed3cbe2ddd98ff11aa499b0f"},
      {"a = 0.0", {{"a", FV::from_float(0.0)}}, "df3249e38c1733de23ec690ec89d7227af1356cdca3ee77fe9aa5ebb2838212b"},
      {"a = -0.0", {{"a", FV::from_float(-0.0)}}, "4a6260103bd2903462bbec3d5a9998e5efe5eb446429995d5c1c7a666bc2062e"},
      {"mixed, byte-ordered names",
       {{"zone", FV::from_string("Z\xc3\xbcrich")},
        {"Z", FV::from_int(-7)},
        {"", FV::from_bool(false)},
        {"scenario", FV::from_string("high")},
        {"w", FV::from_float(-2.5)}},
       "a2b70655136109f5a26bf2c38df83c6838d2a2948ae3070ea67e04f82b4962b4"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(hash_hex(features_hash(c.features)), c.hex) << c.what;
  }
}

// validate_features refuses NaN, but features_hash accepts it and folds every NaN pattern,
// whatever its sign or payload, into one digest.
TEST(FeaturesHash, EveryNanIsTheCanonicalNan) {
  const char* want = "425f6d604e4d72b4010431731e9c40f42283aaf42c52fe797c899cebb4758832";
  for (uint64_t bits : {0x7ff8000000000000ULL, 0xfff8000000000000ULL, 0x7ff0000000000001ULL, 0x7fffffffffffffffULL}) {
    FeatureSet f{{"a", FeatureValue::from_float(std::bit_cast<double>(bits))}};
    EXPECT_EQ(hash_hex(features_hash(f)), want) << std::hex << bits;
  }
}

}  // namespace
}  // namespace vellumar
