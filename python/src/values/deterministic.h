// Deterministic: the Python class of a single forecast, `count` windows of H steps each, with
// to_arrow_windows() giving one Arrow table per window keyed by its issue time.
#pragma once

#include "frame/pyref.h"

namespace vellumar::py {

// Creates the class, registers it for the conversions and adds it to `module`; false with the
// error set.
bool add_deterministic_class(PyObject* module);

}  // namespace vellumar::py
