// HandleCache: the open dataset handles of one array file, kept by name so that repeated reads
// and writes do not open their datasets again (an open costs HDF5 about what the rest of a read
// costs, several times that when the dataset's header must be read from the file again), and
// closed once keeping them costs more than opening them again would.
//
// What an open handle costs while nobody uses it: memory (some 12 KiB, and the chunks its cache
// holds), and a visit at each flush of the file, which goes through every dataset open in the
// process. Link deletions would visit every open object too, but the backend's groups are
// opened by address, so that a deletion below them visits none. Hence two rules, both counts:
// - Before each flush, a closable handle that no call used through the last
//   `kFlushesPerReopen` flushes is closed: by then its visits have cost about what opening it
//   again would. A read loop keeps its handles across any number of changes between its
//   rounds, and a handle nobody uses again costs at most `kFlushesPerReopen` visits in all,
//   however large the file.
// - As a call begins, at most `kKept` closable handles stay open (their memory), and the chunk
//   caches of the closable handles can hold at most `cache_budget()` bytes between them (HDF5
//   gives each open chunked dataset a cache of its own, which its reads fill: a handle counts
//   for the most its cache can hold, its chunks up to the cache's size, which the backend sets,
//   whatever the file states of them), the least recently used closed first.
// Small standalone arrays and time axes keep no handle at all (see SmallArrays).
// Two kinds are not closable:
// - written: a handle written through since the last successful flush. Closing it would write
//   its dirty chunks out at once, where a failure goes unseen; the flush writes them and
//   reports it, after which the handle is closable like any other.
// - pinned: a handle a row plan borrows across calls, kept while the layout the plan was made
//   for stands (see Hdf5Backend::layout_version_). Pins that no plan read through during
//   `kFlushesPerReopen` flushes are let go before the next one; the backend then draws a new
//   layout, and a plan read later is made again.
// A handle used by the current call is never closed before the call ends, so that a call may
// hold several handles at once.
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
  // Closable handles left open as a call begins.
  static constexpr size_t kKept = 4096;
  // Flushes an unused handle stays open through (see above): a flush visits an open dataset in
  // about 0.1-0.2 us, and opening one again costs 10-60 us (its header read again and parsed,
  // the handle closed once more at the end), some 100-300 visits.
  static constexpr uint64_t kFlushesPerReopen = 128;
  // The chunk caches' budget (see above): 256 MiB, as much as 4,096 handles of arrays of 64 KiB.
  static constexpr uint64_t kCacheBudgetBytes = 256u * 1024u * 1024u;
  // The budget every backend's handles keep to, kCacheBudgetBytes unless a test shrinks it.
  static uint64_t cache_budget();
  static void set_cache_budget(uint64_t bytes);

  HandleCache() = default;
  HandleCache(const HandleCache&) = delete;
  HandleCache& operator=(const HandleCache&) = delete;

  // Starts a call: pins made for another layout than `layout` are let go, and the least
  // recently used handles beyond `kKept` are closed.
  void begin_call(uint64_t layout);

  // The cached handle of `name` (used by this call, and written through when `writing`), or
  // H5I_INVALID_HID.
  hid_t find(const std::string& name, bool writing);
  // Files an open handle under `name` (closing any held before), as `find` would have found it,
  // counting what its chunk cache can hold.
  hid_t insert(const std::string& name, H5Id handle, bool writing);
  // Keeps the handle of `name`, if cached, open while `layout` stands.
  void pin(const std::string& name, uint64_t layout);
  // A row plan read through its pins.
  void pins_used() { pins_used_at_ = flushes_; }
  // A flush of the file is about to visit every open handle: closes the closable ones unused
  // through the last kFlushesPerReopen flushes, after letting go of pins unused as long.
  // Whether pins were let go (the plans that borrowed them must not read through them again).
  bool before_flush();
  // Every handle written through is clean again: the file was flushed.
  void flushed();

  // Closes the handle of `name` now unless it is written through or pinned.
  void close_idle(const std::string& name);
  // Closes the handle of `name`, if cached.
  void erase(const std::string& name);
  // Closes every handle.
  void clear();

  size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }
  // Flushes counted so far.
  uint64_t flushes() const { return flushes_; }

 private:
  struct Entry {
    H5Id handle;
    uint64_t call = 0;   // the last call that used it
    uint64_t flush = 0;  // flushes counted when it was last used
    uint64_t cache_bytes = 0;  // the most its chunk cache can hold
    bool written = false;
    bool pinned = false;
    // Its place in `closable_`, listed only while neither written nor pinned.
    bool listed = false;
    std::list<std::string>::iterator at;
  };

  // Lists `e` (named `name`), when it is closable, as the most recently used closable handle, or
  // as the least recently used one.
  void list(const std::string& name, Entry& e, bool most_recent);
  void unlist(Entry& e);
  void use(Entry& e) {
    e.call = call_;
    e.flush = flushes_;
  }
  // Lets go of the pins made for another layout than `layout`.
  void keep_pins_of(uint64_t layout);
  // Clears `flag` (pinned or written) of every entry named in `names`, which it empties, and
  // lists each again as closable, last used when `used_at` flushes were counted: among the
  // most recently used, or, unused for kFlushesPerReopen flushes by then, the least.
  void release(std::vector<std::string>& names, bool Entry::*flag, uint64_t used_at);
  // Closes the least recently used closable handles while `stale(entry)` holds, stopping at one
  // this call used.
  template <typename Stale>
  void close_while(Stale stale);
  // Closes the least recently used closable handles beyond `kKept` and the chunk caches' budget.
  void keep_to_bounds();
  // Closes the handle of `it`. Under the HDF5 lock.
  void drop(std::unordered_map<std::string, Entry>::iterator it);

  std::unordered_map<std::string, Entry> entries_;
  // Closable handles by name, the most recently used first.
  std::list<std::string> closable_;
  // Names of written and of pinned handles; a name whose entry has gone or changed is skipped.
  std::vector<std::string> written_;
  std::vector<std::string> pinned_;
  uint64_t pinned_layout_ = 0;
  uint64_t pins_used_at_ = 0;  // flushes counted when a plan last pinned or read through pins
  uint64_t call_ = 0;
  uint64_t flushes_ = 0;
  uint64_t closable_cache_bytes_ = 0;  // of the entries listed in `closable_`
};

}  // namespace vellumar::storage::hdf5
