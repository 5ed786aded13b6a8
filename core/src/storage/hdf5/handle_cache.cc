#include "storage/hdf5/handle_cache.h"

#include <algorithm>
#include <atomic>

namespace vellumar::storage::hdf5 {

namespace {

std::atomic<uint64_t>& cache_budget_bytes() {
  static std::atomic<uint64_t> bytes{HandleCache::kCacheBudgetBytes};
  return bytes;
}

// The most the chunk cache of open dataset `ds` can hold: its chunks, whole as HDF5 caches them,
// up to the size of the cache its open was given, which also bounds whatever the file states of
// the chunks. 0 for anything else than a chunked dataset with a cache. Under the HDF5 lock.
uint64_t chunk_cache_ceiling(hid_t ds) {
  if (H5Iget_type(ds) != H5I_DATASET) return 0;
  H5Id dapl(H5Dget_access_plist(ds));
  size_t slots = 0;
  size_t nbytes = 0;
  double w0 = 0;
  if (!dapl.valid() || H5Pget_chunk_cache(dapl.get(), &slots, &nbytes, &w0) < 0) return HandleCache::kCacheBudgetBytes;
  if (nbytes == 0) return 0;
  H5Id dcpl(H5Dget_create_plist(ds));
  H5Id space(H5Dget_space(ds));
  H5Id type(H5Dget_type(ds));
  if (!dcpl.valid() || !space.valid() || !type.valid()) return nbytes;
  if (H5Pget_layout(dcpl.get()) != H5D_CHUNKED) return 0;
  hsize_t chunk[H5S_MAX_RANK];
  hsize_t dims[H5S_MAX_RANK];
  const int rank = H5Pget_chunk(dcpl.get(), H5S_MAX_RANK, chunk);
  if (rank < 0 || rank != H5Sget_simple_extent_ndims(space.get()) ||
      H5Sget_simple_extent_dims(space.get(), dims, nullptr) != rank) {
    return nbytes;
  }
  // The dataset's extent rounded up to whole chunks, in bytes, counted no further than the cache.
  unsigned __int128 bytes = H5Tget_size(type.get());
  for (int d = 0; d < rank && bytes <= nbytes; ++d) {
    if (chunk[d] == 0) return nbytes;
    bytes *= (dims[d] + chunk[d] - 1) / chunk[d] * chunk[d];
  }
  return static_cast<uint64_t>(std::min<unsigned __int128>(bytes, nbytes));
}

}  // namespace

uint64_t HandleCache::cache_budget() { return cache_budget_bytes().load(std::memory_order_relaxed); }
void HandleCache::set_cache_budget(uint64_t bytes) { cache_budget_bytes().store(bytes, std::memory_order_relaxed); }

void HandleCache::list(const std::string& name, Entry& e, bool most_recent) {
  if (e.written || e.pinned) return;
  const auto place = most_recent ? closable_.begin() : closable_.end();
  if (e.listed) {
    closable_.splice(place, closable_, e.at);
    return;
  }
  try {
    e.at = closable_.insert(place, name);
  } catch (...) {
    // Short of memory the handle stays unlisted: never closed before `clear`, which is safe.
    return;
  }
  e.listed = true;
  closable_cache_bytes_ += e.cache_bytes;
}

void HandleCache::unlist(Entry& e) {
  if (!e.listed) return;
  closable_.erase(e.at);
  e.listed = false;
  closable_cache_bytes_ -= e.cache_bytes;
}

template <typename Stale>
void HandleCache::close_while(Stale stale) {
  if (closable_.empty() || !room_to_close()) return;
  H5Lock lock;
  while (!closable_.empty()) {
    auto it = entries_.find(closable_.back());
    if (it == entries_.end()) {
      closable_.pop_back();
      continue;
    }
    if (it->second.call == call_ || !stale(it->second)) break;
    drop(it);
  }
}

void HandleCache::keep_to_bounds() {
  const uint64_t budget = cache_budget();
  if (closable_.size() <= kKept && closable_cache_bytes_ <= budget) return;
  close_while([&](const Entry&) { return closable_.size() > kKept || closable_cache_bytes_ > budget; });
}

void HandleCache::drop(std::unordered_map<std::string, Entry>::iterator it) {
  unlist(it->second);
  entries_.erase(it);
}

void HandleCache::keep_pins_of(uint64_t layout) {
  if (layout == pinned_layout_) return;
  // The plans that borrowed them are made again at their next read, through the same datasets
  // mostly: the handles count as used at the plans' last read.
  release(pinned_, &Entry::pinned, pins_used_at_);
  pinned_layout_ = layout;
}

void HandleCache::release(std::vector<std::string>& names, bool Entry::*flag, uint64_t used_at) {
  for (const std::string& name : names) {
    auto it = entries_.find(name);
    if (it == entries_.end() || !(it->second.*flag)) continue;
    it->second.*flag = false;
    it->second.flush = used_at;
    list(name, it->second, flushes_ - used_at < kFlushesPerReopen);
  }
  names.clear();
}

void HandleCache::begin_call(uint64_t layout) {
  ++call_;
  keep_pins_of(layout);
  keep_to_bounds();
}

hid_t HandleCache::find(const std::string& name, bool writing) {
  auto it = entries_.find(name);
  if (it == entries_.end()) return H5I_INVALID_HID;
  Entry& e = it->second;
  use(e);
  if (writing && !e.written) {
    written_.push_back(name);
    unlist(e);
    e.written = true;
  } else {
    list(name, e, true);
  }
  return e.handle.get();
}

hid_t HandleCache::insert(const std::string& name, H5Id handle, bool writing) {
  erase(name);
  if (writing) written_.push_back(name);
  uint64_t cache = 0;
  {
    H5Lock lock;
    cache = chunk_cache_ceiling(handle.get());
  }
  Entry& e = entries_[name];
  e.handle = std::move(handle);
  e.cache_bytes = cache;
  use(e);
  e.written = writing;
  list(name, e, true);
  const hid_t id = e.handle.get();
  keep_to_bounds();
  return id;
}

void HandleCache::pin(const std::string& name, uint64_t layout) {
  keep_pins_of(layout);
  pins_used();
  auto it = entries_.find(name);
  if (it == entries_.end() || it->second.pinned) return;
  pinned_.push_back(name);
  unlist(it->second);
  it->second.pinned = true;
}

bool HandleCache::before_flush() {
  const auto unused = [&](uint64_t used_at) { return flushes_ - used_at >= kFlushesPerReopen; };
  bool let_go = false;
  if (!pinned_.empty() && unused(pins_used_at_)) {
    release(pinned_, &Entry::pinned, pins_used_at_);
    pinned_layout_ = 0;
    let_go = true;
  }
  close_while([&](const Entry& e) { return unused(e.flush); });
  ++flushes_;
  return let_go;
}

void HandleCache::flushed() { release(written_, &Entry::written, flushes_); }

void HandleCache::close_idle(const std::string& name) {
  auto it = entries_.find(name);
  if (it == entries_.end() || it->second.written || it->second.pinned || !room_to_close()) return;
  H5Lock lock;
  drop(it);
}

void HandleCache::erase(const std::string& name) {
  auto it = entries_.find(name);
  if (it == entries_.end()) return;
  H5Lock lock;
  drop(it);
}

void HandleCache::clear() {
  closable_.clear();
  written_.clear();
  pinned_.clear();
  closable_cache_bytes_ = 0;
  H5Lock lock;
  entries_.clear();
}

}  // namespace vellumar::storage::hdf5
