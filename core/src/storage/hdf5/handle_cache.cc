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

void HandleCache::trim() {
  if (closable_.size() <= kept_ || !room_to_close()) return;
  H5Lock lock;
  while (closable_.size() > kept_) {
    auto it = entries_.find(closable_.back());
    if (it != entries_.end() && it->second.call == call_) break;
    closable_.pop_back();
    if (it != entries_.end()) entries_.erase(it);
  }
}

void HandleCache::keep_pins_of(uint64_t layout) {
  if (layout == pinned_layout_) return;
  release(pinned_, &Entry::pinned);
  pinned_layout_ = layout;
}

void HandleCache::release(std::vector<std::string>& names, bool Entry::*flag) {
  for (const std::string& name : names) {
    auto it = entries_.find(name);
    if (it == entries_.end() || !(it->second.*flag)) continue;
    it->second.*flag = false;
    list(name, it->second, false);
  }
  names.clear();
}

void HandleCache::begin_call(uint64_t layout, Call call) {
  ++call_;
  kept_ = call == Call::Change ? kKeptToChange : kKeptToRead;
  keep_pins_of(layout);
  trim();
}

hid_t HandleCache::find(const std::string& name, bool writing) {
  auto it = entries_.find(name);
  if (it == entries_.end()) return H5I_INVALID_HID;
  Entry& e = it->second;
  e.call = call_;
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
  e.call = call_;
  e.written = writing;
  list(name, e, true);
  const hid_t id = e.handle.get();
  trim();
  return id;
}

void HandleCache::pin(const std::string& name, uint64_t layout) {
  keep_pins_of(layout);
  auto it = entries_.find(name);
  if (it == entries_.end() || it->second.pinned) return;
  pinned_.push_back(name);
  unlist(it->second);
  it->second.pinned = true;
}

void HandleCache::flushed() {
  release(written_, &Entry::written);
  trim();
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
