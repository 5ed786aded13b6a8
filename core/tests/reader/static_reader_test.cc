// The static reader over mixed stores: regular grids, windows across differing grids, explicit
// and breakpoint timelines, arrays pending in a transaction and arrays removed after the build.
#include <gtest/gtest.h>

#include "reader/reader_fixtures.h"
#include "store/engine.h"

namespace vellumar::store::test {
namespace {

using reader::StaticReader;

// Filter used by every grid test: hourly SingleTimeSeries. A resolution is required here, because
// building over SingleTimeSeries without one is refused (see the "no resolution" case below).
ListFilter hourly_singles() {
  return ListFilter{.time_series_type = TimeSeriesType::SingleTimeSeries, .resolution = period("PT1H")};
}

// Builds 24 hourly int64 values from 2024-01-01, where the value at hour h is first + h (for
// example, first 1000 reads 1005 at hour 5). Its element type differs from single()'s, so the
// reader puts it in a group of its own.
SingleTimeSeries i64_single(const std::string& name, int64_t first) {
  std::vector<int64_t> v(24);
  for (size_t i = 0; i < v.size(); ++i) v[i] = first + static_cast<int64_t>(i);
  return SingleTimeSeries::create(at(2024, 1, 1), period("PT1H"), *TypedArray::from_slice(v, {24}), name);
}

// Decodes a group's value buffer as consecutive little-endian 8-byte integers. A trailing partial
// value is dropped, since the count is bytes.size() / 8 (16 bytes give 2 values).
std::vector<int64_t> int64s(const std::vector<uint8_t>& bytes) {
  std::vector<int64_t> out(bytes.size() / 8);
  for (size_t i = 0; i < out.size(); ++i) out[i] = detail::load_le<int64_t>(bytes.data() + i * 8);
  return out;
}

// Three series at owners 2, 3 and 1 produce two groups: the f64 group comes first, with ids
// ordered by owner (a before b, whatever the add order), and the i64 group second. A freshly built
// reader has no group filled until its first read.
TEST(StaticReaderTest, RegularGridGroupsByElementTypeAndReadsEveryColumn) {
  test_support::TempDir dir("static-reader");
  Store store = file_store(dir.path() / "s.h5");
  const TimeSeriesId b = add_series(store, single("b", 24, 100), 2);
  const TimeSeriesId c = add_series(store, i64_single("c", 1000), 3);
  const TimeSeriesId a = add_series(store, single("a", 24, 0), 1);
  VELLUMAR_ASSERT_OK_AND_ASSIGN(StaticReader r, store.build_static_reader_over(hourly_singles(), {}));
  ASSERT_EQ(r.groups.size(), 2u);
  EXPECT_EQ(r.groups[0].ids, (std::vector<TimeSeriesId>{a, b}));  // f64 first, by owner
  EXPECT_EQ(r.groups[1].ids, (std::vector<TimeSeriesId>{c}));
  EXPECT_FALSE(r.groups[0].filled);
  EXPECT_EQ(r.time_reference, std::nullopt);

  // Hours are read out of order and repeated to show that each read depends only on its instant.
  // One value per column lands in the group's id order, so hour h gives {h, 100 + h} and {1000 +
  // h}.
  for (int64_t h : {5, 0, 23, 5}) {
    SCOPED_TRACE(h);
    VELLUMAR_ASSERT_OK(store.static_read(r, hours_after(at(2024, 1, 1), h)));
    EXPECT_TRUE(r.groups[0].filled && r.groups[1].filled);
    EXPECT_EQ(doubles(r.groups[0].values), (std::vector<double>{double(h), 100.0 + h}));
    EXPECT_EQ(int64s(r.groups[1].values), (std::vector<int64_t>{1000 + h}));
  }
  // timestamp_at maps a grid index back to its instant. Index 24 equals the extent of 24 steps
  // (0..23), so it is refused.
  EXPECT_EQ(*r.timestamp_at(23), hours_after(at(2024, 1, 1), 23));
  EXPECT_EQ(refusal(r.timestamp_at(24), ErrorKind::InvalidParameter), "index 24 is past the grid extent (24)");

  // Two ways an instant fails on a PT1H grid of 24 steps: hour 24 lies one past the last index,
  // and 1,800,000 ms (30 minutes) falls between two steps.
  const struct {
    Instant when;
    const char* text;
  } refused[] = {
      {hours_after(at(2024, 1, 1), 24), "timestamp 2024-01-02 00:00:00 UTC (index 24) is past the grid extent (24)"},
      {*at(2024, 1, 1).plus_millis(1'800'000),
       "timestamp 2024-01-01 00:30:00 UTC is not aligned to the PT1H grid starting at 2024-01-01 00:00:00 UTC"},
  };
  // Each refusal must leave the buffers of the previous successful read (hour 23) marked filled.
  for (const auto& c : refused) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(refusal(store.static_read(r, c.when), ErrorKind::InvalidParameter), c.text);
    EXPECT_TRUE(r.groups[0].filled && r.groups[1].filled);  // the previous read stays
  }
  // Still usable after a failed read.
  VELLUMAR_ASSERT_OK(store.static_read(r, hours_after(at(2024, 1, 1), 2)));
  // A read after the refusals behaves normally: hour 2 gives a = 2 and b = 102.
  EXPECT_EQ(doubles(r.groups[0].values), (std::vector<double>{2, 102}));
}

// The reader is built and read once, then the backend's arrays change underneath it.
TEST(StaticReaderTest, ArraysChangedAfterTheBuild) {
  test_support::TempDir dir("static-reader");
  Store store = file_store(dir.path() / "s.h5");
  add_series(store, single("a", 24, 0), 1);
  add_series(store, single("b", 24, 100), 2);
  VELLUMAR_ASSERT_OK_AND_ASSIGN(StaticReader r, store.build_static_reader_over(hourly_singles(), {}));
  // This first read happens before any other array appears, so the next read must cope with a
  // store changed since the reader last read.
  VELLUMAR_ASSERT_OK(store.static_read(r, hours_after(at(2024, 1, 1), 3)));
  // Another array comes and goes beside the reader's columns: the columns are found again.
  add_series(store, single("other", 24, 500), 3);
  VELLUMAR_ASSERT_OK(engine_of(store).backend().remove_array(array_hash(f64_array({24}, 500))));
  // A column found again after the unrelated add and removal still reads the right row: hour 4
  // gives 4 and 104.
  VELLUMAR_ASSERT_OK(store.static_read(r, hours_after(at(2024, 1, 1), 4)));
  EXPECT_EQ(doubles(r.groups[0].values), (std::vector<double>{4, 104}));
  // One of its own arrays goes: the read fails with the backend's error.
  VELLUMAR_ASSERT_OK(engine_of(store).backend().remove_array(array_hash(f64_array({24}, 100))));
  // Removing the array behind series b fails the read with NotFound from the backend. The group's
  // filled flag is then cleared, unlike after a refused instant.
  VELLUMAR_EXPECT_ERROR_KIND(ErrorKind::NotFound, store.static_read(r, hours_after(at(2024, 1, 1), 4)));
  EXPECT_FALSE(r.groups[0].filled);
}

// Each case pairs a filter and a window with the exact refusal text. The fixtures are a (grid from
// 00:00), b (24 steps from 06:00, so the grids differ) and n (an irregular series of two days).
// Worked cases: "window past a series" asks for 06:00 plus 19 steps, ending at index 25 of a's
// grid, while a holds only indices 0..23. "window with nothing left" keeps owner 1 only and starts
// at hour 24, where a ends.
TEST(StaticReaderTest, BuildRefusals) {
  Store store = memory_store();
  add_series(store, single("a"), 1);
  add_series(store, single("b", 24, 100, hours_after(at(2024, 1, 1), 6)), 2);
  add_series(store, nonseq("n", {at(2024, 1, 1), at(2024, 1, 2)}), 3);
  struct Case {
    const char* what;
    ListFilter filter;
    ReadWindow window;
    const char* text;
  };
  const Case cases[] = {
      {"no resolution", {}, {}, "build_static_reader requires a resolution filter for SingleTimeSeries (one resolution per reader)"},
      {"count", hourly_singles(), {.count = 1},
       "build_static_reader_over: `count` counts forecast windows; a static reader's extent is `len`, a number of "
       "timesteps"},
      {"length alone", hourly_singles(), {.len = 3},
       "build_static_reader_over: a reader window needs a start. A length alone does not say where to begin, and on "
       "series that disagree about their grid there is no start to infer"},
      {"window on irregular", {.time_series_type = TimeSeriesType::NonSequentialTimeSeries}, {.start = at(2024, 1, 1)},
       "build_static_reader_over takes no window for NonSequentialTimeSeries: its timeline is the timestamp vector the "
       "series carry, not a grid to re-anchor. Build the reader and start the sweep where you mean to."},
      {"resolution on irregular",
       {.time_series_type = TimeSeriesType::NonSequentialTimeSeries, .resolution = period("PT1H")},
       {},
       "build_static_reader takes no resolution filter for NonSequentialTimeSeries: an irregular series has none, so "
       "the filter would match nothing. Its timeline is the timestamp vector its cohort shares."},
      {"forecast", {.time_series_type = TimeSeriesType::Deterministic}, {},
       "build_static_reader handles the static types (SingleTimeSeries / NonSequentialTimeSeries / "
       "PersistentTimeSeries); got Deterministic"},
      {"nothing matches", {.time_series_type = TimeSeriesType::SingleTimeSeries, .resolution = period("PT5M")}, {},
       "build_static_reader: no SingleTimeSeries match the filter"},
      {"no persistent", {.time_series_type = TimeSeriesType::PersistentTimeSeries}, {},
       "build_static_reader: no PersistentTimeSeries match the filter"},
      {"grids differ", hourly_singles(), {},
       "StaticReader requires a uniform grid; series 'b' (owner 2) has grid (2024-01-01T06:00:00Z, PT1H, 24) but the "
       "reader grid is (2024-01-01T00:00:00Z, PT1H, 24). Either build the reader over a window (a start, plus a "
       "length if you want one) to sweep a span they share, or filter to one grid with initial_timestamp + length."},
      {"window off a grid", hourly_singles(), {.start = hours_after(at(2024, 1, 1), 3)},
       "the reader window starts at 2024-01-01T03:00:00Z, which is not on the grid of series 'b' (owner 2) "
       "(2024-01-01T06:00:00Z, PT1H, 24). An anchor must fall at or after a series' start, on one of its own step "
       "boundaries."},
      {"window of length 0", hourly_singles(), {.start = hours_after(at(2024, 1, 1), 6), .len = 0},
       "the reader window at 2024-01-01T06:00:00Z is empty: a length of 0 reads nothing"},
      {"window past a series", hourly_singles(), {.start = hours_after(at(2024, 1, 1), 6), .len = 19},
       "series 'a' (owner 1) spans (2024-01-01T00:00:00Z, PT1H, 24) and does not cover the reader window "
       "(2024-01-01T06:00:00Z, PT1H, 19). Narrow the filter, or shorten the window."},
      {"window with nothing left", {.owner_id = 1, .time_series_type = TimeSeriesType::SingleTimeSeries, .resolution = period("PT1H")},
       {.start = hours_after(at(2024, 1, 1), 24)},
       "the reader window at 2024-01-02T00:00:00Z is empty: at least one matched series ends there, so there is no "
       "step every column can serve"},
      {"wall-clock start on instants", hourly_singles(), {.start = hours_after(at(2024, 1, 1), 6), .zoneless = true},
       "the query bounds carry no zone, but series 'a' (owner 1) records instants (time_reference unspecified); a wall "
       "clock does not name one, and the store will not guess a zone for it"},
  };
  // Every case must fail as InvalidParameter with its exact text, not merely fail.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(refusal(store.build_static_reader_over(c.filter, c.window), ErrorKind::InvalidParameter), c.text);
  }
}

