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

 private:
  unsigned long ident_;
};

}  // namespace vellumar::py
