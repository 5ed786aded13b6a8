// The process-wide cache of decoded packed datasets: its budget and eviction order, and backends
// sharing it (same dataset names in several files, several threads) without reading each other's
// values or stale ones.
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <optional>
#include <thread>

#include "hdf5_test_util.h"
#include "support/c_alloc_hooks.h"
#include "support/child.h"
#include "storage/hdf5/decoded_cache.h"

namespace vellumar::storage::hdf5 {
namespace {

using namespace testing;

std::shared_ptr<DecodedDataset> copy_of(uint64_t bytes, uint8_t fill) {
  auto d = std::make_shared<DecodedDataset>();
  d->length = bytes;
  d->columns = 1;
  d->column_bytes = bytes;
  d->allocate();
  std::memset(d->column(0), fill, bytes);
  return d;
}

// Restores the process-wide budget after a test that shrank it.
class Budget {
 public:
  explicit Budget(uint64_t bytes) : saved_(DecodedCache::process().budget()) { DecodedCache::process().set_budget(bytes); }
  ~Budget() { DecodedCache::process().set_budget(saved_); }

 private:
  uint64_t saved_;
};

TEST(DecodedCache, EvictsTheLeastRecentlyUsedAndKeepsNothingAboveTheBudget) {
  DecodedCache cache(300);
  const uint64_t a = DecodedCache::new_owner();
  const uint64_t b = DecodedCache::new_owner();
  cache.insert(a, "x", copy_of(100, 1));
  cache.insert(b, "x", copy_of(100, 2));  // the same name under another backend
  cache.insert(a, "y", copy_of(100, 3));
  EXPECT_EQ(cache.find(a, "x")->column(0)[0], 1);  // x of a is now the most recent
  EXPECT_EQ(cache.find(b, "x")->column(0)[0], 2);
  cache.insert(a, "z", copy_of(100, 4));  // evicts y of a, the least recently used
  EXPECT_EQ(cache.find(a, "y"), nullptr);
  EXPECT_NE(cache.find(a, "x"), nullptr);
  EXPECT_EQ(cache.bytes_held(), 300u);
  cache.insert(a, "big", copy_of(301, 5));  // larger than the whole budget: not kept, nothing evicted
  EXPECT_EQ(cache.find(a, "big"), nullptr);
  EXPECT_EQ(cache.bytes_held(), 300u);
  EXPECT_FALSE(cache.fits(301));
  auto taken = cache.take(a, "z");
  ASSERT_NE(taken, nullptr);
  EXPECT_EQ(taken->column(0)[0], 4);
  EXPECT_EQ(cache.find(a, "z"), nullptr);
  cache.insert(a, "x", copy_of(50, 6));  // replaces
  EXPECT_EQ(cache.bytes_held(), 150u);
  cache.drop_owner(a);
  EXPECT_EQ(cache.find(a, "x"), nullptr);
  EXPECT_EQ(cache.find(b, "x")->column(0)[0], 2);
  EXPECT_EQ(cache.bytes_held(), 100u);
  cache.set_budget(99);
  EXPECT_EQ(cache.bytes_held(), 0u);
}

// A backend's destructor drops its entries, and a read that ran out of memory clears the cache:
// neither may need memory to give it back, or the process ends on the way out of the call.
TEST(DecodedCache, GivingCopiesBackAllocatesNothing) {
  if (!c_alloc_hooks::kAvailable) GTEST_SKIP() << "the allocation hooks are off under the sanitizers";
  DecodedCache cache(1000);
  const uint64_t a = DecodedCache::new_owner();
  const uint64_t b = DecodedCache::new_owner();
  for (const char* name : {"w", "x", "y", "z"}) {
    cache.insert(a, name, copy_of(100, 1));
    cache.insert(b, name, copy_of(100, 2));
  }
  c_alloc_hooks::fail_from_size(1);
  cache.drop_owner(a);
  cache.make_room(850);
  const bool asked_after_drop = c_alloc_hooks::disarm();
  EXPECT_FALSE(asked_after_drop);
  EXPECT_EQ(cache.find(a, "w"), nullptr);
  EXPECT_EQ(cache.bytes_held(), 100u);
  EXPECT_NE(cache.find(b, "z"), nullptr);  // the most recent of b's stays
  c_alloc_hooks::fail_from_size(1);
  cache.clear();
  cache.set_budget(50);
  EXPECT_FALSE(c_alloc_hooks::disarm());
  EXPECT_EQ(cache.bytes_held(), 0u);
}

std::vector<double> values_of(const TypedArray& a) {
  std::vector<double> v(a.data.size() / 8);
  std::memcpy(v.data(), a.data.data(), a.data.size());
  return v;
}

TEST(DecodedCache, BackendsOfFilesWithTheSameDatasetNamesReadTheirOwnValues) {
  TempDir dir;
  for (uint8_t kind : {Compression::None, Compression::DeflateShuffle}) {
    auto one = create_backend(dir.file("one" + std::to_string(kind) + ".h5"), kind, 3);
    auto two = create_backend(dir.file("two" + std::to_string(kind) + ".h5"), kind, 3);
    VELLUMAR_ASSERT_OK(one->put_array(fake_hash(1), ramp(0, {50}), hourly(), ArrayLayout::packed()));
    VELLUMAR_ASSERT_OK(two->put_array(fake_hash(1), ramp(1000, {50}), hourly(), ArrayLayout::packed()));
    for (int round = 0; round < 2; ++round) {
      EXPECT_EQ(values_of(*one->get_array(fake_hash(1), Dtype::F64)), values_of(ramp(0, {50})));
      EXPECT_EQ(values_of(*two->get_array(fake_hash(1), Dtype::F64)), values_of(ramp(1000, {50})));
    }
    // A backend that goes away takes its copies along; the other keeps reading its own.
    one.reset();
    EXPECT_EQ(values_of(*two->get_array(fake_hash(1), Dtype::F64)), values_of(ramp(1000, {50})));
  }
}

TEST(DecodedCache, ReadsStayRightWhileCopiesAreEvictedAndBackendsWorkOnSeveralThreads) {
  TempDir dir;
  // Room for about one dataset's copy: every switch between datasets evicts.
  Budget budget(1000 * 100 * 8 + 1);
  std::vector<std::thread> threads;
  std::vector<int> failures(4, 0);
  for (int w = 0; w < 4; ++w) {
    threads.emplace_back([&, w] {
      auto b = Hdf5Backend::create(dir.file("t" + std::to_string(w) + ".h5"), w % 2 ? Compression::DeflateShuffle : Compression::None, 3);
      if (!b.ok()) {
        ++failures[w];
        return;
      }
      for (uint32_t k = 0; k < 30; ++k) {
        // Two pack keys (lengths 100 and 101): two datasets, read in turn.
        const size_t len = 100 + k % 2;
        if (!(*b)->put_array(fake_hash(k), ramp(k * 1000.0, {len}), hourly(), ArrayLayout::packed()).ok()) ++failures[w];
        for (uint32_t j = 0; j <= k; j += 3) {
          auto got = (*b)->get_array(fake_hash(j), Dtype::F64);
          if (!got.ok() || values_of(*got) != values_of(ramp(j * 1000.0, {100 + j % 2}))) ++failures[w];
        }
        if (k % 5 == 4 && !(*b)->remove_array(fake_hash(k - 1)).ok()) ++failures[w];
        if (k % 5 == 4 && !(*b)->put_array(fake_hash(k - 1), ramp((k - 1) * 1000.0, {100 + (k - 1) % 2}), hourly(), ArrayLayout::packed()).ok()) ++failures[w];
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures, std::vector<int>(4, 0));
  EXPECT_LE(DecodedCache::process().bytes_held(), DecodedCache::process().budget());
}

// The budget follows the machine: at most 1 GiB, a quarter of physical memory and a quarter of
// the address-space limit, whichever is smallest.
TEST(DecodedCache, BudgetIsTheSmallestOfTheCapAndAQuarterOfMemoryAndOfTheAddressSpace) {
  constexpr uint64_t kGiB = 1ull << 30;
  struct Case {
    std::optional<uint64_t> physical, limit;
    uint64_t budget;
  };
  const Case cases[] = {
      {std::nullopt, std::nullopt, kGiB},  {64 * kGiB, std::nullopt, kGiB},   {2 * kGiB, std::nullopt, kGiB / 2},
      {64 * kGiB, kGiB, kGiB / 4},         {kGiB, 8 * kGiB, kGiB / 4},        {std::nullopt, 2 * kGiB, kGiB / 2},
      {64 * kGiB, 16 * kGiB, kGiB},        {0, std::nullopt, 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(DecodedCache::budget_for(c.physical, c.limit), c.budget)
        << c.physical.value_or(0) << " " << c.limit.value_or(0);
  }
  EXPECT_EQ(DecodedCache::process().budget(), DecodedCache::machine_budget());
}

// The bytes of address space this process has mapped.
[[maybe_unused]] uint64_t address_space_in_use() {  // unused where the sanitizers skip its test
  std::ifstream statm("/proc/self/statm");
  uint64_t pages = 0;
  statm >> pages;
  return pages * static_cast<uint64_t>(::sysconf(_SC_PAGE_SIZE));
}

// Under an address-space limit that holds a few decoded copies but not the budget's worth, with
// a budget that does not know of the limit: every read of many datasets still returns its
// values (copies evicted to make room, or none made), and a read that memory cannot hold at all
// fails as running out of memory, never as damage to the file.
TEST(DecodedCache, ReadsUnderAnAddressSpaceLimitEvictOrReadWithoutACopy) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the sanitizer reserves more address space than any limit here leaves";
#else
  TempDir dir;
  const auto path = dir.file("many.h5");
  // Twelve datasets (one per length) whose copies take 16 MB each; deflate keeps the file small.
  constexpr uint32_t kDatasets = 12;
  constexpr size_t kLength = 2000;
  constexpr size_t kHuge = size_t{16} << 20;  // values of the standalone array, 128 MiB
  {
    auto b = create_backend(path, Compression::DeflateShuffle, 1);
    ASSERT_TRUE(b);
    for (uint32_t k = 0; k < kDatasets; ++k) {
      VELLUMAR_ASSERT_OK(b->put_array(fake_hash(k), ramp(k * 1e6, {kLength + k}), hourly(), ArrayLayout::packed()));
    }
    VELLUMAR_ASSERT_OK(b->put_array(fake_hash(999), make<double>(std::vector<double>(kHuge, 0.0), {kHuge}), hourly(),
                                    ArrayLayout::standalone()));
    VELLUMAR_ASSERT_OK(b->flush());
  }
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The child: no assertion of the framework, only its exit code. 0 when every read was
    // right; otherwise the number of wrong reads, and 100 for the wrong error.
    int wrong = 0;
    auto b = Hdf5Backend::open(path, true);
    if (!b.ok()) ::_exit(90);
    DecodedCache::process().set_budget(DecodedCache::kMaxBudget);
    struct rlimit limit {};
    limit.rlim_cur = limit.rlim_max = address_space_in_use() + (96ull << 20);
    if (::setrlimit(RLIMIT_AS, &limit) != 0) ::_exit(91);
    for (int round = 0; round < 2; ++round) {
      for (uint32_t k = 0; k < kDatasets; ++k) {
        auto got = (*b)->get_array(fake_hash(k), Dtype::F64);
        if (!got.ok() || values_of(*got) != values_of(ramp(k * 1e6, {kLength + k}))) ++wrong;
      }
    }
    auto huge = (*b)->get_array(fake_hash(999), Dtype::F64);
    if (huge.ok() || !is_out_of_memory(huge.error())) ::_exit(100);
    ::_exit(wrong);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status)) << "the child died of signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 0);
#endif
}

// A read that runs out of memory while the cache holds copies of other datasets gives them up
// and runs again: under an address-space limit that leaves room for the read only once the
// copies are gone, it succeeds, and later reads make copies again.
TEST(DecodedCache, AReadThatRunsOutOfMemoryGivesUpTheCopiesAndRunsAgain) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the sanitizer reserves more address space than any limit here leaves";
#else
  TempDir dir;
  const auto path = dir.file("full.h5");
  constexpr size_t kHuge = size_t{5} << 19;  // values of the standalone array, 20 MiB
  {
    auto b = create_backend(path, Compression::DeflateShuffle, 1);
    ASSERT_TRUE(b);
    for (uint32_t k = 0; k < 6; ++k) {
      VELLUMAR_ASSERT_OK(b->put_array(fake_hash(k), ramp(k * 1e6, {2000 + k}), hourly(), ArrayLayout::packed()));
    }
    VELLUMAR_ASSERT_OK(b->put_array(fake_hash(999), make<double>(std::vector<double>(kHuge, 0.0), {kHuge}), hourly(),
                                    ArrayLayout::standalone()));
    VELLUMAR_ASSERT_OK(b->flush());
  }
  const std::string how = test_support::in_child([&] {
    auto b = Hdf5Backend::open(path, true);
    if (!b.ok()) return 90;
    DecodedCache::process().set_budget(DecodedCache::kMaxBudget);
    // Six copies of 16 MB each fill the cache.
    for (uint32_t k = 0; k < 6; ++k) {
      if (!(*b)->get_array(fake_hash(k), Dtype::F64).ok()) return 91;
    }
    if (DecodedCache::process().bytes_held() < 90'000'000) return 92;
    struct rlimit limit {};
    // Room for the array's values, but not beside the buffers its read takes too.
    limit.rlim_cur = limit.rlim_max = address_space_in_use() + (24ull << 20);
    if (::setrlimit(RLIMIT_AS, &limit) != 0) return 93;
    auto huge = (*b)->get_array(fake_hash(999), Dtype::F64);
    if (!huge.ok()) {
      std::fprintf(stderr, "%s\n", huge.error().debug().c_str());
      return 94;
    }
    if (huge->data.size() != kHuge * 8) return 95;
    huge = Result<TypedArray>(TimeSeriesError::not_found());  // its memory back
    for (uint32_t k = 0; k < 6; ++k) {
      auto got = (*b)->get_array(fake_hash(k), Dtype::F64);
      if (!got.ok() || values_of(*got) != values_of(ramp(k * 1e6, {2000 + k}))) return 96;
    }
    return DecodedCache::process().bytes_held() > 0 ? 0 : 97;
  });
  EXPECT_EQ(how, "exit 0");
#endif
}

// Resident memory of this process, from /proc/self/status ("VmRSS" or "VmHWM"), in bytes.
[[maybe_unused]] uint64_t status_bytes(const std::string& field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind(field + ":", 0) == 0) return std::stoull(line.substr(field.size() + 1)) * 1024;
  }
  return 0;
}

