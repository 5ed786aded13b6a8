// Fixtures for the tests of removing, copying, saving, compacting, deriving views and importing
// rows: file stores in a temporary folder, and the checks made on them.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "series_fixtures.h"
#include "store/engine.h"
#include "support/assert_ok.h"
#include "support/temp_dir.h"
#include "vellumar/store/store.h"

namespace vellumar::store::test {

using test_support::TempDir;

inline storage::Compression no_compression() { return storage::Compression::none(); }

inline Store new_file_store(const std::filesystem::path& path, CatalogMode catalog = CatalogMode::Attached) {
  auto s = Store::create_with_catalog(path, false, no_compression(), catalog);
  VELLUMAR_EXPECT_OK(s);
  return std::move(s).value();
}

inline Store open_store(const std::filesystem::path& path, CatalogMode catalog = CatalogMode::Attached,
                        bool read_only = false) {
  auto s = Store::open_with_catalog(path, read_only, catalog);
  VELLUMAR_EXPECT_OK(s);
  return std::move(s).value();
}

inline TimeSeriesId add_one(Store& s, TimeSeriesData series, int64_t owner = 1, FeatureSet features = {}) {
  auto id = s.add(request(std::move(series), owner, std::move(features)));
  VELLUMAR_EXPECT_OK(id);
  return id.ok() ? *id : TimeSeriesId();
}

// The view row a transform would write for a single series: same array, same grid.
inline TimeSeriesMetadata view_row_of(Store& s, TimeSeriesId single_id, const char* horizon = "PT6H",
                                      const char* interval = "PT6H", uint64_t count = 4) {
  auto row = engine_of(s).metadata().get_by_id(single_id, nullptr);
  EXPECT_TRUE(row.ok() && row->has_value());
  TimeSeriesMetadata view = **row;
  view.id.reset();
  view.time_series_type = TimeSeriesType::DeterministicSingleTimeSeries;
  view.horizon = period(horizon);
  view.interval = period(interval);
  view.count = count;
  return view;
}

inline TimeSeriesId insert_row(Store& s, const TimeSeriesMetadata& row) {
  metadata::SharedSetCache cache;
  auto sp = engine_of(s).metadata().savepoint();
  VELLUMAR_EXPECT_OK(sp);
  auto id = engine_of(s).metadata().insert_batched(row, cache);
  VELLUMAR_EXPECT_OK(id);
  VELLUMAR_EXPECT_OK(sp->commit());
  return id.ok() ? *id : TimeSeriesId();
}

inline bool backend_holds(const Store& s, const TypedArray& array) {
  auto r = engine_of(s).backend().contains(array_hash(array));
  VELLUMAR_EXPECT_OK(r);
  return r.ok() && *r;
}

inline int64_t count_rows(Store& s, const char* table) {
  auto n = engine_of(s).metadata().connection().query_int64(std::string("SELECT COUNT(*) FROM ") + table);
  VELLUMAR_EXPECT_OK(n);
  return n.ok() && *n ? **n : -1;
}

// Names of the files in `dir` that contain `part`.
inline std::vector<std::string> files_containing(const std::filesystem::path& dir, const std::string& part) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    const std::string name = e.path().filename().string();
    if (name.find(part) != std::string::npos) out.push_back(name);
  }
  return out;
}

}  // namespace vellumar::store::test
