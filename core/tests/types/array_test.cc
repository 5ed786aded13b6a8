/*
 * Tests the dtype table and TypedArray, a dtype, a shape and a flat byte buffer whose length must
 * equal the product of the shape times the dtype size. Dtype tests check that names, debug names,
 * sizes and codes agree, and that dtypes work as map and hash-set keys. TypedArray tests build
 * arrays with create, from_slice or by setting the fields by hand, then check the byte-count rule,
 * overflow reporting, step slicing along the first dimension, conversion back to doubles and
 * bitwise equality.
 */
#include "vellumar/types/array.h"

#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <sstream>
#include <tuple>
#include <unordered_set>

#include "support/assert_ok.h"

namespace vellumar {
namespace {

// Bytes 0, 1, 2, ... so that a slice taken from the buffer shows which offsets it came from.
std::vector<uint8_t> iota_bytes(size_t n) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(i);
  return v;
}

TEST(Dtype, NamesSizesAndCodesInOrder) {
  struct Case {
    const char* name;
    const char* debug;
    size_t size;
  };
  // Listed in code order: the index of each entry is the code that the loop expects Dtype::parse
  // to give back.
  const Case cases[] = {{"f64", "F64", 8}, {"f32", "F32", 4}, {"i64", "I64", 8}, {"i32", "I32", 4},
                        {"u64", "U64", 8}, {"bool", "Bool", 1}, {"i16", "I16", 2}, {"i8", "I8", 1},
                        {"u32", "U32", 4}, {"u16", "U16", 2}, {"u8", "U8", 1}};
  ASSERT_EQ(Dtype::all().size(), 11u);
  for (int code = 0; code < 11; ++code) {
    const Case& c = cases[code];
    auto d = Dtype::parse(c.name);
    ASSERT_TRUE(d.has_value()) << c.name;
    EXPECT_EQ(d->code(), code);
    EXPECT_STREQ(d->name(), c.name);
    EXPECT_STREQ(d->debug_name(), c.debug);
    EXPECT_EQ(d->size(), c.size);
    EXPECT_EQ(Dtype::all()[code], *d);
    EXPECT_EQ(Dtype::from_code(code), d);
  }
  EXPECT_FALSE(Dtype::from_code(11).has_value());
  EXPECT_FALSE(Dtype::from_code(-1).has_value());
}

TEST(Dtype, ParseIsExact) {
  // Parsing takes only the lowercase names, so debug names, other spellings, padding and the empty
  // string are all refused.
  for (const char* bad : {"F64", "float64", "f16", "", " f64", "f64 ", "Bool", "boolean"}) {
    EXPECT_FALSE(Dtype::parse(bad).has_value()) << bad;
  }
}

TEST(Dtype, DebugFormsAndUseAsKey) {
  std::ostringstream os;
  os << Dtype(Dtype::Bool);
  EXPECT_EQ(os.str(), "Bool");
  EXPECT_EQ(debug_dtypes({Dtype::F64, Dtype::Bool, Dtype::U8}), "[F64, Bool, U8]");
  EXPECT_EQ(debug_dtypes({}), "[]");
  // Pack keys put dtypes into ordered and hashed containers.
  std::map<std::tuple<Dtype, std::vector<size_t>>, int> m;
  // F64 has code 0 and I32 code 3; the test expects the F64 key to come first in the ordered map.
  m[{Dtype::I32, {2}}] = 1;
  m[{Dtype::F64, {2}}] = 2;
  EXPECT_EQ(std::get<0>(m.begin()->first), Dtype::F64);
  // The duplicate F64 collapses, so two distinct dtypes remain.
  std::unordered_set<Dtype> s{Dtype::F64, Dtype::F64, Dtype::U8};
  EXPECT_EQ(s.size(), 2u);
}

TEST(TypedArray, CreateChecksByteCount) {
  // Shape [3, 2] holds 6 f64 elements of 8 bytes, so exactly 48 bytes are needed; the 40 below are
  // refused.
  auto ok = TypedArray::create(Dtype::F64, {3, 2}, iota_bytes(48));
  VELLUMAR_ASSERT_OK(ok);
  EXPECT_EQ(ok->len(), 6u);

  auto bad = TypedArray::create(Dtype::F64, {3, 2}, iota_bytes(40));
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error(), "TypedArray: 40 bytes does not match shape [3, 2] dtype f64 (48 expected)");

