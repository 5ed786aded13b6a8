#include "metadata/open_files.h"

#include <array>
#include <mutex>
#include <utility>

#include "never_destroyed.h"

namespace vellumar::metadata {

namespace {

// The files with their counts, in a table of fixed size so that counting allocates nothing (an
// entry is made in a destructor's path too); a file that finds the table full counts as unknown.
struct Counted {
  DatabaseFile file;
  int connections = 0;
};

class OpenFiles {
 public:
  // Whether `file` was counted (else it counts as unknown).
  bool add(const std::optional<DatabaseFile>& file) noexcept {
    const std::lock_guard<std::mutex> guard(mutex_);
    if (file) {
      Counted* free_slot = nullptr;
      for (Counted& c : table_) {
        if (c.connections > 0 && c.file == *file) {
          ++c.connections;
          return true;
        }
        if (c.connections == 0 && free_slot == nullptr) free_slot = &c;
      }
      if (free_slot != nullptr) {
        *free_slot = Counted{*file, 1};
        return true;
      }
    }
    ++unknown_;
    return false;
  }

  void remove(const std::optional<DatabaseFile>& file) noexcept {
    const std::lock_guard<std::mutex> guard(mutex_);
    if (file) {
      for (Counted& c : table_) {
        if (c.connections > 0 && c.file == *file) {
          --c.connections;
          return;
        }
      }
    }
    --unknown_;
  }

  std::optional<bool> has(const DatabaseFile& file) noexcept {
    const std::lock_guard<std::mutex> guard(mutex_);
    if (unknown_ > 0) return std::nullopt;
    for (const Counted& c : table_) {
      if (c.connections > 0 && c.file == file) return true;
    }
    return false;
  }

 private:
  std::mutex mutex_;
  // More catalogues than a process keeps open at once as a rule; past them, lock looks fall back
  // to what the system lists.
  std::array<Counted, 1024> table_{};
  int unknown_ = 0;
};

OpenFiles& open_files() {
  static NeverDestroyed<OpenFiles> files;  // a connection may close at exit
  return *files;
}

}  // namespace

OpenFileEntry::OpenFileEntry(std::optional<DatabaseFile> file) : armed_(true), file_(file) {
  if (!open_files().add(file_)) file_.reset();
}

OpenFileEntry::OpenFileEntry(OpenFileEntry&& other) noexcept
    : armed_(std::exchange(other.armed_, false)), file_(other.file_) {}

OpenFileEntry& OpenFileEntry::operator=(OpenFileEntry&& other) noexcept {
  if (this != &other) {
    drop();
    armed_ = std::exchange(other.armed_, false);
    file_ = other.file_;
  }
  return *this;
}

OpenFileEntry::~OpenFileEntry() { drop(); }

void OpenFileEntry::drop() noexcept {
  if (!armed_) return;
  armed_ = false;
  open_files().remove(file_);
}

std::optional<bool> open_by_a_connection_here(const DatabaseFile& file) noexcept { return open_files().has(file); }

}  // namespace vellumar::metadata