// Twelve uncompressed datasets (one per length) whose copies take 16 MB each.
[[maybe_unused]] void write_twelve_datasets(const std::filesystem::path& path, uint8_t kind) {
  auto b = create_backend(path, kind, 1);
  ASSERT_TRUE(b);
  for (uint32_t k = 0; k < 12; ++k) {
    VELLUMAR_ASSERT_OK(b->put_array(fake_hash(k), ramp(k * 1e6, {2000 + k}), hourly(), ArrayLayout::packed()));
  }
  VELLUMAR_ASSERT_OK(b->flush());
}

// Copies evicted from the cache and the scratch of reads go back to the system: resident memory
// stays within the budget and one copy while datasets are read in turn, and falls back once the
// backend is closed. Measured in a fresh child, which has only this test's memory.
TEST(DecodedCache, EvictedCopiesAndClosedBackendsGiveTheirMemoryBack) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the sanitizer's allocator keeps freed memory in quarantine";
#else
  TempDir dir;
  const auto path = dir.file("rss.h5");
  write_twelve_datasets(path, Compression::None);
  constexpr uint64_t kMiB = 1 << 20;
  constexpr uint64_t kBudget = 48 * kMiB;  // three copies
  const std::string how = test_support::in_child([&] {
    DecodedCache::process().set_budget(kBudget);
    const uint64_t baseline = status_bytes("VmRSS");
    // The values read stay in use, as a caller's would, above the freed memory of the heap.
    std::vector<TypedArray> kept;
    {
      auto b = Hdf5Backend::open(path, true);
      if (!b.ok()) return 90;
      for (int round = 0; round < 3; ++round) {
        // Largest first: each copy is a little smaller than the one evicted before it.
        for (uint32_t k = 12; k-- > 0;) {
          auto got = (*b)->get_array(fake_hash(k), Dtype::F64);
          if (!got.ok() || got->data.size() != (2000 + k) * 8) return 91;
          kept.push_back(std::move(*got));
        }
      }
      // The peak: the budget, the copy being made and the scratch of its decode.
      const uint64_t peak = status_bytes("VmHWM") - baseline;
      std::fprintf(stderr, "resident at most while reading: %llu MiB\n", static_cast<unsigned long long>(peak / kMiB));
      if (peak > kBudget + 32 * kMiB) return 92;
    }
    const uint64_t now = status_bytes("VmRSS");
    const uint64_t closed = now > baseline ? now - baseline : 0;
    std::fprintf(stderr, "resident after close: %llu MiB\n", static_cast<unsigned long long>(closed / kMiB));
    return closed > 16 * kMiB ? 93 : 0;
  });
  EXPECT_EQ(how, "exit 0");
