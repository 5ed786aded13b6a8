#include "frame/class_once.h"

#include <cstring>

namespace vellumar::py {
namespace {

// "Store" for the class "vellumar.Store".
const char* bare_name(PyTypeObject* type) {
  const char* dot = std::strrchr(type->tp_name, '.');
  return dot != nullptr ? dot + 1 : type->tp_name;
}

}  // namespace

bool add_class_once(PyObject* module, PyTypeObject** cell, PyType_Spec* spec) {
  if (*cell != nullptr) return add_object_ref(module, bare_name(*cell), reinterpret_cast<PyObject*>(*cell));
#if PY_VERSION_HEX >= 0x030A0000
  spec->flags |= Py_TPFLAGS_DISALLOW_INSTANTIATION;
#endif
  PyRef type = PyRef::steal(PyType_FromSpec(spec));
  if (!type) return false;
#if PY_VERSION_HEX < 0x030A0000
  // Without the flag that forbids calling the class, take its constructor away.
  reinterpret_cast<PyTypeObject*>(type.get())->tp_new = nullptr;
#endif
  if (!add_object_ref(module, bare_name(reinterpret_cast<PyTypeObject*>(type.get())), type.get())) return false;
  *cell = reinterpret_cast<PyTypeObject*>(type.release());
  return true;
}

}  // namespace vellumar::py
