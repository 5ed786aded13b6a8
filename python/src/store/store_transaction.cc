// The transaction members of `Store`: begin, commit and roll back one level, whether one is
// open, and transaction(), which makes the context manager.
#include "frame/boundary.h"
#include "frame/exceptions.h"
#include "store/store_object.h"
#include "store/transaction.h"

namespace vellumar::py {
namespace {

// Runs one engine transaction step under the exclusive borrow.
PyObject* transaction_step(PyObject* self, Status (store::Store::*step)()) {
  StoreAccess access(self, BorrowKind::Exclusive);
  if (!access.ok()) return nullptr;
  store::Store* engine = access.engine();
  if (engine == nullptr) return nullptr;
  Status s = (engine->*step)();
  if (!s.ok()) return map_err(s.error());
  Py_RETURN_NONE;
}

PyObject* begin_transaction(PyObject* self, PyObject*) {
  return transaction_step(self, &store::Store::begin_transaction);
}
PyObject* commit_transaction(PyObject* self, PyObject*) {
  return transaction_step(self, &store::Store::commit_transaction);
}
PyObject* rollback_transaction(PyObject* self, PyObject*) {
  return transaction_step(self, &store::Store::rollback_transaction);
}

// No borrow, no thread check, no closed check: nothing happens until the block is entered.
PyObject* transaction(PyObject* self, PyObject*) { return new_transaction(self); }

PyObject* get_in_transaction(PyObject* self, void*) {
  StoreAccess access(self, BorrowKind::Shared);
  if (!access.ok()) return nullptr;
  store::Store* engine = access.engine();
  if (engine == nullptr) return nullptr;
  return PyBool_FromLong(engine->in_transaction());
}

}  // namespace

std::vector<PyMethodDef> store_transaction_methods() {
  return {
      {"begin_transaction", VELLUMAR_GUARDED(begin_transaction), METH_NOARGS,
       "begin_transaction($self)\n--\n\nOpens one transaction level; levels nest."},
      {"commit_transaction", VELLUMAR_GUARDED(commit_transaction), METH_NOARGS,
       "commit_transaction($self)\n--\n\nCloses the innermost level, keeping its work; the outermost commit makes "
       "it durable."},
      {"rollback_transaction", VELLUMAR_GUARDED(rollback_transaction), METH_NOARGS,
       "rollback_transaction($self)\n--\n\nUndoes the work of the innermost level and closes it."},
      {"transaction", VELLUMAR_GUARDED(transaction), METH_NOARGS,
       "transaction($self)\n--\n\nA context manager that runs its block as one transaction level."},
  };
}

std::vector<PyGetSetDef> store_transaction_getset() {
  return {{"in_transaction", VELLUMAR_GUARDED(get_in_transaction), nullptr, "Whether a transaction level is open.", nullptr}};
}

}  // namespace vellumar::py
