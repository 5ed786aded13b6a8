#include <array>

#include "frame/boundary.h"
#include "frame/owner_thread.h"
#include "testing.h"
#include "values/enum_object.h"
#include "values/series_object.h"

namespace vellumar::py::testing {
namespace {

// Layout of a ThreadBound instance: the Python header and an OwnerThread that thread_bound_new
// constructs in place, because tp_alloc runs no C++ constructor.
struct ThreadBoundObject {
  PyObject_HEAD
  OwnerThread owner;
};

PyObject* thread_bound_check(PyObject* self, PyObject*) {
  // On a foreign thread `check` returns false with its RuntimeError set, so returning null passes
  // that error to the caller.
  if (!reinterpret_cast<ThreadBoundObject*>(self)->owner.check("ThreadBound")) return nullptr;
  Py_RETURN_NONE;
}

// Declared ahead so the method table can name it; the definition follows the counter it reads.
PyObject* thread_bound_released(PyObject*, PyObject*);

PyMethodDef thread_bound_methods[] = {
    {"check", VELLUMAR_GUARDED(thread_bound_check), METH_NOARGS, "check($self)\n--\n\nRaise unless called on the creating thread."},
    {"released", VELLUMAR_GUARDED(thread_bound_released), METH_NOARGS | METH_STATIC,
     "released()\n--\n\nHow many objects had their contents released when freed."},
    {nullptr, nullptr, 0, nullptr},
};

PyObject* thread_bound_new(PyTypeObject* type, PyObject*, PyObject*) {
  PyObject* self = type->tp_alloc(type, 0);
  // The OwnerThread is built only when allocation succeeded; a null result is returned as is.
  if (self != nullptr) new (&reinterpret_cast<ThreadBoundObject*>(self)->owner) OwnerThread();
  return self;
}

// Counts the objects whose contents were released, so that a test can see that an object freed
// on another thread keeps them.
Py_ssize_t g_thread_bound_released = 0;

// On the owning thread the contents are released. Elsewhere they are left alone and the thread
// check's RuntimeError is reported as unraisable, keeping any exception already pending; the
// report names the class, not the object, as an object being freed must not reach a hook that
// could keep it.
void thread_bound_dealloc(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  if (reinterpret_cast<ThreadBoundObject*>(self)->owner.is_current()) {
    ++g_thread_bound_released;
  } else {
    // Stashes any exception already pending so that `check` can raise its own and the report
    // consumes only that one.
    SavedError pending;
    reinterpret_cast<ThreadBoundObject*>(self)->owner.check("ThreadBound");
    PyErr_WriteUnraisable(reinterpret_cast<PyObject*>(type));
  }
  // Instances of a type made by PyType_FromSpec hold a reference to it, so the type is released
  // only after the memory is freed.
  type->tp_free(self);
  Py_DECREF(type);
}

PyObject* thread_bound_released(PyObject*, PyObject*) { return PyLong_FromSsize_t(g_thread_bound_released); }

PyType_Slot thread_bound_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(thread_bound_dealloc)},
    {Py_tp_methods, thread_bound_methods},
    {Py_tp_new, reinterpret_cast<void*>(VELLUMAR_GUARDED(thread_bound_new))},
    {0, nullptr},
};
// The basic size covers the OwnerThread, and without Py_TPFLAGS_BASETYPE the class cannot be
// subclassed.
PyType_Spec thread_bound_spec = {"_vellumar_testing.ThreadBound", sizeof(ThreadBoundObject), 0, Py_TPFLAGS_DEFAULT,
                                 thread_bound_slots};

PyType_Slot series_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(series_dealloc)},
    {0, nullptr},
};

struct SeriesStandIn {
  const char* name;
  TimeSeriesData::Kind kind;
};
// Pairs each qualified class name with the series kind it is registered as; its six entries match
// the size of the spec array in add_stand_ins.
constexpr std::array<SeriesStandIn, 6> kSeries = {{
    {"_vellumar_testing.SingleTimeSeries", TimeSeriesData::Kind::SingleTimeSeries},
    {"_vellumar_testing.NonSequentialTimeSeries", TimeSeriesData::Kind::NonSequentialTimeSeries},
    {"_vellumar_testing.PersistentTimeSeries", TimeSeriesData::Kind::PersistentTimeSeries},
    {"_vellumar_testing.Deterministic", TimeSeriesData::Kind::Deterministic},
    {"_vellumar_testing.Probabilistic", TimeSeriesData::Kind::Probabilistic},
    {"_vellumar_testing.Scenarios", TimeSeriesData::Kind::Scenarios},
}};

PyType_Slot enum_slots[] = {{0, nullptr}};

bool add_type(PyObject* module, PyType_Spec* spec, PyRef* out) {
  PyRef type = PyRef::steal(PyType_FromSpec(spec));
  if (!type) return false;
  // Skips the module prefix; sizeof counts the terminating NUL, hence the -1, so
  // "_vellumar_testing.ThreadBound" gives "ThreadBound".
  const char* bare = spec->name + sizeof("_vellumar_testing.") - 1;
  // On failure `type` is dropped here, so a class that could not be added does not linger.
  if (!add_object_ref(module, bare, type.get())) return false;
  *out = std::move(type);
  return true;
}

bool add_enum(PyObject* module, const char* qualified, EnumClass which, std::initializer_list<const char*> members) {
  // Kept in static storage so each spec outlives this call, with one slot per enumeration, chosen
  // by the EnumClass value.
  static PyType_Spec specs[2];
  PyType_Spec& spec = specs[static_cast<int>(which)];
  spec = {qualified, sizeof(EnumObject), 0, Py_TPFLAGS_DEFAULT, enum_slots};
  PyRef type;
  if (!add_type(module, &spec, &type)) return false;
  auto* t = reinterpret_cast<PyTypeObject*>(type.get());
  if (!add_enum_members(t, members)) return false;
  set_enum_class(which, t);
  type.release();  // kept for the life of the process, like the module's own classes
  return true;
}

}  // namespace

bool add_stand_ins(PyObject* module) {
  // Static like the other specs, with one entry per element of kSeries.
  static std::array<PyType_Spec, 6> specs;
  for (size_t i = 0; i < kSeries.size(); ++i) {
    specs[i] = {kSeries[i].name, sizeof(SeriesObject), 0, Py_TPFLAGS_DEFAULT, series_slots};
    PyRef type;
    if (!add_type(module, &specs[i], &type)) return false;
    // The released reference goes to set_series_class and is never dropped.
    set_series_class(kSeries[i].kind, reinterpret_cast<PyTypeObject*>(type.release()));
  }
  if (!add_enum(module, "_vellumar_testing.TimeSeriesType", EnumClass::TimeSeriesType,
                {"SingleTimeSeries", "NonSequentialTimeSeries", "PersistentTimeSeries", "Deterministic",
                 "DeterministicSingleTimeSeries", "Probabilistic", "Scenarios"}))
    return false;
  if (!add_enum(module, "_vellumar_testing.OwnerCategory", EnumClass::OwnerCategory,
                {"Component", "SupplementalAttribute"}))
    return false;
  // ThreadBound is not registered with the conversions, so its local reference is simply dropped
  // on return.
  PyRef thread_bound;
  return add_type(module, &thread_bound_spec, &thread_bound);
}

}  // namespace vellumar::py::testing
