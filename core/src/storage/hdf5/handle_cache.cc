#include "storage/hdf5/handle_cache.h"

namespace vellumar::storage::hdf5 {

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
}

void HandleCache::unlist(Entry& e) {
  if (!e.listed) return;
  closable_.erase(e.at);
  e.listed = false;
}

template <typename Stale>
void HandleCache::close_while(Stale stale) {
  if (closable_.empty() || !room_to_close()) return;
  H5Lock lock;
  while (!closable_.empty()) {
    auto it = entries_.find(closable_.back());
    if (it != entries_.end() && (it->second.call == call_ || !stale(it->second))) break;
    closable_.pop_back();
    if (it != entries_.end()) entries_.erase(it);
  }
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
  if (closable_.size() > kKept) close_while([&](const Entry&) { return closable_.size() > kKept; });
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
  Entry& e = entries_[name];
  e.handle = std::move(handle);
  use(e);
  e.written = writing;
  list(name, e, true);
  const hid_t id = e.handle.get();
  if (closable_.size() > kKept) close_while([&](const Entry&) { return closable_.size() > kKept; });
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
  unlist(it->second);
  H5Lock lock;
  entries_.erase(it);
}

void HandleCache::erase(const std::string& name) {
  auto it = entries_.find(name);
  if (it == entries_.end()) return;
  unlist(it->second);
  H5Lock lock;
  entries_.erase(it);
}

void HandleCache::clear() {
  closable_.clear();
  written_.clear();
  pinned_.clear();
  H5Lock lock;
  entries_.clear();
}

}  // namespace vellumar::storage::hdf5
