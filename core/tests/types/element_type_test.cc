/*
 * Tests ElementType, the description of what one timestep of a time series holds: a scalar dtype,
 * a fixed-arity tuple, linear or quadratic coefficients, or a variable-length piecewise-linear or
 * step function. Texts are parsed into element types and written back in canonical form, with
 * from_str wrapping parse in an error that quotes the input and lists the accepted forms.
 * validate_element_dims checks the per-step dims after the leading ones, and validate_array checks
 * the dtype, then that the shape has enough leading dims, then those element dims, then for
 * piecewise types each row's leading count against the row width.
 */
#include "vellumar/types/element_type.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "support/assert_ok.h"

namespace vellumar {
namespace {

// Failures are reported but not stopped, so a bad input still reaches value().
TypedArray f64_array(std::vector<double> values, std::vector<size_t> shape) {
  auto a = TypedArray::from_slice(values, std::move(shape));
  VELLUMAR_EXPECT_OK(a);
  return std::move(a).value();
}

// A zero-filled array whose byte count comes from expected_bytes, so it always passes create.
TypedArray zeros(Dtype dtype, std::vector<size_t> shape) {
  auto a = TypedArray::create(dtype, shape, std::vector<uint8_t>(expected_bytes(shape, dtype).value()));
  VELLUMAR_EXPECT_OK(a);
  return std::move(a).value();
}

// On success this records a failure and returns empty text, so the caller's comparison fails too.
std::string invalid_text(const Status& st) {
  EXPECT_FALSE(st.ok());
  if (st.ok()) return {};
  VELLUMAR_EXPECT_ERROR_KIND(ErrorKind::InvalidParameter, st);
  return st.error().text();
}

TEST(ElementType, CanonicalTextsRoundTrip) {
  std::vector<ElementType> all;
  // Every dtype as a scalar and as a 3-tuple, plus the four function kinds: 26 element types in
  // all, each of which must parse back from its own text.
  for (Dtype d : Dtype::all()) {
    all.push_back(ElementType::scalar(d));
    all.push_back(ElementType::tuple(3, d));
  }
  all.push_back(ElementType::linear());
  all.push_back(ElementType::quadratic());
  all.push_back(ElementType::piecewise_linear());
  all.push_back(ElementType::piecewise_step());
  for (const auto& et : all) {
    auto back = ElementType::parse(et.to_string());
    ASSERT_TRUE(back.has_value()) << et;
    EXPECT_EQ(*back, et) << et;
  }
  EXPECT_EQ(ElementType::tuple(3, Dtype::F32).to_string(), "tuple(3,f32)");
  // A default-built ElementType is the f64 scalar.
  EXPECT_EQ(ElementType().to_string(), "f64");
  EXPECT_EQ(ElementType::parse("linear_function")->kind(), ElementType::Kind::Linear);
  // A bare dtype name parses as a scalar of that dtype.
  EXPECT_EQ(ElementType::parse("bool"), ElementType::scalar(Dtype::Bool));
}

TEST(ElementType, TupleTextsAreReadLeniently) {
  struct Case {
    const char* text;
    const char* canonical;
  };
  // Whitespace around the count and dtype and a leading plus are accepted; 2^64 - 1 is the largest
  // count that still parses.
  const Case ok[] = {{"tuple( 3 , f32 )", "tuple(3,f32)"},
                     {"tuple(+2,i8)", "tuple(2,i8)"},
                     {"tuple(\t1,\nbool )", "tuple(1,bool)"},
                     {"tuple(\xc2\xa0" "4,u16)", "tuple(4,u16)"},
                     {"tuple(18446744073709551615,f64)", "tuple(18446744073709551615,f64)"}};
  for (const auto& c : ok) {
    auto et = ElementType::parse(c.text);
    ASSERT_TRUE(et.has_value()) << c.text;
    EXPECT_EQ(et->to_string(), c.canonical);
  }
  // A zero or negative count, missing or extra parts, an unknown dtype, a count past 2^64 - 1,
  // spaces outside the parentheses, capitals, digits split by a space and hex are all refused.
  for (const char* bad : {"tuple(0,f64)", "tuple(3)", "tuple(3,f64,f64)", "tuple(-1,f64)", "tuple()", "tuple(",
                          "tuple(,f64)", "tuple(+,f64)", "tuple(3,f16)", "tuple(18446744073709551616,f64)",
                          "tuple(3,f64) ", " tuple(3,f64)", "Tuple(2,f64)", "tuple(3 4,f64)", "tuple(0x3,f64)"}) {
    EXPECT_FALSE(ElementType::parse(bad).has_value()) << bad;
  }
}

TEST(ElementType, FromStrNamesTheTextAndTheForms) {
  const std::string forms =
      "; expected a dtype (f64/f32/i64/i32/u64/bool/i16/i8/u32/u16/u8), tuple(N,dtype), linear_function, "
      "quadratic_function, piecewise_linear, or piecewise_step";
  struct Case {
    const char* text;
    const char* shown;
  };
  // The bad text is quoted with quotes, backslashes and newlines escaped, as the last case shows.
  const Case cases[] = {{"F64", "\"F64\""},
                        {" f64", "\" f64\""},
                        {"Tuple(2,f64)", "\"Tuple(2,f64)\""},
                        {"linear", "\"linear\""},
                        {"tuple(2,f16)", "\"tuple(2,f16)\""},
                        {"a\"b\\c\n", "\"a\\\"b\\\\c\\n\""}};
  for (const auto& c : cases) {
    auto r = ElementType::from_str(c.text);
    ASSERT_FALSE(r.ok()) << c.text;
    VELLUMAR_EXPECT_ERROR_KIND(ErrorKind::InvalidParameter, r);
    EXPECT_EQ(r.error().text(), std::string("unknown element_type ") + c.shown + forms);
  }
  EXPECT_EQ(ElementType::from_str("piecewise_step").value(), ElementType::piecewise_step());
}

TEST(ElementType, FixedElementDims) {
  // Only tuples, linear and quadratic have a width known in advance; scalars have no element dims
  // and piecewise widths depend on the data.
  EXPECT_EQ(ElementType::tuple(4, Dtype::I32).fixed_element_dims(), std::vector<size_t>{4});
  EXPECT_EQ(ElementType::linear().fixed_element_dims(), std::vector<size_t>{2});
  EXPECT_EQ(ElementType::quadratic().fixed_element_dims(), std::vector<size_t>{3});
  EXPECT_FALSE(ElementType::scalar(Dtype::F64).fixed_element_dims().has_value());
  EXPECT_FALSE(ElementType::piecewise_linear().fixed_element_dims().has_value());
}

TEST(ElementType, ValidateElementDims) {
  struct Case {
    ElementType et;
    std::vector<size_t> dims;
    const char* error;  // nullptr: passes
  };
  // A piecewise-linear row is 1 + 2*points wide, so any odd width is allowed (1 is zero points, 5
  // is two) and even widths are not. A step row is 2*points wide, or 1 when every step is empty,
  // so 1 and 4 pass while 0 and 3 fail. Scalars accept any trailing dims.
  const Case cases[] = {
      {ElementType::scalar(Dtype::U8), {}, nullptr},
      {ElementType::scalar(Dtype::U8), {7, 2}, nullptr},
      {ElementType::linear(), {2}, nullptr},
      {ElementType::linear(), {}, "element_type linear_function requires per-step element dims [2], got []"},
      {ElementType::quadratic(), {3, 1},
       "element_type quadratic_function requires per-step element dims [3], got [3, 1]"},
      {ElementType::piecewise_linear(), {5}, nullptr},
      {ElementType::piecewise_linear(), {1}, nullptr},
      {ElementType::piecewise_linear(), {4},
       "element_type piecewise_linear cannot have row width 4: a row holds 1 + 2*points values, so the width is odd"},
      {ElementType::piecewise_linear(), {},
       "element_type piecewise_linear requires exactly one per-step element dim (the row width), got []"},
      {ElementType::piecewise_step(), {0},
       "element_type piecewise_step requires a row width of at least 1 (the leading count), got 0"},
      {ElementType::piecewise_step(), {1}, nullptr},
      {ElementType::piecewise_step(), {4}, nullptr},
      {ElementType::piecewise_step(), {3},
       "element_type piecewise_step cannot have row width 3: a row holds 2*points values, or 1 when every timestep "
       "is empty"},
      {ElementType::piecewise_step(), {2, 2},
       "element_type piecewise_step requires exactly one per-step element dim (the row width), got [2, 2]"},
  };
  for (const auto& c : cases) {
    auto st = c.et.validate_element_dims(c.dims);
    if (c.error == nullptr) {
      VELLUMAR_EXPECT_OK(st) << c.et << " " << shape_text(c.dims);
    } else {
      EXPECT_EQ(invalid_text(st), c.error);
    }
  }
}

TEST(ElementType, ValidateArrayChecksDtypeThenShape) {
  const auto t2 = ElementType::tuple(2, Dtype::F64);
  // With 1 leading dim, [10, 2] leaves element dims [2], which matches the 2-tuple.
  VELLUMAR_EXPECT_OK(t2.validate_array(zeros(Dtype::F64, {10, 2}), 1));
  EXPECT_EQ(invalid_text(t2.validate_array(zeros(Dtype::F64, {10, 3}), 1)),
            "element_type tuple(2,f64) requires per-step element dims [2], got [3]");
  EXPECT_EQ(invalid_text(t2.validate_array(zeros(Dtype::F32, {10, 2}), 1)),
            "element_type tuple(2,f64) stores f64 values, but the array's dtype is f32");
  EXPECT_EQ(invalid_text(ElementType::linear().validate_array(zeros(Dtype::I64, {10, 2}), 1)),
            "element_type linear_function stores f64 values, but the array's dtype is i64");

  const auto f64 = ElementType::scalar(Dtype::F64);
  VELLUMAR_EXPECT_OK(f64.validate_array(zeros(Dtype::F64, {10, 4}), 1));
  // A scalar shape has no leading dims at all, and [4, 2] has only 2 of the 3 asked for.
  EXPECT_EQ(invalid_text(f64.validate_array(zeros(Dtype::F64, {}), 1)),
            "shape [] has fewer than the 1 leading dims its time-series type requires");
  EXPECT_EQ(invalid_text(f64.validate_array(zeros(Dtype::F64, {4, 2}), 3)),
            "shape [4, 2] has fewer than the 3 leading dims its time-series type requires");
  // The dtype is checked before the shape.
  EXPECT_EQ(invalid_text(f64.validate_array(zeros(Dtype::I8, {}), 1)),
            "element_type f64 stores f64 values, but the array's dtype is i8");
}

TEST(ElementType, PiecewiseLinearRowsMustFitTheirCounts) {
  const auto pl = ElementType::piecewise_linear();
  // Row 0 declares 2 points and fills all 5 slots; row 1 declares 0.
  VELLUMAR_EXPECT_OK(pl.validate_array(f64_array({2, 0, 1, 5, 6, 0, 0, 0, 0, 0}, {2, 5}), 1));
  // 3 points need 1 + 2*3 = 7 slots, more than the width of 5.
  EXPECT_EQ(invalid_text(pl.validate_array(f64_array({2, 0, 1, 5, 6, 3, 0, 0, 0, 0}, {2, 5}), 1)),
            "element_type piecewise_linear: row 1 declares 3 points, which needs 7 slots but the row width is 5");
  EXPECT_EQ(invalid_text(pl.validate_array(f64_array({1.5, 0, 0, 0, 0}, {1, 5}), 1)),
            "element_type piecewise_linear: row 0 leading count is 1.5, which is not a non-negative whole number");
  // The width check comes before any row is read, so an all-zero array of width 4 fails on its
  // width.
  EXPECT_EQ(invalid_text(pl.validate_array(zeros(Dtype::F64, {3, 4}), 1)),
            "element_type piecewise_linear cannot have row width 4: a row holds 1 + 2*points values, so the width "
            "is odd");
  // Negative zero counts as zero points.
  VELLUMAR_EXPECT_OK(pl.validate_array(f64_array({-0.0}, {1, 1}), 1));
}

TEST(ElementType, PiecewiseLeadingCountTexts) {
  const auto pl = ElementType::piecewise_linear();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    double count;
    const char* shown;
  };
  // In shape [2, 3] the value at index 3 is row 1's count, while row 0's count of 0 is valid; the
  // count is written as -1, NaN, inf, -inf or plain decimals with no exponent.
  const Case cases[] = {{-1.0, "-1"}, {nan, "NaN"}, {inf, "inf"}, {-inf, "-inf"}, {0.1, "0.1"}, {2.5e-7, "0.00000025"}};
  for (const auto& c : cases) {
    EXPECT_EQ(invalid_text(pl.validate_array(f64_array({0, 0, 0, c.count, 0, 0}, {2, 3}), 1)),
              std::string("element_type piecewise_linear: row 1 leading count is ") + c.shown +
                  ", which is not a non-negative whole number");
  }
  // Huge counts cannot be multiplied out; the need is described instead of overflowing.
  const std::string huge = invalid_text(pl.validate_array(f64_array({9223372036854775808.0, 0, 0}, {1, 3}), 1));
  EXPECT_EQ(huge.rfind("element_type piecewise_linear: row 0 declares 9223372036854775808 points, which needs more "
                       "than the largest size this platform can hold",
                       0),
            0u)
      << huge;
  EXPECT_NE(huge.find(" slots but the row width is 3"), std::string::npos) << huge;
  // 1e20 is written out in full digits.
  const std::string big = invalid_text(pl.validate_array(f64_array({1e20, 0, 0}, {1, 3}), 1));
  EXPECT_NE(big.find("declares 100000000000000000000 points"), std::string::npos) << big;
  // Just below 2^63 the need still fits in 64 bits and is written as a number.
  EXPECT_EQ(invalid_text(pl.validate_array(f64_array({4611686018427387904.0, 0, 0}, {1, 3}), 1)),
            "element_type piecewise_linear: row 0 declares 4611686018427387904 points, which needs "
            "9223372036854775809 slots but the row width is 3");
}

TEST(ElementType, PiecewiseStepRowsMustFitTheirCounts) {
  const auto ps = ElementType::piecewise_step();
  VELLUMAR_EXPECT_OK(ps.validate_array(f64_array({0, 0, 0}, {3, 1}), 1));
  // A count of 1 point needs 2 slots, but the width is 1.
  EXPECT_EQ(invalid_text(ps.validate_array(f64_array({0, 1}, {2, 1}), 1)),
            "element_type piecewise_step: row 1 declares 1 points, which needs 2 slots but the row width is 1");
  VELLUMAR_EXPECT_OK(ps.validate_array(f64_array({2, 0, 1, 5}, {1, 4}), 1));
  // The first row of width 4 holds 2 points exactly; the second declares 3, needing 6.
  EXPECT_EQ(invalid_text(ps.validate_array(f64_array({2, 0, 1, 5, 3, 0, 0, 0}, {2, 4}), 1)),
            "element_type piecewise_step: row 1 declares 3 points, which needs 6 slots but the row width is 4");
  EXPECT_EQ(invalid_text(ps.validate_array(zeros(Dtype::F64, {2, 3}), 1)),
            "element_type piecewise_step cannot have row width 3: a row holds 2*points values, or 1 when every "
            "timestep is empty");
  // Rows are counted across all leading dims (a forecast's [H, count] here).
  EXPECT_EQ(invalid_text(ps.validate_array(f64_array({0, 0, 0, 0, 0, 0, 0.5, 0}, {2, 2, 2}), 2)),
            "element_type piecewise_step: row 3 leading count is 0.5, which is not a non-negative whole number");
}

TEST(ElementType, EmptyArrayWithHugeWidthHasNoRows) {
  const size_t huge = size_t{1} << 62;
  // Zero rows mean zero bytes, so create accepts even a width of 2^62 + 1; being odd, it passes
  // the width check, and with no rows no count is read.
  auto a = TypedArray::create(Dtype::F64, {0, huge + 1}, {});
  VELLUMAR_ASSERT_OK(a);
  VELLUMAR_EXPECT_OK(ElementType::piecewise_linear().validate_array(*a, 1));
}

}  // namespace
}  // namespace vellumar
