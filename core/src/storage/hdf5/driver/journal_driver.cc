#include "storage/hdf5/driver/journal_driver.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <functional>
#include <limits>
#include <map>
#include <new>
#include <utility>
#include <optional>
#include <string>
#include <system_error>
#include <tuple>
#include <type_traits>
#include <vector>

#include "c_callback.h"
#include "file_access.h"
#include "storage/hdf5/format_check.h"
#include "storage/hdf5/driver/journal_format.h"
#include "thread_owned.h"
#include "vellumar/text.h"

namespace vellumar::storage::hdf5 {
namespace fs = std::filesystem;

namespace {

using namespace file_tables;

// Chunk cache for raw data: 8209 slots (a prime well above the chunk count of a typical
// packed dataset), 64 MiB, preemption weight 0.75.
constexpr size_t kCacheSlots = 8209;
constexpr size_t kCacheBytes = 64u * 1024u * 1024u;
constexpr double kCacheW0 = 0.75;

// Overwrites of committed bytes wait in memory until the flush, so that their journal records
// are synced once; beyond this many bytes they go to the file early (records synced first).
constexpr size_t kPendingLimit = 32u * 1024u * 1024u;
// What one waiting overwrite costs in memory beside its bytes (its map node and buffer), counted
// against kPendingLimit too: a long column of a packed dataset is millions of 8-byte overwrites.
constexpr size_t kPendingEntryCost = 128;

constexpr haddr_t kMaxAddr = (static_cast<haddr_t>(1) << 62) - 1;

JournalSteps* g_steps = nullptr;

void step(JournalStep s) {
  if (g_steps != nullptr) g_steps->before(s);
}

// Adds a message to HDF5's error stack, so that it reaches the caller's error text.
void push_error(const std::string& what) {
  H5Epush2(H5E_DEFAULT, __FILE__, "journal driver", __LINE__, H5E_ERR_CLS, H5E_VFL, H5E_WRITEERROR, "%s",
           what.c_str());
}

// fdatasync for the file and the journal (their sizes are data to it), fsync for folders.
int sync_retrying(int fd, bool folder = false) {
  int rc;
  do {
    rc = folder ? ::fsync(fd) : ::fdatasync(fd);
  } while (rc != 0 && errno == EINTR);
  return rc;
}

int sync_dir_of(const std::string& file) {
  const fs::path dir = fs::path(file).parent_path();
  const int fd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return -1;
  const int rc = sync_retrying(fd, true);
  const int err = errno;
  ::close(fd);
  errno = err;
  return rc;
}

// Byte ranges [start, end) of the file whose committed contents the journal already holds, in
// ascending order, disjoint and not touching: 16 bytes a range, as an overwritten column of a
// packed dataset leaves one range per row.
class RangeSet {
 public:
  void clear() { std::vector<std::pair<uint64_t, uint64_t>>().swap(ranges_); }
  // The parts of [a, b) not yet held.
  std::vector<std::pair<uint64_t, uint64_t>> missing(uint64_t a, uint64_t b) const {
    std::vector<std::pair<uint64_t, uint64_t>> out;
    // The first range that ends after a.
    auto it = std::upper_bound(ranges_.begin(), ranges_.end(), a,
                               [](uint64_t x, const std::pair<uint64_t, uint64_t>& r) { return x < r.second; });
    uint64_t at = a;
    for (; it != ranges_.end() && it->first < b; ++it) {
      if (it->first > at) out.emplace_back(at, it->first);
      at = std::max(at, it->second);
      if (at >= b) break;
    }
    if (at < b) out.emplace_back(at, b);
    return out;
  }
  // Adds `ranges` (as the journal records them: ascending), touching and overlapping ones joined.
  void add(const std::vector<std::pair<uint64_t, uint64_t>>& ranges) {
    if (ranges.empty()) return;
    const size_t held = ranges_.size();
    ranges_.insert(ranges_.end(), ranges.begin(), ranges.end());
    const auto added = ranges_.begin() + static_cast<std::ptrdiff_t>(held);
    if (!std::is_sorted(added, ranges_.end())) std::sort(added, ranges_.end());
    std::inplace_merge(ranges_.begin(), added, ranges_.end());
    size_t out = 0;
    for (size_t i = 1; i < ranges_.size(); ++i) {
      if (ranges_[i].first <= ranges_[out].second) {
        ranges_[out].second = std::max(ranges_[out].second, ranges_[i].second);
      } else {
        ranges_[++out] = ranges_[i];
      }
    }
    ranges_.resize(out + 1);
  }

 private:
  std::vector<std::pair<uint64_t, uint64_t>> ranges_;
};

struct JournalFile {
  H5FD_t pub;  // first: HDF5 sees the driver's file as this
  int fd = -1;
  std::string path;       // the real path
  std::string opened_as;  // the name the open was given
  std::string journal;    // <path>-journal
  dev_t device = 0;
  ino_t inode = 0;
  pid_t owner = 0;  // the process that opened it: the only one that may change the file
  bool foreign_close = false;  // a forked process is closing its copy
  bool writable = false;
  // The journal beside the file is not this open's to roll back: the file was opened to be
  // written anew, or under a lock this process holds, whose holder rolls the journal back.
  bool leaves_journal = false;
  bool under_held_lock = false;  // opened while an ArrayFileLock of this process holds the file
  bool lock_handed_over = false;  // an ArrayFileLock owns `fd` and its lock now (abandon_changes)
  LockSpare spare;                // for the hand-over, made at a writable open
  haddr_t eoa = 0;
  haddr_t eof = 0;
  uint64_t committed = 0;  // the file's size at the last commit
  uint64_t disk = 0;       // the file's size on disk: eof, or more while a cut waits for the commit
  bool dirty = false;      // written or cut since the last commit
  bool poisoned = false;
  bool poisoned_for_memory = false;  // a failed allocation poisoned it: nothing is damaged
  // Its changes since the last commit were given up (abandon_changes) and it is being closed:
  // the close's own writes are dropped, so that the close gets through to the driver and lets
  // the file go, and no later open shares this file object.
  bool abandoned = false;
  JournalFile* next_abandoned = nullptr;  // the list of abandoned files not closed yet
  bool let_go = false;  // abandoned, and its descriptors and lock given up (let_go_of_abandoned_files)
  std::string poison;                // why
  int poison_errno = 0;              // the errno of the failed step that poisoned it, if any
  int jfd = -1;            // the journal, while this interval has one
  uint64_t jsize = 0;
  // Whether the file has room for a commit mark (journal_format.h): not known yet while a new
  // file has no superblock on disk.
  enum class Room { Unknown, No, Yes } room = Room::Unknown;
  CommitMark mark;            // the mark on disk, while `room` is Yes (zeros: none written yet)
  bool mark_damaged = false;  // the mark on disk fails its check
  MarkBytes token{};          // the token of this interval's journal
  RangeSet journaled;
  // Overwrites of committed bytes not yet in the file: disjoint extents by offset.
  std::map<uint64_t, std::vector<uint8_t>> pending;
  size_t pending_bytes = 0;  // their bytes, and kPendingEntryCost for each

