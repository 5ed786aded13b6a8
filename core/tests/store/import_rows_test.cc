// Importing catalogue rows: every row checked against the arrays and time axes the store holds
// before anything is written, explicit ids only above the high-water mark, all rows or none.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "maintenance_fixtures.h"
#include "store/engine.h"

namespace vellumar::store {
namespace {

using namespace test;  // NOLINT

// Reads every row straight from the engine's catalogue with an empty filter and sorts it by id, so
// that comparisons with a fixture's rows do not depend on the order the catalogue lists them in.
std::vector<TimeSeriesMetadata> all_rows(Store& s) {
  auto rows = engine_of(s).metadata().list(metadata::MetadataFilter{}, &engine_of(s).backend());
  VELLUMAR_EXPECT_OK(rows);
  std::sort(rows->begin(), rows->end(), [](const auto& a, const auto& b) { return a.id < b.id; });
  return *rows;
}

// An exported store's rows (view last) and an empty store over a copy of its array file.
struct ImportFixture {
  // Holds both src.h5 and dst.h5 for the lifetime of the fixture.
  TempDir dir;
  std::vector<TimeSeriesMetadata> rows;
  // Optional because the store exists only after the open in the constructor succeeds; it is then
  // filled with emplace.
  std::optional<Store> fresh;

