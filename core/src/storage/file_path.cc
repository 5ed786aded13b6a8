#include "storage/file_path.h"

#include <climits>
#include <system_error>

namespace vellumar::storage {
namespace fs = std::filesystem;

fs::path resolved_file_path(const fs::path& path) {
  std::error_code ec;
  fs::path resolved;
  const fs::path name = path.filename();
  if (!name.empty() && name != "." && name != "..") {
    const fs::path parent = path.parent_path();
    fs::path dir = fs::canonical(parent.empty() ? fs::path(".") : parent, ec);
    if (!ec) resolved = std::move(dir) / name;
  }
  if (resolved.empty()) {
    resolved = fs::absolute(path, ec);
    if (ec) return path;
  }
  // The system refuses a path this long: the spelling, which reached the file, stays.
  if (resolved.native().size() >= PATH_MAX) return path;
  return resolved;
}

}  // namespace vellumar::storage
