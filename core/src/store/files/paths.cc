#include "store/files/paths.h"

#include <string>
#include <vector>

namespace vellumar::store {

std::filesystem::path append_to_file_name(const std::filesystem::path& path, std::string_view suffix) {
  namespace fs = std::filesystem;
  // Read the path as a list of components: a trailing separator (an empty element) and "."
  // elements after the first add no name, so "dir/cat.h5/" and "dir/cat.h5/." name cat.h5.
  std::vector<fs::path> parts;
  bool first = true;
  for (const fs::path& element : path) {
    const bool filler = element.empty() || (element == "." && !first);
    if (!filler) parts.push_back(element);
    first = false;
  }
  while (parts.size() > 1 && parts.back() == ".") parts.pop_back();

  auto is_name = [&](const fs::path& p) {
    return !p.empty() && p != "." && p != ".." && p != path.root_name() && p != path.root_directory();
  };
  std::string name = "store";
  if (!parts.empty() && is_name(parts.back())) {
    name = parts.back().native();
    parts.pop_back();
  }
  name.append(suffix);

  fs::path result;
  for (const fs::path& p : parts) result /= p;
  result /= name;
  return result;
}

}  // namespace vellumar::store
