/*
 * Records and checks which array file a handle holds: its device and inode, read with fstat on the
 * HDF5 driver's own descriptor, plus the generation stamp attribute it carries. check_named_by
 * compares that identity with a stat of a path, and check_opened compares it with a file just
 * opened through HDF5, identity first and then stamp. Any mismatch becomes a refusal that also
 * says where the held descriptor's file is now, as read from /proc/self/fd.
 */
#include "storage/hdf5/held_file.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>
#include <system_error>

#include "storage/hdf5/h5.h"
#include "storage/hdf5/h5_io.h"
#include "storage/hdf5/hdf5_backend.h"
#include "vellumar/text.h"

namespace vellumar::storage::hdf5 {

namespace {

// Where the file open as `fd` is now, as the kernel names it: a path, or nothing when the file
// has no name left (or the name cannot be read).
std::optional<std::string> name_now(int fd) {
  if (fd < 0) return std::nullopt;
  const std::string link = "/proc/self/fd/" + std::to_string(fd);
  char buf[4096];
  const ssize_t n = ::readlink(link.c_str(), buf, sizeof buf);
  // A result that fills the whole buffer may have been cut short, so it counts as unreadable
  // rather than being taken as a wrong path.
  if (n <= 0 || static_cast<size_t>(n) >= sizeof buf) return std::nullopt;
  std::string name(buf, static_cast<size_t>(n));
  constexpr std::string_view kDeleted = " (deleted)";
  // The kernel appends " (deleted)" to the link of an unlinked file, so that suffix means the file
  // has no name left.
  if (name.size() >= kDeleted.size() && name.compare(name.size() - kDeleted.size(), kDeleted.size(), kDeleted) == 0) {
    return std::nullopt;
  }
  return name;
}

// Lets an absent stamp be named "none" in the refusal text.
std::string stamp_text(const std::optional<std::string>& stamp) { return stamp ? *stamp : std::string("none"); }

}  // namespace

int descriptor_of(hid_t file) {
  void* handle = nullptr;
  // Clearing the HDF5 error stack keeps this expected failure from being reported later alongside
  // an unrelated error.
  if (file < 0 || H5Fget_vfd_handle(file, H5P_DEFAULT, &handle) < 0 || handle == nullptr) {
    H5Eclear2(H5E_DEFAULT);
    return -1;
  }
  // The driver handle is read as a pointer to an int descriptor.
  return *static_cast<const int*>(handle);
}

Result<HeldFile> HeldFile::of_open_file(hid_t file) {
  const int fd = descriptor_of(file);
  struct stat st {};
  if (fd < 0 || ::fstat(fd, &st) != 0) {
    // When no descriptor was found, errno was never set, so EBADF stands in for it.
    const int err = fd < 0 ? EBADF : errno;
    return TimeSeriesError::io(std::error_code(err, std::system_category()), "cannot read which file the array file is");
  }
  VELLUMAR_ASSIGN_OR_RETURN(std::optional<std::string> stamp, read_str_attr(file, kAttrGeneration));
  return HeldFile(st.st_dev, st.st_ino, std::move(stamp));
}

Status HeldFile::check_named_by(const std::string& path, int held_fd) const {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return refusal(path, "nothing is at that path now", held_fd);
  if (st.st_dev != device_ || st.st_ino != inode_) return refusal(path, "another file is at that path now", held_fd);
  return {};
}

Status HeldFile::check_opened(const std::string& path, hid_t opened, int held_fd) const {
  VELLUMAR_ASSIGN_OR_RETURN(const HeldFile found, of_open_file(opened));
  if (found.device_ != device_ || found.inode_ != inode_) {
    return refusal(path, "another file is at that path now", held_fd);
  }
  // Two absent stamps compare equal, so files without a stamp still pass on identity alone.
  if (found.stamp_ != stamp_) {
    return refusal(path,
                   "the file at that path carries the generation stamp " + stamp_text(found.stamp_) +
                       " where this handle's carried " + stamp_text(stamp_),
                   held_fd);
  }
  return {};
}

TimeSeriesError HeldFile::refusal(const std::string& path, const std::string& found, int held_fd) const {
  const std::optional<std::string> now = name_now(held_fd);
  const std::string held = now ? "the file this handle opened is now at " + lossy_utf8(*now)
                               : std::string("the file this handle opened is no longer at that path");
  return TimeSeriesError::io_message("the array file " + lossy_utf8(path) + " was moved or replaced while open: " +
                                     found + ", and " + held +
                                     ". This handle writes to neither file; close it and open the store where its "
                                     "files are");
}

}  // namespace vellumar::storage::hdf5
