// Fixtures of the listing, association, integrity and reader tests: result assertions that print
// the error, a store in memory or in a file, and rows written straight into the catalogue for
// the shapes adding cannot make (forecast views, damaged rows).
#pragma once

// The tests name only the filter and window fields they are about (designated initializers);
// the fields left out take their defaults on purpose.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "store/engine.h"
#include "store/series_fixtures.h"
#include "support/assert_ok.h"
#include "support/temp_dir.h"
#include "vellumar/store/store.h"

namespace vellumar::store::test {

inline Store memory_store() {
  auto s = Store::create_with_catalog(std::nullopt, true, storage::Compression::none(), CatalogMode::Memory);
  VELLUMAR_EXPECT_OK(s);
  return std::move(s).value();
}

inline Store file_store(const std::filesystem::path& path,
                        storage::Compression compression = storage::Compression::none()) {
  auto s = Store::create_with_catalog(path, false, compression, CatalogMode::Attached);
  VELLUMAR_EXPECT_OK(s);
  return std::move(s).value();
}

// The error of `r`, which must have failed with `kind`; its carried text.
template <typename R>
std::string refusal(const R& r, ErrorKind kind) {
  EXPECT_FALSE(r.ok());
  if (r.ok()) return "<no error>";
  VELLUMAR_EXPECT_ERROR_KIND(kind, r);
  return r.error().text();
}

// Adds a series for an owner; its id.
inline TimeSeriesId add_series(Store& store, TimeSeriesData series, int64_t owner = 1,
                               const std::string& owner_type = "Generator", FeatureSet features = {},
                               OwnerCategory category = OwnerCategory::Component) {
  auto id = store.add(AddRequest{owner, owner_type, category, std::move(series), std::move(features)});
  VELLUMAR_EXPECT_OK(id);
  return id.ok() ? *id : TimeSeriesId(-1);
}

template <typename S>
S with_reference(S series, std::optional<TimeReference> reference) {
  series.time_reference = std::move(reference);
  return series;
}

// Inserts `row` as it is, under a savepoint; its id.
inline TimeSeriesId insert_row(Store& store, const TimeSeriesMetadata& row) {
  auto sp = engine_of(store).metadata().savepoint();
  VELLUMAR_EXPECT_OK(sp);
  metadata::SharedSetCache cache;
  auto id = engine_of(store).metadata().insert_batched(row, cache);
  VELLUMAR_EXPECT_OK(id);
  VELLUMAR_EXPECT_OK(sp->commit());
  return id.ok() ? *id : TimeSeriesId(-1);
}

// A DeterministicSingleTimeSeries row viewing the single series `source` (horizon and interval
// in hours).
inline TimeSeriesId add_view(Store& store, TimeSeriesId source, const std::string& name, int64_t owner,
                             int64_t horizon_h, int64_t interval_h, uint64_t count,
                             const std::string& owner_type = "Load") {
  auto row = engine_of(store).metadata().get_by_id(source, nullptr);
  EXPECT_TRUE(row.ok() && row->has_value());
  TimeSeriesMetadata view = **row;
  view.id.reset();
  view.time_series_type = TimeSeriesType::DeterministicSingleTimeSeries;
  view.name = name;
  view.owner_id = owner;
  view.owner_type = owner_type;
  view.horizon = Period::fixed_millis(horizon_h * 3'600'000);
  view.interval = Period::fixed_millis(interval_h * 3'600'000);
  view.count = count;
  return insert_row(store, view);
}

// The f64 values of a byte buffer.
inline std::vector<double> doubles(const std::vector<uint8_t>& bytes) {
  std::vector<double> out(bytes.size() / 8);
  for (size_t i = 0; i < out.size(); ++i) out[i] = detail::load_le<double>(bytes.data() + i * 8);
  return out;
}

}  // namespace vellumar::store::test
