// OpenGuard: this process's claim on one store path. While a guard lives, no other handle in
// the process can open, create or replace the store at that path, however the path is spelled.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>

#include "vellumar/error.h"

namespace vellumar::store {

// The file identity of an existing file: its device and inode.
struct FileIdentity {
  dev_t device = 0;
  ino_t inode = 0;
  bool operator==(const FileIdentity&) const = default;
};

// The device and inode of the file at `path` (symbolic links followed); nothing when it cannot
// be read.
std::optional<FileIdentity> file_identity(const std::filesystem::path& path);

// The path the registry keys a store by: absolute with every symbolic link resolved when the
// file exists, else the path a handle keeps for it (storage::resolved_file_path: the resolved
// directory joined with the last component, so that new.h5 and ./new.h5 agree before the file
// is made).
std::filesystem::path canonical_store_path(const std::filesystem::path& path);

// Whether two paths have the same components, ignoring repeated separators and interior "."
// components; ".." is compared literally.
bool same_components(const std::filesystem::path& a, const std::filesystem::path& b);

// Thread use: a guard may be created and dropped on any thread; the registry behind it has one
// mutex, held only while its list is searched or changed.
class OpenGuard {
 public:
  // Registers `path`. StoreInUse (naming `path` as written) when the same store is already
  // registered: the same canonical path, or, when both files exist, the same device and inode
  // (a hard link or another spelling of the file).
  static Result<OpenGuard> acquire(const std::filesystem::path& path);

  OpenGuard(OpenGuard&& other) noexcept : id_(other.id_), path_(std::move(other.path_)) { other.id_ = 0; }
  OpenGuard& operator=(OpenGuard&& other) noexcept;
  OpenGuard(const OpenGuard&) = delete;
  OpenGuard& operator=(const OpenGuard&) = delete;
  // Removes the entry.
  ~OpenGuard();

  // Records the file identity of `path` in the entry (none when it cannot be read), for a store
  // whose file came into being or was replaced after the guard was taken (a create, a rewrite
  // renamed onto the store's file). Later acquires then match the file now there by device and
  // inode, and no longer the one it replaced.
  void record_identity(const std::filesystem::path& path);

  // The path this claim was taken for, as it resolved then (storage::resolved_file_path):
  // absolute, its folder's symbolic links resolved, its name as given. The handle that holds the
  // guard takes it over (allocating nothing) and reaches its files by it from then on, so that a
  // change of the working directory changes nothing. Empty once taken.
  std::filesystem::path take_path() noexcept { return std::move(path_); }

 private:
  OpenGuard(uint64_t id, std::filesystem::path path) : id_(id), path_(std::move(path)) {}
  void release();

  uint64_t id_ = 0;  // the registry entry's serial; 0 after a move
  std::filesystem::path path_;
};

}  // namespace vellumar::store
