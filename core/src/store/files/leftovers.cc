#include "store/files/leftovers.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

#include "store/files/file_ops.h"
#include "store/files/interrupted_save.h"
#include "store/open.h"
#include "store/files/side_files.h"
#include "vellumar/text.h"

namespace vellumar::store {
namespace fs = std::filesystem;

namespace {

int open_dir(const fs::path& dir) { return ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); }

bool flock_retrying(int fd, int op) {
  while (::flock(fd, op) != 0) {
    if (errno != EINTR) return false;
  }
  return true;
}

// The identity of a folder, so that two spellings of one folder are locked and swept once.
bool same_dir(int a, int b) {
  struct stat sa {}, sb {};
  return ::fstat(a, &sa) == 0 && ::fstat(b, &sb) == 0 && sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

// A file name a save stages beside, and whether it is the catalogue's.
struct Base {
  std::string name;
  bool catalog;
};

// Whether the staged catalogue `file` stays as a kept catalogue: it carries the array file's
// stamp while the store's catalogue does not, or, where that stamp is unknown, any stamp at all;
// or its stamp cannot be read. (Beside a whole pair, one carrying the pair's stamp is a catalogue
// save that never reached its rename, and goes.)
// Want of memory is the error.
Result<bool> keeps_checked(const fs::path& file, const ArrayStampSeen& array) {
  if (array.known && (!array.stamp || array.catalog_pairs)) return false;
  VELLUMAR_ASSIGN_OR_RETURN(const KeptStamp seen, read_kept_stamp(file));
  // A stamp that cannot be read: nothing is known, and nothing is decided on a guess.
  if (seen.unreadable) return true;
  if (!seen.stamp) return false;
  return !array.known || *seen.stamp == array.stamp;
}

// Out of memory, nothing is known either: nothing is removed on a guess.
bool keeps(const fs::path& file, const ArrayStampSeen& array) {
  const Result<bool> kept = keeps_checked(file, array);
  return !kept.ok() || *kept;
}

// Unlinks every regular file or symbolic link in the open folder `fd` (the folder `dir`) whose
// name is a temporary of one of `bases`, but for the kept catalogues a sweep leaves (see
// side_files.h) and their side files, while holding the folder's lock exclusively; nothing when
// a save holds it.
void sweep_dir(int fd, const fs::path& dir, const std::vector<Base>& bases, const ArrayStampSeen& array) {
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) return;
  const int list_fd = ::dup(fd);
  DIR* d = list_fd >= 0 ? ::fdopendir(list_fd) : nullptr;
  if (d == nullptr) {
    if (list_fd >= 0) ::close(list_fd);
  } else {
    std::vector<std::string> doomed;
    // The kept catalogues found, by name.
    std::vector<std::string> kept;
    while (const dirent* e = ::readdir(d)) {
      const std::string_view name = e->d_name;
      for (const Base& base : bases) {
        const std::optional<Temporary> t = temporary_of(name, base.name);
        if (!t) continue;
        if (base.catalog && is_staged_catalog_kind(t->kind) && t->side_suffix.empty() && keeps(dir / name, array)) {
          kept.emplace_back(name);
        } else {
          doomed.emplace_back(name);
        }
        break;
      }
    }
    ::closedir(d);
    for (const std::string& name : doomed) {
      // A kept catalogue's side files stay with it.
      const bool beside_kept = std::any_of(kept.begin(), kept.end(), [&](const std::string& k) {
        return name.size() > k.size() && name.compare(0, k.size(), k) == 0 && name[k.size()] == '-';
      });
      if (beside_kept) continue;
      struct stat st {};
      if (::fstatat(fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
      if (S_ISREG(st.st_mode) || S_ISLNK(st.st_mode)) (void)::unlinkat(fd, name.c_str(), 0);
    }
  }
  flock_retrying(fd, LOCK_UN);
}

// The file names a save of the store at `path` stages beside: each of the store's files, and the
// file a symbolic link at that name points to, in its own folder; and whether each is the
// catalogue's.
std::vector<std::pair<fs::path, bool>> staged_beside(const fs::path& path) {
  std::vector<std::pair<fs::path, bool>> files = {{path, false}, {catalog_path(path), true}};
  for (const auto& [f, catalog] : std::vector<std::pair<fs::path, bool>>(files)) {
    Result<fs::path> target = rename_target(f);
    if (target.ok() && *target != f) files.emplace_back(*target, catalog);
  }
  return files;
}

}  // namespace

SaveLock::SaveLock(const std::vector<fs::path>& dirs) {
  for (const fs::path& dir : dirs) {
    const int fd = open_dir(dir);
    if (fd < 0) continue;
    const bool seen = std::any_of(fds_.begin(), fds_.end(), [&](int held) { return same_dir(held, fd); });
    if (seen || !flock_retrying(fd, LOCK_SH)) {
      ::close(fd);
      continue;
    }
    fds_.push_back(fd);
  }
}

SaveLock::~SaveLock() {
  // Released before the close: a forked child's copy of a descriptor shares its lock, and would
  // keep every sweep of the folder off while the child lives.
  for (int fd : fds_) {
    flock_retrying(fd, LOCK_UN);
    ::close(fd);
  }
}

void sweep_leftovers(const fs::path& path, const ArrayStampSeen& array) {
  // Grouped by folder: each folder is locked and listed once.
  struct Dir {
    int fd;
    fs::path path;
    std::vector<Base> bases;
  };
  std::vector<Dir> dirs;
  for (const auto& [f, catalog] : staged_beside(path)) {
    if (!f.has_filename()) continue;
    const fs::path dir = parent_dir(f);
    const int fd = open_dir(dir);
    if (fd < 0) continue;
    auto it = std::find_if(dirs.begin(), dirs.end(), [&](const Dir& d) { return same_dir(d.fd, fd); });
    if (it == dirs.end()) {
      dirs.push_back(Dir{fd, dir, {Base{f.filename().string(), catalog}}});
    } else {
      ::close(fd);
      it->bases.push_back(Base{f.filename().string(), catalog});
    }
  }
  for (Dir& d : dirs) {
    sweep_dir(d.fd, d.path, d.bases, array);
    ::close(d.fd);
  }
}

Result<std::optional<fs::path>> kept_catalog(const fs::path& path, const ArrayStampSeen& array) {
  VELLUMAR_ASSIGN_OR_RETURN(const std::vector<fs::path> found, kept_temporaries(path));
  const std::vector<std::pair<fs::path, bool>> bases = staged_beside(path);
  for (const fs::path& f : found) {
    for (const auto& [base, catalog] : bases) {
      if (!catalog || parent_dir(f) != parent_dir(base)) continue;
      const std::optional<Temporary> t = temporary_of(f.filename().string(), base.filename().string());
      if (!t || !is_staged_catalog_kind(t->kind) || !t->side_suffix.empty()) continue;
      VELLUMAR_ASSIGN_OR_RETURN(const bool kept, keeps_checked(f, array));
      if (kept) return std::optional<fs::path>(f);
    }
  }
  return std::optional<fs::path>();
}

Result<std::vector<fs::path>> kept_temporaries(const fs::path& path) {
  std::vector<fs::path> found;
  for (const auto& [f, catalog] : staged_beside(path)) {
    if (!f.has_filename()) continue;
    const std::string base = f.filename().string();
    const fs::path dir = parent_dir(f);
    // Listed with readdir: std::filesystem's directory iteration ends the process when it cannot
    // allocate an entry, where this throws bad_alloc like any allocation of the call.
    const std::unique_ptr<DIR, int (*)(DIR*)> listing(::opendir(dir.c_str()), &::closedir);
    if (!listing && errno == ENOMEM) return out_of_memory("cannot list " + lossy_utf8(dir.native()));
    // A folder that is not there holds nothing; one that cannot be listed may hold a kept catalogue.
    if (!listing && (errno == ENOENT || errno == ENOTDIR)) continue;
    if (!listing) {
      return TimeSeriesError::io(std::error_code(errno, std::system_category()),
                                 "cannot list the folder " + lossy_utf8(dir.native()) +
                                     " to look for the catalog that an interrupted save of " +
                                     lossy_utf8(path.native()) + " may have kept there");
    }
    while (const dirent* e = ::readdir(listing.get())) {
      const std::string_view name = e->d_name;
      // Side files are left out.
      const std::optional<Temporary> t = temporary_of(name, base);
      if (t && t->side_suffix.empty()) found.push_back(dir / name);
    }
  }
  std::sort(found.begin(), found.end());
  found.erase(std::unique(found.begin(), found.end()), found.end());
  return found;
}

}  // namespace vellumar::store
