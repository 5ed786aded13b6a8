// OwnerThread: the thread that created a store, transaction or reader object. Such objects hold
// engine state that is used from one thread only, so every member compares the calling thread
// with the owner before touching anything.
#pragma once

#include "pyref.h"
#include "pythread.h"

namespace vellumar::py {

class OwnerThread {
 public:
  // The calling thread becomes the owner.
  OwnerThread() : ident_(PyThread_get_thread_ident()) {}

  bool is_current() const { return PyThread_get_thread_ident() == ident_; }

  // True on the owning thread; elsewhere raises RuntimeError naming `type_name` and returns false.
  bool check(const char* type_name) const {
    if (is_current()) return true;
    PyErr_Format(PyExc_RuntimeError,
                 "%s was created on another thread and can only be used from the thread that created it", type_name);
    return false;
  }

  // For tp_dealloc: true on the owning thread. Elsewhere the object's contents must be left
  // alone (they belong to the owner's thread), so this reports the check's RuntimeError as
  // unraisable, keeping any exception already pending, and returns false. The report names the
  // object's class, not the object: an object being freed must not be handed to a hook that
  // could keep it.
  bool check_in_dealloc(const char* type_name, PyObject* self) const {
    if (is_current()) return true;
    SavedError pending;
    check(type_name);
    PyErr_WriteUnraisable(reinterpret_cast<PyObject*>(Py_TYPE(self)));
    return false;
  }

 private:
  unsigned long ident_;
};

}  // namespace vellumar::py
