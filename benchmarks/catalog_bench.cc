// Catalogue throughput: inserts 100,000 series rows with features through one savepoint (the
// catalogue half of a bulk add), then lists them by filter, and prints rows per second for each.
//
//   catalog_bench [rows] [catalogue file]   (default: 100000 rows, an in-memory catalogue)

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "bench_support.h"
#include "metadata/metadata_store.h"

using namespace vellumar;
using namespace vellumar::metadata;
using vellumar::bench::Clock;
using vellumar::bench::seconds_since;

namespace {

TimeSeriesMetadata row(int64_t i) {
  TimeSeriesMetadata m;
  m.owner_id = i / 4;
  m.owner_type = i % 3 == 0 ? "ThermalStandard" : "RenewableDispatch";
  m.owner_category = OwnerCategory::Component;
  m.time_series_type = TimeSeriesType::SingleTimeSeries;
  m.name = "max_active_power_" + std::to_string(i % 4);
  for (size_t b = 0; b < 8; ++b) m.data_hash[b] = static_cast<uint8_t>(i >> (8 * b));
  m.initial_timestamp = *Instant::from_civil(2030, 1, 1);
  m.resolution = *Period::from_iso8601("PT1H");
  m.length = 8760;
  m.element_type = ElementType::scalar(Dtype::F64);
  m.units = "MW";
  // A handful of distinct feature sets shared by many rows, as scenario tags usually are.
  m.features = {{"scenario", FeatureValue::from_string("s" + std::to_string(i % 10))},
                {"year", FeatureValue::from_int(2030 + i % 5)}};
  return m;
}

int fail(const char* what, const TimeSeriesError& e) {
  std::fprintf(stderr, "%s: %s\n", what, e.message().c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  const int64_t rows = argc > 1 ? std::atoll(argv[1]) : 100'000;
  auto opened = argc > 2 ? MetadataStore::open_path(std::filesystem::path(argv[2]), false) : MetadataStore::open_in_memory();
  if (!opened.ok()) return fail("open", opened.error());
  MetadataStore store = std::move(opened).value();

  // Insert: one savepoint, one prepared statement, one shared-set cache.
  auto start = Clock::now();
  {
    auto sp = store.savepoint();
    if (!sp.ok()) return fail("savepoint", sp.error());
    SharedSetCache cache;
    for (int64_t i = 0; i < rows; ++i) {
      auto id = store.insert_batched(row(i), cache);
      if (!id.ok()) return fail("insert", id.error());
    }
    auto committed = sp->commit();
    if (!committed.ok()) return fail("commit", committed.error());
  }
  const double insert_s = seconds_since(start);
  std::printf("insert: %lld rows in %.3f s, %.0f rows/s\n", static_cast<long long>(rows), insert_s,
              static_cast<double>(rows) / insert_s);

  // List: everything, then a feature-subset filter, then an indexed owner-type filter.
  struct Query {
    const char* label;
    MetadataFilter filter;
  };
  Query queries[3] = {{"list all", {}}, {"list by feature", {}}, {"list by owner type", {}}};
  queries[1].filter.features = FeatureSet{{"scenario", FeatureValue::from_string("s3")}};
  queries[2].filter.owner_type = "ThermalStandard";
  for (const auto& q : queries) {
    start = Clock::now();
    auto listed = store.list(q.filter, nullptr);
    if (!listed.ok()) return fail(q.label, listed.error());
    const double s = seconds_since(start);
    std::printf("%s: %zu rows in %.3f s, %.0f rows/s\n", q.label, listed->size(), s,
                static_cast<double>(listed->size()) / s);
  }
  return 0;
}
