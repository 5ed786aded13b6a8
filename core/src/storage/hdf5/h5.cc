#include "storage/hdf5/h5.h"

#include <atomic>
#include <string_view>
#include <vector>

namespace vellumar::storage::hdf5 {

namespace {

std::recursive_mutex& h5_mutex() {
  static std::recursive_mutex m;
  return m;
}

struct WalkState {
  std::vector<std::string> descs;
  std::string top_func;
};

// Whether the library's failure reports an allocation of memory it could not make: memory ran
// out, which says nothing about the file. The library also codes failures of the file itself
// as allocations (file space it cannot find, an address past the end, a decode that ran off its
// buffer is "no space"), and a damaged file can make it allocate what it cannot (a size taken
// from a damaged field), so the rule is narrow:
//   - the innermost entry, the cause, is an allocation failure: of the resource class, or one
//     that cannot allocate or finds no space; or zlib's failure to get memory in the deflate
//     filter (its "inflateInit() failed" and "deflate memory error" have no other cause, while
//     "inflate() failed" is a damaged stream as often, so it stays damage); or a property list
//     that lacks a property the library put there itself (lists live in memory only, and the
//     library does not report every insertion that could not allocate);
//   - that entry is not from the file-space layers (file-space class, or a function of the
//     file-space manager H5MF, the free-space manager H5FS, the file driver layer H5FD or the
//     file layer H5F) and its text tells of no overrun, overflow or address. Two functions of
//     those layers allocate only memory of a size the library fixes itself, which no file can
//     state: the file's list of global heap collections with free space (H5F_cwfs_add) and a
//     registered driver's copy of its class (H5FD_register);
//   - no entry of the stack reports a checksum failure or a decode that ran off its buffer,
//     whatever sits below it.
// Everything else is damage.
struct AllocationFailure {
  bool innermost_allocation = false;
  bool innermost_plist = false;
  bool damage_seen = false;
};

bool contains(const char* text, std::string_view what) {
  return text != nullptr && std::string_view(text).find(what) != std::string_view::npos;
}

bool starts_with(const char* text, std::string_view what) {
  return text != nullptr && std::string_view(text).substr(0, what.size()) == what;
}

// The allocations of the file-space layers that are of memory of a fixed size.
bool fixed_size_memory(const char* func) {
  return func != nullptr && (std::string_view(func) == "H5F_cwfs_add" || std::string_view(func) == "H5FD_register");
}

bool file_space_layer(const H5E_error2_t* err) {
  if (err->maj_num == H5E_FSPACE) return true;
  const char* f = err->func_name;
  if (fixed_size_memory(f)) return false;
  return starts_with(f, "H5MF") || starts_with(f, "H5FS") || starts_with(f, "H5FD") || starts_with(f, "H5F_");
}

// Texts of the file's own damage, anywhere in the stack.
bool tells_of_damage(const char* text) { return contains(text, "checksum") || contains(text, "ran off"); }

// Texts of the cause that make an allocation failure one of file space or of a damaged field.
bool tells_of_file_space(const char* text) {
  return contains(text, "overflow") || contains(text, "addr") || contains(text, "out of range");
}

herr_t find_allocation_failure(unsigned, const H5E_error2_t* err, void* data) {
  auto* st = static_cast<AllocationFailure*>(data);
  if (tells_of_damage(err->desc)) st->damage_seen = true;
  // The walk goes downward, so the last entry seen is the innermost.
  const bool zlib_memory = err->maj_num == H5E_PLINE && (contains(err->desc, "inflateInit() failed") ||
                                                         contains(err->desc, "deflate memory error"));
  st->innermost_allocation = zlib_memory || ((err->maj_num == H5E_RESOURCE || err->min_num == H5E_CANTALLOC ||
                                              err->min_num == H5E_NOSPACE) &&
                                             !file_space_layer(err) &&
                                             !tells_of_file_space(err->desc));
  st->innermost_plist = err->maj_num == H5E_PLIST;
  return 0;
}

// Whether the library has started in this process; set under the HDF5 lock.
std::atomic<bool> g_started{false};

// Starts the library. HDF5 1.10 marks itself started before its start-up runs and never runs it
// again after it failed for want of memory: every later call would fail, without an error stack
// to say why. A start that failed is therefore closed again, before anything of the library is
// in use, and tried once more; when that fails too, the next guard tries again.
bool start_locked() {
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (H5open() >= 0) return true;
    H5close();
  }
  return false;
}

herr_t collect_entry(unsigned n, const H5E_error2_t* err, void* data) {
  auto* st = static_cast<WalkState*>(data);
  if (n == 0 && err->func_name != nullptr) st->top_func = err->func_name;
  std::string desc = err->desc != nullptr ? err->desc : "";
  if (desc.empty()) {
    // Fall back on the minor message class ("Unable to open file", ...).
    char buf[256] = {0};
    if (H5Eget_msg(err->min_num, nullptr, buf, sizeof buf) > 0) desc = buf;
  }
  if (!desc.empty()) st->descs.push_back(std::move(desc));
  return 0;
}

}  // namespace

