// Argument binding and extraction: binding a call's positional and keyword arguments to a
// signature, and converting each bound object to a C++ value with the module's own type-error
// texts and the "while processing '<name>'" note that names the failing argument.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "frame/boundary.h"
#include "frame/pyref.h"

namespace vellumar::py {

// Binds `args` and `kwargs` to the names of `names` (null-terminated) by `format`, a
// PyArg_ParseTupleAndKeywords format made only of "O" units, "|" and "$" (":name" at the end
// names the function in the interpreter's messages). Each output is null when its optional
// argument is absent, and otherwise stays alive until the function the interpreter called
// returns: the positional tuple holds it, or a reference kept through `CallReferences`
// (so only functions entered through `Guarded` may bind). Missing, surplus, repeated and
// unexpected arguments raise the interpreter's TypeError. Returns false with the error set.
bool bind_arguments(PyObject* args, PyObject* kwargs, const char* format, const char* const* names, ...);

// The type name of `o` as messages show it (`__name__` of its type; "?" when unreadable).
std::string type_name(PyObject* o);
// The qualified name of the type of `o` (`__qualname__`; "?" when unreadable).
std::string type_qualname(PyObject* o);

// str(o) as UTF-8 for a message, with characters UTF-8 cannot hold (lone surrogates) written as
// backslash escapes; false with the error of str() set.
bool display_text(PyObject* o, std::string* out);

// Raises TypeError "'{}' object is not an instance of '{}'" (or "'None' is not an instance of
// '{}'" for None) and returns false.
bool raise_not_instance(PyObject* o, const char* expected);

// Adds the note "while processing '<name>'" to the pending exception (on Python 3.11 and later
// through BaseException.add_note; before that by appending to its `__notes__` list).
void add_argument_note(const char* name);

// Extractors: each converts one object and returns false with the error set (without the note).
bool extract_str(PyObject* o, std::string* out);                // an exact or derived str
bool extract_i64(PyObject* o, int64_t* out);                    // int (or __index__) in i64
bool extract_u64(PyObject* o, uint64_t* out);                   // int (or __index__) in u64
bool extract_size(PyObject* o, size_t* out);                    // int (or __index__) in size_t
bool extract_bool(PyObject* o, bool* out);                      // exactly True or False
bool extract_f64(PyObject* o, double* out);                     // float, or __float__/__index__
bool extract_instance(PyObject* o, PyTypeObject* type, const char* type_label);
// A sequence that is not a str, whose items each go through `item`.
template <typename T>
bool extract_sequence(PyObject* o, bool (*item)(PyObject*, T*), std::vector<T>* out);
// A list of floats from a sequence that is not a str.
bool extract_f64_list(PyObject* o, std::vector<double>* out);

// Runs `extract` on an argument, adding the note that names it on failure.
template <typename T>
bool extract_arg(const char* name, PyObject* o, bool (*extract)(PyObject*, T*), T* out) {
  if (extract(o, out)) return true;
  add_argument_note(name);
  return false;
}

// The same for an optional argument: null (not given) or None leave `out` empty.
template <typename T>
bool extract_optional_arg(const char* name, PyObject* o, bool (*extract)(PyObject*, T*), std::optional<T>* out) {
  if (o == nullptr || o == Py_None) {
    out->reset();
    return true;
  }
  T value{};
  if (!extract_arg(name, o, extract, &value)) return false;
  *out = std::move(value);
  return true;
}

// Refuses a str where a sequence is expected (TypeError), then anything that fails the
// sequence check (TypeError naming 'Sequence').
bool check_sequence(PyObject* o);

template <typename T>
bool extract_sequence(PyObject* o, bool (*item)(PyObject*, T*), std::vector<T>* out) {
  if (!check_sequence(o)) return false;
  PyRef it = PyRef::steal(PyObject_GetIter(o));
  if (!it) return false;
  std::vector<T> values;
  while (PyRef element = PyRef::steal(PyIter_Next(it.get()))) {
    T v{};
    if (!item(element.get(), &v)) return false;
    values.push_back(std::move(v));
  }
  if (PyErr_Occurred()) return false;
  *out = std::move(values);
  return true;
}

}  // namespace vellumar::py

// Keyword tables: a list of keyword arguments written once as X(name, default), with the default
// as a text signature writes it, read by the binding (the names) and by the docstrings (the
// signature) alike.
// One keyword's text-signature fragment, starting with ", ": a table gives `, a=None, b=False`.
#define VELLUMAR_KEYWORD_SIGNATURE_(name, dflt) ", " #name "=" #dflt
// One keyword's name followed by a comma, for an array initialiser.
#define VELLUMAR_KEYWORD_NAME_(name, dflt) #name,

// A method-table entry for a function or method taking (self, args, kwargs); `doc` starts with
// the text signature ("name(a, *, b=None)\n--\n\n...") so that inspect.signature reads it.
#define VELLUMAR_PY_KW_METHOD(name, fn, doc) \
  {name, reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(VELLUMAR_GUARDED(fn))), METH_VARARGS | METH_KEYWORDS, doc}
