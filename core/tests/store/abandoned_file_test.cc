// A writable array file whose changes were abandoned after a failed write, and which HDF5 then
// keeps instead of closing (its close failed): the next open of the file must get the file
// rolled back, in a file object of its own, and not be kept out by the abandoned one's lock.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "storage/hdf5/h5.h"
#include "storage/hdf5/driver/journal_driver.h"
#include "support/assert_ok.h"
#include "support/c_alloc_hooks.h"
#include "support/child.h"
#include "support/library_crash.h"
#include "support/temp_dir.h"

namespace vellumar::storage::hdf5 {
namespace {

bool make_dataset(hid_t file, const char* name, bool compact = false) {
  const hsize_t dims[1] = {64};
  const std::vector<uint8_t> data(64, 7);
  H5Id space(H5Screate_simple(1, dims, nullptr));
  H5Id dcpl(H5Pcreate(H5P_DATASET_CREATE));
  if (compact) H5Pset_layout(dcpl.get(), H5D_COMPACT);
  H5Id d(H5Dcreate2(file, name, H5T_NATIVE_UCHAR, space.get(), H5P_DEFAULT, dcpl.get(), H5P_DEFAULT));
  return d.valid() && H5Dwrite(d.get(), H5T_NATIVE_UCHAR, H5S_ALL, H5S_ALL, H5P_DEFAULT, data.data()) >= 0;
}

TEST(AbandonedFile, ANewOpenGetsTheFileRolledBackWhileTheLibraryStillHoldsTheAbandonedOne) {
  test_support::TempDir dir;
  const std::string path = dir.file("a.h5").string();
  H5Lock lock;
  auto fapl = array_file_access(true);
  VELLUMAR_ASSERT_OK(fapl);
  H5Id kept(H5Fcreate(path.c_str(), H5F_ACC_EXCL, H5P_DEFAULT, fapl->get()));
  ASSERT_TRUE(kept.valid());
  ASSERT_TRUE(make_dataset(kept.get(), "flushed"));
  ASSERT_GE(flush_array_file(kept.get()), 0);
  ASSERT_TRUE(make_dataset(kept.get(), "abandoned"));
  ASSERT_TRUE(abandon_changes(kept.get()));
  // The library keeps the abandoned file open, as it does when the file's close fails.
  let_go_of_abandoned_files();

  H5Id reopened(H5Fopen(path.c_str(), H5F_ACC_RDWR, fapl->get()));
  ASSERT_TRUE(reopened.valid()) << map_h5("reopen").message();
  EXPECT_GT(H5Lexists(reopened.get(), "flushed", H5P_DEFAULT), 0);
  EXPECT_EQ(H5Lexists(reopened.get(), "abandoned", H5P_DEFAULT), 0);
  // The new open works on and commits; the old file object, when closed at last, writes nothing.
  ASSERT_TRUE(make_dataset(reopened.get(), "after"));
  ASSERT_GE(flush_array_file(reopened.get()), 0);
  kept.reset();
  reopened.reset();
  H5Id fresh(H5Fopen(path.c_str(), H5F_ACC_RDONLY, fapl->get()));
  ASSERT_TRUE(fresh.valid());
  EXPECT_GT(H5Lexists(fresh.get(), "flushed", H5P_DEFAULT), 0);
  EXPECT_GT(H5Lexists(fresh.get(), "after", H5P_DEFAULT), 0);
  EXPECT_EQ(H5Lexists(fresh.get(), "abandoned", H5P_DEFAULT), 0);
}

constexpr int kWhole = 0;
constexpr int kRanThrough = 1;
constexpr int kLibraryCrashed = 2;  // HDF5 1.10 crashed inside the flush (its cache code)

// Run n: ten new datasets, half of them compact, flushed with the flush's n-th allocation and
// the `run` - 1 after it failing (a run swallows the library's own error records too); a failed
// flush is abandoned, as the store does.
int flush_case(const std::string& path, long n, long run) {
  H5Lock lock;
  auto fapl = array_file_access(true);
  if (!fapl.ok()) return 10;
  bool fired = false;
  {
    H5Id file(H5Fopen(path.c_str(), H5F_ACC_RDWR, fapl->get()));
    if (!file.valid()) return 11;
    for (int i = 0; i < 10; ++i) {
      if (!make_dataset(file.get(), ("d" + std::to_string(i)).c_str(), i % 2 == 0)) return 12;
    }
    // HDF5 1.10 can crash in its cache code then: the file must be whole all the same.
    test_support::exit_on_library_crash(kLibraryCrashed);
    c_alloc_hooks::fail_run(n, run);
    const bool failed = flush_array_file(file.get()) < 0;
    fired = c_alloc_hooks::disarm();
    if (failed) abandon_changes(file.get());
  }
  let_go_of_abandoned_files();
  return fired ? kWhole : kRanThrough;
}

// In a fresh process: the file holds all ten datasets, or none of them.
int whole(const std::string& path, long n) {
  H5Lock lock;
  auto fapl = array_file_access(true);
  if (!fapl.ok()) return 10;
  H5Id fresh(H5Fopen(path.c_str(), H5F_ACC_RDONLY, fapl->get()));
  if (!fresh.valid()) return 13;
  int found = 0;
  for (int i = 0; i < 10; ++i) {
    const std::string name = "d" + std::to_string(i);
    if (H5Lexists(fresh.get(), name.c_str(), H5P_DEFAULT) <= 0) continue;
    H5Id d(H5Dopen2(fresh.get(), name.c_str(), H5P_DEFAULT));
    std::vector<uint8_t> back(64);
    if (!d.valid() || H5Dread(d.get(), H5T_NATIVE_UCHAR, H5S_ALL, H5S_ALL, H5P_DEFAULT, back.data()) < 0 ||
        back != std::vector<uint8_t>(64, 7)) {
      std::fprintf(stderr, "allocation %ld: %s is listed but does not read back\n", n, name.c_str());
      return 14;
    }
    ++found;
  }
  if (found != 0 && found != 10) {
    std::fprintf(stderr, "allocation %ld: %d of the 10 datasets are in the file\n", n, found);
    return 15;
  }
  return 0;
}

// HDF5 flushes a file in steps and goes on after a step failed, to the driver's flush too, and
// with a run of allocations failing it records no error: a flush that failed must not commit
// what its other steps wrote, whatever its error stack holds.
TEST(AbandonedFile, AFlushThatFailsPartwayCommitsNothing) {
  if (!c_alloc_hooks::kAvailable) GTEST_SKIP() << "the allocation hooks are off under the sanitizers";
  test_support::TempDir dir;
  const std::string original = dir.file("original.h5").string();
  {
    H5Lock lock;
    auto fapl = array_file_access(true);
    VELLUMAR_ASSERT_OK(fapl);
    H5Id file(H5Fcreate(original.c_str(), H5F_ACC_EXCL, H5P_DEFAULT, fapl->get()));
    ASSERT_TRUE(file.valid());
    ASSERT_GE(flush_array_file(file.get()), 0);
  }
  for (const long run : {1L, 10L}) {
    long n = 1;
    int crashed = 0;
    for (; n < 2000; ++n) {
      const std::string path = dir.file("run.h5").string();
      std::filesystem::remove(path);
      std::filesystem::copy_file(original, path);
      const std::string how = test_support::in_child([&] { return flush_case(path, n, run); });
      if (how == "exit " + std::to_string(kRanThrough)) break;
      if (how == "exit " + std::to_string(kLibraryCrashed)) ++crashed;
      else {
        ASSERT_EQ(how, "exit " + std::to_string(kWhole)) << "allocation " << n << ", run of " << run;
      }
      ASSERT_EQ(test_support::in_child([&] { return whole(path, n); }), "exit 0") << "allocation " << n << ", run of " << run;
    }
    EXPECT_GT(n, 1);
    std::fprintf(stderr, "runs of %ld: %ld points, the file whole after each; HDF5 crashed in %d\n", run, n - 1, crashed);
  }
}

}  // namespace
}  // namespace vellumar::storage::hdf5
