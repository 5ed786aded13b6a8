// The set-up of a class that the module makes once per process and that Python code cannot
// instantiate, such as Store, Transaction and the readers: their objects come only from the
// module's own members.
#pragma once

#include "frame/pyref.h"

namespace vellumar::py {

// Makes the class of `spec` (named "vellumar.<Name>") on the first call and keeps it in `*cell`
// for the life of the process, so that a second import of the module shows the same class; then
// adds it to `module` under its bare name. `spec`, its slots and the tables they name must
// outlive the class; `spec` is not read once the class exists. False with the error set.
bool add_class_once(PyObject* module, PyTypeObject** cell, PyType_Spec* spec);

}  // namespace vellumar::py
