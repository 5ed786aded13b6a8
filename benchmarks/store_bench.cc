// Store throughput on a store file on disk: one-year hourly f64 SingleTimeSeries (8,760 steps),
// 10% of them repeating an earlier array, added in one bulk call and again one by one inside
// one transaction, then read whole by id, as 168-step windows by id, and all at once by ids.
// Each figure stands beside its floor, measured in the same run on the same disk: the same
// bytes hashed with SHA-256 and written with one plain write and fsync, then read back with
// pread. Uncompressed and with deflate level 3 and shuffle.
//
//   store_bench [series=2000 | --full] [seconds per single-read phase=10] [directory=$TMPDIR or /tmp]
//
// --full runs the 10,000 series of the reference workload. The single and window reads stop
// after their time budget and report how many they covered; they visit the series in a stride
// that touches every packed dataset. The last phase reads series one at a time in a child
// process that opened the store afresh and reports that process's peak resident memory.
//
// Two more figures stand beside floors of their own. The first read of a series in a freshly
// opened store decodes its whole packed dataset: its floor is reading that dataset's stored chunks
// (H5Dread_chunk) and inflating and unshuffling them with libdeflate, nothing else. Single adds
// outside a transaction (300, into a fresh store) rewrite every chunk of their 1,000-column
// dataset: their floor is shuffling and deflating (libdeflate, level 3) those chunks once.
#include <fcntl.h>
#include <hdf5.h>
#include <libdeflate.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "bench_support.h"
#include "store/files/paths.h"
#include "vellumar/hash.h"
#include "vellumar/store/store.h"

using namespace vellumar;
using namespace vellumar::store;
using namespace vellumar::bench;

const char vellumar::bench::kBenchName[] = "store_bench";

