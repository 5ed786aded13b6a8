// The C++ runtime's per-thread exception record, for a module that carries its own copy of the
// runtime (python/CMakeLists.txt links this file into each module that does): the record every
// throw and catch reaches first, defined here in place of the runtime's own so that it is one of
// the module's initial-exec thread-locals, an offset from the thread pointer into the block every
// thread gets when it starts. The runtime's own definition reaches its record through the dynamic
// model, whose first use on a thread that began before libraries with thread-locals of their own
// were loaded grows that thread's table of blocks: an allocation that, when it fails, ends the
// process, on the way to the throw that would have been MemoryError.
//
// The record's layout is the C++ ABI's: the stack of caught exceptions and the count of uncaught
// ones. With these two functions defined here, the runtime's archive member that defines them is
// not linked; a runtime that put anything more in that member would fail the link, not the
// program. The runtime's header is not included: it declares the two functions visible to every
// library, and these are the module's own.
#include "vellumar/thread_local.h"

namespace __cxxabiv1 {

struct __cxa_exception;
struct __cxa_eh_globals {
  __cxa_exception* caughtExceptions;
  unsigned int uncaughtExceptions;
};

namespace {
VELLUMAR_THREAD_LOCAL __cxa_eh_globals t_exception_record;
}  // namespace

extern "C" {
__attribute__((visibility("hidden"))) __cxa_eh_globals* __cxa_get_globals() noexcept { return &t_exception_record; }
__attribute__((visibility("hidden"))) __cxa_eh_globals* __cxa_get_globals_fast() noexcept {
  return &t_exception_record;
}
}

}  // namespace __cxxabiv1
