// The binding's boundary: every function the interpreter calls (module functions, members,
// attribute getters and setters, type slots) is entered through `Guarded`, which turns the
// standard library's allocation failures (std::bad_alloc, std::length_error) into MemoryError
// and any other C++ exception into SystemError, instead of letting them reach std::terminate.
// It is the Python twin of the core's catch_alloc_failure; the state a failed call leaves is the
// state its code leaves on any other error. It also holds, for the length of the call, the references that `CallReferences`
// keeps.
#pragma once

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <new>
#include <stdexcept>
#include <type_traits>

#include "frame/exceptions.h"
#include "frame/pyref.h"
#include "vellumar/thread_local.h"

namespace vellumar::py {

// The strong references a function the interpreter called keeps until it returns, for objects
// the call reads that it does not otherwise own: the arguments bound from the caller's keyword
// dict, which Python code run by a conversion (an `__index__`, a `utcoffset`) could empty and
// so free while they are still in use. Calls nest (a callback may call into the module again),
// so each call keeps its own references and the innermost call is found through a per-thread
// pointer. Nothing on the way out allocates: the destructor runs after the call's own code, where
// a failed allocation could no longer become MemoryError. The per-thread state is trivially
// destructible, so it registers no thread-exit destructor (which glibc does by allocating).
class CallReferences {
 public:
  CallReferences() noexcept : outer_(innermost()) { innermost() = this; }
  CallReferences(const CallReferences&) = delete;
  CallReferences& operator=(const CallReferences&) = delete;
  ~CallReferences() {
    // This call stops taking references before they are dropped: a finalizer may enter the
    // module again, and that call keeps its own.
    innermost() = outer_;
    PyObject** all = spilled_ != nullptr ? spilled_ : inline_;
    while (count_ > 0) Py_DECREF(all[--count_]);
    std::free(spilled_);
  }

  // Keeps a new reference to `o` until the innermost call returns. False, keeping nothing, with
  // MemoryError set when there is no room for it, or with SystemError set when no call is
  // running (code that is not entered through `Guarded`).
  static bool keep(PyObject* o) noexcept {
    CallReferences* call = innermost();
    if (call == nullptr) {
      PyErr_SetString(PyExc_SystemError, "argument references kept outside a call from the interpreter");
      return false;
    }
    if (!call->make_room()) {
      raise_memory_error(kCallOutOfMemory);
      return false;
    }
    PyObject** all = call->spilled_ != nullptr ? call->spilled_ : call->inline_;
    Py_INCREF(o);
    all[call->count_++] = o;
    return true;
  }

 private:
  // Room for the keyword arguments of every member of the module without allocating.
  static constexpr size_t kInline = 24;

  static CallReferences*& innermost() noexcept {
    VELLUMAR_THREAD_LOCAL CallReferences* call = nullptr;
    return call;
  }

  // Room for one more reference; false when memory ran out (nothing changed then).
  bool make_room() noexcept {
    const size_t capacity = spilled_ != nullptr ? spilled_capacity_ : kInline;
    if (count_ < capacity) return true;
    const size_t grown = capacity * 2;
    auto* more = static_cast<PyObject**>(std::realloc(spilled_, grown * sizeof(PyObject*)));
    if (more == nullptr) return false;
    if (spilled_ == nullptr) std::memcpy(more, inline_, count_ * sizeof(PyObject*));
    spilled_ = more;
    spilled_capacity_ = grown;
    return true;
  }

  CallReferences* outer_;
  PyObject* inline_[kInline];
  PyObject** spilled_ = nullptr;
  size_t spilled_capacity_ = 0;
  size_t count_ = 0;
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
      R result = F(a...);
      if (result == failure_value<R>() && PyErr_Occurred() != nullptr) name_bare_memory_error();
      return result;
    } catch (const std::bad_alloc&) {
    } catch (const std::length_error&) {
    } catch (...) {
      // Nothing else is thrown on purpose; whatever it is must not unwind through the
      // interpreter's C frames.
      PyErr_SetString(PyExc_SystemError, "unexpected C++ exception in the vellumar module");
      return failure_value<R>();
    }
    raise_memory_error(kCallOutOfMemory);
    return failure_value<R>();
  }
};

template <auto F, typename R, typename... A>
struct Guarded<F, R(A...) noexcept> : Guarded<F, R(A...)> {};

}  // namespace vellumar::py

// `fn` entered through the boundary: a function pointer of the same type.
#define VELLUMAR_GUARDED(fn) (&::vellumar::py::Guarded<fn>::call)
