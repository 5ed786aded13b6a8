#include "storage/hdf5/driver/array_file_locks.h"

#include <fcntl.h>
#include <pthread.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <system_error>

#include "storage/hdf5/h5.h"
#include "vellumar/text.h"
#include "vellumar/thread_local.h"
#include "never_destroyed.h"

namespace vellumar::storage::hdf5 {
namespace fs = std::filesystem;

namespace file_tables {

std::string errno_text(int err) { return std::error_code(err, std::system_category()).message(); }

std::string real_path(const char* name) {
  char* resolved = ::realpath(name, nullptr);
  if (resolved == nullptr) return name;
  std::string out(resolved);
  ::free(resolved);
  return out;
}

bool exists(const std::string& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0;
}

namespace {

// The descriptors of the files open through the driver, so that a forked child lets go of them
// at once. The lock of a file lives on the open file description that the opener's descriptor
// and the child's copy share: a child that kept its copy would keep the store locked after the
// opener closed it, against every process, its own later opens included. The child points each
// copy at /dev/null rather than closing it, so that its number is not reused while the file
// objects it inherited, which it never reads or writes, still name it. Each slot holds a
// descriptor plus one (0: free); atomics, because the child's handler runs without locks. A
// file opened while kForkSlots others are open, or in the instant before its slot is taken, is
// not let go of.
constexpr size_t kForkSlots = 1024;
std::atomic<int> g_fork_slots[kForkSlots];

// Runs in a forked child (pthread_atfork): async-signal-safe calls only.
void let_go_after_fork() noexcept {
  const int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  for (std::atomic<int>& slot : g_fork_slots) {
    const int v = slot.exchange(0);
    if (v > 0 && null >= 0) (void)::dup3(null, v - 1, O_CLOEXEC);
  }
  if (null >= 0) ::close(null);
}

// The files open through the driver in this process, and those that processes this one was
// forked from (directly or further up) had open when they forked it, with the process: a
// refusal by such a file's lock names that process.
struct Here {
  pid_t pid;
  std::map<FileKey, int> files;
  std::map<FileKey, pid_t> inherited;
};

Here& here() {
  static NeverDestroyed<Here> here(Here{::getpid(), {}, {}});
  if (here->pid != ::getpid()) {
    for (const auto& entry : here->files) here->inherited.emplace(entry.first, here->pid);
    here->pid = ::getpid();
    here->files.clear();
  }
  return *here;
}

uint64_t g_next_held = 1;

// What refused the last lock step on this thread; see take_lock_refusal.
VELLUMAR_THREAD_LOCAL std::optional<LockRefusal> t_lock_refused;

}  // namespace

void remember_fd(int fd) {
  for (std::atomic<int>& slot : g_fork_slots) {
    int expected = 0;
    if (slot.compare_exchange_strong(expected, fd + 1)) return;
  }
}

void forget_fd(int fd) {
  for (std::atomic<int>& slot : g_fork_slots) {
    int expected = fd + 1;
    if (slot.compare_exchange_strong(expected, 0)) return;
  }
}

bool install_fork_handler() {
  static bool installed = false;
  if (!installed) installed = ::pthread_atfork(nullptr, nullptr, let_go_after_fork) == 0;
  return installed;
}

std::map<FileKey, int>& open_here() { return here().files; }

std::map<FileKey, Held>& held_here() {
  static NeverDestroyed<std::map<FileKey, Held>> files;
  return *files;
}

LockSpare LockSpare::make(FileKey key, const std::string& path) {
  std::map<FileKey, Held> scratch;
  scratch.emplace(key, Held{-1, 0, 0});
  (void)held_here();  // made now, so that adopt finds it made
  return LockSpare{scratch.extract(scratch.begin()), path};
}

std::map<FileKey, Held>::iterator held_by_me(FileKey key) {
  auto it = held_here().find(key);
  return it != held_here().end() && it->second.pid == ::getpid() ? it : held_here().end();
}

bool names_file(const std::string& path, FileKey key) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && st.st_dev == key.first && st.st_ino == key.second;
}

void note_lock_refused(const LockRefusal& refused) { t_lock_refused = refused; }

}  // namespace file_tables

using namespace file_tables;

