#include "convert/arrow_grid.h"

#include <limits>

#include "frame/exceptions.h"
#include "vellumar/allocation.h"

namespace vellumar::py {
namespace {

// start + k·step when it is representable as a Python datetime.
std::optional<Instant> grid_point(Instant start, const Period& step, uint64_t k) {
  if (k > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return std::nullopt;
  std::optional<Instant> t = step.add_to(start, static_cast<int64_t>(k));
  if (!t || !datetime_representable(*t)) return std::nullopt;
  return t;
}

void raise_out_of_range(uint64_t k, std::string_view grid) {
  raise_invalid("timestamp at index " + std::to_string(k) + " on the " + std::string(grid) + " is out of range");
}

}  // namespace

bool datetime_representable(Instant t) {
  const int64_t year = t.civil().year;
  return year >= 1 && year <= 9999;
}

std::optional<std::vector<Instant>> grid_instants(Instant start, const Period& step, uint64_t n,
                                                  std::string_view grid) {
  std::vector<Instant> out;
  if (n == 0) return out;
  // The points move one way from the anchor (a calendar step's clamped days included), so the
  // representable ones are a prefix: when the last point fails, search for the first that does,
  // before anything is allocated.
  if (!grid_point(start, step, n - 1)) {
    uint64_t lo = 0;
    uint64_t hi = n - 1;
    while (lo < hi) {
      const uint64_t mid = lo + (hi - lo) / 2;
      if (grid_point(start, step, mid)) {
        lo = mid + 1;
      } else {
        hi = mid;
      }
    }
    raise_out_of_range(lo, grid);
    return std::nullopt;
  }
  // A grid too long to hold is refused before it is allocated; the binding's boundary reports it
  // as MemoryError.
  out.reserve(checked_buffer_bytes({n, sizeof(Instant)}) / sizeof(Instant));
  for (uint64_t k = 0; k < n; ++k) out.push_back(*grid_point(start, step, k));
  return out;
}

std::optional<std::vector<Instant>> single_grid_instants(const SingleTimeSeries& s) {
  return grid_instants(s.initial_timestamp, s.resolution, s.length,
                       s.resolution.to_iso8601() + " grid anchored at " + s.initial_timestamp.display());
}

std::optional<Instant> window_start_instant(const ForecastFields& f, uint64_t w) {
  std::optional<Instant> t = grid_point(f.initial_timestamp, f.interval, w);
  if (!t) raise_out_of_range(w, "forecast window grid");
  return t;
}

std::optional<std::vector<Instant>> window_step_instants(const ForecastFields& f, Instant start, uint64_t steps) {
  return grid_instants(start, f.resolution, steps, "forecast horizon grid");
}

}  // namespace vellumar::py
