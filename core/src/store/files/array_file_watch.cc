/*
 * Sets up and polls an inotify queue on the array file's folder and the catalogue's folder, so
 * that a reader can tell whether a store's committed state may have moved under it. start resolves
 * both paths and adds the watches. Only then does it record each file's identity, and it hands the
 * descriptors to the object. The object owns the queue descriptor, and a move leaves the source at
 * -1 so that only one owner closes it. changed drains the nonblocking queue until it is empty or a
 * relevant event turns up, then compares identities as a fallback. seen_ latches, so once it is
 * true every later call returns true without reading.
 */
#include "store/files/array_file_watch.h"

#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string_view>
#include <system_error>
#include <utility>

#include "storage/hdf5/driver/journal_driver.h"
#include "store/files/file_ops.h"
#include "store/open.h"
#include "vellumar/text.h"

namespace vellumar::store {
namespace fs = std::filesystem;

namespace {

// Events on a name inside a watched folder; changed keeps only those whose watch and name match
// the array file, its journal or the catalogue.
constexpr uint32_t kNameEvents = IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_CREATE;
// Each of these means a watch ended, a folder went, or the kernel dropped events, so changed
// counts it whatever name it carries.
constexpr uint32_t kFolderEvents = IN_DELETE_SELF | IN_MOVE_SELF | IN_UNMOUNT | IN_IGNORED | IN_Q_OVERFLOW;

TimeSeriesError watch_error(int err, const fs::path& dir) {
  return TimeSeriesError::io(std::error_code(err, std::system_category()),
                             "cannot watch the folder " + lossy_utf8(dir.native()) + " for changes of a store");
}

}  // namespace

Result<ArrayFileWatch> ArrayFileWatch::start(const fs::path& path) {
  const std::string journal = storage::hdf5::journal_path(path).native();
  // Stripping the suffix from the journal's path gives the array file's path in the same resolved
  // form as the journal's name.
  const fs::path real = journal.substr(0, journal.size() - std::strlen(storage::hdf5::kJournalSuffix));
  const fs::path dir = parent_dir(real);
  // A save renames the new catalogue onto the file a symbolic link at the catalogue's name names.
  std::error_code ec;
  fs::path catalog = fs::weakly_canonical(catalog_path(path), ec);
  // When the catalogue path cannot be resolved, the path as given is watched and identified
  // instead.
  if (ec) catalog = catalog_path(path);
  const fs::path catalog_dir = parent_dir(catalog);
  const int fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (fd < 0) return watch_error(errno, dir);
  // IN_ONLYDIR makes the add fail unless the path is a folder; the self events catch the folder
  // itself being deleted or moved.
  const uint32_t mask = kNameEvents | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;
  const int wd = ::inotify_add_watch(fd, dir.c_str(), mask);
  // The same folder gives the same watch.
  const int catalog_wd = wd < 0 ? -1 : ::inotify_add_watch(fd, catalog_dir.c_str(), mask);
  if (wd < 0 || catalog_wd < 0) {
    // errno is saved before close can overwrite it.
    const int err = errno;
    ::close(fd);
    return watch_error(err, wd < 0 ? dir : catalog_dir);
  }
  // The identity is read after the watch began, so a replacement in between is an event.
  return ArrayFileWatch(fd, wd, real.filename().native(), fs::path(journal).filename().native(), catalog_wd,
                        catalog.filename().native(), file_identity(real), real, file_identity(catalog), catalog);
}

ArrayFileWatch::ArrayFileWatch(ArrayFileWatch&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), wd_(other.wd_), name_(std::move(other.name_)),
      journal_name_(std::move(other.journal_name_)), catalog_wd_(other.catalog_wd_),
      catalog_name_(std::move(other.catalog_name_)), identity_(other.identity_), real_(std::move(other.real_)),
      catalog_identity_(other.catalog_identity_), catalog_(std::move(other.catalog_)), seen_(other.seen_) {}

ArrayFileWatch& ArrayFileWatch::operator=(ArrayFileWatch&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    wd_ = other.wd_;
    name_ = std::move(other.name_);
    journal_name_ = std::move(other.journal_name_);
    catalog_wd_ = other.catalog_wd_;
    catalog_name_ = std::move(other.catalog_name_);
    identity_ = other.identity_;
    real_ = std::move(other.real_);
    catalog_identity_ = other.catalog_identity_;
    catalog_ = std::move(other.catalog_);
    seen_ = other.seen_;
  }
  return *this;
}

ArrayFileWatch::~ArrayFileWatch() {
  if (fd_ >= 0) ::close(fd_);
}

Result<bool> ArrayFileWatch::changed() {
  // Events of other files in the folder are read and passed over.
  alignas(struct inotify_event) char buf[16384];
  // Once a change is seen, the queue is no longer read.
  while (!seen_) {
    const ssize_t n = ::read(fd_, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      // EAGAIN on the nonblocking queue means every pending event has been consumed.
      if (errno == EAGAIN) break;
      return watch_error(errno, real_.parent_path());
    }
    for (ssize_t at = 0; at < n;) {
      const auto* ev = reinterpret_cast<const struct inotify_event*>(buf + at);
      // Each record is the fixed header followed by len bytes of name, so this steps to the next
      // record.
      at += static_cast<ssize_t>(sizeof(struct inotify_event) + ev->len);
      if (ev->mask & kFolderEvents) {
        seen_ = true;
        break;
      }
      const std::string_view name = ev->len > 0 ? std::string_view(ev->name) : std::string_view();
      // The journal counts only when it is removed or renamed; its creation alone is no change.
      if (ev->wd == wd_ && name == journal_name_ && (ev->mask & (IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO))) {
        seen_ = true;
      }
      // Any event on the array file's or catalogue's own name counts, a creation included.
      if ((ev->wd == wd_ && name == name_) || (ev->wd == catalog_wd_ && name == catalog_name_)) seen_ = true;
      if (seen_) break;
    }
  }
  // Catches a replacement that left no matching event by comparing the identities recorded at
  // start with the current ones.
  if (!seen_ && (file_identity(real_) != identity_ || file_identity(catalog_) != catalog_identity_)) seen_ = true;
  return seen_;
}

}  // namespace vellumar::store
