#include "values/enums.h"

#include <array>
#include <cstring>
#include <initializer_list>
#include <string>

#include "frame/boundary.h"
#include "values/enum_object.h"

namespace vellumar::py {
namespace {

uint8_t member_value(PyObject* o) { return reinterpret_cast<EnumObject*>(o)->value; }

PyObject* enum_int(PyObject* self) { return PyLong_FromLong(member_value(self)); }

PyObject* enum_repr(PyObject* self) {
  // The members are class attributes; find the one this object is.
  PyTypeObject* type = Py_TYPE(self);
  const char* dot = std::strrchr(type->tp_name, '.');
  const char* class_name = dot != nullptr ? dot + 1 : type->tp_name;
  PyObject* dict = type->tp_dict;
  Py_ssize_t pos = 0;
  PyObject* key = nullptr;
  PyObject* value = nullptr;
  while (PyDict_Next(dict, &pos, &key, &value)) {
    if (value == self) return PyUnicode_FromFormat("%s.%U", class_name, key);
  }
  return PyUnicode_FromFormat("%s(%d)", class_name, member_value(self));
}

// Members of one class compare by value; any other object that reads as a 64-bit integer
// compares with the value in full width; everything else is left to the interpreter.
PyObject* enum_richcompare(PyObject* self, PyObject* other, int op) {
  if (op != Py_EQ && op != Py_NE) Py_RETURN_NOTIMPLEMENTED;
  long long other_value = 0;
  if (Py_TYPE(other) == Py_TYPE(self)) {
    other_value = member_value(other);
  } else {
    PyRef index = PyRef::steal(PyNumber_Index(other));
    if (index) other_value = PyLong_AsLongLong(index.get());
    if (!index || (other_value == -1 && PyErr_Occurred())) {
      PyErr_Clear();
      Py_RETURN_NOTIMPLEMENTED;
    }
  }
  const bool equal = other_value == static_cast<long long>(member_value(self));
  return PyBool_FromLong(op == Py_EQ ? equal : !equal);
}

PyType_Slot enum_slots[] = {
    {Py_nb_int, reinterpret_cast<void*>(VELLUMAR_GUARDED(enum_int))},
    {Py_tp_repr, reinterpret_cast<void*>(VELLUMAR_GUARDED(enum_repr))},
    {Py_tp_richcompare, reinterpret_cast<void*>(VELLUMAR_GUARDED(enum_richcompare))},
    {0, nullptr},
};

#if PY_VERSION_HEX >= 0x030A0000
constexpr unsigned long kEnumFlags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION;
#else
constexpr unsigned long kEnumFlags = Py_TPFLAGS_DEFAULT;
#endif

bool add_enum_class(PyObject* module, PyType_Spec* spec, EnumClass which, std::initializer_list<const char*> members) {
  const char* bare = std::strrchr(spec->name, '.') + 1;
  // The class and its members are made once per process; a second import of the module shows
  // the same objects.
  if (PyTypeObject* existing = enum_class(which)) {
    return add_object_ref(module, bare, reinterpret_cast<PyObject*>(existing));
  }
  PyRef type = PyRef::steal(PyType_FromSpec(spec));
  if (!type) return false;
  auto* t = reinterpret_cast<PyTypeObject*>(type.get());
#if PY_VERSION_HEX < 0x030A0000
  // Without the flag that forbids calling the class, take its constructor away.
  t->tp_new = nullptr;
  if (PyDict_DelItemString(t->tp_dict, "__new__") < 0) PyErr_Clear();
#endif
  if (!add_enum_members(t, members)) return false;
#if PY_VERSION_HEX >= 0x030A0000
  // The members are fixed from here on.
  t->tp_flags |= Py_TPFLAGS_IMMUTABLETYPE;
#endif
  if (!add_object_ref(module, bare, type.get())) return false;
  set_enum_class(which, t);
  type.release();  // kept for the life of the process, with its members
  return true;
}

PyType_Spec time_series_type_spec = {"vellumar.TimeSeriesType", sizeof(EnumObject), 0, kEnumFlags, enum_slots};
PyType_Spec owner_category_spec = {"vellumar.OwnerCategory", sizeof(EnumObject), 0, kEnumFlags, enum_slots};

}  // namespace

bool add_enum_members(PyTypeObject* type, std::initializer_list<const char*> members) {
  uint8_t value = 0;
  for (const char* name : members) {
    PyRef member = PyRef::steal(type->tp_alloc(type, 0));
    if (!member) return false;
    reinterpret_cast<EnumObject*>(member.get())->value = value++;
    if (PyObject_SetAttrString(reinterpret_cast<PyObject*>(type), name, member.get()) < 0) return false;
  }
  return true;
}

bool add_time_series_type_class(PyObject* module) {
  return add_enum_class(module, &time_series_type_spec, EnumClass::TimeSeriesType,
                        {"SingleTimeSeries", "NonSequentialTimeSeries", "PersistentTimeSeries", "Deterministic",
                         "DeterministicSingleTimeSeries", "Probabilistic", "Scenarios"});
}

bool add_owner_category_class(PyObject* module) {
  return add_enum_class(module, &owner_category_spec, EnumClass::OwnerCategory, {"Component", "SupplementalAttribute"});
}

}  // namespace vellumar::py
