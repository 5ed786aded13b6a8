// Whether this process may put a new file at the name of a store's file: a replacing call writes
// over a file only where a rename of this process could replace it, and leaves at the name only a
// file this process can write.
#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <string_view>

#include "vellumar/error.h"

namespace vellumar::store {

// Whether a rename of this process could replace the file at `file` (whose lstat is `st`), or a
// removal remove it: its folder is writable and searchable by this process, and, where the folder
// is sticky, this process owns the file or the folder, or holds CAP_FOWNER. Allocates nothing.
bool may_replace_by_rename(const std::filesystem::path& file, const struct stat& st);

// Whether the file at `file` (whose lstat is `st`) may take new content in place: a regular file
// of one name that this process owns (any, for the superuser) and may read and write, and one it
// could also replace by a rename (so that a write in place never reaches a file that the folder
// keeps from this process, nor leaves this process's store in a file another user owns).
bool may_write_in_place(const std::filesystem::path& file, const struct stat& st);

// How a replacing call puts its new file at the name.
enum class Replacement {
  NameOnly,          // only whether the file may leave its name (it goes, or is replaced
                     // whatever the name then holds)
  Renamed,           // a file of this process's, given the old one's mode, is renamed over it
  InPlaceOrRenamed,  // written in place where this process may write it, else renamed over it
};

// Before a replacing call changes anything: refuses where the file at `file` (`what` names it:
// "the HDF5 file", "the catalog") may not be replaced the way `how` says. An Io error EPERM (or
// EACCES) where a rename of this process could not replace it, as the rename itself would; an
// Io error EACCES where the file that would then be at the name is one this process may not write
// or read: the file itself, written in place, or the new one, which takes the old one's mode
// (a store write-protected by its mode, 0444 or 0000, stays as it is). Nothing when nothing is
// there, or it is no regular file (refused elsewhere as such).
Status check_replaceable(const std::filesystem::path& file, std::string_view what, Replacement how);

}  // namespace vellumar::store