#endif
}


// The C library's free memory stays with the process when a backend closes: the next reads
// reuse it instead of faulting every page in again. 64 MiB freed in small blocks below a block
// still in use are resident before the close and after it.
TEST(DecodedCache, ClosingABackendLeavesTheHeapsFreeMemoryForTheNextReads) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the sanitizer's allocator keeps freed memory in quarantine";
#else
  TempDir dir;
  const auto path = dir.file("close.h5");
  {
    auto b = create_backend(path, Compression::DeflateShuffle, 1);
    ASSERT_TRUE(b);
    VELLUMAR_ASSERT_OK(b->put_array(fake_hash(1), ramp(0, {2000}), hourly(), ArrayLayout::packed()));
  }
  constexpr uint64_t kMiB = 1 << 20;
  const std::string how = test_support::in_child([&] {
    auto b = Hdf5Backend::open(path, true);
    if (!b.ok() || !(*b)->get_array(fake_hash(1), Dtype::F64).ok()) return 90;
    std::vector<std::unique_ptr<uint8_t[]>> blocks;
    for (uint64_t i = 0; i < 64 * kMiB / 16384; ++i) {
      blocks.emplace_back(new uint8_t[16384]);
      std::memset(blocks.back().get(), 1, 16384);
    }
    std::unique_ptr<uint8_t[]> above(new uint8_t[16384]);
    std::memset(above.get(), 1, 16384);
    blocks.clear();
    const uint64_t before = status_bytes("VmRSS");
    b->reset();
    const uint64_t after = status_bytes("VmRSS");
    const uint64_t given_back = before > after ? before - after : 0;
    std::fprintf(stderr, "given back at close: %llu MiB\n", static_cast<unsigned long long>(given_back / kMiB));
    return given_back > 32 * kMiB ? 91 : 0;
  });
  EXPECT_EQ(how, "exit 0");
