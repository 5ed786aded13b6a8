#include "store/files/side_files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <system_error>
#include <utility>

#include "metadata/open_files.h"
#include "metadata/sqlite.h"
#include "storage/hdf5/driver/journal_driver.h"
#include "store/files/file_ops.h"
#include "store/files/generation.h"
#include "store/files/paths.h"
#include "vellumar/text.h"
#include "never_destroyed.h"

namespace vellumar::store {
namespace fs = std::filesystem;

namespace {

constexpr size_t kTagLength = 16;

struct KindName {
  TempKind kind;
  std::string_view name;
};
constexpr KindName kKinds[] = {
    {TempKind::Create, "create"}, {TempKind::Persist, "persist"}, {TempKind::Copy, "copy"},
    {TempKind::Repack, "repack"}, {TempKind::Replaced, "replaced"},
};

std::string_view kind_name(TempKind kind) {
  for (const KindName& k : kKinds) {
    if (k.kind == kind) return k.name;
  }
  return "temporary";
}

bool is_tag(std::string_view s) {
  return s.size() == kTagLength && std::all_of(s.begin(), s.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

// The bytes of a database file that SQLite's file layer locks (its pending, reserved and shared
// bytes): every connection holds a read lock on the shared bytes from its first read, which comes
// before it opens the log, until it closes; the last connection's close holds all of them for
// writing while it removes the log and its index.
constexpr off_t kSqliteLockStart = 0x40000000;
constexpr off_t kSqliteLockLength = 2 + 510;

// How long folding an old catalogue's log waits for other connections: the busy timeout of the
// catalogue's own connections.
constexpr int kFoldBusyMs = 5000;

// A file as the system knows it: its device and inode.
using FileKey = std::pair<dev_t, ino_t>;

// The files among `files` on which this process holds a POSIX record lock, as the system lists
// the locks of each of this process's descriptors (/proc/self/fdinfo/<fd>: the POSIX locks set
// through that descriptor's open file description). Every POSIX lock of this process has one:
// closing any descriptor of a file would have dropped them all. Only this process's own
// descriptors are read, nothing of the machine's. Nothing when they cannot be read.
std::optional<std::set<FileKey>> files_locked_here(const std::set<FileKey>& files) noexcept {
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) return std::nullopt;
  const int own = ::dirfd(dir);
  std::optional<std::set<FileKey>> locked;
  // Running out of memory reading them tells nothing.
  try {
    locked.emplace();
    while (const struct dirent* e = ::readdir(dir)) {
      char* end = nullptr;
      const long fd = std::strtol(e->d_name, &end, 10);
      if (end == e->d_name || *end != '\0' || fd == own) continue;
      struct stat st {};
      if (::fstat(static_cast<int>(fd), &st) != 0) continue;  // closed meanwhile
      const FileKey key{st.st_dev, st.st_ino};
      if (files.count(key) == 0 || locked->count(key) != 0) continue;
      const std::string info = "/proc/self/fdinfo/" + std::string(e->d_name);
      const int in = ::open(info.c_str(), O_RDONLY | O_CLOEXEC);
      if (in < 0) {
        if (errno == ENOENT) continue;  // closed meanwhile
        locked.reset();
        break;
      }
      std::string text;
      char buf[4096];
      ssize_t n = 0;
      while ((n = ::read(in, buf, sizeof buf)) > 0) text.append(buf, static_cast<size_t>(n));
      ::close(in);
      if (n < 0) {
        locked.reset();
        break;
      }
      // A line per lock: "lock:\t1: POSIX  ADVISORY  READ <pid> <device>:<inode> <start> <end>".
      for (size_t at = text.find("lock:"); at != std::string::npos; at = text.find("lock:", at + 1)) {
        if (text.substr(at, text.find('\n', at) - at).find(" POSIX ") != std::string::npos) {
          locked->insert(key);
          break;
        }
      }
    }
  } catch (...) {
    locked.reset();
  }
  ::closedir(dir);
  return locked;
}

// The first of this process's descriptors of the file `id` that `take` takes (called with each in
// turn until it returns true); nothing when it took none, or they cannot be read.
template <typename Take>
std::optional<int> open_descriptor_of(const FileIdentity& id, Take take) {
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) return std::nullopt;
  std::optional<int> found;
  const int own = ::dirfd(dir);
  // Running out of memory in `take` leaves the folder closed.
  try {
    while (const struct dirent* e = ::readdir(dir)) {
      char* end = nullptr;
      const long fd = std::strtol(e->d_name, &end, 10);
      if (end == e->d_name || *end != '\0' || fd == own) continue;
      struct stat st {};
      if (::fstat(static_cast<int>(fd), &st) != 0 || st.st_dev != id.device || st.st_ino != id.inode) continue;
      if (take(static_cast<int>(fd))) {
        found = static_cast<int>(fd);
        break;
      }
    }
  } catch (...) {
    ::closedir(dir);
    throw;
  }
  ::closedir(dir);
  return found;
}

// A write lock over the whole file: the one lock that conflicts with every other of it.
struct flock whole_file_write_lock() {
  struct flock lock {};
  lock.l_type = F_WRLCK;
  lock.l_whence = SEEK_SET;
  lock.l_start = 0;
  lock.l_len = 0;
  return lock;
}

// Asking whether a file is locked opens it, and a process's POSIX record locks on a file (those
// SQLite takes) all go with the first close of any descriptor of it. A descriptor opened to look
// at a file that this process holds locked therefore stays open, kept here, one per file, and is
// reused by the next look at that file, until this process holds no lock of the file: a later
// look, or the close of a store (let_go), closes it then. A descriptor that looked at a file only
// other processes lock is closed at once.
// Which files this process holds locked is told by its own catalogue connections, counted per
// database file (metadata::open_by_a_connection_here): those of a catalogue, and of its log's
// index, are held by connections to that catalogue. Only where those cannot tell (a connection
// whose file is unknown), or where the look found a lock of this process that none of them
// holds (other code of the process using the file), are the process's descriptors read
// (files_locked_here), as they cost a look at each.
class LockLooks {
 public:
  // Whether any connection, of any process (this one included), holds a lock of any kind on the
  // file at `file`: false when there is no file; nothing when that cannot be told. Follows a
  // symbolic link only with `follow`. `owner`: the catalogue whose connections lock the file
  // (nothing when it is not known); with `is_catalog`, the file itself.
  // `holder`, where given, is set to the process id the system names for the lock found (0 when
  // it names none).
  std::optional<bool> locked(const fs::path& file, bool follow, bool is_catalog,
                             std::optional<metadata::DatabaseFile> owner, pid_t* holder = nullptr) {
    struct stat st {};
    if ((follow ? ::stat(file.c_str(), &st) : ::lstat(file.c_str(), &st)) != 0) {
      if (errno == ENOENT) return false;
      return std::nullopt;
    }
    if (!S_ISREG(st.st_mode)) return std::nullopt;
    const std::lock_guard<std::mutex> guard(mutex_);
    int fd = -1;
    if (auto kept = kept_.find({st.st_dev, st.st_ino}); kept != kept_.end()) {
      fd = kept->second.fd;
      kept_.erase(kept);
    } else {
      fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | (follow ? 0 : O_NOFOLLOW));
      if (fd < 0) return errno == ENOENT ? std::optional<bool>(false) : std::nullopt;
      const FileKey named{st.st_dev, st.st_ino};
      if (::fstat(fd, &st) != 0) {
        // Kept under the identity its name had: what the descriptor is cannot be asked.
        kept_.emplace(named, Kept{fd, std::nullopt, true});
        return std::nullopt;
      }
    }
    const FileKey key{st.st_dev, st.st_ino};
    if (is_catalog) owner = metadata::DatabaseFile{st.st_dev, st.st_ino};
    // Open file description locks see every lock of the file, this process's own included; a
    // write lock over the whole file is what would conflict with any of them.
    struct flock probe = whole_file_write_lock();
    if (::fcntl(fd, F_OFD_GETLK, &probe) != 0) {
      keep_unless_unlocked_here(fd, key, Kept{fd, owner, true});
      return std::nullopt;
    }
    if (probe.l_type != F_UNLCK) {
      if (holder != nullptr) *holder = probe.l_pid > 0 ? probe.l_pid : 0;
      keep_unless_unlocked_here(fd, key, Kept{fd, owner, false});
      return true;
    }
    ::close(fd);
    return false;
  }

