// Counts the heap allocations of a test binary and makes a chosen one fail as if memory had run
// out. The replacements of the global allocation functions are definitions: exactly one source
// file per test binary defines VELLUMAR_DEFINE_ALLOC_HOOKS before including this header.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <exception>
#include <functional>
#include <new>
#include <optional>

#include <gtest/gtest.h>

namespace alloc_hooks {

// Allocations made so far by the whole binary.
inline std::atomic<size_t> allocations{0};
// 0: no failure armed; n > 0: the n-th allocation from now throws std::bad_alloc.
inline std::atomic<long> countdown{0};

// Set once the armed failure has happened in a run (`fail_from`): every later allocation fails.
inline std::atomic<bool> failing{false};
inline std::atomic<bool> keep_failing{false};

inline void fail_nth(long n) { countdown.store(n); }
// The n-th allocation from now and every one after it fail, as when memory has run out for good.
inline void fail_from(long n) {
  keep_failing.store(true);
  countdown.store(n);
}
inline void disarm() {
  countdown.store(0);
  keep_failing.store(false);
  failing.store(false);
}
// Whether the armed failure has happened (or none was armed).
inline bool fired() { return countdown.load() == 0; }

// Calls `op` (which arms nothing itself) with the n-th allocation failing, for n = 1, 2, ...
// `op` returns whether the call succeeded; a failed call must have reported the no-memory
// error, which `op` checks. Returns how many runs ended in that error.
inline int sweep(const std::function<bool()>& op) {
  int failures = 0;
  for (long n = 1; n < 10000; ++n) {
    fail_nth(n);
    bool ok = false;
    try {
      ok = op();
    } catch (const std::exception& e) {
      disarm();
      ADD_FAILURE() << "allocation " << n << ": exception escaped: " << e.what();
      return failures;
    }
    const bool reached = fired();
    disarm();
    if (!reached) {
      EXPECT_TRUE(ok) << "allocation " << n;
      return failures;
    }
    if (!ok) ++failures;
  }
  ADD_FAILURE() << "the call never ran through";
  return failures;
}

// Runs `call` with allocation n and every later one failing, for n = 1, 2, ... until a run in
// which none failed; `check` then judges the result with memory back. A run may end with
// std::bad_alloc thrown out of `call` (making even the error needs memory); what it must never
// do is end the process. Returns how many runs failed.
template <typename Call, typename Check>
int sweep_runs(Call call, Check check) {
  int failures = 0;
  for (long n = 1; n < 10000; ++n) {
    fail_from(n);
    std::optional<decltype(call())> result;
    try {
      result.emplace(call());
    } catch (const std::bad_alloc&) {
    }
    const bool reached = fired();
    disarm();
    if (!reached) {
      EXPECT_TRUE(result && check(*result)) << "allocation " << n;
      return failures;
    }
    if (!result || !check(*result)) ++failures;
  }
  ADD_FAILURE() << "the call never ran through";
  return failures;
}

}  // namespace alloc_hooks

#ifdef VELLUMAR_DEFINE_ALLOC_HOOKS
// The array forms go through these two.
void* operator new(std::size_t size) {
  alloc_hooks::allocations.fetch_add(1, std::memory_order_relaxed);
  if (alloc_hooks::failing.load(std::memory_order_relaxed)) throw std::bad_alloc();
  long n = alloc_hooks::countdown.load(std::memory_order_relaxed);
  if (n > 0 && alloc_hooks::countdown.fetch_sub(1) == 1) {
    if (alloc_hooks::keep_failing.load()) alloc_hooks::failing.store(true);
    throw std::bad_alloc();
  }
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
// GCC takes the free() below for a mismatch with operator new; here it is the matching release.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void operator delete(void* p) noexcept { std::free(p); }
#pragma GCC diagnostic pop
void operator delete(void* p, std::size_t) noexcept { ::operator delete(p); }
// The nothrow forms are replaced too: under the sanitizers the library's own would not come
// here, and what they hand out (std::stable_sort's buffer) is given back through the plain
// delete above.
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  try {
    return ::operator new(size);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}
void operator delete(void* p, const std::nothrow_t&) noexcept { ::operator delete(p); }
#endif  // VELLUMAR_DEFINE_ALLOC_HOOKS
