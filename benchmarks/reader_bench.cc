// Reader throughput: builds a static reader over one-year hourly f64 series in a store file and
// sweeps it through the first 720 instants (30 days), uncompressed and with deflate level 3 and
// shuffle; then sweeps a forecast reader over Deterministic forecasts (48-hour horizon, a window
// every 24 hours, 365 windows) through every issue time. Beside each sweep stands its floor,
// measured in the same run: the same values copied row by row out of a memory-mapped plain
// file; beside the deflate sweep also the time to inflate the chunks it touches.
//
//   reader_bench [series=10000] [forecasts=1000] [directory=$TMPDIR or /tmp]
//
// The defaults are the sizes the goals are stated for; the whole run takes about half a minute.
// Goals: the uncompressed sweep within 5x its floor, the deflate sweep within 2x its inflate
// time, the build under one second, and the resident memory a sweep adds bounded by the
// reader's buffers plus the chunk cache.
#include <fcntl.h>
#include <hdf5.h>
#include <sys/mman.h>
#include <unistd.h>
#include <zlib.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "vellumar/hash.h"
#include "vellumar/store/store.h"
#include "bench_support.h"
#include "storage/hdf5/driver/journal_driver.h"

using namespace vellumar;
using namespace vellumar::store;
using namespace vellumar::bench;

const char vellumar::bench::kBenchName[] = "reader_bench";

