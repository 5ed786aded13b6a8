// How many datasets the HDF5 backend keeps open: a bounded number between calls, whatever the
// file holds (fewer as a call that may change the file begins than as a read does), except
// handles written through since the last flush and handles a row plan borrows; and the cache's
// rules on their own, over dataspace identifiers.
#include <gtest/gtest.h>

#include "hdf5_test_util.h"
#include "storage/hdf5/h5.h"
#include "storage/hdf5/handle_cache.h"

namespace vellumar::storage::hdf5 {
namespace {

using namespace testing;

constexpr size_t kKept = HandleCache::kKeptToChange;
using Call = HandleCache::Call;

// Datasets open in the process, in every file.
ssize_t open_datasets() {
  H5Lock lock;
  return H5Fget_obj_count(H5F_OBJ_ALL, H5F_OBJ_DATASET);
}

TEST(Hdf5Handles, OpenDatasetsStayBoundedWhateverTheFileHolds) {
  TempDir dir;
  const ssize_t before = open_datasets();
  for (const uint8_t kind : {uint8_t{1}, uint8_t{2}}) {
    SCOPED_TRACE(kind == 1 ? "deflate" : "none");
    auto backend = create_backend(dir.file(kind == 1 ? "d.h5" : "n.h5"), kind, 1);
    ASSERT_NE(backend, nullptr);
    constexpr uint32_t n = 3 * kKept;
    for (uint32_t i = 0; i < n; ++i) {
      VELLUMAR_ASSERT_OK(backend->put_array(fake_hash(i), ramp(i, {20000}), hourly(), ArrayLayout::standalone()));
    }
    // Written through and not flushed yet: closing them would write them out unseen.
    EXPECT_GE(open_datasets() - before, static_cast<ssize_t>(n));
    VELLUMAR_ASSERT_OK(backend->flush());
    EXPECT_LE(open_datasets() - before, static_cast<ssize_t>(kKept));
    // Reads keep what they open, up to their own bound: a read loop reopens nothing.
    for (int round = 0; round < 2; ++round) {
      for (uint32_t i = 0; i < n; ++i) {
        VELLUMAR_ASSERT_OK_AND_ASSIGN(TypedArray a, backend->get_array(fake_hash(i), Dtype::F64));
        EXPECT_EQ(a, ramp(i, {20000}));
      }
    }
    EXPECT_EQ(open_datasets() - before, static_cast<ssize_t>(n));
    std::vector<ContentHash> gone;
    for (uint32_t i = 0; i < n; i += 2) gone.push_back(fake_hash(i));
    VELLUMAR_ASSERT_OK(backend->remove_arrays(gone));
    VELLUMAR_ASSERT_OK(backend->flush());
    EXPECT_LE(open_datasets() - before, static_cast<ssize_t>(kKept));
    backend.reset();
    EXPECT_EQ(open_datasets(), before);

    // What the closed handles held reached the file.
    auto reopened = open_backend(dir.file(kind == 1 ? "d.h5" : "n.h5"), true);
    ASSERT_NE(reopened, nullptr);
    for (uint32_t i = 1; i < n; i += 2) {
      VELLUMAR_ASSERT_OK_AND_ASSIGN(TypedArray a, reopened->get_array(fake_hash(i), Dtype::F64));
      EXPECT_EQ(a, ramp(i, {20000}));
    }
  }
}

// Stand-ins for dataset handles: HandleCache only opens nothing and closes what it holds.
H5Id space() {
  H5Lock lock;
  return H5Id(H5Screate(H5S_SCALAR));
}

bool is_open(hid_t id) {
  H5Lock lock;
  return H5Iis_valid(id) > 0;
}

TEST(HandleCacheRules, ClosesTheLeastRecentlyUsedBeyondTheBoundButNothingTheCallUses) {
  HandleCache cache;
  std::vector<hid_t> ids;
  cache.begin_call(1, Call::Change);
  for (size_t i = 0; i < kKept + 10; ++i) ids.push_back(cache.insert("d" + std::to_string(i), space(), false));
  // All used by this call: none closed yet; nor by a read, whose bound is larger.
  EXPECT_EQ(cache.size(), kKept + 10);
  cache.begin_call(1, Call::Read);
  EXPECT_EQ(cache.size(), kKept + 10);
  for (hid_t id : ids) EXPECT_TRUE(is_open(id));
  cache.begin_call(1, Call::Change);
  EXPECT_EQ(cache.size(), kKept);
  for (size_t i = 0; i < 10; ++i) EXPECT_FALSE(is_open(ids[i])) << i;
  // A use makes a handle the most recent.
  EXPECT_EQ(cache.find("d10", false), ids[10]);
  cache.begin_call(1, Call::Change);
  cache.insert("x", space(), false);
  cache.begin_call(1, Call::Change);
  EXPECT_TRUE(is_open(ids[10]));
  EXPECT_FALSE(is_open(ids[11]));
  EXPECT_EQ(cache.find("d11", false), H5I_INVALID_HID);
}

TEST(HandleCacheRules, WrittenHandlesWaitForTheFlushAndPinnedOnesForANewLayout) {
  HandleCache cache;
  cache.begin_call(1, Call::Change);
  const hid_t written = cache.insert("w", space(), true);
  const hid_t found_written = cache.insert("f", space(), false);
  EXPECT_EQ(cache.find("f", true), found_written);
  const hid_t pinned = cache.insert("p", space(), false);
  cache.pin("p", 1);
  for (size_t i = 0; i < 2 * kKept; ++i) {
    cache.begin_call(1, Call::Change);
    cache.insert("d" + std::to_string(i), space(), false);
  }
  cache.begin_call(1, Call::Change);
  EXPECT_TRUE(is_open(written));
  EXPECT_TRUE(is_open(found_written));
  EXPECT_TRUE(is_open(pinned));
  EXPECT_EQ(cache.size(), kKept + 3);
  cache.flushed();
  EXPECT_FALSE(is_open(written));
  EXPECT_FALSE(is_open(found_written));
  EXPECT_TRUE(is_open(pinned));
  cache.begin_call(2, Call::Change);
  EXPECT_FALSE(is_open(pinned));
  EXPECT_EQ(cache.size(), kKept);
  cache.clear();
  EXPECT_TRUE(cache.empty());
}

}  // namespace
}  // namespace vellumar::storage::hdf5
