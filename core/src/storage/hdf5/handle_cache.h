// HandleCache: the open dataset handles of one array file, kept by name so that repeated reads
// and writes do not reopen their datasets (HDF5 takes about as long to open a dataset again as
// the store takes for the rest of a read), and bounded: HDF5 walks every object open in a file
// on each link deletion (to rename what it removes) and on each flush, so a handle kept for every
// dataset ever touched would make each removal and each commit cost as much as the store is
// large.
//
// A call that may change the file begins with at most `kKeptToChange` handles open, a read with
// at most `kKeptToRead` (reads walk nothing, so a read loop over that many datasets keeps its
// handles; the bound keeps their chunk caches within reach), beyond two kinds that must not be
// closed yet:
// - written: a handle written through since the last successful flush. Closing it would write
//   its dirty chunks or sieve buffer out at once, where a failure goes unseen; the flush writes
//   them and reports it, after which the handle is closed like any other.
// - pinned: a handle a row plan borrows across calls, kept while the layout the plan was made
//   for stands (see Hdf5Backend::layout_version_).
// The others are closed least recently used first. A handle used by the current call is never
// closed before the call ends, so that a call may hold several handles at once.
//
// Every member expects the caller to hold the backend's lock; the closes take the HDF5 lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <list>
#include <string>
#include <unordered_map>
#include <vector>

#include "storage/hdf5/h5.h"

namespace vellumar::storage::hdf5 {

class HandleCache {
 public:
  // Handles of unchanged, unborrowed datasets left open as a call that may change the file
  // begins, and as a read begins.
  static constexpr size_t kKeptToChange = 64;
  static constexpr size_t kKeptToRead = 4096;

  enum class Call { Read, Change };

  HandleCache() = default;
  HandleCache(const HandleCache&) = delete;
  HandleCache& operator=(const HandleCache&) = delete;

  // Starts a call of that kind: pins made for another layout than `layout` are let go, and the
  // least recently used handles beyond the call's bound are closed.
  void begin_call(uint64_t layout, Call call);

  // The cached handle of `name` (used by this call, and written through when `writing`), or
  // H5I_INVALID_HID.
  hid_t find(const std::string& name, bool writing);
  // Files an open handle under `name` (closing any held before), as `find` would have found it.
  hid_t insert(const std::string& name, H5Id handle, bool writing);
  // Keeps the handle of `name`, if cached, open while `layout` stands.
  void pin(const std::string& name, uint64_t layout);
  // Every handle written through is clean again: the file was flushed.
  void flushed();

  // Closes the handle of `name`, if cached.
  void erase(const std::string& name);
  // Closes every handle.
  void clear();

  size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }

 private:
  struct Entry {
    H5Id handle;
    uint64_t call = 0;  // the last call that used it
    bool written = false;
    bool pinned = false;
    // Its place in `closable_`, listed only while neither written nor pinned.
    bool listed = false;
    std::list<std::string>::iterator at;
  };

  // Lists `e` (named `name`), when it is closable, as the most recently used closable handle, or
  // as the least recently used one: one that was written through or pinned until now is closed
  // before the handles reads keep using.
  void list(const std::string& name, Entry& e, bool most_recent);
  void unlist(Entry& e);
  // Lets go of the pins made for another layout than `layout`.
  void keep_pins_of(uint64_t layout);
  // Clears `flag` (pinned or written) of every entry named in `names`, which it empties, and
  // lists each again as closable, least recently used first.
  void release(std::vector<std::string>& names, bool Entry::*flag);
  // Closes least recently used closable handles until at most the call's bound are left,
  // stopping at one this call used.
  void trim();

  std::unordered_map<std::string, Entry> entries_;
  // Closable handles by name, the most recently used first.
  std::list<std::string> closable_;
  // Names of written and of pinned handles; a name whose entry has gone or changed is skipped.
  std::vector<std::string> written_;
  std::vector<std::string> pinned_;
  uint64_t pinned_layout_ = 0;
  uint64_t call_ = 0;
  size_t kept_ = kKeptToChange;  // the bound of the current call
};

}  // namespace vellumar::storage::hdf5
