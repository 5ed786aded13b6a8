// Helpers for catalogue tests: a fresh in-memory catalogue and catalogue records of the common
// kinds, so that each test states only what it varies.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "support/assert_ok.h"

#include "metadata/metadata_store.h"

namespace vellumar::metadata::testing {

// A failure to open is recorded as a test failure; otherwise the opened in-memory store is moved
// out to the caller.
inline MetadataStore fresh_catalog() {
  auto store = MetadataStore::open_in_memory();
  VELLUMAR_EXPECT_OK(store);
  return std::move(store).value();
}

inline Instant at(int64_t year, unsigned month, unsigned day, unsigned hour = 0, unsigned minute = 0,
                  unsigned second = 0, uint32_t millis = 0) {
  // Milliseconds become the nanosecond argument (250 ms gives 250,000,000); the result is
  // dereferenced, so the arguments must form a valid date and time.
  return *Instant::from_civil(year, month, day, hour, minute, second, millis * 1'000'000u);
}

// The parse result is dereferenced, so callers pass only valid ISO 8601 text such as "PT1H" or
// "P1D".
inline Period period(const char* text) { return *Period::from_iso8601(text); }

// A data hash whose bytes all equal `seed`.
inline std::array<uint8_t, 32> data_hash_of(uint8_t seed) {
  std::array<uint8_t, 32> h;
  h.fill(seed);
  return h;
}

// Lets tests build a hash equal to a row's data_hash, or one that no row holds.
inline ContentHash content_hash_of(uint8_t seed) { return ContentHash{data_hash_of(seed)}; }

// A SingleTimeSeries row: owner type "Gen", a component, hourly, 24 steps from 2020-01-01.
inline TimeSeriesMetadata single_row(int64_t owner_id, std::string name, FeatureSet features = {},
                                     uint8_t data_seed = 1) {
  TimeSeriesMetadata m;
  m.owner_id = owner_id;
  m.owner_type = "Gen";
  m.owner_category = OwnerCategory::Component;
  m.time_series_type = TimeSeriesType::SingleTimeSeries;
  m.name = std::move(name);
  m.data_hash = data_hash_of(data_seed);
  m.initial_timestamp = at(2020, 1, 1);
  m.resolution = period("PT1H");
  // Twenty-four steps of PT1H cover exactly the first day.
  m.length = 24;
  m.element_type = ElementType::scalar(Dtype::F64);
  m.features = std::move(features);
  return m;
}

// A NonSequentialTimeSeries row with the given time axis.
inline TimeSeriesMetadata irregular_row(int64_t owner_id, std::string name, std::vector<Instant> axis,
                                        uint8_t data_seed = 2) {
  TimeSeriesMetadata m;
  m.owner_id = owner_id;
  m.owner_type = "Gen";
  m.owner_category = OwnerCategory::Component;
  m.time_series_type = TimeSeriesType::NonSequentialTimeSeries;
  m.name = std::move(name);
  m.data_hash = data_hash_of(data_seed);
  // Taken from the axis size before the vector is moved, so length always matches the number of
  // timestamps.
  m.length = axis.size();
  m.timestamps = std::move(axis);
  m.element_type = ElementType::scalar(Dtype::F64);
  return m;
}

// A forecast row of the given kind: hourly, 24-hour horizon, daily interval.
inline TimeSeriesMetadata forecast_row(int64_t owner_id, std::string name, TimeSeriesType type,
                                       const char* interval = "P1D", uint8_t data_seed = 3) {
  TimeSeriesMetadata m;
  m.owner_id = owner_id;
  m.owner_type = "Gen";
  m.owner_category = OwnerCategory::Component;
  m.time_series_type = type;
  m.name = std::move(name);
  // The default seeds differ by kind (1, 2, 3), so rows of different kinds have distinct arrays
  // unless a test passes its own seed.
  m.data_hash = data_hash_of(data_seed);
  m.initial_timestamp = at(2020, 1, 1);
  m.resolution = period("PT1H");
  m.horizon = period("PT24H");
  m.interval = period(interval);
  m.count = 2;
  m.element_type = ElementType::scalar(Dtype::F64);
  return m;
}

inline TimeSeriesId insert(MetadataStore& store, const TimeSeriesMetadata& m) {
  // A fresh cache per call means each insert writes its feature set unless those rows already
  // exist; a failed insert is recorded and returns id -1.
  SharedSetCache cache;
  auto id = store.insert_batched(m, cache);
  VELLUMAR_EXPECT_OK(id);
  return id.ok() ? *id : TimeSeriesId(-1);
}

inline int64_t query_count(MetadataStore& store, const std::string& sql) {
  auto n = store.connection().query_int64(sql);
  VELLUMAR_EXPECT_OK(n);
  // query_int64 gives an optional inside a result; an error and a query with no row both give -1.
  return n.ok() && *n ? **n : -1;
}

inline void exec(MetadataStore& store, const std::string& sql) {
  auto r = store.connection().execute_batch(sql);
  // A failed ASSERT in this void helper returns only from the helper, so the calling test
  // continues with its next step.
  VELLUMAR_ASSERT_OK(r);
}

inline FeatureSet features(std::initializer_list<std::pair<const std::string, FeatureValue>> entries) {
  return FeatureSet(entries);
}

}  // namespace vellumar::metadata::testing
