// ArrayFileWatch: tells a reader that copies a store's files without holding its lock whether the
// store's committed state may have changed while it read. A writer's commit ends by removing the
// array file's journal (so does a rollback of a journal left by a killed writer), and a save or
// rewrite renames a new file onto the array file's name or the catalogue's; between two such
// steps the committed state is the array file with its journal written back, and the catalogue.
// The watch sees every removal, rename and creation of those names in their folders through the
// kernel's file-event queue.
//
// Thread use: one thread at a time per watch.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "store/files/open_guard.h"
#include "vellumar/error.h"

namespace vellumar::store {

class ArrayFileWatch {
 public:
  // Starts watching the array file at `path` (symbolic links resolved, as the journal's name
  // is) and its catalogue (<path>.sqlite, through its symbolic link too) and records both files'
  // identities. An Io error when a folder cannot be watched.
  static Result<ArrayFileWatch> start(const std::filesystem::path& path);

  ArrayFileWatch(ArrayFileWatch&& other) noexcept;
  ArrayFileWatch& operator=(ArrayFileWatch&& other) noexcept;
  ArrayFileWatch(const ArrayFileWatch&) = delete;
  ArrayFileWatch& operator=(const ArrayFileWatch&) = delete;
  ~ArrayFileWatch();

  // Whether, since `start`, the journal was removed or renamed, the array file's name or the
  // catalogue's was removed, renamed or given another file (by events, or by either file's
  // identity now), a folder itself moved, or the kernel dropped events. False means that every
  // byte of the file read since `start`, with the journal found afterwards written back, is the
  // one committed state.
  Result<bool> changed();

 private:
  ArrayFileWatch(int fd, int wd, std::string name, std::string journal_name, int catalog_wd,
                 std::string catalog_name, std::optional<FileIdentity> identity, std::filesystem::path real,
                 std::optional<FileIdentity> catalog_identity, std::filesystem::path catalog)
      : fd_(fd), wd_(wd), name_(std::move(name)), journal_name_(std::move(journal_name)), catalog_wd_(catalog_wd),
        catalog_name_(std::move(catalog_name)), identity_(identity), real_(std::move(real)),
        catalog_identity_(catalog_identity), catalog_(std::move(catalog)) {}

  int fd_ = -1;
  int wd_ = -1;               // the array file's folder
  std::string name_;          // the array file's name in its folder
  std::string journal_name_;  // its journal's name there
  int catalog_wd_ = -1;       // the catalogue's folder (wd_ when it is the same one)
  std::string catalog_name_;  // the catalogue's name there
  std::optional<FileIdentity> identity_;
  std::filesystem::path real_;  // the array file's real path
  std::optional<FileIdentity> catalog_identity_;
  std::filesystem::path catalog_;  // the catalogue's path, its symbolic link resolved
  bool seen_ = false;         // a change was already seen
};

}  // namespace vellumar::store
