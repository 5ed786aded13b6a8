/*
 * Rebuilds the folder a power loss could leave, from a snapshot taken before a workload and the
 * recorder's log of its calls. read_log turns each fixed-size record and the name and data bytes
 * after it into a Step. The CrashModel constructor gives every file an index found through its
 * inode, so renames and links only move names between indices while contents stay with the index.
 * state replays the first k steps: data calls up to each file's last sync always, and unsynced
 * ones as the Fate chooses. Folder entries apply up to the last folder sync plus an in-order
 * prefix of the rest, and names left_out picks are dropped last.
 */
#include "powerloss/crash_model.h"

#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <random>
#include <set>

namespace vellumar::store::powerloss {
namespace fs = std::filesystem;

namespace {

// Block size at which a write can tear; cuts fall on multiples of it counted from the start of the
// file, not of the write.
constexpr int64_t kBlock = 4096;

// The whole file as bytes; a file that cannot be opened reads as an empty string.
std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Calls that change a file's bytes, so that file's own sync decides whether they are on disk.
bool is_data(powerloss_op op) { return op == POWERLOSS_WRITE || op == POWERLOSS_TRUNCATE; }

// Calls that change the folder's names, so only a POWERLOSS_DIR_SYNC makes them durable.
bool is_entry(powerloss_op op) {
  return op == POWERLOSS_CREATE || op == POWERLOSS_RENAME || op == POWERLOSS_UNLINK || op == POWERLOSS_LINK;
}

// `len` bytes of a write kept: all of it, or its part before a 4 KiB boundary.
void apply(std::string& file, const Step& s, size_t len) {
  // A truncation ignores len and sets the size to the step's offset; an offset past the end grows
  // the file with zeros.
  if (s.op == POWERLOSS_TRUNCATE) {
    file.resize(static_cast<size_t>(s.offset));
    return;
  }
  const size_t at = static_cast<size_t>(s.offset);
  // A write past the end grows the file first, with a zero gap: "abc" with 96 bytes kept of a
  // write at 4000 becomes 4096 bytes, 3997 of them zeros.
  if (file.size() < at + len) file.resize(at + len);
  // Only the first len bytes of the data land, which is how a torn write keeps its head and loses
  // its tail.
  std::copy_n(s.data.data(), len, file.begin() + static_cast<std::ptrdiff_t>(at));
}

// The lengths a torn write can keep: up to each 4 KiB boundary inside it (none for a write
// within one block, which is whole or absent).
std::vector<size_t> tears(const Step& s) {
  std::vector<size_t> out;
  const int64_t end = s.offset + static_cast<int64_t>(s.data.size());
  // Example: 4096 bytes at offset 4000 end at 8096; the first boundary past 4000 is 4096, giving
  // one cut of 96, and 8192 is not below the end. A write that ends exactly on a boundary gets no
  // cut there.
  for (int64_t b = (s.offset / kBlock + 1) * kBlock; b < end; b += kBlock) out.push_back(static_cast<size_t>(b - s.offset));
  return out;
}

}  // namespace

// Reads records until the bytes run out; a header or tail that runs past the end sets error and
// returns the steps read so far.
Log read_log(const fs::path& path) {
  Log log;
  const std::string bytes = read_file(path);
  size_t at = 0;
  while (at < bytes.size()) {
    powerloss_record r{};
    if (bytes.size() - at < sizeof r) {
      log.error = "the log ends inside a record";
      return log;
    }
    std::copy_n(bytes.data() + at, sizeof r, reinterpret_cast<char*>(&r));
    at += sizeof r;
    // Summed as uint64_t so the comparison with the bytes left sees the full total of the three
    // lengths.
    const uint64_t need = uint64_t{r.name_len} + r.name2_len + r.length;
    if (bytes.size() - at < need) {
      log.error = "the log ends inside a record";
      return log;
    }
    Step s;
    s.op = static_cast<powerloss_op>(r.op);
    // The name, the second name and the data follow the header back to back, in that order.
    s.name = bytes.substr(at, r.name_len);
    s.name2 = bytes.substr(at + r.name_len, r.name2_len);
    s.data = bytes.substr(at + r.name_len + r.name2_len, r.length);
    s.ino = r.ino;
    s.offset = r.offset;
    at += need;
    log.steps.push_back(std::move(s));
  }
  return log;
}

// Only regular files directly inside dir, keyed by file name; a file whose stat fails is skipped.
// The inode lets CrashModel match later log records to these files.
Snapshot take_snapshot(const fs::path& dir) {
  Snapshot snap;
  for (const auto& e : fs::directory_iterator(dir)) {
    if (!e.is_regular_file()) continue;
    struct stat st {};
    if (::stat(e.path().c_str(), &st) != 0) continue;
    snap.files[e.path().filename().string()] = {static_cast<uint64_t>(st.st_ino), read_file(e.path())};
  }
  return snap;
}

// Snapshot files get indices in initial_ in the map's name order, and their names go into
// entries_.
CrashModel::CrashModel(const Snapshot& before, std::vector<Step> steps) : steps_(std::move(steps)) {
  // Files are told apart by inode number while they exist; a number freed and handed to a new
  // file names the new one from its creation on.
  std::map<uint64_t, long> by_ino;
  for (const auto& [name, file] : before.files) {
    const long id = static_cast<long>(initial_.size());
    initial_.push_back(file.second);
    entries_[name] = id;
    by_ino[file.first] = id;
  }
  // The value -1 stays for calls that address no file by inode: renames, links, unlinks, folder
  // syncs and any other op.
  file_of_.assign(steps_.size(), -1);
  for (size_t i = 0; i < steps_.size(); ++i) {
    const Step& s = steps_[i];
    // An unmodeled call cannot be followed, so the model stops here with error_ set and file_of_
    // left at -1 from this step on.
    if (s.op == POWERLOSS_UNMODELED) {
      error_ = "a name moved across the folder's edge: " + s.name + " -> " + s.name2;
      return;
    }
    // A creation always starts a new empty file, even for a known inode, so a reused inode number
    // names the new file from here on.
    if (s.op == POWERLOSS_CREATE) {
      by_ino[s.ino] = static_cast<long>(initial_.size());
      initial_.emplace_back();
    }
    if (s.op == POWERLOSS_CREATE || is_data(s.op) || s.op == POWERLOSS_SYNC) {
      auto it = by_ino.find(s.ino);
      // A data call or sync on an inode that is neither in the snapshot nor created earlier in the
      // log cannot be placed.
      if (it == by_ino.end()) {
        error_ = "a call on " + s.name + ", a file the log never created";
        return;
      }
      file_of_[i] = it->second;
    }
  }
}

// Indices of entry calls among the first k that come after the last folder sync; e.g. create,
// create, dir_sync, rename, rename gives {3, 4}.
std::vector<size_t> CrashModel::pending_entries(size_t k) const {
  k = std::min(k, steps_.size());
  size_t after = 0;
  for (size_t i = 0; i < k; ++i) {
    if (steps_[i].op == POWERLOSS_DIR_SYNC) after = i + 1;
  }
  std::vector<size_t> out;
  for (size_t i = after; i < k; ++i) {
    if (is_entry(steps_[i].op)) out.push_back(i);
  }
  return out;
}

Files CrashModel::state(size_t k, Fate fate, uint64_t seed) const {
  k = std::min(k, steps_.size());
  // The last sync of each file and of the folder before the power loss.
  std::vector<long> synced(initial_.size(), -1);
  long dir_synced = -1;
  for (size_t i = 0; i < k; ++i) {
    if (steps_[i].op == POWERLOSS_SYNC) synced[static_cast<size_t>(file_of_[i])] = static_cast<long>(i);
    if (steps_[i].op == POWERLOSS_DIR_SYNC) dir_synced = static_cast<long>(i);
  }
  // Data calls are measured against their own file's last sync, every other call against the
  // folder's.
  auto pending = [&](size_t i) {
    return is_data(steps_[i].op) ? static_cast<long>(i) > synced[static_cast<size_t>(file_of_[i])]
                                 : static_cast<long>(i) > dir_synced;
  };

  // Which pending calls reached the disk, and how much of each write.
  std::mt19937_64 rng(seed * 0x9e3779b97f4a7c15ULL + k);
  const std::vector<size_t> unsynced_entries = pending_entries(k);
  // The one entry a file system kept no record of while it kept later ones.
  const size_t lost_entry =
      fate == Fate::EntryLost && seed < unsynced_entries.size() ? unsynced_entries[seed] : steps_.size();
  // Unsynced entries are kept in order from the first: all of them for every fate but None (none)
  // and Random (a drawn count from zero to all).
  size_t entries_kept = unsynced_entries.size();
  if (fate == Fate::None) entries_kept = 0;
  if (fate == Fate::Random) entries_kept = std::uniform_int_distribution<size_t>(0, unsynced_entries.size())(rng);
  // Index of the first unsynced entry not kept; when all are kept it is k, so every entry below k
  // applies.
  const size_t entry_cut = entries_kept < unsynced_entries.size() ? unsynced_entries[entries_kept] : k;

  // Bytes kept of each write or truncation; a dropped call keeps nothing.
  std::vector<bool> kept(k, false);
  std::vector<size_t> kept_len(k, 0);
  std::vector<long> last_write(initial_.size(), -1);
  for (size_t i = 0; i < k; ++i) {
    if (!is_data(steps_[i].op)) continue;
    // Synced data calls are always kept. A pending one is kept under All, Torn and EntryLost,
    // dropped under None, and kept on a coin flip under Random.
    bool keep = !pending(i) || fate == Fate::All || fate == Fate::Torn || fate == Fate::EntryLost;
    if (pending(i) && fate == Fate::Random) keep = (rng() & 1) != 0;
    if (!keep) continue;
    kept[i] = true;
    kept_len[i] = steps_[i].data.size();
    // Only the last kept pending write of each file may tear; synced writes never do.
    if (pending(i) && steps_[i].op == POWERLOSS_WRITE) last_write[static_cast<size_t>(file_of_[i])] = static_cast<long>(i);
  }
  for (long w : last_write) {
    // Torn tears each such write, and Random tears each on a coin flip; the draws go in file-index
    // order, which keeps the sequence reproducible.
    if (w < 0 || !(fate == Fate::Torn || (fate == Fate::Random && (rng() & 1) != 0))) continue;
    const size_t i = static_cast<size_t>(w);
    const std::vector<size_t> cuts = tears(steps_[i]);
    if (cuts.empty()) {
      kept[i] = false;  // a write within one block is whole or absent
    } else {
      // Torn keeps up to the first boundary and Random up to a drawn one; either way the bytes
      // after the cut are lost.
      kept_len[i] = cuts[fate == Fate::Torn ? 0 : std::uniform_int_distribution<size_t>(0, cuts.size() - 1)(rng)];
    }
  }

  // Contents are built per file index, so data applied after a rename still lands in the renamed
  // file.
  std::vector<std::string> contents = initial_;
  for (size_t i = 0; i < k; ++i) {
    if (kept[i]) apply(contents[static_cast<size_t>(file_of_[i])], steps_[i], kept_len[i]);
  }

  // Entries replay onto the names from before the workload. Synced entries always apply; an
  // unsynced one at or after entry_cut is skipped, and so is the lost one.
  std::map<std::string, long> names = entries_;
  for (size_t i = 0; i < k; ++i) {
    const Step& s = steps_[i];
    if (!is_entry(s.op) || (pending(i) && i >= entry_cut) || i == lost_entry) continue;
    switch (s.op) {
      case POWERLOSS_CREATE:
        names[s.name] = file_of_[i];
        break;
      case POWERLOSS_RENAME:
        // A rename or link whose source name is absent, e.g. because its creation was not kept,
        // changes nothing.
        if (names.count(s.name)) {
          names[s.name2] = names[s.name];
          names.erase(s.name);
        }
        break;
      case POWERLOSS_LINK:
        if (names.count(s.name)) names[s.name2] = names[s.name];
        break;
      case POWERLOSS_UNLINK:
        // Only the name goes; a file that another link still names keeps its contents under that
        // name.
        names.erase(s.name);
        break;
      default:
        break;
    }
  }
  // A file index that no name reaches, such as an unlinked file or a creation whose entry was not
  // kept, does not appear.
  Files out;
  for (const auto& [name, id] : names) {
    if (!left_out(name)) out[name] = contents[static_cast<size_t>(id)];
  }
  return out;
}

// Matches names ending in "-shm"; a name shorter than four characters never matches.
bool left_out(const std::string& name) { return name.size() >= 4 && name.compare(name.size() - 4, 4, "-shm") == 0; }

// Creates or truncates each named file; inodes are not reproduced, so two names for one file
// become two separate copies.
void materialize(const Files& files, const fs::path& dir) {
  for (const auto& [name, bytes] : files) {
    std::ofstream out(dir / name, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  }
}

}  // namespace vellumar::store::powerloss
