#include "frame/exceptions.h"

#include <array>

namespace vellumar::py {
namespace {

constexpr std::array<const char*, kErrorClassCount> kQualifiedNames = {
    "vellumar.TimeSeriesError",
    "vellumar.NotFoundError",
    "vellumar.OwnerMismatchError",
    "vellumar.DuplicateTimeSeriesError",
    "vellumar.DuplicateAssociationError",
    "vellumar.DuplicateAssociationIdError",
    "vellumar.InvalidParameterError",
    "vellumar.IntegrityError",
    "vellumar.ReadOnlyStoreError",
    "vellumar.IoError",
    "vellumar.ConnectionError",
    "vellumar.IncompatibleFormatError",
    "vellumar.StorageError",
    "vellumar.StoreExistsError",
    "vellumar.MismatchedArtifactError",
    "vellumar.CatalogMigrationRequiredError",
    "vellumar.CatalogTooNewError",
};

// Process-wide cells, filled at most once and never emptied. They are only touched with the
// interpreter lock held; creating a class can run Python code that lets another thread in, so a
// thread that finds its cell filled after creating a class keeps the first one and drops its own.
std::array<PyObject*, kErrorClassCount> g_classes{};

// kCallOutOfMemory as a Python string, made at import and kept for the life of the process.
PyObject* g_out_of_memory_text = nullptr;

}  // namespace

bool prepare_memory_error_text() {
  if (g_out_of_memory_text != nullptr) return true;
  g_out_of_memory_text = PyUnicode_FromString(kCallOutOfMemory);
  return g_out_of_memory_text != nullptr;
}

std::nullptr_t raise_memory_error(std::string_view text) noexcept {
  PyObject* made = nullptr;
  try {
    made = new_lossy_str(text).release();
  } catch (...) {
    made = nullptr;
  }
  if (made != nullptr) {
    PyErr_SetObject(PyExc_MemoryError, made);
    Py_DECREF(made);
  } else if (g_out_of_memory_text != nullptr) {
    // The interpreter makes a MemoryError instance from a list of spare ones.
    PyErr_Clear();
    PyErr_SetObject(PyExc_MemoryError, g_out_of_memory_text);
  } else {
    PyErr_NoMemory();
  }
  return nullptr;
}

PyObject* error_class(PyErrorClass c) {
  const int i = static_cast<int>(c);
  if (g_classes[i] != nullptr) return g_classes[i];
  PyObject* base = PyExc_Exception;
  if (c != PyErrorClass::TimeSeriesError) {
    base = error_class(PyErrorClass::TimeSeriesError);
    if (base == nullptr) return nullptr;
  }
  PyObject* created = PyErr_NewExceptionWithDoc(kQualifiedNames[i], nullptr, base, nullptr);
  if (created == nullptr) return nullptr;
  if (g_classes[i] == nullptr) {
    g_classes[i] = created;  // the cell keeps this reference for the life of the process
  } else {
    Py_DECREF(created);
  }
  return g_classes[i];
}

void name_bare_memory_error() noexcept {
  if (!PyErr_ExceptionMatches(PyExc_MemoryError)) return;
  PyObject *type, *value, *traceback;
  PyErr_Fetch(&type, &value, &traceback);
  bool bare = value == nullptr || value == Py_None;
  if (!bare && PyExceptionInstance_Check(value)) {
    PyObject* args = reinterpret_cast<PyBaseExceptionObject*>(value)->args;
    bare = args == nullptr || (PyTuple_Check(args) && PyTuple_GET_SIZE(args) == 0);
  }
  if (!bare || g_out_of_memory_text == nullptr) {
    PyErr_Restore(type, value, traceback);
    return;
  }
  Py_XDECREF(type);
  Py_XDECREF(value);
  Py_XDECREF(traceback);
  PyErr_SetObject(PyExc_MemoryError, g_out_of_memory_text);
}

bool add_exceptions(PyObject* module) {
  if (!prepare_memory_error_text()) return false;
  for (int i = 0; i < kErrorClassCount; ++i) {
    PyObject* cls = error_class(static_cast<PyErrorClass>(i));
    if (cls == nullptr) return false;
    const char* bare = kQualifiedNames[i] + sizeof("vellumar.") - 1;
    if (!add_object_ref(module, bare, cls)) return false;
  }
  return true;
}

bool adopt_exceptions(PyObject* module) {
  if (!prepare_memory_error_text()) return false;
  for (int i = 0; i < kErrorClassCount; ++i) {
    if (g_classes[i] != nullptr) continue;
    PyObject* cls = PyObject_GetAttrString(module, kQualifiedNames[i] + sizeof("vellumar.") - 1);
    if (cls == nullptr) return false;
    g_classes[i] = cls;
  }
  return true;
}

std::nullptr_t raise(PyErrorClass c, std::string_view message) {
  PyObject* cls = error_class(c);
  if (cls == nullptr) return nullptr;
  PyRef text = new_lossy_str(message);
  if (text) PyErr_SetObject(cls, text.get());
  return nullptr;
}

std::nullptr_t raise_invalid(std::string_view message) { return raise(PyErrorClass::InvalidParameterError, message); }

MappedError mapped_error(const TimeSeriesError& e) {
  using C = PyErrorClass;
  switch (e.kind()) {
    case ErrorKind::NotFound: return {C::NotFoundError, "time series not found"};
    case ErrorKind::OwnerMismatch: return {C::OwnerMismatchError, e.message()};
    case ErrorKind::DuplicateTimeSeries:
      return {C::DuplicateTimeSeriesError, "a time series with that key already exists"};
    case ErrorKind::DuplicateAssociation: return {C::DuplicateAssociationError, e.text()};
    case ErrorKind::DuplicateAssociationId: return {C::DuplicateAssociationIdError, e.message()};
    case ErrorKind::InvalidParameter: return {C::InvalidParameterError, e.text()};
    case ErrorKind::IntegrityError: return {C::IntegrityError, e.text()};
    case ErrorKind::IncompatibleFormat: return {C::IncompatibleFormatError, e.message()};
    case ErrorKind::CatalogMigrationRequired: return {C::CatalogMigrationRequiredError, e.message()};
    case ErrorKind::CatalogTooNew: return {C::CatalogTooNewError, e.message()};
    case ErrorKind::MismatchedArtifact: return {C::MismatchedArtifactError, e.message()};
    case ErrorKind::StoreExists: return {C::StoreExistsError, e.message()};
    // No class of its own: the root class with the engine's message.
    case ErrorKind::StoreInUse: return {C::TimeSeriesError, e.message()};
    case ErrorKind::ReadOnlyStore: return {C::ReadOnlyStoreError, "store is read-only"};
    case ErrorKind::ConnectionError: return {C::ConnectionError, e.text()};
    case ErrorKind::Io: return {C::IoError, e.text()};
    case ErrorKind::Sqlite: return {C::StorageError, "sqlite: " + e.text()};
    case ErrorKind::Serialization: return {C::StorageError, "json: " + e.text()};
  }
  return {C::TimeSeriesError, e.message()};
}

std::nullptr_t map_err(const TimeSeriesError& e) {
  // Running out of memory is the interpreter's own MemoryError, as for the binding's own
  // allocations.
  if (is_out_of_memory(e)) return raise_memory_error(e.text());
  MappedError m = mapped_error(e);
  return raise(m.cls, m.message);
}

}  // namespace vellumar::py
