// The binding's boundary: every function the interpreter calls (module functions, members,
// attribute getters and setters, type slots) is entered through `Guarded`, which turns the
// standard library's allocation failures (std::bad_alloc, std::length_error) into MemoryError
// instead of letting them reach std::terminate. It is the Python twin of the core's
// catch_alloc_failure; the state a failed call leaves is the state its code leaves on any
// other error.
#pragma once

#include <new>
#include <stdexcept>
#include <type_traits>

#include "frame/pyref.h"

namespace vellumar::py {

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
