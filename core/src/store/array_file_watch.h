// ArrayFileWatch: tells a reader that copies an array file without holding its lock whether the
// file's committed state may have changed while it read. A writer's commit ends by removing the
// file's journal (so does a rollback of a journal left by a killed writer), and a rewrite
// renames a new file onto its name; between two such steps the committed state is the file
// with its journal written back. The watch sees every removal, rename and creation of the two
// names in their folder through the kernel's file-event queue.
//
// Thread use: one thread at a time per watch.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "store/open_guard.h"
#include "vellumar/error.h"

namespace vellumar::store {

class ArrayFileWatch {
 public:
  // Starts watching the array file at `path` (symbolic links resolved, as the journal's name
  // is) and records the file's identity. An Io error when the folder cannot be watched.
  static Result<ArrayFileWatch> start(const std::filesystem::path& path);

  ArrayFileWatch(ArrayFileWatch&& other) noexcept;
  ArrayFileWatch& operator=(ArrayFileWatch&& other) noexcept;
  ArrayFileWatch(const ArrayFileWatch&) = delete;
  ArrayFileWatch& operator=(const ArrayFileWatch&) = delete;
  ~ArrayFileWatch();

  // Whether, since `start`, the journal was removed or renamed, the array file's name was
  // removed, renamed or given another file, the folder itself moved, or the kernel dropped
  // events. False means that every byte of the file read since `start`, with the journal found
  // afterwards written back, is the one committed state.
  Result<bool> changed();

 private:
  ArrayFileWatch(int fd, std::string name, std::string journal_name, std::optional<FileIdentity> identity,
                 std::filesystem::path real)
      : fd_(fd), name_(std::move(name)), journal_name_(std::move(journal_name)), identity_(identity),
        real_(std::move(real)) {}

  int fd_ = -1;
  std::string name_;          // the array file's name in its folder
  std::string journal_name_;  // its journal's name there
  std::optional<FileIdentity> identity_;
  std::filesystem::path real_;  // the array file's real path
  bool seen_ = false;         // a change was already seen
};

}  // namespace vellumar::store