namespace {

std::string shown(const fs::path& p) { return lossy_utf8(p.native()); }

// The process this one was forked from (or an ancestor) that had the file `key` open or locked
// when it forked. That process may have closed it since; asked only after a lock refused.
std::optional<pid_t> inherited_holder(FileKey key) {
  H5Lock lock;
  const auto& inherited = here().inherited;
  if (auto it = inherited.find(key); it != inherited.end()) return it->second;
  if (auto it = held_here().find(key); it != held_here().end() && it->second.pid != ::getpid()) return it->second.pid;
  return std::nullopt;
}

// The process, not this one, that holds a lock of the file `key` refusing the lock asked for (a
// writer's exclusive one for a shared lock, any for an exclusive one), as the system's table of
// locks (/proc/locks) lists it: "1: FLOCK  ADVISORY  WRITE 4711 08:01:1234 0 EOF", the device's
// major and minor number in hexadecimal and the inode in decimal. Only the locks the driver takes
// (FLOCK) count: no other kind keeps them out. Nothing when the table cannot be read or lists
// none. Asked only after a lock was refused, to name its holder. The table is read in large
// pieces, and again (up to three times) when the holder is not in it: the kernel fills each piece
// afresh, so a line can be passed over while other processes take and drop locks between two
// pieces.
std::optional<pid_t> lock_holder(FileKey key, bool exclusive) {
  std::optional<pid_t> holder;
  for (int tries = 0; tries < 3 && !holder; ++tries) {
    std::FILE* table = std::fopen("/proc/locks", "re");
    if (table == nullptr) return std::nullopt;
    // Without room for the large buffer, stdio's own (of a page or less) reads it.
    const std::unique_ptr<char, decltype(&std::free)> buffer(static_cast<char*>(std::malloc(1 << 16)), &std::free);
    if (buffer) (void)std::setvbuf(table, buffer.get(), _IOFBF, 1 << 16);
    char line[256];
    while (!holder && std::fgets(line, sizeof line, table) != nullptr) {
      char kind[16], mode[16], access[16];
      long pid = 0;
      unsigned major = 0, minor = 0;
      unsigned long inode = 0;
      // A blocked waiter's line ("1: -> FLOCK ...") does not match, which is as it should be.
      if (std::sscanf(line, "%*d: %15s %15s %15s %ld %x:%x:%lu", kind, mode, access, &pid, &major, &minor, &inode) ==
              7 &&
          makedev(major, minor) == key.first && inode == key.second && pid > 0 && pid != ::getpid() &&
          std::strcmp(kind, "FLOCK") == 0 && (exclusive || std::strcmp(access, "WRITE") == 0)) {
        holder = static_cast<pid_t>(pid);
      }
    }
    std::fclose(table);
  }
  return holder;
}

// " (process N)" for the process holding a lock that refused `refused`, when the system says which.
std::string holder_note(const LockRefusal& refused) {
  const std::optional<pid_t> pid = lock_holder({refused.device, refused.inode}, refused.exclusive);
  return pid ? " (process " + std::to_string(*pid) + ")" : std::string();
}

// The refusal of an exclusive lock on the file at `path` now: what a look at the file (a call
// that would replace it) meets.
LockRefusal exclusive_refused_at(const fs::path& path) {
  LockRefusal refused;
  refused.exclusive = true;
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    refused.device = st.st_dev;
    refused.inode = st.st_ino;
  }
  return refused;
}

}  // namespace

TimeSeriesError lock_conflict(const fs::path& path, LockConflictAt at, const std::string& library,
                              const std::optional<LockRefusal>& refused_or) {
  const LockRefusal refused = refused_or ? *refused_or : exclusive_refused_at(path);
  const std::string reported = library.empty() ? std::string() : " libhdf5 reported: " + library;
  if (refused.why == LockRefusal::Why::Replaced) {
    // No lock refused it, so no process is named: a process that rewrites the store renames its
    // new file onto the name, and so does one that moves stores or their folders about.
    return TimeSeriesError::invalid_parameter(
        shown(path) + " was replaced by another file while this process " +
        (at == LockConflictAt::Replace ? "went to lock it" : "opened it") +
        ", so this process holds neither: another process is rewriting the store, or moving files or folders at "
        "that name. Try again once that is done." + reported);
  }
  if (const std::optional<pid_t> parent = inherited_holder({refused.device, refused.inode})) {
    return TimeSeriesError::invalid_parameter(
        shown(path) + " is held open by process " + std::to_string(*parent) +
        ", from which this process was forked; its lock keeps this process out as it keeps out any other, "
        "whatever the start method of this process: that process must close the store before it starts its "
        "workers, or hold it read-only (its workers may then open it read-only at once)");
  }
  const std::string head =
      shown(path) + " is open in another process" + holder_note(refused) + ", which must close it first: ";
  switch (at) {
    case LockConflictAt::OpenUnknown:
    case LockConflictAt::OpenReadOnly:
      if (refused.exclusive) {
        // A read-only open that found the journal of an interrupted write, which it must roll
        // back under the exclusive lock: other processes hold the file.
        return TimeSeriesError::invalid_parameter(
            head + "HDF5 could not take the exclusive lock under which this process must roll back the journal of "
                   "an interrupted write it found beside the file." + reported);
      }
      if (at == LockConflictAt::OpenUnknown) {
        // The file could not even be looked at: another process holds it locked for writing.
        return TimeSeriesError::invalid_parameter(
            head + "that process holds the exclusive lock of a writer, so this process could not open the file at "
                   "all." + reported);
      }
      return TimeSeriesError::invalid_parameter(
          head + "HDF5 could not take the shared lock a read-only store needs, as that process holds the exclusive "
                 "lock of a writer." + reported);
    case LockConflictAt::OpenWritable:
      return TimeSeriesError::invalid_parameter(head + "HDF5 could not take the exclusive lock a writable store "
                                                       "needs." + reported);
    case LockConflictAt::Replace:
      break;
  }
  return TimeSeriesError::invalid_parameter(head + "its exclusive lock could not be taken");
}

