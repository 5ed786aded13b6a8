// The lock and fork tables of array files: which files this process has open through the journal
// driver and which it holds locked outside any handle (ArrayFileLock), the descriptors a forked
// child lets go of at once, and the one place that decides and words that another process holds
// a store's array file (the lock conflict).
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <utility>

#include "vellumar/error.h"

namespace vellumar::storage::hdf5 {

namespace file_tables {
struct LockSpare;
}

// An exclusive lock on an array file held outside any open handle: what keeps every other
// process out of a store while its file is replaced, or while a handle that dropped its file
// after a failed write waits to open it again. Taken on the file the path names; a rename keeps
// it on the file. The next writable open of that file in this process shares the lock through a
// copy of its descriptor, so that the lock lasts as long as that handle or this lock, whichever
// lets go last; any other open of it in this process reads under it. Dropping the lock releases
// it unless such an open still holds it.
// Thread use: one thread at a time per lock; take and drop run under the HDF5 lock.
class ArrayFileLock {
 public:
  // Locks the file at `file` exclusively, without waiting, and checks that the path still names
  // the file locked (else starts again). The lock conflict (see lock_conflict) when another
  // process holds the file, Io when this process has it open or it cannot be opened for writing.
  static Result<ArrayFileLock> take(const std::filesystem::path& file);

  // The lock that the journal driver's descriptor `fd` holds on its file, handed over when the
  // open's changes are abandoned, so that the file stays locked once the open is closed: from
  // here on this lock owns the descriptor. Allocates nothing (it runs when memory has run out):
  // `spare` was made when the file was opened, and is used up.
  static ArrayFileLock adopt(int fd, file_tables::LockSpare& spare) noexcept;

  ArrayFileLock() = default;
  ArrayFileLock(ArrayFileLock&& other) noexcept { *this = std::move(other); }
  ArrayFileLock& operator=(ArrayFileLock&& other) noexcept;
  ArrayFileLock(const ArrayFileLock&) = delete;
  ArrayFileLock& operator=(const ArrayFileLock&) = delete;
  ~ArrayFileLock() { release(); }

  // Rolls the journal beside the locked file back into it, through the locked descriptor, and
  // deletes the journal; nothing when there is none. A damaged or foreign journal is refused as
  // in roll_back (journal_driver.h, where this is defined).
  Status roll_back() const;

  // The device and inode of the locked file, read from the locked descriptor when it was taken
  // (a rename keeps them): how the holder tells its file from one put at the name since.
  dev_t device() const { return device_; }
  ino_t inode() const { return inode_; }
  // Whether a lock is held, and the descriptor that holds it (-1 when none).
  bool held() const { return fd_ >= 0; }
  int descriptor() const { return fd_; }

 private:
  void release() noexcept;

  int fd_ = -1;
  uint64_t serial_ = 0;  // tells this lock's entry in the process's table from a later one's
  dev_t device_ = 0;
  ino_t inode_ = 0;
  std::string path_;  // the real path when locked
};

// ---- The lock conflict ---------------------------------------------------------------------
// Every refusal because another process holds a store's array file, or replaced it at its name as
// it was being opened or locked, is this one error, of one class (InvalidParameter), so that a
// caller can tell it from damage and try again later.

// What refused a lock step: another process's lock on the very file the step had open (`Held`,
// with the lock that was asked for), or the file's being replaced at its name by another one
// while it was being opened or locked (`Replaced`: no lock was refused, and nobody is named).
struct LockRefusal {
  enum class Why { Held, Replaced };
  Why why = Why::Held;
  dev_t device = 0;  // the file whose lock was refused (Held)
  ino_t inode = 0;
  bool exclusive = false;  // the lock asked for was exclusive, which any other lock refuses
};

// Where the conflict was met, which chooses the text's detail.
enum class LockConflictAt {
  Replace,        // a call that would replace or write the store's files (its lock, or a look)
  OpenUnknown,    // an open whose first look at the file was refused by a writer's lock
  OpenWritable,   // a writable open of a file already seen to be a store
  OpenReadOnly,   // a read-only open of a file already seen to be a store
};

// The lock conflict about the store whose array file is at `path` (shown as given), as `refused`
// tells (without it: an exclusive lock refused on the file at `path` now). A lock held: first that
// another process has it open, naming that process only when the system's table of locks shows it
// holding a lock of that file that refuses the lock asked for. In a process forked from one that
// held the file when it forked, the text names that process and says how workers can share a
// store. A file replaced: that it was replaced as it was opened, naming no process. `library` is
// the HDF5 library's text, for opens.
TimeSeriesError lock_conflict(const std::filesystem::path& path, LockConflictAt at, const std::string& library = {},
                              const std::optional<LockRefusal>& refused = std::nullopt);

// Whether another process holds a lock on the file at `path` that keeps an exclusive one out. A
// look only: it holds no lock.
bool held_by_another_process(const std::filesystem::path& path);

// What refused the last lock step of the driver on this thread that another process's lock (or
// the file's being replaced at its name) refused since the last call, and clears it. HDF5 reports
// every failed open as one text; this keeps what failed.
std::optional<LockRefusal> take_lock_refusal();

// The tables themselves, which only the journal driver and the lock consult.
namespace file_tables {

// How often an open or a lock starts again when the file at its name keeps being replaced.
inline constexpr int kReplacedAttempts = 32;

std::string errno_text(int err);

// The file's real path, so that every name of one file (symbolic links included) finds one
// journal and one table entry; the path as given when it cannot be resolved.
std::string real_path(const char* name);

// Whether something (of any kind) is at `p`, not following a final symbolic link.
bool exists(const std::string& p);

// The files this process has open through the driver (device, inode) and how many times.
// Callbacks run under the HDF5 lock, which guards it. A forked child starts with none: the
// opens it inherited are its parent's.
using FileKey = std::pair<dev_t, ino_t>;
std::map<FileKey, int>& open_here();

// The array files this process holds locked outside any open handle (ArrayFileLock): the
// descriptor that holds each lock, and the process that took it (a forked child inherits the
// table, but the locks stay its parent's). Guarded by the HDF5 lock.
struct Held {
  int fd;
  pid_t pid;
  uint64_t serial;  // the ArrayFileLock's own, as the descriptor's number may come back
};
std::map<FileKey, Held>& held_here();

// What a writable open of the driver keeps ready so that ArrayFileLock::adopt can take its lock
// over without allocating: the lock table's entry for the file and its real path.
struct LockSpare {
  std::map<FileKey, Held>::node_type entry;
  std::string path;

  // Allocates both; throws std::bad_alloc when memory is short.
  static LockSpare make(FileKey key, const std::string& path);
  bool ready() const { return !entry.empty(); }
};

// The lock of `key` that this process holds outside a handle, if any.
std::map<FileKey, Held>::iterator held_by_me(FileKey key);

// Whether the name `path` names the file `key` now.
bool names_file(const std::string& path, FileKey key);

// The descriptors of the files open through the driver or locked by an ArrayFileLock, which a
// forked child points at /dev/null at once (see array_file_locks.cc). The handler is installed
// with the driver.
void remember_fd(int fd);
void forget_fd(int fd);
// Installs the handler once; false while it could not be (for want of memory), so that the next
// call tries again. Under the HDF5 lock.
bool install_fork_handler();

// Records what refused a lock step on this thread (see take_lock_refusal).
void note_lock_refused(const LockRefusal& refused);

}  // namespace file_tables

}  // namespace vellumar::storage::hdf5
