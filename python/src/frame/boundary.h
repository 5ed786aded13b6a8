// The binding's boundary: every function the interpreter calls (module functions, members,
// attribute getters and setters, type slots) is entered through `Guarded`, which turns the
// standard library's allocation failures (std::bad_alloc, std::length_error) into MemoryError
// instead of letting them reach std::terminate. It is the Python twin of the core's
// catch_alloc_failure; the state a failed call leaves is the state its code leaves on any
// other error. It also holds, for the length of the call, the references that `CallReferences`
// keeps.
#pragma once

#include <cstddef>
#include <new>
#include <stdexcept>
#include <type_traits>
#include <vector>

#include "frame/pyref.h"

namespace vellumar::py {

// The strong references a function the interpreter called keeps until it returns, for objects
// the call reads that it does not otherwise own: the arguments bound from the caller's keyword
// dict, which Python code run by a conversion (an `__index__`, a `utcoffset`) could empty and
// so free while they are still in use. Calls nest (a callback may call into the module again),
// so each call drops only the references taken since it began.
class CallReferences {
 public:
  CallReferences() noexcept : mark_(held().size()) { ++depth(); }
  CallReferences(const CallReferences&) = delete;
  CallReferences& operator=(const CallReferences&) = delete;
  ~CallReferences() {
    --depth();
    std::vector<PyObject*>& all = held();
    if (all.size() == mark_) return;
    // Taken off the list before they are dropped: a finalizer may enter the module again.
    std::vector<PyObject*> mine(all.begin() + static_cast<std::ptrdiff_t>(mark_), all.end());
    all.resize(mark_);
    for (PyObject* o : mine) Py_DECREF(o);
  }

  // Keeps a new reference to `o` until the innermost call returns. False, keeping nothing, with
  // SystemError set when no call is running (code that is not entered through `Guarded`).
  static bool keep(PyObject* o) {
    if (depth() == 0) {
      PyErr_SetString(PyExc_SystemError, "argument references kept outside a call from the interpreter");
      return false;
    }
    held().push_back(o);
    Py_INCREF(o);
    return true;
  }

 private:
  static std::vector<PyObject*>& held() {
    thread_local std::vector<PyObject*> references;
    return references;
  }
  static int& depth() {
    thread_local int calls = 0;
    return calls;
  }
  size_t mark_;
};

// The value a slot of return type R gives with an exception set: null, or -1.
template <typename R>
R failure_value() {
  if constexpr (std::is_pointer_v<R>) {
    return nullptr;
  } else {
    return static_cast<R>(-1);
  }
}

template <auto F, typename Signature = std::remove_pointer_t<decltype(F)>>
struct Guarded;

template <auto F, typename R, typename... A>
struct Guarded<F, R(A...)> {
  static_assert(!std::is_void_v<R>, "a function without a result cannot report MemoryError");
  static R call(A... a) noexcept {
    CallReferences references;
    try {
      return F(a...);
    } catch (const std::bad_alloc&) {
    } catch (const std::length_error&) {
    }
    PyErr_NoMemory();
    return failure_value<R>();
  }
};

template <auto F, typename R, typename... A>
struct Guarded<F, R(A...) noexcept> : Guarded<F, R(A...)> {};

}  // namespace vellumar::py

// `fn` entered through the boundary: a function pointer of the same type.
#define VELLUMAR_GUARDED(fn) (&::vellumar::py::Guarded<fn>::call)