#endif
}

// A read keeps a copy of a dataset whose columns are all in use, and every later read of any
// of its series is served from it; a dataset with few columns in use keeps a copy too, and the
// copy stays right as columns are freed and taken again, in memory and in the file it writes.
TEST(DecodedCache, CopiesServeFullDatasetsAndStayRightAsColumnsComeAndGo) {
  TempDir dir;
  for (uint8_t kind : {Compression::None, Compression::DeflateShuffle}) {
    SCOPED_TRACE(int(kind));
    Budget budget(DecodedCache::kMaxBudget);
    const auto path = dir.file("full" + std::to_string(kind) + ".h5");
    constexpr uint32_t kSeries = 300;
    constexpr size_t kLength = 500;
    {
      auto b = create_backend(path, kind, 1);
      ASSERT_TRUE(b);
      std::vector<ContentHash> hashes;
      std::vector<TypedArray> arrays;
      for (uint32_t k = 0; k < kSeries; ++k) {
        hashes.push_back(fake_hash(k));
        arrays.push_back(ramp(k * 1e4, {kLength}));
      }
      VELLUMAR_ASSERT_OK(b->put_packed_block(hashes, arrays, hourly()));
    }
    {
      auto b = open_backend(path, true);
      ASSERT_TRUE(b);
      const uint64_t held = DecodedCache::process().bytes_held();
      EXPECT_EQ(values_of(*b->get_array(fake_hash(7), Dtype::F64)), values_of(ramp(7e4, {kLength})));
      // The copy of the whole dataset is kept ...
      EXPECT_EQ(DecodedCache::process().bytes_held(), held + kSeries * kLength * 8);
      // ... and the other series come from it.
      for (uint32_t k = 0; k < kSeries; ++k) {
        EXPECT_EQ(values_of(*b->get_array(fake_hash(k), Dtype::F64)), values_of(ramp(k * 1e4, {kLength}))) << k;
      }
      EXPECT_EQ(DecodedCache::process().bytes_held(), held + kSeries * kLength * 8);
    }

    // A dataset of 1,000 columns: columns 0 and 1 taken, 0 freed, its copy made with column 1
    // alone in use, then column 0 taken again by another series.
    const auto sparse = dir.file("sparse" + std::to_string(kind) + ".h5");
    {
      auto b = create_backend(sparse, kind, 1);
      ASSERT_TRUE(b);
      VELLUMAR_ASSERT_OK(b->put_array(fake_hash(1), ramp(100, {kLength}), hourly(), ArrayLayout::packed()));
      VELLUMAR_ASSERT_OK(b->put_array(fake_hash(2), ramp(200, {kLength}), hourly(), ArrayLayout::packed()));
      VELLUMAR_ASSERT_OK(b->remove_array(fake_hash(1)));
    }
    {
      auto b = open_backend(sparse);
      ASSERT_TRUE(b);
      EXPECT_EQ(values_of(*b->get_array(fake_hash(2), Dtype::F64)), values_of(ramp(200, {kLength})));
      VELLUMAR_ASSERT_OK(b->put_array(fake_hash(3), ramp(300, {kLength}), hourly(), ArrayLayout::packed()));
      VELLUMAR_ASSERT_OK(b->put_array(fake_hash(4), ramp(400, {kLength}), hourly(), ArrayLayout::packed()));
      VELLUMAR_ASSERT_OK(b->remove_array(fake_hash(2)));
      EXPECT_EQ(values_of(*b->get_array(fake_hash(3), Dtype::F64)), values_of(ramp(300, {kLength})));
      EXPECT_EQ(values_of(*b->get_array(fake_hash(4), Dtype::F64)), values_of(ramp(400, {kLength})));
      std::vector<uint8_t> row;
      VELLUMAR_ASSERT_OK(b->read_index_into(std::vector<ContentHash>{fake_hash(4), fake_hash(3)}, Dtype::F64, 9, row));
      std::vector<double> v(2);
      std::memcpy(v.data(), row.data(), 16);
      EXPECT_EQ(v, (std::vector<double>{409, 309}));
      VELLUMAR_ASSERT_OK(b->flush());
    }
    auto b = open_backend(sparse, true);
    ASSERT_TRUE(b);
    EXPECT_EQ(values_of(*b->get_array(fake_hash(3), Dtype::F64)), values_of(ramp(300, {kLength})));
    EXPECT_EQ(values_of(*b->get_array(fake_hash(4), Dtype::F64)), values_of(ramp(400, {kLength})));
  }
}

