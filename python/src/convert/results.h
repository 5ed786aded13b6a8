// Engine results as return values of Python members: each kind of value the store answers
// with has one conversion here, and `result_to_py` raises the engine error through map_err
// or converts the value.
#pragma once

#include <Python.h>

#include <cstdint>
#include <string>
#include <vector>

#include "values/association.h"
#include "frame/exceptions.h"
#include "frame/pyref.h"
#include "vellumar/error.h"
#include "vellumar/types/id.h"

namespace vellumar::py {

inline PyRef to_py(bool b) { return PyRef::steal(PyBool_FromLong(b)); }
inline PyRef to_py(int64_t n) { return PyRef::steal(PyLong_FromLongLong(n)); }
inline PyRef to_py(uint64_t n) { return PyRef::steal(PyLong_FromUnsignedLongLong(n)); }
inline PyRef to_py(TimeSeriesId id) { return PyRef::steal(PyLong_FromLongLong(id.value)); }
inline PyRef to_py(const std::string& text) {
  return PyRef::steal(PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size())));
}
inline PyRef to_py(const metadata::SupplementalAttributeAssociation& a) { return supplemental_association_to_py(a); }
inline PyRef to_py(const metadata::ParentChildAssociation& a) { return parent_child_association_to_py(a); }
// A list of the items, each converted.
template <typename T>
PyRef to_py(const std::vector<T>& items) {
  PyRef list = PyRef::steal(PyList_New(0));
  if (!list) return {};
  for (const T& item : items) {
    if (!list_append(list.get(), to_py(item))) return {};
  }
  return list;
}

// A new reference to the value of `r`, or nullptr with the error set.
template <typename T>
PyObject* result_to_py(const Result<T>& r) {
  if (!r.ok()) return map_err(r.error());
  return to_py(*r).release();
}

}  // namespace vellumar::py
