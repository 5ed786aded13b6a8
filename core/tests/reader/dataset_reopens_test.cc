// A store whose series each have a dataset of their own (forecasts, step functions): its readers
// and reads open each dataset once, and never again after the calls that change the file (an
// add, a removal, a clear), nor keep any of them open.
#include <gtest/gtest.h>

#include "reader/reader_fixtures.h"
#include "store/engine.h"
#include "support/dataset_opens.h"

namespace vellumar::store::test {
namespace {

using test_support::DatasetOpens;

constexpr int64_t kSeries = 200;
const ListFilter kDeterministic{.time_series_type = TimeSeriesType::Deterministic, .resolution = period("PT1H")};
const ListFilter kPersistent{.time_series_type = TimeSeriesType::PersistentTimeSeries};

ssize_t open_datasets() {
  storage::hdf5::H5Lock lock;
  return H5Fget_obj_count(H5F_OBJ_ALL, H5F_OBJ_DATASET);
}

// The k-th series of a kind: a forecast, or a step function on breakpoints of its own.
TimeSeriesData series(bool forecast, int64_t k) {
  if (forecast) return deterministic("f", 6, 3, period("P1D"), 100.0 * static_cast<double>(k));
  return persistent("p", {at(2024, 1, 1), *at(2024, 1, 1).plus_millis((k + 1) * 3'600'000)}, static_cast<double>(k));
}

// The calls that change the file, each followed by what a reader or a read does next.
struct Change {
  const char* name;
  void (*run)(Store&, bool forecast, int64_t& next);
};
const Change kChanges[] = {
    {"an add",
     [](Store& s, bool f, int64_t& next) {
       add_series(s, series(f, next), next);
       ++next;
     }},
    {"a removal",
     [](Store& s, bool f, int64_t& next) {
       const TimeSeriesId id = add_series(s, series(f, next), next);
       ++next;
       VELLUMAR_ASSERT_OK(s.remove_by_ids(std::vector<TimeSeriesId>{id}));
     }},
    {"a clear",
     [](Store& s, bool f, int64_t& next) {
       add_series(s, series(f, next), next);
       VELLUMAR_ASSERT_OK(s.clear_time_series(std::make_pair(next, OwnerCategory::Component)));
       ++next;
     }},
};

class DatasetReopens : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    const bool forecast = GetParam();
    {
      Store made = file_store(path, storage::Compression::deflate(3, true));
      std::vector<AddRequest> requests;
      for (int64_t k = 0; k < kSeries; ++k) requests.push_back(request(series(forecast, k), k));
      VELLUMAR_ASSERT_OK_AND_ASSIGN(ids, made.add_time_series_bulk(std::move(requests)));
    }
    auto s = Store::open_with_catalog(path, false, CatalogMode::Attached);
    VELLUMAR_ASSERT_OK(s);
    store.emplace(std::move(s).value());
    before = open_datasets();
  }

  test_support::TempDir dir{"dataset-reopens"};
  std::filesystem::path path = dir.path() / "s.h5";
  std::optional<Store> store;
  std::vector<TimeSeriesId> ids;
  ssize_t before = 0;
};

TEST_P(DatasetReopens, ReadersAndReadsOpenEachDatasetOnceWhateverChangesTheFile) {
  const bool forecast = GetParam();
  Store& s = *store;
  DatasetOpens opens;
  int64_t next = kSeries;
  auto read_all = [&] {
    for (TimeSeriesId id : ids) VELLUMAR_ASSERT_OK(s.read_by_id(id));
  };
  // After each change, `reads` and a read of every series by id open no dataset.
  auto after_each_change = [&](auto reads) {
    for (const Change& change : kChanges) {
      SCOPED_TRACE(change.name);
      change.run(s, forecast, next);
      opens.take();
      reads();
      read_all();
      EXPECT_EQ(opens.take(), 0u);
    }
  };
  if (forecast) {
    // The build learns every shape from the open; the first read opens each dataset once.
    VELLUMAR_ASSERT_OK_AND_ASSIGN(reader::ForecastReader r, s.build_forecast_reader(kDeterministic));
    EXPECT_EQ(opens.take(), 0u);
    VELLUMAR_ASSERT_OK(s.forecast_read(r, at(2024, 1, 1)));
    EXPECT_EQ(opens.take(), static_cast<uint64_t>(kSeries));
    read_all();
    EXPECT_EQ(opens.take(), 0u);
    after_each_change([&] {
      VELLUMAR_ASSERT_OK_AND_ASSIGN(reader::ForecastReader again, s.build_forecast_reader(kDeterministic));
      for (int64_t w : {0, 2, 1}) {
        VELLUMAR_ASSERT_OK(s.forecast_read(again, *at(2024, 1, 1).plus_millis(w * 86'400'000)));
      }
      VELLUMAR_ASSERT_OK(s.forecast_read(r, *at(2024, 1, 1).plus_millis(86'400'000)));
      // Owner 0's forecast, window 1 of both readers.
      EXPECT_EQ(doubles(r.slots.front().values), doubles(again.slots.front().values));
      EXPECT_EQ(doubles(r.slots.front().values), (std::vector<double>{1, 4, 7, 10, 13, 16}));
    });
  } else {
    // The build reads every breakpoint vector and every column once.
    VELLUMAR_ASSERT_OK_AND_ASSIGN(reader::StaticReader r, s.build_static_reader_over(kPersistent, {}));
    EXPECT_EQ(opens.take(), static_cast<uint64_t>(2 * kSeries));
    VELLUMAR_ASSERT_OK(s.static_read(r, at(2024, 1, 1)));
    read_all();
    EXPECT_EQ(opens.take(), 0u);
    after_each_change([&] {
      // A removal retires the reader's plan: made again, from what the reads kept.
      VELLUMAR_ASSERT_OK(s.static_read(r, *at(2024, 1, 1).plus_millis(3 * 3'600'000)));
      // Column k steps from k to k + 1 at its own breakpoint, 2024-01-01 (k + 1):00.
      const std::vector<double> at_three = doubles(r.groups.front().values);
      ASSERT_EQ(at_three.size(), static_cast<size_t>(kSeries));
      for (int64_t k = 0; k < kSeries; ++k) EXPECT_EQ(at_three[k], k + (k + 1 <= 3 ? 1.0 : 0.0)) << k;
    });
  }
  // None of it keeps a dataset open.
  EXPECT_EQ(open_datasets(), before);
}

INSTANTIATE_TEST_SUITE_P(Stores, DatasetReopens, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "Forecasts" : "StepFunctions"; });

}  // namespace
}  // namespace vellumar::store::test
