// What the HDF5 backend keeps open, and what it opens again: small standalone arrays keep their
// values and no handle, from their write on; larger datasets keep their handles across changes
// until flushes have visited them unused about as often as a reopen costs, and never more than
// a bounded number; and the cache's rules on their own, over dataspace identifiers.
#include <gtest/gtest.h>

#include "hdf5_test_util.h"
#include "storage/hdf5/h5.h"
#include "storage/hdf5/handle_cache.h"
#include "support/dataset_opens.h"

namespace vellumar::storage::hdf5 {
namespace {

using namespace testing;
using test_support::DatasetOpens;

constexpr size_t kKept = HandleCache::kKept;
constexpr uint64_t kFlushes = HandleCache::kFlushesPerReopen;

// Datasets open in the process, in every file.
ssize_t open_datasets() {
  H5Lock lock;
  return H5Fget_obj_count(H5F_OBJ_ALL, H5F_OBJ_DATASET);
}

// A series' forecast-like array of 4 windows of 8 values (256 bytes: kept in its header), and
// one of 8,000 values (64,000 bytes: chunked, with the file's compression).
TypedArray small_array(uint32_t i) { return ramp(i, {4, 8}); }
TypedArray large_array(uint32_t i) { return ramp(i, {8000}); }

struct Compressions : ::testing::TestWithParam<uint8_t> {};

TEST_P(Compressions, SmallArraysKeepNoHandleAndAreReadFromTheFileAtMostOnce) {
  // With the values kept (from the write, or from the first read after an open), no other read
  // opens a dataset; without (a budget too small for them), each read opens its dataset and
  // closes it at once.
  for (const bool kept : {true, false}) {
    SCOPED_TRACE(kept ? "values kept" : "no room for values");
    SmallArraysBudget budget(kept ? SmallArrays::kBudgetBytes : 0);
    TempDir dir;
    const auto path = dir.file("small.h5");
    const ssize_t before = open_datasets();
    constexpr uint32_t n = 300;
    // Reads of a whole array, of its rows and of a window, for each array.
    const uint64_t reads = 3 * n;
    std::vector<ContentHash> hashes;
    {
      auto backend = create_backend(path, GetParam(), 1);
      ASSERT_NE(backend, nullptr);
      for (uint32_t i = 0; i < n; ++i) {
        hashes.push_back(fake_hash(i));
        const ArrayLayout layout = i % 2 ? ArrayLayout::standalone() : ArrayLayout::standalone_windowed(0);
        VELLUMAR_ASSERT_OK(backend->put_array(hashes.back(), small_array(i), hourly(), layout));
        // Written and closed at once: nothing waits open for the flush.
        ASSERT_EQ(open_datasets(), before) << i;
      }
      VELLUMAR_ASSERT_OK(backend->flush());
      DatasetOpens opens;
      for (uint32_t i = 0; i < n; ++i) {
        VELLUMAR_ASSERT_OK_AND_ASSIGN(TypedArray a, backend->get_array(hashes[i], Dtype::F64));
        EXPECT_EQ(a, small_array(i));
      }
      EXPECT_EQ(opens.take(), kept ? 0 : n);
    }
    auto backend = open_backend(path);
    ASSERT_NE(backend, nullptr);
    DatasetOpens opens;
    // The open learnt every shape.
    for (uint32_t i = 0; i < n; ++i) {
      VELLUMAR_ASSERT_OK_AND_ASSIGN(std::vector<size_t> shape, backend->array_shape(hashes[i]));
      EXPECT_EQ(shape, (std::vector<size_t>{4, 8}));
    }
    EXPECT_EQ(opens.take(), 0u);
    // Whole arrays, rows and windows, whatever the calls that change the file in between.
    auto read_all = [&](uint32_t round) {
      for (uint32_t i = 0; i < n; ++i) {
        SCOPED_TRACE(i);
        VELLUMAR_ASSERT_OK_AND_ASSIGN(TypedArray a, backend->get_array(hashes[i], Dtype::F64));
        EXPECT_EQ(a, small_array(i));
        VELLUMAR_ASSERT_OK_AND_ASSIGN(TypedArray rows, backend->get_slice(hashes[i], Dtype::F64, 1, 3));
        EXPECT_EQ(rows, ramp(i + 8, {2, 8}));
        std::vector<uint8_t> block;
        VELLUMAR_ASSERT_OK(backend->read_window_block_into(hashes[i], Dtype::F64, 1, 2 + round, 3, block));
        const double f = i + round;
        const TypedArray expected = make<double>(
            {f + 2, f + 3, f + 4, f + 10, f + 11, f + 12, f + 18, f + 19, f + 20, f + 26, f + 27, f + 28}, {4, 3});
        EXPECT_EQ(block, expected.data);
      }
    };
    for (uint32_t round = 0; round < 4; ++round) {
      if (round > 0) {
        const uint32_t other = n + round;
        VELLUMAR_ASSERT_OK(
            backend->put_array(fake_hash(other), small_array(other), hourly(), ArrayLayout::standalone()));
        VELLUMAR_ASSERT_OK(backend->flush());
        VELLUMAR_ASSERT_OK(backend->remove_array(fake_hash(other)));
        VELLUMAR_ASSERT_OK(backend->flush());
        opens.take();
      }
      read_all(round);
      EXPECT_EQ(opens.take(), kept ? (round == 0 ? n : 0) : reads) << round;
      EXPECT_EQ(open_datasets(), before) << round;
    }
    // A removed array is gone with its values.
    VELLUMAR_ASSERT_OK(backend->remove_array(hashes[0]));
    expect_error(backend->get_array(hashes[0], Dtype::F64), ErrorKind::NotFound, "");
    expect_error(backend->array_shape(hashes[0]), ErrorKind::NotFound, "");
    // Kept values answer only for the dtype the array is stored as.
    expect_error(backend->get_array(hashes[1], Dtype::I64), ErrorKind::IntegrityError, "");
  }
}

TEST_P(Compressions, LargeDatasetsKeepTheirHandlesAcrossChangesUntilFlushesOutweighThem) {
  TempDir dir;
  const auto path = dir.file("large.h5");
  const ssize_t before = open_datasets();
  constexpr uint32_t n = 40;
  auto backend = create_backend(path, GetParam(), 1);
  ASSERT_NE(backend, nullptr);
  for (uint32_t i = 0; i < n; ++i) {
    VELLUMAR_ASSERT_OK(backend->put_array(fake_hash(i), large_array(i), hourly(), ArrayLayout::standalone()));
  }
  // Written through and not flushed yet: closing them would write them out unseen.
  EXPECT_EQ(open_datasets() - before, static_cast<ssize_t>(n));
  VELLUMAR_ASSERT_OK(backend->flush());
  EXPECT_EQ(open_datasets() - before, static_cast<ssize_t>(n));
  DatasetOpens opens;
  auto read_all = [&] {
    for (uint32_t i = 0; i < n; ++i) {
      VELLUMAR_ASSERT_OK_AND_ASSIGN(TypedArray a, backend->get_array(fake_hash(i), Dtype::F64));
      EXPECT_EQ(a, large_array(i));
    }
  };
  // A read loop between changes opens nothing again, however many changes come between its
  // rounds, as long as it reads at least once every kFlushes flushes.
  for (uint64_t round = 0; round < 3; ++round) {
    read_all();
    EXPECT_EQ(opens.take(), 0u) << round;
    for (uint64_t f = 0; f < kFlushes; ++f) {
      const uint32_t other = n + static_cast<uint32_t>(f % 2);
      if (f % 2 == 0) {
        VELLUMAR_ASSERT_OK(backend->put_array(fake_hash(other), small_array(other), hourly(), ArrayLayout::standalone()));
      } else {
        VELLUMAR_ASSERT_OK(backend->remove_array(fake_hash(other - 1)));
      }
      VELLUMAR_ASSERT_OK(backend->flush());
    }
    EXPECT_EQ(open_datasets() - before, static_cast<ssize_t>(n)) << round;
    opens.take();  // the small arrays' creates
  }
  // Unread through one flush more, they are closed before the next: flushes visit them no more.
  VELLUMAR_ASSERT_OK(backend->flush());
  EXPECT_EQ(open_datasets(), before);
  opens.take();
  read_all();
  EXPECT_EQ(opens.take(), n);
  backend.reset();
  EXPECT_EQ(open_datasets(), before);

  // What the closed handles held reached the file.
  auto reopened = open_backend(path, true);
  ASSERT_NE(reopened, nullptr);
  for (uint32_t i = 0; i < n; ++i) {
    VELLUMAR_ASSERT_OK_AND_ASSIGN(TypedArray a, reopened->get_array(fake_hash(i), Dtype::F64));
    EXPECT_EQ(a, large_array(i));
  }
}

TEST_P(Compressions, TheChunkCachesOfOpenHandlesKeepToTheirBudget) {
  // A compressed array's handle holds a chunk cache that its reads fill (64 KiB of each array
  // here): the handles of a read loop stay open while what their caches can hold fits the
  // budget, however few that is, and no further. An uncompressed one has no cache to count.
  TempDir dir;
  const auto path = dir.file("caches.h5");
  constexpr uint32_t n = 40;
  {
    auto backend = create_backend(path, GetParam(), 1);
    ASSERT_NE(backend, nullptr);
    for (uint32_t i = 0; i < n; ++i) {
      VELLUMAR_ASSERT_OK(backend->put_array(fake_hash(i), large_array(i), hourly(), ArrayLayout::standalone()));
    }
    VELLUMAR_ASSERT_OK(backend->flush());
  }
  const bool compressed = GetParam() == 1;
  for (const uint64_t budget : {HandleCache::kCacheBudgetBytes, uint64_t{10} * 65536, uint64_t{1}}) {
    SCOPED_TRACE(budget);
    HandleCacheBudget held(budget);
    const ssize_t before = open_datasets();
    auto backend = open_backend(path);
    ASSERT_NE(backend, nullptr);
    DatasetOpens opens;
    for (uint32_t round = 0; round < 2; ++round) {
      for (uint32_t i = 0; i < n; ++i) {
        VELLUMAR_ASSERT_OK_AND_ASSIGN(TypedArray a, backend->get_array(fake_hash(i), Dtype::F64));
        EXPECT_EQ(a, large_array(i));
        // What stays open beside the handle this call used.
        const ssize_t open = open_datasets() - before;
        if (!compressed || budget == HandleCache::kCacheBudgetBytes) {
          EXPECT_EQ(open, static_cast<ssize_t>(i + 1 + (round > 0 ? n - i - 1 : 0))) << round << " " << i;
        } else {
          EXPECT_LE(open, static_cast<ssize_t>(budget / 64000 + 1)) << round << " " << i;
        }
      }
      if (round == 0) opens.take();
    }
    const uint64_t reopened = opens.take();
    if (!compressed || budget == HandleCache::kCacheBudgetBytes) {
      EXPECT_EQ(reopened, 0u);
    } else {
      EXPECT_EQ(reopened, n);  // a loop over more than the budget holds opens every one again
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Hdf5Handles, Compressions, ::testing::Values(uint8_t{1}, uint8_t{2}),
                         [](const auto& info) { return info.param == 1 ? "Deflate" : "None"; });

// Stand-ins for dataset handles: HandleCache only opens nothing and closes what it holds.
H5Id space() {
  H5Lock lock;
  return H5Id(H5Screate(H5S_SCALAR));
}

bool is_open(hid_t id) {
  H5Lock lock;
  return H5Iis_valid(id) > 0;
}

// One flush of the file, a call of its own as the backend makes it; whether pins were let go.
bool flush(HandleCache& cache, uint64_t layout = 1) {
  cache.begin_call(layout);
  const bool let_go = cache.before_flush();
  cache.flushed();
  return let_go;
}

TEST(HandleCacheRules, ClosesTheLeastRecentlyUsedBeyondTheBoundButNothingTheCallUses) {
  HandleCache cache;
  std::vector<hid_t> ids;
  cache.begin_call(1);
  for (size_t i = 0; i < kKept + 10; ++i) ids.push_back(cache.insert("d" + std::to_string(i), space(), false));
  // All used by this call: none closed yet.
  EXPECT_EQ(cache.size(), kKept + 10);
  for (hid_t id : ids) EXPECT_TRUE(is_open(id));
  cache.begin_call(1);
  EXPECT_EQ(cache.size(), kKept);
  for (size_t i = 0; i < 10; ++i) EXPECT_FALSE(is_open(ids[i])) << i;
  // A use makes a handle the most recent.
  EXPECT_EQ(cache.find("d10", false), ids[10]);
  cache.begin_call(1);
  cache.insert("x", space(), false);
  cache.begin_call(1);
  EXPECT_TRUE(is_open(ids[10]));
  EXPECT_FALSE(is_open(ids[11]));
  EXPECT_EQ(cache.find("d11", false), H5I_INVALID_HID);
}

TEST(HandleCacheRules, AHandleUnusedThroughAsManyFlushesAsAReopenCostsIsClosedBeforeTheNext) {
  HandleCache cache;
  cache.begin_call(1);
  const hid_t idle = cache.insert("idle", space(), false);
  const hid_t read = cache.insert("read", space(), false);
  const hid_t late = cache.insert("late", space(), false);
  for (uint64_t f = 0; f < kFlushes; ++f) {
    cache.begin_call(1);
    EXPECT_EQ(cache.find("read", false), read);
    // "late" is used once, half way.
    if (f == kFlushes / 2) {
      EXPECT_EQ(cache.find("late", false), late);
    }
    EXPECT_FALSE(flush(cache));
    EXPECT_TRUE(is_open(idle)) << f;
  }
  cache.begin_call(1);
  flush(cache);
  EXPECT_FALSE(is_open(idle));
  EXPECT_TRUE(is_open(read));
  EXPECT_TRUE(is_open(late));
  for (uint64_t f = 0; f < kFlushes / 2; ++f) flush(cache);
  EXPECT_FALSE(is_open(late));
  EXPECT_TRUE(is_open(read));
  // Calls without flushes close nothing, however many.
  for (int c = 0; c < 1000; ++c) cache.begin_call(1);
  EXPECT_TRUE(is_open(read));
  EXPECT_EQ(cache.size(), 1u);
}

TEST(HandleCacheRules, WrittenHandlesWaitForTheFlushAndCountFromIt) {
  HandleCache cache;
  cache.begin_call(1);
  const hid_t written = cache.insert("w", space(), true);
  const hid_t found_written = cache.insert("f", space(), false);
  EXPECT_EQ(cache.find("f", true), found_written);
  // Neither the bound nor calls close a written handle.
  for (size_t i = 0; i < kKept + 1; ++i) cache.insert("d" + std::to_string(i), space(), false);
  cache.begin_call(1);
  EXPECT_EQ(cache.size(), kKept + 2);
  // Written since the last flush: flushes that fail do not close them, however many.
  for (uint64_t f = 0; f < 2 * kFlushes; ++f) {
    cache.begin_call(1);
    cache.before_flush();
  }
  EXPECT_TRUE(is_open(written));
  EXPECT_TRUE(is_open(found_written));
  cache.flushed();
  for (uint64_t f = 0; f < kFlushes; ++f) flush(cache);
  EXPECT_TRUE(is_open(written));
  flush(cache);
  EXPECT_FALSE(is_open(written));
  EXPECT_FALSE(is_open(found_written));
  cache.clear();
  EXPECT_TRUE(cache.empty());
}

TEST(HandleCacheRules, PinsLastWhilePlansReadThroughThemAndTheirLayoutStands) {
  HandleCache cache;
  cache.begin_call(1);
  const hid_t pinned = cache.insert("p", space(), false);
  cache.pin("p", 1);
  // Read through every few flushes: kept, over any number of flushes.
  for (uint64_t f = 0; f < 3 * kFlushes; ++f) {
    if (f % (kFlushes / 2) == 0) cache.pins_used();
    EXPECT_FALSE(flush(cache)) << f;
  }
  EXPECT_TRUE(is_open(pinned));
  cache.close_idle("p");
  EXPECT_TRUE(is_open(pinned));
  // Unread through kFlushes flushes: let go before the next, and closed with the others unused
  // that long.
  cache.pins_used();
  for (uint64_t f = 0; f < kFlushes; ++f) EXPECT_FALSE(flush(cache)) << f;
  EXPECT_TRUE(is_open(pinned));
  EXPECT_TRUE(flush(cache));
  EXPECT_FALSE(is_open(pinned));

  // A new layout lets go of the pins of the old one, as handles used at the plans' last read:
  // the plans made again at their next read find them open.
  const hid_t again = cache.insert("q", space(), false);
  cache.pin("q", 2);
  flush(cache, 2);
  cache.begin_call(3);
  EXPECT_TRUE(is_open(again));
  cache.close_idle("q");
  EXPECT_FALSE(is_open(again));
}

std::shared_ptr<const SmallArray> values(size_t bytes) {
  return std::make_shared<const SmallArray>(SmallArray{Dtype::U8, {bytes}, std::vector<uint8_t>(bytes, 7)});
}

TEST(SmallArraysRules, KeepTheMostRecentlyUsedWithinTheBudget) {
  // Room for three entries of 100 bytes.
  SmallArraysBudget budget(3 * (100 + SmallArrays::kEntryBytes));
  SmallArrays kept;
  for (const char* name : {"a", "b", "c"}) kept.insert(name, values(100));
  EXPECT_EQ(kept.size(), 3u);
  EXPECT_EQ(kept.bytes_held(), 3 * (100 + SmallArrays::kEntryBytes));
  ASSERT_NE(kept.find("a"), nullptr);
  kept.insert("d", values(100));
  EXPECT_EQ(kept.find("b"), nullptr);
  for (const char* name : {"a", "c", "d"}) EXPECT_NE(kept.find(name), nullptr) << name;
  // A larger entry takes the room of the least recently used ones; one larger than the whole
  // budget is not kept, and drops nothing.
  kept.insert("e", values(200 + SmallArrays::kEntryBytes));
  EXPECT_EQ(kept.find("a"), nullptr);
  EXPECT_EQ(kept.find("c"), nullptr);
  EXPECT_EQ(kept.size(), 2u);
  kept.insert("f", values(4 * (100 + SmallArrays::kEntryBytes)));
  EXPECT_EQ(kept.find("f"), nullptr);
  EXPECT_EQ(kept.size(), 2u);
  // A value the caller holds outlives its entry.
  std::shared_ptr<const SmallArray> held = kept.find("d");
  kept.erase("d");
  EXPECT_EQ(kept.find("d"), nullptr);
  EXPECT_EQ(held->bytes.size(), 100u);
  kept.insert("e", values(10));
  EXPECT_EQ(kept.bytes_held(), 10 + SmallArrays::kEntryBytes);
  kept.clear();
  EXPECT_EQ(kept.size(), 0u);
  EXPECT_EQ(kept.bytes_held(), 0u);
}

}  // namespace
}  // namespace vellumar::storage::hdf5
