// The path by which a handle reaches a file it opened, for as long as it holds it.
#pragma once

#include <filesystem>

namespace vellumar::storage {

// The path a handle keeps for the file it opens by `path`, so that every later use of it (a check
// that the file is still there, a reopen, a save onto it) reaches the same name whatever the
// process's working directory becomes: absolute, its folder's symbolic links resolved now, its
// last component as given (a symbolic link there stays a link, followed at each use as the
// caller's spelling would be). A path whose folder cannot be resolved is made absolute as written;
// one that cannot be made absolute (the working directory is gone) or whose absolute form is too
// long for the system stays as given. Reads the file system, changes nothing; throws only
// std::bad_alloc.
std::filesystem::path resolved_file_path(const std::filesystem::path& path);

}  // namespace vellumar::storage
