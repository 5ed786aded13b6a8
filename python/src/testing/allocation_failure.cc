// The test module's handle on the allocation-failure library (preload/allocation_failure.cc),
// found in the process when the interpreter was started with it preloaded.
#include <dlfcn.h>
#include <execinfo.h>
#include <signal.h>
#include <unistd.h>

#include <cstring>

#include "frame/args.h"
#include "frame/boundary.h"
#include "support/library_crash.h"
#include "testing.h"

namespace vellumar::py::testing {
namespace {

// A function of the preloaded library, or null with RuntimeError set when it is not loaded.
template <typename F>
F* preloaded(const char* name) {
  // dlsym with RTLD_DEFAULT searches every object already loaded into the process, so the symbol
  // resolves only when the library was preloaded; the cast gives it the signature the caller names
  // as F.
  auto* f = reinterpret_cast<F*>(dlsym(RTLD_DEFAULT, name));
  if (f == nullptr) {
    PyErr_SetString(PyExc_RuntimeError,
                    "the allocation-failure library is not loaded: start the interpreter with it in LD_PRELOAD");
  }
  return f;
}

// Both arguments are checked before the library is looked up, so a bad value raises ValueError
// even when the library is absent. For example, fail_allocation(3, 2) makes the third and fourth
// allocations from now fail.
PyObject* fail_allocation(PyObject*, PyObject* args, PyObject* kw) {
  static const char* const names[] = {"n", "count", nullptr};
  PyObject* n_arg = nullptr;
  PyObject* count_arg = nullptr;
  if (!bind_arguments(args, kw, "O|O:fail_allocation", names, &n_arg, &count_arg)) return nullptr;
  int64_t n = 0;
  int64_t count = 1;
  if (!extract_arg("n", n_arg, extract_i64, &n)) return nullptr;
  if (count_arg != nullptr && !extract_arg("count", count_arg, extract_i64, &count)) return nullptr;
  if (n <= 0) {
    PyErr_SetString(PyExc_ValueError, "n counts allocations from 1");
    return nullptr;
  }
  // Zero and any negative other than -1 are rejected; -1 passes through unchanged as the "every
  // allocation until disarmed" setting.
  if (count == 0 || count < -1) {
    PyErr_SetString(PyExc_ValueError, "count is how many allocations fail from the n-th on, or -1 for all");
    return nullptr;
  }
  auto* arm = preloaded<void(long, long)>("vellumar_fail_allocations_from");
  if (arm == nullptr) return nullptr;
  arm(static_cast<long>(n), static_cast<long>(count));
  Py_RETURN_NONE;
}

PyObject* allocations_before_failure(PyObject*, PyObject*) {
  auto* left = preloaded<long()>("vellumar_allocations_before_failure");
  if (left == nullptr) return nullptr;
  return PyLong_FromLong(left());
}

PyObject* allocation_failed(PyObject*, PyObject*) {
  auto* disarm = preloaded<int()>("vellumar_disarm_allocation_failure");
  if (disarm == nullptr) return nullptr;
  // The disarm call's int result becomes a bool: nonzero means the armed failure fired.
  return PyBool_FromLong(disarm());
}

// Exit statuses read by the signal handler. exit_on_crash_placed writes them before it installs
// the handler.
int g_heap_code = 0;
int g_hdf5_code = 0;

// Handles SIGSEGV, SIGBUS and SIGABRT. An abort has no faulting instruction, so null is passed for
// SIGABRT. A heap or HDF5 crash ends the process at once through _exit with its configured status.
void on_placed_crash(int sig, siginfo_t*, void* context) {
  const test_support::CrashPlace place =
      test_support::crash_place(sig, sig == SIGABRT ? nullptr : test_support::faulting_instruction(context));
  if (place == test_support::CrashPlace::Heap) ::_exit(g_heap_code);
  if (place == test_support::CrashPlace::Hdf5) ::_exit(g_hdf5_code);
  // Any other crash has its frames written. The default action is then restored before re-raising,
  // so this handler is not re-entered and the process still dies of the original signal.
  test_support::write_crash_frames(sig == SIGABRT ? nullptr : test_support::faulting_instruction(context));
  ::signal(sig, SIG_DFL);
  ::raise(sig);
}

PyObject* exit_on_crash_placed(PyObject*, PyObject* args) {
  int heap = 0, hdf5 = 0;
  if (!PyArg_ParseTuple(args, "ii", &heap, &hdf5)) return nullptr;
  // Both codes must be usable exit statuses; 0 would be indistinguishable from a clean exit.
  if (heap <= 0 || heap > 255 || hdf5 <= 0 || hdf5 > 255) {
    PyErr_SetString(PyExc_ValueError, "the codes are exit statuses from 1 to 255");
    return nullptr;
  }
  // Called before any handler is installed, so whatever first-use setup the unwinder needs happens
  // outside signal context.
  test_support::warm_unwinder();
  g_heap_code = heap;
  g_hdf5_code = hdf5;
  struct sigaction handler {};
  handler.sa_sigaction = on_placed_crash;
  handler.sa_flags = SA_SIGINFO;
  // The first failing install raises OSError from errno; handlers installed before it stay in
  // place.
  if (::sigaction(SIGSEGV, &handler, nullptr) != 0 || ::sigaction(SIGBUS, &handler, nullptr) != 0 ||
      ::sigaction(SIGABRT, &handler, nullptr) != 0) {
    return PyErr_SetFromErrno(PyExc_OSError);
  }
  Py_RETURN_NONE;
}

}  // namespace

PyMethodDef kAllocationFailureFunctions[] = {
    {"exit_on_crash_placed", VELLUMAR_GUARDED(exit_on_crash_placed), METH_VARARGS,
     "exit_on_crash_placed(heap, hdf5)\n--\n\nFrom now on, a crash or abort of this process ends it with exit status "
     "`heap` when the C library found its heap corrupt, or `hdf5` when it happened inside HDF5 (the innermost frame "
     "outside the C and C++ runtimes); any other stays a crash."},
    VELLUMAR_PY_KW_METHOD("fail_allocation", fail_allocation,
                          "fail_allocation(n, count=1)\n--\n\nMakes the n-th allocation of the C library from now "
                          "fail, and the count - 1 after it (count -1: every one until disarmed; the library must "
                          "be preloaded)."),
    {"allocations_before_failure", VELLUMAR_GUARDED(allocations_before_failure), METH_NOARGS,
     "allocations_before_failure()\n--\n\nHow many allocations are left before the armed failure (so a failure "
     "armed far ahead counts a call's allocations)."},
    {"allocation_failed", VELLUMAR_GUARDED(allocation_failed), METH_NOARGS,
     "allocation_failed()\n--\n\nDisarms the armed failure and ends a run of failures; whether it happened."},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace vellumar::py::testing
