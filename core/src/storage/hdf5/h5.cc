#include "storage/hdf5/h5.h"

#include "c_callback.h"

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <system_error>
#include <string_view>
#include <vector>

#include "vellumar/thread_local.h"

namespace vellumar::storage::hdf5 {

namespace {

std::recursive_mutex& h5_mutex() {
  static std::recursive_mutex m;
  return m;
}

// Whether the library has started in this process; set under the HDF5 lock.
std::atomic<bool> g_started{false};

// HDF5 1.10 keeps the free space of a file it is changing in lists of section records. Where an
// allocation fails while it adds a freed range to them, its failure path can free a record that
// a list still holds, or free one twice: the record is then handed out again while in use, and
// two ranges share one record, which can give one range of the file to two objects. Nothing of
// the files shows it until the library reports a key twice in one of its lists. Once either is
// known, the library's memory in this process is no longer trusted for changing files.
std::atomic<bool> g_changes_refused{false};
constexpr std::string_view kChangesRefused =
    "hdf5: the library ran out of memory while it changed an array file in this process, and its record of "
    "the file's free space can be unsound since (a fault of HDF5 1.10's own), so this process changes no "
    "array file again: the files hold what was last committed; open the store in a new process to change it, one "
    "started afresh (a child forked from this process inherits this refusal). A store whose catalog is held in "
    "memory beside an HDF5 file still saves its rows: persist_catalog writes the catalog beside the HDF5 file, and "
    "persist_to writes both, the HDF5 file copied as last committed";
// Set once an allocation failed inside the library while it was changing an array file.
std::atomic<bool> g_changed_short_of_memory{false};

struct WalkState {
  std::vector<std::string> descs;
  std::string top_func;
};

// What a failed library call met, beside what its error stack says. The stack is the library's
// own account, and it is short of memory too: an entry the library could not allocate is not
// pushed, so that with allocations failing one after another the stack tells of the consequence
// (a link it could not insert, an object header it could not load) and not of the cause. The
// array file's driver runs inside the library's calls and notes its own failures here (the
// chunk coders run outside them and report their own); a failed allocation of the C library
// sets errno, which the outermost lock clears when it is taken and
// folds in here when it is released. Plain values, so that the thread's first use allocates
// nothing the C library would have to register.
struct CallRecord {
  bool memory = false;           // an allocation of the driver or the coders failed
  bool c_library_memory = false;  // errno said ENOMEM when the outermost lock was released
  bool damage = false;           // a check of what the file holds refused it
  int io_error = 0;              // the errno of a failed read, write, sync or resize of the file
  bool any() const { return memory || c_library_memory || damage || io_error != 0; }
};
// This thread's record, with the depth of its HDF5 locks and the errno its outermost lock found:
// one thread-local object, which each lock reaches once.
struct ThreadCalls {
  CallRecord record;
  int lock_depth = 0;
  int changing = 0;  // depth of ChangingArrayFile on this thread
  int saved_errno = 0;
};
VELLUMAR_THREAD_LOCAL ThreadCalls t_calls;

// Once a failure is reported, what its call met goes with it: errno too, which the outermost
// lock gives back as it found it.
void forget_call() {
  t_calls.record = CallRecord();
  errno = 0;
}

bool contains(const char* text, std::string_view what) {
  return text != nullptr && std::string_view(text).find(what) != std::string_view::npos;
}

bool starts_with(const char* text, std::string_view what) {
  return text != nullptr && std::string_view(text).substr(0, what.size()) == what;
}

// The allocations of the file-space layers that are of memory of a fixed size: the file's list of
// global heap collections with free space, a registered driver's copy of its class, and a node
// of the file-space manager's free list (a section).
bool fixed_size_memory(const char* func) {
  if (func == nullptr) return false;
  const std::string_view f(func);
  return f == "H5F_cwfs_add" || f == "H5FD_register" || f == "H5MF__sect_new" || f == "H5MF_sect_new";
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

// What the error stack says of the cause. The library codes failures of the file itself as
// allocations too (file space it cannot find, an address past the end, a decode that ran off
// its buffer is "no space"), so an allocation entry tells of memory by itself only when:
//   - it is the innermost entry, the cause: of the resource class, or one that cannot allocate
//     or finds no space; or zlib's failure to get memory in the deflate filter (its
//     "inflateInit() failed" and "deflate memory error" have no other cause, while "inflate()
//     failed" is a damaged stream as often, so the block's chunks are inflated again to tell:
//     see pipeline_failure in h5_io.cc);
//     or a property list that lacks a property the library put there itself, or a skip list a
//     property list keeps that refuses an insertion (lists live in memory only, and the library
//     does not report every insertion that could not allocate: a list it left half changed
//     finds a property missing, or twice, later on);
//   - that entry is not from the file-space layers (file-space class, or a function of the
//     file-space manager H5MF, the free-space manager H5FS, the file driver layer H5FD or the
//     file layer H5F) and tells of no address. Two functions of those layers allocate only
//     memory of a size the library fixes itself, which no file can state: the file's list of
//     global heap collections with free space (H5F_cwfs_add) and a registered driver's copy of its
//     class (H5FD_register).
// An innermost allocation entry of the file-space layers says only that the layers could not
// give what was asked: what failed beneath them decides, and short of memory the library cannot
// push the record of what did. So such an entry is the file's own only where it tells of an
// address: its text speaks of an address, an overrun, an overflow or a range, or it is the
// driver layer's check that the address space holds the request (H5FD__extend). Otherwise the
// call's record and errno, as the allocator left it, decide (failure_cause).
// A checksum failure or a decode that ran off its buffer, anywhere in the stack, is damage.
struct StackCause {
  bool innermost_memory = false;
  bool innermost_address = false;  // an address the file cannot hold, or a damaged one
  bool damage_seen = false;
  bool property_list_seen = false;  // an entry of the property lists, further out
  bool free_space_seen = false;     // an entry of the file-space or free-space manager
  bool duplicate_key = false;       // a list of the library's refused a key it holds already
};

herr_t find_cause(unsigned, const H5E_error2_t* err, void* data) noexcept {
  auto* st = static_cast<StackCause*>(data);
  if (tells_of_damage(err->desc)) st->damage_seen = true;
  // The walk goes downward, so the last entry seen is the innermost.
  const bool zlib_memory = err->maj_num == H5E_PLINE && (contains(err->desc, "inflateInit() failed") ||
                                                         contains(err->desc, "deflate memory error"));
  const bool allocation =
      err->maj_num == H5E_RESOURCE || err->min_num == H5E_CANTALLOC || err->min_num == H5E_NOSPACE;
  const bool address =
      tells_of_file_space(err->desc) || (err->maj_num == H5E_VFL && err->min_num == H5E_NOSPACE);
  const bool file_space_entry = file_space_layer(err) || address;
  const bool property_list = err->maj_num == H5E_PLIST || (err->maj_num == H5E_SLIST && st->property_list_seen);
  st->innermost_memory = zlib_memory || (allocation && !file_space_entry) || property_list;
  st->innermost_address = !zlib_memory && allocation && address;
  st->property_list_seen = st->property_list_seen || err->maj_num == H5E_PLIST;
  if (err->maj_num == H5E_FSPACE || starts_with(err->func_name, "H5MF") || starts_with(err->func_name, "H5FS"))
    st->free_space_seen = true;
  if (err->maj_num == H5E_SLIST && contains(err->desc, "duplicate key")) st->duplicate_key = true;
  return 0;
}

enum class Cause { Damage, Memory, Io };

// Why the library's most recent failure on this thread failed; the one place that decides it.
// A check of the file that refused what it holds makes it damage, whatever else failed; a failed
// read or write of the file is the I/O error (a full disk is no damage); a failed allocation,
// seen on the stack, by the driver or by the C library, is running out of memory, unless the
// innermost entry tells of an address the file cannot hold. Everything else is damage.
// `err` is errno as the caller found it, before its lock was taken.
Cause cause_of(const StackCause& st, bool c_library_memory) {
  if (st.damage_seen || t_calls.record.damage) return Cause::Damage;
  if (t_calls.record.io_error != 0) return Cause::Io;
  if (st.innermost_memory || t_calls.record.memory) return Cause::Memory;
  if (st.innermost_address) return Cause::Damage;
  return c_library_memory ? Cause::Memory : Cause::Damage;
}

// While an array file is being changed: a failure of memory that the stack places in the
// file-space or free-space layers, or a key the library finds twice in a list of its own after
// it ran out of memory while changing a file in this process, leaves its memory untrusted (see
// g_changes_refused). The second is that memory's state, not the file's: it is running out of
// memory.
Cause judged_while_changing(const StackCause& st, Cause cause) {
  if (t_calls.changing == 0) return cause;
  if (cause == Cause::Memory && st.free_space_seen) g_changes_refused.store(true);
  if (cause == Cause::Damage && st.duplicate_key && !st.damage_seen && !t_calls.record.damage &&
      g_changed_short_of_memory.load()) {
    g_changes_refused.store(true);
    return Cause::Memory;
  }
  return cause;
}

Cause failure_cause(int err) {
  // A library that could not start looked at no file: it ran out of memory.
  if (!g_started.load()) return Cause::Memory;
  const bool c_library_memory = err == ENOMEM || t_calls.record.c_library_memory;
  StackCause st;
  H5Ewalk2(H5E_DEFAULT, H5E_WALK_DOWNWARD, find_cause, &st);
  return judged_while_changing(st, cause_of(st, c_library_memory));
}

std::atomic<uint64_t>& memory_failures() {
  static std::atomic<uint64_t> n{0};
  return n;
}

void count_memory_failure() {
  memory_failures().fetch_add(1, std::memory_order_relaxed);
  if (t_calls.changing > 0) g_changed_short_of_memory.store(true);
}

// Starts the library. HDF5 1.10 marks itself started before its start-up runs and never runs it
// again after it failed for want of memory: every later call would fail, without an error stack
// to say why. A start that failed is therefore closed again, before anything of the library is
// in use, and tried once more; when that fails too, the next guard tries again.
bool start_locked() {
  // Only while the library starts, or is closed again after it could not, does it collect its
  // free lists (see free_list_collection.cc).
  allow_free_list_collection(true);
  struct Disallow {
    ~Disallow() { allow_free_list_collection(false); }
  } disallow;
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (H5open() >= 0) return true;
    H5close();
  }
  return false;
}

// Keeps the texts of the stack's entries. A text it has no room for ends the walk with what was
// kept so far.
herr_t collect_entry(unsigned n, const H5E_error2_t* err, void* data) noexcept {
  return without_unwinding(
      herr_t{-1},
      [&]() -> herr_t {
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
      },
      [](bool memory) {
        if (memory) t_calls.record.memory = true;
      });
}

}  // namespace

H5Lock::H5Lock() : H5Lock(Reporting{}) {
  // A new call: what the last one met goes. Its failure, if it had one, was reported by now:
  // within the last call's guard, or through a reporting guard right after it. Decided by the
  // calls' own boundaries, not by the library's error stack, which a library short of memory
  // leaves empty.
  if (t_calls.lock_depth == 1) t_calls.record = CallRecord();
}

H5Lock::H5Lock(Reporting) : lock_(h5_mutex()) {
  // HDF5 1.10 frees a file whose close failed (a failed flush, a damaged file) but keeps its id,
  // and its exit handler would close that id again, on freed memory. Files are closed by their
  // owners here, and a file left unclosed rolls back to its last flush, so the library gets no
  // exit handler: this first guard of the process comes before the library starts.
  static const bool no_exit_handler = (H5dont_atexit(), true);
  (void)no_exit_handler;
  if (!g_started.load()) g_started.store(start_locked());
  // Error stacks and their printing settings are per thread in thread-safe builds.
  VELLUMAR_THREAD_LOCAL bool quiet = false;
  if (!quiet && g_started.load()) quiet = H5Eset_auto2(H5E_DEFAULT, nullptr, nullptr) >= 0;
  ThreadCalls& mine = t_calls;
  if (mine.lock_depth++ == 0) {
    mine.saved_errno = errno;
    errno = 0;
  }
}

H5Lock::~H5Lock() {
  ThreadCalls& mine = t_calls;
  if (--mine.lock_depth == 0) {
    if (errno == ENOMEM) mine.record.c_library_memory = true;
    // An allocation that failed inside the library leaves the objects the call had open in
    // whatever state the library got them to, whether the failure was reported, reported as
    // something else, or dropped by a caller that could do without the answer: it is counted
    // all the same, so that the handles open through it are opened afresh (h5_memory_failures).
    if (mine.record.memory || mine.record.c_library_memory) count_memory_failure();
    errno = mine.saved_errno;
  }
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
  H5Lock lock(H5Lock::Reporting{});
  WalkState st;
  H5Ewalk2(H5E_DEFAULT, H5E_WALK_DOWNWARD, collect_entry, &st);
  if (st.descs.empty()) {
    forget_call();
    return std::string(fallback);
  }
  // The outermost entry names what the caller asked for, the innermost why it failed.
  std::string text;
  if (!st.top_func.empty()) text = st.top_func + "(): ";
  text += st.descs.front();
  if (st.descs.size() > 1 && st.descs.back() != st.descs.front()) text += ": " + st.descs.back();
  H5Eclear2(H5E_DEFAULT);
  forget_call();
  return text;
}

bool h5_started() { return g_started.load(); }

bool h5_out_of_memory() {
  const int err = errno;
  H5Lock lock(H5Lock::Reporting{});
  return failure_cause(err) == Cause::Memory;
}

bool h5_failed_outside_the_file() {
  const int err = errno;
  H5Lock lock(H5Lock::Reporting{});
  return failure_cause(err) != Cause::Damage;
}

void note_memory_failure() { t_calls.record.memory = true; }

void note_io_failure(int err) {
  if (t_calls.record.io_error == 0) t_calls.record.io_error = err != 0 ? err : EIO;
}

void note_file_damage() { t_calls.record.damage = true; }

bool h5_inflate_failed() {
  H5Lock lock(H5Lock::Reporting{});
  bool found = false;
  H5Ewalk2(
      H5E_DEFAULT, H5E_WALK_DOWNWARD,
      [](unsigned, const H5E_error2_t* err, void* data) noexcept -> herr_t {
        if (err->maj_num == H5E_PLINE && contains(err->desc, "inflate() failed")) *static_cast<bool*>(data) = true;
        return 0;
      },
      &found);
  return found;
}

uint64_t h5_memory_failures() { return memory_failures().load(); }

ChangingArrayFile::ChangingArrayFile() noexcept { ++t_calls.changing; }

ChangingArrayFile::~ChangingArrayFile() { --t_calls.changing; }

std::optional<TimeSeriesError> array_file_changes_refused() noexcept {
  if (!g_changes_refused.load()) return std::nullopt;
  return out_of_memory(kChangesRefused);
}

TimeSeriesError map_h5(std::string_view fallback) {
  const int err = errno;
  H5Lock lock(H5Lock::Reporting{});
  const Cause cause = failure_cause(err);
  const int io_error = t_calls.record.io_error;
  if (cause == Cause::Memory) count_memory_failure();
  std::string text = "hdf5: " + h5_error_text(fallback);
  // The call that found the library's memory untrusted says so, and what the library reported.
  if (cause == Cause::Memory && t_calls.changing > 0 && g_changes_refused.load())
    text = std::string(kChangesRefused) + " (" + text + ")";
  switch (cause) {
    case Cause::Memory: return out_of_memory(std::move(text));
    case Cause::Io: return TimeSeriesError::io(std::error_code(io_error, std::system_category()), std::move(text));
    case Cause::Damage: break;
  }
  return TimeSeriesError::integrity(std::move(text));
}

TimeSeriesError h5_failure_or(TimeSeriesError otherwise) {
  const int err = errno;
  H5Lock lock(H5Lock::Reporting{});
  if (failure_cause(err) != Cause::Damage) return map_h5();
  H5Eclear2(H5E_DEFAULT);
  forget_call();
  return otherwise;
}

bool room_to_close() noexcept {
  // A small block: what a close allocates is small too.
  constexpr size_t kCloseRoom = 4096;
  // Volatile, so that the compiler keeps the allocation it would otherwise see through.
  void* volatile room = std::malloc(kCloseRoom);
  if (room == nullptr) return false;
  std::free(room);
  return true;
}

}  // namespace vellumar::storage::hdf5
