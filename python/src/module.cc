// The extension module `vellumar`: multi-phase initialisation with one exec step that
// fills the new module with its attributes.
#include "pyref.h"

namespace vellumar::py {
namespace {

constexpr const char* kVersion = "0.14.1";

int module_exec(PyObject* module) {
  if (!PyModule_Check(module)) {
    PyErr_SetString(PyExc_TypeError, "module_exec expects a module object");
    return -1;
  }
  if (PyModule_AddStringConstant(module, "__version__", kVersion) < 0) return -1;
  return 0;
}

PyModuleDef_Slot module_slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(module_exec)},
    {0, nullptr},
};

PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT,
    "vellumar",   // m_name
    "",           // m_doc: empty, not absent
    0,            // m_size: no per-module state
    nullptr,      // m_methods: functions are added by the exec step
    module_slots,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace
}  // namespace vellumar::py

PyMODINIT_FUNC PyInit_vellumar(void) { return PyModuleDef_Init(&vellumar::py::module_def); }
