// NeverDestroyed<T>: a process-wide object made in place at its first use and never destroyed.
// Making it takes no memory from the heap, so a first use with no memory left (a close, a
// destructor, a noexcept path) cannot throw from here; and static destructors at exit, or threads
// that end after them, still find it alive.
#pragma once

#include <new>
#include <utility>

namespace vellumar {

// Declare as a function-local static: `static NeverDestroyed<Registry> r; return *r;`. T's
// constructor must allocate nothing for a first use to be safe without memory (empty standard
// containers and mutexes do not).
template <typename T>
class NeverDestroyed {
 public:
  template <typename... Args>
  explicit NeverDestroyed(Args&&... args) {
    new (static_cast<void*>(storage_)) T(std::forward<Args>(args)...);
  }
  NeverDestroyed(const NeverDestroyed&) = delete;
  NeverDestroyed& operator=(const NeverDestroyed&) = delete;

  T& operator*() noexcept { return *std::launder(reinterpret_cast<T*>(storage_)); }
  T* operator->() noexcept { return &**this; }

 private:
  alignas(T) unsigned char storage_[sizeof(T)];
};

}  // namespace vellumar
