// Stores and series for the interchange tests: an in-memory store, adds that must succeed, and
// the hash texts that exported rows carry.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <utility>

#include "store/series_fixtures.h"
#include "vellumar/hash.h"
#include "vellumar/openapi/interchange.h"
#include "vellumar/store/store.h"

namespace vellumar::openapi::test {

using store::test::at;
using store::test::deterministic;
using store::test::f64_array;
using store::test::hourly;
using store::test::nonseq;
using store::test::period;
using store::test::persistent;
using store::test::single;

// Builds a store whose catalog lives in memory, with no compression, so each test starts from an
// empty store. A failed create is recorded as a non-fatal test failure before the value is taken.
inline store::Store memory_store() {
  auto s = store::Store::create_with_catalog(std::nullopt, true, storage::Compression::none(),
                                             store::CatalogMode::Memory);
  VELLUMAR_EXPECT_OK(s);
  return std::move(s).value();
}

// Adds the series under type "Generator" and, by default, owner 7 as a Component. On failure it
// records the fault and returns 0 so the test keeps running. Otherwise it returns the new id.
inline int64_t add(store::Store& s, TimeSeriesData series, int64_t owner = 7, FeatureSet features = {},
                   OwnerCategory category = OwnerCategory::Component) {
  auto id = s.add(store::AddRequest{owner, "Generator", category, std::move(series), std::move(features)});
  VELLUMAR_EXPECT_OK(id);
  return id.ok() ? id->value : 0;
}

inline std::string hex_of(const TypedArray& a) { return hash_hex(array_hash(a)); }

// The data shape is {s, h, count}. With the defaults that is 3 scenarios × 24 hourly steps × 5
// windows. The horizon is h hours in milliseconds: 24 × 3'600'000 = 86'400'000.
inline Scenarios scenarios(const std::string& name, uint64_t s = 3, uint64_t h = 24, uint64_t count = 5) {
  auto v = Scenarios::create(at(2024, 1, 1), period("PT1H"), Period::fixed_millis(static_cast<int64_t>(h) * 3'600'000),
                             period("PT24H"), count, s, f64_array({s, h, count}), name);
  VELLUMAR_EXPECT_OK(v);
  return std::move(v).value();
}

inline Probabilistic probabilistic(const std::string& name, std::vector<double> percentiles = {0.1, 0.5, 0.9}) {
  // The size is taken before the vector is moved into create, which then takes ownership of it.
  const size_t p = percentiles.size();
  // The shape {p, 6, 2} gives one row per percentile, six hourly steps for the PT6H horizon, and
  // two windows to match the count of 2.
  auto v = Probabilistic::create(at(2024, 1, 1), period("PT1H"), period("PT6H"), period("PT24H"), 2,
                                 std::move(percentiles), f64_array({p, 6, 2}), name);
  VELLUMAR_EXPECT_OK(v);
  return std::move(v).value();
}

// The default filter is empty. A failed export is recorded and yields an empty string.
inline std::string export_all(const store::Store& s, const store::ListFilter& filter = {}) {
  auto text = export_ts_rows(s, filter);
  VELLUMAR_EXPECT_OK(text);
  return text.ok() ? *text : std::string();
}

}  // namespace vellumar::openapi::test
