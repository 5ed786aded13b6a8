// Small builders of instants, periods, arrays, series values and catalogue rows for the store
// engine's tests, so each test states only what it is about.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <numeric>
#include <string>
#include <utility>
#include <vector>

#include "store/engine.h"
#include "support/assert_ok.h"

#include "vellumar/error.h"
#include "vellumar/store/add_request.h"
#include "vellumar/timestamps.h"
#include "vellumar/types/array.h"
#include "vellumar/types/metadata.h"
#include "vellumar/types/period.h"
#include "vellumar/types/time_series.h"

namespace vellumar::store::test {

inline Instant at(int64_t y, unsigned mo, unsigned d, unsigned h = 0, unsigned mi = 0, unsigned s = 0,
                  uint32_t ns = 0) {
  auto t = Instant::from_civil(y, mo, d, h, mi, s, ns);
  EXPECT_TRUE(t.has_value());
  return t.value_or(Instant());
}

inline Instant hours_after(Instant t, int64_t h) { return *t.plus_millis(h * 3'600'000); }

inline Period period(const char* text) {
  auto p = Period::from_iso8601(text);
  VELLUMAR_EXPECT_OK(p) << text;
  return p.ok() ? *p : Period();
}

// An f64 array of this shape holding first, first + 1, ...
inline TypedArray f64_array(std::vector<size_t> shape, double first = 0) {
  size_t n = 1;
  for (size_t d : shape) n *= d;
  std::vector<double> v(n);
  std::iota(v.begin(), v.end(), first);
  auto a = TypedArray::from_slice(v, std::move(shape));
  VELLUMAR_EXPECT_OK(a);
  return std::move(a).value();
}

inline std::vector<Instant> hourly(size_t n, Instant start = at(2024, 1, 1)) {
  std::vector<Instant> out;
  for (size_t i = 0; i < n; ++i) out.push_back(hours_after(start, static_cast<int64_t>(i)));
  return out;
}

// `n` hourly steps from 2024-01-01 00:00 UTC, values first, first + 1, ...
inline SingleTimeSeries single(const std::string& name, size_t n = 24, double first = 0,
                               Instant start = at(2024, 1, 1), Period resolution = Period::fixed_millis(3'600'000)) {
  return SingleTimeSeries::create(start, resolution, f64_array({n}, first), name);
}

inline NonSequentialTimeSeries nonseq(const std::string& name, std::vector<Instant> ts, double first = 0) {
  const size_t n = ts.size();
  auto s = NonSequentialTimeSeries::create(std::move(ts), f64_array({n}, first), name);
  VELLUMAR_EXPECT_OK(s);
  return std::move(s).value();
}

inline PersistentTimeSeries persistent(const std::string& name, std::vector<Instant> ts, double first = 0) {
  const size_t n = ts.size();
  auto s = PersistentTimeSeries::create(std::move(ts), f64_array({n}, first), name);
  VELLUMAR_EXPECT_OK(s);
  return std::move(s).value();
}

// `count` windows every `interval`, each `h` hourly steps.
inline Deterministic deterministic(const std::string& name, uint64_t h = 6, uint64_t count = 3,
                                   Period interval = Period::fixed_millis(86'400'000), double first = 0,
                                   Instant start = at(2024, 1, 1)) {
  auto d = Deterministic::create(start, Period::fixed_millis(3'600'000),
                                 Period::fixed_millis(static_cast<int64_t>(h) * 3'600'000), interval, count,
                                 f64_array({h, count}, first), name);
  VELLUMAR_EXPECT_OK(d);
  return std::move(d).value();
}

inline AddRequest request(TimeSeriesData series, int64_t owner = 1, FeatureSet features = {}) {
  return AddRequest{owner, "Generator", OwnerCategory::Component, std::move(series), std::move(features)};
}

// Whether the store's integrity check runs and finds nothing; what it found goes to stderr.
inline bool verifies_clean(const Store& s) {
  auto problems = s.verify_integrity();
  if (problems.ok() && problems->empty()) return true;
  std::fprintf(stderr, "verify: %s\n", problems.ok() ? problems->front().c_str() : problems.error().debug().c_str());
  return false;
}

// The text of an error of the expected kind.
inline std::string error_text(const TimeSeriesError& e, ErrorKind kind) {
  EXPECT_EQ(e.kind(), kind) << e.debug();
  return e.text();
}

}  // namespace vellumar::store::test

#include "vellumar/log/filter.h"
#include "vellumar/log/subscriber.h"

namespace vellumar::store::test {

// Captures, for the current thread, the lines the store logs at `filter`.
class LogCapture {
 public:
  explicit LogCapture(const char* filter = "vellumar_core::store=debug")
      : subscriber_(log::Filter(*log::parse_directives(filter)),
                    log::SubscriberOptions{false, [this](std::string_view line) { lines_.emplace_back(line); }}),
        scope_(subscriber_) {}
  const std::vector<std::string>& lines() const { return lines_; }
  size_t count_containing(std::string_view text) const {
    size_t n = 0;
    for (const auto& l : lines_) n += l.find(text) != std::string::npos ? 1 : 0;
    return n;
  }

 private:
  std::vector<std::string> lines_;
  log::Subscriber subscriber_;
  log::ScopedSubscriber scope_;
};

}  // namespace vellumar::store::test

#include <memory>

#include "metadata/metadata_store.h"
#include "storage/test_backend.h"
#include "vellumar/store/store.h"

namespace vellumar::store::test {

// An in-memory store over a TestBackend the test keeps a pointer to, to watch or fail writes.
struct WatchedStore {
  storage::testing::TestBackend* backend = nullptr;
  std::optional<Store> store;

  explicit WatchedStore(bool read_only = false) {
    auto b = std::make_unique<storage::testing::TestBackend>();
    backend = b.get();
    auto metadata = metadata::MetadataStore::open_in_memory();
    VELLUMAR_EXPECT_OK(metadata);
    store.emplace(EngineAccess::wrap(Engine::from_parts(std::move(b), std::move(metadata).value(), read_only,
                                                        std::nullopt, CatalogMode::Memory, std::nullopt)));
  }
  Store& operator*() { return *store; }
  Store* operator->() { return &*store; }
};

// The number of catalogue rows.
inline int64_t row_count(Store& store) {
  auto n = engine_of(store).metadata().connection().query_int64("SELECT COUNT(*) FROM time_series_associations");
  VELLUMAR_EXPECT_OK(n);
  return n.ok() && *n ? **n : -1;
}

inline bool holds(const storage::StorageBackend& backend, const TypedArray& array) {
  auto r = backend.contains(array_hash(array));
  VELLUMAR_EXPECT_OK(r);
  return r.ok() && *r;
}

}  // namespace vellumar::store::test
