/*
 * Tests how a subscriber formats its lines and how the event and span macros reach the subscribers
 * that are active. The format tests call `format` directly with a fixed time. The dispatch tests
 * enter a `Capture`, whose subscriber writes into memory and is entered for the current thread
 * only by a ScopedSubscriber; `untimed` then checks the stamp's shape and compares the rest of
 * each line. `NoColorGuard` puts NO_COLOR back as it was, so that the environment tests leave the
 * process as they found it.
 */
#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "vellumar/log/log.h"
#include "vellumar/log/subscriber.h"

namespace vellumar::log {
namespace {

using std::chrono::sys_days;

// A subscriber whose lines are kept in memory, entered for the current thread only.
class Capture {
 public:
  // The sink lambda holds `this`, so every line goes into this object's `lines_`.
  explicit Capture(std::string_view filter_text, bool ansi = false)
      : subscriber_(parse_filter(filter_text).value(),
                    SubscriberOptions{ansi, [this](std::string_view line) { lines_.emplace_back(line); }}),
        scope_(subscriber_) {}

  const std::vector<std::string>& lines() const { return lines_; }
  // The line without its time stamp, which is checked separately.
  std::string untimed(size_t i) const {
    // `at` throws on a missing index instead of reading past the vector.
    const std::string& line = lines_.at(i);
    // "YYYY-MM-DDTHH:MM:SS.ffffffZ "
    constexpr std::string_view shape = "dddd-dd-ddTdd:dd:dd.ddddddZ ";
    // The line must be strictly longer than the stamp. Each 'd' accepts any digit and every other
    // character must be equal. On a mismatch the whole line is returned, so the comparison that
    // follows shows it.
    bool matches = line.size() > shape.size();
    for (size_t k = 0; matches && k < shape.size(); ++k)
      matches = shape[k] == 'd' ? (line[k] >= '0' && line[k] <= '9') : line[k] == shape[k];
    EXPECT_TRUE(matches) << line;
    return matches ? line.substr(shape.size()) : line;
  }

 private:
  // Members are built in this order and destroyed in reverse. The sink's vector exists before the
  // subscriber, and the scope is left before the subscriber it enters is destroyed.
  std::vector<std::string> lines_;
  Subscriber subscriber_;
  ScopedSubscriber scope_;
};

std::chrono::system_clock::time_point fixed_time() {
  using namespace std::chrono;
  // The 123456 microseconds show in the expected lines as six fractional digits followed by 'Z'.
  return sys_days{year{2026} / December / 13} + hours{14} + minutes{6} + seconds{29} + microseconds{123456};
}

// Removes every "ESC [ digits/semicolons m" sequence.
std::string strip_ansi(const std::string& text) {
  // A sequence is removed only when ESC '[' is followed by digits or ';' and then 'm'. For
  // example, "\x1b[1;34mX\x1b[0m" becomes "X". Any other ESC is kept as is.
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\x1b' && i + 1 < text.size() && text[i + 1] == '[') {
      size_t j = i + 2;
      while (j < text.size() && (std::isdigit(static_cast<unsigned char>(text[j])) || text[j] == ';')) ++j;
      if (j < text.size() && text[j] == 'm') {
        i = j;
        continue;
      }
    }
    out += text[i];
  }
  return out;
}

Subscriber plain_subscriber(bool ansi = false) {
  // `format` is called directly in these tests, so the filter, which refuses everything, and the
  // sink, which discards, are never used.
  return Subscriber(Filter(), SubscriberOptions{ansi, [](std::string_view) {}});
}

TEST(SubscriberFormat, LineHoldsTimeLevelSpansTargetMessageAndFields) {
  const Subscriber subscriber = plain_subscriber();
  const std::vector<ActiveSpan> scope{
      {Level::Info, "vellumar_core::store", "add", {{"id", 3}, {"name", "a b"}}, Level::Off, 1},
      {Level::Debug, "vellumar_core::storage", "write", {}, Level::Off, 2},
  };
  // Level names are padded to five characters, so INFO and WARN get a leading space. Spans are
  // printed outermost first, joined by ':'. A span without fields has no braces, text with a space
  // is quoted, and the largest 64-bit unsigned value is printed in full.
  EXPECT_EQ(subscriber.format(Level::Info, "vellumar_core::store", "add committed",
                              {{"rows", 10}, {"ratio", 0.5}, {"ok", true}, {"big", 18446744073709551615ull}}, scope,
                              fixed_time()),
            "2026-12-13T14:06:29.123456Z  INFO add{id=3 name=\"a b\"}:write: vellumar_core::store: add committed "
            "rows=10 ratio=0.5 ok=true big=18446744073709551615\n");
  // An empty message leaves just "t:" with no trailing space.
  EXPECT_EQ(subscriber.format(Level::Error, "t", "", {}, {}, fixed_time()), "2026-12-13T14:06:29.123456Z ERROR t:\n");
  EXPECT_EQ(subscriber.format(Level::Trace, "t", "m", {}, {}, fixed_time()),
            "2026-12-13T14:06:29.123456Z TRACE t: m\n");
  EXPECT_EQ(subscriber.format(Level::Warn, "t", "m", {}, {}, fixed_time()),
            "2026-12-13T14:06:29.123456Z  WARN t: m\n");
}

TEST(SubscriberFormat, OutsideTextCannotBreakTheLineOrSendEscapes) {
  const Subscriber subscriber = plain_subscriber();
  EXPECT_EQ(subscriber.format(Level::Warn, "t", "two\nlines\x1b[31m",
                              {{"path", "say \"hi\"\\\r\n"}}, {}, fixed_time()),
            "2026-12-13T14:06:29.123456Z  WARN t: two\\nlines\\u{1b}[31m path=\"say \\\"hi\\\"\\\\\\r\\n\"\n");
}

TEST(SubscriberFormat, ColourOnlyAddsEscapeCodes) {
  const std::vector<ActiveSpan> scope{{Level::Info, "s", "add", {{"id", 3}}, Level::Off, 1}};
  const std::string plain =
      plain_subscriber(false).format(Level::Debug, "vellumar_core", "m", {{"k", "v"}}, scope, fixed_time());
  const std::string coloured =
      plain_subscriber(true).format(Level::Debug, "vellumar_core", "m", {{"k", "v"}}, scope, fixed_time());
  EXPECT_NE(coloured, plain);
  EXPECT_NE(coloured.find("\x1b["), std::string::npos);
  // Once the escapes are removed the coloured line equals the plain one, so colour changes nothing
  // else.
  EXPECT_EQ(strip_ansi(coloured), plain);
}

// Restores NO_COLOR as it was when the test began.
class NoColorGuard {
 public:
  NoColorGuard() {
    // The value is copied, because later calls to setenv may make the returned pointer invalid.
    if (const char* v = std::getenv("NO_COLOR")) saved_ = v;
  }
  ~NoColorGuard() {
    if (saved_) setenv("NO_COLOR", saved_->c_str(), 1);
    else unsetenv("NO_COLOR");
  }

