// Opens an array file directly, as tests that craft or inspect files do, through the same file
// driver and settings as the backend: HDF5 then sees one file, however many handles it has.
#pragma once

#include <hdf5.h>

#include <string>

#include "storage/hdf5/h5.h"
#include "storage/hdf5/driver/journal_driver.h"

namespace vellumar::test_support {

// H5Fopen of an array file; a negative id when it fails.
inline hid_t open_array_file(const std::string& path, unsigned flags) {
  storage::hdf5::H5Lock lock;
  auto fapl = storage::hdf5::array_file_access((flags & H5F_ACC_RDWR) != 0);
  if (!fapl.ok()) return H5I_INVALID_HID;
  return H5Fopen(path.c_str(), flags, fapl->get());
}

}  // namespace vellumar::test_support
