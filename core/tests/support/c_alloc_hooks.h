// Makes allocations of the C library (malloc, calloc, realloc and the aligned forms: those of HDF5,
// SQLite and, through operator new, of C++ too) fail as when memory runs out: one chosen
// allocation (or a run of them from it on, as when memory stays short), or every one of
// at least a given size (the data buffers, while the small allocations of bookkeeping go on). The replacements
// are definitions: exactly one source file per test binary defines VELLUMAR_DEFINE_C_ALLOC_HOOKS
// before including this header. The C++ runtime's operator new and delete are replaced too, by
// ones that go through these malloc and free: memcheck replaces the runtime's own, and a run
// under it (valgrind --soname-synonyms=somalloc=nouserintercepts) then counts the same
// allocations as a run without it. The sanitizers bring allocators of their own; under them the
// hooks are not defined and `available()` is false.
#pragma once

#include <atomic>
#include <cerrno>
#include <cstddef>

namespace c_alloc_hooks {

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kAvailable = false;
#else
constexpr bool kAvailable = true;
#endif

// 0: nothing armed; n > 0: the n-th allocation from now fails.
inline std::atomic<long> countdown{0};
// How many allocations fail from the armed one on (-1: every one until disarmed).
inline std::atomic<long> run_length{1};
// How many more allocations of the run under way fail (-1: every one until disarmed).
inline std::atomic<long> run_left{0};
// 0: nothing armed; n > 0: every allocation of n bytes or more fails.
inline std::atomic<std::size_t> size_limit{0};
inline std::atomic<bool> fired{false};
// Called at every allocation that the hooks fail, when set; must allocate nothing.
inline void (*on_refuse)() = nullptr;
// Called at every allocation while set, before it is counted; must allocate nothing.
inline void (*on_allocation)() = nullptr;

// The n-th allocation from now fails, and with it the `count - 1` after it (`count` -1: every
// allocation from the n-th on, until disarmed).
inline void fail_nth(long n, long count = 1) {
  fired.store(false);
  run_left.store(0);
  run_length.store(count);
  countdown.store(n);
}
// The n-th allocation from now and the `length` - 1 after it fail (LONG_MAX: every one until
// disarmed, as far as any call goes).
inline void fail_run(long n, long length) { fail_nth(n, length); }
inline void fail_from_size(std::size_t bytes) {
  fired.store(false);
  size_limit.store(bytes);
}
// The n-th allocation from now and every one after it fail, until `disarm`.
inline void fail_from_nth(long n) { fail_nth(n, -1); }
// Returns whether an armed failure happened.
inline bool disarm() {
  countdown.store(0);
  run_left.store(0);
  size_limit.store(0);
  return fired.exchange(false);
}

// Whether an allocation of `bytes` fails.
inline bool refuse(std::size_t bytes) {
  if (on_allocation != nullptr) on_allocation();
  const std::size_t limit = size_limit.load(std::memory_order_relaxed);
  if (limit != 0 && bytes >= limit) {
    fired.store(true);
    if (on_refuse != nullptr) on_refuse();
    return true;
  }
  for (long left = run_left.load(std::memory_order_relaxed); left != 0;) {
    if (left < 0 || run_left.compare_exchange_weak(left, left - 1)) {
      if (on_refuse != nullptr) on_refuse();
      return true;
    }
  }
  if (countdown.load(std::memory_order_relaxed) <= 0) return false;
  if (countdown.fetch_sub(1) != 1) return false;
  const long length = run_length.load();
  run_left.store(length < 0 ? -1 : length - 1);
  fired.store(true);
  if (on_refuse != nullptr) on_refuse();
  return true;
}

}  // namespace c_alloc_hooks

#if defined(VELLUMAR_DEFINE_C_ALLOC_HOOKS) && !defined(__SANITIZE_ADDRESS__)
#include <unistd.h>

// glibc's own allocator, under the names it keeps for replacements like these.
extern "C" {
void* __libc_malloc(std::size_t);
void* __libc_calloc(std::size_t, std::size_t);
void* __libc_realloc(void*, std::size_t);
void __libc_free(void*);

void* malloc(std::size_t size) {
  if (c_alloc_hooks::refuse(size)) {
    errno = ENOMEM;
    return nullptr;
  }
  return __libc_malloc(size);
}
void* calloc(std::size_t n, std::size_t size) {
  if (c_alloc_hooks::refuse(n * size)) {
    errno = ENOMEM;
    return nullptr;
  }
  return __libc_calloc(n, size);
}
void* realloc(void* p, std::size_t size) {
  if (size != 0 && c_alloc_hooks::refuse(size)) {
    errno = ENOMEM;
    return nullptr;
  }
  return __libc_realloc(p, size);
}
// The aligned forms fail as the others do: memory that runs out runs out for every form (the C++
// runtime's aligned operator new comes here through aligned_alloc).
void* __libc_memalign(std::size_t, std::size_t);
void* memalign(std::size_t alignment, std::size_t size) {
  if (c_alloc_hooks::refuse(size)) {
    errno = ENOMEM;
    return nullptr;
  }
  return __libc_memalign(alignment, size);
}
void* aligned_alloc(std::size_t alignment, std::size_t size) { return memalign(alignment, size); }
int posix_memalign(void** out, std::size_t alignment, std::size_t size) {
  if (alignment == 0 || (alignment & (alignment - 1)) != 0 || alignment % sizeof(void*) != 0) return EINVAL;
  const int saved = errno;
  void* p = memalign(alignment, size);
  if (p == nullptr) return ENOMEM;
  errno = saved;
  *out = p;
  return 0;
}
void* valloc(std::size_t size) { return memalign(static_cast<std::size_t>(::getpagesize()), size); }
void* pvalloc(std::size_t size) {
  const std::size_t page = static_cast<std::size_t>(::getpagesize());
  return memalign(page, (size + page - 1) / page * page);
}
}
#include <new>
void* operator new(std::size_t n) {
  if (void* p = malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t n) { return operator new(n); }
void* operator new(std::size_t n, const std::nothrow_t&) noexcept { return malloc(n == 0 ? 1 : n); }
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept { return malloc(n == 0 ? 1 : n); }
void operator delete(void* p) noexcept { __libc_free(p); }
void operator delete[](void* p) noexcept { __libc_free(p); }
void operator delete(void* p, std::size_t) noexcept { __libc_free(p); }
void operator delete[](void* p, std::size_t) noexcept { __libc_free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { __libc_free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { __libc_free(p); }
#endif
