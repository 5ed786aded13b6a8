// Scenarios: the Python class of a forecast given for several scenarios, its array shaped
// [S, H, count, element axes...] with S the scenario count.
#pragma once

#include "frame/pyref.h"

namespace vellumar::py {

// Creates the class, registers it for the conversions and adds it to `module`; false with the
// error set.
bool add_scenarios_class(PyObject* module);

}  // namespace vellumar::py