  JournalFile() = default;
  JournalFile(const JournalFile&) = delete;
  JournalFile& operator=(const JournalFile&) = delete;
  ~JournalFile() {
    if (jfd >= 0) ::close(jfd);
    if (fd >= 0) ::close(fd);
  }
};

JournalFile* as_file(H5FD_t* f) { return reinterpret_cast<JournalFile*>(f); }
const JournalFile* as_file(const H5FD_t* f) { return reinterpret_cast<const JournalFile*>(f); }

// Room kept in each file's `poison` text from its open on, so that the reasons below can be
// set where nothing may be allocated (running out of memory, abandoning the file).
constexpr size_t kPoisonRoom = 128;

// Sets why the file takes no more changes, cut to the room kept for it; allocates nothing.
void set_poison(JournalFile* f, const char* why) noexcept {
  const size_t room = f->poison.capacity();
  f->poison.assign(why, std::min(std::strlen(why), room));
}

// A step of the driver on the file or the journal that failed with `err` (0: no system call
// failed): a full disk, a file-size limit or an I/O error is reported as such, not as damage.
herr_t fail(JournalFile* f, const std::string& what, int err) {
  if (err != 0) note_io_failure(err);
  if (!f->poisoned) {
    // Made before the file is marked: when it cannot be made, report_exception marks the file.
    std::string why = what + (err != 0 ? ": " + errno_text(err) : std::string());
    f->poisoned = true;
    f->poison_errno = err;
    f->poison = std::move(why);
  }
  push_error(f->poison);
  return -1;
}

// A poisoned file refuses as its poisoning failure was reported: running out of memory (see
// report_exception) and a failed write damage nothing, and the refusal says which.
herr_t refuse_poisoned(JournalFile* f) {
  if (f->poisoned_for_memory) note_memory_failure();
  if (f->poison_errno != 0) note_io_failure(f->poison_errno);
  const std::string why = f->poison.empty() ? std::string() : " (" + f->poison + ")";
  const std::string what = "the array file takes no more changes after a failed write" + why +
                           " until it is opened again, which rolls it back to its last flush";
  if (f->poisoned_for_memory) {
    H5Epush2(H5E_DEFAULT, __FILE__, "journal driver", __LINE__, H5E_ERR_CLS, H5E_VFL, H5E_CANTALLOC, "%s",
             what.c_str());
  } else {
    push_error(what);
  }
  return -1;
}

// A process forked from the one that opened the file inherits its file object but not its
// descriptors (see let_go_after_fork): it changes nothing.
bool foreign_process(const JournalFile* f) { return ::getpid() != f->owner; }

herr_t refuse_foreign(const JournalFile* f) {
  push_error("the array file " + f->path + " was opened by process " + std::to_string(f->owner) +
             ", and this process, forked from it, may not change it");
  return -1;
}

// Learns whether the file has room for a commit mark, and the mark, once its superblock is on
// disk; false (the file poisoned) when the file cannot be read.
bool learn_mark(JournalFile* f) {
  if (f->room != JournalFile::Room::Unknown) return true;
  FileMark found;
  if (!read_file_mark(f->fd, &found)) {
    fail(f, "cannot read the commit mark of " + f->path, errno);
    return false;
  }
  if (found.room) {
    f->room = JournalFile::Room::Yes;
    f->mark = found.mark;
    f->mark_damaged = found.damaged;
  } else if (f->disk >= kUserBlockBytes + 8) {
    f->room = JournalFile::Room::No;
  }
  return true;
}

bool marked(const JournalFile* f) { return f->room == JournalFile::Room::Yes; }

// Writes a fresh commit mark that closes `closes` and syncs it: the file's state from here on is
// one no journal made before fits. False (the file poisoned) on failure.
bool renew_mark(JournalFile* f, const MarkBytes& closes) {
  CommitMark fresh;
  fresh.closes = closes;
  if (!random_mark_bytes(&fresh.nonce)) {
    fail(f, "cannot make a commit mark for " + f->path, EIO);
    return false;
  }
  step(JournalStep::FileWrite);
  if (!write_file_mark(f->fd, fresh)) {
    fail(f, "cannot write the commit mark of " + f->path, errno);
    return false;
  }
  step(JournalStep::FileSync);
  if (sync_retrying(f->fd) != 0) {
    fail(f, "cannot sync " + f->path, errno);
    return false;
  }
  f->mark = fresh;
  f->mark_damaged = false;
  return true;
}

// Appends a batch of records of the committed bytes of `ranges` (read from the file) to the
// journal, creating it first when this interval has none, and syncs it.
bool journal_ranges(JournalFile* f, const std::vector<std::pair<uint64_t, uint64_t>>& ranges) {
  if (ranges.empty()) return true;
  const bool create = f->jfd < 0;
  JournalIdentity identity;
  if (create) {
    // A file that was renamed or replaced under this handle would pair its journal with
    // another file: refuse to change it.
    struct stat st {};
    if (::stat(f->path.c_str(), &st) != 0 || st.st_dev != f->device || st.st_ino != f->inode) {
      // Not damage: the file is sound where it went; reported as the handle's own check of its
      // files reports it (storage/hdf5/held_file.h), as an I/O failure.
      note_io_failure(ESTALE);
      fail(f, "the array file " + f->path + " was moved or replaced while open", 0);
      f->poison_errno = ESTALE;  // its later refusals say the same
      return false;
    }
    if (!learn_mark(f)) return false;
    // A damaged mark ties no journal to the file: the file gets a fresh one first.
    if (marked(f) && f->mark_damaged && !renew_mark(f, MarkBytes{})) return false;
    if (!file_identity(f->fd, f->committed, &identity)) {
      // Nothing committed was overwritten yet: the file's committed bytes are its own.
      fail(f, "cannot read " + f->path + " for its journal", errno);
      return false;
    }
    if (marked(f)) {
      // The journal fits the file while it carries the mark it carries now, and names the token
      // that the mark of its commit will close.
      identity.marked = true;
      identity.nonce = f->mark.nonce;
      if (!random_mark_bytes(&identity.token)) {
        fail(f, "cannot make a token for the journal " + f->journal, EIO);
        return false;
      }
      f->token = identity.token;
    }
    step(JournalStep::JournalWrite);
    // It holds the file's committed bytes: the users who may read and write the file, and only
    // they, may read and write it.
    f->jfd = ::open(f->journal.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, st.st_mode & 0777);
    const int err = f->jfd < 0 ? errno : take_access_of(f->jfd, st);
    if (err != 0) {
      if (f->jfd >= 0) {
        // Empty, and this handle's own: nothing of it stays.
        ::close(f->jfd);
        f->jfd = -1;
        ::unlink(f->journal.c_str());
      }
      fail(f, "cannot create the journal " + f->journal, err);
      return false;
    }
    f->jsize = 0;
  } else {
    step(JournalStep::JournalWrite);
  }
  // A journal this batch began guards nothing yet: no committed byte was overwritten since it
  // was made. One that could not be written and synced whole goes again, so that a failure (a
  // full disk) leaves the file as it was, without a journal beside it.
  const auto failed = [&](const std::string& what, int err) {
    fail(f, what, err);
    if (create) {
      ::close(f->jfd);
      f->jfd = -1;
      f->jsize = 0;
      (void)::unlink(f->journal.c_str());
    }
    return false;
  };
  JournalWriteError error;
  if (!append_batch(f->jfd, &f->jsize, create ? &identity : nullptr, f->fd, ranges, &error)) {
    return failed(error.what + " " + f->journal, error.err);
  }
  step(JournalStep::JournalSync);
  if (sync_retrying(f->jfd) != 0) return failed("cannot sync the journal " + f->journal, errno);
  if (create) {
    step(JournalStep::DirSync);
    if (sync_dir_of(f->journal) != 0) return failed("cannot sync the folder of " + f->journal, errno);
  }
  f->journaled.add(ranges);
  return true;
}

// Drops the waiting overwrites when none of them would change a byte of the file: HDF5 writes its
// superblock again at every flush of a writable file, most often as it was, and such a flush then
// needs no journal, no write and no new commit mark. Looks no further than the first overwrite
// that changes something (then every one is kept). False (the file poisoned) when the file
// cannot be read.
bool drop_if_unchanged(JournalFile* f) {
  std::vector<uint8_t> disk;
  for (const auto& [at, bytes] : f->pending) {
    for (size_t done = 0; done < bytes.size();) {
      const size_t n = std::min(bytes.size() - done, kJournalPiece);
      disk.resize(n);
      const ssize_t got = pread_some(f->fd, disk.data(), n, at + done);
      if (got < 0) {
        fail(f, "cannot read " + f->path, errno);
        return false;
      }
      if (static_cast<size_t>(got) != n || std::memcmp(disk.data(), bytes.data() + done, n) != 0) return true;
      done += n;
    }
  }
  f->pending.clear();
  f->pending_bytes = 0;
  return true;
}

// Journals what the pending overwrites replace, then writes them to the file.
bool spill(JournalFile* f) {
  if (f->pending.empty()) return true;
  if (!drop_if_unchanged(f)) return false;
  if (f->pending.empty()) return true;
  std::vector<std::pair<uint64_t, uint64_t>> ranges;
  for (const auto& [at, bytes] : f->pending) {
    for (const auto& r : f->journaled.missing(at, at + bytes.size())) ranges.push_back(r);
  }
  if (!journal_ranges(f, ranges)) return false;
  for (const auto& [at, bytes] : f->pending) {
    step(JournalStep::FileWrite);
    if (!pwrite_all(f->fd, bytes.data(), bytes.size(), at)) {
      fail(f, "cannot write " + f->path, errno);
      return false;
    }
  }
  f->pending.clear();
  f->pending_bytes = 0;
  return true;
}

// Keeps an overwrite of committed bytes in memory, over whatever was pending there.
void put_pending(JournalFile* f, uint64_t at, const uint8_t* p, size_t n) {
  const uint64_t end = at + n;
  auto it = f->pending.upper_bound(at);
  if (it != f->pending.begin()) --it;
  std::vector<std::pair<uint64_t, std::vector<uint8_t>>> keep;
  while (it != f->pending.end() && it->first < end) {
    const uint64_t s = it->first;
    const uint64_t e = s + it->second.size();
    if (e <= at) {
      ++it;
      continue;
    }
    if (s < at) keep.emplace_back(s, std::vector<uint8_t>(it->second.begin(), it->second.begin() + (at - s)));
    if (e > end) keep.emplace_back(end, std::vector<uint8_t>(it->second.begin() + (end - s), it->second.end()));
    f->pending_bytes -= it->second.size() + kPendingEntryCost;
    it = f->pending.erase(it);
  }
  for (auto& [s, bytes] : keep) {
    f->pending_bytes += bytes.size() + kPendingEntryCost;
    f->pending.emplace(s, std::move(bytes));
  }
  f->pending.emplace(at, std::vector<uint8_t>(p, p + n));
  f->pending_bytes += n + kPendingEntryCost;
}

// What a close finds changed since the last commit is never committed: the library's close goes
// on after a step of it failed, and only its caller sees whether it did. Overwrites of committed
// bytes still in memory are dropped and bytes added past the committed size are cut off, so the
// file is left as its last commit made it; overwrites that already went to the file stay in the
// journal, for the next open to roll back.
void drop_uncommitted(JournalFile* f) {
  f->pending.clear();
  f->pending_bytes = 0;
  if (f->jfd < 0 && f->disk > f->committed) {
    step(JournalStep::Truncate);
    if (::ftruncate(f->fd, static_cast<off_t>(f->committed)) == 0) f->disk = f->committed;
  }
}

// Makes the changes since the last commit the committed state: pending overwrites into the
// file and the file synced; then, in a file with room for a commit mark, a fresh mark that
// closes the interval's journal, synced: that is the commit point, and the journal's removal
// after it needs no sync (a journal that outlives it is only removed by the next open). A file
// without room commits by the journal's removal, synced. Then a cut of committed bytes waiting
// for the commit is made: what lies past the end of the new state belongs to no state, so the
// cut needs no journal and no sync.
herr_t commit(JournalFile* f) {
  if (!f->writable) return 0;
  if (foreign_process(f)) return refuse_foreign(f);
  if (f->poisoned) return refuse_poisoned(f);
  if (!spill(f)) return -1;
  if (f->dirty) {
    step(JournalStep::FileSync);
    if (sync_retrying(f->fd) != 0) return fail(f, "cannot sync " + f->path, errno);
  }
  if (!learn_mark(f)) return -1;
  // A new file gets its first mark at its first commit.
  const bool unwritten = marked(f) && (f->mark_damaged || (f->mark.nonce == MarkBytes{}));
  if (marked(f) && (f->jfd >= 0 || unwritten)) {
    if (!renew_mark(f, f->jfd >= 0 ? f->token : MarkBytes{})) return -1;
  }
  if (f->jfd >= 0) {
    ::close(f->jfd);
    f->jfd = -1;
    step(JournalStep::JournalRemove);
    if (::unlink(f->journal.c_str()) != 0) return fail(f, "cannot remove the journal " + f->journal, errno);
    if (!marked(f)) {
      step(JournalStep::DirSync);
      if (sync_dir_of(f->journal) != 0) return fail(f, "cannot sync the folder of " + f->journal, errno);
    }
  }
  if (f->disk > f->eof) {
    step(JournalStep::Truncate);
    // A cut that fails leaves bytes of no state past the end; the next commit tries again.
    if (::ftruncate(f->fd, static_cast<off_t>(f->eof)) == 0) f->disk = f->eof;
  }
  f->committed = f->eof;
  f->journaled.clear();
  f->dirty = false;
  return 0;
}

// Writes the journal's saved bytes back into the file open as `fd`, the whole journal checked
// first, and cuts the file to its committed size; what the check asked (nothing when there is
// no journal). Does not sync. The journal stays.
Result<std::optional<JournalPlan>> restore_from(int fd, const std::string& file, const std::string& journal) {
  // Without blocking: a named pipe at the name would wait for a writer forever.
  const int jfd = ::open(journal.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (jfd < 0) {
    if (errno == ENOENT) return std::optional<JournalPlan>();
    if (errno == ELOOP) {
      return TimeSeriesError::integrity("the journal " + journal + " is refused: a journal is never reached through "
                                        "symbolic links");
    }
    return TimeSeriesError::io(std::error_code(errno, std::system_category()), "cannot read the journal " + journal);
  }
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{jfd};
  struct stat st {};
  if (::fstat(jfd, &st) != 0) {
    return TimeSeriesError::io(std::error_code(errno, std::system_category()), "cannot read the journal " + journal);
  }
  // Something else at the journal's name (a folder, a named pipe) is in the way, as at any other
  // name of a store: no journal was written there.
  if (!S_ISREG(st.st_mode)) {
    return TimeSeriesError::io_message("the journal " + journal + " is not a regular file",
                                       S_ISDIR(st.st_mode) ? EISDIR : EINVAL);
  }
  VELLUMAR_ASSIGN_OR_RETURN(JournalPlan plan, check_journal(jfd, fd, journal, file));
  if (plan.restore) VELLUMAR_RETURN_IF_ERROR(apply_journal(jfd, fd, plan, journal, file));
  return std::optional<JournalPlan>(plan);
}

// Rolls the journal of the file open as `fd` back into it and deletes the journal. The caller
// holds the file's exclusive lock. A file rolled back that has room for a commit mark gets a
// fresh one, closing the journal, before the journal goes: no copy of it fits the file again.
Status replay_and_remove(int fd, const std::string& file, const std::string& journal) {
  VELLUMAR_ASSIGN_OR_RETURN(const std::optional<JournalPlan> plan, restore_from(fd, file, journal));
  if (!plan) return {};
  auto cannot_restore = [&] {
    return TimeSeriesError::io(std::error_code(errno, std::system_category()), "cannot restore " + file + " from its journal");
  };
  if (sync_retrying(fd) != 0) return cannot_restore();
  if (plan->restore && plan->renew_mark) {
    CommitMark fresh;
    fresh.closes = plan->token;
    if (!random_mark_bytes(&fresh.nonce)) {
      return TimeSeriesError::io(std::error_code(EIO, std::system_category()), "cannot make a commit mark for " + file);
    }
    if (!write_file_mark(fd, fresh) || sync_retrying(fd) != 0) return cannot_restore();
  }
  if (::unlink(journal.c_str()) != 0 || sync_dir_of(journal) != 0) {
    return TimeSeriesError::io(std::error_code(errno, std::system_category()), "cannot remove the journal " + journal);
  }
  return {};
}

// Why the last open on this thread refused the journal it found, or the file itself when the
// system refused it (refused_open) or nothing was at its name (an Io error); reported by
// take_journal_refusal, because HDF5 turns every failed open into one text. Kept only when
// memory allows; an open refused without it reports HDF5's text.
ThreadOwned<std::optional<TimeSeriesError>> g_journal_refusal;

// What the name an open was given leads to when it is looked at, against the file the open has.
struct AtName {
  enum What { Same, Other, Nothing } what;
  int err;  // why nothing could be found there (Nothing)
};

AtName look_at_name(const std::string& path, FileKey key) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return {AtName::Nothing, errno};
  return {st.st_dev == key.first && st.st_ino == key.second ? AtName::Same : AtName::Other, 0};
}

// The Io error of an open that found nothing at `name` (or something no open can take), said of
// the path as the open of a missing store says it: never damage of a file this open never saw,
// nor another process's lock.
TimeSeriesError missing_store(const std::string& name, int err, const std::string& how = {}) {
  return TimeSeriesError::io(std::error_code(err, std::system_category()), "cannot open store " + name + how);
}

// The one place that decides what an open is told when the name it was given no longer led to the
// file it opened when the driver looked (as it locks the file, and as it goes to roll a journal
// back): the library itself never looks the name up again once the driver has the file (see
// drv_query). `seen` is that look. Nothing there: the file was removed or moved away as it was
// opened, and the open is that of a missing store (kept for take_journal_refusal). A file there:
// the file was replaced, and the open gets the lock conflict of a replaced file, which names no
// process, as no lock refused it (take_lock_refusal). Pushes the library's error.
void refuse_left_name(const JournalFile* f, const AtName& seen) {
  if (seen.what == AtName::Nothing) {
    if (auto* refusal = g_journal_refusal.get()) {
      *refusal = missing_store(f->opened_as, seen.err, " (it was removed or moved away while it was being opened)");
    }
    push_error("cannot open " + f->opened_as + ": it was removed or moved away while it was being opened");
    return;
  }
  note_lock_refused(LockRefusal{LockRefusal::Why::Replaced});
  push_error("unable to lock file " + f->path + " (it was replaced by another file while it was being opened)");
}

// What an open found when it went to roll back a journal.
enum class Rollback {
  Done,      // rolled back, or none was left
  LockHeld,  // another handle holds the file: the journal is its writer's own
  Replaced,  // the name no longer names the file opened: open it again
};

// Rolls the journal `f->journal` back into the file open as `f->fd`, whose exclusive lock the
// caller holds through that descriptor, and only while the name still names it: a file renamed
// away since it was opened (a store being swapped) must not take the bytes saved for the file now
// at the name. A journal gone since the open looked (another open rolled it back first) is done.
// Only now, with no other handle in the way, is a journal known to be an interrupted write's: an
// open without write access writes it back through a descriptor of its own, or is refused.
Result<Rollback> roll_back_locked(JournalFile* f) {
  const FileKey key{f->device, f->inode};
  if (look_at_name(f->path, key).what != AtName::Same) return Rollback::Replaced;
  if (!exists(f->journal)) return Rollback::Done;
  int wfd = f->fd;
  struct Closer {
    int fd = -1;
    ~Closer() {
      if (fd >= 0) ::close(fd);
    }
  } closer;
  if (!f->writable) {
    wfd = ::open(f->path.c_str(), O_RDWR | O_CLOEXEC);
    if (wfd < 0) {
      // Gone from its name since: the open's next look decides.
      if (errno == ENOENT || errno == ENOTDIR) return Rollback::Replaced;
      return TimeSeriesError::io(std::error_code(errno, std::system_category()),
                                 "the journal " + f->journal + " of an interrupted write must be rolled back into " +
                                     f->path + ", which cannot be opened for writing; open the store writable once, "
                                     "or remove write protection");
    }
    closer.fd = wfd;
    struct stat st {};
    if (::fstat(wfd, &st) != 0 || st.st_dev != key.first || st.st_ino != key.second) return Rollback::Replaced;
  }
  VELLUMAR_RETURN_IF_ERROR(replay_and_remove(wfd, f->path, f->journal));
  return Rollback::Done;
}

// The look an open takes for a journal before anything reads the file. Whether another handle
// holds the file is asked first, through the open's own descriptor, as a lock needs no write
// access: the journal beside a file another handle holds is that writer's own, whoever opens
// it, and is left alone. Otherwise it is rolled back under the exclusive lock, released after.
Result<Rollback> roll_back_on_open(JournalFile* f) {
  if (::flock(f->fd, LOCK_EX | LOCK_NB) != 0) return Rollback::LockHeld;
  struct Unlock {
    int fd;
    ~Unlock() { ::flock(fd, LOCK_UN); }
  } unlock{f->fd};
  return roll_back_locked(f);
}

// No C++ exception may unwind through HDF5's C frames: a callback that throws reports it on
// HDF5's error stack and fails. A file whose change threw takes no more changes (its journal
// stays for the next open).
void report_exception(H5FD_t* file, bool changing) noexcept {
  const char* what = "unexpected failure in the array file driver";
  bool memory = false;
  try {
    throw;
  } catch (const std::bad_alloc&) {
    what = "not enough memory in the array file driver";
    memory = true;
    note_memory_failure();
  } catch (const std::exception& e) {
    what = e.what();
  } catch (...) {
  }
  H5Epush2(H5E_DEFAULT, __FILE__, "journal driver", __LINE__, H5E_ERR_CLS, H5E_VFL, H5E_CANTALLOC, "%s", what);
  if (changing && file != nullptr && !as_file(file)->poisoned) {
    as_file(file)->poisoned = true;
    as_file(file)->poisoned_for_memory = memory;
    set_poison(as_file(file), what);
  }
}

// ---- The driver's callbacks ----------------------------------------------------------------

H5FD_t* drv_open(const char* name, unsigned flags, hid_t, haddr_t maxaddr) {
  if (auto* refusal = g_journal_refusal.find()) refusal->reset();
  (void)take_lock_refusal();
  if (name == nullptr || *name == '\0') {
    push_error("no file name");
    return nullptr;
  }
  const bool writable = (flags & H5F_ACC_RDWR) != 0;
  int oflags = writable ? O_RDWR : O_RDONLY;
  if (flags & H5F_ACC_TRUNC) oflags |= O_TRUNC;
  if (flags & H5F_ACC_CREAT) oflags |= O_CREAT;
  if (flags & H5F_ACC_EXCL) oflags |= O_EXCL;
  for (int attempt = 0;; ++attempt) {
    auto f = std::make_unique<JournalFile>();
    f->poison.reserve(kPoisonRoom);
    f->fd = ::open(name, oflags | O_CLOEXEC, 0666);
    if (f->fd < 0) {
      const int err = errno;
      push_error(std::string("cannot open ") + name + ": " + errno_text(err));
      // The system's permissions, not what the file holds: said as such, naming the file.
      if (is_refused_open(err)) {
        const OpenIntent intent = (flags & H5F_ACC_CREAT) ? OpenIntent::Create
                                  : writable              ? OpenIntent::Write
                                                          : OpenIntent::Read;
        if (auto* refusal = g_journal_refusal.get()) *refusal = refused_open("the HDF5 file", name, intent, err);
      } else if (auto* refusal = g_journal_refusal.get()) {
        // Nothing at the name (removed or renamed away since the caller looked), or something no
        // open can take.
        *refusal = missing_store(name, err);
      }
      return nullptr;
    }
    f->path = real_path(name);
    f->opened_as = name;
    f->journal = f->path + kJournalSuffix;
    f->writable = writable;
    auto bail = [&](const std::string& what) -> H5FD_t* {
      push_error(what);
      return nullptr;
    };

    struct stat st {};
    if (::fstat(f->fd, &st) != 0) return bail(std::string("cannot stat ") + name + ": " + errno_text(errno));
    f->device = st.st_dev;
    f->inode = st.st_ino;
    const FileKey key{f->device, f->inode};
    step(JournalStep::Open);

    if (writable) f->spare = LockSpare::make(key, f->path);

    // A file this process holds locked outside a handle: a writable open shares the lock
    // through a copy of the lock's descriptor, so that the file stays locked while either
    // holds it (an open that fails later leaves the lock as it was); any other open reads under
    // it and leaves the lock alone.
    auto held = held_by_me(key);
    f->leaves_journal = held != held_here().end() || (flags & H5F_ACC_TRUNC);
    if (held != held_here().end()) {
      f->under_held_lock = true;
      if (writable && !(flags & H5F_ACC_TRUNC)) {
        const int shared = ::fcntl(held->second.fd, F_DUPFD_CLOEXEC, 0);
        if (shared < 0) return bail(std::string("cannot share the lock of ") + f->path + ": " + errno_text(errno));
        ::close(f->fd);
        f->fd = shared;
        f->under_held_lock = false;
      }
    } else if ((flags & H5F_ACC_TRUNC) && writable) {
      (void)::unlink(f->journal.c_str());  // the file's old contents are gone
    } else if (open_here().count(key) == 0 && exists(f->journal)) {
      // A journal left by an interrupted writer is rolled back before anything reads the file,
      // unless a handle holds the file (then the journal is that writer's own): one of this
      // process, or of another process, which holds the file's lock.
      Result<Rollback> rolled = roll_back_on_open(f.get());
      if (!rolled.ok()) {
        const std::string text = rolled.error().message();
        if (auto* refusal = g_journal_refusal.get()) *refusal = std::move(rolled).error();
        return bail(text);
      }
      if (*rolled == Rollback::Replaced) {
        if (attempt + 1 < kReplacedAttempts) continue;
        // Replaced each time it was opened: another process keeps renaming files onto the name.
        AtName seen = look_at_name(f->path, key);
        if (seen.what == AtName::Same) seen.what = AtName::Other;  // it was not, a moment ago
        refuse_left_name(f.get(), seen);
        return nullptr;
      }
      if (::fstat(f->fd, &st) != 0) return bail(std::string("cannot stat ") + name + ": " + errno_text(errno));
    }
    f->eof = static_cast<haddr_t>(st.st_size);
    ++open_here()[key];
    f->committed = f->eof;
    f->disk = f->eof;
    f->owner = ::getpid();
    remember_fd(f->fd);
    (void)maxaddr;
    return &f.release()->pub;
  }
}

// Abandoned files whose close has not reached the driver yet. Under the HDF5 lock.
JournalFile*& abandoned_files() {
  static JournalFile* head = nullptr;
  return head;
}

void unlink_abandoned(JournalFile* f) {
  for (JournalFile** at = &abandoned_files(); *at != nullptr; at = &(*at)->next_abandoned) {
    if (*at == f) {
      *at = f->next_abandoned;
      f->next_abandoned = nullptr;
      return;
    }
  }
}

// Takes an open of this process out of the process's tables: its descriptor from those a forked
// child lets go of, and itself from the count of opens of its file.
void leave_process_tables(const JournalFile* f) {
  forget_fd(f->fd);
  auto here = open_here().find({f->device, f->inode});
  if (here != open_here().end() && --here->second == 0) open_here().erase(here);
}

herr_t drv_close(H5FD_t* file) {
  JournalFile* f = as_file(file);
  if (f->abandoned) unlink_abandoned(f);
  if (f->let_go) {
    delete f;  // its descriptors are closed and its lock is gone already
    return 0;
  }
  if (!foreign_process(f)) leave_process_tables(f);
  herr_t rc = 0;
  // A forked process closes its copies of the descriptors and nothing more: the file, its
  // journal and its lock stay the opener's.
  std::unique_ptr<JournalFile> owned(f);
  if (f->writable && !f->poisoned && !foreign_process(f)) drop_uncommitted(f);
  const int fd = f->fd;
  f->fd = -1;
  if (f->lock_handed_over) return rc;  // the descriptor is the lock's now
  if (::close(fd) != 0 && rc == 0) {
    note_io_failure(errno);
    push_error("cannot close " + f->path + ": " + errno_text(errno));
    rc = -1;
  }
  return rc;
}

// HDF5 shares one file object among the opens of a file that compare equal. Opens by two
// processes never do: a forked child that opens a file its parent held at the fork gets an
// open of its own, which takes its own lock, so that the child is refused as any other
// process is.
int drv_cmp(const H5FD_t* a, const H5FD_t* b) {
  const JournalFile* f = as_file(a);
  const JournalFile* g = as_file(b);
  // A file whose changes were abandoned is on its way out: a new open gets a file of its own,
  // which reads the file rolled back, never the library's state of the abandoned one.
  if (f->abandoned || g->abandoned) {
    if (f == g) return 0;
    return std::less<const JournalFile*>()(f, g) ? -1 : 1;
  }
  if (f->device != g->device) return f->device < g->device ? -1 : 1;
  if (f->inode != g->inode) return f->inode < g->inode ? -1 : 1;
  if (f->owner != g->owner) return f->owner < g->owner ? -1 : 1;
  return 0;
}

herr_t drv_query(const H5FD_t*, unsigned long* flags) {
  if (flags != nullptr) {
    // No metadata accumulator: it would serve metadata reads from its own buffer, past
    // drv_read's checks of the blocks they begin with and of their addresses. No handle
    // compatible with POSIX I/O either: with one, the library's open looks the file's name up
    // again once the file is read (to follow a link at it), and a file removed or moved away in
    // between fails that open with a text that says nothing of why; without it the library takes
    // the name as given and reads the file the driver opened, and what the name leads to is the
    // driver's to decide (refuse_left_name). The driver's handle stays its descriptor.
    *flags = H5FD_FEAT_AGGREGATE_METADATA | H5FD_FEAT_DATA_SIEVE | H5FD_FEAT_AGGREGATE_SMALLDATA |
             H5FD_FEAT_DEFAULT_VFD_COMPATIBLE;
  }
  return 0;
}

haddr_t drv_get_eoa(const H5FD_t* file, H5FD_mem_t) { return as_file(file)->eoa; }

herr_t drv_set_eoa(H5FD_t* file, H5FD_mem_t, haddr_t addr) {
  as_file(file)->eoa = addr;
  return 0;
}

haddr_t drv_get_eof(const H5FD_t* file, H5FD_mem_t) { return as_file(file)->eof; }

herr_t drv_get_handle(H5FD_t* file, hid_t, void** handle) {
  if (handle == nullptr) return -1;
  *handle = &as_file(file)->fd;
  return 0;
}

herr_t drv_read(H5FD_t* file, H5FD_mem_t, hid_t, haddr_t addr, size_t size, void* buffer) {
  JournalFile* f = as_file(file);
  if (addr == HADDR_UNDEF || addr > kMaxAddr || size > kMaxAddr - addr) {
    note_file_damage();
    push_error("read address out of range");
    return -1;
  }
  auto* out = static_cast<uint8_t*>(buffer);
  const ssize_t got = pread_some(f->fd, out, size, addr);
  if (got < 0) {
    note_io_failure(errno);
    push_error("cannot read " + f->path + ": " + errno_text(errno));
    return -1;
  }
  // Past the end of the file reads as zeros.
  std::memset(out + got, 0, size - static_cast<size_t>(got));
  if (!f->pending.empty()) {
    const uint64_t end = addr + size;
    auto it = f->pending.upper_bound(addr);
    if (it != f->pending.begin()) --it;
    for (; it != f->pending.end() && it->first < end; ++it) {
      const uint64_t s = std::max<uint64_t>(it->first, addr);
      const uint64_t e = std::min<uint64_t>(it->first + it->second.size(), end);
      if (s < e) std::memcpy(out + (s - addr), it->second.data() + (s - it->first), e - s);
    }
  }
  // HDF5 1.10 trusts the sizes some blocks state; a block that fails its check is a failed read.
  if (auto bad = check_read(f->fd, std::max(f->eoa, f->eof), out, size, addr)) {
    note_file_damage();
    push_error(f->path + ": " + *bad);
    return -1;
  }
  return 0;
}

herr_t drv_write(H5FD_t* file, H5FD_mem_t, hid_t, haddr_t addr, size_t size, const void* buffer) {
  JournalFile* f = as_file(file);
  if (foreign_process(f)) return f->foreign_close ? 0 : refuse_foreign(f);
  if (f->abandoned) return 0;
  if (f->poisoned) return refuse_poisoned(f);
  if (addr == HADDR_UNDEF || addr > kMaxAddr || size > kMaxAddr - addr) {
    note_file_damage();
    push_error("write address out of range");
    return -1;
  }
  // The commit mark is the driver's own: HDF5 never writes a file's user block.
  if (marked(f) && addr < kUserBlockBytes) {
    note_file_damage();
    return fail(f, "a write into the user block of " + f->path + ", which holds its commit mark", 0);
  }
  const auto* in = static_cast<const uint8_t*>(buffer);
  const uint64_t end = addr + size;
  f->dirty = true;
  if (addr < f->committed) {
    const uint64_t cut = std::min<uint64_t>(end, f->committed);
    if (cut - addr > kPendingLimit) {
      // Too large to hold: what it replaces is journaled now, and it goes to the file at once.
      if (!spill(f) || !journal_ranges(f, f->journaled.missing(addr, cut))) return -1;
      step(JournalStep::FileWrite);
      if (!pwrite_all(f->fd, in, cut - addr, addr)) return fail(f, "cannot write " + f->path, errno);
    } else {
      put_pending(f, addr, in, cut - addr);
      if (f->pending_bytes > kPendingLimit && !spill(f)) return -1;
    }
  }
  if (end > f->committed) {
    const uint64_t from = std::max<uint64_t>(addr, f->committed);
    step(JournalStep::FileWrite);
    if (!pwrite_all(f->fd, in + (from - addr), end - from, from)) return fail(f, "cannot write " + f->path, errno);
    f->disk = std::max<uint64_t>(f->disk, end);
  }
  f->eof = std::max<haddr_t>(f->eof, end);
  return 0;
}

// The library's flush ends here, but it reaches here after a step of it failed too (it goes on
// to the next step), so nothing is committed here: the caller commits once the library's flush
// returned success (flush_array_file). A file that takes no more changes fails the flush. A
// forked process's close commits nothing, and the library's last writes of that close (its
// end-of-file marks in the superblock) are dropped, so that the close succeeds and changes
// nothing of the opener's.
herr_t drv_flush(H5FD_t* file, hid_t, hbool_t closing) {
  JournalFile* f = as_file(file);
  if (closing && foreign_process(f)) {
    f->foreign_close = true;
    return 0;
  }
  if (f->abandoned || !f->writable) return 0;
  if (foreign_process(f)) return refuse_foreign(f);
  if (f->poisoned) return refuse_poisoned(f);
  return 0;
}

// Sets the file's end to the end of allocation. Growing extends the file. Bytes cut off past the
// committed size belong to no state and go at once; committed ones stay on disk, unreachable,
// until the commit cuts them after the journal is gone, so that no cut needs a journal.
herr_t drv_truncate(H5FD_t* file, hid_t, hbool_t closing) {
  JournalFile* f = as_file(file);
  if (f->eoa == f->eof || (closing && foreign_process(f)) || f->abandoned) return 0;
  if (foreign_process(f)) return refuse_foreign(f);
  if (f->poisoned) return refuse_poisoned(f);
  const uint64_t keep = std::max<uint64_t>(f->eoa, f->committed);
  if (keep != f->disk) {
    step(JournalStep::Truncate);
    if (::ftruncate(f->fd, static_cast<off_t>(keep)) != 0) return fail(f, "cannot resize " + f->path, errno);
    f->disk = keep;
  }
  f->eof = f->eoa;
  f->dirty = true;
  return 0;
}

// Another process's lock refused this open's lock `exclusive` (or not) on its file.
void refuse_held(const JournalFile* f, bool exclusive, int err) {
  note_lock_refused(LockRefusal{LockRefusal::Why::Held, f->device, f->inode, exclusive});
  push_error("unable to lock file " + f->path + " (" + errno_text(err) + "): another handle has it open");
}

// A journal beside the file when its lock is taken, which the open's look before the lock did not
// roll back: another handle held the file then, and its writer died before this lock was taken.
// Under the lock no live writer has one, so it is an interrupted write's, and nothing may read the
// file before it is rolled back: at once under an exclusive lock; under a shared one, through
// the exclusive lock, taken for the rollback only when no other handle holds the file (else the
// lock conflict), then the shared one again. False (the open refused) when it could not be.
bool roll_back_after_lock(JournalFile* f, bool exclusive) {
  if (f->leaves_journal || !exists(f->journal)) return true;
  const auto here = open_here().find({f->device, f->inode});
  if (here != open_here().end() && here->second > 1) return true;  // another open of this process: its own
  if (!exclusive) {
    ::flock(f->fd, LOCK_UN);
    if (::flock(f->fd, LOCK_EX | LOCK_NB) != 0) {
      refuse_held(f, true, errno);
      return false;
    }
  }
  Result<Rollback> rolled = roll_back_locked(f);
  if (!rolled.ok()) {
    const std::string text = rolled.error().message();
    if (auto* refusal = g_journal_refusal.get()) *refusal = std::move(rolled).error();
    push_error(text);
    return false;
  }
  if (*rolled == Rollback::Replaced) {
    refuse_left_name(f, look_at_name(f->path, {f->device, f->inode}));
    return false;
  }
  struct stat st {};
  if (::fstat(f->fd, &st) != 0) {
    push_error("cannot stat " + f->path + ": " + errno_text(errno));
    return false;
  }
  f->eof = static_cast<haddr_t>(st.st_size);
  f->committed = f->eof;
  f->disk = f->eof;
  if (!exclusive && ::flock(f->fd, LOCK_SH | LOCK_NB) != 0) {
    refuse_held(f, false, errno);
    return false;
  }
  return true;
}

// The lock of an open, taken on the file it opened: refused by another process's lock, it is the
// lock conflict naming that lock (take_lock_refusal). A file its name no longer leads to (removed,
// or another renamed over it, between this open and its lock) is decided by refuse_left_name.
herr_t drv_lock(H5FD_t* file, hbool_t rw) {
  JournalFile* f = as_file(file);
  if (foreign_process(f)) return refuse_foreign(f);
  if (f->under_held_lock) return 0;  // this process holds the file's exclusive lock
  step(JournalStep::Lock);
  if (::flock(f->fd, (rw ? LOCK_EX : LOCK_SH) | LOCK_NB) != 0) {
    if (errno == ENOSYS) return 0;  // a file system without locks
    refuse_held(f, rw, errno);
    return -1;
  }
  const AtName seen = look_at_name(f->path, {f->device, f->inode});
  if (seen.what != AtName::Same) {
    ::flock(f->fd, LOCK_UN);
    refuse_left_name(f, seen);
    return -1;
  }
  if (!roll_back_after_lock(f, rw)) {
    ::flock(f->fd, LOCK_UN);
    return -1;
  }
  step(JournalStep::Locked);
  return 0;
}

// The lock belongs to the descriptor the opener shares with its forked children: only the
// opener releases it, and only when no ArrayFileLock of this process holds it too.
herr_t drv_unlock(H5FD_t* file) {
  JournalFile* f = as_file(file);
  if (foreign_process(f) || f->under_held_lock || f->lock_handed_over) return 0;
  if (held_by_me({f->device, f->inode}) != held_here().end()) return 0;
  if (::flock(f->fd, LOCK_UN) != 0 && errno != ENOSYS) {
    push_error("unable to unlock " + f->path);
    return -1;
  }
  return 0;
}

template <auto Fn, bool Changing>
struct Guarded;
template <typename R, typename... A, R (*Fn)(A...), bool Changing>
struct Guarded<Fn, Changing> {
  static R call(A... args) noexcept {
    H5FD_t* file = nullptr;
    if constexpr (sizeof...(A) > 0) {
      using First = std::tuple_element_t<0, std::tuple<A...>>;
      if constexpr (std::is_same_v<First, H5FD_t*>) file = std::get<0>(std::forward_as_tuple(args...));
    }
    R failed;
    if constexpr (std::is_pointer_v<R>) {
      failed = nullptr;
    } else {
      failed = -1;
    }
    return without_unwinding(failed, [&] { return Fn(args...); }, [&](bool) { report_exception(file, Changing); });
  }
};

template <auto Fn>
constexpr auto guard = &Guarded<Fn, false>::call;
template <auto Fn>
constexpr auto guard_change = &Guarded<Fn, true>::call;

H5FD_class_t make_class() {
  H5FD_class_t c;
  std::memset(&c, 0, sizeof c);
  c.name = "vellumar_journal";
  c.maxaddr = kMaxAddr;
  c.fc_degree = H5F_CLOSE_WEAK;
  c.open = guard<drv_open>;
  c.close = guard<drv_close>;
  c.cmp = drv_cmp;
  c.query = drv_query;
  c.get_eoa = drv_get_eoa;
  c.set_eoa = drv_set_eoa;
  c.get_eof = drv_get_eof;
  c.get_handle = drv_get_handle;
  c.read = guard<drv_read>;
  c.write = guard_change<drv_write>;
  c.flush = guard_change<drv_flush>;
  c.truncate = guard_change<drv_truncate>;
  c.lock = guard<drv_lock>;
  c.unlock = guard<drv_unlock>;
  const H5FD_mem_t map[H5FD_MEM_NTYPES] = H5FD_FLMAP_DICHOTOMY;
  std::memcpy(c.fl_map, map, sizeof map);
  return c;
}

// Registered once per process, under the HDF5 lock of the caller. A registration that fails
// is tried again by the next call.
Result<hid_t> driver_id() {
  static const H5FD_class_t cls = make_class();
  static hid_t id = H5I_INVALID_HID;
  if (!install_fork_handler()) return out_of_memory("hdf5: not enough memory to install the array file driver");
  if (id < 0 || H5Iis_valid(id) <= 0) {
    id = H5FDregister(&cls);
    if (id < 0) return map_h5("cannot register the array file driver");
  }
  return id;
}

}  // namespace

fs::path journal_path(const fs::path& array_file) { return real_path(array_file.c_str()) + kJournalSuffix; }

Result<H5Id> array_file_access(bool writable) {
  H5Lock lock;
  VELLUMAR_ASSIGN_OR_RETURN(hid_t driver, driver_id());
  H5Id fapl(H5Pcreate(H5P_FILE_ACCESS));
  if (!fapl.valid()) return map_h5("cannot create the file access properties");
  if (H5Pset_driver(fapl.get(), driver, nullptr) < 0) return map_h5("cannot set the array file driver");
  if (H5Pset_cache(fapl.get(), 0, kCacheSlots, kCacheBytes, kCacheW0) < 0) return map_h5("cannot set the chunk cache");
  // Files written by this build must be readable by every HDF5 from 1.8 on and must not depend
  // on which HDF5 the distribution ships, so writable opens pin the library-version bounds.
  if (writable && H5Pset_libver_bounds(fapl.get(), H5F_LIBVER_V18, H5F_LIBVER_LATEST) < 0)
    return map_h5("cannot set the library version bounds");
  return fapl;
}

Status ArrayFileLock::roll_back() const {
  const std::string journal = path_ + kJournalSuffix;
  if (fd_ < 0 || !exists(journal)) return {};
  H5Lock lock;
  return replay_and_remove(fd_, path_, journal);
}

Status roll_back(const fs::path& file) {
  if (!exists(real_path(file.c_str()) + kJournalSuffix)) return {};
  VELLUMAR_ASSIGN_OR_RETURN(ArrayFileLock lock, ArrayFileLock::take(file));
  return lock.roll_back();
}

std::optional<TimeSeriesError> take_journal_refusal() {
  auto* refusal = g_journal_refusal.find();
  return refusal == nullptr ? std::nullopt : std::exchange(*refusal, std::nullopt);
}

namespace {

// The driver's file behind the HDF5 file `file`: null when another driver opened it, false when
// the library could not say. Makes no allocation: it runs when memory has run out. The handle
// HDF5 hands out is the address of the file's descriptor, which sits after the HDF5 part, as in
// HDF5's own POSIX driver.
std::optional<JournalFile*> find_journal_file(hid_t file) {
  void* handle = nullptr;
  if (H5Fget_vfd_handle(file, H5P_DEFAULT, &handle) < 0 || handle == nullptr) return std::nullopt;
  static const std::ptrdiff_t fd_at = [] {
    JournalFile probe;
    return reinterpret_cast<char*>(&probe.fd) - reinterpret_cast<char*>(&probe);
  }();
  auto* f = reinterpret_cast<JournalFile*>(static_cast<char*>(handle) - fd_at);
  Result<hid_t> ours = driver_id();
  if (!ours.ok()) return std::nullopt;
  return f->pub.driver_id == *ours ? f : nullptr;
}

// The same, null too when the library could not say.
JournalFile* journal_file_of(hid_t file) { return find_journal_file(file).value_or(nullptr); }

}  // namespace

bool abandon_changes(hid_t file, ArrayFileLock* keep_lock) {
  H5Lock lock;
  JournalFile* f = journal_file_of(file);
  H5Eclear2(H5E_DEFAULT);
  if (f == nullptr) return false;
  if (!f->writable) return true;
  if (!f->abandoned && !foreign_process(f)) {
    f->abandoned = true;
    f->next_abandoned = abandoned_files();
    abandoned_files() = f;
  }
  if (!f->poisoned) {
    f->poisoned = true;
    // Nothing of an abandoned file is damaged; its refusals say what it waits for.
    f->poisoned_for_memory = false;
    set_poison(f, "its changes since the last flush were abandoned");
  }
  // The descriptor goes to the lock as it is, with the lock it holds; the close of the file
  // leaves it open.
  if (keep_lock != nullptr && !f->lock_handed_over && !f->under_held_lock && !foreign_process(f) &&
      f->spare.ready()) {
    *keep_lock = ArrayFileLock::adopt(f->fd, f->spare);
    f->lock_handed_over = true;
  }
  return true;
}

void let_go_of_abandoned_files() {
  H5Lock lock;
  while (JournalFile* f = abandoned_files()) {
    abandoned_files() = f->next_abandoned;
    f->next_abandoned = nullptr;
    leave_process_tables(f);
    if (f->jfd >= 0) ::close(f->jfd);
    if (f->fd >= 0 && !f->lock_handed_over) ::close(f->fd);  // a handed-over one is the lock's
    f->jfd = -1;
    f->fd = -1;
    f->let_go = true;
  }
}

bool refuses_changes(hid_t file) {
  H5Lock lock;
  const JournalFile* f = journal_file_of(file);
  H5Eclear2(H5E_DEFAULT);
  return f != nullptr && f->writable && f->poisoned;
}

herr_t flush_array_file(hid_t file) noexcept {
  return without_unwinding(
      herr_t{-1},
      [&]() -> herr_t {
        H5Lock lock;
        step(JournalStep::Flush);
        if (H5Fflush(file, H5F_SCOPE_LOCAL) < 0) return -1;
        const std::optional<JournalFile*> found = find_journal_file(file);
        if (!found) {
          // After a flush of the same file returned, only memory can fail the lookup.
          note_memory_failure();
          return -1;
        }
        JournalFile* f = *found;
        if (f == nullptr) return 0;  // another driver's file: the library's flush was the whole of it
        if (f->abandoned) return refuse_poisoned(f);
        return without_unwinding(herr_t{-1}, [&] { return commit(f); }, [&](bool) { report_exception(&f->pub, true); });
      },
      [](bool memory) {
        if (memory) note_memory_failure();
      });
}

Status restore_copy(const fs::path& copy, const fs::path& source) {
  const std::string journal = real_path(source.c_str()) + kJournalSuffix;
  const int fd = ::open(copy.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) {
    return TimeSeriesError::io(std::error_code(errno, std::system_category()), "cannot open " + copy.string());
  }
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  VELLUMAR_ASSIGN_OR_RETURN(const std::optional<JournalPlan> plan, restore_from(fd, copy.string(), journal));
  (void)plan;
  return {};
}

void set_journal_steps(JournalSteps* steps) { g_steps = steps; }

}  // namespace vellumar::storage::hdf5
