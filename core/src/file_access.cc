#include "file_access.h"

#include <unistd.h>

#include <cerrno>

namespace vellumar {

int take_access_of(int fd, const struct stat& model) noexcept {
  struct stat now {};
  if (::fstat(fd, &now) != 0) return errno;
  mode_t mode = model.st_mode & 0777;
  if (now.st_gid != model.st_gid && ::fchown(fd, static_cast<uid_t>(-1), model.st_gid) != 0) {
    if (errno != EPERM) return errno;
    // Members of the group the file keeps were, for `model`, its owner, its group or everyone
    // else: they may do no more than both of the latter could.
    const mode_t others_as_group = (model.st_mode & S_IRWXO) << 3;
    mode = (mode & ~static_cast<mode_t>(S_IRWXG)) | (mode & S_IRWXG & others_as_group);
  }
  // A change of group may clear bits, so the mode is set last, whenever it differs.
  if ((now.st_mode & 07777) != mode && ::fchmod(fd, mode) != 0) return errno;
  return 0;
}

}  // namespace vellumar
