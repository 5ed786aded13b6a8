// A long series in bounded memory: the calls on a series whose packed dataset spans thousands of
// chunks run in children under an address-space limit.
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "hdf5_test_util.h"
#include "support/child.h"
#include "storage/hdf5/decoded_cache.h"
#include "storage/hdf5/h5.h"
#include "storage/hdf5/index_load_room.h"

namespace vellumar::storage::hdf5 {
namespace {

using namespace testing;

[[maybe_unused]] uint64_t address_space_in_use() {  // unused where the sanitizers skip its test
  std::ifstream statm("/proc/self/statm");
  uint64_t pages = 0;
  statm >> pages;
  return pages * static_cast<uint64_t>(::sysconf(_SC_PAGE_SIZE));
}

[[maybe_unused]] bool same_bytes(const Result<TypedArray>& got, const TypedArray& want) {
  return got.ok() && got->dtype == want.dtype && got->shape == want.shape && got->data == want.data;
}

// The rows [s, s + k) of a one-dimensional f64 array.
[[maybe_unused]] TypedArray rows_of(const TypedArray& a, size_t s, size_t k) {
  std::vector<double> v(k);
  std::memcpy(v.data(), a.data.data() + s * 8, k * 8);
  return make<double>(v, {k});
}

// Runs `calls` in a child, under an address-space limit of what the child has in use plus
// `headroom` when one is given, set after `before` ran; the exit code has bit i set when call i
// failed or returned wrong values, and is 255 when the limit could not be set.
[[maybe_unused]] int run_in_child(std::optional<uint64_t> headroom, const std::vector<std::function<bool()>>& calls,
                                  const std::function<void()>& before = {}) {
  const pid_t child = ::fork();
  if (child < 0) return -1;
  if (child == 0) {
    if (before) before();
    struct rlimit limit {};
    limit.rlim_cur = limit.rlim_max = address_space_in_use() + headroom.value_or(0);
    if (headroom && ::setrlimit(RLIMIT_AS, &limit) != 0) ::_exit(255);
    int wrong = 0;
    for (size_t i = 0; i < calls.size(); ++i) {
      if (!calls[i]()) wrong |= 1 << i;
    }
    ::_exit(wrong);
  }
  int status = 0;
  if (::waitpid(child, &status, 0) != child || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

TEST(LongSeries, EveryCallWorksInSlabsUnderAnAddressSpaceLimit) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the sanitizer reserves more address space than any limit here leaves";
#else
  // A lone series takes one column of a 1,000-column dataset, so its 40,000 steps lie in 8,000
  // chunks of 5 rows; with no decoded copy kept every call goes to the file. The limit leaves
  // 32 MiB: a few slabs of chunks, the chunk cache and the series, but not HDF5's bookkeeping
  // for every chunk of one read or write (a few kilobytes each).
  constexpr size_t kSteps = 40000;
  constexpr size_t kWindowStart = 4321;
  constexpr size_t kWindow = 30000;
  constexpr uint64_t kHeadroom = 32ull << 20;
  TempDir dir;
  struct NoCopies {
    const uint64_t saved = DecodedCache::process().budget();
    NoCopies() { DecodedCache::process().set_budget(0); }
    ~NoCopies() { DecodedCache::process().set_budget(saved); }
  } no_copies;
  // The reserve kept for chunk-index walks is mapped once a process has opened an array file;
  // here it is mapped before the limit, as in a process that has opened stores before.
  {
    H5Lock lock;
    IndexLoadRoom::keep();
  }
  const TypedArray series = ramp(0.5, {kSteps});
  const TypedArray window = rows_of(series, kWindowStart, kWindow);
  const ContentHash h = fake_hash(1);
  const std::vector<ContentHash> hashes{h};
  const std::vector<Dtype> dtypes{Dtype::F64};

  // The add in one child; the file of the other calls is written by a child without a limit,
  // so that this process's heap does not grow by what the add takes and pass it on.
  auto add = [&](const std::filesystem::path& path) {
    auto b = Hdf5Backend::create(path, Compression::DeflateShuffle, 1);
    return b.ok() && (*b)->put_array(h, series, hourly(), ArrayLayout::packed()).ok() && (*b)->flush().ok();
  };
  const int added = run_in_child(kHeadroom, {[&] { return add(dir.file("added.h5")); }});
  EXPECT_EQ(added, 0) << "put_array";
  const auto path = dir.file("long.h5");
  ASSERT_EQ(run_in_child(std::nullopt, {[&] { return add(path); }}), 0);
  std::unique_ptr<Hdf5Backend> b;
  const char* names[] = {"open", "get_array", "get_slice", "read_arrays", "read_window_block_into", "remove_array"};
  const int wrong = run_in_child(
      kHeadroom,
      {[&] {
         auto opened = Hdf5Backend::open(path, false);
         if (opened.ok()) b = std::move(opened).value();
         return b != nullptr;
       },
       [&] { return b && same_bytes(b->get_array(h, Dtype::F64), series); },
       [&] { return b && same_bytes(b->get_slice(h, Dtype::F64, kWindowStart, kWindowStart + kWindow), window); },
       [&] {
         if (!b) return false;
         auto got = b->read_arrays(hashes, dtypes);
         return got.ok() && got->size() == 1 && same_bytes(std::move((*got)[0]), series);
       },
       [&] {
         std::vector<uint8_t> out;
         return b && b->read_window_block_into(h, Dtype::F64, 0, kWindowStart, kWindow, out).ok() && out == window.data;
       },
       [&] { return b && b->remove_array(h).ok() && b->flush().ok() && !*b->contains(h); }});
  ASSERT_GE(wrong, 0) << "the child died";
  ASSERT_NE(wrong, 255) << "the limit could not be set";
  for (int i = 0; i < 6; ++i) EXPECT_EQ(wrong & (1 << i), 0) << names[i];
#endif
}


// The peak resident memory of this process (VmHWM), in bytes.
[[maybe_unused]] uint64_t peak_bytes() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stoull(line.substr(6)) * 1024;
  }
  return 0;
}

// Resets the peak to what is resident now, and returns it.
[[maybe_unused]] uint64_t reset_peak() {
  std::ofstream("/proc/self/clear_refs") << "5";
  return peak_bytes();
}

// Writes `series` alone into a new deflated array file at `path`, in a child without a limit, so
// that this process's heap does not grow by what the add takes; 0 when it did.
[[maybe_unused]] int write_lone_series(const std::filesystem::path& path, const ContentHash& h, const TypedArray& series) {
  return run_in_child(std::nullopt, {[&] {
    auto b = Hdf5Backend::create(path, Compression::DeflateShuffle, 1);
    return b.ok() && (*b)->put_array(h, series, hourly(), ArrayLayout::packed()).ok() && (*b)->flush().ok();
  }});
}

// A lone series of 120,000 steps takes one column of a 1,000-column dataset whose decoded
// copy (960 MB) is within the budget: each call, in a fresh child, grows resident memory by
// about the series' own values, never by the dataset's, and a read still leaves a copy that
// serves the next one.
TEST(LongSeries, ALoneSeriesCostsItsOwnValuesNotItsDatasets) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the sanitizer's allocator keeps freed memory in quarantine";
#else
  constexpr size_t kSteps = 120000;
  constexpr size_t kDay = 1440;
  constexpr uint64_t kBound = 256ull << 20;
  TempDir dir;
  const auto path = dir.file("lone.h5");
  const TypedArray series = ramp(0.5, {kSteps});
  const TypedArray other = ramp(1e6, {kSteps});
  const TypedArray day = rows_of(series, kSteps / 2, kDay);
  const ContentHash h = fake_hash(1);
  ASSERT_EQ(write_lone_series(path, h, series), 0);
  struct Case {
    const char* name;
    std::function<bool(Hdf5Backend&)> call;
  };
  const std::vector<Case> cases = {
      {"get_array", [&](Hdf5Backend& b) { return same_bytes(b.get_array(h, Dtype::F64), series); }},
      {"get_slice", [&](Hdf5Backend& b) { return same_bytes(b.get_slice(h, Dtype::F64, kSteps / 2, kSteps / 2 + kDay), day); }},
      {"read_arrays",
       [&](Hdf5Backend& b) {
         auto got = b.read_arrays(std::vector<ContentHash>{h}, std::vector<Dtype>{Dtype::F64});
         return got.ok() && got->size() == 1 && same_bytes(std::move((*got)[0]), series);
       }},
      {"read_window_block_into",
       [&](Hdf5Backend& b) {
         std::vector<uint8_t> out;
         return b.read_window_block_into(h, Dtype::F64, 0, kSteps / 2, kDay, out).ok() && out == day.data;
       }},
      {"put_array",
       [&](Hdf5Backend& b) {
         return b.put_array(fake_hash(2), other, hourly(), ArrayLayout::packed()).ok() && b.flush().ok() &&
                same_bytes(b.get_array(fake_hash(2), Dtype::F64), other) && same_bytes(b.get_array(h, Dtype::F64), series);
       }},
  };
  for (const Case& c : cases) {
    const std::string how = test_support::in_child(
        [&] {
          DecodedCache::process().set_budget(DecodedCache::kMaxBudget);
          auto b = Hdf5Backend::open(path, std::string(c.name) != "put_array");
          if (!b.ok()) return 90;
          const uint64_t base = reset_peak();
          if (!c.call(**b)) return 91;
          const uint64_t grew = peak_bytes() - base;
          std::fprintf(stderr, "%s: resident memory grew by %llu MiB\n", c.name,
                       static_cast<unsigned long long>(grew >> 20));
          if (grew > kBound) return 92;
          // The copy is kept: the dataset's whole address space is counted against the budget.
          return DecodedCache::process().bytes_held() >= 1000 * kSteps * 8 ? 0 : 93;
        },
        120);
    EXPECT_EQ(how, "exit 0") << c.name;
  }
#endif
}

