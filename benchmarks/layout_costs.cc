// What the packed layout costs a lone or long series. A packed dataset holds up to 1,000 series
// of one pack key as its columns, its chunks span every column, and the first series of a key
// makes the whole dataset exist. For three keys (one-year hourly, one-year five-minute and
// ten-year one-minute f64 series), uncompressed and with deflate level 3 and shuffle (the
// default), this measures in a store file on disk:
//   - the array file's size after the first series of a new key, after 10 series added one at a
//     time, and after 10 and 1,000 series added in transactions, against the bytes of the values;
//   - add_time_series outside a transaction (the first series of the key, then each later one)
//     and inside one (per series, commit included);
//   - read_by_id of a whole series and of one day, for a series added alone and for one of the
//     series added in transactions.
// Beside each figure stands its peer, measured in the same run: the same values written and read
// as a plain HDF5 file holding one dataset per series (contiguous uncompressed; chunks of 4,096
// values, the store's chunk size, with deflate 3 and shuffle), flushed as often as the store.
//
//   layout_costs [--full] [directory=$TMPDIR or /tmp]
//
// The default run takes a few minutes and a few GB of scratch space: a ten-year one-minute key
// is measured only with deflate and for its first series, since uncompressed that series alone
// makes a 42 GB file and every later add rewrites the whole dataset. --full adds, where the disk
// has room, the uncompressed ten-year key, ten adds of it one at a time and in a transaction, and
// 1,000 hourly adds one at a time; it runs for about an hour.
#include <hdf5.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "bench_support.h"
#include "store/files/paths.h"
#include "vellumar/store/store.h"

using namespace vellumar;
using namespace vellumar::store;
using namespace vellumar::bench;

const char vellumar::bench::kBenchName[] = "layout_costs";

namespace {

constexpr double kMB = 1e6;
constexpr size_t kPeerChunk = 4096;
constexpr double kReadBudget = 1.0;  // seconds per read figure, at least one call

// A pack key: every series of the case has this resolution and length.
struct Key {
  const char* name;
  const char* short_name;
  int64_t step_ms;
  size_t length;

