#include "store/files/side_files.h"

#include <dirent.h>
#include <sys/stat.h>
#include <sqlite3.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <system_error>

#include "metadata/sqlite.h"
#include "storage/hdf5/driver/journal_driver.h"
#include "store/files/file_ops.h"
#include "store/files/generation.h"
#include "store/files/paths.h"
#include "vellumar/text.h"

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

// How long folding an old catalogue's log waits for other connections: the busy timeout of the
// catalogue's own connections.
constexpr int kFoldBusyMs = 5000;

// Whether any process (this one included) holds a lock of any kind on the file `st` describes,
// as the kernel lists them; true when the list cannot be read.
bool locked_by_anyone(const struct stat& st) {
  const std::unique_ptr<FILE, int (*)(FILE*)> list(std::fopen("/proc/locks", "re"), &std::fclose);
  if (!list) return true;
  char line[512];
  while (std::fgets(line, sizeof line, list.get()) != nullptr) {
    // "1: POSIX  ADVISORY  READ 1234 fe:00:5678 1073741826 1073742335": the file is major:minor:inode.
    unsigned major_no = 0, minor_no = 0;
    unsigned long long inode = 0;
    for (char* at = line; (at = std::strchr(at, ':')) != nullptr; ++at) {
      char* start = at;
      while (start > line && start[-1] != ' ') --start;
      if (std::sscanf(start, "%x:%x:%llu", &major_no, &minor_no, &inode) == 3) break;
      major_no = minor_no = 0;
      inode = 0;
    }
    if (inode == st.st_ino && major_no == major(st.st_dev) && minor_no == minor(st.st_dev)) return true;
  }
  return false;
}

