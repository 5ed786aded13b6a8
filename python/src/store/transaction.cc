#include "store/transaction.h"

#include <new>
#include <string>

#include "frame/args.h"
#include "frame/boundary.h"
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

// The thread check and shared borrow of the transaction, then the thread check and exclusive
// borrow of its store, held for the duration of one member.
class TransactionAccess {
 public:
  explicit TransactionAccess(PyObject* self) {
    auto* t = reinterpret_cast<TransactionObject*>(self);
    if (!t->owner.check("PyTransaction")) return;
    own_.emplace(t->borrow);
    if (!own_->ok()) return;
    store_.emplace(t->store, BorrowKind::Exclusive);
    ok_ = store_->ok();
  }
  bool ok() const { return ok_; }
  PyObject* store() const { return reinterpret_cast<PyObject*>(store_->object()); }
  // The engine store, or null when the store is closed (no error set).
  store::Store* engine() const {
    std::optional<store::Store>& e = store_->object()->engine;
    return e ? &*e : nullptr;
  }

 private:
  std::optional<SharedBorrow> own_;
  std::optional<StoreAccess> store_;
  bool ok_ = false;
};

PyObject* transaction_enter(PyObject* self, PyObject*) {
  TransactionAccess access(self);
  if (!access.ok()) return nullptr;
  store::Store* engine = access.engine();
  if (engine == nullptr) return raise_closed();
  Status s = engine->begin_transaction();
  if (!s.ok()) return map_err(s.error());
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
  return PyErr_WarnEx(PyExc_RuntimeWarning, text.c_str(), 1) == 0;
}

PyObject* transaction_exit(PyObject* self, PyObject* args, PyObject* kwargs) {
  static const char* const names[] = {"exc_type", "exc_value", "traceback", nullptr};
  PyObject *exc_type = nullptr, *exc_value = nullptr, *tb = nullptr;
  if (!bind_arguments(args, kwargs, "|OOO:__exit__", names, &exc_type, &exc_value, &tb)) return nullptr;
  TransactionAccess access(self);
  if (!access.ok()) return nullptr;
  store::Store* engine = access.engine();
  if (exc_type == nullptr || exc_type == Py_None) {
    if (engine == nullptr) return raise_closed();
    Status s = engine->commit_transaction();
    if (!s.ok()) return map_err(s.error());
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

#if PY_VERSION_HEX >= 0x030A0000
constexpr unsigned int kFlags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION;
#else
constexpr unsigned int kFlags = Py_TPFLAGS_DEFAULT;
#endif

PyType_Spec transaction_spec = {"vellumar.Transaction", sizeof(TransactionObject), 0, kFlags, transaction_slots};

}  // namespace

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

bool add_transaction_class(PyObject* module) {
  // Made once per process; a second import of the module shows the same class.
  if (g_transaction_class != nullptr) {
    return add_object_ref(module, "Transaction", reinterpret_cast<PyObject*>(g_transaction_class));
  }
  PyRef type = PyRef::steal(PyType_FromSpec(&transaction_spec));
  if (!type) return false;
#if PY_VERSION_HEX < 0x030A0000
  reinterpret_cast<PyTypeObject*>(type.get())->tp_new = nullptr;
#endif
  if (!add_object_ref(module, "Transaction", type.get())) return false;
  g_transaction_class = reinterpret_cast<PyTypeObject*>(type.release());
  return true;
}

}  // namespace vellumar::py
