// PyRef: an owned reference to a Python object, released when the PyRef is dropped; and the
// small helpers that make owned references from the C API's borrowed and new ones.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "vellumar/text.h"

namespace vellumar::py {

class PyRef {
 public:
  PyRef() = default;
  // Takes ownership of a new reference (which may be null after a failed call).
  static PyRef steal(PyObject* o) { return PyRef(o); }
  // Adds a reference to a borrowed object.
  static PyRef borrow(PyObject* o) {
    Py_XINCREF(o);
    return PyRef(o);
  }
  PyRef(const PyRef& other) : o_(other.o_) { Py_XINCREF(o_); }
  PyRef(PyRef&& other) noexcept : o_(std::exchange(other.o_, nullptr)) {}
  PyRef& operator=(PyRef other) noexcept {
    std::swap(o_, other.o_);
    return *this;
  }
  ~PyRef() { Py_XDECREF(o_); }

  PyObject* get() const { return o_; }
  explicit operator bool() const { return o_ != nullptr; }
  // Gives up ownership to the caller.
  PyObject* release() { return std::exchange(o_, nullptr); }

 private:
  explicit PyRef(PyObject* o) : o_(o) {}
  PyObject* o_ = nullptr;
};

// `o.name`, or null with the AttributeError set.
inline PyRef get_attr(PyObject* o, const char* name) { return PyRef::steal(PyObject_GetAttrString(o, name)); }

// `module.name` after importing `module`; null with the import or attribute error set.
inline PyRef import_attr(const char* module, const char* name) {
  PyRef m = PyRef::steal(PyImport_ImportModule(module));
  if (!m) return {};
  return get_attr(m.get(), name);
}

// Calls `o.name(*args)` with positional arguments only; null with the error set.
template <typename... Args>
PyRef call_method(PyObject* o, const char* name, Args... args) {
  PyRef method = get_attr(o, name);
  if (!method) return {};
  return PyRef::steal(PyObject_CallFunctionObjArgs(method.get(), static_cast<PyObject*>(args)..., nullptr));
}

// A new str from UTF-8 bytes; null with the error set.
inline PyRef new_str(std::string_view s) {
  return PyRef::steal(PyUnicode_FromStringAndSize(s.data(), static_cast<Py_ssize_t>(s.size())));
}

// Engine text that need not be UTF-8 (a message quoting a file name, or a document cut where
// parsing stopped) as a new str, each ill-formed byte sequence shown as U+FFFD as messages show
// paths; null with the error set only when memory runs out.
inline PyRef new_lossy_str(std::string_view s) { return is_valid_utf8(s) ? new_str(s) : new_str(lossy_utf8(s)); }

// Plain values as new Python objects (null with the error set); the engine's own types convert
// in convert/results.h.
inline PyRef to_py(bool b) { return PyRef::steal(PyBool_FromLong(b)); }
inline PyRef to_py(int64_t n) { return PyRef::steal(PyLong_FromLongLong(n)); }
inline PyRef to_py(uint64_t n) { return PyRef::steal(PyLong_FromUnsignedLongLong(n)); }
inline PyRef to_py(const std::string& text) { return new_str(text); }

// Sets d[key] = value, taking ownership of `value` (which may be null after a failed call,
// in which case the pending error is left as it is). Returns false with the error set.
inline bool dict_set(PyObject* d, const char* key, PyRef value) {
  return value && PyDict_SetItemString(d, key, value.get()) == 0;
}

// Appends `value` to a list, taking ownership; false with the error set.
inline bool list_append(PyObject* list, PyRef value) { return value && PyList_Append(list, value.get()) == 0; }

// Adds `value` to `module` under `name` without taking the caller's reference; false with the
// error set. (PyModule_AddObjectRef exists only from Python 3.10.)
inline bool add_object_ref(PyObject* module, const char* name, PyObject* value) {
  Py_INCREF(value);
  if (PyModule_AddObject(module, name, value) < 0) {
    Py_DECREF(value);
    return false;
  }
  return true;
}

// Takes the pending exception (normalised) off the interpreter for its lifetime and puts it back
// when dropped, so that code in between runs with no exception set.
class SavedError {
 public:
  SavedError() {
#if PY_VERSION_HEX >= 0x030C0000
    value_ = PyErr_GetRaisedException();
#else
    PyObject* tb = nullptr;
    PyErr_Fetch(&type_, &value_, &tb);
    PyErr_NormalizeException(&type_, &value_, &tb);
    if (tb != nullptr) {
      if (value_ != nullptr) PyException_SetTraceback(value_, tb);
      Py_DECREF(tb);
    }
#endif
  }
  SavedError(const SavedError&) = delete;
  SavedError& operator=(const SavedError&) = delete;
  ~SavedError() {
#if PY_VERSION_HEX >= 0x030C0000
    PyErr_SetRaisedException(value_);
#else
    // The traceback travels on the exception object itself.
    PyErr_Restore(type_, value_, value_ != nullptr ? PyException_GetTraceback(value_) : nullptr);
#endif
  }

  // The exception object, or null when none was pending.
  PyObject* value() const { return value_; }

 private:
#if PY_VERSION_HEX < 0x030C0000
  PyObject* type_ = nullptr;
#endif
  PyObject* value_ = nullptr;
};

// The items of dict `d` as a new tuple of (key, value) tuples, or null with the error set. The
// tuple holds every key and value and cannot be changed (Python code can reach a list, through
// the garbage collector's referrers, and empty it), so Python code that runs while they are used
// (a key's __eq__, a value's __index__) cannot free them by changing the dict.
inline PyRef dict_items(PyObject* d) {
  PyRef items = PyRef::steal(PyDict_Items(d));
  return items ? PyRef::steal(PyList_AsTuple(items.get())) : items;
}

// Py_None as an owned reference.
inline PyRef none() { return PyRef::borrow(Py_None); }

}  // namespace vellumar::py