bool held_by_another_process(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);  // a named pipe must not block
  if (fd < 0) return false;
  const bool locked = ::flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
  ::close(fd);  // closing releases a lock this took
  return locked;
}

std::optional<LockRefusal> take_lock_refusal() { return std::exchange(t_lock_refused, std::nullopt); }

Result<ArrayFileLock> ArrayFileLock::take(const fs::path& file) {
  const std::string path = real_path(file.c_str());
  H5Lock lock;
  for (int attempt = 0;; ++attempt) {
    struct Fd {
      int fd;
      ~Fd() {
        if (fd >= 0) ::close(fd);
      }
    } fd{::open(path.c_str(), O_RDWR | O_CLOEXEC)};
    if (fd.fd < 0) return TimeSeriesError::io(std::error_code(errno, std::system_category()), "cannot open " + path);
    struct stat st {};
    if (::fstat(fd.fd, &st) != 0) {
      return TimeSeriesError::io(std::error_code(errno, std::system_category()), "cannot stat " + path);
    }
    const FileKey key{st.st_dev, st.st_ino};
    if (open_here().count(key) != 0 || held_by_me(key) != held_here().end()) {
      return TimeSeriesError::io_message("cannot lock " + path + ": it is open in this process");
    }
    if (::flock(fd.fd, LOCK_EX | LOCK_NB) != 0 && errno != ENOSYS) {
      return lock_conflict(file, LockConflictAt::Replace, {},
                           LockRefusal{LockRefusal::Why::Held, key.first, key.second, true});
    }
    if (!names_file(path, key)) {
      // Another process keeps renaming new files onto the name.
      if (attempt + 1 < kReplacedAttempts) continue;
      return lock_conflict(file, LockConflictAt::Replace, {}, LockRefusal{LockRefusal::Why::Replaced});
    }
    ArrayFileLock out;
    out.fd_ = std::exchange(fd.fd, -1);
    out.device_ = key.first;
    out.inode_ = key.second;
    out.path_ = path;
    out.serial_ = g_next_held++;
    held_here()[key] = Held{out.fd_, ::getpid(), out.serial_};
    remember_fd(out.fd_);
    return out;
  }
}

ArrayFileLock ArrayFileLock::adopt(int fd, LockSpare& spare) noexcept {
  H5Lock lock;
  ArrayFileLock out;
  const FileKey key = spare.entry.key();
  out.fd_ = fd;
  out.device_ = key.first;
  out.inode_ = key.second;
  out.path_ = std::move(spare.path);
  out.serial_ = g_next_held++;
  const Held entry{fd, ::getpid(), out.serial_};
  auto& held = held_here();
  if (auto it = held.find(key); it != held.end()) {
    // Another lock of this process holds the file, through the lock this descriptor shares
    // (an open shares a held lock, see drv_open): this one stands in its place now.
    it->second = entry;
  } else {
    spare.entry.mapped() = entry;
    held.insert(std::move(spare.entry));
  }
  remember_fd(fd);
  return out;
}

ArrayFileLock& ArrayFileLock::operator=(ArrayFileLock&& other) noexcept {
  if (this != &other) {
    release();
    fd_ = std::exchange(other.fd_, -1);
    serial_ = other.serial_;
    device_ = other.device_;
    inode_ = other.inode_;
    path_ = std::move(other.path_);
  }
  return *this;
}

void ArrayFileLock::release() noexcept {
  if (fd_ < 0) return;
  H5Lock lock;
  auto& held = held_here();
  auto it = held.find({device_, inode_});
  // The entry is another lock's when that one took this one's place (adopt).
  if (it != held.end() && it->second.serial == serial_) held.erase(it);
  forget_fd(fd_);
  ::close(fd_);  // releases the lock, unless an open of this process shares it
  fd_ = -1;
}

}  // namespace vellumar::storage::hdf5
