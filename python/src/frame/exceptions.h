// The module's seventeen exception classes and the one place where an engine TimeSeriesError
// becomes a pending Python exception. Every conversion and class of the module raises through
// these functions.
#pragma once

#include <string>
#include <string_view>

#include "frame/pyref.h"
#include "vellumar/error.h"

namespace vellumar::py {

// The classes in the order the module adds them; TimeSeriesError is the root of the others.
enum class PyErrorClass : int {
  TimeSeriesError = 0,
  NotFoundError,
  OwnerMismatchError,
  DuplicateTimeSeriesError,
  DuplicateAssociationError,
  DuplicateAssociationIdError,
  InvalidParameterError,
  IntegrityError,
  ReadOnlyStoreError,
  IoError,
  ConnectionError,
  IncompatibleFormatError,
  StorageError,
  StoreExistsError,
  MismatchedArtifactError,
  CatalogMigrationRequiredError,
  CatalogTooNewError,
};
inline constexpr int kErrorClassCount = 17;

// The class object (a borrowed reference kept for the life of the process), created on first
// use; null with the interpreter's error set only when it cannot be created at all.
PyObject* error_class(PyErrorClass c);

// Fills the empty class cells with the same-named attributes of `module` (the imported
// `vellumar`), so that a second extension module built from these sources raises the very
// classes that `vellumar` exposes. False with the error set.
bool adopt_exceptions(PyObject* module);

// Adds the seventeen classes to `module` under their bare names, in order; false with the
// error of the first attribute the module refuses.
bool add_exceptions(PyObject* module);

// Sets the pending exception of `c` with `message` (bytes that are not UTF-8 shown as U+FFFD,
// so that raising cannot itself fail); always returns null so that callers can
// `return raise(...)`.
std::nullptr_t raise(PyErrorClass c, std::string_view message);

// The text of a MemoryError raised where the failing allocation's purpose is not known (an
// allocation of the binding's own, met at its boundary).
inline constexpr const char* kCallOutOfMemory =
    "out of memory: the process could not allocate the memory this call needs for its data";

// Sets MemoryError with `text`; when even that text cannot be made, with kCallOutOfMemory as made
// at import, so that a MemoryError of this module always says what ran out. Always returns null.
std::nullptr_t raise_memory_error(std::string_view text) noexcept;

// When the pending exception is a MemoryError without a text (the interpreter's own, raised by
// an allocation of its inside a call of this module), gives it kCallOutOfMemory. Leaves any other
// exception as it is.
void name_bare_memory_error() noexcept;

// Makes the text that raise_memory_error falls back on, while memory is plentiful (at import);
// false with the error set.
bool prepare_memory_error_text();

// Sets the pending InvalidParameterError with `message`.
std::nullptr_t raise_invalid(std::string_view message);

// Sets the pending exception that an engine error maps to. The Python text of most kinds is
// the engine's own message; a few kinds carry only their payload or a wording of their own.
// Running out of memory (an Io error of ENOMEM) is MemoryError.
std::nullptr_t map_err(const TimeSeriesError& e);

// The class and message `map_err` gives an engine error, for callers (and tests) that need
// them without raising.
struct MappedError {
  PyErrorClass cls;
  std::string message;
};
MappedError mapped_error(const TimeSeriesError& e);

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
