// ReaderObject: what the two column-reader classes (StaticReader, ForecastReader) share: the
// Python object owning one engine reader with its borrow flag and owning thread, the access
// every member runs (see frame/access.h), the class made once per process, and a filled value
// buffer handed out as a new numpy array.
#pragma once

#include <new>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "frame/access.h"
#include "frame/pyref.h"
#include "vellumar/types/array.h"

namespace vellumar::py {

template <typename Engine>
struct ReaderObject {
  PyObject_HEAD
  Engine engine;
  BorrowFlag borrow;
  OwnerThread owner;
};

// A reader is never closed: its engine reader lives as long as the object.
template <typename Engine>
Engine* open_engine(ReaderObject<Engine>& r) {
  return &r.engine;
}

// The checks of one member of a reader (see Access); `binding_name` is the class name with "Py"
// before it ("PyStaticReader").
template <typename Engine>
class ReaderAccess : public Access<ReaderObject<Engine>> {
 public:
  ReaderAccess(PyObject* self, const char* binding_name, BorrowKind kind)
      : Access<ReaderObject<Engine>>(self, binding_name, kind) {}
  // The engine reader, or null with the owner check's RuntimeError in a process forked since the
  // checks began (a conversion's Python code may have forked): every member takes it after its
  // arguments are converted.
  Engine* reader() const { return this->engine(); }
};

// A new object of `type` owning `engine`; null with the error set.
template <typename Engine>
PyObject* new_reader_object(PyTypeObject* type, Engine engine) {
  PyObject* self = type->tp_alloc(type, 0);
  if (self == nullptr) return nullptr;
  auto* r = reinterpret_cast<ReaderObject<Engine>*>(self);
  new (&r->engine) Engine(std::move(engine));
  new (&r->borrow) BorrowFlag();
  new (&r->owner) OwnerThread();
  return self;
}

// The engine reader is dropped whatever thread frees the object: the interpreter lock rules out
// a concurrent user. In a forked child it is left alone on purpose, as a store is: nothing the
// parent shares is released there.
template <typename Engine>
void reader_dealloc(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  auto* r = reinterpret_cast<ReaderObject<Engine>*>(self);
  if (r->owner.in_owner_process()) r->engine.~Engine();
  type->tp_free(self);
  Py_DECREF(type);
}

// Makes the class `name` ("vellumar.StaticReader") from its docstring and method table on the
// first call, keeping it in `*cell` for the life of the process, and adds it to `module` under
// its bare name; false with the error set. Python cannot instantiate the class.
bool add_reader_class(PyObject* module, PyTypeObject** cell, const char* name, size_t basic_size,
                      destructor dealloc, reprfunc repr, const char* doc, PyMethodDef* methods);

// The most recent read of a buffer as a new numpy array of `shape` and `dtype`: a copy of
// `values` when `filled`, else InvalidParameterError with the typed-array size text (which is
// what an array without bytes gives). Null with the error set.
PyRef filled_values_to_numpy(std::span<const uint8_t> values, bool filled, std::vector<size_t> shape, Dtype dtype);

// Raises InvalidParameterError "<what> index {} out of range" unless index < size.
bool check_index(const char* what, uint64_t index, size_t size);

}  // namespace vellumar::py
