// CrashModel: the folder a power loss can leave, rebuilt from the folder as it was before a
// workload and the recorder's log of what the workload did to it. After the first k recorded
// calls, a file holds every write and truncation up to its last sync; each one since then may
// have reached the disk or not, and a write may be torn at a 4 KiB boundary. The folder's
// entries (creations, renames, links, unlinks) are on disk up to its last sync; those since then
// reached it in order, up to some point.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "powerloss/recording.h"

namespace vellumar::store::powerloss {

// One recorded call.
struct Step {
  powerloss_op op{};
  std::string name;
  std::string name2;
  uint64_t ino = 0;
  int64_t offset = 0;
  std::string data;
};

// The recorder's log; an error text when it cannot be read whole.
struct Log {
  std::vector<Step> steps;
  std::string error;
};
Log read_log(const std::filesystem::path& path);

// A folder's regular files: name to contents.
using Files = std::map<std::string, std::string>;

// Each file of `dir` with its inode number and contents.
struct Snapshot {
  std::map<std::string, std::pair<uint64_t, std::string>> files;
};
Snapshot take_snapshot(const std::filesystem::path& dir);

// What reached the disk of the calls since the last syncs.
enum class Fate {
  All,   // every call, as a killed process leaves it
  None,  // none of them
  Torn,  // every call, the last write to each file torn at a 4 KiB boundary
  Random, // the folder's entries up to a random point; each write or truncation kept or not,
          // the last kept write to a file torn or not, drawn from a seed
  EntryLost  // every call but one of the folder's unsynced entries, the seed-th of them: a file
             // system that kept a later rename (or creation, link, unlink) without an earlier one
};

class CrashModel {
 public:
  // An error text in `error()` when the log holds a call the rebuild cannot follow.
  CrashModel(const Snapshot& before, std::vector<Step> steps);

  const std::string& error() const { return error_; }
  size_t size() const { return steps_.size(); }
  const std::vector<Step>& steps() const { return steps_; }

  // The folder after a power loss right after the first `k` calls, without the files left_out
  // names.
  Files state(size_t k, Fate fate, uint64_t seed) const;
  // How many of the folder's entries (creations, renames, links, unlinks) among the first `k`
  // calls are not yet synced: the seeds that Fate::EntryLost takes after them.
  size_t unsynced_entries(size_t k) const { return pending_entries(k).size(); }

 private:
  std::vector<size_t> pending_entries(size_t k) const;

  std::vector<Step> steps_;
  // The file each call touches (an index into the files the log knows), or -1.
  std::vector<long> file_of_;
  std::vector<std::string> initial_;  // contents of each known file before the workload
  std::map<std::string, long> entries_;  // the folder's names before the workload
  std::string error_;
};

// Whether a crash state leaves the file of this name out: SQLite's shared-memory index, which it
// rebuilds from its log after a crash.
bool left_out(const std::string& name);

// Writes `files` into the empty folder `dir`.
void materialize(const Files& files, const std::filesystem::path& dir);

}  // namespace vellumar::store::powerloss
