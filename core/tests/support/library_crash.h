// Where a crash of a child that runs HDF5 1.10 while allocations fail happened, judged in one
// place for every test (the C++ tests and the Python test module alike). HDF5's clean-ups after
// an allocation it could not get free or dereference what they never set (memcheck shows each):
// - the load of a v1 B-tree node (a chunk index) frees the node's key buffer it never got:
//   H5FL_blk_free reads the block header before a null pointer (SIGSEGV at
//   0xfffffffffffffff8), or, where the pointer is a stale one, puts a block that is not its own
//   on its free list;
// - a property-list copy (H5Dget_create_plist's) that fails part way frees the names of
//   properties the dataset's own list still holds, which later calls read and free again;
// - the building of a group's link table (H5G__compact_build_table) that fails part way leaves
//   the rest of its entries unset, and the table's release frees their garbage pointers;
// - a chunk rewritten at another size gives its old file space back (H5MF_xfree): when the
//   free-space manager merged the section and then could not allocate for its lists, H5MF_xfree
//   frees the merged section again, and the block that HDF5's free lists hand out next is one
//   the C library holds as free too;
// - a skip list whose node could not get a larger array of links (H5SL_insert) keeps the larger
//   level, and the next insertion writes past the node's array;
// - a dataset open whose chunk cache table (H5D__layout_oh_read) could not be allocated frees
//   what the open still holds.
// The fault then shows inside HDF5 (or inside the C library's memcpy or string functions HDF5
// called), or later, as the C library's allocator aborting or faulting on the heap HDF5
// corrupted, whoever allocates or frees next ("corrupted double-linked list",
// "munmap_chunk(): invalid pointer", a SIGSEGV inside free).
#pragma once

#include <dlfcn.h>
#include <execinfo.h>
#include <signal.h>
#include <ucontext.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <initializer_list>
#include <string_view>