H5Lock::H5Lock() : lock_(h5_mutex()) {
  // HDF5 1.10 frees a file whose close failed (a failed flush, a damaged file) but keeps its id,
  // and its exit handler would close that id again, on freed memory. Files are closed by their
  // owners here, and a file left unclosed rolls back to its last flush, so the library gets no
  // exit handler: this first guard of the process comes before the library starts.
  static const bool no_exit_handler = (H5dont_atexit(), true);
  (void)no_exit_handler;
  if (!g_started.load()) g_started.store(start_locked());
  // Error stacks and their printing settings are per thread in thread-safe builds.
  thread_local bool quiet = false;
  if (!quiet && g_started.load()) quiet = H5Eset_auto2(H5E_DEFAULT, nullptr, nullptr) >= 0;
}

H5Id& H5Id::operator=(H5Id&& o) noexcept {
  if (this != &o) {
    reset();
    id_ = o.id_;
    o.id_ = H5I_INVALID_HID;
  }
  return *this;
}

void H5Id::reset(hid_t id) {
  if (id_ >= 0) {
    H5Lock lock;
    H5Idec_ref(id_);
  }
  id_ = id;
}

H5Id H5Id::share() const {
  if (id_ < 0) return H5Id();
  H5Lock lock;
  if (H5Iinc_ref(id_) < 0) return H5Id();
  return H5Id(id_);
}

std::string h5_error_text(std::string_view fallback) {
  H5Lock lock;
  WalkState st;
  H5Ewalk2(H5E_DEFAULT, H5E_WALK_DOWNWARD, collect_entry, &st);
  if (st.descs.empty()) return std::string(fallback);
  // The outermost entry names what the caller asked for, the innermost why it failed.
  std::string text;
  if (!st.top_func.empty()) text = st.top_func + "(): ";
  text += st.descs.front();
  if (st.descs.size() > 1 && st.descs.back() != st.descs.front()) text += ": " + st.descs.back();
  H5Eclear2(H5E_DEFAULT);
  return text;
}

bool h5_started() { return g_started.load(); }

bool h5_out_of_memory() {
  // A library that could not start looked at no file: it ran out of memory.
  if (!g_started.load()) return true;
  H5Lock lock;
  AllocationFailure st;
  H5Ewalk2(H5E_DEFAULT, H5E_WALK_DOWNWARD, find_allocation_failure, &st);
  return (st.innermost_allocation || st.innermost_plist) && !st.damage_seen;
}

bool h5_inflate_failed() {
  H5Lock lock;
  bool found = false;
  H5Ewalk2(
      H5E_DEFAULT, H5E_WALK_DOWNWARD,
      [](unsigned, const H5E_error2_t* err, void* data) -> herr_t {
        if (err->maj_num == H5E_PLINE && contains(err->desc, "inflate() failed")) *static_cast<bool*>(data) = true;
        return 0;
      },
      &found);
  return found;
}

std::atomic<uint64_t>& memory_failures() {
  static std::atomic<uint64_t> n{0};
  return n;
}

uint64_t h5_memory_failures() { return memory_failures().load(); }

TimeSeriesError map_h5(std::string_view fallback) {
  const bool memory = h5_out_of_memory();
  if (memory) memory_failures().fetch_add(1);
  std::string text = "hdf5: " + h5_error_text(fallback);
  if (memory) return out_of_memory(std::move(text));
  return TimeSeriesError::integrity(std::move(text));
}

TimeSeriesError h5_failure_or(TimeSeriesError otherwise) {
  if (h5_out_of_memory()) return map_h5();
  H5Lock lock;
  H5Eclear2(H5E_DEFAULT);
  return otherwise;
}

}  // namespace vellumar::storage::hdf5
