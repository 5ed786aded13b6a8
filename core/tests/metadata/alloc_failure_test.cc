// Running out of memory while the catalogue lists rows: the call reports an error value and no
// C++ exception reaches the caller.
#include <gtest/gtest.h>

#include "metadata/assoc_table.h"
#include "metadata/row_fixtures.h"
#include "storage/alloc_hooks.h"
#include "storage/memory_backend.h"

namespace vellumar::metadata {
namespace {

using namespace vellumar::metadata::testing;

// The catalogue holds a single row with features, an irregular row whose time axis is stored in
// the backend, a probabilistic row with percentiles, and one parent-child association. Each
// listing therefore has several kinds of data to allocate.
TEST(AllocFailure, ListingsReportTheFailure) {
  MetadataStore store = fresh_catalog();
  insert(store, single_row(1, "a", features({{"k", FeatureValue::from_string("v")}})));
  const std::vector<Instant> axis{at(2020, 1, 1), at(2020, 1, 2)};
  insert(store, irregular_row(2, "b", axis));
  TimeSeriesMetadata p = forecast_row(3, "p", TimeSeriesType::Probabilistic);
  p.percentiles = std::vector<double>{10, 90};
  insert(store, p);
  VELLUMAR_ASSERT_OK(store.insert_parent_child_association(ParentChildAssociation{std::nullopt, 1, "Bus", 2, "Gen"}));
  storage::MemoryBackend backend;
  VELLUMAR_ASSERT_OK(backend.put_timestamps(timestamps_hash(axis), axis));
  const std::vector<TimeSeriesId> ids{TimeSeriesId(1), TimeSeriesId(3)};

  // Each result must either succeed or carry the out-of-memory error with the catalogue's fixed
  // text. The return value tells the caller which of the two happened.
  auto no_memory_or_ok = [](const auto& r) {
    if (r.ok()) return true;
    EXPECT_TRUE(is_out_of_memory(r.error())) << r.error().debug();
    EXPECT_EQ(r.error().text(), out_of_memory("catalog: not enough memory for the rows").text());
    return false;
  };
  const std::vector<std::pair<const char*, std::function<bool()>>> calls = {
      {"list", [&] { return no_memory_or_ok(store.list(MetadataFilter{}, &backend)); }},
      {"list_by_ids", [&] { return no_memory_or_ok(store.list_by_ids(ids, &backend)); }},
      {"get_by_id", [&] { return no_memory_or_ok(store.get_by_id(TimeSeriesId(2), &backend)); }},
      {"counts_by_type", [&] { return no_memory_or_ok(store.counts_by_type()); }},
      {"assoc_list",
       [&] { return no_memory_or_ok(store.assoc_list(PARENT_CHILD_TABLE, EndpointFilter{})); }},
  };
  for (const auto& [name, call] : calls) {
    SCOPED_TRACE(name);
    // Each call is run through `alloc_hooks::sweep`, which must return a count above zero.
    EXPECT_GT(alloc_hooks::sweep(call), 0);
  }
  // After all the injected failures the store still lists every one of its three rows.
  auto rows = store.list(MetadataFilter{}, &backend);
  VELLUMAR_ASSERT_OK(rows);
  EXPECT_EQ(rows->size(), 3u);
}

}  // namespace
}  // namespace vellumar::metadata
