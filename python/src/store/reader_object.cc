#include "store/reader_object.h"

#include <string>

#include "convert/arrays.h"
#include "frame/boundary.h"
#include "frame/class_once.h"
#include "frame/exceptions.h"

namespace vellumar::py {

bool add_reader_class(PyObject* module, PyTypeObject** cell, const char* name, size_t basic_size,
                      destructor dealloc, reprfunc repr, const char* doc, PyMethodDef* methods) {
  if (*cell != nullptr) return add_class_once(module, cell, nullptr);
  // The slots and the type spec must outlive the class, which lives as long as the process.
  auto* slots = new PyType_Slot[]{
      {Py_tp_doc, const_cast<char*>(doc)},
      {Py_tp_dealloc, reinterpret_cast<void*>(dealloc)},
      {Py_tp_repr, reinterpret_cast<void*>(repr)},
      {Py_tp_methods, methods},
      {0, nullptr},
  };
  auto* spec = new PyType_Spec{name, static_cast<int>(basic_size), 0, Py_TPFLAGS_DEFAULT, slots};
  return add_class_once(module, cell, spec);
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