// A lone series of 150,000 steps read whole and by a one-day window, each in a fresh child whose
// address space is limited to what it has in use plus 0 to 16 MiB: the first read walks the
// whole chunk index of its dataset (30,000 chunks), and each call either reads the values or
// runs out of memory, never crashes.
TEST(LongSeries, ReadsOfALongSeriesJustAboveTheAddressSpaceInUseNeverCrash) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the sanitizer reserves more address space than any limit here leaves";
#else
  constexpr size_t kSteps = 150000;
  constexpr size_t kDay = 24;
  TempDir dir;
  const auto path = dir.file("lone.h5");
  const TypedArray series = ramp(0.5, {kSteps});
  const TypedArray day = rows_of(series, kSteps / 2, kDay);
  const ContentHash h = fake_hash(1);
  ASSERT_EQ(write_lone_series(path, h, series), 0);
  struct Read {
    const char* name;
    std::function<Result<bool>(Hdf5Backend&)> call;  // whether the values are right
  };
  const std::vector<Read> reads = {
      {"whole", [&](Hdf5Backend& b) -> Result<bool> {
         VELLUMAR_ASSIGN_OR_RETURN(TypedArray got, b.get_array(h, Dtype::F64));
         return got.data == series.data;
       }},
      {"day", [&](Hdf5Backend& b) -> Result<bool> {
         VELLUMAR_ASSIGN_OR_RETURN(TypedArray got, b.get_slice(h, Dtype::F64, kSteps / 2, kSteps / 2 + kDay));
         return got.data == day.data;
       }},
  };
  int read_back = 0;
  for (const Read& r : reads) {
    for (uint64_t mib = 0; mib <= 16; ++mib) {
      SCOPED_TRACE(std::string(r.name) + " with " + std::to_string(mib) + " MiB above use");
      // Bit 0: the read failed otherwise than by running out of memory; bit 1: it did not succeed.
      std::unique_ptr<Hdf5Backend> b;
      std::optional<Result<bool>> got;
      auto read = [&] {
        if (!got) got = b ? r.call(*b) : Result<bool>(TimeSeriesError::io_message("not open"));
        return *got;
      };
      const int wrong = run_in_child(
          mib << 20,
          {[&] { return read().ok() ? *read() : is_out_of_memory(read().error()); },
           [&] { return read().ok() && *read(); }},
          [&] {
            auto opened = Hdf5Backend::open(path, true);
            if (opened.ok()) b = std::move(opened).value();
          });
      EXPECT_TRUE(wrong == 0 || wrong == 2) << "the child ended with " << wrong;
      read_back += wrong == 0 ? 1 : 0;
    }
  }
  // Far enough above use, the reads succeed.
  EXPECT_GT(read_back, 0);
#endif
}

}  // namespace
}  // namespace vellumar::storage::hdf5