namespace vellumar::test_support {

enum class CrashPlace {
  // Anywhere else: a crash of the code under test.
  Other,
  // The C library's allocator aborted, or faulted on its own lists: it found its heap corrupt.
  Heap,
  // The innermost frame outside the C and C++ runtimes (and the test's allocation-failure
  // library) is HDF5's.
  Hdf5,
};

inline bool allocator_function(std::string_view f) {
  return f.find("malloc") != f.npos || f.find("free") != f.npos || f.find("realloc") != f.npos ||
         f.find("calloc") != f.npos;
}

// The frames that only carry a fault from its caller: the runtimes, and the test's own
// allocation-failure code.
inline bool runtime_object(const char* file) {
  for (const char* runtime : {"libc.so", "libstdc++", "libgcc_s", "allocation_failure", "_vellumar_testing"}) {
    if (std::strstr(file, runtime) != nullptr) return true;
  }
  return false;
}

// Where the crash being handled (signal `sig`) happened; `fault` is the address of the faulting
// instruction (null for an abort), from which the walk starts: the frames below it are the
// handler's. Call from the signal handler only: it allocates nothing once `warm_unwinder` ran.
inline bool in_allocator(const Dl_info& info) {
  return info.dli_fname != nullptr && info.dli_sname != nullptr && std::strstr(info.dli_fname, "libc.so") != nullptr &&
         allocator_function(info.dli_sname);
}

// A fault (SIGSEGV, SIGBUS) is HDF5's when the first frame outside the runtimes is HDF5's (the
// runtimes' frames between carry it from there, the allocator's included). Otherwise a fault
// inside the allocator is heap damage: the allocator met a block whose header or list links are
// garbage (a block freed twice, a write past a block's end). Who damaged the heap is not told by
// where that shows: a later malloc or free finds it, whoever makes it.
inline CrashPlace crash_place(int sig, const void* fault = nullptr) {
  void* frames[64];
  const int n = ::backtrace(frames, 64);
  if (sig == SIGABRT) {
    for (int i = 0; i < n; ++i) {
      Dl_info info{};
      if (::dladdr(frames[i], &info) != 0 && in_allocator(info)) return CrashPlace::Heap;
    }
    return CrashPlace::Other;
  }
  int from = 0;
  while (from < n && frames[from] != fault) ++from;
  if (from == n) return CrashPlace::Other;
  bool allocator = false;
  for (int i = from; i < n; ++i) {
    Dl_info info{};
    if (::dladdr(frames[i], &info) == 0 || info.dli_fname == nullptr) continue;
    allocator = allocator || in_allocator(info);
    if (runtime_object(info.dli_fname)) continue;
    if (std::strstr(info.dli_fname, "libhdf5") != nullptr) return CrashPlace::Hdf5;
    return allocator ? CrashPlace::Heap : CrashPlace::Other;
  }
  return allocator ? CrashPlace::Heap : CrashPlace::Other;
}

// The address of the instruction that faulted, from the context a SA_SIGINFO handler gets.
inline const void* faulting_instruction(void* context) {
  return reinterpret_cast<const void*>(static_cast<ucontext_t*>(context)->uc_mcontext.gregs[REG_RIP]);
}

// Writes to standard error the frames of a crash that is not HDF5's, from the faulting one up to
// the first outside the runtimes, which comes last (so that a reader of the last line sees
// whose code faulted, or called the runtime function that did). Allocates nothing.
inline void write_crash_frames(const void* fault) {
  void* frames[64];
  const int n = ::backtrace(frames, 64);
  int from = 0;
  while (from < n && frames[from] != fault) ++from;
  if (from == n) from = 0;
  int to = from;
  for (; to < n; ++to) {
    Dl_info info{};
    if (::dladdr(frames[to], &info) != 0 && info.dli_fname != nullptr && !runtime_object(info.dli_fname)) break;
  }
  if (to == n) to = n - 1;
  ::backtrace_symbols_fd(frames + from, to - from + 1, STDERR_FILENO);
}

// Loads the unwinder now, while allocations succeed.
inline void warm_unwinder() {
  void* warm[4];
  (void)::backtrace(warm, 4);
}

inline int& library_crash_code() {
  static int code = 0;
  return code;
}

inline int& heap_abort_code() {
  static int code = 0;
  return code;
}

// While non-null, heap damage counts only while it points to true.
inline const std::atomic<bool>*& heap_damage_counted() {
  static const std::atomic<bool>* counted = nullptr;
  return counted;
}

inline void exit_if_damage(int sig, siginfo_t*, void* context) {
  const void* fault = sig == SIGABRT ? nullptr : faulting_instruction(context);
  const CrashPlace place = crash_place(sig, fault);
  const std::atomic<bool>* counted = heap_damage_counted();
  if (place == CrashPlace::Heap && heap_abort_code() != 0 && (counted == nullptr || counted->load())) {
    ::_exit(heap_abort_code());
  }
  if (place == CrashPlace::Hdf5 && sig != SIGABRT && library_crash_code() != 0) ::_exit(library_crash_code());
  if (sig != SIGABRT) write_crash_frames(fault);
  ::signal(sig, SIG_DFL);
  ::raise(sig);
}

inline void handle_damage(std::initializer_list<int> signals) {
  warm_unwinder();
  struct sigaction handler {};
  handler.sa_sigaction = exit_if_damage;
  handler.sa_flags = SA_SIGINFO;
  for (const int sig : signals) ::sigaction(sig, &handler, nullptr);
}

// From now on in this process, a segmentation fault or bus error (an address that is not
// canonical) inside HDF5 ends it with exit code `code`; any other crashes as it would.
inline void exit_on_library_crash(int code) {
  library_crash_code() = code;
  handle_damage({SIGSEGV, SIGBUS});
}

// From now on in this process, the C library's allocator finding its heap corrupt (an abort of
// it, or a fault inside it) ends it with exit code `code`; any other abort or crash stays one.
inline void exit_on_heap_abort(int code) {
  heap_abort_code() = code;
  handle_damage({SIGABRT, SIGSEGV, SIGBUS});
}

// From now on in this process, a fault inside HDF5 ends it with exit code `code`, and so does the
// allocator finding its heap corrupt while `*counted` is true: HDF5 1.10's clean-ups after an
// allocation it could not get corrupt the heap (memcheck shows each), and a later malloc or free
// finds it, whoever makes it. Any other abort or crash stays one.
inline void exit_on_library_damage(int code, const std::atomic<bool>& counted) {
  library_crash_code() = code;
  heap_abort_code() = code;
  heap_damage_counted() = &counted;
  handle_damage({SIGABRT, SIGSEGV, SIGBUS});
}

// Whether the current stack (in a SIGABRT handler) holds the C library's allocator: it aborts
// where it finds its heap corrupt. Under runs of failing allocations that is HDF5's doing (see
// above), and the corruption is found by a later allocation or release, whoever makes it.
inline bool aborted_in_allocator() { return crash_place(SIGABRT) == CrashPlace::Heap; }

}  // namespace vellumar::test_support
