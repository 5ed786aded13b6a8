// Engine results as return values of Python members: each kind of value the store answers
// with has one conversion here, `result_to_py` raises the engine error through map_err or
// converts the value (a Status gives None). A member that converts the value itself raises the
// error with the macros of frame/exceptions.h.
#pragma once

#include <Python.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "convert/rows.h"
#include "frame/exceptions.h"
#include "frame/pyref.h"
#include "values/association.h"
#include "vellumar/error.h"
#include "vellumar/expected.h"
#include "vellumar/types/id.h"

namespace vellumar::py {

inline PyRef to_py(TimeSeriesId id) { return PyRef::steal(PyLong_FromLongLong(id.value)); }
inline PyRef to_py(const metadata::SupplementalAttributeAssociation& a) { return supplemental_association_to_py(a); }
inline PyRef to_py(const metadata::ParentChildAssociation& a) { return parent_child_association_to_py(a); }
inline PyRef to_py(const TimeSeriesMetadata& row) { return metadata_to_dict(row); }
// None when empty, else the value converted.
template <typename T>
PyRef to_py(const std::optional<T>& value) {
  if (!value) return none();
  return to_py(*value);
}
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
