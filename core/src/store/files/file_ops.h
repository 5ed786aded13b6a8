// FileOps: the one seam through which creating, replacing and copying a store take every file
// step of their own (create, write, sync, rename, delete). The real implementation works on the
// local file system; tests put a wrapper around it that fails or stops the process at a chosen
// step, to show that every interruption leaves either the old store or the new one.
//
// HDF5 and SQLite do their own I/O: a file they write is one `write` step here.
//
// Thread use: every implementation is safe to call from several threads at once.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>

#include "store/files/open_guard.h"
#include "vellumar/error.h"

namespace vellumar::store {

struct NamesMade;

class FileOps {
 public:
  virtual ~FileOps() = default;

  // Creates a new, empty regular file. Fails (Io, EEXIST) when anything is at the path, a
  // symbolic link included, which is never followed.
  virtual Status create_exclusive(const std::filesystem::path& path) = 0;
  // Runs `body`, which writes `file` through a library that does its own I/O.
  virtual Status write(const std::filesystem::path& file, const std::function<Status()>& body) = 0;
  // Copies the regular file `from` into a new file `to`, created as by `create_exclusive`; the
  // caller syncs it. A failure removes the part of `to` already written.
  virtual Status copy_file(const std::filesystem::path& from, const std::filesystem::path& to) = 0;
  // fsync of a file, and of a directory (its entries).
  virtual Status sync_file(const std::filesystem::path& path) = 0;
  virtual Status sync_dir(const std::filesystem::path& dir) = 0;
  // Moves `from` to `to` in one step. With `replace` it takes the place of whatever file is at
  // `to`; without, it fails (Io, EEXIST) when anything is at `to`.
  virtual Status rename(const std::filesystem::path& from, const std::filesystem::path& to, bool replace) = 0;
  // Unlinks the path; a missing file is no error.
  virtual Status remove(const std::filesystem::path& path) = 0;
  // Gives the file at `from` the second name `to` (a hard link); fails (Io, EEXIST) when
  // anything is at `to`.
  virtual Status link(const std::filesystem::path& from, const std::filesystem::path& to) = 0;
};

// The local file system. Lives as long as the process.
FileOps& system_file_ops();

// Forwards every call to another FileOps, so that a test double overrides only what it needs.
class FileOpsWrapper : public FileOps {
 public:
  explicit FileOpsWrapper(FileOps& target) : target_(target) {}

  Status create_exclusive(const std::filesystem::path& path) override { return target_.create_exclusive(path); }
  Status write(const std::filesystem::path& file, const std::function<Status()>& body) override {
    return target_.write(file, body);
  }
  Status copy_file(const std::filesystem::path& from, const std::filesystem::path& to) override {
    return target_.copy_file(from, to);
  }
  Status sync_file(const std::filesystem::path& path) override { return target_.sync_file(path); }
  Status sync_dir(const std::filesystem::path& dir) override { return target_.sync_dir(dir); }
  Status rename(const std::filesystem::path& from, const std::filesystem::path& to, bool replace) override {
    return target_.rename(from, to, replace);
  }
  Status remove(const std::filesystem::path& path) override { return target_.remove(path); }
  Status link(const std::filesystem::path& from, const std::filesystem::path& to) override {
    return target_.link(from, to);
  }

