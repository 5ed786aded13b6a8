// Packed datasets whose chunk index lost a chunk, holds one stored with a filter skipped or of a
// wrong size, or has a key that leads a read's search past a chunk: every read path refuses them (by id, by ids, windows, the static and forecast readers, verification),
// whatever the compression, and never hands out fill values or still-filtered bytes as values.
#include <gtest/gtest.h>

#include <functional>

#include "reader/reader_fixtures.h"
#include "store/engine.h"
#include "support/chunk_tree.h"

namespace vellumar::store::test {
namespace {

// The outcome of a read, its value dropped.
template <typename R>
Status outcome(R r) {
  if (r.ok()) return {};
  return std::move(r).error();
}

TEST(DamagedChunksTest, EveryReadPathRefusesADamagedChunkIndex) {
  enum Damage { Missing, Mask, Size, Key };
  const struct {
    const char* what;
    storage::Compression compression;
    Damage damage;
  } cases[] = {
      {"none, missing chunk", storage::Compression::none(), Missing},
      {"deflate, missing chunk", storage::Compression::deflate(3, true), Missing},
      {"deflate, filter mask", storage::Compression::deflate(3, true), Mask},
      {"none, chunk size 0 in its key", storage::Compression::none(), Size},
      {"none, misleading key", storage::Compression::none(), Key},
      {"deflate, misleading key", storage::Compression::deflate(3, true), Key},
  };

  const ListFilter singles{.time_series_type = TimeSeriesType::SingleTimeSeries, .resolution = period("PT1H")};
  const ListFilter views{.time_series_type = TimeSeriesType::DeterministicSingleTimeSeries,
                         .resolution = period("PT1H")};
  // Each read on a store opened for it alone, so that no read is served by an earlier one.
  const struct {
    const char* what;
    std::function<Status(Store&, TimeSeriesId, TimeSeriesId)> read;
  } reads[] = {
      {"read_by_id", [](Store& s, TimeSeriesId a, TimeSeriesId) { return outcome(s.read_by_id(a)); }},
      {"read_by_ids",
       [](Store& s, TimeSeriesId a, TimeSeriesId b) {
         const TimeSeriesId ids[] = {a, b};
         return outcome(s.read_by_ids(ids));
       }},
      {"window",
       [](Store& s, TimeSeriesId a, TimeSeriesId) {
         return outcome(s.read_by_id(a, ReadWindow{.start = hours_after(at(2024, 1, 1), 21), .len = 2}));
       }},
      {"static reader",
       [&](Store& s, TimeSeriesId, TimeSeriesId) -> Status {
         VELLUMAR_ASSIGN_OR_RETURN(reader::StaticReader r, s.build_static_reader_over(singles, {}));
         return s.static_read(r, hours_after(at(2024, 1, 1), 21));
       }},
      {"forecast reader",
       [&](Store& s, TimeSeriesId, TimeSeriesId) -> Status {
         VELLUMAR_ASSIGN_OR_RETURN(reader::ForecastReader r, s.build_forecast_reader(views));
         return s.forecast_read(r, hours_after(at(2024, 1, 1), 18));
       }},
  };

  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    test_support::TempDir dir("damaged-chunks");
    const auto path = dir.path() / "s.h5";
    TimeSeriesId a, b;
    {
      // Three hourly days in a dataset of 1,000 columns: chunks of 5 rows, 5 chunks.
      Store store = file_store(path, c.compression);
      a = add_series(store, single("a", 24, 0), 1);
      b = add_series(store, single("b", 24, 100), 2);
      add_series(store, single("c", 24, 200), 3);
      add_view(store, a, "view", 4, 6, 6, 4);
    }
    switch (c.damage) {
      case Missing: test_support::drop_last_chunk_entry(path); break;
      case Mask: test_support::set_first_chunk_mask(path, 1); break;  // shuffle skipped
      case Size: test_support::set_first_chunk_size(path, 0); break;
      case Key: test_support::mislead_last_chunk_key(path); break;
    }
    for (const auto& r : reads) {
      SCOPED_TRACE(r.what);
      VELLUMAR_ASSERT_OK_AND_ASSIGN(Store store, Store::open_with_catalog(path, true, CatalogMode::Attached));
      VELLUMAR_EXPECT_ERROR_KIND(ErrorKind::IntegrityError, r.read(store, a, b));
    }
    VELLUMAR_ASSERT_OK_AND_ASSIGN(Store store, Store::open_with_catalog(path, true, CatalogMode::Attached));
    VELLUMAR_ASSERT_OK_AND_ASSIGN(std::vector<std::string> problems, store.verify_integrity());
    ASSERT_EQ(problems.size(), 3u);
    EXPECT_NE(problems[0].find("read error for array"), std::string::npos) << problems[0];
  }
}

}  // namespace
}  // namespace vellumar::store::test
