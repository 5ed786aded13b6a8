// Transaction: the context manager that Store.transaction() returns. It holds a reference to
// its store (not a borrow) and begins one transaction level on entry, committing it on a clean
// exit and rolling it back on an exception.
#pragma once

#include "frame/pyref.h"

namespace vellumar::py {

// A new Transaction over `store` (a Store object), owned by the calling thread; null with the
// error set.
PyObject* new_transaction(PyObject* store);

// Creates the class and adds it to `module`; false with the error set.
bool add_transaction_class(PyObject* module);

}  // namespace vellumar::py