// Series a starts at 00:00 and b at 06:00, 24 hourly steps each. A window from 06:00 reaches a's
// row 6 and b's row 0. The extent is the shorter remainder: a has 24 − 6 = 18 rows left and b has
// 24, so the window has 18 steps.
TEST(StaticReaderTest, WindowAcrossDifferingGrids) {
  Store store = memory_store();
  const TimeSeriesId a = add_series(store, single("a", 24, 0), 1);
  const TimeSeriesId b = add_series(store, single("b", 24, 100, hours_after(at(2024, 1, 1), 6)), 2);
  VELLUMAR_ASSERT_OK_AND_ASSIGN(StaticReader r,
                          store.build_static_reader_over(hourly_singles(), {.start = hours_after(at(2024, 1, 1), 6)}));
  // The longest window both cover: 18 steps.
  EXPECT_EQ(std::get<reader::RegularTimeline>(r.timeline.kind),
            (reader::RegularTimeline{hours_after(at(2024, 1, 1), 6), 18, period("PT1H")}));
  ASSERT_EQ(r.groups.size(), 1u);
  EXPECT_EQ(r.groups[0].ids, (std::vector<TimeSeriesId>{a, b}));
  // Offsets hold, per column, the row that window index 0 reads: 6 for a and 0 for b.
  EXPECT_EQ(r.groups[0].offsets, (std::vector<uint64_t>{6, 0}));
  VELLUMAR_ASSERT_OK(store.static_read(r, hours_after(at(2024, 1, 1), 6)));
  EXPECT_EQ(doubles(r.groups[0].values), (std::vector<double>{6, 100}));
  VELLUMAR_ASSERT_OK(store.static_read(r, hours_after(at(2024, 1, 1), 23)));
  // Hour 23 is window index 17: a's row 23 gives 23, and b's row 17 gives 100 + 17 = 117.
  EXPECT_EQ(doubles(r.groups[0].values), (std::vector<double>{23, 117}));
  // Hour 24 would be window index 18, which equals the extent, so the read is refused.
  VELLUMAR_EXPECT_ERROR_KIND(ErrorKind::InvalidParameter, store.static_read(r, hours_after(at(2024, 1, 1), 24)));

  // A window whose offsets are all 0 reads like a plain grid.
  VELLUMAR_ASSERT_OK_AND_ASSIGN(StaticReader plain, store.build_static_reader_over(
                                                  ListFilter{.owner_id = 1, .resolution = period("PT1H")},
                                                  {.start = at(2024, 1, 1), .len = 4}));
  // A window over owner 1 from its own start gives every offset 0, so the reader keeps no offsets
  // and reads rows as on a plain grid.
  EXPECT_TRUE(plain.groups[0].offsets.empty());
  VELLUMAR_ASSERT_OK(store.static_read(plain, hours_after(at(2024, 1, 1), 3)));
  EXPECT_EQ(doubles(plain.groups[0].values), (std::vector<double>{3}));
}