namespace {

constexpr size_t kLength = 8760;
constexpr size_t kWindow = 168;

// The array of series k: load-like cycles with noise; the last 10% repeat the first ones.
TypedArray series_array(size_t k, size_t n) {
  const size_t distinct = n - n / 10;
  if (k >= distinct) k -= distinct;
  const std::vector<double> v = load_values(k, kLength);
  return std::move(TypedArray::from_slice<double>(v, {kLength})).value();
}

Instant start_of_year() { return *Instant::from_civil(2024, 1, 1); }
Period hourly() { return Period::fixed_millis(3'600'000); }

AddRequest request_for(size_t k, size_t n) {
  SingleTimeSeries s = SingleTimeSeries::create(start_of_year(), hourly(), series_array(k, n), "load");
  return AddRequest{static_cast<int64_t>(k + 1), "Bus", OwnerCategory::Component, std::move(s), {}};
}

// The peak resident memory of this process image in KiB (VmHWM: unlike getrusage, not carried
// over from the process that forked it).
long peak_rss_kb() { return static_cast<long>(proc_self_number("status", "VmHWM:")); }

void line(const char* what, double secs, double floor_secs, const char* goal) {
  std::printf("  %-40s %12s   floor %12s   %7.2fx   %s\n", what, fmt_time(secs).c_str(), fmt_time(floor_secs).c_str(),
              floor_secs > 0 ? secs / floor_secs : 0.0, goal);
}

// The floors: SHA-256 of every array plus one plain write of the distinct bytes and an fsync;
// pread of everything, of one series and of one 168-step window.
struct Floors {
  double add = 0;
  double read_all = 0;
  double read_one = 0;
  double read_window = 0;
};

Floors measure_floors(const std::filesystem::path& path, size_t n) {
  Floors f;
  std::vector<uint8_t> bytes;
  const size_t distinct = n - n / 10;
  bytes.reserve(distinct * kLength * 8);
  std::vector<TypedArray> arrays;
  arrays.reserve(n);
  for (size_t k = 0; k < n; ++k) arrays.push_back(series_array(k, n));
  auto t0 = Clock::now();
  uint8_t sink = 0;
  for (size_t k = 0; k < n; ++k) {
    sink ^= array_hash(arrays[k]).bytes[0];
    if (k < distinct) bytes.insert(bytes.end(), arrays[k].data.begin(), arrays[k].data.end());
  }
  const int fd = ::open(path.c_str(), O_CREAT | O_TRUNC | O_WRONLY, 0600);
  if (fd < 0) die("cannot write " + path.string());
  write_all(fd, bytes.data(), bytes.size());
  if (::fsync(fd) != 0) die("fsync failed");
  ::close(fd);
  f.add = seconds_since(t0);
  if (sink == 0xff) std::printf(" ");

  const int rd = ::open(path.c_str(), O_RDONLY);
  std::vector<uint8_t> back(bytes.size());
  t0 = Clock::now();
  size_t done = 0;
  while (done < back.size()) {
    const ssize_t r = ::pread(rd, back.data() + done, back.size() - done, static_cast<off_t>(done));
    if (r <= 0) die("plain read failed");
    done += static_cast<size_t>(r);
  }
  f.read_all = seconds_since(t0) * static_cast<double>(n) / static_cast<double>(distinct);
  const size_t reps = 200;
  std::vector<uint8_t> one(kLength * 8);
  t0 = Clock::now();
  for (size_t i = 0; i < reps; ++i) {
    const off_t at = static_cast<off_t>((i * 7919 % distinct) * kLength * 8);
    if (::pread(rd, one.data(), one.size(), at) != static_cast<ssize_t>(one.size())) die("plain read failed");
  }
  f.read_one = seconds_since(t0) / reps;
  t0 = Clock::now();
  for (size_t i = 0; i < reps; ++i) {
    const off_t at = static_cast<off_t>((i * 7919 % distinct) * kLength * 8 + (i % 50) * kWindow * 8);
    if (::pread(rd, one.data(), kWindow * 8, at) != static_cast<ssize_t>(kWindow * 8)) die("plain read failed");
  }
  f.read_window = seconds_since(t0) / reps;
  ::close(rd);
  std::filesystem::remove(path);
  return f;
}

// Series in an order that visits every packed dataset early: a stride coprime with n.
std::vector<size_t> visit_order(size_t n) {
  size_t stride = 1931;
  while (std::__gcd(stride, n) != 1) ++stride;
  std::vector<size_t> out(n);
  for (size_t i = 0; i < n; ++i) out[i] = (i * stride) % n;
  return out;
}

// The first packed dataset of the array file at `path`: its stored chunks read one by one and
// decoded (inflated, unshuffled) as fast as this machine can; returns the seconds it took.
double decode_floor(const std::filesystem::path& path) {
  hid_t file = H5Fopen(path.c_str(), H5F_ACC_RDONLY, H5P_DEFAULT);
  if (file < 0) die("cannot open " + path.string());
  hid_t group = H5Gopen2(file, "/time_series/single", H5P_DEFAULT);
  H5G_info_t info;
  H5Gget_info(group, &info);
  std::string name;
  for (hsize_t i = 0; i < info.nlinks && name.empty(); ++i) {
    char buf[512];
    H5Lget_name_by_idx(group, ".", H5_INDEX_NAME, H5_ITER_INC, i, buf, sizeof buf, H5P_DEFAULT);
    std::string n = buf;
    if (n.rfind("sts_", 0) == 0 && n.substr(n.size() - 2) != "_h") name = n;
  }
  if (name.empty()) die("no packed dataset in " + path.string());
  hid_t ds = H5Dopen2(group, name.c_str(), H5P_DEFAULT);
  hid_t space = H5Dget_space(ds);
  hsize_t dims[2];
  H5Sget_simple_extent_dims(space, dims, nullptr);
  hid_t dcpl = H5Dget_create_plist(ds);
  hsize_t chunk[2];
  H5Pget_chunk(dcpl, 2, chunk);
  const bool filtered = H5Pget_nfilters(dcpl) > 0;
  const size_t plain_bytes = chunk[0] * chunk[1] * 8;
  std::vector<uint8_t> raw(plain_bytes + plain_bytes / 100 + 1024), plain(plain_bytes), values(plain_bytes);
  libdeflate_decompressor* d = libdeflate_alloc_decompressor();
  uint64_t sink = 0;
  const auto t0 = Clock::now();
  for (hsize_t row = 0; row < dims[0]; row += chunk[0]) {
    hsize_t offset[2] = {row, 0};
    hsize_t stored = 0;
    uint32_t mask = 0;
    H5Dget_chunk_storage_size(ds, offset, &stored);
    if (stored > raw.size()) raw.resize(stored);
    if (H5Dread_chunk(ds, H5P_DEFAULT, offset, &mask, raw.data()) < 0) die("cannot read a chunk");
    if (filtered) {
      if (libdeflate_zlib_decompress(d, raw.data(), stored, plain.data(), plain_bytes, nullptr) != LIBDEFLATE_SUCCESS)
        die("cannot inflate a chunk");
      const size_t count = plain_bytes / 8;
      for (size_t e = 0; e < count; ++e) {
        for (size_t b = 0; b < 8; ++b) values[e * 8 + b] = plain[b * count + e];
      }
      sink += values[plain_bytes / 2];
    } else {
      sink += raw[plain_bytes / 2];
    }
  }
  const double secs = seconds_since(t0);
  libdeflate_free_decompressor(d);
  H5Pclose(dcpl);
  H5Sclose(space);
  H5Dclose(ds);
  H5Gclose(group);
  H5Fclose(file);
  if (sink == 1) std::printf(" ");
  return secs;
}

// The chunks of a 1,000-column dataset of one-year series (the first `filled` columns holding
// series, the rest zeros), shuffled and deflated at level 3 once; returns the seconds it took.
double encode_floor(size_t filled, size_t n) {
  constexpr size_t kColumns = 1000;
  const size_t chunk_rows = (32768 + kColumns * 8 - 1) / (kColumns * 8);
  const size_t chunk_bytes = chunk_rows * kColumns * 8;
  std::vector<uint8_t> rows(kLength * kColumns * 8, 0);
  for (size_t c = 0; c < filled; ++c) {
    const TypedArray a = series_array(c, n);
    for (size_t t = 0; t < kLength; ++t) std::memcpy(&rows[(t * kColumns + c) * 8], &a.data[t * 8], 8);
  }
  rows.resize((kLength + chunk_rows - 1) / chunk_rows * chunk_bytes, 0);
  libdeflate_compressor* z = libdeflate_alloc_compressor(3);
  std::vector<uint8_t> shuffled(chunk_bytes), out(libdeflate_zlib_compress_bound(z, chunk_bytes));
  size_t total = 0;
  const auto t0 = Clock::now();
  for (size_t at = 0; at < rows.size(); at += chunk_bytes) {
    const size_t count = chunk_bytes / 8;
    for (size_t b = 0; b < 8; ++b) {
      for (size_t e = 0; e < count; ++e) shuffled[b * count + e] = rows[at + e * 8 + b];
    }
    total += libdeflate_zlib_compress(z, shuffled.data(), chunk_bytes, out.data(), out.size());
  }
  const double secs = seconds_since(t0);
  libdeflate_free_compressor(z);
  if (total == 1) std::printf(" ");
  return secs;
}

// Single adds outside a transaction into a fresh store: the first, the last and all of them.
void single_adds(storage::Compression compression, const std::filesystem::path& dir, size_t n) {
  const size_t count = std::min<size_t>(n, 300);
  const auto path = dir / "bench-single.h5";
  double first = 0, last = 0, total = 0;
  {
    auto store = must(Store::create_with_catalog(path, false, compression, CatalogMode::Attached), "create");
    for (size_t k = 0; k < count; ++k) {
      AddRequest r = request_for(k, count * 10);  // every one distinct
      const auto t0 = Clock::now();
      must(store.add(std::move(r)), "add");
      const double secs = seconds_since(t0);
      if (k == 0) first = secs;
      last = secs;
      total += secs;
    }
  }
  std::filesystem::remove(path);
  std::filesystem::remove(store::append_to_file_name(path, ".sqlite"));
  char what[96];
  std::snprintf(what, sizeof what, "single adds outside a transaction (%zu)", count);
  if (compression.is_none()) {
    std::printf("  %-40s %12s in all; the first %s, the last %s\n", what, fmt_time(total).c_str(),
                fmt_time(first).c_str(), fmt_time(last).c_str());
    return;
  }
  const double floor = encode_floor(count, count * 10);
  std::printf("  %-40s %12s in all; the first %s, the last %s\n", what, fmt_time(total).c_str(), fmt_time(first).c_str(),
              fmt_time(last).c_str());
  line("  the last single add", last, floor, "goal < 1.5x (floor: re-encode its dataset once)");
}

struct Timed {
  double per_call = 0;
  size_t calls = 0;
};

template <typename F>
Timed time_calls(const std::vector<size_t>& order, double budget, F&& call) {
  Timed t;
  const auto t0 = Clock::now();
  for (size_t k : order) {
    call(k);
    ++t.calls;
    if (seconds_since(t0) >= budget) break;
  }
  t.per_call = t.calls > 0 ? seconds_since(t0) / static_cast<double>(t.calls) : 0;
  return t;
}

void run(const char* name, storage::Compression compression, const std::filesystem::path& dir, size_t n,
         double budget, const Floors& floors) {
  std::printf("\ncompression %s, %zu series\n", name, n);
  const auto path = dir / (std::string("bench-") + name + ".h5");
  const auto txn_path = dir / (std::string("bench-txn-") + name + ".h5");
  std::vector<TimeSeriesId> ids;
  {
    std::vector<AddRequest> requests;
    requests.reserve(n);
    for (size_t k = 0; k < n; ++k) requests.push_back(request_for(k, n));
    auto store = must(Store::create_with_catalog(path, false, compression, CatalogMode::Attached), "create");
    const auto t0 = Clock::now();
    ids = must(store.add_time_series_bulk(std::move(requests)), "add_time_series_bulk");
    line("bulk add, one call", seconds_since(t0), floors.add, compression.is_none() ? "goal < 1.5x" : "");
  }
  {
    auto store = must(Store::create_with_catalog(txn_path, false, compression, CatalogMode::Attached), "create");
    double build = 0;
    const auto t0 = Clock::now();
    must(store.begin_transaction(), "begin");
    for (size_t k = 0; k < n; ++k) {
      const auto b0 = Clock::now();
      AddRequest r = request_for(k, n);
      build += seconds_since(b0);
      must(store.add(std::move(r)), "add");
    }
    must(store.commit_transaction(), "commit");
    line("adds one by one in one transaction", seconds_since(t0) - build, floors.add, "");
  }
  std::filesystem::remove(txn_path);
  std::filesystem::remove(store::append_to_file_name(txn_path, ".sqlite"));
  std::printf("  file size %.1f MB\n", static_cast<double>(std::filesystem::file_size(path)) / 1e6);

  const std::vector<size_t> order = visit_order(n);
  {
    auto store = must(Store::open_with_catalog(path, true, CatalogMode::Attached), "open");
    // The first read of a freshly opened store decodes the series' whole packed dataset.
    const double floor = decode_floor(path);
    auto t0 = Clock::now();
    (void)must(store.read_by_id(ids[0]), "read_by_id");
    line("read_by_id, first touch of its dataset", seconds_since(t0), floor, "goal < 1.5x (floor: decode it)");
  }
  {
    auto store = must(Store::open_with_catalog(path, true, CatalogMode::Attached), "open");
    const double floor = decode_floor(path);
    auto t0 = Clock::now();
    (void)must(store.read_by_ids(ids), "read_by_ids");
    line("read_by_ids of all, freshly opened", seconds_since(t0), floor, "goal < 2x (floor: decode the dataset)");
  }
  {
    auto store = must(Store::open_with_catalog(path, true, CatalogMode::Attached), "open");
    // Warm the catalogue and the file as the floor's reads are warm.
    (void)must(store.read_by_id(ids[0]), "read_by_id");
    const Timed whole = time_calls(order, budget, [&](size_t k) {
      TimeSeriesData v = must(store.read_by_id(ids[k]), "read_by_id");
      if (v.data().shape[0] != kLength) die("short series");
    });
    char what[96];
    std::snprintf(what, sizeof what, "read_by_id whole (%zu calls)", whole.calls);
    line(what, whole.per_call, floors.read_one, compression.is_none() ? "goal < 10 ms" : "");
    const Timed window = time_calls(order, budget, [&](size_t k) {
      ReadWindow w;
      w.start = *hourly().add_to(start_of_year(), static_cast<int64_t>((k % 50) * kWindow));
      w.len = kWindow;
      TimeSeriesData v = must(store.read_by_id(ids[k], w), "read_by_id window");
      if (v.data().shape[0] != kWindow) die("short window");
    });
    std::snprintf(what, sizeof what, "read_by_id 168-step window (%zu calls)", window.calls);
    line(what, window.per_call, floors.read_window, compression.is_none() ? "goal < 100 us" : "");
    const auto t0 = Clock::now();
    std::vector<TimeSeriesData> all = must(store.read_by_ids(ids), "read_by_ids");
    line("read_by_ids of all", seconds_since(t0), floors.read_all, "goal < 2x");
    for (size_t k = 0; k < n; k += 997) {
      if (!(all[k].data() == series_array(k, n))) die("read_by_ids returned other values");
    }
  }

  // Memory: a fresh process opens the store and reads series one at a time.
  std::fflush(stdout);
  const pid_t child = fork();
  if (child == 0) {
    const std::string count = std::to_string(n);
    const std::string first = std::to_string(ids.front().value);
    const std::string secs = std::to_string(budget);
    execl("/proc/self/exe", "store_bench", "--read-one-at-a-time", path.c_str(), count.c_str(), first.c_str(),
          secs.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  int status = 0;
  waitpid(child, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) die("the one-at-a-time reader failed");
  std::filesystem::remove(path);
  std::filesystem::remove(store::append_to_file_name(path, ".sqlite"));
  single_adds(compression, dir, n);
}

// The child of the memory phase: series ids first .. first + n - 1 of the store at `path`, read
// one at a time in the visiting order for at most `budget` seconds.
int read_one_at_a_time(const char* path, size_t n, int64_t first, double budget) {
  auto store = must(Store::open_with_catalog(path, true, CatalogMode::Attached), "open");
  const long at_open = peak_rss_kb();
  const Timed t = time_calls(visit_order(n), budget, [&](size_t k) {
    (void)must(store.read_by_id(TimeSeriesId(first + static_cast<int64_t>(k))), "read_by_id");
  });
  std::printf("  one-at-a-time reads in a fresh process: %zu series, peak RSS %.1f MB (%.1f MB after open)   "
              "goal < the decoded-dataset cache's 1,024 MiB + 150 MB\n",
              t.calls, peak_rss_kb() / 1024.0, at_open / 1024.0);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 6 && std::strcmp(argv[1], "--read-one-at-a-time") == 0) {
    return read_one_at_a_time(argv[2], std::strtoull(argv[3], nullptr, 10), std::strtoll(argv[4], nullptr, 10),
                              std::strtod(argv[5], nullptr));
  }
  size_t n = 2000;
  if (argc > 1) n = std::strcmp(argv[1], "--full") == 0 ? 10000 : std::strtoull(argv[1], nullptr, 10);
  if (n < 10) die("at least 10 series");
  const double budget = argc > 2 ? std::strtod(argv[2], nullptr) : 10.0;
  const std::filesystem::path dir = make_temp_dir(argc, argv, 3, "store-bench-");

  std::printf("%zu one-year hourly f64 series (%zu steps, %.1f MB), %zu repeating an earlier array\n", n, kLength,
              static_cast<double>(n * kLength * 8) / 1e6, n / 10);
  const Floors floors = measure_floors(dir / "plain.bin", n);
  std::printf("floors: add (SHA-256 + write + fsync) %s, pread all %s, pread one series %s, pread 168 steps %s\n",
              fmt_time(floors.add).c_str(), fmt_time(floors.read_all).c_str(), fmt_time(floors.read_one).c_str(),
              fmt_time(floors.read_window).c_str());
  run("none", storage::Compression::none(), dir, n, budget, floors);
  run("deflate3-shuffle", storage::Compression::deflate(3, true), dir, n, budget, floors);
  std::printf("\npeak RSS of this process %.1f MB\n", peak_rss_kb() / 1024.0);
  std::filesystem::remove_all(dir);
  return 0;
}
