// Read windows against catalogue rows, forecast window selection, calendar slices and the stored
// forecast shape check.
#include <gtest/gtest.h>

#include "series_fixtures.h"
#include "store/reads/forecast_window.h"
#include "store/writes/request_parts.h"
#include "vellumar/store/read_window.h"

namespace vellumar::store {
namespace {

using namespace test;

// The catalogue row the write path derives for `series`, taken from build_request_parts so windows
// are resolved against the same grid fields a stored series gets; a failed build is reported as a
// non-fatal failure.
TimeSeriesMetadata row_of(TimeSeriesData series) {
  auto parts = build_request_parts(request(std::move(series)));
  VELLUMAR_EXPECT_OK(parts);
  return parts->row;
}

// Resolves a window expected to succeed. The result is empty both for a whole-series answer and,
// after a non-fatal failure, for an error, so a test that must tell these apart calls resolve
// itself.
std::optional<TimeRange> resolved(const ReadWindow& w, const TimeSeriesMetadata& row) {
  auto r = w.resolve(row);
  VELLUMAR_EXPECT_OK(r);
  return r.ok() ? *r : std::nullopt;
}

// The error text of a resolve expected to fail, read through error_text with `kind`. It is an
// empty string when the resolve succeeded, so the caller's comparison fails as well.
std::string refused(const ReadWindow& w, const TimeSeriesMetadata& row, ErrorKind kind = ErrorKind::InvalidParameter) {
  auto r = w.resolve(row);
  EXPECT_FALSE(r.ok());
  return r.ok() ? "" : error_text(r.error(), kind);
}

// An empty window answers "whole series" (an empty optional) before reading any grid field, so
// even a row with none resolves. Setting only `zoneless` still counts as selecting nothing.
TEST(ReadWindowTest, EmptyWindowIsTheWholeSeriesWithoutLookingAtTheRow) {
  TimeSeriesMetadata bare;  // a SingleTimeSeries row without any grid field
  auto r = ReadWindow{}.resolve(bare);
  VELLUMAR_ASSERT_OK(r);
  EXPECT_FALSE(r->has_value());
  ReadWindow zoneless_only;
  zoneless_only.zoneless = true;
  EXPECT_FALSE(resolved(zoneless_only, bare).has_value());
}

// The Probabilistic row has no grid fields, yet the error is InvalidParameter about the field
// itself. The applicability check therefore runs before any field is looked for.
TEST(ReadWindowTest, InapplicableFieldIsRefusedFirst) {
  TimeSeriesMetadata prob;
  prob.time_series_type = TimeSeriesType::Probabilistic;  // no grid fields at all
  EXPECT_EQ(refused(ReadWindow{.len = 2}, prob),
            "len selects timesteps and does not apply to a Probabilistic, whose windows are selected by count");
  TimeSeriesMetadata pers;
  pers.time_series_type = TimeSeriesType::PersistentTimeSeries;
  EXPECT_EQ(refused(ReadWindow{.count = 1}, pers),
            "count selects forecast windows and does not apply to a PersistentTimeSeries; use len");
}

// A row lacking the fields its type needs is an IntegrityError, not a bad request. A default row
// is a SingleTimeSeries, so `s` fails on resolution, and `d` has its start and interval but no
// window count.
TEST(ReadWindowTest, MissingRowFieldsAreIntegrityErrors) {
  TimeSeriesMetadata s;
  s.initial_timestamp = at(2024, 1, 1);
  EXPECT_EQ(refused(ReadWindow{.len = 1}, s, ErrorKind::IntegrityError), "SingleTimeSeries missing resolution");
  TimeSeriesMetadata n;
  n.time_series_type = TimeSeriesType::NonSequentialTimeSeries;
  EXPECT_EQ(refused(ReadWindow{.len = 1}, n, ErrorKind::IntegrityError), "NonSequentialTimeSeries missing timestamps");
  TimeSeriesMetadata d;
  d.time_series_type = TimeSeriesType::DeterministicSingleTimeSeries;
  d.initial_timestamp = at(2024, 1, 1);
  d.interval = period("PT1H");
  EXPECT_EQ(refused(ReadWindow{.count = 1}, d, ErrorKind::IntegrityError),
            "a DeterministicSingleTimeSeries missing count");
}

// There are 24 hourly steps from midnight. Start 06:00 is index 6, and len 4 ends at 10:00,
// exclusive. Index 6 plus 19 is 25, over 24. Start 1 Jan 2 00:00 is index 24, one past the last
// step.
TEST(ReadWindowTest, SingleTimeSeriesWindows) {
  const TimeSeriesMetadata row = row_of(single("load", 24));
  const Instant six = at(2024, 1, 1, 6);
  struct Case {
    const char* what;
    ReadWindow window;
    std::optional<TimeRange> range;
    std::string error;
  } cases[] = {
      {"start and len", {.start = six, .len = 4}, TimeRange{six, at(2024, 1, 1, 10)}, ""},
      {"len alone", {.len = 4}, TimeRange{at(2024, 1, 1), at(2024, 1, 1, 4)}, ""},
      {"start alone", {.start = six}, TimeRange{six, at(2024, 1, 2)}, ""},
      {"past the end", {.start = six, .len = 19}, std::nullopt,
       "requested 19 timesteps from index 6, past the end of the 24 stored"},
      {"zero len", {.len = 0}, std::nullopt, "requested 0 timesteps; a read selects at least one"},
      {"off the grid", {.start = at(2024, 1, 1, 6, 30)}, std::nullopt,
       "timestamp 2024-01-01 06:30:00 UTC is not aligned to the PT1H grid starting at 2024-01-01 00:00:00 UTC"},
      {"before the start", {.start = at(2023, 12, 31, 23)}, std::nullopt,
       "timestamp 2023-12-31 23:00:00 UTC is before the PT1H grid starting at 2024-01-01 00:00:00 UTC"},
      {"past the last step", {.start = at(2024, 1, 2)}, std::nullopt,
       "start_time is past the last timestep (resolves to index 24, but only 24 step(s) are stored)"},
  };
  // An empty expected error marks a case that must resolve; SCOPED_TRACE names the case in any
  // failure.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.error.empty()) EXPECT_EQ(resolved(c.window, row), c.range);
    else EXPECT_EQ(refused(c.window, row), c.error);
  }
}

// The end of an explicit-instant range is exclusive. A window reaching the last timestamp
// therefore ends one millisecond after it, while len 2 from t0 ends at t2, the third timestamp.
TEST(ReadWindowTest, ExplicitInstantWindows) {
  const Instant t0 = at(2024, 1, 1), t1 = at(2024, 1, 3), t2 = at(2024, 1, 7);
  const TimeSeriesMetadata row = row_of(nonseq("n", {t0, t1, t2}));
  EXPECT_EQ(resolved(ReadWindow{.start = t1}, row), (TimeRange{t1, *t2.plus_millis(1)}));
  EXPECT_EQ(resolved(ReadWindow{.start = t0, .len = 2}, row), (TimeRange{t0, t2}));
  EXPECT_EQ(refused(ReadWindow{.start = at(2024, 1, 2)}, row),
            "start_time 2024-01-02 00:00:00 UTC is not one of this NonSequentialTimeSeries' timestamps");
  const TimeSeriesMetadata prow = row_of(persistent("p", {t0, t1}));
  EXPECT_EQ(refused(ReadWindow{.start = at(2024, 1, 2)}, prow),
            "start_time 2024-01-02 00:00:00 UTC is not one of this PersistentTimeSeries' breakpoints. Read it by "
            "time range to begin at the breakpoint in force at an arbitrary instant");
  // An empty timestamp list is refused for any window, here len 1.
  TimeSeriesMetadata empty = prow;
  empty.timestamps = std::vector<Instant>{};
  EXPECT_EQ(refused(ReadWindow{.len = 1}, empty), "cannot select a window of an empty PersistentTimeSeries");
}

// There are three daily windows from 1 Jan. Start 2 Jan is window index 1, and the range runs to 4
// Jan, the start of the window after the last. A count of 3 from index 1 needs 4 windows, and 4
// Jan resolves to index 3, one past the last.
TEST(ReadWindowTest, ForecastWindows) {
  const TimeSeriesMetadata row = row_of(deterministic("f", 6, 3));
  const Instant w1 = at(2024, 1, 2);
  EXPECT_EQ(resolved(ReadWindow{.start = w1}, row), (TimeRange{w1, at(2024, 1, 4)}));
  EXPECT_EQ(refused(ReadWindow{.start = w1, .count = 3}, row),
            "requested 3 windows from index 1, past the end of the 3 stored");
  EXPECT_EQ(refused(ReadWindow{.start = at(2024, 1, 2, 12)}, row),
            "timestamp 2024-01-02 12:00:00 UTC is not aligned to the P1D grid starting at 2024-01-01 00:00:00 UTC");
  EXPECT_EQ(refused(ReadWindow{.start = at(2024, 1, 4)}, row),
            "start_time is past the last window (resolves to window index 3, but only 3 window(s) are stored)");

  // With one window and a zero interval, the only boundary is initial_timestamp. Its range is one
  // millisecond wide, and every other start gets the alignment message.
  const TimeSeriesMetadata one = row_of(deterministic("one", 6, 1, Period()));
  const Instant initial = at(2024, 1, 1);
  EXPECT_EQ(resolved(ReadWindow{.start = initial}, one), (TimeRange{initial, *initial.plus_millis(1)}));
  EXPECT_EQ(refused(ReadWindow{.start = w1}, one),
            "forecast start_time must align to a window boundary (initial_timestamp + k\u00b7interval)");
}

// Without a start, `naive` follows the series' time reference. With a start, it follows the
// window's own `zoneless` flag, in either direction.
TEST(ReadWindowTest, ZonelessFlagFollowsTheStartOrTheSeries) {
  SingleTimeSeries s = single("wall", 24);
  s.time_reference = TimeReference::zoneless();
  const TimeSeriesMetadata row = row_of(std::move(s));
  EXPECT_TRUE(resolved(ReadWindow{.len = 2}, row)->naive);
  // A start spelled as an instant on a zoneless series resolves; materialisation refuses it.
  EXPECT_FALSE(resolved(ReadWindow{.start = at(2024, 1, 1), .zoneless = false}, row)->naive);
  EXPECT_TRUE(resolved(ReadWindow{.start = at(2024, 1, 1), .zoneless = true}, row_of(single("utc", 24)))->naive);
}

// The debug text lists the fields in declaration order, with Some/None for the optional ones.
TEST(ReadWindowTest, DebugFormListsTheFieldsInOrder) {
  EXPECT_EQ((ReadWindow{.start = at(2024, 1, 1, 6), .len = 4}).debug(),
            "ReadWindow { start: Some(2024-01-01 06:00:00 UTC), zoneless: false, len: Some(4), count: None }");
}

// ---------------------------------------------------------------------------------------------

TEST(ForecastWindowTest, SelectionByRange) {
  // There are five windows, one per day from 1 Jan. WindowSelection holds the first index, the
  // exclusive end index and the first selected window's start. For example, 2 to 4 Jan selects
  // indices 1 and 2, giving {1, 3, 2 Jan}.
  const Instant initial = at(2024, 1, 1);
  const Period day = period("PT24H");
  // A case with an empty error must select `want`; any other case must fail with that text.
  struct Case {
    const char* what;
    TimeRange range;
    WindowSelection want;
    std::string error;
  } cases[] = {
      {"inside", {at(2024, 1, 2), at(2024, 1, 4)}, {1, 3, at(2024, 1, 2)}, ""},
      {"from before", {at(2023, 12, 30), at(2024, 1, 2, 12)}, {0, 2, initial}, ""},
      {"empty range", {at(2024, 1, 3), at(2024, 1, 3)}, {0, 0, at(2024, 1, 3)}, ""},
      {"misaligned", {at(2024, 1, 2, 12), at(2024, 1, 5)}, {},
       "forecast start_time must align to a window boundary (initial_timestamp + k\u00b7interval)"},
      {"past the last", {at(2024, 1, 6), at(2024, 1, 9)}, {},
       "forecast start_time is past the last window (resolves to window index 5, but only 5 window(s) are stored)"},
      {"reversed", {at(2024, 1, 3), at(2024, 1, 2)}, {}, "end < start"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The arguments are the grid origin, the interval, the stored window count (5), an optional
    // range and the series name for messages.
    auto r = resolve_windows(initial, day, 5, c.range, "f");
    if (c.error.empty()) {
      VELLUMAR_ASSERT_OK(r);
      EXPECT_EQ(*r, c.want);
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(error_text(r.error(), ErrorKind::InvalidParameter), c.error);
    }
  }
  // No range selects every stored window, from index 0 to 5, starting at initial.
  auto all = resolve_windows(initial, day, 5, std::nullopt, "f");
  VELLUMAR_ASSERT_OK(all);
  EXPECT_EQ(*all, (WindowSelection{0, 5, initial}));
}

// A zero interval is accepted for a single window. A range containing t selects it. A range ending
// at t selects none, since the end is exclusive. A range starting after t is misaligned. With two
// windows, a zero interval is refused.
TEST(ForecastWindowTest, ZeroInterval) {
  const Instant t = at(2024, 1, 1);
  EXPECT_EQ(*resolve_windows(t, Period(), 1, TimeRange{at(2023, 1, 1), at(2025, 1, 1)}, "f"),
            (WindowSelection{0, 1, t}));
  EXPECT_EQ(*resolve_windows(t, Period(), 1, TimeRange{at(2023, 1, 1), t}, "f"), (WindowSelection{0, 0, t}));
  auto after = resolve_windows(t, Period(), 1, TimeRange{at(2024, 1, 2), at(2025, 1, 1)}, "f");
  ASSERT_FALSE(after.ok());
  EXPECT_EQ(after.error().text(), std::string(kWindowAlignmentText));
  auto two = resolve_windows(t, Period(), 2, TimeRange{t, at(2025, 1, 1)}, "f");
  ASSERT_FALSE(two.ok());
  EXPECT_EQ(two.error().text(), "forecast interval must be positive");
}

// The monthly grid from 31 Jan clamps its second step to 29 Feb in 2024. Re-anchoring a slice
// there yields 29 Mar where the series stores 31 Mar, so starting at step 1 with length 3 is
// refused. With length 1, or on a fixed hourly grid, the same start passes.
TEST(ForecastWindowTest, CalendarSlices) {
  const Instant jan31 = at(2024, 1, 31);
  const Period month = Period::months(1);
  auto refused = require_anchorable_slice(month, jan31, 1, 3, "bill", "timestep");
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(error_text(refused.error(), ErrorKind::InvalidParameter),
            "series \"bill\": a P1M slice starting at timestep 1 cannot be expressed as a grid of its own. The "
            "stored grid steps from 2024-01-31 00:00:00 UTC, whose day of month is clamped by shorter months, so the "
            "slice does not begin on a day that regenerates it. Re-anchored at 2024-02-29 00:00:00 UTC it would "
            "report 2024-03-29 00:00:00 UTC where the series stores 2024-03-31 00:00:00 UTC. Read the series whole "
            "and slice the materialized timestamps, or store an explicit instant per value with "
            "NonSequentialTimeSeries.");
  VELLUMAR_EXPECT_OK(require_anchorable_slice(month, jan31, 1, 1, "bill", "timestep"));
  VELLUMAR_EXPECT_OK(require_anchorable_slice(period("PT1H"), jan31, 7, 100, "bill", "timestep"));
}

// The expected shape is a prefix of the stored one, so extra trailing dimensions pass. Fewer
// dimensions, or a differing one (counted from 0), is an IntegrityError.
TEST(ForecastWindowTest, StoredShape) {
  VELLUMAR_EXPECT_OK(validate_forecast_shape({24, 3}, {24, 3}, "Deterministic"));
  VELLUMAR_EXPECT_OK(validate_forecast_shape({24, 3, 2}, {24, 3}, "Deterministic"));
  auto fewer = validate_forecast_shape({24}, {24, 3}, "Deterministic");
  ASSERT_FALSE(fewer.ok());
  EXPECT_EQ(error_text(fewer.error(), ErrorKind::IntegrityError),
            "Deterministic: stored shape [24] has fewer dims than expected prefix [24, 3]");
  auto differ = validate_forecast_shape({24, 4}, {24, 3}, "Deterministic");
  ASSERT_FALSE(differ.ok());
  EXPECT_EQ(error_text(differ.error(), ErrorKind::IntegrityError),
            "Deterministic: stored shape [24, 4] mismatch at dim 1: expected 3, got 4");
}

}  // namespace
}  // namespace vellumar::store
