// Engine results as return values of Python members: each kind of value the store answers
// with has one conversion here, `result_to_py` raises the engine error through map_err or
// converts the value (a Status gives None), and the two macros at the end raise the error of a
// result whose value the member converts itself.
#pragma once

#include <Python.h>

#include <cstdint>
#include <string>
#include <vector>

#include "frame/exceptions.h"
#include "frame/pyref.h"
#include "values/association.h"
#include "vellumar/error.h"
#include "vellumar/expected.h"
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

// None, or nullptr with the engine error raised.
inline PyObject* result_to_py(const Status& s) {
  if (!s.ok()) return map_err(s.error());
  Py_RETURN_NONE;
}

}  // namespace vellumar::py

// Raises the error of `expr` (a Status or Result) through map_err and returns nullptr from the
// enclosing function, which returns a pointer. One statement.
#define VELLUMAR_PY_RAISE_IF_ERROR(expr)                                            \
  do {                                                                              \
    auto&& _vellumar_py_r = (expr);                                                 \
    if (!_vellumar_py_r.ok()) return ::vellumar::py::map_err(_vellumar_py_r.error()); \
  } while (false)

#define VELLUMAR_PY_ASSIGN_OR_RAISE_IMPL_(tmp, lhs, expr)        \
  auto tmp = (expr);                                             \
  if (!tmp.ok()) return ::vellumar::py::map_err(tmp.error());    \
  lhs = std::move(tmp).value()

// Evaluates `expr` (a Result); on error raises it through map_err and returns nullptr from the
// enclosing function, otherwise assigns (or declares) `lhs`:
//   VELLUMAR_PY_ASSIGN_OR_RAISE(auto rows, engine->counts_by_type());
// As VELLUMAR_ASSIGN_OR_RETURN: several statements (never the body of a brace-less if), the
// result is moved out of, and the temporaries of `expr` end with its statement.
#define VELLUMAR_PY_ASSIGN_OR_RAISE(lhs, expr) \
  VELLUMAR_PY_ASSIGN_OR_RAISE_IMPL_(VELLUMAR_UNIQUE_NAME_(_vellumar_py_r), lhs, expr)
