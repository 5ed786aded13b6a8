#include "store/files/file_ops.h"

#include <fcntl.h>
#include <stdio.h>  // renameat2
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cerrno>
#include <string>
#include <system_error>
#include <vector>

#include "storage/file_path.h"
#include "file_access.h"
#include "storage/hdf5/driver/journal_driver.h"
#include "store/open.h"
#include "store/files/open_guard.h"
#include "store/files/paths.h"
#include "store/files/side_files.h"
#include "vellumar/text.h"
#include "never_destroyed.h"

namespace vellumar::store {
namespace fs = std::filesystem;

namespace {

TimeSeriesError os_error(int err, const std::string& what, const fs::path& path) {
  return TimeSeriesError::io(std::error_code(err, std::system_category()),
                             what + " " + lossy_utf8(path.native()));
}

// A file descriptor closed when dropped.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  // Closes now, reporting the error that a plain drop would lose.
  int close() {
    const int rc = ::close(fd_);
    fd_ = -1;
    return rc;
  }

 private:
  int fd_;
};

int fsync_retrying(int fd) {
  int rc;
  do {
    rc = ::fsync(fd);
  } while (rc != 0 && errno == EINTR);
  return rc;
}

Status sync_path(const fs::path& path, int flags, const char* what) {
  Fd fd(::open(path.c_str(), flags | O_CLOEXEC));
  if (fd.get() < 0) return os_error(errno, std::string("cannot open ") + what, path);
  if (fsync_retrying(fd.get()) != 0) return os_error(errno, std::string("cannot sync ") + what, path);
  return {};
}

class SystemFileOps final : public FileOps {
 public:
  Status create_exclusive(const fs::path& path) override {
    Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
    if (fd.get() < 0) return os_error(errno, "cannot create", path);
    if (fd.close() != 0) return os_error(errno, "cannot close", path);
    return {};
  }

  Status write(const fs::path&, const std::function<Status()>& body) override { return body(); }

