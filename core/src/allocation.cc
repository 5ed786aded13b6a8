/*
 * Caps buffer sizes at the machine's RAM plus swap, read once through sysinfo, so that an
 * oversized product of sizes throws std::bad_alloc before anything is allocated.
 */
#include "vellumar/allocation.h"

#include <sys/sysinfo.h>

#include <limits>
#include <new>

namespace vellumar {

uint64_t memory_ceiling() {
  static const uint64_t ceiling = [] {
    constexpr uint64_t kUnknown = static_cast<uint64_t>(std::numeric_limits<ptrdiff_t>::max());
    struct sysinfo info {};
    if (::sysinfo(&info) != 0) return kUnknown;
    const uint64_t units = static_cast<uint64_t>(info.totalram) + static_cast<uint64_t>(info.totalswap);
    uint64_t bytes = 0;
    if (__builtin_mul_overflow(units, static_cast<uint64_t>(info.mem_unit == 0 ? 1 : info.mem_unit), &bytes)) {
      return kUnknown;
    }
    return bytes < kUnknown ? bytes : kUnknown;
  }();
  return ceiling;
}

size_t checked_buffer_bytes(std::initializer_list<uint64_t> factors) {
  uint64_t bytes = 1;
  for (uint64_t f : factors) {
    // Forms the product of all the factors, and an empty list gives 1. A multiplication that would
    // wrap throws instead of returning a small size.
    if (__builtin_mul_overflow(bytes, f, &bytes)) throw std::bad_alloc();
  }
  if (bytes > memory_ceiling() || bytes > std::numeric_limits<size_t>::max()) throw std::bad_alloc();
  return static_cast<size_t>(bytes);
}

}  // namespace vellumar
