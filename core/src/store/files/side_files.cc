#include "store/files/side_files.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <system_error>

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

const char* file_type_name(mode_t mode) {
  if (S_ISDIR(mode)) return "a directory";
  if (S_ISFIFO(mode)) return "a named pipe";
  if (S_ISLNK(mode)) return "a symbolic link";
  if (S_ISSOCK(mode)) return "a socket";
  if (S_ISCHR(mode) || S_ISBLK(mode)) return "a device";
  return "not a regular file";
}

}  // namespace

fs::path catalog_path(const fs::path& path) { return append_to_file_name(path, ".sqlite"); }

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
  const int err = S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
  return TimeSeriesError::io(std::error_code(err, std::system_category()),
                             std::string(what) + " " + lossy_utf8(file.native()) + " is " +
                                 file_type_name(st.st_mode) + ", not a regular file");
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

Result<uint64_t> catalog_log_size(const fs::path& wal) {
  struct stat st {};
  if (::lstat(wal.c_str(), &st) != 0) {
    if (errno == ENOENT) return uint64_t{0};
    return TimeSeriesError::io(std::error_code(errno, std::system_category()),
                               "cannot read the size of the catalog's log " + lossy_utf8(wal.native()));
  }
  VELLUMAR_RETURN_IF_ERROR(refuse_irregular_file(wal, false, "the catalog's log"));
  return static_cast<uint64_t>(st.st_size);
}

}  // namespace vellumar::store
