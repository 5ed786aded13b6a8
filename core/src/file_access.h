// Who may read and write a file a store writes in place of one of its files, or beside one: the
// same users as for that file, whatever the process's umask.
#pragma once

#include <sys/stat.h>

namespace vellumar {

// Gives the open regular file `fd` the permission bits and the group of the file `model`
// describes (the file it is to replace, or the store file it holds data of). The group is set
// where the caller may (it belongs to that group, or is the superuser); where it may not, the
// file keeps the group it was made with, and that group's bits are cut to those `model` gave
// everyone else, so that no one may do more with the file than with `model`. The owner stays
// the caller. 0, or the errno of the step that failed. Allocates nothing.
int take_access_of(int fd, const struct stat& model) noexcept;

}  // namespace vellumar
