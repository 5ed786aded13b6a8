#include "store/reader_object.h"

#include <cstring>
#include <string>

#include "convert/arrays.h"
#include "frame/boundary.h"
#include "frame/exceptions.h"

namespace vellumar::py {

bool add_reader_class(PyObject* module, PyTypeObject** cell, const char* name, size_t basic_size,
                      destructor dealloc, reprfunc repr, const char* doc, PyMethodDef* methods) {
  const char* bare = std::strrchr(name, '.') + 1;
  // Made once per process; a second import of the module shows the same class.
  if (*cell != nullptr) return add_object_ref(module, bare, reinterpret_cast<PyObject*>(*cell));
  // The slots and the type spec must outlive the class, which lives as long as the process.
  auto* slots = new PyType_Slot[]{
      {Py_tp_doc, const_cast<char*>(doc)},
      {Py_tp_dealloc, reinterpret_cast<void*>(dealloc)},
      {Py_tp_repr, reinterpret_cast<void*>(repr)},
      {Py_tp_methods, methods},
      {0, nullptr},
  };
  unsigned int flags = Py_TPFLAGS_DEFAULT;
#if PY_VERSION_HEX >= 0x030A0000
  flags |= Py_TPFLAGS_DISALLOW_INSTANTIATION;
#endif
  auto* spec = new PyType_Spec{name, static_cast<int>(basic_size), 0, flags, slots};
  PyRef type = PyRef::steal(PyType_FromSpec(spec));
  if (!type) return false;
#if PY_VERSION_HEX < 0x030A0000
  reinterpret_cast<PyTypeObject*>(type.get())->tp_new = nullptr;
#endif
  if (!add_object_ref(module, bare, type.get())) return false;
  *cell = reinterpret_cast<PyTypeObject*>(type.release());
  return true;
}

PyRef filled_values_to_numpy(std::span<const uint8_t> values, bool filled, std::vector<size_t> shape, Dtype dtype) {
  if (!filled) {
    // An array without bytes, as a buffer without a read gives: refused unless its shape holds
    // no element.
    TypedArray unread;
    unread.shape = std::move(shape);
    unread.dtype = dtype;
    TextStatus sized = unread.check_bytes();
    if (!sized.ok()) return PyRef::steal(raise_invalid(sized.error()));
    return numpy_from_typed(unread);
  }
  return numpy_from_bytes(values, shape, dtype);
}

bool check_index(const char* what, uint64_t index, size_t size) {
  if (index < size) return true;
  raise_invalid(std::string(what) + " index " + std::to_string(index) + " out of range");
  return false;
}

}  // namespace vellumar::py
