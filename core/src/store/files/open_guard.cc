#include "store/files/open_guard.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <mutex>
#include <string>
#include <system_error>
#include <vector>

#include "storage/file_path.h"
#include "vellumar/text.h"
#include "never_destroyed.h"

namespace vellumar::store {
namespace fs = std::filesystem;

namespace {

// One open store: its canonical path, once its file exists the file's identity, and the
// process that opened it. A forked child inherits the parent's entries; they are the parent's
// stores, not the child's, and the child's own opens look past them: the parent's lock on the
// array file refuses the child as it refuses any other process.
struct Entry {
  uint64_t id;
  fs::path path;
  std::optional<FileIdentity> identity;
  pid_t pid;
};

// OPEN_ARTIFACTS: the registry of open file stores. The mutex is held only while the list is
// searched or changed, never during canonicalisation or other file work.
struct Registry {
  std::mutex mu;
  std::vector<Entry> entries;  // unordered
  uint64_t next_id = 1;
};

Registry& registry() {
  static NeverDestroyed<Registry> r;  // guards may outlive static teardown
  return *r;
}

std::vector<fs::path> components(const fs::path& p) {
  std::vector<fs::path> out;
  bool first = true;
  for (const fs::path& element : p) {
    if (element.empty() || (element == "." && !first)) {
      first = false;
      continue;
    }
    out.push_back(element);
    first = false;
  }
  return out;
}

}  // namespace

std::optional<FileIdentity> file_identity(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return FileIdentity{st.st_dev, st.st_ino};
}

bool same_components(const fs::path& a, const fs::path& b) { return components(a) == components(b); }

fs::path canonical_store_path(const fs::path& path) {
  std::error_code ec;
  fs::path canon = fs::canonical(path, ec);
  if (!ec) return canon;
  return storage::resolved_file_path(path);
}

namespace {

// The first entry of the store at `canon` (or of the file `identity`) whose process is, or is
// not, this one. REQUIRES: r.mu held.
const Entry* find_entry(const Registry& r, const fs::path& canon, const std::optional<FileIdentity>& identity,
                        bool this_process) {
  const pid_t me = ::getpid();
  for (const Entry& e : r.entries) {
    if ((e.pid == me) != this_process) continue;
    const bool same_file = identity && e.identity && *identity == *e.identity;
    if (same_file || same_components(e.path, canon)) return &e;
  }
  return nullptr;
}

}  // namespace

Result<OpenGuard> OpenGuard::acquire(const fs::path& path) {
  const fs::path canon = canonical_store_path(path);
  fs::path resolved = storage::resolved_file_path(path);
  const std::optional<FileIdentity> identity = file_identity(path);
  Registry& r = registry();
  std::lock_guard<std::mutex> lock(r.mu);
  if (find_entry(r, canon, identity, true) != nullptr) return TimeSeriesError::store_in_use(lossy_utf8(path.native()));
  const uint64_t id = r.next_id++;
  r.entries.push_back(Entry{id, canon, identity, ::getpid()});
  return OpenGuard(id, std::move(resolved));
}

OpenGuard& OpenGuard::operator=(OpenGuard&& other) noexcept {
  if (this != &other) {
    release();
    id_ = other.id_;
    other.id_ = 0;
    path_ = std::move(other.path_);
  }
  return *this;
}

OpenGuard::~OpenGuard() { release(); }

void OpenGuard::release() {
  if (id_ == 0) return;
  Registry& r = registry();
  std::lock_guard<std::mutex> lock(r.mu);
  auto it = std::find_if(r.entries.begin(), r.entries.end(), [&](const Entry& e) { return e.id == id_; });
  if (it != r.entries.end()) {
    *it = std::move(r.entries.back());
    r.entries.pop_back();
  }
  id_ = 0;
}

void OpenGuard::record_identity(const fs::path& path) {
  if (id_ == 0) return;
  const std::optional<FileIdentity> identity = file_identity(path);
  Registry& r = registry();
  std::lock_guard<std::mutex> lock(r.mu);
  for (Entry& e : r.entries) {
    if (e.id == id_) e.identity = identity;
  }
}

}  // namespace vellumar::store
