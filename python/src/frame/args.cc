#include "frame/args.h"

#include <algorithm>
#include <cstdarg>
#include <cstring>
#include <vector>

namespace vellumar::py {
namespace {

std::string type_attr(PyObject* o, const char* attr) {
  PyRef name = get_attr(reinterpret_cast<PyObject*>(Py_TYPE(o)), attr);
  if (name && PyUnicode_Check(name.get())) {
    Py_ssize_t n = 0;
    const char* s = PyUnicode_AsUTF8AndSize(name.get(), &n);
    if (s != nullptr) return std::string(s, static_cast<size_t>(n));
  }
  PyErr_Clear();
  return "?";
}

// PyNumber_Index, then a conversion that signals failure with -1 and a pending error.
template <typename T, typename F>
bool extract_index(PyObject* o, F convert, T* out) {
  PyRef index = PyRef::steal(PyNumber_Index(o));
  if (!index) return false;
  T v = convert(index.get());
  if (v == static_cast<T>(-1) && PyErr_Occurred()) return false;
  *out = v;
  return true;
}

const char* function_name(const char* format) {
  const char* name = std::strchr(format, ':');
  return name != nullptr ? name + 1 : "function";
}

// The interpreter's parser counts arguments before it looks at keyword names, so an unknown
// keyword would be reported as a surplus argument; name it instead. `items` is a tuple of
// (key, value) pairs.
bool check_keyword_names(PyObject* items, const char* format, const char* const* names) {
  for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(items); ++i) {
    PyObject* key = PyTuple_GET_ITEM(PyTuple_GET_ITEM(items, i), 0);
    bool known = false;
    for (const char* const* n = names; *n != nullptr && !known; ++n) {
      known = PyUnicode_Check(key) && PyUnicode_CompareWithASCIIString(key, *n) == 0;
    }
    if (!known) {
      PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%S'", function_name(format), key);
      return false;
    }
  }
  return true;
}

// The keyword arguments the interpreter's parser reads: a dict of the module's own whose keys
// are exact str copies of the caller's. The parser compares keys while it looks each name up,
// and a key of a str subclass would run its own __eq__ there, which could change the caller's
// dict and free an argument bound a moment before; looking names up in this dict runs no Python
// code. Null with the error set, also for a name given twice (a key of a str subclass need not
// be equal to another key of the same text).
PyRef private_keywords(PyObject* kwargs, const char* format, const char* const* names) {
  PyRef items = dict_items(kwargs);
  if (!items || !check_keyword_names(items.get(), format, names)) return {};
  PyRef copy = PyRef::steal(PyDict_New());
  if (!copy) return {};
  for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(items.get()); ++i) {
    PyObject* pair = PyTuple_GET_ITEM(items.get(), i);
    PyRef key = PyRef::steal(PyUnicode_FromObject(PyTuple_GET_ITEM(pair, 0)));
    if (!key) return {};
    const int repeated = PyDict_Contains(copy.get(), key.get());
    if (repeated != 0) {
      if (repeated > 0) {
        PyErr_Format(PyExc_TypeError, "%s() got multiple values for keyword argument '%U'", function_name(format),
                     key.get());
      }
      return {};
    }
    if (PyDict_SetItem(copy.get(), key.get(), PyTuple_GET_ITEM(pair, 1)) < 0) return {};
  }
  return copy;
}

}  // namespace

bool bind_arguments(PyObject* args, PyObject* kwargs, const char* format, const char* const* names, ...) {
  PyRef keywords;
  if (kwargs != nullptr && PyDict_GET_SIZE(kwargs) > 0) {
    keywords = private_keywords(kwargs, format, names);
    if (!keywords) return false;
  }
  const char* const units_end = std::strchr(format, ':');
  const auto units = static_cast<size_t>(
      std::count(format, units_end != nullptr ? units_end : format + std::strlen(format), 'O'));
  std::vector<PyObject**> outputs(units);
  va_list va;
  va_start(va, names);
  va_list each;
  va_copy(each, va);
  for (PyObject**& out : outputs) {
    out = va_arg(each, PyObject**);
    *out = nullptr;
  }
  va_end(each);
  bool ok = PyArg_VaParseTupleAndKeywords(args, keywords.get(), format, const_cast<char**>(names), va) != 0;
  va_end(va);
  // The positional tuple cannot change, but the keyword dict is dropped here: the call keeps
  // its own reference to every object bound from it.
  if (ok && keywords) {
    for (PyObject** out : outputs) {
      if (ok && *out != nullptr) ok = CallReferences::keep(*out);
    }
  }
  return ok;
}

