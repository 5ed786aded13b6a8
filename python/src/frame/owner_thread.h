// OwnerThread: the thread, and the process, that created a store, transaction or reader object.
// Such objects hold engine state that is used from one thread only, so every member compares the
// calling thread with the owner before touching anything. A forked child inherits the objects
// and the thread's own number with them, so the process is compared too: the child's copy of the
// engine state shares its files with the parent and must never be used or released.
#pragma once

#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>

#include "frame/pyref.h"
#include "vellumar/thread_local.h"

namespace vellumar::py {

// A number naming the calling thread, never given to another thread of the process. The
// platform's thread ids are reused once a thread has finished, so an object made on a finished
// thread would pass for one made on a new thread that got the same id.
inline uint64_t current_thread_token() {
  static std::atomic<uint64_t> next{1};
  // Set at the thread's first call (a constant start, so no guard is kept beside it).
  VELLUMAR_THREAD_LOCAL uint64_t token = 0;
  if (token == 0) token = next.fetch_add(1, std::memory_order_relaxed);
  return token;
}

// The id of the calling process. It is read once and set again in the child of every fork, by
// a handler the first call installs, so that the check costs no system call. When the C library
// has no room to register the handler, the id is asked for on every call instead.
inline pid_t current_process() {
  static std::atomic<pid_t> pid{[] {
    if (pthread_atfork(nullptr, nullptr, [] { pid.store(::getpid(), std::memory_order_relaxed); }) != 0) {
      return pid_t{0};
    }
    return ::getpid();
  }()};
  const pid_t known = pid.load(std::memory_order_relaxed);
  return known != 0 ? known : ::getpid();
}

class OwnerThread {
 public:
  // The calling thread of the calling process becomes the owner.
  OwnerThread() : token_(current_thread_token()), process_(current_process()) {}

  // False in a process forked from the owner's.
  bool in_owner_process() const { return current_process() == process_; }
  bool is_current() const { return in_owner_process() && current_thread_token() == token_; }

  // True on the owning thread; elsewhere raises RuntimeError naming `type_name` (the binding
  // type, such as "PyStore") and returns false.
  bool check(const char* type_name) const {
    if (!in_owner_process()) {
      PyErr_Format(PyExc_RuntimeError,
                   "%s was inherited by a forked process and cannot be used in it: open the store anew in this "
                   "process, read-only at once if the process that opened it holds it read-only, else once that "
                   "process has closed it (its writable handle keeps every other process out, whatever the start "
                   "method)",
                   type_name);
      return false;
    }
    if (current_thread_token() == token_) return true;
    PyErr_Format(PyExc_RuntimeError,
                 "%s was sent to another thread: it can only be used from the thread that created it", type_name);
    return false;
  }

 private:
  uint64_t token_;
  pid_t process_;
};

}  // namespace vellumar::py
