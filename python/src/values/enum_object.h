// EnumObject: the layout of the module's two enumeration classes (TimeSeriesType and
// OwnerCategory), each member holding its Python value, and the process-wide cells that their
// setup functions fill so that argument conversions can recognise the members.
#pragma once

#include <cstdint>
#include <initializer_list>

#include "frame/pyref.h"

namespace vellumar::py {

struct EnumObject {
  PyObject_HEAD
  uint8_t value;  // the member's Python value
};

enum class EnumClass : int { TimeSeriesType = 0, OwnerCategory = 1 };

// The class (borrowed), or null before its setup ran.
PyTypeObject* enum_class(EnumClass which);
// Records a class; called once by each enumeration's setup.
void set_enum_class(EnumClass which, PyTypeObject* type);
// Sets one member per name on the class `type`, valued 0, 1, ... in order; false with the error
// set.
bool add_enum_members(PyTypeObject* type, std::initializer_list<const char*> members);

}  // namespace vellumar::py
