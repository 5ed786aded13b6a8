// The test module `_vellumar_testing`: stand-ins for the module's later classes (series classes
// of the shared series layout, the two enumerations, a thread-bound object) and functions that
// run each conversion of the frame on Python values, and the switch of the preloaded
// allocation-failure library, for the pytest suite.
#pragma once

#include "frame/pyref.h"

namespace vellumar::py::testing {

// Creates the stand-in classes, registers them with the conversions and adds them to `module`.
bool add_stand_ins(PyObject* module);

// The conversion functions, null-terminated.
extern PyMethodDef kConversionFunctions[];

// Arming and reading the preloaded allocation-failure library, null-terminated.
extern PyMethodDef kAllocationFailureFunctions[];

}  // namespace vellumar::py::testing
