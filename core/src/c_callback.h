// The one rule for every function this code hands to a C library (HDF5's walks, iterations and
// file driver, SQLite's file layer, the threads library's key destructors and fork handlers): no
// C++ exception unwinds through the library's C frames. Unwinding would skip their clean-up (HDF5
// keeps its API lock and its call context), and every later call of the process would block or
// act on a call that never ended.
#pragma once

#include <new>
#include <stdexcept>
#include <utility>

namespace vellumar {

// Runs `body` and returns what it returns; when it throws, calls `on_throw(memory)` inside the
// handler (`memory`: an allocation failed; `throw;` there rethrows the exception, to look at it)
// and returns `failed`. `on_throw` must not throw.
template <typename R, typename Body, typename OnThrow>
R without_unwinding(R failed, Body&& body, OnThrow&& on_throw) noexcept {
  try {
    return std::forward<Body>(body)();
  } catch (const std::bad_alloc&) {
    on_throw(true);
  } catch (const std::length_error&) {
    on_throw(true);
  } catch (...) {
    on_throw(false);
  }
  return failed;
}

}  // namespace vellumar
