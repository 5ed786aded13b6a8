/*
 * Tests for parse_semver, the ordering of SemVer, and check_format_version. parse_semver takes
 * exactly three dot-separated unsigned decimals that fit in 64 bits, and it allows a leading plus
 * and leading zeros. check_format_version compares the text itself against DATA_FORMAT_VERSION, so
 * a string that parses to the same SemVer can still be refused.
 */
#include "vellumar/version.h"

#include <gtest/gtest.h>

#include "support/assert_ok.h"

namespace vellumar {
namespace {

TEST(ParseSemver, AcceptsThreeUnsignedDecimals) {
  struct Case {
    const char* text;
    SemVer want;
  };
  // 18446744073709551615 is the largest value a uint64_t can hold, so it is the biggest part
  // accepted.
  const Case cases[] = {{"0.19.0", {0, 19, 0}},
                        {"1.2.3", {1, 2, 3}},
                        {"+1.+2.+3", {1, 2, 3}},
                        {"0.19.00", {0, 19, 0}},
                        {"1.2.18446744073709551615", {1, 2, 18446744073709551615ULL}}};
  for (const auto& c : cases) {
    auto v = parse_semver(c.text);
    ASSERT_TRUE(v.has_value()) << c.text;
    EXPECT_EQ(*v, c.want) << c.text;
  }
}

TEST(ParseSemver, RefusesEverythingElse) {
  // One more than the uint64 maximum is refused, as are a sign without digits, a hex part,
  // surrounding spaces, a suffix, and too few or too many parts.
  for (const char* bad : {"1.2", "1.2.3.4", "1..3", "1.2.3-rc1", " 1.2.3", "1.2.3 ", "-1.2.3", "1.2.18446744073709551616",
                          "", "..", "+.1.2", "1.-.2", "1.2.+", "1.2.3.", "a.b.c", "unspecified", "1.2.0x3"}) {
    EXPECT_FALSE(parse_semver(bad).has_value()) << bad;
  }
}

TEST(SemVer, OrdersMajorFirst) {
  // SemVer compares major first, then minor, then patch, so 0.99.99 is less than 1.0.0.
  EXPECT_LT((SemVer{0, 19, 0}), (SemVer{0, 20, 0}));
  EXPECT_LT((SemVer{0, 99, 99}), (SemVer{1, 0, 0}));
  EXPECT_LT((SemVer{1, 2, 3}), (SemVer{1, 2, 4}));
}

TEST(FormatCompatibility, OnlyTheExactCurrentTextIsReadable) {
  EXPECT_EQ(DATA_FORMAT_VERSION, "0.19.0");
  auto ok = check_format_version("0.19.0");
  VELLUMAR_ASSERT_OK(ok);
  EXPECT_EQ(*ok, FormatCompatibility::Current);
  // "0.19.00" and "+0.19.0" parse to 0.19.0 yet are refused here, because only the exact current
  // text counts.
  for (const char* bad : {"0.18.0", "0.20.0", "0.19.1", "0.19.00", "+0.19.0", "unspecified", "", "1.0.0"}) {
    auto r = check_format_version(bad);
    ASSERT_FALSE(r.ok()) << bad;
    VELLUMAR_EXPECT_ERROR_KIND(ErrorKind::IncompatibleFormat, r);
    // The error keeps the refused text as given, alongside the text this build expects.
    EXPECT_EQ(r.error().found_text(), bad);
    EXPECT_EQ(r.error().expected_text(), "0.19.0");
  }
  EXPECT_EQ(check_format_version("unspecified").error().message(),
            "store was written in on-disk format unspecified, but this build reads 0.19.0; the formats are "
            "incompatible and no in-place upgrade is available");
}

}  // namespace
}  // namespace vellumar
