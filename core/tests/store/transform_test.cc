// Deriving DeterministicSingleTimeSeries views: window counts per grid, the refusals of
// horizons and intervals that do not fit, and the keys that keep views unique.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "maintenance_fixtures.h"
#include "store/engine.h"

namespace vellumar::store {
namespace {

using namespace test;  // NOLINT

// Each case derives a plan from one hourly grid of 72 steps and either reads the window count at
// PT1H or checks the refusal text. The counts follow (length - horizon steps) / interval steps +
// 1: a 24-step horizon at a 24-step interval gives (72 - 24) / 24 + 1 = 3, and at a 12-step
// interval gives 48 / 12 + 1 = 5. A zero interval gives one window, so it is accepted only when
// the horizon covers all 72 steps.
TEST(TransformPlanTest, WindowCountsAndRefusals) {
  // A static grid as a (resolution, initial timestamp, length) triple; every case below derives
  // from this one grid.
  const StaticConsistency hourly72{period("PT1H"), at(2024, 1, 1), 72};
  struct Case {
    const char* horizon;
    const char* interval;
    uint64_t count;  // 0: refused with `text`
    const char* text;
  } cases[] = {
      {"PT24H", "PT24H", 3, ""},
      {"PT24H", "PT12H", 5, ""},
      {"PT72H", "PT0S", 1, ""},
      {"PT24H", "PT0S", 0,
       "a zero interval derives a single window covering the whole series, but horizon P1D (24 steps) does not "
       "span the SingleTimeSeries length (72) at resolution PT1H"},
      {"PT24H", "PT48H", 0, "interval P2D is longer than the horizon P1D, which would leave gaps between windows"},
      {"PT24H", "PT90M", 0, "interval PT1H30M must be zero or a positive integer multiple of resolution PT1H"},
      {"PT90M", "PT1H", 0, "horizon PT1H30M is not evenly divisible by resolution PT1H"},
      {"PT96H", "PT1H", 0, "horizon P4D (96 steps) exceeds the SingleTimeSeries length (72) at resolution PT1H"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.horizon) + " / " + c.interval);
    // derive takes the list of grids, so a plan can hold one grid per resolution.
    auto plan = TransformPlan::derive({hourly72}, period(c.horizon), period(c.interval));
    if (c.count == 0) {
      ASSERT_FALSE(plan.ok());
      EXPECT_EQ(error_text(plan.error(), ErrorKind::InvalidParameter), c.text);
      continue;
    }
    VELLUMAR_ASSERT_OK(plan);
    // The window count is read per resolution from the plan, not from the plan as a whole.
    auto grid = (*plan)->for_resolution(period("PT1H"));
    VELLUMAR_ASSERT_OK(grid);
    EXPECT_EQ(grid->count, c.count);
  }
  // With no grids, derive still succeeds, but it yields no plan rather than an empty one.
  EXPECT_FALSE(TransformPlan::derive({}, period("PT1H"), period("PT1H"))->has_value());
  // A plan asked for a resolution it holds no grid for reports an IntegrityError, not an
  // InvalidParameter.
  auto missing = (*TransformPlan::derive({hourly72}, period("PT24H"), period("PT24H")))->for_resolution(period("PT2H"));
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(error_text(missing.error(), ErrorKind::IntegrityError), "no static grid was derived for resolution PT2H");
}

// Starting on the 31st, monthly steps are clamped in shorter months, so a window that starts one
// interval later falls on different dates than the source. Starting on the 28th avoids the clamp.
// With the horizon equal to the interval, the same day-31 grid is accepted.
TEST(TransformPlanTest, MonthlyGridsMustKeepTheirDayOfMonth) {
  const Period month = period("P1M");
  auto on31 = TransformPlan::derive({{month, at(2024, 1, 31), 12}}, period("P3M"), month);
  ASSERT_FALSE(on31.ok());
  EXPECT_EQ(error_text(on31.error(), ErrorKind::InvalidParameter),
            "cannot derive DeterministicSingleTimeSeries at resolution P1M: the source grid steps from 2024-01-31 "
            "00:00:00 UTC, whose day of month is clamped by shorter months, so window 1 could not describe the "
            "source's own timestamps -- it would carry their values under different dates. Anchor the series on a "
            "day every month has, or store its instants explicitly with NonSequentialTimeSeries.");
  VELLUMAR_EXPECT_OK(TransformPlan::derive({{month, at(2024, 1, 28), 12}}, period("P3M"), month));
  VELLUMAR_EXPECT_OK(TransformPlan::derive({{month, at(2024, 1, 31), 12}}, month, month));
}

// Two hourly 72-step series under owners 1 and 2 each get one view. Repeating the same horizon and
// interval adds none, and a new interval adds a second view per series.
TEST(TransformTest, AddsOneViewPerSeriesOnce) {
  TempDir dir;
  Store s = new_file_store(dir.file("s.h5"));
  const TimeSeriesId a = add_one(s, single("a", 72), 1);
  add_one(s, single("b", 72, 500), 2);
  // The two trailing arguments narrow the transform to an owner category and a resolution (see the
  // scoped calls in the next test); nullopt leaves both open.
  auto added = s.transform_single_time_series(period("PT24H"), period("PT24H"), std::nullopt, std::nullopt);
  VELLUMAR_ASSERT_OK(added);
  EXPECT_EQ(*added, 2u);
  auto again = s.transform_single_time_series(period("PT24H"), period("PT24H"), std::nullopt, std::nullopt);
  VELLUMAR_ASSERT_OK(again);
  EXPECT_EQ(*again, 0u);

  ListFilter views;
  views.time_series_type = TimeSeriesType::DeterministicSingleTimeSeries;
  views.owner_id = 1;
  auto rows = engine_of(s).metadata().list(metadata::MetadataFilter::from(views), nullptr);
  VELLUMAR_ASSERT_OK(rows);
  ASSERT_EQ(rows->size(), 1u);
  const TimeSeriesMetadata& view = rows->front();
  auto source = *engine_of(s).metadata().get_by_id(a, nullptr);
  // The view shares the source's data hash, start and length, and adds a count and a horizon. Its
  // count 3 is the (72 - 24) / 24 + 1 traced above.
  EXPECT_EQ(view.data_hash, source->data_hash);
  EXPECT_EQ(view.initial_timestamp, source->initial_timestamp);
  EXPECT_EQ(view.length, source->length);
  EXPECT_EQ(view.count, std::optional<uint64_t>(3));
  EXPECT_EQ(view.horizon, period("PT24H"));
  // The view reads its windows from the source's array.
  auto read = s.read_by_id(*view.id);
  VELLUMAR_ASSERT_OK(read);

  // The existing view at interval P1D has horizon P1D, so asking for P2D at that interval is
  // refused. Series 'a' is the one named in the error.
  auto other_horizon = s.transform_single_time_series(period("PT48H"), period("PT24H"), std::nullopt, std::nullopt);
  ASSERT_FALSE(other_horizon.ok());
  EXPECT_EQ(error_text(other_horizon.error(), ErrorKind::InvalidParameter),
            "cannot derive DeterministicSingleTimeSeries for 'a' at interval P1D: a view with horizon P1D already "
            "exists (requested P2D); remove it first or transform at a different interval");
  // A new interval at the same horizon is not a duplicate, so both series get a second view.
  auto other_interval = s.transform_single_time_series(period("PT24H"), period("PT12H"), std::nullopt, std::nullopt);
  VELLUMAR_ASSERT_OK(other_interval);
  EXPECT_EQ(*other_interval, 2u);
}

// Grids are kept per resolution: hourly 'a' and half-hourly 'b' give two grids. A third hourly
// series of a different length breaks the hourly grid unless a scope leaves it out.
TEST(TransformTest, GridsMustAgreeWithinAResolutionAndScopeNarrowsThem) {
  TempDir dir;
  Store s = new_file_store(dir.file("s.h5"));
  add_one(s, single("a", 72), 1);
  add_one(s, single("b", 48, 9, at(2024, 1, 1), period("PT30M")), 2);
  auto grids = s.static_grids(std::nullopt, std::nullopt);
  VELLUMAR_ASSERT_OK(grids);
  EXPECT_EQ(grids->size(), 2u);

  // Owner 3, a supplemental attribute, holds 24 hourly steps against the 72 of 'a', which gives
  // PT1H two (start, length) pairs.
  auto attr = s.add(AddRequest{3, "Attr", OwnerCategory::SupplementalAttribute, single("c", 24, 7), {}});
  VELLUMAR_ASSERT_OK(attr);
  auto clash = s.static_grids(std::nullopt, std::nullopt);
  ASSERT_FALSE(clash.ok());
  // The two grids come in the order SQLite yields them.
  const std::string text = error_text(clash.error(), ErrorKind::IntegrityError);
  EXPECT_TRUE(text == "SingleTimeSeries at resolution PT1H have more than one (initial_timestamp, length) pair: "
                      "(2024-01-01 00:00:00 UTC, 24) vs (2024-01-01 00:00:00 UTC, 72)" ||
              text == "SingleTimeSeries at resolution PT1H have more than one (initial_timestamp, length) pair: "
                      "(2024-01-01 00:00:00 UTC, 72) vs (2024-01-01 00:00:00 UTC, 24)")
      << text;
  // The unscoped transform reads the same clashing grids and fails.
  EXPECT_FALSE(s.transform_single_time_series(period("PT6H"), period("PT6H"), std::nullopt, std::nullopt).ok());

  auto components = s.transform_single_time_series(period("PT6H"), period("PT6H"), OwnerCategory::Component,
                                                   std::nullopt);
  VELLUMAR_ASSERT_OK(components);
  // Scoped to components, only 'a' and 'b' are read, so the clash with attribute 'c' is out of
  // scope.
  EXPECT_EQ(*components, 2u);
  auto half_hourly = s.transform_single_time_series(period("PT2H"), period("PT2H"), std::nullopt, period("PT30M"));
  VELLUMAR_ASSERT_OK(half_hourly);
  // Scoped to PT30M, only 'b' is read. Its 2-hour windows are 4 half-hour steps.
  EXPECT_EQ(*half_hourly, 1u);
}

// The Deterministic forecast for 'wind' blocks the whole transform. The row count of 3 shows that
// 'load' got no view either.
TEST(TransformTest, RefusalsWriteNothing) {
  TempDir dir;
  const auto path = dir.file("s.h5");
  {
    Store s = new_file_store(path);
    add_one(s, single("load", 72), 1);
    add_one(s, single("wind", 72, 9), 1);
    add_one(s, deterministic("wind", 6, 3, period("PT12H")), 1);
    auto clash = s.transform_single_time_series(period("PT6H"), period("PT6H"), std::nullopt, std::nullopt);
    ASSERT_FALSE(clash.ok());
    EXPECT_EQ(error_text(clash.error(), ErrorKind::InvalidParameter),
              "cannot derive DeterministicSingleTimeSeries for 'wind': a Deterministic forecast of the same series "
              "already exists; they are mutually exclusive");
    EXPECT_EQ(row_count(s), 3);
  }
  Store ro = open_store(path, CatalogMode::Attached, /*read_only=*/true);
  auto refused = ro.transform_single_time_series(period("PT6H"), period("PT6H"), std::nullopt, std::nullopt);
  ASSERT_FALSE(refused.ok());
  EXPECT_TRUE(refused.error().is(ErrorKind::ReadOnlyStore));
  // A read-only store refuses the transform but still answers the read of its static grids.
  VELLUMAR_EXPECT_OK(ro.static_grids(std::nullopt, std::nullopt));

  auto empty = Store::create_with_catalog(std::nullopt, true, no_compression(), CatalogMode::Memory);
  auto none = empty->transform_single_time_series(period("PT6H"), period("PT6H"), std::nullopt, std::nullopt);
  VELLUMAR_ASSERT_OK(none);
  // A store with no series has nothing to derive and reports 0 views, not an error.
  EXPECT_EQ(*none, 0u);
}

}  // namespace
}  // namespace vellumar::store