  // An empty shape is one scalar element, so a bool scalar needs 1 byte and zero bytes fail.
  auto scalar = TypedArray::create(Dtype::Bool, {}, {1});
  VELLUMAR_ASSERT_OK(scalar);
  EXPECT_EQ(scalar->len(), 1u);
  auto scalar_empty = TypedArray::create(Dtype::Bool, {}, {});
  ASSERT_FALSE(scalar_empty.ok());
  EXPECT_EQ(scalar_empty.error(), "TypedArray: 0 bytes does not match shape [] dtype bool (1 expected)");

  // A zero dimension makes the element count 0, so an empty buffer is the right size.
  VELLUMAR_EXPECT_OK(TypedArray::create(Dtype::I32, {0, 5}, {}));
}

TEST(TypedArray, ShapeOverflowIsReportedNotWrapped) {
  const size_t two32 = size_t{1} << 32;
  // 2^32 * 2^32 = 2^64 elements does not fit in size_t, so create fails instead of wrapping to 0.
  auto count = TypedArray::create(Dtype::U8, {two32, two32}, {});
  ASSERT_FALSE(count.ok());
  EXPECT_EQ(count.error().rfind("TypedArray: shape [4294967296, 4294967296] has more elements than", 0), 0u)
      << count.error();

  // 2^62 elements fit, but times 8 bytes they reach 2^65, so it is the byte count that overflows.
  auto bytes = TypedArray::create(Dtype::F64, {size_t{1} << 62}, {});
  ASSERT_FALSE(bytes.ok());
  EXPECT_EQ(bytes.error().rfind("TypedArray: shape [4611686018427387904] of f64 needs more bytes than", 0), 0u)
      << bytes.error();
  // Dimensions multiply in order: a leading zero keeps the running product at zero, while a
  // zero after two huge dimensions comes too late.
  EXPECT_EQ(expected_bytes({0, two32, two32}, Dtype::U8).value(), 0u);
  // Here 2^32 * 2^32 overflows before the trailing zero is reached, so the call fails.
  EXPECT_FALSE(expected_bytes({two32, two32, 0}, Dtype::U8).ok());
}

TEST(TypedArray, CheckBytesOfHandBuiltArray) {
  TypedArray a;
  a.dtype = Dtype::I16;
  a.shape = {2};
  a.data = {1, 2, 3};
  // check_bytes applies the same rule as create to fields set by hand: 2 i16 elements need 4
  // bytes.
  auto st = a.check_bytes();
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error(), "TypedArray: 3 bytes does not match shape [2] dtype i16 (4 expected)");
  a.data.push_back(4);
  VELLUMAR_EXPECT_OK(TypedArray::check_bytes(a));
}

TEST(TypedArray, StepTakesOneSliceOfTheFirstDimension) {
  auto a = TypedArray::create(Dtype::F64, {3, 2}, iota_bytes(48)).value();
  // Each step of a [3, 2] f64 array is 2 * 8 = 16 bytes, so step 1 is bytes 16 to 31 with the
  // leading dimension dropped.
  auto s = a.step(1);
  VELLUMAR_ASSERT_OK(s);
  EXPECT_EQ(s->shape, std::vector<size_t>{2});
  EXPECT_EQ(s->dtype, Dtype::F64);
  std::vector<uint8_t> want(a.data.begin() + 16, a.data.begin() + 32);
  EXPECT_EQ(s->data, want);

  auto past = a.step(3);
  ASSERT_FALSE(past.ok());
  EXPECT_EQ(past.error(), "step index 3 is past the array's 3 steps");

  auto scalar = TypedArray::create(Dtype::U8, {}, {7}).value();
  // A scalar has no first dimension, so it counts as 0 steps and every index is past the end.
  auto none = scalar.step(0);
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error(), "step index 0 is past the array's 0 steps");

  // The last step of a 1-D array is a single element with an empty shape.
  auto v = TypedArray::create(Dtype::U16, {3}, iota_bytes(6)).value();
  // Each u16 step is 2 bytes, so step 2 is bytes 4 and 5.
  auto last = v.step(2).value();
  EXPECT_TRUE(last.shape.empty());
  EXPECT_EQ(last.data, (std::vector<uint8_t>{4, 5}));
}