  size_t steps_per_hour() const { return static_cast<size_t>(3'600'000 / step_ms); }
  size_t steps_per_day() const { return 24 * steps_per_hour(); }
  double series_mb() const { return static_cast<double>(length) * 8 / kMB; }
  // The bytes of a packed dataset of 1,000 columns, all written (the uncompressed worst case).
  uint64_t full_dataset_bytes() const { return 1000ull * length * 8; }
};

constexpr Key kHourly{"one-year hourly", "1 y hourly", 3'600'000, 8760};
constexpr Key kFiveMinute{"one-year five-minute", "1 y 5-min", 300'000, 105'120};
constexpr Key kMinute{"ten-year one-minute", "10 y 1-min", 60'000, 5'256'000};

// What one run measures of a key under one compression.
struct Plan {
  Key key;
  bool deflate;
  size_t one_at_a_time;  // series added each in its own add, outside transactions
  size_t in_txn;         // series added in transactions: 10 in the first, the rest in a second
};

std::vector<Plan> plans(bool full) {
  std::vector<Plan> out{
      {kHourly, false, full ? 1000u : 10u, 1000},
      {kHourly, true, full ? 1000u : 10u, 1000},
      {kFiveMinute, false, 10, 1000},
      {kFiveMinute, true, 10, 1000},
  };
  if (full) out.push_back({kMinute, false, 10, 10});
  out.push_back({kMinute, true, full ? 10u : 1u, full ? 10u : 0u});
  return out;
}

std::vector<double> values_of(const Key& key, size_t k) { return load_values(k, key.length, key.steps_per_hour()); }

Instant start() { return *Instant::from_civil(2024, 1, 1); }

AddRequest request_for(const Key& key, size_t k) {
  TypedArray a = std::move(TypedArray::from_slice<double>(values_of(key, k), {key.length})).value();
  SingleTimeSeries s = SingleTimeSeries::create(start(), Period::fixed_millis(key.step_ms), std::move(a), "load");
  return AddRequest{static_cast<int64_t>(k + 1), "Bus", OwnerCategory::Component, std::move(s), {}};
}

double file_mb(const std::filesystem::path& p) { return static_cast<double>(std::filesystem::file_size(p)) / kMB; }

void remove_store(const std::filesystem::path& p) {
  std::filesystem::remove(p);
  std::filesystem::remove(store::append_to_file_name(p, ".sqlite"));
}

// ---- The peer: a plain HDF5 file with one dataset per series ------------------------------

// Owns one HDF5 id and closes it with its own close function.
class H5Id {
 public:
  H5Id(hid_t id, herr_t (*close)(hid_t), const char* what) : id_(id), close_(close) {
    if (id_ < 0) die(std::string("hdf5: ") + what);
  }
  H5Id(const H5Id&) = delete;
  H5Id& operator=(const H5Id&) = delete;
  ~H5Id() { close_(id_); }
  hid_t get() const { return id_; }

 private:
  hid_t id_;
  herr_t (*close_)(hid_t);
};

void h5_must(herr_t rc, const char* what) {
  if (rc < 0) die(std::string("hdf5: ") + what);
}

std::string peer_name(size_t k) { return "s" + std::to_string(k); }

class PeerFile {
 public:
  static PeerFile create(const std::filesystem::path& p, bool deflate) {
    return PeerFile(H5Fcreate(p.c_str(), H5F_ACC_TRUNC, H5P_DEFAULT, H5P_DEFAULT), deflate);
  }
  static PeerFile open(const std::filesystem::path& p) {
    return PeerFile(H5Fopen(p.c_str(), H5F_ACC_RDONLY, H5P_DEFAULT), false);
  }

  void add(size_t k, const std::vector<double>& v) {
    const hsize_t n = v.size();
    H5Id space(H5Screate_simple(1, &n, nullptr), H5Sclose, "dataspace");
    H5Id dcpl(H5Pcreate(H5P_DATASET_CREATE), H5Pclose, "creation properties");
    if (deflate_) {
      const hsize_t chunk = std::min<hsize_t>(n, kPeerChunk);
      h5_must(H5Pset_chunk(dcpl.get(), 1, &chunk), "chunk");
      h5_must(H5Pset_shuffle(dcpl.get()), "shuffle");
      h5_must(H5Pset_deflate(dcpl.get(), 3), "deflate");
    }
    H5Id ds(H5Dcreate2(file_.get(), peer_name(k).c_str(), H5T_IEEE_F64LE, space.get(), H5P_DEFAULT, dcpl.get(),
                       H5P_DEFAULT),
            H5Dclose, "create dataset");
    h5_must(H5Dwrite(ds.get(), H5T_NATIVE_DOUBLE, H5S_ALL, H5S_ALL, H5P_DEFAULT, v.data()), "write");
  }

  void flush() { h5_must(H5Fflush(file_.get(), H5F_SCOPE_LOCAL), "flush"); }

  // `len` values of series k from `first`.
  std::vector<double> read(size_t k, hsize_t first, hsize_t len) const {
    H5Id ds(H5Dopen2(file_.get(), peer_name(k).c_str(), H5P_DEFAULT), H5Dclose, "open dataset");
    H5Id space(H5Dget_space(ds.get()), H5Sclose, "dataspace");
    h5_must(H5Sselect_hyperslab(space.get(), H5S_SELECT_SET, &first, nullptr, &len, nullptr), "select");
    H5Id mem(H5Screate_simple(1, &len, nullptr), H5Sclose, "memory dataspace");
    std::vector<double> out(len);
    h5_must(H5Dread(ds.get(), H5T_NATIVE_DOUBLE, mem.get(), space.get(), H5P_DEFAULT, out.data()), "read");
    return out;
  }

 private:
  PeerFile(hid_t file, bool deflate) : file_(file, H5Fclose, "open the peer file"), deflate_(deflate) {}

  H5Id file_;
  bool deflate_;
};

// ---- Figures --------------------------------------------------------------------------------

// One figure of the store beside its peer; absent when the plan does not measure it.
struct Pair {
  double store = -1;
  double peer = -1;
  bool set() const { return store >= 0; }
};

struct Figures {
  Pair mb_first;        // file after the first series of the key
  Pair mb_ten_single;   // after 10 series, one add each
  Pair mb_full_single;  // after 1,000 series, one add each (--full)
  Pair mb_ten_txn;      // after 10 series in one transaction
  Pair mb_full_txn;     // after 1,000 series in two transactions (10, then 990)
  Pair add_first;       // the first add of the key, outside a transaction
  Pair add_later;       // each later add outside a transaction, mean
  Pair add_in_txn;      // per series inside transactions, commits included
  Pair read_lone;       // read_by_id whole, a series added alone
  Pair day_lone;        // read_by_id of one day, the same series
  Pair read_packed;     // read_by_id whole, one of the series added in transactions
  Pair day_packed;
};

std::string fmt_mb(double mb) {
  char buf[32];
  if (mb >= 100) std::snprintf(buf, sizeof buf, "%.0f MB", mb);
  else if (mb >= 1) std::snprintf(buf, sizeof buf, "%.1f MB", mb);
  else std::snprintf(buf, sizeof buf, "%.2f MB", mb);
  return buf;
}

void print_size(const char* what, const Pair& p, double values_mb) {
  std::printf("  %-46s %10s   peer %10s   %8.1fx the peer   values %10s\n", what, fmt_mb(p.store).c_str(),
              fmt_mb(p.peer).c_str(), p.store / p.peer, fmt_mb(values_mb).c_str());
}

void print_time(const char* what, const Pair& p) {
  std::printf("  %-46s %10s   peer %10s   %8.1fx the peer\n", what, fmt_time(p.store).c_str(),
              fmt_time(p.peer).c_str(), p.peer > 0 ? p.store / p.peer : 0.0);
}

// Mean seconds per call of `call(i)` for i = 0, 1, ...: at least one call, then until the budget
// is spent or `max_calls` calls are made.
template <typename F>
double per_call(size_t max_calls, F&& call) {
  const auto t0 = Clock::now();
  size_t calls = 0;
  do {
    call(calls++);
  } while (calls < max_calls && seconds_since(t0) < kReadBudget);
  return seconds_since(t0) / static_cast<double>(calls);
}

// Times read_by_id of series `id` (whole, then one day at a time) in a store opened read-only,
// and the same reads of peer dataset `k`; checks the whole read against the values.
void time_reads(const Key& key, const std::filesystem::path& store_path, const std::filesystem::path& peer_path,
                TimeSeriesId id, size_t k, Pair& whole, Pair& day) {
  const std::vector<double> expected = values_of(key, k);
  const size_t days = key.length / key.steps_per_day();
  const Period step = Period::fixed_millis(key.step_ms);
  auto day_of = [&](size_t i) { return (i * 37) % days; };
  {
    auto store = must(Store::open_with_catalog(store_path, true, CatalogMode::Attached), "open");
    whole.store = per_call(5, [&](size_t i) {
      TimeSeriesData v = must(store.read_by_id(id), "read_by_id");
      if (i == 0 && std::memcmp(v.data().data.data(), expected.data(), key.length * 8) != 0) die("other values read");
    });
    day.store = per_call(200, [&](size_t i) {
      ReadWindow w;
      w.start = *step.add_to(start(), static_cast<int64_t>(day_of(i) * key.steps_per_day()));
      w.len = key.steps_per_day();
      TimeSeriesData v = must(store.read_by_id(id, w), "read_by_id of a day");
      if (v.data().shape[0] != key.steps_per_day()) die("short day");
    });
  }
  const PeerFile peer = PeerFile::open(peer_path);
  whole.peer = per_call(5, [&](size_t i) {
    const std::vector<double> v = peer.read(k, 0, key.length);
    if (i == 0 && v != expected) die("the peer read other values");
  });
  day.peer = per_call(200, [&](size_t i) { (void)peer.read(k, day_of(i) * key.steps_per_day(), key.steps_per_day()); });
}

// Adds series 0 .. plan.one_at_a_time - 1, each in its own add outside a transaction, and the
// same datasets to the peer, each followed by a flush; then reads series 0.
void one_at_a_time(const Plan& plan, const std::filesystem::path& dir, Figures& f) {
  const Key& key = plan.key;
  const auto path = dir / "single.h5";
  const auto peer_path = dir / "single-peer.h5";
  const auto compression = plan.deflate ? storage::Compression::deflate(3, true) : storage::Compression::none();
  TimeSeriesId first_id(0);
  {
    auto store = must(Store::create_with_catalog(path, false, compression, CatalogMode::Attached), "create");
    PeerFile peer = PeerFile::create(peer_path, plan.deflate);
    double later_store = 0, later_peer = 0;
    for (size_t k = 0; k < plan.one_at_a_time; ++k) {
      AddRequest r = request_for(key, k);
      auto t0 = Clock::now();
      const TimeSeriesId id = must(store.add(std::move(r)), "add");
      const double s = seconds_since(t0);
      const std::vector<double> v = values_of(key, k);
      t0 = Clock::now();
      peer.add(k, v);
      peer.flush();
      const double p = seconds_since(t0);
      if (k == 0) {
        first_id = id;
        f.add_first = {s, p};
        f.mb_first = {file_mb(path), file_mb(peer_path)};
        std::printf("  first add done (%s), file %s\n", fmt_time(s).c_str(), fmt_mb(f.mb_first.store).c_str());
      } else {
        later_store += s;
        later_peer += p;
      }
      if (k + 1 == 10) f.mb_ten_single = {file_mb(path), file_mb(peer_path)};
      if (k + 1 == 1000) f.mb_full_single = {file_mb(path), file_mb(peer_path)};
      std::fflush(stdout);
    }
    if (plan.one_at_a_time > 1) {
      const double later = static_cast<double>(plan.one_at_a_time - 1);
      f.add_later = {later_store / later, later_peer / later};
    }
  }
  time_reads(key, path, peer_path, first_id, 0, f.read_lone, f.day_lone);
  remove_store(path);
  std::filesystem::remove(peer_path);
}

// Adds plan.in_txn series (offset so that they differ from the lone ones): the first 10 in one
// transaction, the rest in a second; the peer flushes once per transaction. Then reads the
// middle series.
void in_transactions(const Plan& plan, const std::filesystem::path& dir, Figures& f) {
  const Key& key = plan.key;
  const auto path = dir / "txn.h5";
  const auto peer_path = dir / "txn-peer.h5";
  const auto compression = plan.deflate ? storage::Compression::deflate(3, true) : storage::Compression::none();
  const size_t base = 100'000;
  const size_t n = plan.in_txn;
  std::vector<TimeSeriesId> ids;
  {
    auto store = must(Store::create_with_catalog(path, false, compression, CatalogMode::Attached), "create");
    PeerFile peer = PeerFile::create(peer_path, plan.deflate);
    double store_s = 0, peer_s = 0;
    for (size_t from = 0; from < n;) {
      const size_t to = from == 0 ? std::min<size_t>(10, n) : n;
      must(store.begin_transaction(), "begin");
      for (size_t k = from; k < to; ++k) {
        AddRequest r = request_for(key, base + k);
        const auto t0 = Clock::now();
        ids.push_back(must(store.add(std::move(r)), "add in a transaction"));
        store_s += seconds_since(t0);
      }
      auto t0 = Clock::now();
      must(store.commit_transaction(), "commit");
      store_s += seconds_since(t0);
      for (size_t k = from; k < to; ++k) {
        const std::vector<double> v = values_of(key, base + k);
        t0 = Clock::now();
        peer.add(base + k, v);
        peer_s += seconds_since(t0);
      }
      t0 = Clock::now();
      peer.flush();
      peer_s += seconds_since(t0);
      if (to == 10) f.mb_ten_txn = {file_mb(path), file_mb(peer_path)};
      if (to == 1000) f.mb_full_txn = {file_mb(path), file_mb(peer_path)};
      from = to;
    }
    f.add_in_txn = {store_s / static_cast<double>(n), peer_s / static_cast<double>(n)};
  }
  const size_t mid = n / 2;
  time_reads(key, path, peer_path, ids[mid], base + mid, f.read_packed, f.day_packed);
  remove_store(path);
  std::filesystem::remove(peer_path);
}

// The scratch space a plan needs at most: a store file with a whole packed dataset and the
// values once more beside it, plus the peer.
uint64_t space_needed(const Plan& plan) {
  const uint64_t values = std::max(plan.one_at_a_time, plan.in_txn) * plan.key.length * 8;
  const uint64_t dataset = plan.deflate ? plan.key.full_dataset_bytes() / 50 : plan.key.full_dataset_bytes();
  return dataset + 2 * values + (1ull << 30);
}

std::string label(const Plan& p) { return std::string(p.key.short_name) + (p.deflate ? ", deflate" : ", none"); }

// The summary as a Markdown table: one column per plan, each cell "store / peer".
void print_summary(const std::vector<Plan>& done, const std::vector<Figures>& figs) {
  std::printf("\nsummary (each cell: store / one HDF5 dataset per series)\n\n|  |");
  for (const Plan& p : done) std::printf(" %s |", label(p).c_str());
  std::printf("\n|---|");
  for (size_t i = 0; i < done.size(); ++i) std::printf("---|");
  std::printf("\n| values of one series |");
  for (const Plan& p : done) std::printf(" %s |", fmt_mb(p.key.series_mb()).c_str());
  std::printf("\n");
  // A row that no plan measured is left out.
  auto row = [&](const char* what, Pair Figures::*field, bool size) {
    if (std::none_of(figs.begin(), figs.end(), [&](const Figures& f) { return (f.*field).set(); })) return;
    std::printf("| %s |", what);
    for (const Figures& f : figs) {
      const Pair& p = f.*field;
      if (!p.set()) std::printf(" – |");
      else if (size) std::printf(" %s / %s |", fmt_mb(p.store).c_str(), fmt_mb(p.peer).c_str());
      else std::printf(" %s / %s |", fmt_time(p.store).c_str(), fmt_time(p.peer).c_str());
    }
    std::printf("\n");
  };
  row("file after the first series", &Figures::mb_first, true);
  row("file after 10 series, one add each", &Figures::mb_ten_single, true);
  row("file after 1,000 series, one add each", &Figures::mb_full_single, true);
  row("file after 10 series in a transaction", &Figures::mb_ten_txn, true);
  row("file after 1,000 series in transactions", &Figures::mb_full_txn, true);
  row("`add_time_series`, first series of the key", &Figures::add_first, false);
  row("`add_time_series`, each later one outside a transaction", &Figures::add_later, false);
  row("`add_time_series` inside a transaction, per series", &Figures::add_in_txn, false);
  row("`read_by_id` whole, a series added alone", &Figures::read_lone, false);
  row("`read_by_id` one day, a series added alone", &Figures::day_lone, false);
  row("`read_by_id` whole, a series added in a transaction", &Figures::read_packed, false);
  row("`read_by_id` one day, a series added in a transaction", &Figures::day_packed, false);
}

}  // namespace

int main(int argc, char** argv) {
  int at = 1;
  const bool full = argc > 1 && std::strcmp(argv[1], "--full") == 0;
  if (full) ++at;
  const std::filesystem::path dir = make_temp_dir(argc, argv, at, "layout-costs-");
  const auto run_start = Clock::now();

  std::printf("layout_costs: f64 SingleTimeSeries in a store file against one HDF5 dataset per series (%s run)\n",
              full ? "full" : "default");
  std::vector<Plan> done;
  std::vector<Figures> figs;
  for (const Plan& plan : plans(full)) {
    const Key& key = plan.key;
    std::printf("\n%s f64 (%zu steps, %s a series), compression %s\n", key.name, key.length,
                fmt_mb(key.series_mb()).c_str(), plan.deflate ? "deflate 3 + shuffle" : "none");
    const uint64_t free_bytes = std::filesystem::space(dir).available;
    if (free_bytes < space_needed(plan)) {
      std::printf("  skipped: needs %.0f GB of scratch space, %.0f GB free\n", space_needed(plan) / 1e9,
                  free_bytes / 1e9);
      continue;
    }
    Figures f;
    if (plan.one_at_a_time > 0) one_at_a_time(plan, dir, f);
    if (plan.in_txn > 0) in_transactions(plan, dir, f);
    const double values = key.series_mb();
    std::printf("  one add at a time, outside transactions (%zu series):\n", plan.one_at_a_time);
    print_size("file after the first series", f.mb_first, values);
    if (f.mb_ten_single.set()) print_size("file after 10 series", f.mb_ten_single, 10 * values);
    if (f.mb_full_single.set()) print_size("file after 1,000 series", f.mb_full_single, 1000 * values);
    print_time("add, first series of the key", f.add_first);
    if (f.add_later.set()) print_time("add, each later series (mean)", f.add_later);
    print_time("read_by_id whole, the first series", f.read_lone);
    print_time("read_by_id one day, the first series", f.day_lone);
    if (plan.in_txn > 0) {
      std::printf("  in transactions, 10 series and then the rest (%zu series):\n", plan.in_txn);
      if (f.mb_ten_txn.set()) print_size("file after 10 series", f.mb_ten_txn, 10 * values);
      if (f.mb_full_txn.set()) print_size("file after 1,000 series", f.mb_full_txn, 1000 * values);
      print_time("add inside a transaction, per series", f.add_in_txn);
      print_time("read_by_id whole, a series of the middle", f.read_packed);
      print_time("read_by_id one day, a series of the middle", f.day_packed);
    }
    std::fflush(stdout);
    done.push_back(plan);
    figs.push_back(f);
  }
  if (!full) {
    std::printf("\nnot measured in this run (see --full): the uncompressed ten-year one-minute key (its first series\n"
                "alone makes a %.0f GB file), later adds of the ten-year key, 1,000 hourly adds one at a time\n",
                kMinute.full_dataset_bytes() / 1e9);
  }
  print_summary(done, figs);
  std::printf("\nwhole run %.0f s\n", seconds_since(run_start));
  std::filesystem::remove_all(dir);
  return 0;
}
