// HeldFile: what a handle knows of the array file it holds, so that a file put at that file's
// name since (its folder renamed and another store made at the old path, another file renamed
// onto the name) is told from it: the file's device and inode, and the generation stamp it
// carries. Every open by path of a file a handle already held (after a failed write dropped it,
// after a rewrite was renamed onto the name) and every write that goes by the path asks it.
#pragma once

#include <hdf5.h>
#include <sys/types.h>

#include <optional>
#include <string>

#include "vellumar/error.h"

namespace vellumar::storage::hdf5 {

class HeldFile {
 public:
  HeldFile(dev_t device, ino_t inode, std::optional<std::string> stamp)
      : device_(device), inode_(inode), stamp_(std::move(stamp)) {}

  // The file open as the HDF5 file `file`: its identity read from the open's own descriptor,
  // not from its name, and the stamp it carries. Under the HDF5 lock.
  static Result<HeldFile> of_open_file(hid_t file);

  const std::optional<std::string>& stamp() const { return stamp_; }
  void set_stamp(std::optional<std::string> stamp) { stamp_ = std::move(stamp); }

  // Success when the name `path` names this file now; else the refusal (below). `held_fd`, a
  // descriptor of this file or -1, lets the refusal say where the file is now.
  Status check_named_by(const std::string& path, int held_fd) const;
  // Success when an open of `path` found this file: `opened` is that open's file, whose
  // identity and stamp are read from it. Else the refusal. Under the HDF5 lock.
  Status check_opened(const std::string& path, hid_t opened, int held_fd) const;

 private:
  // The refusal: an IoError that names the file at `path` and says where the file held is now,
  // when `held_fd` tells.
  TimeSeriesError refusal(const std::string& path, const std::string& found, int held_fd) const;

  dev_t device_;
  ino_t inode_;
  std::optional<std::string> stamp_;
};

// The descriptor of the driver's open of the HDF5 file `file`, or -1.
int descriptor_of(hid_t file);

}  // namespace vellumar::storage::hdf5