// On a P1M grid, stepping from a re-anchored start need not land on the dates that stepping from
// the series' own start gives. Re-anchoring is therefore refused when more than one step would be
// read.
TEST(StaticReaderTest, MonthlyWindowsMustKeepTheirDates) {
  Store store = memory_store();
  add_series(store, single("m", 12, 0, at(2024, 1, 31), period("P1M")), 1);
  const ListFilter monthly{.resolution = period("P1M")};
  EXPECT_EQ(refusal(store.build_static_reader_over(monthly, {.start = at(2024, 2, 29), .len = 3}),
                    ErrorKind::InvalidParameter),
            "a reader window over a P1M grid cannot be re-anchored at 2024-02-29T00:00:00Z: series 'm' (owner 1) "
            "starts at 2024-01-31T00:00:00Z, and stepping from the window's own anchor lands on different dates than "
            "stepping from that start. Read the series whole and slice the materialized timestamps.");
  // One step from the anchor lands where the series' own grid does.
  VELLUMAR_ASSERT_OK(store.build_static_reader_over(monthly, {.start = at(2024, 2, 29), .len = 1}));
}

// Two irregular series share one timestamp vector, which becomes the explicit timeline as given.
// Only the stored instants are readable, and a read takes the index of its instant.
TEST(StaticReaderTest, ExplicitTimeline) {
  Store store = memory_store();
  const std::vector<Instant> ts = {at(2024, 1, 1), at(2024, 1, 3), at(2024, 1, 7)};
  const TimeSeriesId n1 = add_series(store, nonseq("n1", ts, 0), 1);
  const TimeSeriesId n2 = add_series(store, nonseq("n2", ts, 10), 2);
  const ListFilter irregular{.time_series_type = TimeSeriesType::NonSequentialTimeSeries};
  VELLUMAR_ASSERT_OK_AND_ASSIGN(StaticReader r, store.build_static_reader_over(irregular, {}));
  EXPECT_EQ(std::get<reader::ExplicitTimeline>(r.timeline.kind).instants, ts);
  EXPECT_EQ(r.groups[0].ids, (std::vector<TimeSeriesId>{n1, n2}));
  VELLUMAR_ASSERT_OK(store.static_read(r, at(2024, 1, 7)));
  // 2024-01-07 is index 2 of the timeline, which gives n1 = 0 + 2 and n2 = 10 + 2.
  EXPECT_EQ(doubles(r.groups[0].values), (std::vector<double>{2, 12}));
  EXPECT_EQ(refusal(store.static_read(r, at(2024, 1, 2)), ErrorKind::InvalidParameter),
            "timestamp 2024-01-02 00:00:00 UTC is not on the reader's timeline (an irregular timeline has no value "
            "between its timestamps, so only the 3 stored instants are readable)");
  EXPECT_EQ(refusal(r.timestamp_at(3), ErrorKind::InvalidParameter), "index 3 is past the timeline extent (3)");

  // n3 brings a second timestamp vector, so the three matched series no longer share one timeline
  // and the build is refused.
  add_series(store, nonseq("n3", {at(2024, 1, 1), at(2024, 1, 4)}), 3);
  EXPECT_EQ(refusal(store.build_static_reader_over(irregular, {}), ErrorKind::InvalidParameter),
            "StaticReader requires a uniform timeline; the 3 matched NonSequentialTimeSeries lie on 2 different "
            "timestamp vectors. Narrow the filter (by name, owner, or features) to one of them.");
}

