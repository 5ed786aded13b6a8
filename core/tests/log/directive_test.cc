/*
 * Checks how log filter directives are parsed, down to the exact error texts. Single pieces go
 * through parse_directive. Comma-separated lists go through the strict parse_directives, which
 * stops at the first bad piece, or the lossy parse_directives_lossy, which reports each bad piece
 * to a callback and keeps the rest. Small helpers build whole expected Directive values from a
 * target, an optional span selector and a level, so each case compares a full structure. The last
 * test shows that the lossy filter parse uses its default directive only when no piece survives,
 * while the strict filter parse has no default.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/assert_ok.h"

#include "vellumar/log/filter.h"

namespace vellumar::log {
namespace {

// The message for any structural fault, as opposed to a bad level or field filter. Errors are
// compared as whole strings, so any change to the parser's wording must be matched here.
const std::string kInvalid = "invalid filter directive";
// The level error lists the accepted names and the range 0-5. A "6", an empty level and a doubled
// "=" all produce this same text, as the rejection cases show.
const std::string kBadLevel =
    "error parsing level filter: expected one of \"off\", \"error\", \"warn\", \"info\", \"debug\", \"trace\", "
    "or a number 0-5";

// An empty target string makes the directive apply to every target.
Directive level_only(Level level) { return Directive{"", std::nullopt, level}; }
Directive for_target(std::string target, Level level) { return Directive{std::move(target), std::nullopt, level}; }
// Each field filter in the cases is a name, an optional value and a flag that is true only for a
// quoted value. For example, path="a,b]=c" becomes {"path", "a,b]=c", true}.
Directive in_span(std::string target, SpanSelector span, Level level) {
  return Directive{std::move(target), std::move(span), level};
}

TEST(ParseDirective, AcceptsEveryDocumentedForm) {
  struct Case {
    std::string text;
    Directive expected;
  };
  // Numbers run opposite to severity: 5 is Trace and 0 is Off. The "infos" case shows that a level
  // name must match the whole word to be read as a level.
  const Case cases[] = {
      // Level names in any case and the numbers, which count verbosity upwards.
      {"trace", level_only(Level::Trace)},
      {"DEBUG", level_only(Level::Debug)},
      {"Info", level_only(Level::Info)},
      {"wArN", level_only(Level::Warn)},
      {"error", level_only(Level::Error)},
      {"OFF", level_only(Level::Off)},
      {"5", level_only(Level::Trace)},
      {"4", level_only(Level::Debug)},
      {"3", level_only(Level::Info)},
      {"2", level_only(Level::Warn)},
      {"1", level_only(Level::Error)},
      {"0", level_only(Level::Off)},
      {"  info\t", level_only(Level::Info)},
      // A word that is no level name is a target; alone it enables every level.
      {"vellumar_core", for_target("vellumar_core", Level::Trace)},
      {"vellumar_core::store=warn", for_target("vellumar_core::store", Level::Warn)},
      {"vellumar_core=2", for_target("vellumar_core", Level::Warn)},
      {"vellumar_core=Off", for_target("vellumar_core", Level::Off)},
      {"infos", for_target("infos", Level::Trace)},
      // Span selectors, with and without a target and field filters.
      {"vellumar_core::store[add]=debug", in_span("vellumar_core::store", {"add", {}}, Level::Debug)},
      {"[add]=info", in_span("", {"add", {}}, Level::Info)},
      {"x[add]", in_span("x", {"add", {}}, Level::Trace)},
      {"[add{id=3}]=trace", in_span("", {"add", {{"id", "3", false}}}, Level::Trace)},
      {"[{owner}]=warn", in_span("", {"", {{"owner", std::nullopt, false}}}, Level::Warn)},
      {R"(x[s{path="a,b]=c", flag, n = 1}]=debug)",
       in_span("x", {"s", {{"path", "a,b]=c", true}, {"flag", std::nullopt, false}, {"n", "1", false}}},
               Level::Debug)},
      {R"([s{q="say \"hi\""}]=5)", in_span("", {"s", {{"q", "say \"hi\"", true}}}, Level::Trace)},
  };
  // The test checks both that the parse succeeds and that the whole Directive is equal, so a wrong
  // quoted flag or a wrong target fails it.
  for (const Case& c : cases) {
    auto parsed = parse_directive(c.text);
    VELLUMAR_ASSERT_OK(parsed) << c.text;
    EXPECT_EQ(*parsed, c.expected) << c.text;
  }
}

TEST(ParseDirective, RejectsMalformedPiecesWithTheirMessages) {
  struct Case {
    std::string text;
    std::string error;
  };
  // The field-filter errors quote the offending name or piece in backticks, and that text is part
  // of what is compared.
  const Case cases[] = {
      {"", kInvalid},
      {"=debug", kInvalid},
      {"two words", kInvalid},
      {"a/b=info", kInvalid},
      {"a[add", kInvalid},
      {"a[add=debug", kInvalid},
      {"a[add]x=debug", kInvalid},
      {"a]=debug", kInvalid},
      {"[]=debug", kInvalid},
      {"a[s{x=1]=debug", kInvalid},
      {"vellumar_core=bogus", kBadLevel},
      {"vellumar_core=6", kBadLevel},
      {"vellumar_core=", kBadLevel},
      {"vellumar_core==debug", kBadLevel},
      {"[add]=verbose", kBadLevel},
      {"a[s{}]=debug", "invalid field filter: empty field filter"},
      {"a[s{x=1,}]=debug", "invalid field filter: empty field filter"},
      {"a[s{=1}]=debug", "invalid field filter: missing field name in `=1`"},
      {"a[s{x y}]=debug", "invalid field filter: invalid field name `x y`"},
      {"a[s{x=}]=debug", "invalid field filter: missing value for field `x`"},
      {"a[s{x=a b}]=debug", "invalid field filter: invalid value for field `x`"},
      // Stray selector punctuation is not taken as part of a bare value.
      {"a[s{x=1}}]=debug", "invalid field filter: invalid value for field `x`"},
      {"a[s{x=]}]=debug", "invalid field filter: invalid value for field `x`"},
      {"a[s{x=a=b}]=debug", "invalid field filter: invalid value for field `x`"},
      // An unclosed quote runs to the end of the piece, so the selector never closes.
      {R"(a[s{x="open}]=debug)", kInvalid},
      {R"(a[s{x="v"w}]=debug)", "invalid field filter: unexpected text after the string value of field `x`"},
      // The field filter is read before the level, so its error is the one reported.
      {"a[s{=1}]=bogus", "invalid field filter: missing field name in `=1`"},
  };
  for (const Case& c : cases) {
    auto parsed = parse_directive(c.text);
    ASSERT_FALSE(parsed.ok()) << c.text;
    EXPECT_EQ(parsed.error(), c.error) << c.text;
  }
}

TEST(ParseDirectives, StrictParseSplitsAtCommasAndFailsOnTheFirstBadPiece) {
  auto two = parse_directives(" warn , vellumar_core=trace ");
  VELLUMAR_ASSERT_OK(two);
  EXPECT_EQ(*two, (std::vector<Directive>{level_only(Level::Warn), for_target("vellumar_core", Level::Trace)}));

  // Empty pieces between commas are skipped, so input made only of commas gives an empty list
  // rather than an error.
  for (const char* empty : {"", ",", ",,,"}) {
    auto none = parse_directives(empty);
    VELLUMAR_ASSERT_OK(none) << empty;
    EXPECT_TRUE(none->empty()) << empty;
  }

  // Only the first failing piece is reported. "a=bogus" fails with the level message before "b c"
  // can fail with the generic one.
  auto bad = parse_directives("warn,a=bogus,b c");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error(), kBadLevel);

  // A piece of whitespace alone is not empty, so it is parsed, and fails.
  auto blank = parse_directives("warn, ,info");
  ASSERT_FALSE(blank.ok());
  EXPECT_EQ(blank.error(), kInvalid);
}

// Splitting must follow the brackets. The comma between x=1 and y=2 stays inside the selector,
// while the comma before warn separates two directives.
TEST(ParseDirectives, CommasInsideASpanSelectorSeparateFieldFilters) {
  auto parsed = parse_directives("a[s{x=1,y=2}]=debug,warn");
  VELLUMAR_ASSERT_OK(parsed);
  EXPECT_EQ(*parsed, (std::vector<Directive>{in_span("a", {"s", {{"x", "1", false}, {"y", "2", false}}}, Level::Debug),
                                              level_only(Level::Warn)}));
}

// Two bad pieces give two report lines, in input order, each ending in a newline. The empty piece
// from ",," is neither kept nor reported.
TEST(ParseDirectives, LossyParseReportsEachBadPieceAndKeepsTheRest) {
  std::string report;
  auto directives = parse_directives_lossy("warn,  vellumar_core=bogus ,x[s{=1}]=debug,,info",
                                           [&](std::string_view line) { report += line; });
  EXPECT_EQ(directives, (std::vector<Directive>{level_only(Level::Warn), level_only(Level::Info)}));
  EXPECT_EQ(report, "ignoring `vellumar_core=bogus`: " + kBadLevel +
                        "\n"
                        "ignoring `x[s{=1}]=debug`: invalid field filter: missing field name in `=1`\n");
}

// With no closing bracket, the comma after x=1 ends the piece. Only "a[s{x=1" is lost, and warn
// and b=debug still parse.
TEST(ParseDirectives, AnUnclosedBracketDoesNotSwallowTheDirectivesAfterIt) {
  std::string report;
  auto directives = parse_directives_lossy("a[s{x=1,warn,b=debug", [&](std::string_view line) { report += line; });
  EXPECT_EQ(directives, (std::vector<Directive>{level_only(Level::Warn), for_target("b", Level::Debug)}));
  EXPECT_EQ(report, "ignoring `a[s{x=1`: invalid filter directive\n");
}

// None of these texts yields a directive, whether it is empty, blank or made only of bad pieces.
// The filter therefore holds just the default, which lets Error through but not Warn.
TEST(ParseFilter, LossyFilterFallsBackToItsDefaultOnlyWhenNothingParsed) {
  const Directive errors_only = level_only(Level::Error);
  for (const char* text : {"", "  ", "a=bogus,[]"}) {
    Filter filter = parse_filter_lossy(text, errors_only, [](std::string_view) {});
    EXPECT_EQ(filter.directives(), std::vector<Directive>{errors_only}) << text;
    EXPECT_TRUE(filter.enabled(Level::Error, "anything", {})) << text;
    EXPECT_FALSE(filter.enabled(Level::Warn, "anything", {})) << text;
  }
  // Once any piece parses, the default is dropped. Error from target "other" is then disabled,
  // because only vellumar_core=debug remains.
  Filter parsed = parse_filter_lossy("a=bogus,vellumar_core=debug", errors_only, [](std::string_view) {});
  EXPECT_EQ(parsed.directives(), std::vector<Directive>{for_target("vellumar_core", Level::Debug)});
  EXPECT_FALSE(parsed.enabled(Level::Error, "other", {}));

  // The strict parse has no default: an empty text enables nothing.
  auto empty = parse_filter(",,");
  VELLUMAR_ASSERT_OK(empty);
  // A max_level of Off means the empty directive list enables no level for any target.
  EXPECT_EQ(empty->max_level(), Level::Off);
  EXPECT_FALSE(empty->enabled(Level::Error, "anything", {}));
}

}  // namespace
}  // namespace vellumar::log
