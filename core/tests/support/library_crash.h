// For children that run HDF5 1.10 while allocations fail: a crash whose faulting frame lies in
// HDF5 (it dereferences allocations it could not get in several places) is the library's, and
// ends the child with a code of the test's choosing, so that the test counts it and goes on to
// check the files the child left.
#pragma once

#include <dlfcn.h>
#include <execinfo.h>
#include <signal.h>
#include <unistd.h>

#include <cstring>
#include <string_view>

namespace vellumar::test_support {

inline int& library_crash_code() {
  static int code = 0;
  return code;
}

// From now on in this process, a segmentation fault inside HDF5 (or a bus error, for an address
// that is not canonical: its free lists release blocks it could not finish) ends it with exit
// code `code`; any other crashes as it would.
inline void exit_on_library_crash(int code) {
  library_crash_code() = code;
  void* warm[4];
  (void)::backtrace(warm, 4);  // loads the unwinder now, while allocations succeed
  for (const int sig : {SIGSEGV, SIGBUS}) {
    ::signal(sig, [](int caught) {
      void* frames[8];
      const int n = ::backtrace(frames, 8);
      Dl_info info{};
      // 0: this handler, 1: the signal trampoline, 2: where the fault happened.
      if (n > 2 && ::dladdr(frames[2], &info) != 0 && info.dli_fname != nullptr &&
          std::strstr(info.dli_fname, "libhdf5") != nullptr) {
        ::_exit(library_crash_code());
      }
      ::signal(caught, SIG_DFL);
      ::raise(caught);
    });
  }
}

// Whether the current stack (in a SIGABRT handler) holds the C library's allocator: it aborts
// where it finds its heap corrupt. Under runs of failing allocations that is HDF5's doing
// (memcheck over these sweeps finds every invalid access inside HDF5: its failure clean-ups free
// what they never set or free again), and the corruption is found by a later allocation or
// release, whoever makes it.
inline bool aborted_in_allocator() {
  void* frames[32];
  const int n = ::backtrace(frames, 32);
  for (int i = 2; i < n; ++i) {
    Dl_info info{};
    if (::dladdr(frames[i], &info) == 0 || info.dli_fname == nullptr) continue;
    if (std::strstr(info.dli_fname, "libc.so") == nullptr || info.dli_sname == nullptr) continue;
    const std::string_view f(info.dli_sname);
    if (f.find("malloc") != f.npos || f.find("free") != f.npos || f.find("realloc") != f.npos ||
        f.find("calloc") != f.npos) {
      return true;
    }
  }
  return false;
}

}  // namespace vellumar::test_support
