// A library preloaded into an interpreter (LD_PRELOAD) that makes one chosen allocation of the C
// library fail as when memory runs out, or a run of allocations from it on: malloc, calloc, realloc
// and the aligned forms, so those of Python, HDF5, SQLite and, through operator new, of C++ too.
// `_vellumar_testing` arms it and reads whether it fired; a library loaded with dlopen could not
// stand in for the interpreter's allocator.
#define VELLUMAR_DEFINE_C_ALLOC_HOOKS
#include "support/c_alloc_hooks.h"

extern "C" {

// The n-th allocation from now fails (n > 0).
__attribute__((visibility("default"))) void vellumar_fail_nth_allocation(long n) { c_alloc_hooks::fail_nth(n); }

// From the n-th allocation from now on (n > 0), `count` allocations fail (-1: every one until
// disarmed).
__attribute__((visibility("default"))) void vellumar_fail_allocations_from(long n, long count) {
  c_alloc_hooks::fail_nth(n, count);
}

// How many allocations are left before the armed failure (0 when none is armed).
__attribute__((visibility("default"))) long vellumar_allocations_before_failure() {
  return c_alloc_hooks::countdown.load();
}

// Disarms; 1 when the armed failure happened, else 0.
__attribute__((visibility("default"))) int vellumar_disarm_allocation_failure() {
  return c_alloc_hooks::disarm() ? 1 : 0;
}
}
