// The extension module `vellumar`: multi-phase initialisation with one exec step that installs
// the log subscriber and fills the new module with its classes, exception classes, version
// string and functions, in that order.
#include "convert/arrow_single.h"
#include "convert/element_values.h"
#include "frame/args.h"
#include "frame/boundary.h"
#include "frame/exceptions.h"
#include "frame/logging_setup.h"
#include "frame/pyref.h"
#include "store/forecast_reader.h"
#include "store/static_reader.h"
#include "store/store_object.h"
#include "store/transaction.h"
#include "values/association.h"
#include "values/deterministic.h"
#include "values/enums.h"
#include "values/non_sequential.h"
#include "values/persistent.h"
#include "values/probabilistic.h"
#include "values/scenarios.h"
#include "values/single_time_series.h"
#include "vellumar/store/library_start.h"

namespace vellumar::py {
namespace {

// The project version, given by the build (the version in the top-level CMakeLists.txt).
constexpr const char* kVersion = VELLUMAR_VERSION;

PyMethodDef module_functions[] = {
    VELLUMAR_PY_KW_METHOD("init_tracing", init_tracing, kInitTracingDoc),
    VELLUMAR_PY_KW_METHOD("decode_element_values", decode_element_values, kDecodeElementValuesDoc),
    VELLUMAR_PY_KW_METHOD("encode_element_values", encode_element_values, kEncodeElementValuesDoc),
    {nullptr, nullptr, 0, nullptr},
};

// Adds the classes under their Python names, in the module's attribute order: Store,
// Transaction, the six series classes, TimeSeriesType, OwnerCategory, the two association
// classes, StaticReader, ForecastReader. Each class file provides its setup function.
bool add_classes(PyObject* module) {
  add_single_time_series_arrow_methods();
  return add_store_class(module) && add_transaction_class(module) && add_single_time_series_class(module) &&
         add_non_sequential_time_series_class(module) && add_persistent_time_series_class(module) &&
         add_deterministic_class(module) && add_probabilistic_class(module) && add_scenarios_class(module) &&
         add_time_series_type_class(module) && add_owner_category_class(module) &&
         add_supplemental_attribute_association_class(module) && add_parent_child_association_class(module) &&
         add_static_reader_class(module) && add_forecast_reader_class(module);
}

int module_exec(PyObject* module) {
  if (!PyModule_Check(module)) {
    raise_not_instance(module, "module");
    return -1;
  }
  // First times that cannot fail safely once memory has run out, all taken here while it is
  // plentiful: this thread's first C++ exception (its thread-local state, which the C library
  // cannot allocate then, ends the process), and the start-up of the libraries beneath the
  // store (see library_start.h). An import that cannot start them is MemoryError.
  try {
    throw 0;
  } catch (...) {
  }
  if (Status started = store::start_libraries(); !started.ok()) {
    PyErr_SetString(PyExc_MemoryError, started.error().message().c_str());
    return -1;
  }
  install_log_subscriber_from_environment();
  if (!add_classes(module)) return -1;
  if (!add_exceptions(module)) return -1;
  if (PyModule_AddStringConstant(module, "__version__", kVersion) < 0) return -1;
  if (PyModule_AddFunctions(module, module_functions) < 0) return -1;
  return 0;
}

PyModuleDef_Slot module_slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(VELLUMAR_GUARDED(module_exec))},
#if PY_VERSION_HEX >= 0x030C0000
    // The exception classes and the cached UTC zone are process-wide objects, which a second
    // interpreter must not share.
    {Py_mod_multiple_interpreters, Py_MOD_MULTIPLE_INTERPRETERS_NOT_SUPPORTED},
#endif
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