 private:
  FileOps& target_;
};

// Whether an error is the operating system's "file exists".
bool is_already_exists(const TimeSeriesError& e);
// Whether an error says the file system keeps no hard links.
bool is_link_unsupported(const TimeSeriesError& e);
// Whether an error is the operating system's "no such file or directory".
bool is_missing_file(const TimeSeriesError& e);

// The small file routines the engine shares.

// Whether two paths name one file: the same device and inode when both exist, else the same
// canonical path component by component (each path as a handle keeps it, absolute with its
// folder resolved, when it cannot be canonicalised: storage::resolved_file_path).
bool same_file(const std::filesystem::path& a, const std::filesystem::path& b);
// Unlinks the path; a missing file is success, anything else Io.
Status remove_if_exists(const std::filesystem::path& path);
// Opens the file read-only and fsyncs it (retrying when interrupted).
Status sync_file(const std::filesystem::path& path);
// fsyncs the path's parent directory ("." when it has none).
Status sync_parent_dir(const std::filesystem::path& path);
// The directory holding `path`: its parent, or "." when it has none.
std::filesystem::path parent_dir(const std::filesystem::path& path);
// Moves `from` to `to` (see FileOps::rename), then syncs the folder of `to`, so that the move
// is on disk before any later step of the caller: a file system may keep a later rename after a
// power loss and lose an earlier one. `moved` turns true once the move is done, so that a caller
// whose sync failed knows that the name already holds the new file. With `replace`, only a
// regular file at `to` is replaced: anything else there at that moment is an Io error naming it
// (see save_targets), and the moved file takes its mode and group first (keep_access_of).
// Running out of memory is the out-of-memory error, never an exception.
Status rename_durably(FileOps& ops, const std::filesystem::path& from, const std::filesystem::path& to,
                      bool replace, bool& moved);
// Gives the file `staged`, about to take the name `name` where a regular file now is (or to sit
// beside the store file `name`), that file's permission bits and group (take_access_of), so
// that a store rewritten over its files (compaction, a save onto its own path, a catalogue saved
// from memory, a replacing create or save) keeps who may read and write it, whatever the
// process's umask. Nothing when no regular file is at `name` (or where a symbolic link there
// leads). Io naming `staged` when its mode or group cannot be set.
Status keep_access_of(const std::filesystem::path& staged, const std::filesystem::path& name);
// The same with the folder of `to` (parent_dir) named by the caller: a rename that follows
// another one of the same call allocates nothing in between.
Status rename_durably(FileOps& ops, const std::filesystem::path& from, const std::filesystem::path& to,
                      const std::filesystem::path& to_dir, bool replace, bool& moved);
// The device and inode of the file at the name itself (a symbolic link at it is not followed).
std::optional<FileIdentity> entry_identity(const std::filesystem::path& path);
// Unlinks `path` only while the name holds the file `own`: how a failed save, create or copy
// takes back a file it had moved into place, never a file another process (or a person) put at
// the name since. A missing file or another's is left alone without an error.
Status remove_own(FileOps& ops, const std::filesystem::path& path, const FileIdentity& own);
// The same for a catalogue: its side files go with it, and only while the name holds `own`.
void remove_own_catalog_files(FileOps& ops, const std::filesystem::path& cat, const FileIdentity& own);
// Whether any file (a dangling symbolic link included) is at the path.
bool path_exists(const std::filesystem::path& path);
// Where the name `path` leads: the name itself when no symbolic link is there, else the file at
// the end of its chain of links, spelled through the real path of its folder. A link that names
// nothing leads to the path it names, where a file can be made. An Io error naming `path` when a
// link cannot be read, its chain is too long, or the folder it leads into cannot be resolved.
Result<std::filesystem::path> rename_target(const std::filesystem::path& path);

// The two files a save writes for the store whose array file is `path`, and the rule every save
// follows (persist_to, persist_arrays_to, persist_catalog, a create with or without overwrite,
// open_copy, compaction):
// - Each of the store's two names is followed through its own symbolic links (rename_target), as
//   an open of `path` reads them: the array file goes where `path` leads, the catalogue where
//   <path>.sqlite leads. Temporaries are built beside each of those files, and the renames
//   replace those files; the links stay.
// - Only what an open would accept is replaced: at each of the two files, and at the side files
//   the save retires (the array file's journal, the catalogue's -wal, -shm and -journal), a
//   regular file or nothing; a side file is looked at without following a symbolic link there
//   (catalog_side_files), so a link at one is refused too. Anything else is an Io error naming it.
// - The two files must be a pair seen from either end: where `path` is a link, the catalogue
//   beside the file it leads to is the one <path>.sqlite leads to, or nothing is there; where
//   <path>.sqlite is a link, the array file beside the file it leads to is the one `path` leads
//   to, or nothing is there. Otherwise the save would leave the other store with halves of two
//   saves: an Io error naming both files.
// - Every name the call makes beside either file (`made`) fits its folder, the system's longest
//   path and SQLite's (check_name_room), for the names given and for the files they lead to:
//   else InvalidParameter naming the limit.
// Called before anything is written; nothing is changed.
struct SaveTargets {
  std::filesystem::path array;
  std::filesystem::path catalog;
};
Result<SaveTargets> save_targets(const std::filesystem::path& path, const NamesMade& made);

}  // namespace vellumar::store