 private:
  std::optional<std::string> saved_;
};

TEST(SubscriberOptions, NoColorSetToAnythingNonEmptyTurnsColourOff) {
  NoColorGuard guard;
  unsetenv("NO_COLOR");
  // An empty NO_COLOR counts as unset. Any non-empty value, even "0", turns colour off.
  EXPECT_TRUE(SubscriberOptions::from_environment().ansi);
  setenv("NO_COLOR", "", 1);
  EXPECT_TRUE(SubscriberOptions::from_environment().ansi);
  setenv("NO_COLOR", "1", 1);
  EXPECT_FALSE(SubscriberOptions::from_environment().ansi);
  setenv("NO_COLOR", "0", 1);
  EXPECT_FALSE(SubscriberOptions::from_environment().ansi);
}

TEST(Dispatch, MacrosRecordOnlyWhatTheFilterEnables) {
  Capture capture("warn,vellumar_core=debug");
  int built = 0;
  // `count` runs only when an event's fields are built. `built` staying 0 shows that refused
  // events never evaluate their fields.
  auto count = [&] { return ++built; };

  VELLUMAR_EVENT(Level::Info, "other", "dropped", {"n", count()});
  VELLUMAR_EVENT(Level::Trace, "vellumar_core::store", "dropped", {"n", count()});
  EXPECT_EQ(built, 0) << "a disabled event must not build its fields";

  VELLUMAR_EVENT(Level::Warn, "other", "kept", {"n", count()});
  VELLUMAR_EVENT(Level::Debug, "vellumar_core::store", "add committed", {"rows", 3}, {"path", "/tmp/x.h5"});
  ASSERT_EQ(capture.lines().size(), 2u);
  // n=1 shows that only the kept event built its fields.
  EXPECT_EQ(capture.untimed(0), " WARN other: kept n=1\n");
  EXPECT_EQ(capture.untimed(1), "DEBUG vellumar_core::store: add committed rows=3 path=\"/tmp/x.h5\"\n");
}

TEST(Dispatch, CheapLevelCheckFollowsTheActiveSubscribers) {
  // Another test may have installed the global subscriber; its level stays in force.
  const Level global = global_subscriber() != nullptr ? global_subscriber()->filter().max_level() : Level::Off;
  auto max_level = [] { return static_cast<Level>(detail::g_max_level.load()); };
  EXPECT_EQ(max_level(), global);
  {
    Capture capture("warn,x=error");
    // The cheap level is the most verbose among the global subscriber and each scoped one entered
    // now. Leaving a scope restores the earlier value.
    EXPECT_EQ(max_level(), std::min(Level::Warn, global));
    EXPECT_TRUE(level_enabled(Level::Warn));
    {
      Capture verbose("x=trace");
      EXPECT_EQ(max_level(), Level::Trace);
      EXPECT_TRUE(level_enabled(Level::Trace));
      // `level_enabled` passes on Trace, but `enabled` also consults the filter, and "x=trace"
      // does not cover "y".
      EXPECT_FALSE(enabled(Level::Trace, "y"));  // the cheap check passes, the filter still refuses
    }
    EXPECT_EQ(max_level(), std::min(Level::Warn, global));
  }
  EXPECT_EQ(max_level(), global);
}

TEST(Dispatch, SpansNestPerThreadAndPrefixTheirEvents) {
  // "quiet=off" refuses the "hidden" span, so it never joins the stack. That is why two spans are
  // expected.
  Capture capture("debug,quiet=off");
  {
    VELLUMAR_SPAN(outer, Level::Info, "vellumar_core::store", "add", {"id", 3});
    {
      VELLUMAR_SPAN(inner, Level::Debug, "vellumar_core::storage", "write", {"n", 2});
      VELLUMAR_SPAN(skipped, Level::Info, "quiet", "hidden");
      VELLUMAR_EVENT(Level::Debug, "vellumar_core::storage", "in both");
      ASSERT_EQ(current_spans().size(), 2u);

      std::optional<size_t> seen_by_other_thread;
      // Spans are kept per thread, so a new thread sees none of this thread's spans.
      std::thread([&] { seen_by_other_thread = current_spans().size(); }).join();
      EXPECT_EQ(seen_by_other_thread, 0u);
    }
    VELLUMAR_EVENT(Level::Info, "vellumar_core::store", "in outer");
  }
  VELLUMAR_EVENT(Level::Info, "vellumar_core::store", "outside");
  EXPECT_TRUE(current_spans().empty());

  ASSERT_EQ(capture.lines().size(), 3u);
  EXPECT_EQ(capture.untimed(0), "DEBUG add{id=3}:write{n=2}: vellumar_core::storage: in both\n");
  EXPECT_EQ(capture.untimed(1), " INFO add{id=3}: vellumar_core::store: in outer\n");
  EXPECT_EQ(capture.untimed(2), " INFO vellumar_core::store: outside\n");
}

TEST(Dispatch, SpanDirectiveEnablesEventsInsideTheSpan) {
  // Only the matched span with id=3 lifts Debug events. "before" and "other id" meet only the
  // "error" default, and Trace stays above the directive's debug.
  Capture capture("error,vellumar_core::store[add{id=3}]=debug");
  VELLUMAR_EVENT(Level::Debug, "vellumar_core::storage::hdf5", "before");
  {
    VELLUMAR_SPAN(other, Level::Info, "vellumar_core::store", "add", {"id", 4});
    VELLUMAR_EVENT(Level::Debug, "vellumar_core::storage::hdf5", "other id");
  }
  {
    VELLUMAR_SPAN(add, Level::Info, "vellumar_core::store", "add", {"id", 3});
    VELLUMAR_EVENT(Level::Debug, "vellumar_core::storage::hdf5", "inside");
    VELLUMAR_EVENT(Level::Trace, "vellumar_core::storage::hdf5", "too verbose");
  }
  ASSERT_EQ(capture.lines().size(), 1u);
  EXPECT_EQ(capture.untimed(0), "DEBUG add{id=3}: vellumar_core::storage::hdf5: inside\n");
}

TEST(Dispatch, SpansEndingOutOfOrderLeaveTheOthersInPlace) {
  Capture capture("trace");
  // The spans are placed on the heap so they can end out of creation order. Ending the outer span
  // removes only that entry.
  auto outer = std::make_unique<Span>(Level::Info, "t", "outer", Fields{});
  auto inner = std::make_unique<Span>(Level::Info, "t", "inner", Fields{});
  outer.reset();
  ASSERT_EQ(current_spans().size(), 1u);
  EXPECT_EQ(current_spans()[0].name, "inner");
  inner.reset();
  EXPECT_TRUE(current_spans().empty());
}

}  // namespace
}  // namespace vellumar::log
