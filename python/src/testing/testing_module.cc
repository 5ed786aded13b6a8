// Entry point of `_vellumar_testing`.
#include "frame/boundary.h"
#include "frame/exceptions.h"
#include "testing.h"

namespace vellumar::py::testing {
namespace {

int testing_exec(PyObject* module) {
  PyRef vellumar = PyRef::steal(PyImport_ImportModule("vellumar"));
  if (!vellumar || !adopt_exceptions(vellumar.get())) return -1;
  if (!add_stand_ins(module)) return -1;
  if (PyModule_AddFunctions(module, kConversionFunctions) < 0) return -1;
  return PyModule_AddFunctions(module, kAllocationFailureFunctions);
}

PyModuleDef_Slot testing_slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(VELLUMAR_GUARDED(testing_exec))},
    {0, nullptr},
};

// Multi-phase initialisation with no per-module state (size 0), so all setup happens in
// testing_exec.
PyModuleDef testing_def = {
    PyModuleDef_HEAD_INIT, "_vellumar_testing", "", 0, nullptr, testing_slots, nullptr, nullptr, nullptr,
};

}  // namespace
}  // namespace vellumar::py::testing

PyMODINIT_FUNC PyInit__vellumar_testing(void) { return PyModuleDef_Init(&vellumar::py::testing::testing_def); }
