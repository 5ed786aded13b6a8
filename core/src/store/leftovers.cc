#include "store/leftovers.h"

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

#include "store/file_ops.h"
#include "store/open.h"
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

bool is_tag(std::string_view s) {
  return s.size() == 16 && std::all_of(s.begin(), s.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

// Whether `name` is a temporary of a save of the file named `base`.
bool is_temporary_of(std::string_view name, std::string_view base) {
  if (name.size() <= base.size() + 1 || name.substr(0, base.size()) != base || name[base.size()] != '.') return false;
  name.remove_prefix(base.size() + 1);
  bool kind = false;
  for (std::string_view k : {"create-", "replaced-", "copy-", "persist-", "repack-"}) {
    if (name.substr(0, k.size()) == k) {
      name.remove_prefix(k.size());
      kind = true;
      break;
    }
  }
  if (!kind || name.size() < 16 || !is_tag(name.substr(0, 16))) return false;
  name.remove_prefix(16);
  return name.empty() || name == "-wal" || name == "-shm" || name == "-journal";
}

// Unlinks every regular file or symbolic link in the open folder `fd` whose name is a temporary
// of one of `bases`, while holding the folder's lock exclusively; nothing when a save holds it.
void sweep_dir(int fd, const std::vector<std::string>& bases) {
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) return;
  const int list_fd = ::dup(fd);
  DIR* d = list_fd >= 0 ? ::fdopendir(list_fd) : nullptr;
  if (d == nullptr) {
    if (list_fd >= 0) ::close(list_fd);
  } else {
    std::vector<std::string> doomed;
    while (const dirent* e = ::readdir(d)) {
      const std::string_view name = e->d_name;
      for (const std::string& base : bases) {
        if (is_temporary_of(name, base)) {
          doomed.emplace_back(name);
          break;
        }
      }
    }
    ::closedir(d);
    for (const std::string& name : doomed) {
      struct stat st {};
      if (::fstatat(fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
      if (S_ISREG(st.st_mode) || S_ISLNK(st.st_mode)) (void)::unlinkat(fd, name.c_str(), 0);
    }
  }
  flock_retrying(fd, LOCK_UN);
}

// The file names a save of the store at `path` stages beside: each of the store's files, and the
// file a symbolic link at that name points to, in its own folder.
std::vector<fs::path> staged_beside(const fs::path& path) {
  std::vector<fs::path> files = {path, catalog_path(path)};
  for (const fs::path& f : std::vector<fs::path>(files)) {
    Result<fs::path> target = rename_target(f);
    if (target.ok() && *target != f) files.push_back(*target);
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
  for (int fd : fds_) ::close(fd);  // closing the last descriptor releases its lock
}

void sweep_leftovers(const fs::path& path) {
  const std::vector<fs::path> files = staged_beside(path);
  // Grouped by folder: each folder is locked and listed once.
  std::vector<std::pair<int, std::vector<std::string>>> dirs;
  for (const fs::path& f : files) {
    if (!f.has_filename()) continue;
    const int fd = open_dir(parent_dir(f));
    if (fd < 0) continue;
    auto it = std::find_if(dirs.begin(), dirs.end(), [&](const auto& d) { return same_dir(d.first, fd); });
    if (it == dirs.end()) {
      dirs.emplace_back(fd, std::vector<std::string>{f.filename().string()});
    } else {
      ::close(fd);
      it->second.push_back(f.filename().string());
    }
  }
  for (auto& [fd, bases] : dirs) {
    sweep_dir(fd, bases);
    ::close(fd);
  }
}

Result<std::vector<fs::path>> kept_temporaries(const fs::path& path) {
  std::vector<fs::path> found;
  for (const fs::path& f : staged_beside(path)) {
    if (!f.has_filename()) continue;
    const std::string base = f.filename().string();
    const fs::path dir = parent_dir(f);
    // Listed with readdir: std::filesystem's directory iteration ends the process when it cannot
    // allocate an entry, where this throws bad_alloc like any allocation of the call.
    const std::unique_ptr<DIR, int (*)(DIR*)> listing(::opendir(dir.c_str()), &::closedir);
    if (!listing && errno == ENOMEM) return out_of_memory("cannot list " + lossy_utf8(dir.native()));
    if (!listing) continue;
    while (const dirent* e = ::readdir(listing.get())) {
      const std::string_view name = e->d_name;
      // A temporary's name ends in its tag; its side files add a suffix.
      if (is_temporary_of(name, base) && is_tag(name.substr(name.size() - 16))) found.push_back(dir / name);
    }
  }
  std::sort(found.begin(), found.end());
  found.erase(std::unique(found.begin(), found.end()), found.end());
  return found;
}

}  // namespace vellumar::store
