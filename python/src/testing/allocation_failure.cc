// The test module's handle on the allocation-failure library (preload/allocation_failure.cc),
// found in the process when the interpreter was started with it preloaded.
#include <dlfcn.h>
#include <execinfo.h>
#include <signal.h>
#include <unistd.h>

#include <cstring>

#include "frame/args.h"
#include "frame/boundary.h"
#include "testing.h"

namespace vellumar::py::testing {
namespace {

// A function of the preloaded library, or null with RuntimeError set when it is not loaded.
template <typename F>
F* preloaded(const char* name) {
  auto* f = reinterpret_cast<F*>(dlsym(RTLD_DEFAULT, name));
  if (f == nullptr) {
    PyErr_SetString(PyExc_RuntimeError,
                    "the allocation-failure library is not loaded: start the interpreter with it in LD_PRELOAD");
  }
  return f;
}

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
  return PyBool_FromLong(disarm());
}

int g_library_crash_code = 0;

// Whether the stack of the crash being handled passes through one of the HDF5 calls that can
// crash when one of their allocations fails (the README names them).
bool crashed_inside_hdf5_call() {
  void* frames[64];
  const int n = ::backtrace(frames, 64);
  for (int i = 0; i < n; ++i) {
    Dl_info info{};
    if (::dladdr(frames[i], &info) == 0 || info.dli_sname == nullptr) continue;
    for (const char* name : {"H5Fopen", "H5Fcreate", "H5Literate"}) {
      if (std::strcmp(info.dli_sname, name) == 0) return true;
    }
  }
  return false;
}

void on_crash(int sig) {
  if (crashed_inside_hdf5_call()) ::_exit(g_library_crash_code);
  ::signal(sig, SIG_DFL);
  ::raise(sig);
}

PyObject* exit_on_library_crash(PyObject*, PyObject* arg) {
  int64_t code = 0;
  if (!extract_arg("code", arg, extract_i64, &code)) return nullptr;
  if (code <= 0 || code > 255) {
    PyErr_SetString(PyExc_ValueError, "code is an exit status from 1 to 255");
    return nullptr;
  }
  void* warm[1];
  (void)::backtrace(warm, 1);  // loads the unwinder now, while allocations succeed
  g_library_crash_code = static_cast<int>(code);
  struct sigaction handler {};
  handler.sa_handler = on_crash;
  if (::sigaction(SIGSEGV, &handler, nullptr) != 0) return PyErr_SetFromErrno(PyExc_OSError);
  Py_RETURN_NONE;
}

// Whether `name` is one of the C library's allocation functions.
bool allocator_function(const char* name) {
  for (const char* f : {"malloc", "calloc", "realloc", "free", "__libc_malloc", "__libc_calloc", "__libc_realloc",
                        "__libc_free"}) {
    if (std::strcmp(name, f) == 0) return true;
  }
  return false;
}

// Where a crash being handled happened: 1 when the C library aborted inside one of its
// allocation functions (it found its heap corrupt; the corruption is older than the crash), 2
// when the innermost frame outside the C and C++ runtime libraries and the allocation-failure
// library is HDF5's, else 0.
int crash_place(int sig) {
  void* frames[64];
  const int n = ::backtrace(frames, 64);
  for (int i = 0; sig == SIGABRT && i < n; ++i) {
    Dl_info info{};
    if (::dladdr(frames[i], &info) != 0 && info.dli_sname != nullptr && allocator_function(info.dli_sname)) return 1;
  }
  for (int i = 0; i < n; ++i) {
    Dl_info info{};
    if (::dladdr(frames[i], &info) == 0 || info.dli_fname == nullptr) continue;
    const char* file = info.dli_fname;
    if (std::strstr(file, "libc.so") != nullptr || std::strstr(file, "libstdc++") != nullptr ||
        std::strstr(file, "libgcc_s") != nullptr || std::strstr(file, "allocation_failure") != nullptr ||
        std::strstr(file, "_vellumar_testing") != nullptr) {
      continue;
    }
    return std::strstr(file, "libhdf5") != nullptr ? 2 : 0;
  }
  return 0;
}

int g_heap_code = 0;
int g_hdf5_code = 0;

void on_placed_crash(int sig) {
  const int place = crash_place(sig);
  if (place == 1) ::_exit(g_heap_code);
  if (place == 2) ::_exit(g_hdf5_code);
  ::signal(sig, SIG_DFL);
  ::raise(sig);
}

PyObject* exit_on_crash_placed(PyObject*, PyObject* args) {
  int heap = 0, hdf5 = 0;
  if (!PyArg_ParseTuple(args, "ii", &heap, &hdf5)) return nullptr;
  if (heap <= 0 || heap > 255 || hdf5 <= 0 || hdf5 > 255) {
    PyErr_SetString(PyExc_ValueError, "the codes are exit statuses from 1 to 255");
    return nullptr;
  }
  void* warm[1];
  (void)::backtrace(warm, 1);  // loads the unwinder now, while allocations succeed
  g_heap_code = heap;
  g_hdf5_code = hdf5;
  struct sigaction handler {};
  handler.sa_handler = on_placed_crash;
  if (::sigaction(SIGSEGV, &handler, nullptr) != 0 || ::sigaction(SIGABRT, &handler, nullptr) != 0) {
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
    {"exit_on_library_crash", VELLUMAR_GUARDED(exit_on_library_crash), METH_O,
     "exit_on_library_crash(code)\n--\n\nFrom now on, a crash of this process inside HDF5's file open or create or "
     "its link iteration ends it with exit status `code` (the library's own crashes when an allocation fails "
     "there); any other crash stays a crash."},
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