std::string type_name(PyObject* o) { return type_attr(o, "__name__"); }
std::string type_qualname(PyObject* o) { return type_attr(o, "__qualname__"); }

bool raise_not_instance(PyObject* o, const char* expected) {
  if (o == Py_None) {
    PyErr_Format(PyExc_TypeError, "'None' is not an instance of '%s'", expected);
  } else {
    PyErr_Format(PyExc_TypeError, "'%s' object is not an instance of '%s'", type_qualname(o).c_str(), expected);
  }
  return false;
}

void add_argument_note(const char* name) {
  if (!PyErr_Occurred()) return;
  SavedError pending;
  PyObject* exc = pending.value();
  PyRef note = PyRef::steal(PyUnicode_FromFormat("while processing '%s'", name));
  bool added = false;
  if (note && exc != nullptr) {
#if PY_VERSION_HEX >= 0x030B0000
    added = bool(call_method(exc, "add_note", note.get()));
#else
    PyRef notes = get_attr(exc, "__notes__");
    if (!notes) {
      PyErr_Clear();
      notes = PyRef::steal(PyList_New(0));
      added = notes && PyObject_SetAttrString(exc, "__notes__", notes.get()) == 0;
    } else {
      added = PyList_Check(notes.get());
    }
    added = added && PyList_Append(notes.get(), note.get()) == 0;
#endif
  }
  // The note is an addition: if it cannot be made, the original error still stands.
  if (!added) PyErr_Clear();
}

bool display_text(PyObject* o, std::string* out) {
  PyRef text = PyRef::steal(PyObject_Str(o));
  if (!text) return false;
  PyRef bytes = PyRef::steal(PyUnicode_AsEncodedString(text.get(), "utf-8", "backslashreplace"));
  if (!bytes) return false;
  out->assign(PyBytes_AS_STRING(bytes.get()), static_cast<size_t>(PyBytes_GET_SIZE(bytes.get())));
  return true;
}

bool extract_str(PyObject* o, std::string* out) {
  if (!PyUnicode_Check(o)) return raise_not_instance(o, "str");
  Py_ssize_t n = 0;
  const char* s = PyUnicode_AsUTF8AndSize(o, &n);
  if (s == nullptr) return false;
  out->assign(s, static_cast<size_t>(n));
  return true;
}

bool extract_i64(PyObject* o, int64_t* out) {
  return extract_index<int64_t>(o, [](PyObject* i) { return static_cast<int64_t>(PyLong_AsLongLong(i)); }, out);
}

bool extract_u64(PyObject* o, uint64_t* out) {
  return extract_index<uint64_t>(
      o, [](PyObject* i) { return static_cast<uint64_t>(PyLong_AsUnsignedLongLong(i)); }, out);
}

bool extract_size(PyObject* o, size_t* out) {
  return extract_index<size_t>(o, [](PyObject* i) { return PyLong_AsSize_t(i); }, out);
}

bool extract_bool(PyObject* o, bool* out) {
  if (!PyBool_Check(o)) return raise_not_instance(o, "bool");
  *out = o == Py_True;
  return true;
}

bool extract_f64(PyObject* o, double* out) {
  const double v = PyFloat_AsDouble(o);
  if (v == -1.0 && PyErr_Occurred()) return false;
  *out = v;
  return true;
}

bool extract_instance(PyObject* o, PyTypeObject* type, const char* type_label) {
  if (type != nullptr && PyObject_TypeCheck(o, type)) return true;
  return raise_not_instance(o, type_label);
}

bool check_sequence(PyObject* o) {
  if (PyUnicode_Check(o)) {
    PyErr_SetString(PyExc_TypeError, "a str is not accepted where a sequence is expected");
    return false;
  }
  if (!PySequence_Check(o)) return raise_not_instance(o, "Sequence");
  return true;
}

bool extract_f64_list(PyObject* o, std::vector<double>* out) { return extract_sequence(o, extract_f64, out); }

}  // namespace vellumar::py
