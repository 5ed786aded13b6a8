/*
 * Tests for the log filter: directive strings are parsed, then each case asks `enabled` (events)
 * or `enter_span` (spans) for a decision and compares it with the expected one. `must_parse` turns
 * a parse failure into a test failure, and `active_span` builds the stack of spans that an event
 * or nested span is judged within. Together the cases cover target prefix matching, how ties
 * between directives are broken, the fallback directive, `max_level`, span directives with field
 * matching, and levels that an enclosing matched span passes on to what it contains.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/assert_ok.h"

#include "vellumar/log/filter.h"

namespace vellumar::log {
namespace {

// On a parse failure the expectation fails with the text shown, and an empty Filter is returned so
// that the test goes on running. An empty Filter enables nothing.
Filter must_parse(std::string_view text) {
  auto filter = parse_filter(text);
  VELLUMAR_EXPECT_OK(filter) << text;
  return filter.ok() ? std::move(filter).value() : Filter();
}

// Builds an Info-level span as it would sit in the active stack. Leaving `enables_within` at Off
// gives a span that raises the level of nothing inside it.
ActiveSpan active_span(std::string target, std::string name, Fields fields, Level enables_within = Level::Off) {
  return ActiveSpan{Level::Info, std::move(target), std::move(name), std::move(fields), enables_within, 1};
}

TEST(Filter, TheMostSpecificTargetWins) {
  // Each target is a plain text prefix, and the longest matching one decides. For example,
  // "vellumar_core::store::x" at Warn is matched by "", "vellumar", "vellumar_core" and
  // "vellumar_core::store". The longest is "vellumar_core::store=error", so Warn is refused.
  const Filter filter = must_parse("warn,vellumar=off,vellumar_core=trace,vellumar_core::store=error");
  struct Case {
    Level level;
    std::string target;
    bool enabled;
  };
  const Case cases[] = {
      {Level::Warn, "other", true},
      {Level::Info, "other", false},
      {Level::Error, "vellumar_py", false},  // "vellumar" covers it and is off
      {Level::Trace, "vellumar_core", true},
      {Level::Trace, "vellumar_core::metadata::migrate", true},
      {Level::Trace, "vellumar_core_extra", true},  // a target covers every target that begins with it
      {Level::Warn, "vellumar_core::store", false},
      {Level::Error, "vellumar_core::store", true},
      {Level::Warn, "vellumar_core::store::x", false},
      {Level::Trace, "vellumar_core::storage", true},  // "vellumar_core::store" is no prefix of it
  };
  for (const Case& c : cases) {
    EXPECT_EQ(filter.enabled(c.level, c.target, {}), c.enabled) << level_name(c.level) << " " << c.target;
  }
  // `max_level` is the most verbose level that any directive allows. Here that is trace from
  // "vellumar_core", even though "vellumar=off" is also present.
  EXPECT_EQ(filter.max_level(), Level::Trace);
}

TEST(Filter, AmongEqualTargetsTheLaterDirectiveWins) {
  // Both directives name the same target, so the later one decides: first error, which refuses
  // Warn, then debug, which allows Debug. In "info,off" both have the empty target, so off refuses
  // everything.
  EXPECT_FALSE(must_parse("a=debug,a=error").enabled(Level::Warn, "a", {}));
  EXPECT_TRUE(must_parse("a=error,a=debug").enabled(Level::Debug, "a", {}));
  EXPECT_FALSE(must_parse("info,off").enabled(Level::Error, "a", {}));
}

TEST(Filter, TargetWithoutLevelRecordsOnlyThatTarget) {
  // With no bare level in the list there is no default, so targets outside "vellumar_core" are
  // refused at every level.
  const Filter filter = must_parse("vellumar_core=debug");
  EXPECT_TRUE(filter.enabled(Level::Debug, "vellumar_core::store", {}));
  EXPECT_FALSE(filter.enabled(Level::Trace, "vellumar_core::store", {}));
  EXPECT_FALSE(filter.enabled(Level::Error, "other", {}));

  // A target given without "=level" enables every level for that target.
  const Filter bare = must_parse("vellumar_core");
  EXPECT_TRUE(bare.enabled(Level::Trace, "vellumar_core::store", {}));
  EXPECT_FALSE(bare.enabled(Level::Error, "other", {}));
  EXPECT_FALSE(bare.enabled(Level::Off, "vellumar_core", {}));  // Off is never an event's level
}

TEST(Filter, DefaultDirectiveAppliesOnlyToAnEmptyList) {
  const Directive errors_only{"", std::nullopt, Level::Error};
  // The second constructor argument is used only when the directive list is empty. A default
  // Filter has neither directives nor a fallback, so its `max_level` is Off.
  const Filter fallback({}, errors_only);
  EXPECT_TRUE(fallback.enabled(Level::Error, "x", {}));
  EXPECT_FALSE(fallback.enabled(Level::Warn, "x", {}));

  const Filter given({Directive{"a", std::nullopt, Level::Debug}}, errors_only);
  EXPECT_FALSE(given.enabled(Level::Error, "x", {}));
  EXPECT_TRUE(given.enabled(Level::Debug, "a", {}));

  const Filter nothing;
  EXPECT_EQ(nothing.max_level(), Level::Off);
  EXPECT_FALSE(nothing.enabled(Level::Error, "x", {}));
}

TEST(Filter, MaxLevelCountsSpanDirectives) {
  EXPECT_EQ(must_parse("warn,x=info").max_level(), Level::Info);
  // A span directive counts toward `max_level`, because events inside a matching span may be
  // enabled at trace.
  EXPECT_EQ(must_parse("warn,[add]=trace").max_level(), Level::Trace);
  EXPECT_EQ(must_parse("off").max_level(), Level::Off);
}

TEST(Filter, SpanDirectiveMatchesNameTargetAndFields) {
  // A span matches when its target has the directive's prefix, its name is equal, and every listed
  // field matches. Other fields are ignored. The cases show that an unquoted 3 matches a signed,
  // unsigned or floating 3 and also the text "3", but not 4 or a missing field.
  const Filter filter = must_parse("error,vellumar_core::store[add{id=3}]=debug");
  struct Case {
    std::string target;
    std::string name;
    Fields fields;
    Level enables_within;
  };
  const Case cases[] = {
      {"vellumar_core::store", "add", {{"id", 3}}, Level::Debug},
      {"vellumar_core::store::x", "add", {{"other", "y"}, {"id", 3u}}, Level::Debug},
      {"vellumar_core::store", "add", {{"id", 3.0}}, Level::Debug},
      {"vellumar_core::store", "add", {{"id", "3"}}, Level::Debug},
      {"vellumar_core::store", "add", {{"id", 4}}, Level::Off},
      {"vellumar_core::store", "add", {}, Level::Off},
      {"vellumar_core::store", "remove", {{"id", 3}}, Level::Off},
      {"vellumar_core::metadata", "add", {{"id", 3}}, Level::Off},
  };
  for (const Case& c : cases) {
    // Spans are entered at Info with no parents. Without a match only the "error" default applies,
    // which refuses Info, so `enabled` follows `enables_within`.
    auto decision = filter.enter_span(Level::Info, c.target, c.name, c.fields, {});
    EXPECT_EQ(decision.enables_within, c.enables_within) << c.target << " " << c.name;
    EXPECT_EQ(decision.enabled, c.enables_within != Level::Off) << c.target << " " << c.name;
  }
}

TEST(Filter, QuotedFieldValuesMatchOnlyText) {
  // A quoted value matches only a text field. An unquoted true matches the boolean true, not
  // false.
  const Filter filter = must_parse(R"([s{k="true"}]=debug,[t{k=true}]=debug)");
  EXPECT_EQ(filter.enter_span(Level::Info, "x", "s", {{"k", "true"}}, {}).enables_within, Level::Debug);
  EXPECT_EQ(filter.enter_span(Level::Info, "x", "s", {{"k", true}}, {}).enables_within, Level::Off);
  EXPECT_EQ(filter.enter_span(Level::Info, "x", "t", {{"k", true}}, {}).enables_within, Level::Debug);
  EXPECT_EQ(filter.enter_span(Level::Info, "x", "t", {{"k", false}}, {}).enables_within, Level::Off);
}

TEST(Filter, SpanDirectiveLevelMustCoverTheSpanItself) {
  // Entering a span needs the directive's level to cover the span's own level: info allows an Info
  // span but not a Debug one.
  const Filter filter = must_parse("[add]=info");
  EXPECT_TRUE(filter.enter_span(Level::Info, "x", "add", {}, {}).enabled);
  EXPECT_FALSE(filter.enter_span(Level::Debug, "x", "add", {}, {}).enabled);
}

TEST(Filter, EventsInsideAMatchedSpanAreEnabledAtItsLevel) {
  const Filter filter = must_parse("error,[add]=debug");
  // This span is built as if entered under "[add]=debug", so it carries Debug to every event
  // inside it, whatever the event's target. The "outside" span carries Off, so only the "error"
  // default applies.
  const std::vector<ActiveSpan> inside{active_span("vellumar_core::store", "add", {}, Level::Debug)};
  const std::vector<ActiveSpan> outside{active_span("vellumar_core::store", "read", {})};

  EXPECT_TRUE(filter.enabled(Level::Debug, "vellumar_core::storage::hdf5", inside));
  EXPECT_FALSE(filter.enabled(Level::Trace, "vellumar_core::storage::hdf5", inside));
  EXPECT_FALSE(filter.enabled(Level::Debug, "vellumar_core::storage::hdf5", outside));
  EXPECT_TRUE(filter.enabled(Level::Error, "vellumar_core::storage::hdf5", outside));

  // A span nested in the matched one is recorded at the level the outer one enables.
  EXPECT_TRUE(filter.enter_span(Level::Debug, "y", "write", {}, inside).enabled);
  // A Debug span nested in `inside` is enabled through the outer span's level. Under `outside` it
  // meets only the "error" default.
  EXPECT_FALSE(filter.enter_span(Level::Debug, "y", "write", {}, outside).enabled);
}

}  // namespace
}  // namespace vellumar::log
