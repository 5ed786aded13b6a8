// Integrity verification against stores damaged on purpose: catalogue rows whose hash or element
// type is wrong, a packed column whose bytes changed in the file, time axes changed in the file,
// an array deleted behind the catalogue's back, and arrays still pending in a transaction.
#include <gtest/gtest.h>
#include <hdf5.h>

#include <algorithm>

#include "reader/reader_fixtures.h"
#include "store/engine.h"
#include "support/array_file.h"

namespace vellumar::store::test {
namespace {

// Overwrites one element of a dataset of the closed array file at `path`.
template <typename T>
void poke(const std::filesystem::path& path, const std::string& dataset, std::vector<hsize_t> at, T value) {
  // The file must be closed by every store before this runs; each caller does it after the store's
  // scope has ended.
  hid_t f = test_support::open_array_file(path.c_str(), H5F_ACC_RDWR);
  ASSERT_GE(f, 0);
  hid_t ds = H5Dopen2(f, dataset.c_str(), H5P_DEFAULT);
  ASSERT_GE(ds, 0) << dataset;
  hid_t space = H5Dget_space(ds);
  // A count of 1 in every dimension, starting at `at`, selects exactly one element. It is written
  // from a one-element memory space.
  std::vector<hsize_t> one(at.size(), 1);
  ASSERT_GE(H5Sselect_hyperslab(space, H5S_SELECT_SET, at.data(), nullptr, one.data(), nullptr), 0);
  hsize_t n = 1;
  hid_t mem = H5Screate_simple(1, &n, nullptr);
  // Only double and int64_t are used. Any other T would be written as int64.
  const hid_t type = std::is_same_v<T, double> ? H5T_NATIVE_DOUBLE : H5T_NATIVE_INT64;
  ASSERT_GE(H5Dwrite(ds, type, mem, space, H5P_DEFAULT, &value), 0);
  H5Sclose(mem);
  H5Sclose(space);
  H5Dclose(ds);
  // The array file is flushed before it is closed, so the changed bytes are on disk when the store
  // reopens the file.
  ASSERT_GE(storage::hdf5::flush_array_file(f), 0);
  H5Fclose(f);
}

// Reports name arrays by the hex of their content hash, so expected lines are built the same way.
std::string hex_of(const TypedArray& a) { return hash_hex(array_hash(a)); }

TEST(IntegrityTest, SoundStoresVerifyClean) {
  Store empty = memory_store();
  EXPECT_EQ(*empty.verify_integrity(), std::vector<std::string>{});
  Store store = memory_store();
  add_series(store, single("a"));
  add_series(store, nonseq("b", {at(2024, 1, 1), at(2024, 1, 2)}));
  // Pending in the write buffer: checked from memory.
  VELLUMAR_ASSERT_OK(store.begin_transaction());
  add_series(store, single("c", 24, 500));
  EXPECT_FALSE(engine_of(store).write_buffer().empty());
  EXPECT_EQ(*store.verify_integrity(), std::vector<std::string>{});
  VELLUMAR_ASSERT_OK(store.commit_transaction());
  EXPECT_EQ(*store.verify_integrity(), std::vector<std::string>{});
}

TEST(IntegrityTest, DamagedCatalogueRowsAreReportedAndTheWalkGoesOn) {
  Store store = memory_store();
  add_series(store, single("short_hash"));
  add_series(store, single("bad_type", 24, 100));
  // Its values are those stored for "gone", so its hash is the one the dangling report names.
  const TypedArray missing = f64_array({24}, 200);
  add_series(store, single("gone", 24, 200));
  VELLUMAR_ASSERT_OK(engine_of(store).metadata().connection().execute(
      "UPDATE time_series_associations SET data_hash = zeroblob(16) WHERE name = 'short_hash'"));
  VELLUMAR_ASSERT_OK(engine_of(store).metadata().connection().execute(
      "UPDATE time_series_associations SET element_type = 'bogus' WHERE name = 'bad_type'"));
  // The array leaves the file while its row stays, which leaves a dangling reference.
  VELLUMAR_ASSERT_OK(engine_of(store).backend().remove_array(array_hash(missing)));
  VELLUMAR_ASSERT_OK_AND_ASSIGN(auto problems, store.verify_integrity());
  // The problems are sorted because only the set of problems is asserted. All three being present
  // shows the walk goes on past each bad row.
  std::sort(problems.begin(), problems.end());
  EXPECT_EQ(problems, (std::vector<std::string>{
                          "dangling reference: the catalog references array " + hex_of(missing) +
                              " but the array file does not hold it",
                          "malformed catalog row: array " + hex_of(f64_array({24}, 100)) +
                              " has an invalid element_type \"bogus\"",
                          "malformed catalog row: data_hash is 16 bytes, expected 32",
                      }));
}

// A static row whose length is not its array's first axis: every read refuses it as stored
// damage, and verification reports it.
TEST(IntegrityTest, ARowLengthThatIsNotTheArraysIsRefusedAndReported) {
  Store store = memory_store();
  // The third argument is the owner, 7, which the expected message names.
  const TimeSeriesId id = add_series(store, single("long", 24, 0), 7);
  add_series(store, nonseq("n", {at(2024, 1, 1), at(2024, 1, 2)}), 8);
  VELLUMAR_ASSERT_OK(engine_of(store).metadata().connection().execute(
      "UPDATE time_series_associations SET length = 96 WHERE name = 'long'"));
  const std::string expected =
      "series \"long\" on owner 7: the catalog row gives length 96 but its stored array holds 24 rows";
  const TimeSeriesId ids[] = {id};
  // Whole, window, list and range reads are each folded into one Result, so the loop checks every
  // path for the same IntegrityError text.
  const std::vector<std::pair<const char*, Result<TimeSeriesData>>> reads = [&] {
    std::vector<std::pair<const char*, Result<TimeSeriesData>>> out;
    out.emplace_back("whole", store.read_by_id(id));
    out.emplace_back("window", store.read_by_id(id, ReadWindow{.start = at(2024, 1, 1), .len = 48}));
    auto list = store.read_by_ids(ids);
    out.emplace_back("list", list.ok() ? Result<TimeSeriesData>(list->front()) : Result<TimeSeriesData>(list.error()));
    auto ranged = store.read_by_ids_range(ids, TimeRange{at(2024, 1, 1), at(2024, 1, 3)});
    out.emplace_back("range", ranged.ok() ? Result<TimeSeriesData>(ranged->front())
                                          : Result<TimeSeriesData>(ranged.error()));
    return out;
  }();
  for (const auto& [what, read] : reads) {
    SCOPED_TRACE(what);
    ASSERT_FALSE(read.ok());
    EXPECT_EQ(error_text(read.error(), ErrorKind::IntegrityError), expected);
  }
  // Only the damaged row is reported; row "n" stays clean.
  EXPECT_EQ(*store.verify_integrity(), std::vector<std::string>{expected});
}

TEST(IntegrityTest, DamagedArrayFileIsReported) {
  test_support::TempDir dir("integrity");
  const auto path = dir.path() / "s.h5";
  const TypedArray values = f64_array({24}, 0);
  std::string column_dataset;
  uint64_t column = 0;
  std::vector<ContentHash> axes;
  {
    Store store = file_store(path);
    add_series(store, single("a"));
    add_series(store, single("b", 24, 1000));
    add_series(store, nonseq("n1", {at(2024, 1, 1), at(2024, 1, 2)}));
    add_series(store, nonseq("n2", {at(2024, 3, 1), at(2024, 3, 2), at(2024, 3, 3)}));
    // The 24 values live as one column of a packed dataset. The dataset and the column index are
    // noted so the file can be changed after the store closes.
    VELLUMAR_ASSERT_OK_AND_ASSIGN(auto loc, engine_of(store).backend().locate(array_hash(values)));
    ASSERT_TRUE(loc.has_value() && loc->column.has_value());
    column_dataset = loc->dataset;
    column = *loc->column;
    VELLUMAR_ASSERT_OK_AND_ASSIGN(axes, engine_of(store).backend().timestamp_hashes());
    EXPECT_EQ(*store.verify_integrity(), std::vector<std::string>{});
  }
  // One axis for each irregular series, n1 and n2.
  ASSERT_EQ(axes.size(), 2u);
  std::sort(axes.begin(), axes.end());
  // Element 5 of the column becomes 99.5, and the first instant of each axis becomes 7.
  poke<double>(path, column_dataset, {5, column}, 99.5);
  for (const ContentHash& h : axes) poke<int64_t>(path, "/time_series/timestamps/tsv_" + hash_hex(h), {0}, 7);

  auto opened = Store::open_with_catalog(path, true, CatalogMode::Attached);
  VELLUMAR_ASSERT_OK(opened);
  TypedArray damaged = values;
  // The expected hash comes from the same change made in memory: element 5 of a little-endian f64
  // array starts at byte 5 × 8 = 40.
  detail::store_le<double>(damaged.data.data() + 5 * 8, 99.5);
  // The backend refuses an axis whose instants do not hash to its name, so each damaged axis is
  // reported as a read error, in ascending hash order.
  std::vector<std::string> axis_lines;
  for (const ContentHash& h : axes) {
    axis_lines.push_back("read error for timestamp vector " + hash_hex(h) +
                         ": integrity check failed: time axis tsv_" + hash_hex(h) +
                         " does not hold the instants its hash names");
  }
  // Order is asserted: the hash mismatch line comes first, then one read error for each axis, in
  // ascending hash order.
  std::vector<std::string> expected = {"hash mismatch: stored=" + hex_of(values) + " computed=" + hex_of(damaged)};
  expected.insert(expected.end(), axis_lines.begin(), axis_lines.end());
  EXPECT_EQ(*opened->verify_integrity(), expected);
}

}  // namespace
}  // namespace vellumar::store::test
