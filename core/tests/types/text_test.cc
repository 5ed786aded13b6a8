/*
 * Checks the text helpers used to build messages: quoted_text escaping, shape_text for dimension
 * lists, float_text for shortest positional numbers and trim_white_space for Unicode blanks. Each
 * test runs a table of inputs and expected outputs through one helper.
 */
#include "vellumar/text.h"

#include <gtest/gtest.h>

#include <charconv>
#include <cmath>
#include <limits>

namespace vellumar {
namespace {

TEST(Text, QuotedTextEscapesQuotesBackslashesAndControls) {
  struct Case {
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"x", "\"x\""},
      {"", "\"\""},
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {"tab\there\nnl\rcr", "\"tab\\there\\nnl\\rcr\""},
      {std::string("a\x01\x7f\0b", 5), "\"a\\u{1}\\u{7f}\\0b\""},
      {"\x1b[31m", "\"\\u{1b}[31m\""},
      {"caf\xc3\xa9", "\"caf\xc3\xa9\""},
  };
  for (const auto& c : cases) EXPECT_EQ(quoted_text(c.in), c.out) << c.out;
}

TEST(Text, ShapeText) {
  EXPECT_EQ(shape_text({}), "[]");
  EXPECT_EQ(shape_text({7}), "[7]");
  EXPECT_EQ(shape_text({3, 2}), "[3, 2]");
  // The largest size_t is printed in full, with no separators or scientific notation.
  EXPECT_EQ(shape_text({std::numeric_limits<size_t>::max(), 0}), "[18446744073709551615, 0]");
}

TEST(Text, FloatTextIsShortestAndPositional) {
  struct Case {
    double in;
    std::string out;
  };
  // Output never uses exponent notation: 1e21 and 1e-7 are written with all their digits. A NaN
  // prints as NaN whatever its sign, while infinities keep theirs.
  const Case cases[] = {
      {1.5, "1.5"},
      {-1.0, "-1"},
      {-0.0, "-0"},
      {0.1, "0.1"},
      {1e21, "1000000000000000000000"},
      {1e-7, "0.0000001"},
      {std::numeric_limits<double>::quiet_NaN(), "NaN"},
      {-std::numeric_limits<double>::quiet_NaN(), "NaN"},
      {std::numeric_limits<double>::infinity(), "inf"},
      {-std::numeric_limits<double>::infinity(), "-inf"},
  };
  for (const auto& c : cases) EXPECT_EQ(float_text(c.in), c.out) << c.out;
  // The longest fixed form, the smallest subnormal, fits and reads back.
  const double tiny = std::numeric_limits<double>::denorm_min();
  const std::string text = float_text(tiny);
  double back = 0;
  // Reading the text back with from_chars and comparing exactly shows that the printed digits
  // identify the same double.
  std::from_chars(text.data(), text.data() + text.size(), back);
  EXPECT_EQ(back, tiny);
}

TEST(Text, TrimWhiteSpaceTakesUnicodeSpacesAtBothEnds) {
  struct Case {
    std::string in;
    std::string out;
  };
  // Trimming removes ASCII blanks, including vertical tab and form feed, and Unicode spaces from
  // both ends only.
  const Case cases[] = {
      {"", ""},
      {"   ", ""},
      {" \t\n\v\f\rx\r\n", "x"},
      {"\xc2\xa0x\xe2\x80\x83", "x"},          // no-break space, em space
      {"\xe3\x80\x80x y\xc2\x85", "x y"},      // ideographic space, NEL; inner blank kept
      {"\xe2\x80\x8bx", "\xe2\x80\x8bx"},      // zero-width space is not white space
      {"x\xc3\xa9", "x\xc3\xa9"},              // a multi-byte letter at the end stays
      {"\xc2", "\xc2"},                        // a truncated sequence stops the trimming
  };
  for (const auto& c : cases) EXPECT_EQ(trim_white_space(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace vellumar
