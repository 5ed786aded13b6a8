// Probabilistic: the Python class of a forecast given at several percentiles, its array shaped
// [P, H, count, element axes...] with P the number of percentiles.
#pragma once

#include "frame/pyref.h"

namespace vellumar::py {

// Creates the class, registers it for the conversions and adds it to `module`; false with the
// error set.
bool add_probabilistic_class(PyObject* module);

}  // namespace vellumar::py
