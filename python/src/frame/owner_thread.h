// OwnerThread: the thread that created a store, transaction or reader object. Such objects hold
// engine state that is used from one thread only, so every member compares the calling thread
// with the owner before touching anything.
#pragma once

#include <atomic>
#include <cstdint>

#include "frame/pyref.h"

namespace vellumar::py {

// A number naming the calling thread, never given to another thread of the process. The
// platform's thread ids are reused once a thread has finished, so an object made on a finished
// thread would pass for one made on a new thread that got the same id.
inline uint64_t current_thread_token() {
  static std::atomic<uint64_t> next{1};
  thread_local const uint64_t token = next.fetch_add(1, std::memory_order_relaxed);
  return token;
}

class OwnerThread {
 public:
  // The calling thread becomes the owner.
  OwnerThread() : token_(current_thread_token()) {}

  bool is_current() const { return current_thread_token() == token_; }

  // True on the owning thread; elsewhere raises RuntimeError naming `type_name` (the binding
  // type, such as "PyStore") and returns false.
  bool check(const char* type_name) const {
    if (is_current()) return true;
    PyErr_Format(PyExc_RuntimeError,
                 "%s was sent to another thread: it can only be used from the thread that created it", type_name);
    return false;
  }

 private:
  uint64_t token_;
};

}  // namespace vellumar::py