  // A descriptor of the catalogue at `cat` (followed through a symbolic link, as SQLite opens it)
  // that holds a write lock on SQLite's lock bytes of it (kSqliteLockStart, kSqliteLockLength),
  // taken without waiting through an open file description of its own, so that it conflicts with
  // the locks of every connection, this process's own included: the lock SQLite's last connection
  // takes before it removes the log and its index. The descriptor is closed with the lock still
  // held, so that no lock of this process can be on those bytes when its close drops them. Nothing
  // when the lock is held elsewhere (the descriptor then stays as a look's does, should this
  // process hold a lock of the file), when this process has a descriptor of the file kept, or when
  // it may not open the file for writing.
  std::optional<int> take_catalog_write_lock(const fs::path& cat) {
    struct stat st {};
    if (::stat(cat.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    const std::lock_guard<std::mutex> guard(mutex_);
    // A kept descriptor is there because this process held the file locked.
    if (kept_.count({st.st_dev, st.st_ino}) != 0) return std::nullopt;
    const int fd = ::open(cat.c_str(), O_RDWR | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return std::nullopt;
    if (::fstat(fd, &st) != 0) {
      kept_.emplace(FileKey{st.st_dev, st.st_ino}, Kept{fd, std::nullopt, true});
      return std::nullopt;
    }
    const FileKey key{st.st_dev, st.st_ino};
    struct flock lock {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    lock.l_start = kSqliteLockStart;
    lock.l_len = kSqliteLockLength;
    if (::fcntl(fd, F_OFD_SETLK, &lock) == 0) return fd;
    keep_unless_unlocked_here(fd, key, Kept{fd, metadata::DatabaseFile{st.st_dev, st.st_ino}, false});
    return std::nullopt;
  }

  // Removes the log's index beside the catalogue `cat` where it is a regular file of this
  // process's user that no connection has open: under a write lock over the whole file, taken
  // without waiting through an open file description of its own, which conflicts with the lock
  // every connection holds on it while it has it mapped and keeps one that comes meanwhile from
  // using it, and only while the name still leads to the file locked. The descriptor is closed
  // with the lock held, as take_catalog_write_lock's is; it stays as a look's does where the lock
  // is held elsewhere. Nothing when this process has a descriptor of the file kept.
  void remove_own_index(const fs::path& cat) {
    const fs::path shm = append_to_file_name(cat, "-shm");
    struct stat named {};
    if (::lstat(shm.c_str(), &named) != 0 || !S_ISREG(named.st_mode) || named.st_uid != ::geteuid()) return;
    std::optional<metadata::DatabaseFile> owner;
    if (struct stat st {}; ::stat(cat.c_str(), &st) == 0) owner = metadata::DatabaseFile{st.st_dev, st.st_ino};
    const std::lock_guard<std::mutex> guard(mutex_);
    const FileKey key{named.st_dev, named.st_ino};
    if (kept_.count(key) != 0) return;
    const int fd = ::open(shm.c_str(), O_RDWR | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW);
    if (fd < 0) return;
    struct stat held {};
    if (::fstat(fd, &held) != 0 || held.st_dev != named.st_dev || held.st_ino != named.st_ino) {
      keep_unless_unlocked_here(fd, key, Kept{fd, owner, true});
      return;
    }
    const struct flock lock = whole_file_write_lock();
    if (::fcntl(fd, F_OFD_SETLK, &lock) != 0) {
      keep_unless_unlocked_here(fd, key, Kept{fd, owner, false});
      return;
    }
    if (::lstat(shm.c_str(), &named) == 0 && named.st_dev == held.st_dev && named.st_ino == held.st_ino) {
      (void)::unlink(shm.c_str());
    }
    ::close(fd);  // with the lock held
  }

  // Keeps a duplicate of the descriptor `fd` of a catalogue, which this process may no longer open
  // itself, for the looks at that file, as a look's own descriptor is kept (the duplicate shares
  // the descriptor's open file description, through which a look sees every lock of the file).
  // Nothing where a descriptor of the file is kept already: closing a second one could drop the
  // locks of this process.
  void keep_duplicate(int fd) {
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return;
    const FileKey key{st.st_dev, st.st_ino};
    const std::lock_guard<std::mutex> guard(mutex_);
    if (kept_.count(key) != 0) return;
    const auto at = kept_.emplace(key, Kept{-1, metadata::DatabaseFile{st.st_dev, st.st_ino}, false});
    at->second.fd = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (at->second.fd < 0) kept_.erase(at);
  }

  // Closes every kept descriptor of a file that this process no longer holds locked.
  void let_go() noexcept {
    const std::lock_guard<std::mutex> guard(mutex_);
    if (kept_.empty()) return;
    std::set<FileKey> ask;
    try {
      for (auto it = kept_.begin(); it != kept_.end();) {
        switch (held_here(it->second)) {
          case Held::No:
            ::close(it->second.fd);
            it = kept_.erase(it);
            continue;
          case Held::Unknown:
            ask.insert(it->first);
            break;
          case Held::Yes:
            break;
        }
        ++it;
      }
    } catch (...) {
      // Out of memory listing them: they stay until the next close.
      return;
    }
    if (ask.empty()) return;
    std::optional<std::set<FileKey>> locked;
    try {
      locked = files_locked_here(ask);
    } catch (...) {
    }
    if (!locked) return;
    for (const FileKey& key : ask) {
      if (locked->count(key) != 0) continue;
      const auto [from, to] = kept_.equal_range(key);
      for (auto it = from; it != to; ++it) ::close(it->second.fd);
      kept_.erase(from, to);
    }
  }

 private:
  struct Kept {
    int fd = -1;
    // The catalogue whose connections lock the file; nothing when it is not known.
    std::optional<metadata::DatabaseFile> owner;
    // Whether only the system's list of this process's locks tells when to let go.
    bool ask_system = false;
  };
  enum class Held { No, Yes, Unknown };

  // Whether this process holds a lock of the file `kept` is for, as its connections tell. Where
  // none of them has the file, a look through the kept descriptor that finds a lock of this
  // process (other code of it using the file) leaves it to the system's list.
  static Held held_here(Kept& kept) noexcept {
    if (kept.ask_system || !kept.owner) return Held::Unknown;
    const std::optional<bool> open = metadata::open_by_a_connection_here(*kept.owner);
    if (!open) return Held::Unknown;
    if (*open) return Held::Yes;
    if (own_lock_seen(kept.fd)) {
      kept.ask_system = true;
      return Held::Unknown;
    }
    return Held::No;
  }

  // Whether the lock a look through `fd` finds first is one of this process's.
  static bool own_lock_seen(int fd) noexcept {
    struct flock probe {};
    probe.l_type = F_WRLCK;
    probe.l_whence = SEEK_SET;
    if (::fcntl(fd, F_OFD_GETLK, &probe) != 0) return true;
    return probe.l_type != F_UNLCK && probe.l_pid == ::getpid();
  }

  // Keeps `fd`, a descriptor of the file `key`, unless this process holds no lock of that file,
  // which closing it could drop. REQUIRES: mutex_ held.
  void keep_unless_unlocked_here(int fd, const FileKey& key, Kept kept) {
    kept.fd = fd;
    const Held held = held_here(kept);
    if (held == Held::No) {
      ::close(fd);
      return;
    }
    if (held == Held::Unknown) {
      std::optional<std::set<FileKey>> locked;
      try {
        locked = files_locked_here({key});
      } catch (...) {
        // Out of memory: kept, as when it cannot be told.
      }
      if (locked && locked->empty()) {
        ::close(fd);
        return;
      }
    }
    kept_.emplace(key, kept);
  }

  std::mutex mutex_;
  // One descriptor per file, but for one opened while another look kept one.
  std::multimap<FileKey, Kept> kept_;
};

LockLooks& lock_looks() {
  static NeverDestroyed<LockLooks> looks;  // a close at exit may still look
  return *looks;
}

// Whether a connection of any process (this one included) uses the catalogue `cat`: every
// connection holds a lock on the catalogue from its first read until it closes (in
// write-ahead-log mode, a read lock on SQLite's shared bytes), and one on the log's index while it
// has the index mapped. Only these two files are asked, never a table of the machine's locks.
// Nothing when it cannot be told. `holder`, where given, is set to the process id the system
// names for the lock found (0 when it names none).
std::optional<bool> catalog_locked(const fs::path& cat, pid_t* holder = nullptr) {
  // The index's locks are held by connections to the catalogue.
  std::optional<metadata::DatabaseFile> owner;
  if (struct stat st {}; ::stat(cat.c_str(), &st) == 0) owner = metadata::DatabaseFile{st.st_dev, st.st_ino};
  std::optional<bool> found = false;
  for (const auto& [file, follow] : {std::pair{cat, true}, std::pair{append_to_file_name(cat, "-shm"), false}}) {
    const std::optional<bool> locked = lock_looks().locked(file, follow, follow, owner, holder);
    if (locked && *locked) return true;
    if (!locked) found = std::nullopt;
  }
  return found;
}

// catalog_locked, true when it cannot be told.
bool catalog_in_use(const fs::path& cat) { return catalog_locked(cat).value_or(true); }

// The log beside a catalogue: its size, or nothing when there is none or it is no regular file.
std::optional<uint64_t> log_size(const fs::path& wal) {
  struct stat st {};
  if (::lstat(wal.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return static_cast<uint64_t>(st.st_size);
}

// Lets SQLite fold the log of the catalogue `cat` into it and remove the log and its index, as
// the last connection's close does: a writable connection reads the header and closes. SQLite
// does so only when it takes the catalogue's exclusive lock, so never while another connection
// uses it. Two processes that close at once can each keep the other from it: a look at the locks
// after the close tells whether it is worth another try. Failures leave the files.
void fold_through_last_connection(const fs::path& cat) {
  Result<std::string> name = metadata::file_name_for_path(cat);
  if (!name.ok()) return;
  const fs::path wal = append_to_file_name(cat, "-wal");
  for (int attempt = 0; attempt < 3; ++attempt) {
    {
      // No SQLITE_OPEN_CREATE: a catalogue that vanished must not come back empty.
      Result<metadata::Connection> conn =
          metadata::Connection::open(*name, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX);
      if (!conn.ok()) return;
      const Result<bool> read_only = conn->is_read_only("main");
      if (!read_only.ok() || *read_only) return;
      // A read of the header alone opens the log; the close that follows folds it.
      if (!conn->execute_batch("PRAGMA schema_version;").ok()) return;
    }
    if (!log_size(wal) || catalog_in_use(cat)) return;
  }
}

// Removes the empty log beside the catalogue `cat`, which nobody uses, and its index, without a
// connection, so that it takes no room on the disk: under the lock SQLite's last connection takes
// to do the same (take_catalog_write_lock), which keeps every connection from opening the log
// meanwhile, and only while the name still leads to the file locked and the log is still the
// empty one looked at. A log that holds rows stays for the next connection that may write the
// catalogue. Failures leave the files.
void remove_empty_log_under_catalog_lock(const fs::path& cat) {
  const fs::path wal = append_to_file_name(cat, "-wal");
  const std::optional<int> fd = lock_looks().take_catalog_write_lock(cat);
  if (!fd) return;
  struct stat locked {}, named {}, log {};
  if (::fstat(*fd, &locked) == 0 && ::stat(cat.c_str(), &named) == 0 && locked.st_dev == named.st_dev &&
      locked.st_ino == named.st_ino && ::lstat(wal.c_str(), &log) == 0 && S_ISREG(log.st_mode) && log.st_size == 0) {
    (void)::unlink(wal.c_str());
    (void)::unlink(append_to_file_name(cat, "-shm").c_str());
  }
  ::close(*fd);  // with the lock held (see take_catalog_write_lock)
}

// Whether this process may write the file `file` (as the system decides for its effective ids).
bool may_write(const fs::path& file) { return ::faccessat(AT_FDCWD, file.c_str(), W_OK, AT_EACCESS) == 0; }

// An index beside no log, which a connection leaves that found the log removed under it (by the
// last connection of another process, as it closed) and made its index anew: without a log it
// holds nothing. It goes as an empty log goes (below), once nobody uses the catalogue.
void remove_lone_index(const fs::path& cat) {
  const fs::path shm = append_to_file_name(cat, "-shm");
  struct stat st {};
  if (::lstat(shm.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || catalog_in_use(cat)) return;
  const fs::path wal = append_to_file_name(cat, "-wal");
  if (::lstat(wal.c_str(), &st) == 0 || errno != ENOENT) return;
  (void)::unlink(shm.c_str());
}

void remove_idle_side_files(const fs::path& cat, bool writers_locked_out) {
  const fs::path wal = append_to_file_name(cat, "-wal");
  const std::optional<uint64_t> size = log_size(wal);
  if (!refuse_irregular_catalog_files(cat).ok()) return;
  if (!size) {
    if (writers_locked_out) remove_lone_index(cat);
    return;
  }
  // The last connection to close removes them; this is not it.
  if (catalog_in_use(cat)) return;
  if (*size != 0 || !writers_locked_out) {
    // Rows in the log go into the catalogue, and a writer may come while nothing locks it out:
    // SQLite decides, under its own lock, where this process may write the catalogue. Where it
    // may not, rows stay in the log for the next connection that may (every open reads them).
    if (may_write(cat)) {
      fold_through_last_connection(cat);
      // Where that connection could not read the catalogue (on a full disk SQLite cannot build
      // the log's index), an empty log that nobody uses still goes, without one.
      if (log_size(wal) == std::optional<uint64_t>(0) && !catalog_in_use(cat)) remove_empty_log_under_catalog_lock(cat);
      return;
    }
    if (*size != 0) {
      // An index of this user's beside rows it may not fold: its reader made it where the log had
      // none. The owner's writers could not write it, and in a folder of mode 1777 nor remove it;
      // the log's next connection builds one again from the log.
      lock_looks().remove_own_index(cat);
      return;
    }
  }
  // An empty log that nobody uses: removing it and its index writes nothing. Only a writer that
  // takes no lock of the store's array file (another program; every store takes it first) could
  // begin to use them unseen between the look and the removal.
  if (log_size(wal) != std::optional<uint64_t>(0)) return;
  (void)::unlink(wal.c_str());
  (void)::unlink(append_to_file_name(cat, "-shm").c_str());
}

const char* file_type_name(mode_t mode) {
  if (S_ISDIR(mode)) return "a directory";
  if (S_ISFIFO(mode)) return "a named pipe";
  if (S_ISLNK(mode)) return "a symbolic link";
  if (S_ISSOCK(mode)) return "a socket";
  if (S_ISCHR(mode) || S_ISBLK(mode)) return "a device";
  return "not a regular file";
}

constexpr std::string_view kCatalogSuffix = ".sqlite";
// The longest name a library gives a side file of a file it writes: HDF5's journal of an array
// file, SQLite's rollback journal of a catalogue (SQLite refuses to open a database whose path
// leaves no room for it).
constexpr std::string_view kLongestSideSuffix = "-journal";

bool has_side_files(TempKind kind) { return kind != TempKind::Replaced; }

// How many bytes a longest name adds to the name of the file it is made beside, and its form
// ("<name>.sqlite.create-<tag>-journal").
struct LongestName {
  size_t added = 0;
  std::string form;
};

// The longest name made beside a file for the kinds `kinds`, after `lead` (".sqlite" for the
// catalogue measured from the array file's name).
void longest_of(unsigned kinds, std::string_view lead, LongestName& longest) {
  for (const KindName& k : kKinds) {
    if ((kinds & made_kind(k.kind)) == 0) continue;
    std::string form = "<name>" + std::string(lead) + "." + std::string(k.name) + "-<tag>";
    size_t added = lead.size() + 1 + k.name.size() + 1 + kTagLength;
    if (has_side_files(k.kind)) {
      form += kLongestSideSuffix;
      added += kLongestSideSuffix.size();
    }
    if (added > longest.added) longest = LongestName{added, std::move(form)};
  }
}

// The longest staged catalogue a call makes, with room for its side files, after `lead`: SQLite
// opens it by its full path.
LongestName longest_staged_catalog(unsigned kinds, std::string_view lead) {
  unsigned staged = 0;
  for (const KindName& k : kKinds) {
    if (is_staged_catalog_kind(k.kind)) staged |= made_kind(k.kind);
  }
  LongestName longest;
  longest_of(kinds & staged, lead, longest);
  return longest;
}

// The absolute path of `file` as the system resolves it: the real path of its folder, when it can
// be resolved, and the file's own name.
std::string resolved_absolute(const fs::path& file) {
  std::error_code ec;
  const fs::path dir = fs::canonical(parent_dir(file), ec);
  if (!ec) return (dir / file.filename()).native();
  const fs::path absolute = fs::absolute(file, ec);
  return ec ? file.native() : absolute.native();
}

// The longest name `made` makes beside the store's files that `beside` says.
LongestName longest_name_made(const NamesMade& made, NamesBeside beside) {
  LongestName longest;
  if (beside == NamesBeside::Catalog) {
    longest_of(made.beside_catalog, "", longest);
  } else {
    longest_of(made.beside_array, "", longest);
    if (beside == NamesBeside::Pair) longest_of(made.beside_catalog, kCatalogSuffix, longest);
  }
  return longest;
}

// The longest names that check_name_room measures for a call: the longest name and the longest
// staged catalogue (with its side files) beside the files measured, each with the start of the
// sentence that says who makes it. Where the call leaves a store at the path, the names of the
// store's later saves count too, and are named as theirs where they are the longer.
struct NamesMeasured {
  LongestName longest;
  std::string makes;
  LongestName staged;
  std::string stages;
};

NamesMeasured measure_names(const NamesMade& made, NamesBeside beside) {
  const std::string_view lead = beside == NamesBeside::Catalog ? std::string_view() : kCatalogSuffix;
  const unsigned catalogs = beside == NamesBeside::ArrayFile ? 0 : made.beside_catalog;
  const std::string call = made.call;
  NamesMeasured measured{longest_name_made(made, beside), call + " makes files beside it whose names are up to ",
                         longest_staged_catalog(catalogs, lead), "it makes a catalog beside it"};
  if (!made.makes_store) return measured;
  const NamesMade& later = kNamesOfSavesOfStore;
  const std::string saved = call + " leaves a store there, and " + later.call;
  LongestName longest = longest_name_made(later, beside);
  if (longest.added > measured.longest.added) {
    measured.longest = std::move(longest);
    measured.makes = saved + " makes files beside it whose names are up to ";
  }
  LongestName staged =
      longest_staged_catalog(beside == NamesBeside::ArrayFile ? 0 : later.beside_catalog, lead);
  if (staged.added > measured.staged.added) {
    measured.staged = std::move(staged);
    measured.stages = "it leaves a store there, and " + std::string(later.call) + " makes a catalog beside it";
  }
  return measured;
}

}  // namespace

Status check_name_room(const fs::path& path, const fs::path& file, NamesBeside beside, const NamesMade& made) {
  const NamesMeasured names = measure_names(made, beside);
  const LongestName& longest = names.longest;
  if (longest.added == 0) return {};
  const LongestName& staged = names.staged;
  const size_t added = longest.added;
  const bool is_catalog = beside == NamesBeside::Catalog;
  const std::string name = file.filename().native();
  const long name_max = ::pathconf(parent_dir(file).c_str(), _PC_NAME_MAX);
  const size_t longest_file_name = name_max > 0 ? static_cast<size_t>(name_max) : NAME_MAX;
  const std::string shown_path = lossy_utf8(path.native());
  // The file measured, where it is not the caller's path: a catalogue, or a file a link leads to.
  const std::string measured =
      file == path ? shown_path : lossy_utf8(file.native()) + " (the " + (is_catalog ? "catalog" : "HDF5 file") +
                                      " of " + shown_path + ")";
  const std::string what = is_catalog ? "catalog" : "file";
  const std::string& makes = names.makes;
  if (name.size() + added > longest_file_name) {
    return TimeSeriesError::invalid_parameter(
        "the file name of " + measured + " is " + std::to_string(name.size()) + " bytes long, but a store's " +
        what + " name may have at most " + std::to_string(longest_file_name - added) + " bytes there: " + makes +
        std::to_string(added) + " bytes longer (" + longest.form + "), and its folder allows names of up to " +
        std::to_string(longest_file_name) + " bytes. Choose a shorter name");
  }
  const size_t length = resolved_absolute(file).size();
  if (length + added > PATH_MAX - 1) {
    return TimeSeriesError::invalid_parameter(
        "the path of " + measured + " is " + std::to_string(length) + " bytes long as an absolute path, but a " +
        "store's " + what + " path may have at most " + std::to_string(PATH_MAX - 1 - added) + " bytes: " + makes +
        std::to_string(added) + " bytes longer (" + longest.form + "), and the system allows paths of up to " +
        std::to_string(PATH_MAX - 1) + " bytes. Choose a shorter path");
  }
  // SQLite opens a staged catalogue by its full path and refuses one that leaves no room for its
  // side files within what its file layer allows (512 bytes on Unix).
  const sqlite3_vfs* vfs = staged.added > 0 ? sqlite3_vfs_find(nullptr) : nullptr;
  if (vfs != nullptr && vfs->mxPathname > 0 && length + staged.added > static_cast<size_t>(vfs->mxPathname)) {
    const size_t longest_path = static_cast<size_t>(vfs->mxPathname) - staged.added;
    return TimeSeriesError::invalid_parameter(
        "the path of " + measured + " is " + std::to_string(length) + " bytes long as an absolute path, but a " +
        "store's " + what + " path may have at most " + std::to_string(longest_path) + " bytes for " + made.call +
        ": " + names.stages + " whose path, with the side files SQLite gives it, is up to " +
        std::to_string(staged.added) + " bytes longer (" + staged.form + "), and SQLite opens files by paths of "
        "up to " + std::to_string(vfs->mxPathname) + " bytes. Choose a shorter path");
  }
  return {};
}

fs::path catalog_path(const fs::path& path) { return append_to_file_name(path, kCatalogSuffix); }

fs::path temporary_name(const fs::path& file, TempKind kind, std::string_view tag) {
  std::string suffix = ".";
  suffix.append(kind_name(kind)).append("-").append(tag);
  return append_to_file_name(file, suffix);
}

std::optional<Temporary> temporary_of(std::string_view name, std::string_view base) {
  if (name.size() <= base.size() + 1 || name.substr(0, base.size()) != base || name[base.size()] != '.') {
    return std::nullopt;
  }
  name.remove_prefix(base.size() + 1);
  for (const KindName& k : kKinds) {
    if (name.size() <= k.name.size() || name.substr(0, k.name.size()) != k.name || name[k.name.size()] != '-') {
      continue;
    }
    name.remove_prefix(k.name.size() + 1);
    if (name.size() < kTagLength || !is_tag(name.substr(0, kTagLength))) return std::nullopt;
    const std::string_view tag = name.substr(0, kTagLength);
    name.remove_prefix(kTagLength);
    if (!name.empty() && name != "-wal" && name != "-shm" && name != "-journal") return std::nullopt;
    return Temporary{k.kind, tag, name};
  }
  return std::nullopt;
}

bool is_staged_catalog_kind(TempKind kind) {
  return kind == TempKind::Create || kind == TempKind::Persist || kind == TempKind::Copy;
}

Status refuse_irregular_file(const fs::path& file, bool follow, std::string_view what) {
  struct stat st {};
  if ((follow ? ::stat(file.c_str(), &st) : ::lstat(file.c_str(), &st)) != 0) return {};
  if (S_ISREG(st.st_mode)) return {};
  // The text says what is wrong; the system's text of the errno it stands for would not.
  return TimeSeriesError::io_message(
      std::string(what) + " " + lossy_utf8(file.native()) + " is " + file_type_name(st.st_mode) +
          ", not a regular file",
      S_ISDIR(st.st_mode) ? EISDIR : EINVAL);
}

Status refuse_irregular_catalog_files(const fs::path& cat) {
  VELLUMAR_RETURN_IF_ERROR(refuse_irregular_file(cat, true, "the catalog"));
  for (const char* suffix : kCatalogSideSuffixes) {
    const fs::path side = append_to_file_name(cat, suffix);
    struct stat st {};
    if (::lstat(side.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
      // SQLite opens its side files only under their own names, never through a link.
      return TimeSeriesError::io_message("the catalog's side file " + lossy_utf8(side.native()) +
                                             " is a symbolic link, which SQLite does not follow there; remove the "
                                             "link (SQLite makes the file itself when it needs one)",
                                         ELOOP);
    }
    VELLUMAR_RETURN_IF_ERROR(refuse_irregular_file(side, false, "the catalog's side file"));
  }
  return {};
}

Status refuse_dangling_link(const fs::path& file, std::string_view what) {
  struct stat st {};
  if (::lstat(file.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return {};
  if (::stat(file.c_str(), &st) == 0 || errno != ENOENT) return {};
  std::error_code ec;
  const fs::path target = fs::read_symlink(file, ec);
  return TimeSeriesError::io(std::error_code(ENOENT, std::system_category()),
                             std::string(what) + " " + lossy_utf8(file.native()) + " is a symbolic link to " +
                                 (ec ? std::string("a file") : lossy_utf8(target.native())) +
                                 ", which does not exist; remove the link, or name the file itself");
}

std::optional<fs::path> name_of_open_file(const FileIdentity& id) {
  std::optional<fs::path> found;
  (void)open_descriptor_of(id, [&](int fd) {
    char name[PATH_MAX];
    const std::string link = "/proc/self/fd/" + std::to_string(fd);
    const ssize_t n = ::readlink(link.c_str(), name, sizeof name);
    if (n <= 0 || static_cast<size_t>(n) >= sizeof name || name[0] != '/') return false;
    const std::string_view text(name, static_cast<size_t>(n));
    constexpr std::string_view kDeleted = " (deleted)";
    if (text.size() > kDeleted.size() && text.substr(text.size() - kDeleted.size()) == kDeleted) return false;
    found = fs::path(std::string(text));
    return true;
  });
  return found;
}

namespace {

// Moves `file` (when it is still `id`) to `beside`, else to a name of its own next to where it is;
// where it is afterwards.
fs::path move_side_file(const fs::path& file, const std::optional<FileIdentity>& id,
                        const std::optional<fs::path>& beside) {
  if (!id || entry_identity(file) != id) return file;
  FileOps& ops = system_file_ops();
  if (beside && ops.rename(file, *beside, false).ok()) return *beside;
  const fs::path own = append_to_file_name(file, ".moved-" + temp_tag());
  return ops.rename(file, own, false).ok() ? own : file;
}

}  // namespace

fs::path move_log_after_catalog(const fs::path& log, const std::optional<FileIdentity>& log_id,
                                const fs::path& index, const std::optional<FileIdentity>& index_id,
                                const std::optional<fs::path>& cat_now) {
  auto beside = [&](const char* suffix) {
    return cat_now ? std::optional<fs::path>(append_to_file_name(*cat_now, suffix)) : std::nullopt;
  };
  const std::optional<fs::path> log_beside = beside("-wal");
  const fs::path log_now = move_side_file(log, log_id, log_beside);
  // The index goes where its log went: beside the catalogue, or a name of its own.
  (void)move_side_file(index, index_id, log_now == log_beside ? beside("-shm") : std::nullopt);
  (void)sync_parent_dir(log);
  if (log_now != log) (void)sync_parent_dir(log_now);
  return log_now;
}

namespace {

// How many names of the catalogue file `st` describes (at `cat`) are the store's own temporaries
// beside it, in the folder of the file itself (a symbolic link at the name leads there).
nlink_t own_temporary_names(const fs::path& cat, const struct stat& st) {
  std::error_code ec;
  const fs::path real = fs::canonical(cat, ec);
  if (ec) return 0;
  const std::string base = real.filename().native();
  nlink_t own = 0;
  for (fs::directory_iterator it(parent_dir(real), ec), end; !ec && it != end; it.increment(ec)) {
    if (!temporary_of(it->path().filename().native(), base)) continue;
    struct stat t {};
    if (::lstat(it->path().c_str(), &t) == 0 && t.st_dev == st.st_dev && t.st_ino == st.st_ino) ++own;
  }
  return own;
}

// How often the folder is read again when a name of the catalogue came (or came and went) while it
// was read. No store makes one; a name that went is read again at no cost, since the names only
// run out.
constexpr int kNamesMadeMeanwhile = 64;

}  // namespace

Status refuse_linked_catalog(const fs::path& cat) {
  struct stat st {};
  if (::stat(cat.c_str(), &st) != 0 || st.st_nlink <= 1) return {};
  // The names counted out are those the count holds: the folder is read again while the count of
  // names (or the file's change time, which a new name or a removed one sets) changed during the
  // read. A count that keeps changing otherwise than by names going is refused.
  nlink_t others = st.st_nlink - 1;
  for (int made = 0; made < kNamesMadeMeanwhile;) {
    const nlink_t own = own_temporary_names(cat, st);
    struct stat again {};
    if (::stat(cat.c_str(), &again) != 0 || again.st_nlink <= 1) return {};
    const bool same_file = again.st_dev == st.st_dev && again.st_ino == st.st_ino;
    if (same_file && again.st_nlink == st.st_nlink && again.st_ctim.tv_sec == st.st_ctim.tv_sec &&
        again.st_ctim.tv_nsec == st.st_ctim.tv_nsec) {
      others = again.st_nlink - 1 - std::min(own, again.st_nlink - 1);
      break;
    }
    if (!same_file || again.st_nlink >= st.st_nlink) ++made;
    st = again;
    others = st.st_nlink - 1;
  }
  if (others == 0) return {};
  const std::string shown = lossy_utf8(cat.native());
  return TimeSeriesError::io_message(
      "the catalog " + shown + " has " + std::to_string(st.st_nlink) +
          " names (hard links), and a store opens its catalog for writing only under a name of its own: a store "
          "beside another of those names would write the same catalog from another process through a log of its "
          "own, and the two logs would damage it. Open the store read-only, or give the catalog a name of its own "
          "by copying it over itself while no store has it open (cp " + shown + " " + shown + ".copy && mv " +
          shown + ".copy " + shown + ")",
      EMLINK);
}

namespace {

// The log or index beside the catalogue `cat` that this process may not write, if any.
std::optional<fs::path> side_file_not_writable(const fs::path& cat) {
  for (const char* suffix : {"-wal", "-shm"}) {
    fs::path side = append_to_file_name(cat, suffix);
    struct stat st {};
    if (::lstat(side.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    if (::faccessat(AT_FDCWD, side.c_str(), W_OK, AT_EACCESS) != 0) return side;
  }
  return std::nullopt;
}

}  // namespace

Status refuse_side_files_of_another_user(const fs::path& cat) {
  if (!side_file_not_writable(cat)) return {};
  remove_idle_catalog_side_files(cat, true);
  const std::optional<fs::path> side = side_file_not_writable(cat);
  if (!side) return {};
  struct stat st {};
  const std::string owner = ::lstat(side->c_str(), &st) == 0 ? "user " + std::to_string(st.st_uid) : "another user";
  const std::string shown = lossy_utf8(side->native());
  // A connection that holds the catalogue's locks uses the file, and its last one to close
  // removes it: the lock conflict, after which the caller may try again.
  pid_t holder = 0;
  const std::optional<bool> locked = catalog_locked(cat, &holder);
  if (locked == std::optional<bool>(true)) {
    return lock_conflict(lossy_utf8(cat.native()),
                         "a connection of " + (holder > 0 ? "process " + std::to_string(holder) : std::string("it")) +
                             " holds the catalog's locks, and the side file " + shown + " beside it, which belongs to " +
                             owner + " and which this process may not write, is in use until " + owner +
                             "'s last connection to the catalog closes and removes it");
  }
  // Nobody uses the file: the program of that user that made it has closed (SQLite leaves it
  // where a connection that may not fold the log closes), and nothing will remove it.
  struct stat folder {};
  const fs::path dir = side->parent_path().empty() ? fs::path(".") : side->parent_path();
  const bool folder_known = ::stat(dir.c_str(), &folder) == 0;
  const std::string folder_owner = folder_known ? "user " + std::to_string(folder.st_uid) : "its owner";
  const std::string who =
      folder_known && (folder.st_mode & S_ISVTX) == 0
          ? "a user who may write its folder " + lossy_utf8(dir.native()) + " (owned by " + folder_owner +
                ") or the superuser"
          : owner + ", the owner of its folder " + lossy_utf8(dir.native()) + " (" + folder_owner +
                ", a folder of mode 1777 lets nobody else remove another user's file) or the superuser";
  return metadata::sqlite_error(
      SQLITE_READONLY,
      "attempt to write a readonly database: its side file " + shown + " belongs to " + owner +
          ", and this process may not write it, so it cannot write the catalog. " +
          (locked ? std::string("No connection holds it") : std::string("No connection was seen holding it")) +
          ": the program of " + owner + " that made it has closed, and SQLite leaves such a file behind where it "
          "cannot fold the log as it closes, so waiting does not help. This process may not remove it either; " +
          who + " may. Once " + shown + " is removed, open the store for writing again",
      cat.native());
}

void let_go_of_lock_looks() noexcept { lock_looks().let_go(); }

void keep_catalog_descriptor_for_looks(const fs::path& cat) noexcept {
  try {
    const fs::path file = metadata::name_of_side_files(cat);
    if (::faccessat(AT_FDCWD, file.c_str(), R_OK, AT_EACCESS) == 0 || errno != EACCES) return;
    struct stat st {};
    if (::stat(file.c_str(), &st) != 0) return;
    (void)open_descriptor_of(FileIdentity{st.st_dev, st.st_ino}, [](int fd) {
      lock_looks().keep_duplicate(fd);
      return true;
    });
  } catch (...) {
    // Out of memory naming the file: the close's look cannot tell, and the side files stay.
  }
}

void remove_idle_catalog_side_files(const fs::path& cat, bool writers_locked_out) noexcept {
  // Called from destructors: running out of memory leaves the files, as any other failure does.
  try {
    // SQLite names the side files after the file a symbolic link at the name leads to, and that
    // file may be another store's catalogue, whose writers the caller's array file does not keep
    // out: there SQLite's own lock decides, as where no writer is locked out.
    struct stat st {};
    const bool linked = ::lstat(cat.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
    remove_idle_side_files(metadata::name_of_side_files(cat), writers_locked_out && !linked);
  } catch (...) {
  }
}

void remove_catalog_files(FileOps& ops, const fs::path& file) {
  for (const char* suffix : kCatalogSideSuffixes) (void)ops.remove(append_to_file_name(file, suffix));
  (void)ops.remove(file);
}

void remove_array_files(FileOps& ops, const fs::path& file) {
  (void)ops.remove(storage::hdf5::journal_path(file));
  (void)ops.remove(file);
}

Result<CatalogSideFiles> catalog_side_files(const fs::path& cat, std::string_view what) {
  CatalogSideFiles found;
  for (const char* suffix : kCatalogSideSuffixes) {
    const fs::path file = append_to_file_name(cat, suffix);
    struct stat st {};
    if (::lstat(file.c_str(), &st) != 0) {
      if (errno == ENOENT) continue;
      return TimeSeriesError::io(std::error_code(errno, std::system_category()),
                                 std::string(what) + " " + lossy_utf8(file.native()) + ": cannot read its size");
    }
    VELLUMAR_RETURN_IF_ERROR(refuse_irregular_file(file, false, what));
    const std::string_view side(suffix);
    if (side == "-wal") found.log = static_cast<uint64_t>(st.st_size);
    if (side == "-journal") found.journal = static_cast<uint64_t>(st.st_size);
  }
  return found;
}

Status fold_catalog_log(FileOps& ops, const fs::path& cat) {
  // Its side files are deleted after this: one whose content cannot be told is refused.
  VELLUMAR_ASSIGN_OR_RETURN(const CatalogSideFiles side, catalog_side_files(cat, "the catalog's side file"));
  if ((side.log == 0 && side.journal == 0) || !path_exists(cat)) return {};
  const auto held_elsewhere = [&] {
    return TimeSeriesError::invalid_parameter(
        lossy_utf8(cat.native()) +
        " is open in another process, which must close it first: a connection of that process reads an older "
        "state of the catalog (or writes it), so its write-ahead log could not be folded into it within " +
        std::to_string(kFoldBusyMs / 1000) + " s; nothing was replaced. Try again once that reader is done");
  };
  Status folded_or = ops.write(cat, [&]() -> Status {
    VELLUMAR_ASSIGN_OR_RETURN(std::string name, metadata::file_name_for_path(cat));
    VELLUMAR_ASSIGN_OR_RETURN(metadata::Connection conn,
                              metadata::Connection::open(name, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX));
    VELLUMAR_RETURN_IF_ERROR(conn.set_busy_timeout(kFoldBusyMs));
    // A first read rolls a hot journal back and opens the log.
    VELLUMAR_RETURN_IF_ERROR(conn.execute_batch("PRAGMA schema_version;"));
    // A journal still there after that read is one that a connection which cannot write the
    // catalogue could not roll back.
    if (path_exists(append_to_file_name(cat, "-journal"))) {
      VELLUMAR_ASSIGN_OR_RETURN(const bool read_only, conn.is_read_only("main"));
      if (read_only) {
        return TimeSeriesError::io(std::error_code(EACCES, std::system_category()),
                                   "cannot roll back the journal " +
                                       lossy_utf8(append_to_file_name(cat, "-journal").native()) + " into " +
                                       lossy_utf8(cat.native()) + ", which this process may not write");
      }
    }
    // Every frame into the file, without resetting the log: that would wait for every reader to
    // end, where this waits only for those that read an older state than the last commit.
    VELLUMAR_ASSIGN_OR_RETURN(metadata::Statement stmt, conn.prepare("PRAGMA wal_checkpoint(FULL)"));
    VELLUMAR_ASSIGN_OR_RETURN(const bool row, stmt.step());
    if (!row) return {};
    VELLUMAR_ASSIGN_OR_RETURN(const int64_t blocked, stmt.get_int64(0));
    VELLUMAR_ASSIGN_OR_RETURN(const int64_t frames, stmt.get_int64(1));
    VELLUMAR_ASSIGN_OR_RETURN(const int64_t folded, stmt.get_int64(2));
    if (blocked == 0 && folded >= frames) return {};
    return held_elsewhere();
  });
  // SQLite says "database is locked" where a lock the fold needs stayed with another process
  // past the wait (its own checkpoint, the log's recovery, a write): the lock conflict as well.
  if (!folded_or.ok()) return as_lock_conflict(std::move(folded_or).error(), cat);
  return folded_or;
}

TimeSeriesError lock_conflict(const std::string& named, const std::string& why) {
  return TimeSeriesError::invalid_parameter(named + " is open in another process, which must close it first: " + why +
                                            ". Try again once it is done");
}

TimeSeriesError as_lock_conflict(TimeSeriesError error, const fs::path& path) {
  if (!metadata::is_lock_wait(error)) return error;
  return catch_alloc_failure_as([] { return out_of_memory("cannot describe a lock conflict"); }, [&] {
    const std::string& file = error.sqlite_file();
    const std::string named = file.empty() ? "the catalog of the store at " + lossy_utf8(path.native()) : file;
    // SQLite's text for an index left unbuilt ("attempt to write a readonly database") says nothing of it.
    const std::string said = metadata::is_log_index_wait(error)
                                 ? "the index of its write-ahead log, which this process may not write, was not built "
                                   "meanwhile"
                                 : error.text();
    return lock_conflict(named, "a connection of that process kept a lock of the catalog that this call needs past "
                                "SQLite's wait (" + said + ")");
  });
}

Status retire_old_catalog_log(FileOps& ops, const fs::path& cat) {
  VELLUMAR_RETURN_IF_ERROR(fold_catalog_log(ops, cat));
  for (const char* suffix : kCatalogSideSuffixes) {
    VELLUMAR_RETURN_IF_ERROR(ops.remove(append_to_file_name(cat, suffix)));
  }
  return {};
}

}  // namespace vellumar::store
