// The forecast reader: dense forecasts and views of single series together, shared slots, block
// reuse, window grid refusals, arrays removed after the build and arrays pending in a transaction.
#include <gtest/gtest.h>

#include "reader/reader_fixtures.h"
#include "store/engine.h"

namespace vellumar::store::test {
namespace {

using reader::ForecastReader;

// Each build needs a forecast type and one resolution, and this filter names both, so it matches
// every hourly Deterministic forecast in the store.
const ListFilter kDeterministic{.time_series_type = TimeSeriesType::Deterministic, .resolution = period("PT1H")};

// Window w of a deterministic(…, h, count, …, first) forecast: element (t, w) is first + t·count + w.
std::vector<double> window_of(uint64_t h, uint64_t count, uint64_t w, double first) {
  std::vector<double> out;
  // For h = 6, count = 3, w = 1 and first = 0, t·3 + 1 gives 1, 4, 7, 10, 13, 16.
  for (uint64_t t = 0; t < h; ++t) out.push_back(first + static_cast<double>(t * count + w));
  return out;
}

TEST(ForecastReaderTest, DenseForecastsAndViewsTogether) {
  test_support::TempDir dir("forecast-reader");
  Store store = file_store(dir.path() / "s.h5");
  const TimeSeriesId source = add_series(store, single("source", 72, 1000), 5);
  // The view has a 6 h horizon, windows every 24 h and 3 windows, so row t of window w is source
  // value w·24 + t, which needs (3 − 1)·24 + 6 = 54 of the 72 steps.
  const TimeSeriesId view = add_view(store, source, "view", 2, 6, 24, 3);
  const TimeSeriesId d1 = add_series(store, deterministic("d1", 6, 3, period("P1D"), 0), 3, "Load");
  // Same values, another owner: one stored array, one slot.
  const TimeSeriesId d0 = add_series(store, deterministic("d0", 6, 3, period("P1D"), 0), 1, "Load");
  VELLUMAR_ASSERT_OK_AND_ASSIGN(ForecastReader r, store.build_forecast_reader(kDeterministic));
  // Entries come out in owner order: d0 (owner 1), the view (owner 2), then d1 (owner 3). d0 and
  // d1 share one slot because their values hash to one stored array, hence three entries but two
  // slots.
  ASSERT_EQ(r.entries.size(), 3u);
  EXPECT_EQ(r.entries[0], (reader::ForecastEntry{d0, 0}));
  EXPECT_EQ(r.entries[1].id, view);
  EXPECT_EQ(r.entries[2], (reader::ForecastEntry{d1, 0}));
  ASSERT_EQ(r.slots.size(), 2u);
  EXPECT_EQ(r.slots[0].window_shape, (std::vector<size_t>{6}));
  EXPECT_EQ(r.slots[1].window_shape, (std::vector<size_t>{6}));
  EXPECT_EQ(r.count, 3u);

  // Going back to window 1 after window 2 must give the same values as the first time, when the
  // block of all three windows was already cached.
  for (uint64_t w : {0, 1, 2, 1}) {
    SCOPED_TRACE(w);
    VELLUMAR_ASSERT_OK(store.forecast_read(r, *at(2024, 1, 1).plus_millis(static_cast<int64_t>(w) * 86'400'000)));
    EXPECT_TRUE(r.slots[0].filled && r.slots[1].filled);
    EXPECT_EQ(doubles(r.slots[0].values), window_of(6, 3, w, 0));
    std::vector<double> rows;
    // For example, w = 2 gives source values 48 to 53, which are 1048 to 1053.
    for (uint64_t t = 0; t < 6; ++t) rows.push_back(1000.0 + static_cast<double>(w * 24 + t));
    EXPECT_EQ(doubles(r.slots[1].values), rows);
  }
  // The whole block is cached; its array going away is seen at the next read.
  EXPECT_EQ(r.slots[0].cached, (std::optional<std::pair<uint64_t, uint64_t>>(std::make_pair(0, 3))));
  // This removes the array the two forecasts share straight from the backend, by the hash of its 6
  // by 3 values, leaving the catalogue rows in place.
  VELLUMAR_ASSERT_OK(engine_of(store).backend().remove_array(array_hash(f64_array({6, 3}, 0))));
  // The next read fails as NotFound, unfills every slot and drops the cached block, instead of
  // serving the stale copy.
  VELLUMAR_EXPECT_ERROR_KIND(ErrorKind::NotFound, store.forecast_read(r, at(2024, 1, 1)));
  EXPECT_FALSE(r.slots[0].filled || r.slots[1].filled);
  EXPECT_EQ(r.slots[0].cached, std::nullopt);
}

// The window grid starts at 2024-01-01 with a P1D interval and 3 windows. Noon is off the grid,
// the day before comes before its start, and 2024-01-04 is index 3, one past the last window.
TEST(ForecastReaderTest, WindowGridRefusals) {
  Store store = memory_store();
  add_series(store, deterministic("d", 6, 3, period("P1D")), 1);
  VELLUMAR_ASSERT_OK_AND_ASSIGN(ForecastReader r, store.build_forecast_reader(kDeterministic));
  const struct {
    Instant when;
    const char* text;
  } cases[] = {
      {hours_after(at(2024, 1, 1), 12),
       "timestamp 2024-01-01 12:00:00 UTC is not aligned to the P1D grid starting at 2024-01-01 00:00:00 UTC"},
      {hours_after(at(2024, 1, 1), -24),
       "timestamp 2023-12-31 00:00:00 UTC is before the P1D grid starting at 2024-01-01 00:00:00 UTC"},
      {at(2024, 1, 4), "timestamp 2024-01-04 00:00:00 UTC (index 3) is past the forecast window extent (3)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(refusal(store.forecast_read(r, c.when), ErrorKind::InvalidParameter), c.text);
  }
}

TEST(ForecastReaderTest, BuildRefusals) {
  Store store = memory_store();
  add_series(store, deterministic("d", 6, 3, period("P1D")), 1);
  // "late" starts a day later. Only the last case, whose filter matches both forecasts, gets past
  // the filter checks and reaches the mismatch of timelines.
  add_series(store, deterministic("late", 6, 3, period("P1D"), 0, at(2024, 1, 2)), 2);
  struct Case {
    const char* what;
    ListFilter filter;
    const char* text;
  };
  const Case cases[] = {
      {"no type", {.resolution = period("PT1H")}, "build_forecast_reader requires a forecast time_series_type in the filter"},
      {"static type", {.time_series_type = TimeSeriesType::SingleTimeSeries, .resolution = period("PT1H")},
       "build_forecast_reader handles forecast types (Deterministic/DeterministicSingleTimeSeries/Probabilistic/"
       "Scenarios); got SingleTimeSeries"},
      {"no resolution", {.time_series_type = TimeSeriesType::Deterministic},
       "build_forecast_reader requires a resolution filter (one resolution per reader)"},
      {"nothing", {.time_series_type = TimeSeriesType::Scenarios, .resolution = period("PT1H")},
       "build_forecast_reader: no forecasts match the filter"},
      {"timelines differ", kDeterministic,
       "ForecastReader requires a uniform window timeline; forecast 'late' (owner 2) has timeline "
       "(2024-01-02T00:00:00Z, PT1H, P1D, 3) but the reader timeline is (2024-01-01T00:00:00Z, PT1H, P1D, 3)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(refusal(store.build_forecast_reader(c.filter), ErrorKind::InvalidParameter), c.text);
  }
}

TEST(ForecastReaderTest, ViewWithOneWindowAndNoInterval) {
  Store store = memory_store();
  const TimeSeriesId source = add_series(store, single("source", 24, 0), 1);
  // With count 1 and interval 0 there is a single window at the source's start, so any other
  // timestamp is off its grid.
  add_view(store, source, "view", 1, 4, 0, 1);
  VELLUMAR_ASSERT_OK_AND_ASSIGN(ForecastReader r, store.build_forecast_reader(
                                                {.time_series_type = TimeSeriesType::DeterministicSingleTimeSeries,
                                                 .resolution = period("PT1H")}));
  VELLUMAR_ASSERT_OK(store.forecast_read(r, at(2024, 1, 1)));
  EXPECT_EQ(doubles(r.slots[0].values), (std::vector<double>{0, 1, 2, 3}));
  EXPECT_EQ(refusal(store.forecast_read(r, at(2024, 1, 2)), ErrorKind::InvalidParameter),
            "timestamp 2024-01-02 00:00:00 UTC is off the single-point forecast window grid at 2024-01-01 00:00:00 UTC");
  // A view longer than its source is refused at build.
  add_view(store, source, "long_view", 2, 6, 24, 2, "Other");
  // Owner 2 selects only long_view, so the valid view of owner 1 does not mask the refusal.
  EXPECT_EQ(refusal(store.build_forecast_reader({.owner_id = 2,
                                                 .time_series_type = TimeSeriesType::DeterministicSingleTimeSeries,
                                                 .resolution = period("PT1H")}),
                    ErrorKind::IntegrityError),
            "DeterministicSingleTimeSeries 'long_view' needs 30 underlying steps ((count-1)·interval_steps + H) but "
            "the array has 24");
}

TEST(ForecastReaderTest, PendingArraysAndLargeWindows) {
  Store store = memory_store();
  // The arrays below stay pending in the open transaction, and the build and the first read must
  // see them before the commit.
  VELLUMAR_ASSERT_OK(store.begin_transaction());
  // 140,000 hourly steps per window: each window is over 1 MiB, so a block is one window.
  add_series(store, deterministic("wide", 140'000, 2, period("P1D")), 1);
  add_series(store, deterministic("small", 6, 2, period("P1D"), 50), 2);
  VELLUMAR_ASSERT_OK_AND_ASSIGN(ForecastReader r, store.build_forecast_reader(kDeterministic));
  ASSERT_EQ(r.slots.size(), 2u);
  // A window of "wide" is 140,000 × 8 = 1,120,000 bytes, over 1 MiB (1,048,576), so its block
  // holds one window. "small" fits both of its windows in one block.
  EXPECT_EQ(r.slots[0].block_windows, 1u);
  EXPECT_EQ(r.slots[1].block_windows, 2u);
  VELLUMAR_ASSERT_OK(store.forecast_read(r, at(2024, 1, 2)));
  EXPECT_EQ(doubles(r.slots[1].values), window_of(6, 2, 1, 50));
  const std::vector<double> wide = doubles(r.slots[0].values);
  ASSERT_EQ(wide.size(), 140'000u);
  // Element (t = 1, w = 1) of a forecast starting at 0 is 1·2 + 1 = 3.
  EXPECT_EQ(wide[1], 3.0);
  VELLUMAR_ASSERT_OK(store.commit_transaction());
  // After the commit, the reader built on the pending arrays still reads the same window values.
  VELLUMAR_ASSERT_OK(store.forecast_read(r, at(2024, 1, 2)));
  EXPECT_EQ(doubles(r.slots[1].values), window_of(6, 2, 1, 50));
}

}  // namespace
}  // namespace vellumar::store::test
