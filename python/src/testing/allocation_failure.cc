// The test module's handle on the allocation-failure library (preload/allocation_failure.cc),
// found in the process when the interpreter was started with it preloaded.
#include <dlfcn.h>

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

PyObject* fail_allocation(PyObject*, PyObject* arg) {
  int64_t n = 0;
  if (!extract_arg("n", arg, extract_i64, &n)) return nullptr;
  if (n <= 0) {
    PyErr_SetString(PyExc_ValueError, "n counts allocations from 1");
    return nullptr;
  }
  auto* arm = preloaded<void(long)>("vellumar_fail_nth_allocation");
  if (arm == nullptr) return nullptr;
  arm(static_cast<long>(n));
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

}  // namespace

PyMethodDef kAllocationFailureFunctions[] = {
    {"fail_allocation", VELLUMAR_GUARDED(fail_allocation), METH_O,
     "fail_allocation(n)\n--\n\nMakes the n-th allocation of the C library from now fail (the library must be "
     "preloaded)."},
    {"allocations_before_failure", VELLUMAR_GUARDED(allocations_before_failure), METH_NOARGS,
     "allocations_before_failure()\n--\n\nHow many allocations are left before the armed failure (so a failure "
     "armed far ahead counts a call's allocations)."},
    {"allocation_failed", VELLUMAR_GUARDED(allocation_failed), METH_NOARGS,
     "allocation_failed()\n--\n\nDisarms the armed failure; whether it happened."},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace vellumar::py::testing
