/*
 * Checks ISO-8601 period parsing, canonical printing and arithmetic on Period, which holds either
 * a signed month count or a signed fixed length built from milliseconds. Each parse case is read,
 * compared with the expected value, printed canonically and then read again, so printing and
 * parsing must stay inverse for every tested value. Refusal tests go through parse_error, which
 * also requires the InvalidParameter kind. The later tests cover positivity, truncation of
 * sub-millisecond parts, ordering across kinds and how many times one period fits into another.
 */
#include "vellumar/types/period.h"

#include <gtest/gtest.h>

#include "support/assert_ok.h"

namespace vellumar {
namespace {

// Returns the parsed period, or a default period after recording a failure, so one bad case fails
// its expectation without stopping the loop over the remaining cases.
Period parse_ok(const std::string& text) {
  Result<Period> r = Period::from_iso8601(text);
  VELLUMAR_EXPECT_OK(r) << text;
  return r.value_or(Period());
}

// Returns the error text of a refused parse. If the text wrongly parses, the failure shows what it
// became through debug(), and an empty string is returned so the caller's text comparison fails as
// well.
std::string parse_error(const std::string& text) {
  Result<Period> r = Period::from_iso8601(text);
  EXPECT_FALSE(r.ok()) << text << " parsed as " << (r.ok() ? r->debug() : "");
  if (r.ok()) return {};
  VELLUMAR_EXPECT_ERROR_KIND(ErrorKind::InvalidParameter, r);
  return r.error().text();
}

TEST(Period, ParsesAndPrintsCanonically) {
  struct Case {
    const char* text;
    Period value;
    const char* canonical;
  };
  // Each case gives the input, the value it must parse to and its canonical text. Weeks fold into
  // days, and months fold into years when the count divides by 12. Fixed lengths print largest
  // unit first, e.g. PT36H is 129'600'000 ms, which prints as P1DT12H. Zero months prints P0M, a
  // zero fixed length prints PT0S, and a negative zero loses its sign. The last case sums to
  // 86'400'000 + 3'600'000 + 60'000 + 1'100 = 90'061'100 ms.
  const Case cases[] = {
      {"PT1H", Period::fixed_millis(3'600'000), "PT1H"},
      {"P1W", Period::fixed_millis(604'800'000), "P7D"},
      {"P1Y", Period::months(12), "P1Y"},
      {"P12M", Period::months(12), "P1Y"},
      {"P0Y", Period::months(0), "P0M"},
      {"-P18M", Period::months(-18), "-P18M"},
      {"-P2Y", Period::months(-24), "-P2Y"},
      {"PT1h", Period::fixed_millis(3'600'000), "PT1H"},
      {"P1dT1h", Period::fixed_millis(25 * 3'600'000), "P1DT1H"},
      {"-PT90M", Period::fixed_millis(-90 * 60'000), "-PT1H30M"},
      {"PT0.5S", Period::fixed_millis(500), "PT0.5S"},
      {"PT0.05S", Period::fixed_millis(50), "PT0.05S"},
      {"PT2.001S", Period::fixed_millis(2001), "PT2.001S"},
      {"PT0S", Period::fixed_millis(0), "PT0S"},
      {"P0D", Period::fixed_millis(0), "PT0S"},
      {"-PT0S", Period::fixed_millis(0), "PT0S"},
      {"PT36H", Period::fixed_millis(36 * 3'600'000), "P1DT12H"},
      {"P1D2D", Period::fixed_millis(3 * 86'400'000), "P3D"},
      {"PT30M1H", Period::fixed_millis(90 * 60'000), "PT1H30M"},
      {"P1DT", Period::fixed_millis(86'400'000), "P1D"},
      {"P1MT", Period::months(1), "P1M"},
      {"  PT1H\n", Period::fixed_millis(3'600'000), "PT1H"},
      {"\xC2\xA0PT1H\xE3\x80\x80", Period::fixed_millis(3'600'000), "PT1H"},  // NBSP, ideographic space
      {"P1DT1H1M1.1S", Period::fixed_millis(90'061'100), "P1DT1H1M1.1S"},
  };
  for (const Case& c : cases) {
    const Period p = parse_ok(c.text);
    EXPECT_EQ(p, c.value) << c.text;
    EXPECT_EQ(p.to_iso8601(), c.canonical) << c.text;
    // Re-parsing the canonical text means every canonical spelling must itself be accepted by the
    // parser.
    EXPECT_EQ(parse_ok(p.to_iso8601()), p) << c.text;
  }
}

TEST(Period, CanonicalTextReadsBack) {
  // The values sit a millisecond either side of the second, minute, hour and day boundaries, and
  // also include INT64_MAX and INT64_MIN + 1.
  const int64_t values[] = {1, 999, 1000, 59'999, 60'000, 3'599'999, 86'399'999, 86'400'001, 1234567890123,
                            -1, -86'400'001, INT64_MAX, INT64_MIN + 1};
  for (int64_t ms : values) {
    const Period p = Period::fixed_millis(ms);
    EXPECT_EQ(parse_ok(p.to_iso8601()), p) << ms << " " << p.to_iso8601();
  }
  // The month counts cover both int32 extremes and the multiples of 12 that print as years.
  for (int32_t m : {0, 1, 11, 12, 13, 24, -1, -12, INT32_MAX, INT32_MIN}) {
    EXPECT_EQ(parse_ok(Period::months(m).to_iso8601()), Period::months(m)) << m;
  }
}

TEST(Period, GrammarRefusals) {
  // Refusals include a lowercase leading p, any sign other than a single leading minus, a
  // lowercase t, fractions on units other than seconds, more than three decimals, signs inside the
  // body and misplaced units. Overflow is refused too: P178956971Y is 2'147'483'652 months, just
  // over INT32_MAX, and PT9223372036854775.808S is one millisecond past INT64_MAX.
  const char* invalid[] = {
      "",      "P",      "PT",       "-P",     "-",       "p1D",     "+PT1H",   "--PT1H",   "P1dt1h",
      "P1.5D", "PT1.5H", "PT1.5M",   "PT1.2345S", "PT1.S", "PT.5S",   "PT1..5S", "P1",      "PD",
      "P1S",   "PT1D",   "PT1Y",     "P 1D",   "P-1D",    "P1D T1H", "P1\xC3\xA9", "P1D\x01",
      "P9223372036854775808D",       "PT9223372036854775807H",     "P2147483648M",  "P178956971Y",
      "PT9223372036854775.808S",     "-P2147483649M",
  };
  for (const char* text : invalid) {
    const std::string msg = parse_error(text);
    // Every generic refusal starts with the same prefix; rfind at position 0 acts as a starts-with
    // test.
    EXPECT_EQ(msg.rfind("invalid ISO-8601 period '", 0), 0u) << text << ": " << msg;
  }
  // The message quotes the trimmed input, not the raw text with its surrounding blanks.
  EXPECT_EQ(parse_error("  P1x "), "invalid ISO-8601 period 'P1x'");
  // Calendar and fixed units cannot share one period, and P0MT0S shows that the rule applies even
  // when both parts are zero.
  EXPECT_EQ(parse_error("P1M1D"), "ISO-8601 period 'P1M1D' mixes calendar (Y/M) and fixed (D/H/M/S) units");
  EXPECT_EQ(parse_error("P0MT0S"), "ISO-8601 period 'P0MT0S' mixes calendar (Y/M) and fixed (D/H/M/S) units");
  // The month total may exceed 32 bits in the middle as long as the result fits.
  EXPECT_EQ(parse_ok("-P2147483648M"), Period::months(INT32_MIN));
}

TEST(Period, ParseComponents) {
  using Pairs = std::vector<std::pair<std::string, char>>;
  // parse_components takes text without the leading P. Empty input gives no pairs, units come back
  // uppercased, and each number is kept as its original text.
  EXPECT_EQ(parse_components(""), Pairs{});
  EXPECT_EQ(parse_components("1y2.5s"), (Pairs{{"1", 'Y'}, {"2.5", 'S'}}));
  // A number with no unit, a unit with no number, a stray character after the last unit and a
  // non-ASCII byte each yield an empty result.
  EXPECT_FALSE(parse_components("1"));
  EXPECT_FALSE(parse_components("D"));
  EXPECT_FALSE(parse_components("1D-"));
  EXPECT_FALSE(parse_components("1\xC3\xA9"));
}

TEST(Period, IsPositive) {
  EXPECT_FALSE(Period::months(0).is_positive());
  EXPECT_FALSE(Period::months(-1).is_positive());
  EXPECT_FALSE(parse_ok("PT0S").is_positive());
  EXPECT_FALSE(parse_ok("-PT1H").is_positive());
  EXPECT_TRUE(parse_ok("P1M").is_positive());
  EXPECT_TRUE(parse_ok("PT0.001S").is_positive());
  // A sub-millisecond remainder cannot be stored, so such a period is not a usable step.
  EXPECT_FALSE(Period::fixed(0, 1'500'000)->is_positive());
  // A nanosecond count just under one millisecond is not positive either, while one whole second
  // is.
  EXPECT_FALSE(Period::fixed(0, 999'999)->is_positive());
  EXPECT_TRUE(Period::fixed(1, 0)->is_positive());
}

TEST(Period, WholeMillisRoundTowardZero) {
  // whole_millis truncates toward zero, so 1'500'000 ns gives 1 and its negation gives -1.
  EXPECT_EQ(Period::fixed(0, 1'500'000)->whole_millis(), 1);
  EXPECT_EQ(Period::fixed(0, -1'500'000)->whole_millis(), -1);
  // -1 s plus 500'500'000 ns is -0.4995 s, which truncates to -499 rather than -500.
  EXPECT_EQ(Period::fixed(-1, 500'500'000)->whole_millis(), -499);
  // Printing uses the truncated millisecond value, so -1.5 ms prints as -PT0.001S.
  EXPECT_EQ(Period::fixed(0, -1'500'000)->to_iso8601(), "-PT0.001S");
  // A seconds count too large for the millisecond range is refused.
  EXPECT_FALSE(Period::fixed(INT64_MAX, 0));
  // A months period has no fixed length and reports zero milliseconds.
  EXPECT_EQ(Period::months(3).whole_millis(), 0);
}

TEST(Period, EqualityIsWithinAKind) {
  // Equality never crosses kinds: 30 days is not one month, and the two zeros differ.
  EXPECT_NE(Period::fixed_millis(30LL * 86'400'000), Period::months(1));
  EXPECT_NE(Period::fixed_millis(0), Period::months(0));
  // The largest fixed value still sorts before a negative month count, so kind outweighs magnitude
  // in the ordering.
  EXPECT_LT(Period::fixed_millis(INT64_MAX), Period::months(-5));
  EXPECT_LT(Period::fixed_millis(-1), Period::fixed_millis(0));
  EXPECT_EQ(Period::months(1).debug(), "Months(1)");
  // debug() writes fixed lengths in whole or decimal seconds rather than the canonical D/H/M/S
  // form, and a default Period is a zero fixed length.
  EXPECT_EQ(Period::fixed_millis(3'600'000).debug(), "Fixed(PT3600S)");
  EXPECT_EQ(Period::fixed_millis(-1500).debug(), "Fixed(-PT1.5S)");
  EXPECT_EQ(Period().debug(), "Fixed(P0D)");
}

TEST(Period, DivideInto) {
  // p.divide_into(q) returns how many p fit in q: 24 hours in a day, 12 months in a year.
  EXPECT_EQ(parse_ok("PT1H").divide_into(parse_ok("P1D")).value_or(0), 24u);
  EXPECT_EQ(parse_ok("P1M").divide_into(parse_ok("P1Y")).value_or(0), 12u);
  EXPECT_EQ(parse_ok("PT1H").divide_into(parse_ok("PT1H")).value_or(0), 1u);

  struct Case {
    const char* p;
    const char* q;
    const char* message;
  };
  // The refused cases are a non-integral ratio (90 minutes over one hour is 1.5), mixed kinds, a
  // zero or negative divisor, and a zero or negative dividend. Twelve months over five is refused
  // as well.
  const Case refusals[] = {
      {"PT1H", "PT90M", "PT1H30M is not a positive integer multiple of PT1H"},
      {"P1M", "PT1H", "cannot combine periods of different kinds: P1M and PT1H"},
      {"PT0S", "PT1H", "period must be strictly positive"},
      {"-P1M", "P1Y", "period must be strictly positive"},
      {"PT1H", "PT0S", "PT0S is not a positive integer multiple of PT1H"},
      {"PT1H", "-P1D", "-P1D is not a positive integer multiple of PT1H"},
      {"P5M", "P1Y", "P1Y is not a positive integer multiple of P5M"},
  };
  for (const Case& c : refusals) {
    Result<uint64_t> r = parse_ok(c.p).divide_into(parse_ok(c.q));
    ASSERT_FALSE(r.ok()) << c.p << " into " << c.q;
    VELLUMAR_EXPECT_ERROR_KIND(ErrorKind::InvalidParameter, r);
    EXPECT_EQ(r.error().text(), c.message);
  }
}

}  // namespace
}  // namespace vellumar