// Persistent series are step functions, and each read takes, per series, the last breakpoint at or
// before the instant. With p1 at hours {1, 3} and p2 at {2, 3, 5}, the union has 4 instants across
// 2 vectors.
TEST(StaticReaderTest, BreakpointTimeline) {
  Store store = memory_store();
  const TimeSeriesId p1 = add_series(store, persistent("p1", {hours_after(at(2024, 1, 1), 1), hours_after(at(2024, 1, 1), 3)}, 0), 1);
  const TimeSeriesId p2 = add_series(
      store, persistent("p2", {hours_after(at(2024, 1, 1), 2), hours_after(at(2024, 1, 1), 3), hours_after(at(2024, 1, 1), 5)}, 10), 2);
  VELLUMAR_ASSERT_OK_AND_ASSIGN(StaticReader r, store.build_static_reader_over(
                                              {.time_series_type = TimeSeriesType::PersistentTimeSeries}, {}));
  const auto& b = std::get<reader::BreakpointTimeline>(r.timeline.kind);
  EXPECT_EQ(b.vectors.size(), 2u);
  EXPECT_EQ(b.union_instants.size(), 4u);
  EXPECT_EQ(r.groups[0].ids, (std::vector<TimeSeriesId>{p1, p2}));
  // Worked reads: at 150 min (02:30), p1's last breakpoint is 1h (index 0 → 0) and p2's is 2h
  // (index 0 → 10). At 180 and 240 min, both series are at 3h (index 1 → 1, 11). At 360 min, p2
  // has passed 5h (index 2 → 12).
  const struct {
    int64_t minutes;
    std::vector<double> values;
  } reads[] = {{150, {0, 10}}, {180, {1, 11}}, {240, {1, 11}}, {360, {1, 12}}};
  for (const auto& c : reads) {
    SCOPED_TRACE(c.minutes);
    VELLUMAR_ASSERT_OK(store.static_read(r, *at(2024, 1, 1).plus_millis(c.minutes * 60'000)));
    EXPECT_EQ(doubles(r.groups[0].values), c.values);
  }
  // At 01:00, p1 is defined but p2 has no breakpoint yet. The refusal names p2's association id
  // and its first breakpoint.
  EXPECT_EQ(refusal(store.static_read(r, hours_after(at(2024, 1, 1), 1)), ErrorKind::InvalidParameter),
            "timestamp 2024-01-01 01:00:00 UTC is before the first breakpoint (2024-01-01 02:00:00 UTC) of "
            "PersistentTimeSeries association " +
                p2.to_string() +
                ", where a step function is undefined. Start the sweep at or after that instant, or narrow the reader "
                "so it excludes that series.");
  EXPECT_TRUE(r.groups[0].filled);  // the previous read stays
}

// An instant the timeline has no place for is refused before anything is read: the buffers,
// their flags and the breakpoint cursors keep the last read.
TEST(StaticReaderTest, ARefusedInstantKeepsTheLastRead) {
  // One store feeds two readers: the grid reader has an f64 group and an i64 group, so more than
  // one buffer is checked, and the breakpoint reader keeps cursors.
  Store store = memory_store();
  add_series(store, single("a", 24, 0), 1);
  add_series(store, i64_single("c", 1000), 2);
  add_series(store, persistent("p", {hours_after(at(2024, 1, 1), 2), hours_after(at(2024, 1, 1), 5)}, 10), 3);
  VELLUMAR_ASSERT_OK_AND_ASSIGN(StaticReader grid, store.build_static_reader_over(hourly_singles(), {}));
  VELLUMAR_ASSERT_OK_AND_ASSIGN(StaticReader steps, store.build_static_reader_over(
                                                  {.time_series_type = TimeSeriesType::PersistentTimeSeries}, {}));
  const struct {
    const char* what;
    StaticReader* reader;
    Instant refused;
  } cases[] = {
      {"before the first breakpoint", &steps, hours_after(at(2024, 1, 1), 1)},
      {"off the grid", &grid, *at(2024, 1, 1).plus_millis(1'800'000)},
      {"past the end", &grid, hours_after(at(2024, 1, 1), 24)},
  };
  // Each case first reads hour 6 successfully, where p is already defined from its 2h breakpoint.
  // It then snapshots every group's values and the cursors, so the refused read can be compared
  // against a known state.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    StaticReader& r = *c.reader;
    VELLUMAR_ASSERT_OK(store.static_read(r, hours_after(at(2024, 1, 1), 6)));
    std::vector<std::vector<uint8_t>> values;
    for (const auto& g : r.groups) values.push_back(g.values);
    const std::vector<uint64_t> cursors = r.cursors;

    // Only the message prefix is checked, because the three refusals word the rest differently.
    EXPECT_EQ(refusal(store.static_read(r, c.refused), ErrorKind::InvalidParameter).substr(0, 10), "timestamp ");
    for (size_t i = 0; i < r.groups.size(); ++i) {
      EXPECT_TRUE(r.groups[i].filled);
      EXPECT_EQ(r.groups[i].values, values[i]);
    }
    EXPECT_EQ(r.cursors, cursors);
  }
}

// Series z is zoneless while u (fixed offset) and v (named zone) record instants. A reader cannot
// mix the two spellings, so the unfiltered build is refused.
TEST(StaticReaderTest, OneSpellingPerReader) {
  Store store = memory_store();
  add_series(store, with_reference(single("z"), TimeReference::zoneless()), 1);
  add_series(store, with_reference(single("u", 24, 5), TimeReference::offset(60)), 2);
  add_series(store, with_reference(single("v", 24, 6), TimeReference::zone("Europe/Paris")), 3);
  EXPECT_EQ(refusal(store.build_static_reader_over(hourly_singles(), {}), ErrorKind::InvalidParameter),
            "StaticReader requires one spelling for its timestamp axis, and the matched series disagree: 'z' (owner 1) "
            "is zoneless while 'u' (owner 2) records instants. Narrow the filter with ListFilter::zoneless.");
  // Filtering with zoneless = false keeps u and v. The built reader then reports a UTC time
  // reference, even though neither series was given one.
  ListFilter zoned = hourly_singles();
  zoned.zoneless = false;
  VELLUMAR_ASSERT_OK_AND_ASSIGN(StaticReader r, store.build_static_reader_over(zoned, {}));
  EXPECT_EQ(r.time_reference, std::optional<TimeReference>(TimeReference::utc()));
}

// Series a is committed, while b and c are added inside an open transaction, so their arrays are
// still in the write buffer. The reader must merge both sources into one group.
TEST(StaticReaderTest, PendingArraysReadAsAfterTheCommit) {
  test_support::TempDir dir("static-reader");
  Store store = file_store(dir.path() / "s.h5");
  add_series(store, single("a", 24, 0), 1);
  VELLUMAR_ASSERT_OK(store.begin_transaction());
  add_series(store, single("b", 24, 100), 2);
  add_series(store, single("c", 24, 200), 3);
  ASSERT_FALSE(engine_of(store).write_buffer().empty());
  VELLUMAR_ASSERT_OK_AND_ASSIGN(StaticReader r, store.build_static_reader_over(hourly_singles(), {}));
  // Hour 7 gives a = 7, b = 107 and c = 207, whether read from the store or from the buffer.
  VELLUMAR_ASSERT_OK(store.static_read(r, hours_after(at(2024, 1, 1), 7)));
  const std::vector<uint8_t> pending = r.groups[0].values;
  EXPECT_EQ(doubles(pending), (std::vector<double>{7, 107, 207}));
  VELLUMAR_ASSERT_OK(store.commit_transaction());
  ASSERT_TRUE(engine_of(store).write_buffer().empty());
  // After the commit empties the buffer, the same reader must give byte-identical values, now read
  // from storage.
  VELLUMAR_ASSERT_OK(store.static_read(r, hours_after(at(2024, 1, 1), 7)));
  EXPECT_EQ(r.groups[0].values, pending);

  // Pending columns at rows of their own (a window) merge with the stored ones too.
  add_series(store, single("d", 24, 300, hours_after(at(2024, 1, 1), 2)), 4);
  VELLUMAR_ASSERT_OK(store.begin_transaction());
  add_series(store, single("e", 24, 400, hours_after(at(2024, 1, 1), 1)), 5);
  ListFilter late = hourly_singles();
  late.name_glob = "[de]";
  VELLUMAR_ASSERT_OK_AND_ASSIGN(StaticReader w, store.build_static_reader_over(late, {.start = hours_after(at(2024, 1, 1), 2)}));
  VELLUMAR_ASSERT_OK(store.static_read(w, hours_after(at(2024, 1, 1), 5)));
  EXPECT_EQ(doubles(w.groups[0].values), (std::vector<double>{303, 404}));
  // Rolling back discards e's pending array, leaving the store as it was before this transaction.
  VELLUMAR_ASSERT_OK(store.rollback_transaction());
}

}  // namespace
}  // namespace vellumar::store::test
