// Packed datasets holding chunks that HDF5 stored with its optional deflate filter skipped (it
// does so when deflate cannot allocate as it writes a chunk, and marks the chunk's filter mask):
// such a chunk holds the shuffled bytes uncompressed, of the chunk's full size, and every read
// path reads it as HDF5's own reads do. A chunk whose mask says deflate was skipped but whose size
// is not the chunk's is damage. Incompressible values are written with every filter applied.
#include <gtest/gtest.h>
#include <hdf5.h>

#include <algorithm>
#include <cstring>
#include <functional>

#include "reader/reader_fixtures.h"
#include "store/engine.h"
#include "support/array_file.h"

namespace vellumar::store::test {
namespace {

constexpr uint32_t kDeflateSkipped = 2;  // shuffle is filter 0, deflate filter 1

// HDF5's shuffle of 8-byte values: byte b of every value, for b = 0 to 7.
std::vector<uint8_t> shuffled(const std::vector<uint8_t>& plain) {
  const size_t n = plain.size() / 8;
  std::vector<uint8_t> out(plain.size());
  for (size_t e = 0; e < n; ++e) {
    for (size_t b = 0; b < 8; ++b) out[b * n + e] = plain[e * 8 + b];
  }
  return out;
}

// Stores every chunk of the packed dataset `name` again, uncompressed, with the mask of a skipped
// deflate; `short_by` bytes fewer for the first chunk make it one of a wrong size.
void store_chunks_without_deflate(const std::filesystem::path& path, const std::string& name, size_t short_by) {
  hid_t f = test_support::open_array_file(path.c_str(), H5F_ACC_RDWR);
  ASSERT_GE(f, 0);
  hid_t ds = H5Dopen2(f, name.c_str(), H5P_DEFAULT);
  ASSERT_GE(ds, 0);
  hid_t space = H5Dget_space(ds);
  hsize_t dims[2];
  ASSERT_EQ(H5Sget_simple_extent_dims(space, dims, nullptr), 2);
  hid_t dcpl = H5Dget_create_plist(ds);
  hsize_t chunk[2];
  ASSERT_EQ(H5Pget_chunk(dcpl, 2, chunk), 2);
  ASSERT_EQ(chunk[1], dims[1]);
  std::vector<double> values(dims[0] * dims[1]);
  ASSERT_GE(H5Dread(ds, H5T_NATIVE_DOUBLE, H5S_ALL, H5S_ALL, H5P_DEFAULT, values.data()), 0);
  const size_t row_bytes = dims[1] * 8;
  for (hsize_t row = 0; row < dims[0]; row += chunk[0]) {
    // A chunk holds chunk[0] whole rows, the rows past the extent as zeros.
    std::vector<uint8_t> plain(chunk[0] * row_bytes, 0);
    const size_t rows = std::min<hsize_t>(chunk[0], dims[0] - row);
    std::memcpy(plain.data(), values.data() + row * dims[1], rows * row_bytes);
    std::vector<uint8_t> stored = shuffled(plain);
    if (row == 0) stored.resize(stored.size() - short_by);
    hsize_t offset[2] = {row, 0};
    ASSERT_GE(H5Dwrite_chunk(ds, H5P_DEFAULT, kDeflateSkipped, offset, stored.size(), stored.data()), 0);
  }
  H5Pclose(dcpl);
  H5Sclose(space);
  H5Dclose(ds);
  ASSERT_GE(storage::hdf5::flush_array_file(f), 0);
  H5Fclose(f);
}

std::vector<uint32_t> chunk_masks(const std::filesystem::path& path, const std::string& name) {
  std::vector<uint32_t> masks;
  hid_t f = test_support::open_array_file(path.c_str(), H5F_ACC_RDONLY);
  hid_t ds = H5Dopen2(f, name.c_str(), H5P_DEFAULT);
  hid_t space = H5Dget_space(ds);
  hsize_t n = 0;
  H5Dget_num_chunks(ds, space, &n);
  for (hsize_t i = 0; i < n; ++i) {
    unsigned mask = 0;
    haddr_t addr = 0;
    hsize_t size = 0;
    hsize_t offset[2];
    H5Dget_chunk_info(ds, space, i, offset, &mask, &addr, &size);
    masks.push_back(mask);
  }
  H5Sclose(space);
  H5Dclose(ds);
  if (storage::hdf5::flush_array_file(f) < 0) ADD_FAILURE() << "cannot flush " << path;
  H5Fclose(f);
  return masks;
}

struct Written {
  TimeSeriesId a, b, view;
  std::string dataset;
};

Written write_store(const std::filesystem::path& path, const SingleTimeSeries& a, const SingleTimeSeries& b) {
  Written w;
  Store store = file_store(path, storage::Compression::deflate(3, true));
  w.a = add_series(store, a, 1);
  w.b = add_series(store, b, 2);
  w.view = add_view(store, w.a, "view", 4, 6, 6, 4);
  auto loc = engine_of(store).backend().locate(array_hash(a.data));
  EXPECT_TRUE(loc.ok() && loc->has_value() && (*loc)->column.has_value());
  w.dataset = (*loc)->dataset;
  return w;
}

// Each read on a store opened for it alone, so that no read is served by an earlier one; each
// gives the values of the sound store or an IntegrityError.
struct ReadPath {
  const char* what;
  std::function<Status(Store&, const Written&, const SingleTimeSeries&, const SingleTimeSeries&)> read;
};

Status expect_equal(bool equal, const char* what) {
  if (equal) return {};
  return TimeSeriesError::invalid_parameter(std::string(what) + " read other values");
}

const ListFilter kSingles{.time_series_type = TimeSeriesType::SingleTimeSeries, .resolution = period("PT1H")};
const ListFilter kViews{.time_series_type = TimeSeriesType::DeterministicSingleTimeSeries,
                        .resolution = period("PT1H")};

std::vector<ReadPath> read_paths() {
  return {
      {"read_by_id (the decoded copy)",
       [](Store& s, const Written& w, const SingleTimeSeries& a, const SingleTimeSeries&) -> Status {
         VELLUMAR_ASSIGN_OR_RETURN(TimeSeriesData got, s.read_by_id(w.a));
         return expect_equal(got == TimeSeriesData(a), "read_by_id");
       }},
      {"read_by_ids",
       [](Store& s, const Written& w, const SingleTimeSeries& a, const SingleTimeSeries& b) -> Status {
         const TimeSeriesId ids[] = {w.a, w.b};
         VELLUMAR_ASSIGN_OR_RETURN(std::vector<TimeSeriesData> got, s.read_by_ids(ids));
         return expect_equal(got.size() == 2 && got[0] == TimeSeriesData(a) && got[1] == TimeSeriesData(b),
                             "read_by_ids");
       }},
      {"window",
       [](Store& s, const Written& w, const SingleTimeSeries& a, const SingleTimeSeries&) -> Status {
         VELLUMAR_ASSIGN_OR_RETURN(TimeSeriesData got,
                                   s.read_by_id(w.a, ReadWindow{.start = hours_after(at(2024, 1, 1), 2), .len = 9}));
         const auto& got_single = std::get<SingleTimeSeries>(got.value);
         return expect_equal(std::memcmp(got_single.data.data.data(), a.data.data.data() + 2 * 8, 9 * 8) == 0,
                             "window");
       }},
      {"static reader",
       [](Store& s, const Written&, const SingleTimeSeries&, const SingleTimeSeries&) -> Status {
         VELLUMAR_ASSIGN_OR_RETURN(reader::StaticReader r, s.build_static_reader_over(kSingles, {}));
         return s.static_read(r, hours_after(at(2024, 1, 1), 3));
       }},
      {"forecast reader",
       [](Store& s, const Written&, const SingleTimeSeries&, const SingleTimeSeries&) -> Status {
         VELLUMAR_ASSIGN_OR_RETURN(reader::ForecastReader r, s.build_forecast_reader(kViews));
         return s.forecast_read(r, hours_after(at(2024, 1, 1), 6));
       }},
      {"verify_integrity",
       [](Store& s, const Written&, const SingleTimeSeries&, const SingleTimeSeries&) -> Status {
         VELLUMAR_ASSIGN_OR_RETURN(std::vector<std::string> problems, s.verify_integrity());
         if (problems.empty()) return {};
         return TimeSeriesError::integrity(problems.front());
       }},
  };
}

TEST(SkippedDeflateTest, ChunksStoredWithDeflateSkippedReadOnEveryPath) {
  const SingleTimeSeries a = single("a", 24, 0);
  const SingleTimeSeries b = single("b", 24, 100);
  const struct {
    const char* what;
    size_t short_by;
    bool sound;
  } cases[] = {{"full size", 0, true}, {"a chunk short of its size", 8, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    test_support::TempDir dir("skipped-deflate");
    const auto path = dir.path() / "s.h5";
    const Written w = write_store(path, a, b);
    store_chunks_without_deflate(path, w.dataset, c.short_by);
    const std::vector<uint32_t> masks = chunk_masks(path, w.dataset);
    ASSERT_FALSE(masks.empty());
    for (uint32_t m : masks) EXPECT_EQ(m, kDeflateSkipped);
    for (const ReadPath& r : read_paths()) {
      SCOPED_TRACE(r.what);
      VELLUMAR_ASSERT_OK_AND_ASSIGN(Store store, Store::open_with_catalog(path, true, CatalogMode::Attached));
      const Status got = r.read(store, w, a, b);
      if (c.sound) {
        VELLUMAR_EXPECT_OK(got);
      } else {
        VELLUMAR_EXPECT_ERROR_KIND(ErrorKind::IntegrityError, got);
      }
    }
  }
}

// Deflate never fails for want of room: values that do not compress are stored with every
// filter applied, a little larger than they are, and read back.
TEST(SkippedDeflateTest, IncompressibleValuesAreStoredDeflated) {
  std::vector<double> noise(24 * 200);
  uint64_t x = 0x9e3779b97f4a7c15u;
  for (double& v : noise) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    std::memcpy(&v, &x, 8);
    if (v != v) v = 0.5;  // no NaN, so that equality means equal values
  }
  test_support::TempDir dir("incompressible");
  const auto path = dir.path() / "s.h5";
  const SingleTimeSeries a = SingleTimeSeries::create(at(2024, 1, 1), period("PT1H"),
                                                      *TypedArray::from_slice(std::span<const double>(noise), {noise.size()}),
                                                      "noise");
  std::string dataset;
  TimeSeriesId id;
  {
    Store store = file_store(path, storage::Compression::deflate(9, true));
    id = add_series(store, a, 1);
    auto loc = engine_of(store).backend().locate(array_hash(a.data));
    ASSERT_TRUE(loc.ok() && loc->has_value());
    dataset = (*loc)->dataset;
  }
  for (uint32_t m : chunk_masks(path, dataset)) EXPECT_EQ(m, 0u);
  VELLUMAR_ASSERT_OK_AND_ASSIGN(Store store, Store::open_with_catalog(path, true, CatalogMode::Attached));
  VELLUMAR_ASSERT_OK_AND_ASSIGN(TimeSeriesData got, store.read_by_id(id));
  EXPECT_TRUE(got == TimeSeriesData(a));
  EXPECT_EQ(*store.verify_integrity(), std::vector<std::string>{});
}

}  // namespace
}  // namespace vellumar::store::test
