// TimeSeriesType and OwnerCategory: the module's two enumeration classes, each a fixed set of
// member objects made once at set-up and reached only as class attributes.
#pragma once

#include "frame/pyref.h"

namespace vellumar::py {

// Each creates its class with its members, registers it for the argument conversions and adds
// it to `module`; false with the error set.
bool add_time_series_type_class(PyObject* module);
bool add_owner_category_class(PyObject* module);

}  // namespace vellumar::py