TEST(TypedArray, StepOfInconsistentArrayDoesNotReadPastData) {
  TypedArray a;
  a.dtype = Dtype::F64;
  a.shape = {3, 2};
  a.data = iota_bytes(20);
  // The byte-count check runs before slicing, so a short buffer reports the create error instead
  // of reading bytes 32 to 47.
  auto s = a.step(2);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error(), "TypedArray: 20 bytes does not match shape [3, 2] dtype f64 (48 expected)");
}

TEST(TypedArray, FromSliceAndToF64Vec) {
  std::vector<double> values{1.0, -0.0, 2.5};
  auto a = TypedArray::from_slice(values, {3});
  VELLUMAR_ASSERT_OK(a);
  EXPECT_EQ(a->dtype, Dtype::F64);
  // Little-endian bytes of 1.0 are 00 .. 00 f0 3f.
  EXPECT_EQ(a->data[6], 0xf0);
  EXPECT_EQ(a->data[7], 0x3f);
  auto back = a->to_f64_vec().value();
  ASSERT_EQ(back.size(), 3u);
  EXPECT_EQ(back[0], 1.0);
  // The sign of -0.0 survives the round trip through bytes.
  EXPECT_TRUE(std::signbit(back[1]));
  EXPECT_EQ(back[2], 2.5);

  std::vector<int64_t> ints{1, 2};
  auto i = TypedArray::from_slice(ints, {2}).value();
  // to_f64_vec converts nothing: an i64 array is refused by dtype.
  auto err = i.to_f64_vec();
  ASSERT_FALSE(err.ok());
  EXPECT_EQ(err.error(), "expected f64, got i64");

  auto wrong = TypedArray::from_slice(values, {2, 2});
  ASSERT_FALSE(wrong.ok());
  EXPECT_EQ(wrong.error(), "TypedArray::from_slice: 3 values does not match shape [2, 2] (4 expected)");

  const bool flags[] = {true, false};
  // Bools are stored as one byte each, 1 for true and 0 for false.
  auto b = TypedArray::from_slice(std::span<const bool>(flags), {2}).value();
  EXPECT_EQ(b.dtype, Dtype::Bool);
  EXPECT_EQ(b.data, (std::vector<uint8_t>{1, 0}));
}

TEST(TypedArray, EqualityIsBitwise) {
  auto pos = TypedArray::from_slice(std::vector<double>{0.0}, {1}).value();
  auto neg = TypedArray::from_slice(std::vector<double>{-0.0}, {1}).value();
  // Arrays compare by bytes, dtype and shape, so +0.0 and -0.0 differ while a NaN equals its own
  // copy.
  EXPECT_NE(pos, neg);
  auto nan1 = TypedArray::from_slice(std::vector<double>{std::nan("")}, {1}).value();
  auto nan2 = nan1;
  EXPECT_EQ(nan1, nan2);
  auto reshaped = pos;
  reshaped.shape = {1, 1};
  EXPECT_NE(pos, reshaped);
  auto retyped = pos;
  retyped.dtype = Dtype::I64;
  EXPECT_NE(pos, retyped);
  EXPECT_EQ(shape_text({}), "[]");
  EXPECT_EQ(shape_text({3, 2}), "[3, 2]");
}

}  // namespace
}  // namespace vellumar
