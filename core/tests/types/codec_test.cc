/*
 * Tests the codec that turns decoded time-series values into a TypedArray and back. encode infers
 * the element layout from the values, multiplies the leading dims out into a step count that must
 * match the number of values, and appends the per-step width, padding variable rows with zeros.
 * encode_as does the same against a declared ElementType, which also lets an empty tuple series
 * take a shape. decode reads an array back under an element type and number of leading dims, first
 * applying the element type's validation, and gives Raw for scalars and for tuples of non-f64
 * dtypes.
 */
#include "vellumar/codec.h"

#include <gtest/gtest.h>

#include "support/assert_ok.h"

namespace vellumar {
namespace {

using codec::decode;
using codec::encode;
using codec::encode_as;

std::vector<double> floats(const TypedArray& a) { return a.to_f64_vec().value(); }

// Every refusal checked here must be an InvalidParameter error; the text is returned for
// comparison.
std::string invalid_text(const TimeSeriesError& e) {
  EXPECT_EQ(e.kind(), ErrorKind::InvalidParameter);
  return e.text();
}

const std::vector<size_t> kLead2{2};
const std::vector<size_t> kLead3{3};

TEST(Codec, LinearAndQuadraticRows) {
  auto lin = DecodedValues::linear({{1, 2}, {3, 4}});
  // Two linear functions of 2 coefficients under leading dims [2] give shape [2, 2], written row
  // by row.
  auto a = encode(lin, kLead2);
  VELLUMAR_ASSERT_OK(a);
  EXPECT_EQ(a->shape, (std::vector<size_t>{2, 2}));
  EXPECT_EQ(a->dtype, Dtype::F64);
  EXPECT_EQ(floats(*a), (std::vector<double>{1, 2, 3, 4}));
  EXPECT_EQ(decode(*a, ElementType::linear(), 1).value(), lin);

  // Leading dims [3] call for 3 timesteps, but only 2 values are given.
  auto short_lead = encode(lin, kLead3);
  ASSERT_FALSE(short_lead.ok());
  EXPECT_EQ(invalid_text(short_lead.error()), "2 decoded timesteps do not fill leading dims [3] (3 expected)");

  auto quad = DecodedValues::quadratic({{1, 2, 3}});
  // The product of no leading dims is 1, so exactly one quadratic row is expected, with shape [3].
  auto q = encode(quad, {}).value();  // no leading dims: one step
  EXPECT_EQ(q.shape, (std::vector<size_t>{3}));
  EXPECT_EQ(floats(q), (std::vector<double>{1, 2, 3}));
  EXPECT_EQ(decode(q, ElementType::quadratic(), 0).value(), quad);
}

TEST(Codec, PiecewiseLinearPadsToTheWidestRow) {
  auto curves = DecodedValues::piecewise_linear({{{0, 1}, {10, 11}}, {{5, 6}}});
  // Each row is a count, then the x values, then the y values; the widest row has 2 points, so the
  // width is 1 + 2*2 = 5. Row 0 is 2, 0, 1, 10, 11 and row 1 is 1, 5, 6 padded with two zeros.
  auto a = encode(curves, kLead2).value();
  EXPECT_EQ(a.shape, (std::vector<size_t>{2, 5}));
  EXPECT_EQ(floats(a), (std::vector<double>{2, 0, 1, 10, 11, 1, 5, 6, 0, 0}));
  EXPECT_EQ(decode(a, ElementType::piecewise_linear(), 1).value(), curves);

  auto none = encode(DecodedValues::piecewise_linear({}), std::vector<size_t>{0}).value();
  // With no points anywhere the width is 1, room for the count alone.
  EXPECT_EQ(none.shape, (std::vector<size_t>{0, 1}));
  auto empties = encode(DecodedValues::piecewise_linear({{}, {}}), kLead2).value();
  EXPECT_EQ(empties.shape, (std::vector<size_t>{2, 1}));
  EXPECT_EQ(decode(empties, ElementType::piecewise_linear(), 1).value(), DecodedValues::piecewise_linear({{}, {}}));
}

TEST(Codec, StepFunctionRows) {
  auto fns = DecodedValues::piecewise_step({{{0, 1, 2}, {5, 6}}, {{}, {}}});
  // A step function has one fewer y-value than x-coords, so a row of n points is 1 + n + (n - 1) =
  // 2n wide: 3 x-coords give 3, 0, 1, 2, 5, 6 and width 6, and the empty row is a zero count
  // padded out.
  auto a = encode(fns, kLead2).value();
  EXPECT_EQ(a.shape, (std::vector<size_t>{2, 6}));
  EXPECT_EQ(floats(a), (std::vector<double>{3, 0, 1, 2, 5, 6, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(decode(a, ElementType::piecewise_step(), 1).value(), fns);

  auto single = DecodedValues::piecewise_step({{{7}, {}}});
  auto s = encode(single, std::vector<size_t>{1}).value();
  // One x-coord and no y-values give the count 1 and the x 7, width 2.
  EXPECT_EQ(floats(s), (std::vector<double>{1, 7}));
  EXPECT_EQ(decode(s, ElementType::piecewise_step(), 1).value(), single);

  auto all_empty = encode(DecodedValues::piecewise_step({{}, {}}), kLead2).value();
  EXPECT_EQ(all_empty.shape, (std::vector<size_t>{2, 1}));

  // The check runs per row and names the first bad one: row 1 has 2 x-coords but 2 y-values.
  auto bad = encode(DecodedValues::piecewise_step({{{0}, {}}, {{0, 1}, {5, 6}}}), kLead2);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(invalid_text(bad.error()), "piecewise_step row 1 has 2 x-coords, so it needs 1 y-values, but has 2");
  // An empty row needs 0 y-values, not -1, so any level without breakpoints is refused.
  auto levels_without_breakpoints = encode(DecodedValues::piecewise_step({{{}, {1}}}), std::vector<size_t>{1});
  ASSERT_FALSE(levels_without_breakpoints.ok());
  EXPECT_EQ(invalid_text(levels_without_breakpoints.error()),
            "piecewise_step row 0 has 0 x-coords, so it needs 0 y-values, but has 1");
}

TEST(Codec, TuplesNeedOneArity) {
  // Tuple rows have no padding, so each row must have the first row's arity.
  auto ragged = encode(DecodedValues::tuples({{1, 2}, {3}}), kLead2);
  ASSERT_FALSE(ragged.ok());
  EXPECT_EQ(invalid_text(ragged.error()), "tuple rows must all have the same arity: row 1 has 1 values, expected 2");

  const std::string no_arity =
      "an empty tuple carries no arity, and tuple(0,\xe2\x80\xa6) is not a valid element type: use encode_as to "
      "declare the arity, or build the TypedArray directly";
  // With no rows, or only zero-length rows, no arity can be inferred and the series is refused.
  auto none = encode(DecodedValues::tuples({}), std::vector<size_t>{0});
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(invalid_text(none.error()), no_arity);
  auto zero_wide = encode(DecodedValues::tuples({{}, {}}), kLead2);
  ASSERT_FALSE(zero_wide.ok());
  EXPECT_EQ(invalid_text(zero_wide.error()), no_arity);

  auto t = DecodedValues::tuples({{1, 2}, {3, 4}, {5, 6}});
  // Three pairs under leading dims [3] give shape [3, 2].
  auto a = encode(t, std::vector<size_t>{3}).value();
  EXPECT_EQ(a.shape, (std::vector<size_t>{3, 2}));
  EXPECT_EQ(decode(a, ElementType::tuple(2, Dtype::F64), 1).value(), t);
}

TEST(Codec, RawValuesHaveNothingToEncode) {
  // Raw values carry no numbers, so encode cannot build an array from them.
  auto r = encode(DecodedValues::raw(), kLead2);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(invalid_text(r.error()), "DecodedValues::Raw carries no values to encode: build the TypedArray directly");
}

TEST(Codec, LeadingDimsAreMultipliedOut) {
  // A forecast's [H, count] leading dims hold H * count steps.
  std::vector<LinearFunction> fs(6, {1, 0});
  // Leading dims [3, 2] call for 3 * 2 = 6 steps, matching the 6 functions, so the shape is [3, 2,
  // 2]; [2, 2] calls for 4 and fails.
  auto a = encode(DecodedValues::linear(fs), std::vector<size_t>{3, 2}).value();
  EXPECT_EQ(a.shape, (std::vector<size_t>{3, 2, 2}));
  auto wrong = encode(DecodedValues::linear(fs), std::vector<size_t>{2, 2});
  ASSERT_FALSE(wrong.ok());
  EXPECT_EQ(invalid_text(wrong.error()), "6 decoded timesteps do not fill leading dims [2, 2] (4 expected)");
  EXPECT_EQ(decode(a, ElementType::linear(), 2).value(), DecodedValues::linear(fs));
}

TEST(Codec, EncodeAsChecksTheDeclaredType) {
  // The declared arity gives an empty series its width: leading [0] and arity 2 make shape [0, 2]
  // with no bytes.
  auto empty = encode_as(DecodedValues::tuples({}), std::vector<size_t>{0}, ElementType::tuple(2, Dtype::F64));
  VELLUMAR_ASSERT_OK(empty);
  EXPECT_EQ(empty->shape, (std::vector<size_t>{0, 2}));
  EXPECT_TRUE(empty->data.empty());

  auto not_empty = encode_as(DecodedValues::tuples({}), kLead3, ElementType::tuple(2, Dtype::F64));
  ASSERT_FALSE(not_empty.ok());
  EXPECT_EQ(invalid_text(not_empty.error()), "0 decoded timesteps do not fill leading dims [3] (3 expected)");
  // No leading dims still means one step, so an empty series falls short.
  auto no_lead = encode_as(DecodedValues::tuples({}), {}, ElementType::tuple(2, Dtype::F64));
  ASSERT_FALSE(no_lead.ok());
  EXPECT_EQ(invalid_text(no_lead.error()), "0 decoded timesteps do not fill leading dims [] (1 expected)");

  // A declared arity of 3 is checked against the width 2 taken from the rows.
  auto arity = encode_as(DecodedValues::tuples({{1, 2}}), std::vector<size_t>{1}, ElementType::tuple(3, Dtype::F64));
  ASSERT_FALSE(arity.ok());
  EXPECT_EQ(invalid_text(arity.error()), "element_type tuple(3,f64) requires per-step element dims [3], got [2]");

  // encode always produces f64 here, so a declared f32 tuple is refused, even for an empty series.
  auto f32 = encode_as(DecodedValues::tuples({{1, 2}}), std::vector<size_t>{1}, ElementType::tuple(2, Dtype::F32));
  ASSERT_FALSE(f32.ok());
  EXPECT_EQ(invalid_text(f32.error()), "element_type tuple(2,f32) stores f32 values, but the array's dtype is f64");
  auto f32_empty = encode_as(DecodedValues::tuples({}), std::vector<size_t>{0}, ElementType::tuple(2, Dtype::F32));
  EXPECT_FALSE(f32_empty.ok());

  // Linear rows are 2 wide, but a quadratic element needs 3.
  auto wrong_kind = encode_as(DecodedValues::linear({{1, 2}}), std::vector<size_t>{1}, ElementType::quadratic());
  ASSERT_FALSE(wrong_kind.ok());
  EXPECT_EQ(invalid_text(wrong_kind.error()),
            "element_type quadratic_function requires per-step element dims [3], got [2]");

  // Without tuples the empty-series shortcut does not apply: encode's own rules hold.
  auto empty_linear = encode_as(DecodedValues::linear({}), std::vector<size_t>{0}, ElementType::linear());
  VELLUMAR_ASSERT_OK(empty_linear);
  EXPECT_EQ(empty_linear->shape, (std::vector<size_t>{0, 2}));
}

TEST(Codec, DecodeGivesRawForScalarsAndOtherDtypes) {
  auto ints = TypedArray::from_slice(std::vector<int32_t>{1, 2, 3}, {3}).value();
  // Scalar element types, f64 ones included, and non-f64 tuples decode to Raw without reading the
  // data.
  EXPECT_EQ(decode(ints, ElementType::scalar(Dtype::I32), 1).value(), DecodedValues::raw());
  auto dbl = TypedArray::from_slice(std::vector<double>{1, 2, 3, 4}, {2, 2}).value();
  EXPECT_EQ(decode(dbl, ElementType::scalar(Dtype::F64), 1).value(), DecodedValues::raw());
  auto i32_tuples = TypedArray::from_slice(std::vector<int32_t>{1, 2, 3, 4}, {2, 2}).value();
  EXPECT_EQ(decode(i32_tuples, ElementType::tuple(2, Dtype::I32), 1).value(), DecodedValues::raw());

  auto four = TypedArray::from_slice(std::vector<double>{1, 2, 3, 4, 5, 6, 7, 8}, {4, 2}).value();
  // Eight values in shape [4, 2] are four linear functions; the last one is 7, 8.
  auto lin = decode(four, ElementType::linear(), 1).value();
  ASSERT_NE(lin.as_linear(), nullptr);
  EXPECT_EQ(lin.as_linear()->size(), 4u);
  EXPECT_EQ((*lin.as_linear())[3], (LinearFunction{7, 8}));
}

TEST(Codec, DecodeRefusesWhatValidationRefuses) {
  auto ints = TypedArray::from_slice(std::vector<int64_t>{1, 2}, {1, 2}).value();
  // decode runs the element type's array validation first, so a dtype mismatch gives the same
  // text.
  auto wrong_dtype = decode(ints, ElementType::linear(), 1);
  ASSERT_FALSE(wrong_dtype.ok());
  EXPECT_EQ(invalid_text(wrong_dtype.error()),
            "element_type linear_function stores f64 values, but the array's dtype is i64");

  auto bad_count = TypedArray::from_slice(std::vector<double>{2, 0, 0}, {1, 3}).value();
  // A count of 2 points needs 1 + 2*2 = 5 slots, but the row is only 3 wide.
  auto overfull = decode(bad_count, ElementType::piecewise_linear(), 1);
  ASSERT_FALSE(overfull.ok());
  EXPECT_EQ(invalid_text(overfull.error()),
            "element_type piecewise_linear: row 0 declares 2 points, which needs 5 slots but the row width is 3");

  auto zero_wide = TypedArray::create(Dtype::F64, {4, 0}, {}).value();
  // Zero-wide rows under tuple(0, f64) hold nothing, so decode refuses them.
  auto nothing = decode(zero_wide, ElementType::tuple(0, Dtype::F64), 1);
  ASSERT_FALSE(nothing.ok());
  EXPECT_EQ(invalid_text(nothing.error()),
            "element_type tuple(0,f64) has no values per timestep, so there is nothing to decode");
}

}  // namespace
}  // namespace vellumar
