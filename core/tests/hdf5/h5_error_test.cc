// The mapping of the library's failures: an allocation the library could not make is running out
// of memory, any other failure an IntegrityError.
#include <gtest/gtest.h>

#include "storage/hdf5/h5.h"

namespace vellumar::storage::hdf5 {
namespace {

// Puts the failure `major` / `minor` on this thread's error stack as the library reports one:
// the innermost cause first, then the API call that failed.
void fail_with(hid_t major, hid_t minor, const char* text) {
  H5Lock lock;
  H5Eclear2(H5E_DEFAULT);
  H5Epush2(H5E_DEFAULT, __FILE__, "H5D__inner", __LINE__, H5E_ERR_CLS, major, minor, "%s", text);
  H5Epush2(H5E_DEFAULT, __FILE__, "H5Dread", __LINE__, H5E_ERR_CLS, H5E_DATASET, H5E_READERROR, "can't read data");
}

TEST(H5Errors, AllocationFailuresAreRunningOutOfMemoryAndOthersDamage) {
  struct Case {
    hid_t major, minor;
    const char* text;
    bool memory;
  };
  H5Lock lock;  // the library is initialised before its error classes are read
  const Case cases[] = {
      {H5E_RESOURCE, H5E_NOSPACE, "memory allocation failed", true},
      {H5E_DATASET, H5E_CANTALLOC, "unable to allocate dcpl layout buffer", true},
      {H5E_RESOURCE, H5E_CANTFREE, "unable to free", true},
      // A property list lives in memory only: one that lacks its property could not allocate it.
      {H5E_PLIST, H5E_NOTFOUND, "can't find property in skip list", true},
      {H5E_BTREE, H5E_CANTLOAD, "incorrect B-tree node type", false},
      {H5E_IO, H5E_READERROR, "file read failed", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    fail_with(c.major, c.minor, c.text);
    EXPECT_EQ(h5_out_of_memory(), c.memory);
    const uint64_t before = h5_memory_failures();
    TimeSeriesError e = map_h5();
    EXPECT_EQ(is_out_of_memory(e), c.memory) << e.debug();
    EXPECT_EQ(e.is(ErrorKind::IntegrityError), !c.memory) << e.debug();
    EXPECT_EQ(e.text().rfind("hdf5: H5Dread(): can't read data: " + std::string(c.text), 0), 0u) << e.text();
    EXPECT_EQ(h5_memory_failures(), before + (c.memory ? 1 : 0));

    fail_with(c.major, c.minor, c.text);
    TimeSeriesError own = h5_failure_or(TimeSeriesError::integrity("missing dataset x"));
    EXPECT_EQ(is_out_of_memory(own), c.memory) << own.debug();
    if (!c.memory) {
      EXPECT_EQ(own.text(), "missing dataset x");
    }
  }
}

}  // namespace
}  // namespace vellumar::storage::hdf5