  Status copy_file(const fs::path& from, const fs::path& to) override {
    // Before the copy exists: nothing that can fail for memory comes between its create and the
    // removal of what a failure left of it.
    std::vector<char> buf(1 << 20);
    Fd in(::open(from.c_str(), O_RDONLY | O_CLOEXEC));
    if (in.get() < 0) return os_error(errno, "cannot open", from);
    Fd out(::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
    if (out.get() < 0) return os_error(errno, "cannot create", to);
    Status st = copy_contents(in.get(), out.get(), buf, from, to);
    if (out.close() != 0 && st.ok()) st = os_error(errno, "cannot close", to);
    if (!st.ok()) ::unlink(to.c_str());  // ours: created exclusively above
    return st;
  }

  Status sync_file(const fs::path& path) override { return store::sync_file(path); }
  Status sync_dir(const fs::path& dir) override { return sync_path(dir, O_RDONLY | O_DIRECTORY, "directory"); }

  Status rename(const fs::path& from, const fs::path& to, bool replace) override {
    if (replace) {
      if (::rename(from.c_str(), to.c_str()) != 0) return os_error(errno, "cannot rename to", to);
      return {};
    }
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return {};
    if (errno != EINVAL && errno != ENOSYS) return os_error(errno, "cannot rename to", to);
    // A file system without the no-replace flag: a hard link is also refused when `to` exists.
    if (::link(from.c_str(), to.c_str()) != 0) return os_error(errno, "cannot rename to", to);
    if (::unlink(from.c_str()) != 0) return os_error(errno, "cannot remove", from);
    return {};
  }

  Status remove(const fs::path& path) override { return remove_if_exists(path); }

  Status link(const fs::path& from, const fs::path& to) override {
    if (::link(from.c_str(), to.c_str()) != 0) return os_error(errno, "cannot link", to);
    return {};
  }

 private:
  static Status copy_contents(int in, int out, std::vector<char>& buf, const fs::path& from, const fs::path& to) {
    for (;;) {
      const ssize_t n = ::read(in, buf.data(), buf.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return os_error(errno, "cannot read", from);
      }
      if (n == 0) return {};
      ssize_t done = 0;
      while (done < n) {
        const ssize_t w = ::write(out, buf.data() + done, static_cast<size_t>(n - done));
        if (w < 0) {
          if (errno == EINTR) continue;
          return os_error(errno, "cannot write", to);
        }
        done += w;
      }
    }
  }
};

}  // namespace

FileOps& system_file_ops() {
  static NeverDestroyed<SystemFileOps> ops;  // stateless
  return *ops;
}

bool is_already_exists(const TimeSeriesError& e) { return e.is(ErrorKind::Io) && e.code() == EEXIST; }

bool is_missing_file(const TimeSeriesError& e) { return e.is(ErrorKind::Io) && e.code() == ENOENT; }

bool is_link_unsupported(const TimeSeriesError& e) {
  return e.is(ErrorKind::Io) && (e.code() == EPERM || e.code() == EOPNOTSUPP);
}

bool same_file(const fs::path& a, const fs::path& b) {
  const std::optional<FileIdentity> ia = file_identity(a);
  const std::optional<FileIdentity> ib = file_identity(b);
  if (ia && ib) return *ia == *ib;
  std::error_code ea, eb;
  const fs::path ca = fs::canonical(a, ea);
  const fs::path cb = fs::canonical(b, eb);
  if (!ea && !eb) return same_components(ca, cb);
  // Compared as a handle keeps its path, so that a relative spelling means what it means now.
  return same_components(storage::resolved_file_path(a), storage::resolved_file_path(b));
}

Status remove_if_exists(const fs::path& path) {
  if (::unlink(path.c_str()) == 0 || errno == ENOENT) return {};
  return os_error(errno, "cannot remove", path);
}

Status sync_file(const fs::path& path) { return sync_path(path, O_RDONLY, "file"); }

fs::path parent_dir(const fs::path& path) {
  fs::path dir = path.parent_path();
  return dir.empty() ? fs::path(".") : dir;
}

Status sync_parent_dir(const fs::path& path) { return system_file_ops().sync_dir(parent_dir(path)); }

bool path_exists(const fs::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

Status rename_durably(FileOps& ops, const fs::path& from, const fs::path& to, bool replace, bool& moved) {
  return catch_alloc_failure("cannot rename", [&]() -> Status {
    return rename_durably(ops, from, to, parent_dir(to), replace, moved);
  });
}

Status rename_durably(FileOps& ops, const fs::path& from, const fs::path& to, const fs::path& to_dir, bool replace,
                      bool& moved) {
  // Nothing may throw once the file moved: a handle goes over to the new file after this. Nothing
  // allocates on the way unless a step fails.
  return catch_alloc_failure("cannot rename", [&]() -> Status {
    // Checked again at the moment of the rename: what is at the name now is what it replaces.
    if (replace) {
      VELLUMAR_RETURN_IF_ERROR(refuse_irregular_file(to, false, "cannot replace the file"));
      VELLUMAR_RETURN_IF_ERROR(keep_access_of(from, to));
    }
    VELLUMAR_RETURN_IF_ERROR(ops.rename(from, to, replace));
    moved = true;
    return ops.sync_dir(to_dir);
  });
}

Status keep_access_of(const fs::path& staged, const fs::path& name) {
  struct stat model {};
  if (::stat(name.c_str(), &model) != 0 || !S_ISREG(model.st_mode)) return {};
  // Through a descriptor of the file itself: a symbolic link put at the staged name is never followed.
  int raw = ::open(staged.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  // A umask that took the owner's read bit: the file is still this process's to write.
  if (raw < 0 && errno == EACCES) raw = ::open(staged.c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC);
  Fd fd(raw);
  if (fd.get() < 0) return os_error(errno, "cannot open", staged);
  if (const int err = take_access_of(fd.get(), model); err != 0) {
    return os_error(err, "cannot give the mode and group of " + lossy_utf8(name.native()) + " to", staged);
  }
  return {};
}

std::optional<FileIdentity> entry_identity(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
  return FileIdentity{st.st_dev, st.st_ino};
}

Status remove_own(FileOps& ops, const fs::path& path, const FileIdentity& own) {
  if (entry_identity(path) != own) return {};
  return ops.remove(path);
}

void remove_own_catalog_files(FileOps& ops, const fs::path& cat, const FileIdentity& own) {
  if (entry_identity(cat) != own) return;
  for (const char* suffix : kCatalogSideSuffixes) (void)ops.remove(append_to_file_name(cat, suffix));
  (void)ops.remove(cat);
}

Result<fs::path> rename_target(const fs::path& path) {
  // As the kernel follows links: at most 40 in a chain.
  constexpr int kMaxLinks = 40;
  fs::path at = path;
  for (int links = 0;; ++links) {
    struct stat st {};
    if (::lstat(at.c_str(), &st) != 0) {
      if (errno == ENOENT) break;
      return os_error(errno, "cannot follow the symbolic link", path);
    }
    if (!S_ISLNK(st.st_mode)) break;
    if (links == kMaxLinks) return os_error(ELOOP, "cannot follow the symbolic link", path);
    char buf[PATH_MAX];
    const ssize_t n = ::readlink(at.c_str(), buf, sizeof buf);
    if (n < 0) return os_error(errno, "cannot read the symbolic link", at);
    if (static_cast<size_t>(n) == sizeof buf) return os_error(ENAMETOOLONG, "cannot read the symbolic link", at);
    const fs::path named(std::string(buf, static_cast<size_t>(n)));
    at = named.is_absolute() ? named : parent_dir(at) / named;
  }
  if (at == path) return path;
  // The file's own name in the real path of its folder: the same spelling whichever link led there.
  std::error_code ec;
  if (path_exists(at)) {
    fs::path real = fs::canonical(at, ec);
    if (!ec) return real;
  } else if (at.has_filename() && at.filename() != "." && at.filename() != "..") {
    fs::path dir = fs::canonical(parent_dir(at), ec);
    if (!ec) return dir / at.filename();
  } else {
    ec = std::make_error_code(std::errc::is_a_directory);
  }
  return TimeSeriesError::io(ec, "cannot resolve the symbolic link " + lossy_utf8(path.native()) + " to " +
                                     lossy_utf8(at.native()));
}

namespace {

std::string shown(const fs::path& p) { return lossy_utf8(p.native()); }

// The start of a save's refusal of the store at `path` for its file `what`, reached from `name`.
std::string save_of(const fs::path& path, const fs::path& name, bool linked, const char* what) {
  return "cannot write a store at " + shown(path) + ": " +
         (linked ? "through the symbolic link " + shown(name) + ", " : std::string()) + what;
}

// The file that pairs with the catalogue `cat` (its name without ".sqlite"), if the name has that form.
std::optional<fs::path> array_beside(const fs::path& cat) {
  const std::string name = cat.filename().string();
  constexpr std::string_view kSuffix = ".sqlite";
  if (name.size() <= kSuffix.size() || name.compare(name.size() - kSuffix.size(), kSuffix.size(), kSuffix) != 0) {
    return std::nullopt;
  }
  return cat.parent_path() / name.substr(0, name.size() - kSuffix.size());
}

// Whether `a` and `b`, each followed to its file, are one file (false when `b` leads to nothing).
bool leads_to(const fs::path& a, const fs::path& b) { return path_exists(b) && same_file(a, b); }

}  // namespace

Result<SaveTargets> save_targets(const fs::path& path, const NamesMade& made) {
  const fs::path cat_name = catalog_path(path);
  // A name too long for the files the call makes beside it is refused as such, before a link is
  // followed (the system refuses a name that long) and again for the files the links lead to.
  VELLUMAR_RETURN_IF_ERROR(check_name_room(path, path, NamesBeside::Pair, made));
  VELLUMAR_ASSIGN_OR_RETURN(fs::path array, rename_target(path));
  VELLUMAR_ASSIGN_OR_RETURN(fs::path cat, rename_target(cat_name));
  // Through a link, the catalogue's names are made beside the file its own name leads to.
  if (array != path) VELLUMAR_RETURN_IF_ERROR(check_name_room(path, array, NamesBeside::ArrayFile, made));
  if (cat != cat_name) VELLUMAR_RETURN_IF_ERROR(check_name_room(path, cat, NamesBeside::Catalog, made));
  const bool array_linked = array != path;
  const bool cat_linked = cat != cat_name;

  // What an open would accept at each name the save replaces or retires.
  VELLUMAR_RETURN_IF_ERROR(refuse_irregular_file(array, false, save_of(path, path, array_linked, "its HDF5 file")));
  // Side files are retired, never followed: a symbolic link at one is refused like any other
  // file that is not regular.
  VELLUMAR_RETURN_IF_ERROR(refuse_irregular_file(storage::hdf5::journal_path(array), false,
                                                 save_of(path, path, array_linked, "its HDF5 file's journal")));
  VELLUMAR_RETURN_IF_ERROR(refuse_irregular_file(cat, false, save_of(path, cat_name, cat_linked, "its catalog")));
  VELLUMAR_RETURN_IF_ERROR(catalog_side_files(cat, save_of(path, cat_name, cat_linked, "its catalog's side file")));

  // A pair seen from either end.
  if (array_linked) {
    VELLUMAR_ASSIGN_OR_RETURN(const fs::path own_cat, rename_target(catalog_path(array)));
    if (path_exists(own_cat) && !leads_to(own_cat, cat)) {
      return TimeSeriesError::io(std::make_error_code(std::errc::file_exists),
                                 save_of(path, path, true, "its HDF5 file") + " " + shown(array) +
                                     " has a catalog of its own, " + shown(own_cat) + ", which is not the file " +
                                     shown(cat_name) + " leads to; the save would leave the store at " +
                                     shown(array) + " with halves of two saves. Link " + shown(cat_name) + " to " +
                                     shown(own_cat) + ", or save onto " + shown(array));
    }
  }
  if (cat_linked) {
    if (const std::optional<fs::path> beside = array_beside(cat)) {
      VELLUMAR_ASSIGN_OR_RETURN(const fs::path own_array, rename_target(*beside));
      if (path_exists(own_array) && !leads_to(own_array, array)) {
        return TimeSeriesError::io(std::make_error_code(std::errc::file_exists),
                                   save_of(path, cat_name, true, "its catalog") + " " + shown(cat) +
                                       " is the catalog of the HDF5 file " + shown(own_array) + ", which is not the file " +
                                       shown(path) + " leads to; the save would leave the store at " +
                                       shown(own_array) + " with halves of two saves");
      }
    }
  }
  return SaveTargets{std::move(array), std::move(cat)};
}

}  // namespace vellumar::store
