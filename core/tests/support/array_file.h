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

// An array file opened writable for surgery. A close commits nothing, so what the test changed
// is committed as the store's own writes are, by a flush that returned success, at its end.
class EditedArrayFile {
 public:
  explicit EditedArrayFile(const std::string& path) : file_(open_array_file(path, H5F_ACC_RDWR)) {}
  ~EditedArrayFile() {
    storage::hdf5::H5Lock lock;
    if (file_.valid()) (void)storage::hdf5::flush_array_file(file_.get());
    file_.reset();
  }
  EditedArrayFile(const EditedArrayFile&) = delete;
  EditedArrayFile& operator=(const EditedArrayFile&) = delete;
  hid_t get() const { return file_.get(); }
  bool valid() const { return file_.valid(); }

 private:
  storage::hdf5::H5Id file_;
};

// Opens the array file at `path` writable through HDF5's own file driver and closes it, as
// another HDF5 program that wrote the file last leaves it: its superblock no longer marks it
// open for writing, as every writable open of the library marks it. False when it cannot be opened.
inline bool last_written_by_another_program(const std::string& path) {
  storage::hdf5::H5Lock lock;
  storage::hdf5::H5Id file(H5Fopen(path.c_str(), H5F_ACC_RDWR, H5P_DEFAULT));
  return file.valid();
}

}  // namespace vellumar::test_support
