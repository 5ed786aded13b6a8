// PersistentTimeSeries: a step function over explicit breakpoints (each row holds from its
// breakpoint until the next, the last one forever), built like NonSequentialTimeSeries and
// evaluated with value_at, index_at and breakpoint_at.
#pragma once

#include "frame/pyref.h"

namespace vellumar::py {

// Creates the class, registers it for the conversions and adds it to `module`; false with the
// error set.
bool add_persistent_time_series_class(PyObject* module);

}  // namespace vellumar::py
