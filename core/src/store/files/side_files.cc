#include "store/files/side_files.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <string>

#include "store/files/file_ops.h"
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

}  // namespace vellumar::store
