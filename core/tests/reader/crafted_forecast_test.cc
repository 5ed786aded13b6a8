// A forecast array whose stored dataspace was crafted (the object header's checksum written
// again) to another shape than its row describes: every read refuses it, the forecast reader as
// well as a read by id, and none takes the stored values apart by the crafted shape. (A crafted
// extent that outruns the compact values is refused before any read: the array file's format
// check and the backend's check of compact datasets, core/tests/hdf5/compact_extent_test.cc.)
#include <gtest/gtest.h>

#include "reader/reader_fixtures.h"
#include "support/crafted_dataspace.h"
#include "support/temp_dir.h"

namespace vellumar::store::test {
namespace {

TEST(CraftedForecastTest, AStoredShapeOtherThanTheRowsIsRefusedOnEveryRead) {
  test_support::TempDir dir("crafted-forecast");
  const auto path = dir.path() / "s.h5";
  TimeSeriesId id;
  {
    Store store = file_store(path);
    // 3 percentiles by 4 steps by 5 windows of f64, stored compact.
    const Period hour = period("PT1H");
    auto p = Probabilistic::create(at(2024, 1, 1), hour, period("PT4H"), period("P1D"), 5, {0.1, 0.5, 0.9},
                                   f64_array({3, 4, 5}), "p");
    VELLUMAR_ASSERT_OK(p);
    id = add_series(store, std::move(p).value());
  }
  // [4, 3, 5]: as many values, other percentiles and steps.
  test_support::craft_extent(path, {3, 4, 5}, {4, 3, 5});

  const ListFilter forecasts{.time_series_type = TimeSeriesType::Probabilistic, .resolution = period("PT1H")};
  {
    VELLUMAR_ASSERT_OK_AND_ASSIGN(Store store, Store::open_with_catalog(path, true, CatalogMode::Attached));
    VELLUMAR_EXPECT_ERROR_KIND(ErrorKind::IntegrityError, store.read_by_id(id));
  }
  {
    VELLUMAR_ASSERT_OK_AND_ASSIGN(Store store, Store::open_with_catalog(path, true, CatalogMode::Attached));
    auto built = store.build_forecast_reader(forecasts);
    ASSERT_FALSE(built.ok());
    EXPECT_EQ(error_text(built.error(), ErrorKind::IntegrityError),
              "Probabilistic: stored shape [4, 3, 5] mismatch at dim 0: expected 3, got 4");
  }
}

}  // namespace
}  // namespace vellumar::store::test
