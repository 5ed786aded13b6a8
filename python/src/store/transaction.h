// Transaction: the context manager that Store.transaction() returns. It holds a reference to
// its store (not a borrow) and begins one transaction level on entry, committing it on a clean
// exit and rolling it back on an exception. The file also holds the transaction members of
// `Store` (store_transaction_methods and store_transaction_getset, declared with the others in
// store_object.h).
#pragma once

#include "frame/pyref.h"

namespace vellumar::py {

// Creates the class and adds it to `module`; false with the error set.
bool add_transaction_class(PyObject* module);

}  // namespace vellumar::py
