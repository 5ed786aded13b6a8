// Transactions from Python: the members of `Store` that begin, commit and roll back one level,
// tell whether one is open and make the context manager, and that context manager, Transaction.
#include "store/transaction.h"

#include <new>
#include <optional>
#include <string>

#include "convert/results.h"
#include "frame/args.h"
#include "frame/boundary.h"
#include "frame/class_once.h"
#include "frame/exceptions.h"
#include "store/store_object.h"

namespace vellumar::py {
namespace {

struct TransactionObject {
  PyObject_HEAD
  PyObject* store;  // a strong reference to the Store object
  BorrowFlag borrow;
  OwnerThread owner;
};

PyTypeObject* g_transaction_class = nullptr;

void transaction_dealloc(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  Py_XDECREF(reinterpret_cast<TransactionObject*>(self)->store);
  type->tp_free(self);
  Py_DECREF(type);
}

// The checks of one Transaction member: its own thread check and shared borrow, then those of
// its store with the store's exclusive borrow. A transaction is as open as its store.
class TransactionAccess {
 public:
  explicit TransactionAccess(PyObject* self) : own_(self, "PyTransaction", BorrowKind::Shared) {
    if (!own_.ok()) return;
    store_.emplace(own_.object()->store, BorrowKind::Exclusive);
    ok_ = store_->ok();
  }
  bool ok() const { return ok_; }
  PyObject* store() const { return own_.object()->store; }
  // The engine store, or null with TimeSeriesError "store is closed" set.
  store::Store* engine() const { return store_->engine(); }
  // The engine store, or null once closed (no error set); see Access::engine_if_open.
  store::Store* engine_if_open() const { return store_->engine_if_open(); }

 private:
  Access<TransactionObject> own_;
  std::optional<StoreAccess> store_;
  bool ok_ = false;
};

PyObject* transaction_enter(PyObject* self, PyObject*) {
  TransactionAccess access(self);
  if (!access.ok()) return nullptr;
  store::Store* engine = access.engine();
  if (engine == nullptr) return nullptr;
  VELLUMAR_PY_RAISE_IF_ERROR(engine->begin_transaction());
  PyObject* store = access.store();
  Py_INCREF(store);
  return store;
}

std::string class_name(PyObject* cls) {
  PyRef name = get_attr(cls, "__name__");
  const char* text = name && PyUnicode_Check(name.get()) ? PyUnicode_AsUTF8(name.get()) : nullptr;
  if (text == nullptr) {
    PyErr_Clear();
    return "?";
  }
  return text;
}

// Reports a rollback that could not be made as a RuntimeWarning, so that the exception that
// ended the block goes on; false when the warning was turned into an exception.
bool warn_rollback_failed(PyErrorClass cls, const std::string& message) {
  const std::string text = "vellumar transaction rollback failed; the store may retain partial work from the "
                           "transaction: " +
                           class_name(error_class(cls)) + ": " + message;
  PyRef warning = new_lossy_str(text);
  return warning && PyErr_WarnFormat(PyExc_RuntimeWarning, 1, "%U", warning.get()) == 0;
}

PyObject* transaction_exit(PyObject* self, PyObject* args, PyObject* kwargs) {
  static const char* const names[] = {"exc_type", "exc_value", "traceback", nullptr};
  PyObject *exc_type = nullptr, *exc_value = nullptr, *tb = nullptr;
  if (!bind_arguments(args, kwargs, "|OOO:__exit__", names, &exc_type, &exc_value, &tb)) return nullptr;
  TransactionAccess access(self);
  if (!access.ok()) return nullptr;
  store::Store* engine = access.engine_if_open();
  if (engine == nullptr && PyErr_Occurred()) return nullptr;
  if (exc_type == nullptr || exc_type == Py_None) {
    if (engine == nullptr) return raise_closed();
    VELLUMAR_PY_RAISE_IF_ERROR(engine->commit_transaction());
    Py_RETURN_FALSE;
  }
  if (engine == nullptr) {
    if (!warn_rollback_failed(PyErrorClass::TimeSeriesError, "store is closed")) return nullptr;
    Py_RETURN_FALSE;
  }
  Status s = engine->rollback_transaction();
  if (!s.ok()) {
    MappedError m = mapped_error(s.error());
    if (!warn_rollback_failed(m.cls, m.message)) return nullptr;
  }
  Py_RETURN_FALSE;
}

PyMethodDef transaction_methods[] = {
    {"__enter__", VELLUMAR_GUARDED(transaction_enter), METH_NOARGS,
     "__enter__($self)\n--\n\nBegins one transaction level and returns the store."},
    VELLUMAR_PY_KW_METHOD("__exit__", transaction_exit,
                          "__exit__($self, exc_type=None, exc_value=None, traceback=None)\n--\n\n"
                          "Commits the level after a clean block, rolls it back after an exception."),
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot transaction_slots[] = {
    {Py_tp_doc, const_cast<char*>("The context manager returned by Store.transaction(): entering it begins a "
                                  "transaction level and gives the store; leaving it commits that level, or rolls "
                                  "it back when the block raised.")},
    {Py_tp_dealloc, reinterpret_cast<void*>(transaction_dealloc)},
    {Py_tp_methods, transaction_methods},
    {0, nullptr},
};

PyType_Spec transaction_spec = {"vellumar.Transaction", sizeof(TransactionObject), 0, Py_TPFLAGS_DEFAULT,
                                transaction_slots};

// A new Transaction over `store` (a Store object), owned by the calling thread; null with the
// error set.
PyObject* new_transaction(PyObject* store) {
  PyObject* self = g_transaction_class->tp_alloc(g_transaction_class, 0);
  if (self == nullptr) return nullptr;
  auto* t = reinterpret_cast<TransactionObject*>(self);
  Py_INCREF(store);
  t->store = store;
  new (&t->borrow) BorrowFlag();
  new (&t->owner) OwnerThread();
  return self;
}

// The members of `Store` for transactions.

// Runs one engine transaction step under the exclusive borrow.
PyObject* transaction_step(PyObject* self, Status (store::Store::*step)()) {
  StoreAccess access(self, BorrowKind::Exclusive);
  if (!access.ok()) return nullptr;
  store::Store* engine = access.engine();
  if (engine == nullptr) return nullptr;
  return result_to_py((engine->*step)());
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
       "it durable. An outermost commit that raises MemoryError leaves the transaction open and whole, to be "
       "committed again, or, when it could not keep it whole, has rolled it back (in_transaction is then False and "
       "the message says so)."},
      {"rollback_transaction", VELLUMAR_GUARDED(rollback_transaction), METH_NOARGS,
       "rollback_transaction($self)\n--\n\nUndoes the work of the innermost level and closes it."},
      {"transaction", VELLUMAR_GUARDED(transaction), METH_NOARGS,
       "transaction($self)\n--\n\nA context manager that runs its block as one transaction level."},
  };
}

std::vector<PyGetSetDef> store_transaction_getset() {
  return {{"in_transaction", VELLUMAR_GUARDED(get_in_transaction), nullptr, "Whether a transaction level is open.",
           nullptr}};
}

bool add_transaction_class(PyObject* module) {
  return add_class_once(module, &g_transaction_class, &transaction_spec);
}

}  // namespace vellumar::py
