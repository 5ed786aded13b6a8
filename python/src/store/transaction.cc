// Transactions from Python: the members of `Store` that begin, commit and roll back one level,
// tell whether one is open and make the context manager, and that context manager, Transaction.
#include "store/transaction.h"

#include <new>
#include <optional>
#include <string>
#include <vector>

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
  // The levels this object began and has not ended, the innermost last (the object may be
  // entered again inside its own block).
  std::vector<store::TransactionLevel> levels;
};

PyTypeObject* g_transaction_class = nullptr;

// A Transaction dropped inside its block (entered by hand, never left) can no longer end its
// levels: those an enclosing block's exit ended stop refusing the store's writes.
void transaction_dealloc(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  auto* t = reinterpret_cast<TransactionObject*>(self);
  if (t->store != nullptr && !t->levels.empty()) {
    auto* s = reinterpret_cast<StoreObject*>(t->store);
    if (store::Store* engine = open_engine(*s); engine != nullptr && s->owner.in_owner_process()) {
      engine->forget_transaction_levels(t->levels);
    }
  }
  Py_XDECREF(t->store);
  t->levels.~vector();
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
  std::vector<store::TransactionLevel>& levels() const { return own_.object()->levels; }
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
  // Room for the level first, so that a level begun is always recorded.
  access.levels().reserve(access.levels().size() + 1);
  VELLUMAR_PY_ASSIGN_OR_RAISE(store::TransactionLevel level, engine->begin_transaction_level());
  access.levels().push_back(level);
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
// ended the block goes on; false when the warning was turned into an exception. `gone`: the
// transaction was rolled back whole, so nothing of the level remains.
bool warn_rollback_failed(const std::string& class_name, const std::string& message, bool gone) {
  const std::string text =
      (gone ? "vellumar transaction rollback ended the whole transaction: "
            : "vellumar transaction rollback failed; the store may retain partial work from the transaction: ") +
      class_name + ": " + message;
  PyRef warning = new_lossy_str(text);
  return warning && PyErr_WarnFormat(PyExc_RuntimeWarning, 1, "%U", warning.get()) == 0;
}

// The three arguments of __exit__, by position or by name, read without allocating: the level
// must be rolled back before anything can run out of memory. Null with the error set.
PyObject* exit_type_argument(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, bool* ok) {
  static const char* const names[] = {"exc_type", "exc_value", "traceback"};
  *ok = false;
  if (nargs > 3) {
    PyErr_Format(PyExc_TypeError, "__exit__() takes at most 3 arguments (%zd given)", nargs);
    return nullptr;
  }
  PyObject* exc_type = nargs > 0 ? args[0] : nullptr;
  const Py_ssize_t nkw = kwnames == nullptr ? 0 : PyTuple_GET_SIZE(kwnames);
  for (Py_ssize_t i = 0; i < nkw; ++i) {
    PyObject* name = PyTuple_GET_ITEM(kwnames, i);
    Py_ssize_t at = 0;
    while (at < 3 && PyUnicode_CompareWithASCIIString(name, names[at]) != 0) ++at;
    if (at == 3 || at < nargs) {
      PyErr_Format(PyExc_TypeError, at == 3 ? "__exit__() got an unexpected keyword argument '%U'"
                                            : "__exit__() got multiple values for argument '%U'",
                   name);
      return nullptr;
    }
    if (at == 0) exc_type = args[nargs + i];
  }
  *ok = true;
  return exc_type;
}

// Warns of the failed rollback `error` of a level that was open (`ours`) as it began; false when
// the warning was turned into an exception.
bool warn_rollback_error(store::Store& engine, bool ours, const TimeSeriesError& error) {
  const bool gone = ours && (!engine.in_transaction() || engine.transaction_ended());
  const bool memory = is_out_of_memory(error);
  MappedError m = mapped_error(error);
  return warn_rollback_failed(memory ? "MemoryError" : class_name(error_class(m.cls)), memory ? error.text() : m.message,
                              gone);
}

PyObject* transaction_exit(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  bool bound = false;
  PyObject* exc_type = exit_type_argument(args, nargs, kwnames, &bound);
  if (!bound) return nullptr;
  TransactionAccess access(self);
  if (!access.ok()) return nullptr;
  store::Store* engine = access.engine_if_open();
  if (engine == nullptr && PyErr_Occurred()) return nullptr;
  // The level this object began last; none when it was never entered (nothing of it to end).
  std::vector<store::TransactionLevel>& levels = access.levels();
  store::TransactionLevel level;
  if (!levels.empty()) {
    level = levels.back();
    levels.pop_back();
  }
  if (exc_type == nullptr || exc_type == Py_None) {
    if (engine == nullptr) return raise_closed();
    // A commit that fails rolls the level back and raises its own error; a rollback that fails
    // too is warned of first, as at an exit by an exception.
    const bool ours = engine->transaction_level_open(level);
    std::optional<TimeSeriesError> rollback_failed;
    Status s = engine->end_transaction_level(level, true, &rollback_failed);
    if (rollback_failed && !warn_rollback_error(*engine, ours, *rollback_failed)) return nullptr;
    VELLUMAR_PY_RAISE_IF_ERROR(std::move(s));
    Py_RETURN_FALSE;
  }
  if (engine == nullptr) {
    if (!warn_rollback_failed("TimeSeriesError", "store is closed", false)) return nullptr;
    Py_RETURN_FALSE;
  }
  const bool ours = engine->transaction_level_open(level);
  Status s = engine->end_transaction_level(level, false);
  if (!s.ok() && !warn_rollback_error(*engine, ours, s.error())) return nullptr;
  Py_RETURN_FALSE;
}

PyMethodDef transaction_methods[] = {
    {"__enter__", VELLUMAR_GUARDED(transaction_enter), METH_NOARGS,
     "__enter__($self)\n--\n\nBegins one transaction level and returns the store."},
    {"__exit__", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(VELLUMAR_GUARDED(transaction_exit))),
     METH_FASTCALL | METH_KEYWORDS,
     "__exit__($self, exc_type=None, exc_value=None, traceback=None)\n--\n\n"
     "Commits the level this block began after a clean block, rolls it back after an exception. A commit that "
     "fails rolls the level back and raises its error (a rollback that fails too is warned of). Levels begun "
     "inside the block and still open are rolled back (a clean exit then raises); when the whole transaction was "
     "rolled back under the block, a clean exit raises, and the outermost block's exit settles it. A block whose "
     "level the exit of a block that enclosed it ended (interleaved generators) was rolled back with it: the "
     "store refuses writes until this block is left, and its clean exit raises, saying so."},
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
  new (&t->levels) std::vector<store::TransactionLevel>();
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
       "it durable. A commit that raises may leave the level open and whole, to be committed again or rolled back "
       "(the message then says so), or, when it could not keep it whole, has rolled it back (in_transaction is "
       "then False and the message says so)."},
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
