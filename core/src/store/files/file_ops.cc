#include "store/files/file_ops.h"

#include <fcntl.h>
#include <stdio.h>  // renameat2
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <system_error>
#include <vector>

#include "store/open.h"
#include "store/files/open_guard.h"
#include "store/files/paths.h"
#include "vellumar/text.h"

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
    Fd in(::open(from.c_str(), O_RDONLY | O_CLOEXEC));
    if (in.get() < 0) return os_error(errno, "cannot open", from);
    Fd out(::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
    if (out.get() < 0) return os_error(errno, "cannot create", to);
    Status st = copy_contents(in.get(), out.get(), from, to);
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
  static Status copy_contents(int in, int out, const fs::path& from, const fs::path& to) {
    std::vector<char> buf(1 << 20);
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
  static SystemFileOps* ops = new SystemFileOps();  // stateless; never destroyed
  return *ops;
}

bool is_already_exists(const TimeSeriesError& e) { return e.is(ErrorKind::Io) && e.code() == EEXIST; }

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
  return same_components(a, b);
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
  // Nothing may throw once the file moved: a handle goes over to the new file after this.
  return catch_alloc_failure("cannot rename", [&]() -> Status {
    VELLUMAR_RETURN_IF_ERROR(ops.rename(from, to, replace));
    moved = true;
    return ops.sync_dir(parent_dir(to));
  });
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
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return path;
  std::error_code ec;
  fs::path real = fs::canonical(path, ec);
  if (ec) return TimeSeriesError::io(ec, "cannot resolve the symbolic link " + lossy_utf8(path.native()));
  return real;
}

}  // namespace vellumar::store