// A block larger than half the decoded-copy budget is written as several datasets, each small
// enough to keep a copy beside another's; every array reads back.
TEST(DecodedCache, ABlockIsSplitIntoDatasetsThatFitTheBudget) {
  TempDir dir;
  constexpr size_t kLength = 100;
  Budget budget(10 * kLength * 8);  // half of it: 5 columns
  const auto path = dir.file("split.h5");
  {
    auto b = create_backend(path, Compression::DeflateShuffle, 1);
    ASSERT_TRUE(b);
    std::vector<ContentHash> hashes;
    std::vector<TypedArray> arrays;
    for (uint32_t k = 0; k < 12; ++k) {
      hashes.push_back(fake_hash(k));
      arrays.push_back(ramp(k * 1e3, {kLength}));
    }
    VELLUMAR_ASSERT_OK(b->put_packed_block(hashes, arrays, hourly()));
  }
  const std::string listing = h5dump("-n", path);
  size_t datasets = 0;
  for (size_t at = listing.find("_h\n"); at != std::string::npos; at = listing.find("_h\n", at + 1)) ++datasets;
  EXPECT_EQ(datasets, 3u) << listing;
  auto b = open_backend(path, true);
  ASSERT_TRUE(b);
  for (uint32_t k = 0; k < 12; ++k) {
    EXPECT_EQ(values_of(*b->get_array(fake_hash(k), Dtype::F64)), values_of(ramp(k * 1e3, {kLength}))) << k;
  }
}

}  // namespace
}  // namespace vellumar::storage::hdf5