namespace {

constexpr size_t kLength = 8760;  // one year of hours
constexpr size_t kSweep = 720;    // 30 days
constexpr int64_t kHour = 3'600'000;

// Resident set size in bytes, from /proc/self/statm.
double rss_mb() {
  std::ifstream statm("/proc/self/statm");
  long pages = 0, resident = 0;
  statm >> pages >> resident;
  return static_cast<double>(resident) * static_cast<double>(sysconf(_SC_PAGESIZE)) / 1e6;
}

Instant start() { return *Instant::from_civil(2024, 1, 1); }

// Writes `n` single series in batches inside one transaction, so that packed blocks go out wide.
void fill_singles(Store& store, size_t n) {
  must(store.begin_transaction(), "begin");
  const size_t batch = 500;
  for (size_t first = 0; first < n; first += batch) {
    std::vector<AddRequest> requests;
    for (size_t k = first; k < std::min(n, first + batch); ++k) {
      std::vector<double> v = load_values(k, kLength);
      auto series = SingleTimeSeries::create(start(), Period::fixed_millis(kHour),
                                             std::move(TypedArray::from_slice(v, {kLength})).value(),
                                             "load_" + std::to_string(k));
      requests.push_back(AddRequest{static_cast<int64_t>(k), "Load", OwnerCategory::Component, std::move(series), {}});
    }
    must(store.add_time_series_bulk(std::move(requests)), "add singles");
  }
  must(store.commit_transaction(), "commit");
}

void fill_forecasts(Store& store, size_t n) {
  must(store.begin_transaction(), "begin");
  std::vector<AddRequest> requests;
  for (size_t k = 0; k < n; ++k) {
    std::vector<double> v = load_values(k + 100'000, 48 * 365);
    auto d = Deterministic::create(start(), Period::fixed_millis(kHour), Period::fixed_millis(48 * kHour),
                                   Period::fixed_millis(24 * kHour), 365,
                                   std::move(TypedArray::from_slice(v, {48, 365})).value(), "forecast_" + std::to_string(k));
    if (!d.ok()) die(d.error());
    requests.push_back(AddRequest{static_cast<int64_t>(k), "Load", OwnerCategory::Component, std::move(d).value(), {}});
  }
  must(store.add_time_series_bulk(std::move(requests)), "add forecasts");
  must(store.commit_transaction(), "commit");
}

// The floor of a sweep: `rows` rows of `row_bytes` written to a plain file, memory-mapped and
// copied out row by row. Returns seconds for the copying alone (mapping included).
double mmap_floor(const std::filesystem::path& path, size_t rows, size_t row_bytes) {
  {
    std::vector<uint8_t> row(row_bytes);
    FILE* f = std::fopen(path.c_str(), "wb");
    if (f == nullptr) die("cannot write " + path.string());
    for (size_t r = 0; r < rows; ++r) {
      for (size_t i = 0; i < row_bytes; ++i) row[i] = static_cast<uint8_t>(r * 31 + i);
      if (std::fwrite(row.data(), 1, row.size(), f) != row.size()) die("short write");
    }
    std::fclose(f);
  }
  std::vector<uint8_t> out(row_bytes);
  const auto t0 = Clock::now();
  int fd = ::open(path.c_str(), O_RDONLY);
  void* map = ::mmap(nullptr, rows * row_bytes, PROT_READ, MAP_PRIVATE, fd, 0);
  if (map == MAP_FAILED) die("mmap failed");
  volatile uint8_t sink = 0;
  for (size_t r = 0; r < rows; ++r) {
    std::memcpy(out.data(), static_cast<const uint8_t*>(map) + r * row_bytes, row_bytes);
    sink = sink + out[r % row_bytes];
  }
  const double secs = seconds_since(t0);
  ::munmap(map, rows * row_bytes);
  ::close(fd);
  std::filesystem::remove(path);
  return secs;
}

// Reads, with HDF5's direct chunk read, the compressed chunks of every packed dataset that the
// first `rows` rows touch, then times decoding them (inflate and unshuffle).
double inflate_floor(const std::filesystem::path& file, uint64_t rows, size_t* chunks_out) {
  std::vector<std::vector<uint8_t>> chunks;
  std::vector<size_t> raw_sizes;
  hid_t f = H5I_INVALID_HID;
  {
    auto fapl = vellumar::storage::hdf5::array_file_access(false);
    if (fapl.ok()) f = H5Fopen(file.c_str(), H5F_ACC_RDONLY, fapl->get());
  }
  hid_t g = H5Gopen2(f, "/time_series/single", H5P_DEFAULT);
  H5G_info_t info;
  H5Gget_info(g, &info);
  for (hsize_t i = 0; i < info.nlinks; ++i) {
    char name[512];
    H5Lget_name_by_idx(g, ".", H5_INDEX_NAME, H5_ITER_INC, i, name, sizeof name, H5P_DEFAULT);
    std::string n(name);
    if (n.size() > 2 && n.compare(n.size() - 2, 2, "_h") == 0) continue;
    hid_t ds = H5Dopen2(g, name, H5P_DEFAULT);
    hid_t dcpl = H5Dget_create_plist(ds);
    hid_t space = H5Dget_space(ds);
    const int rank = H5Sget_simple_extent_ndims(space);
    if (rank != 2 || H5Pget_layout(dcpl) != H5D_CHUNKED) {
      H5Sclose(space), H5Pclose(dcpl), H5Dclose(ds);
      continue;
    }
    hsize_t dims[2], chunk[2];
    H5Sget_simple_extent_dims(space, dims, nullptr);
    H5Pget_chunk(dcpl, 2, chunk);
    for (hsize_t r0 = 0; r0 < std::min<hsize_t>(rows, dims[0]); r0 += chunk[0]) {
      for (hsize_t c0 = 0; c0 < dims[1]; c0 += chunk[1]) {
        hsize_t offset[2] = {r0, c0};
        hsize_t bytes = 0;
        if (H5Dget_chunk_storage_size(ds, offset, &bytes) < 0 || bytes == 0) continue;
        std::vector<uint8_t> buf(bytes);
        uint32_t filters = 0;
        if (H5Dread_chunk(ds, H5P_DEFAULT, offset, &filters, buf.data()) < 0) continue;
        chunks.push_back(std::move(buf));
        raw_sizes.push_back(chunk[0] * chunk[1] * 8);
      }
    }
    H5Sclose(space);
    H5Pclose(dcpl);
    H5Dclose(ds);
  }
  H5Gclose(g);
  H5Fclose(f);
  *chunks_out = chunks.size();
  // Inflate, then undo the shuffle filter (byte b of value i was stored at b * n + i).
  std::vector<uint8_t> out;
  std::vector<uint8_t> values;
  const auto t0 = Clock::now();
  for (size_t i = 0; i < chunks.size(); ++i) {
    out.resize(raw_sizes[i]);
    values.resize(raw_sizes[i]);
    uLongf n = out.size();
    if (uncompress(out.data(), &n, chunks[i].data(), chunks[i].size()) != Z_OK) die("inflate failed");
    const size_t count = n / 8;
    for (size_t b = 0; b < 8; ++b) {
      for (size_t v = 0; v < count; ++v) values[v * 8 + b] = out[b * count + v];
    }
  }
  return seconds_since(t0);
}

struct Sweep {
  double build = 0;
  double sweep = 0;
  double rss_growth = 0;
  double buffers_mb = 0;
};

Sweep static_sweep(const std::filesystem::path& path, size_t n, storage::Compression compression) {
  std::filesystem::remove(path);
  std::filesystem::remove(path.string() + ".sqlite");
  {
    Store store = must(Store::create_with_catalog(path, false, compression, CatalogMode::Attached), "create");
    fill_singles(store, n);
  }
  Store store = must(Store::open_with_catalog(path, true, CatalogMode::Attached), "open");
  Sweep out;
  const ListFilter filter{.time_series_type = TimeSeriesType::SingleTimeSeries, .resolution = Period::fixed_millis(kHour)};
  auto t0 = Clock::now();
  reader::StaticReader r = must(store.build_static_reader_over(filter, {}), "build static reader");
  out.build = seconds_since(t0);
  for (const auto& g : r.groups) out.buffers_mb += static_cast<double>(g.values.capacity()) / 1e6;
  const double rss0 = rss_mb();
  t0 = Clock::now();
  double check = 0;
  for (size_t t = 0; t < kSweep; ++t) {
    must(store.static_read(r, *start().plus_millis(static_cast<int64_t>(t) * kHour)), "static read");
    check += detail::load_le<double>(r.groups[0].values.data());
  }
  out.sweep = seconds_since(t0);
  out.rss_growth = rss_mb() - rss0;
  if (check == 0) die("the sweep read nothing");
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  size_t series = 10000;
  size_t forecasts = 1000;
  int arg = 1;
  if (argc > arg && std::string(argv[arg]).find_first_not_of("0123456789") == std::string::npos) {
    series = std::strtoull(argv[arg++], nullptr, 10);
  }
  if (argc > arg && std::string(argv[arg]).find_first_not_of("0123456789") == std::string::npos) {
    forecasts = std::strtoull(argv[arg++], nullptr, 10);
  }
  const std::filesystem::path dir = make_temp_dir(argc, argv, arg, "reader_bench_");

  std::printf("reader_bench: %zu one-year hourly f64 series, sweep of %zu instants; %zu forecasts of 365 windows\n",
              series, kSweep, forecasts);
  const double floor = mmap_floor(dir / "rows.bin", kSweep, series * 8);
  std::printf("  floor: %zu rows of %zu values copied from a memory-mapped file: %.4f s\n", kSweep, series, floor);

  const Sweep none = static_sweep(dir / "none.h5", series, storage::Compression::none());
  std::printf("  uncompressed: build %.3f s (goal < 1 s); sweep %.4f s = %.1fx floor (goal <= 5x); "
              "RSS +%.1f MB during the sweep (reader buffers %.2f MB)\n",
              none.build, none.sweep, none.sweep / floor, none.rss_growth, none.buffers_mb);

  const Sweep deflate = static_sweep(dir / "deflate.h5", series, storage::Compression::deflate(3, true));
  size_t chunks = 0;
  const double inflate = inflate_floor(dir / "deflate.h5", kSweep, &chunks);
  std::printf("  deflate 3 + shuffle: build %.3f s; sweep %.4f s = %.1fx floor, %.2fx the %.4f s to inflate (and unshuffle) "
              "the %zu chunks it touches (goal <= 2x); RSS +%.1f MB during the sweep\n",
              deflate.build, deflate.sweep, deflate.sweep / floor, deflate.sweep / inflate, inflate, chunks,
              deflate.rss_growth);

  // Forecasts.
  const auto fpath = dir / "forecasts.h5";
  {
    Store store = must(Store::create_with_catalog(fpath, false, storage::Compression::none(), CatalogMode::Attached),
                       "create");
    fill_forecasts(store, forecasts);
  }
  Store store = must(Store::open_with_catalog(fpath, true, CatalogMode::Attached), "open");
  const ListFilter filter{.time_series_type = TimeSeriesType::Deterministic, .resolution = Period::fixed_millis(kHour)};
  auto t0 = Clock::now();
  reader::ForecastReader fr = must(store.build_forecast_reader(filter), "build forecast reader");
  const double fbuild = seconds_since(t0);
  t0 = Clock::now();
  for (size_t w = 0; w < 365; ++w) {
    must(store.forecast_read(fr, *start().plus_millis(static_cast<int64_t>(w) * 24 * kHour)), "forecast read");
  }
  const double fsweep = seconds_since(t0);
  const double ffloor = mmap_floor(dir / "windows.bin", 365, forecasts * 48 * 8);
  std::printf("  forecasts: build %.3f s; %zu slots read at 365 issue times in %.4f s = %.1fx floor (%.4f s)\n", fbuild,
              fr.slots.size(), fsweep, fsweep / ffloor, ffloor);
  std::filesystem::remove_all(dir);
  return 0;
}