  ImportFixture() {
    {
      // The source store lives only in this block, so it is closed before dst.h5 is opened below.
      Store s = new_file_store(dir.file("src.h5"));
      const TimeSeriesId a = add_one(s, single("a", 24, 0));
      add_one(s, nonseq("n", hourly(3), 5));
      // The view row is inserted after the two series, so it takes the highest id and sorts last
      // in `rows`: rows[0] is "a", rows[1] is "n", rows[2] is the view.
      insert_row(s, view_row_of(s, a));
      rows = all_rows(s);
      // Only the arrays and time axes go to dst.h5, so the store opened from it starts with none
      // of the catalogue rows; the refusal cases below rely on a row count of 0.
      VELLUMAR_EXPECT_OK(s.persist_arrays_to(dir.file("dst.h5")));
    }
    auto opened = Store::open_without_catalog(dir.file("dst.h5"), CatalogMode::Attached);
    VELLUMAR_EXPECT_OK(opened);
    fresh.emplace(std::move(*opened));
  }
};

TEST(ImportRowsTest, DocumentRowsKeepTheirIdsOnceOnly) {
  ImportFixture f;
  // Views listed first still import: they go in after the series they rest on.
  std::vector<TimeSeriesMetadata> rows(f.rows.rbegin(), f.rows.rend());
  // The rows are reversed, so the view comes first, and all 3 are still imported.
  auto n = f.fresh->import_association_rows(rows);
  VELLUMAR_ASSERT_OK(n);
  EXPECT_EQ(*n, 3u);
  // Equality with the exported rows shows that each explicit id was kept as given.
  EXPECT_EQ(all_rows(*f.fresh), f.rows);

  // The same ids a second time are refused as duplicates, and the count stays at 3: no row of the
  // batch went in.
  auto again = f.fresh->import_association_rows(rows);
  ASSERT_FALSE(again.ok());
  EXPECT_TRUE(again.error().is(ErrorKind::DuplicateAssociationId)) << again.error().debug();
  EXPECT_EQ(row_count(*f.fresh), 3);

  // Without ids the catalogue assigns new ones.
  std::vector<TimeSeriesMetadata> renamed = {f.rows[0]};
  // With no id and a new name, this row points at the same array as "a", and it imports as a 4th
  // row under an id the catalogue assigns.
  renamed[0].id.reset();
  renamed[0].name = "a_copy";
  auto fresh_ids = f.fresh->import_association_rows(renamed);
  VELLUMAR_ASSERT_OK(fresh_ids);
  EXPECT_EQ(row_count(*f.fresh), 4);
}

TEST(ImportRowsTest, RowsAreCheckedBeforeAnythingIsWritten) {
  ImportFixture f;
  const TimeSeriesMetadata single_row = f.rows[0], irregular = f.rows[1];
  auto without_id = [](TimeSeriesMetadata r) { r.id.reset(); return r; };
  // Each variant below breaks one rule. Here the hash names an array of values from 1000 that
  // dst.h5 does not hold.
  TimeSeriesMetadata dangling = without_id(single_row);
  dangling.data_hash = array_hash(f64_array({24}, 1000)).bytes;
  TimeSeriesMetadata short_row = without_id(single_row);
  short_row.length = 12;
  TimeSeriesMetadata no_axis = without_id(irregular);
  no_axis.timestamps.reset();
  TimeSeriesMetadata long_axis = without_id(irregular);
  // The row claims 9 points, but the axis it names holds 3 timestamps.
  long_axis.length = 9;
  TimeSeriesMetadata foreign_axis = without_id(irregular);
  foreign_axis.timestamps = hourly(3, at(2030, 1, 1));
  TimeSeriesMetadata zero_id = single_row;
  zero_id.id = TimeSeriesId(0);
  TimeSeriesMetadata orphan_view = without_id(f.rows[2]);
  // The single row is in the same document, yet with this name the view is refused as having no
  // series to rest on.
  orphan_view.name = "nobody";

  struct Case {
    const char* what;
    std::vector<TimeSeriesMetadata> rows;
    ErrorKind kind;
    std::string text;
  } cases[] = {
      {"dangling array", {dangling}, ErrorKind::InvalidParameter,
       "cannot import 'a' (owner 1): it names array " + hash_hex(array_hash(f64_array({24}, 1000))) +
           ", which this store does not hold. An import writes rows only — the arrays arrive with the artifact — "
           "so the row would be a dangling reference"},
      {"shape", {short_row}, ErrorKind::InvalidParameter,
       "cannot import 'a' (owner 1): it declares shape [12] for array " + hash_hex(ContentHash{single_row.data_hash}) +
           ", which this store holds with shape [24]"},
      {"no axis", {no_axis}, ErrorKind::InvalidParameter,
       "cannot import NonSequentialTimeSeries 'n' (owner 1): the row names no time axis, and one cannot be "
       "inferred from the values — two irregular series with identical values on different axes share one "
       "content-addressed array. A document supplies the axis as `timestamps_uri`"},
      {"axis length", {long_axis}, ErrorKind::InvalidParameter,
       "cannot import NonSequentialTimeSeries 'n' (owner 1): it declares length 9 but names a time axis of 3 "
       "timestamps"},
      {"foreign axis", {foreign_axis}, ErrorKind::InvalidParameter,
       "cannot import NonSequentialTimeSeries 'n' (owner 1): it names time axis " +
           hash_hex(timestamps_hash(hourly(3, at(2030, 1, 1)))) +
           ", which this store does not hold — the axis arrives with the artifact, like the arrays"},
      {"ids for some", {single_row, without_id(irregular), without_id(f.rows[2])}, ErrorKind::InvalidParameter,
       "1 of 3 rows carry an association_id and the rest do not; a document either supplies one for every row or "
       "for none"},
      {"zero id", {zero_id}, ErrorKind::InvalidParameter,
       "association id 0 is not a valid explicit id; ids are positive integers"},
      {"view without its series", {without_id(single_row), orphan_view}, ErrorKind::InvalidParameter,
       "cannot import DeterministicSingleTimeSeries 'nobody' (owner 1): it is a view of a SingleTimeSeries that is "
       "neither in this document nor already stored"},
  };
  // After every refusal the row count is still 0: each check runs before anything is written.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto refused = f.fresh->import_association_rows(c.rows);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(error_text(refused.error(), c.kind), c.text);
    EXPECT_EQ(row_count(*f.fresh), 0);
  }
}

TEST(ImportRowsTest, ArrayPendingInTheWriteBufferCounts) {
  ImportFixture f;
  VELLUMAR_ASSERT_OK(f.fresh->begin_transaction());
  // Inside the transaction the new array sits only in the write buffer (asserted below), and the
  // import still treats it as held.
  add_one(*f.fresh, single("pending", 24, 4242));
  auto row = all_rows(*f.fresh).front();
  row.id.reset();
  // The owner differs from the pending row's, and both rows are counted after the commit.
  row.owner_id = 99;
  ASSERT_NE(engine_of(*f.fresh).write_buffer().get(ContentHash{row.data_hash}), nullptr);
  auto n = f.fresh->import_association_rows({row});
  VELLUMAR_ASSERT_OK(n);
  VELLUMAR_ASSERT_OK(f.fresh->commit_transaction());
  EXPECT_EQ(row_count(*f.fresh), 2);

  // An empty batch succeeds and imports 0 rows.
  auto empty = f.fresh->import_association_rows({});
  VELLUMAR_ASSERT_OK(empty);
  EXPECT_EQ(*empty, 0u);
}

}  // namespace
}  // namespace vellumar::store
