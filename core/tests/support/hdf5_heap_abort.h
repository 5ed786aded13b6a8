// Telling HDF5's own heap corruption from ours. HDF5 1.10's clean-ups after a failed allocation
// free what they never set: the building of a group's link table (H5G__compact_build_table) that
// fails part way leaves the rest of its entries unset, and the table's release
// (H5G__link_release_table, via H5O_msg_reset and H5MM_xfree) frees their garbage pointers. The
// C library's allocator then aborts ("free(): invalid pointer", "munmap_chunk(): invalid
// pointer"). Install in the forked child that runs the failing call.
#pragma once

#include <dlfcn.h>
#include <execinfo.h>
#include <signal.h>
#include <unistd.h>

#include <cstring>

namespace vellumar::test_support {

// Whether the current stack holds the C library's allocator called straight from HDF5: the
// first frame above the allocator's own frames lies in HDF5.
inline bool allocator_called_from_hdf5() {
  void* frames[32];
  const int n = ::backtrace(frames, 32);
  bool in_allocator = false;
  for (int i = 0; i < n; ++i) {
    Dl_info info{};
    if (::dladdr(frames[i], &info) == 0 || info.dli_fname == nullptr) continue;
    const bool libc = std::strstr(info.dli_fname, "libc.so") != nullptr;
    if (libc && info.dli_sname != nullptr &&
        (std::strstr(info.dli_sname, "free") != nullptr || std::strstr(info.dli_sname, "malloc") != nullptr ||
         std::strstr(info.dli_sname, "realloc") != nullptr || std::strstr(info.dli_sname, "calloc") != nullptr)) {
      in_allocator = true;
    } else if (in_allocator && !libc) {
      return std::strstr(info.dli_fname, "libhdf5") != nullptr;
    }
  }
  return false;
}

// An abort of the allocator called from HDF5 ends the process with `code`; any other abort
// stays an abort.
template <int code>
void count_hdf5_heap_aborts() {
  void* warm[4];
  (void)::backtrace(warm, 4);  // loads the unwinder now, while allocations succeed
  ::signal(SIGABRT, [](int) {
    if (allocator_called_from_hdf5()) ::_exit(code);
    ::signal(SIGABRT, SIG_DFL);
    ::raise(SIGABRT);
  });
}

}  // namespace vellumar::test_support
