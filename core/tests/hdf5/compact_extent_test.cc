// A compact dataset (its values in its object header) whose extent was crafted to describe more
// values than the header holds: the check a read makes before it trusts a dataset refuses it,
// however the file reached the backend, for HDF5 1.10 would copy the extent's worth of bytes out
// of the header.
#include <gtest/gtest.h>

#include <vector>

#include "storage/hdf5/chunk_index.h"
#include "storage/hdf5/h5.h"
#include "support/assert_ok.h"
#include "support/crafted_dataspace.h"
#include "support/temp_dir.h"

namespace vellumar::storage::hdf5 {
namespace {

// A compact dataset "d" of 4 x 5 f64 in a new file at `path` (object headers of version 2).
void write_compact(const std::filesystem::path& path) {
  H5Lock lock;
  H5Id fapl(H5Pcreate(H5P_FILE_ACCESS));
  ASSERT_GE(H5Pset_libver_bounds(fapl.get(), H5F_LIBVER_V18, H5F_LIBVER_LATEST), 0);
  H5Id file(H5Fcreate(path.c_str(), H5F_ACC_TRUNC, H5P_DEFAULT, fapl.get()));
  ASSERT_TRUE(file.valid());
  const hsize_t dims[2] = {4, 5};
  H5Id space(H5Screate_simple(2, dims, nullptr));
  H5Id dcpl(H5Pcreate(H5P_DATASET_CREATE));
  ASSERT_GE(H5Pset_layout(dcpl.get(), H5D_COMPACT), 0);
  H5Id ds(H5Dcreate2(file.get(), "d", H5T_IEEE_F64LE, space.get(), H5P_DEFAULT, dcpl.get(), H5P_DEFAULT));
  ASSERT_TRUE(ds.valid());
  std::vector<double> v(20, 1.5);
  ASSERT_GE(H5Dwrite(ds.get(), H5T_NATIVE_DOUBLE, H5S_ALL, H5S_ALL, H5P_DEFAULT, v.data()), 0);
}

Status check(const std::filesystem::path& path) {
  H5Lock lock;
  H5Id file(H5Fopen(path.c_str(), H5F_ACC_RDONLY, H5P_DEFAULT));
  if (!file.valid()) return map_h5("open");
  H5Id ds(H5Dopen2(file.get(), "d", H5P_DEFAULT));
  if (!ds.valid()) return map_h5("dataset");
  return check_every_chunk(ds.get(), "d", ChunkMasks::Check);
}

TEST(CompactExtent, AnExtentBeyondTheStoredValuesIsRefused) {
  test_support::TempDir dir("compact-extent");
  const auto path = dir.path() / "c.h5";
  write_compact(path);
  VELLUMAR_EXPECT_OK(check(path));
  test_support::craft_extent(path, {4, 5}, {32768, 5});
  const Status crafted = check(path);
  ASSERT_FALSE(crafted.ok());
  EXPECT_TRUE(crafted.error().is(ErrorKind::IntegrityError)) << crafted.error().debug();
  EXPECT_EQ(crafted.error().text(), "dataset d describes 1310720 bytes of values but holds 160 in its header");
}

}  // namespace
}  // namespace vellumar::storage::hdf5