// Whether the log beside a catalogue is a regular file with nothing in it.
bool empty_log(const fs::path& wal) {
  struct stat st {};
  return ::lstat(wal.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size == 0;
}

void remove_idle_side_files(const fs::path& cat, bool writers_locked_out) {
  const fs::path wal = append_to_file_name(cat, "-wal");
  if (!empty_log(wal) || !refuse_irregular_catalog_files(cat).ok()) return;
  if (!writers_locked_out && ::access(cat.c_str(), W_OK) == 0) {
    Result<std::string> name = metadata::file_name_for_path(cat);
    if (!name.ok()) return;
    // No SQLITE_OPEN_CREATE: a catalogue that vanished must not come back empty.
    Result<metadata::Connection> conn =
        metadata::Connection::open(*name, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX);
    if (!conn.ok()) return;
    const Result<bool> read_only = conn->is_read_only("main");
    if (!read_only.ok() || *read_only) return;
    // A read of the header alone opens the log; the close that follows folds it (empty) and
    // removes it and its index when no other connection holds the catalogue.
    (void)conn->execute_batch("PRAGMA schema_version;");
    return;
  }
  struct stat st {};
  if (::stat(cat.c_str(), &st) != 0 || locked_by_anyone(st) || !empty_log(wal)) return;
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

constexpr size_t longest_kind_name() {
  size_t n = 0;
  for (const KindName& k : kKinds) n = std::max(n, k.name.size());
  return n;
}

constexpr size_t longest_side_suffix() {
  size_t n = 0;
  for (const char* suffix : kCatalogSideSuffixes) n = std::max(n, std::string_view(suffix).size());
  return n;
}

constexpr std::string_view kCatalogSuffix = ".sqlite";

}  // namespace

// <file>.<kind>-<tag> and a side file of it.
const size_t kLongestCatalogSuffix = 1 + longest_kind_name() + 1 + kTagLength + longest_side_suffix();
const size_t kLongestArrayFileSuffix = kCatalogSuffix.size() + kLongestCatalogSuffix;

Status check_name_room(const fs::path& path, const fs::path& file, bool is_catalog) {
  const size_t added = is_catalog ? kLongestCatalogSuffix : kLongestArrayFileSuffix;
  const std::string name = file.filename().native();
  const fs::path dir = parent_dir(file);
  const long name_max = ::pathconf(dir.c_str(), _PC_NAME_MAX);
  const size_t longest_name = name_max > 0 ? static_cast<size_t>(name_max) : NAME_MAX;
  const std::string shown_path = lossy_utf8(path.native());
  const std::string example = std::string(is_catalog ? "(<name>" : "(<name>.sqlite") + ".replaced-<tag>-journal)";
  if (name.size() + added > longest_name) {
    return TimeSeriesError::invalid_parameter(
        "the file name of " + shown_path + " is " + std::to_string(name.size()) + " bytes long, but a store's " +
        (is_catalog ? "catalog" : "file") + " name may have at most " + std::to_string(longest_name - added) +
        " bytes there: the store makes files beside it whose names are up to " + std::to_string(added) +
        " bytes longer " + example + ", and its folder allows names of up to " + std::to_string(longest_name) +
        " bytes. Choose a shorter name");
  }
  std::error_code ec;
  const size_t length = fs::absolute(file, ec).native().size();
  if (!ec && length + added >= PATH_MAX) {
    return TimeSeriesError::invalid_parameter(
        "the path of " + shown_path + " is " + std::to_string(length) + " bytes long as an absolute path, but a " +
        "store's path may have at most " + std::to_string(PATH_MAX - 1 - added) + " bytes: the store makes files "
        "beside it whose names are up to " + std::to_string(added) + " bytes longer " + example +
        ", and the system allows paths of up to " + std::to_string(PATH_MAX - 1) + " bytes. Choose a shorter path");
  }
  // SQLite opens a catalogue, its log and its temporaries by their full path, and refuses one longer than its
  // file layer allows (512 bytes on Unix), so every name a save makes beside the catalogue must fit that too.
  const sqlite3_vfs* vfs = is_catalog ? sqlite3_vfs_find(nullptr) : nullptr;
  if (!ec && vfs != nullptr && vfs->mxPathname > 0 && length + added > static_cast<size_t>(vfs->mxPathname)) {
    return TimeSeriesError::invalid_parameter(
        "the catalog of " + shown_path + " has a path " + std::to_string(length) + " bytes long as an absolute " +
        "path, but a catalog's path may have at most " + std::to_string(vfs->mxPathname - added) + " bytes: the " +
        "store makes files beside it whose names are up to " + std::to_string(added) + " bytes longer " + example +
        ", and SQLite opens files by paths of up to " + std::to_string(vfs->mxPathname) + " bytes. Choose a shorter "
        "path");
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
    VELLUMAR_RETURN_IF_ERROR(
        refuse_irregular_file(append_to_file_name(cat, suffix), true, "the catalog's side file"));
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
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) return std::nullopt;
  std::optional<fs::path> found;
  const int own = ::dirfd(dir);
  while (const struct dirent* e = ::readdir(dir)) {
    char* end = nullptr;
    const long fd = std::strtol(e->d_name, &end, 10);
    if (end == e->d_name || *end != '\0' || fd == own) continue;
    struct stat st {};
    if (::fstat(static_cast<int>(fd), &st) != 0 || st.st_dev != id.device || st.st_ino != id.inode) continue;
    char name[PATH_MAX];
    const std::string link = "/proc/self/fd/" + std::string(e->d_name);
    const ssize_t n = ::readlink(link.c_str(), name, sizeof name);
    if (n <= 0 || static_cast<size_t>(n) >= sizeof name || name[0] != '/') continue;
    const std::string_view text(name, static_cast<size_t>(n));
    constexpr std::string_view kDeleted = " (deleted)";
    if (text.size() > kDeleted.size() && text.substr(text.size() - kDeleted.size()) == kDeleted) continue;
    found = fs::path(std::string(text));
    break;
  }
  ::closedir(dir);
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

Status refuse_linked_catalog(const fs::path& cat) {
  struct stat st {};
  if (::stat(cat.c_str(), &st) != 0 || st.st_nlink <= 1) return {};
  // Only where the file has another name does the folder get read: its own temporaries are counted
  // out, in the folder of the file itself (a symbolic link at the name leads there).
  nlink_t others = st.st_nlink - 1;
  std::error_code ec;
  const fs::path real = fs::canonical(cat, ec);
  if (!ec) {
    const std::string base = real.filename().native();
    for (fs::directory_iterator it(parent_dir(real), ec), end; !ec && it != end && others > 0; it.increment(ec)) {
      if (!temporary_of(it->path().filename().native(), base)) continue;
      struct stat t {};
      if (::lstat(it->path().c_str(), &t) == 0 && t.st_dev == st.st_dev && t.st_ino == st.st_ino) --others;
    }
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

void remove_idle_catalog_side_files(const fs::path& cat, bool writers_locked_out) noexcept {
  // Called from destructors: running out of memory leaves the files, as any other failure does.
  try {
    remove_idle_side_files(cat, writers_locked_out);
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
  // past the wait (its own checkpoint, the log's recovery, a write): the same refusal.
  if (!folded_or.ok() && folded_or.error().is(ErrorKind::Sqlite) && (folded_or.error().code() & 0xff) == SQLITE_BUSY) {
    return held_elsewhere();
  }
  return folded_or;
}

Status retire_old_catalog_log(FileOps& ops, const fs::path& cat) {
  VELLUMAR_RETURN_IF_ERROR(fold_catalog_log(ops, cat));
  for (const char* suffix : kCatalogSideSuffixes) {
    VELLUMAR_RETURN_IF_ERROR(ops.remove(append_to_file_name(cat, suffix)));
  }
  return {};
}

}  // namespace vellumar::store
