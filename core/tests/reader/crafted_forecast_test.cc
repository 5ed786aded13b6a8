// A forecast array stored compact (its values in its object header) whose dataspace was crafted
// to describe many more values than the header holds, the header's checksum written again: every
// read refuses it, the forecast reader's windows as well as a read by id, and none copies past
// the stored values.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <iterator>

#include "reader/reader_fixtures.h"
#include "support/temp_dir.h"

// HDF5's own checksum of metadata blocks, which the library exports.
extern "C" uint32_t H5_checksum_metadata(const void* data, size_t len, uint32_t initval);

namespace vellumar::store::test {
namespace {

uint64_t get_le(const std::vector<uint8_t>& b, size_t at, size_t width) {
  uint64_t v = 0;
  for (size_t i = 0; i < width; ++i) v |= static_cast<uint64_t>(b[at + i]) << (8 * i);
  return v;
}

void put_le(std::vector<uint8_t>& b, size_t at, size_t width, uint64_t v) {
  for (size_t i = 0; i < width; ++i) b[at + i] = static_cast<uint8_t>(v >> (8 * i));
}

// Rewrites the first axis of the one two-dimensional dataspace [d0, d1] in the file to `to`, and
// the checksum of the object header that holds it.
void craft_first_axis(const std::filesystem::path& path, uint64_t d0, uint64_t d1, uint64_t to) {
  std::vector<uint8_t> bytes;
  {
    std::ifstream in(path, std::ios::binary);
    bytes.assign(std::istreambuf_iterator<char>(in), {});
  }
  // A version 2 dataspace message: version 2, rank 2, flags, simple; then the extents.
  size_t found = 0;
  size_t at = 0;
  for (size_t i = 4; i + 16 <= bytes.size(); ++i) {
    if (bytes[i - 4] == 2 && bytes[i - 3] == 2 && bytes[i - 1] == 1 && get_le(bytes, i, 8) == d0 &&
        get_le(bytes, i + 8, 8) == d1) {
      ++found;
      at = i;
    }
  }
  ASSERT_EQ(found, 1u);
  put_le(bytes, at, 8, to);
  // The object header (version 2) that holds it: the last signature before it.
  size_t header = at;
  while (header > 0 && std::memcmp(bytes.data() + header, "OHDR", 4) != 0) --header;
  ASSERT_EQ(std::memcmp(bytes.data() + header, "OHDR", 4), 0);
  const uint8_t flags = bytes[header + 5];
  size_t prefix = 6 + ((flags & 0x20) ? 16 : 0) + ((flags & 0x10) ? 4 : 0);
  const size_t width = size_t{1} << (flags & 3);
  const uint64_t chunk0 = get_le(bytes, header + prefix, width);
  prefix += width;
  const size_t sum_at = header + prefix + chunk0;
  ASSERT_LT(at, sum_at);
  put_le(bytes, sum_at, 4, H5_checksum_metadata(bytes.data() + header, sum_at - header, 0));
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

TEST(CraftedForecastTest, ADataspaceLargerThanItsCompactValuesIsRefusedOnEveryRead) {
  test_support::TempDir dir("crafted-forecast");
  const auto path = dir.path() / "s.h5";
  TimeSeriesId id;
  {
    Store store = file_store(path);
    // 4 steps by 5 windows of f64: 160 bytes, stored compact.
    id = add_series(store, deterministic("d", 4, 5));
  }
  craft_first_axis(path, 4, 5, 32768);

  const ListFilter forecasts{.time_series_type = TimeSeriesType::Deterministic, .resolution = period("PT1H")};
  {
    VELLUMAR_ASSERT_OK_AND_ASSIGN(Store store, Store::open_with_catalog(path, true, CatalogMode::Attached));
    VELLUMAR_EXPECT_ERROR_KIND(ErrorKind::IntegrityError, store.read_by_id(id));
  }
  {
    VELLUMAR_ASSERT_OK_AND_ASSIGN(Store store, Store::open_with_catalog(path, true, CatalogMode::Attached));
    auto built = store.build_forecast_reader(forecasts);
    if (built.ok()) {
      VELLUMAR_EXPECT_ERROR_KIND(ErrorKind::IntegrityError, store.forecast_read(*built, at(2024, 1, 2)));
    } else {
      EXPECT_TRUE(built.error().is(ErrorKind::IntegrityError)) << built.error().debug();
    }
  }
  {
    // The backend's window read refuses it too, whatever asks.
    VELLUMAR_ASSERT_OK_AND_ASSIGN(Store store, Store::open_with_catalog(path, true, CatalogMode::Attached));
    auto row = engine_of(store).metadata().get_by_id(id, nullptr);
    ASSERT_TRUE(row.ok() && row->has_value());
    std::vector<uint8_t> out;
    VELLUMAR_EXPECT_ERROR_KIND(ErrorKind::IntegrityError,
                               engine_of(store).backend().read_window_block_into(
                                   ContentHash{(*row)->data_hash}, Dtype::F64, 1, 0, 1, out));
  }
}

}  // namespace
}  // namespace vellumar::store::test
