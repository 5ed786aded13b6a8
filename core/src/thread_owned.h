// ThreadOwned<T>: an object of each thread, made at the thread's first use and destroyed at the
// thread's end through a key of the threads library made once. Per-thread state that needs a
// destructor is kept this way and never in a `thread_local` with a destructor: the C library
// registers such a destructor at the thread's first use, which takes memory, and ends the process
// when that fails. A thread's first use here with no memory left finds no object instead.
#pragma once

#include <pthread.h>

#include <new>
#include <utility>

namespace vellumar {

// Declare at namespace scope; it is made when the library is loaded and never destroyed, for
// threads may end after the static destructors ran. Until then it holds no object for any thread.
// T is made by its default constructor, which must not throw.
template <typename T>
class ThreadOwned {
 public:
  ThreadOwned() noexcept { made_ = ::pthread_key_create(&key_, &destroy) == 0; }
  ThreadOwned(const ThreadOwned&) = delete;
  ThreadOwned& operator=(const ThreadOwned&) = delete;

  // The calling thread's object, made now when it has none; null when memory is short.
  T* get() noexcept {
    if (T* mine = find()) return mine;
    if (!made_) return nullptr;
    T* mine = new (std::nothrow) T();
    if (mine == nullptr) return nullptr;
    if (::pthread_setspecific(key_, mine) != 0) {
      delete mine;
      return nullptr;
    }
    return mine;
  }

  // The calling thread's object if it has one, else null. Never allocates.
  T* find() const noexcept { return made_ ? static_cast<T*>(::pthread_getspecific(key_)) : nullptr; }

 private:
  // Handed to the threads library: T's destructor throws nothing.
  static void destroy(void* mine) noexcept { delete static_cast<T*>(mine); }

  pthread_key_t key_{};
  bool made_ = false;
};

}  // namespace vellumar
