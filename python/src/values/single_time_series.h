// SingleTimeSeries: the Python class of a series on a regular grid.
#pragma once

#include "frame/pyref.h"

namespace vellumar::py {

// Creates the class, registers it for the conversions and adds it to `module`; false with the
// error set.
bool add_single_time_series_class(PyObject* module);

}  // namespace vellumar::py
