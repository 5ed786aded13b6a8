// Grid arithmetic of Period: stepping, counting and verifying steps, and inferring a step.
#include <algorithm>
#include <cassert>
#include <limits>

#include "vellumar/types/period.h"

namespace vellumar {

namespace {

constexpr int64_t kNanosPerSecond = 1'000'000'000;

// t2 − t1 in nanoseconds.
__int128 nanos_between(Instant t1, Instant t2) {
  return (static_cast<__int128>(t2.seconds()) - t1.seconds()) * kNanosPerSecond +
         (static_cast<int64_t>(t2.subsec_nanos()) - static_cast<int64_t>(t1.subsec_nanos()));
}

// t2 − t1 in whole milliseconds, rounded toward zero. Always fits: instants span < 2^53 ms.
int64_t millis_between(Instant t1, Instant t2) { return static_cast<int64_t>(nanos_between(t1, t2) / 1'000'000); }

// t + i·d for a duration d in nanoseconds; nothing when out of range.
std::optional<Instant> add_duration_times(Instant t, __int128 step_nanos, uint64_t i) {
  // Any in-range result is within 2^74 ns of t; bail out before the product can overflow.
  const __int128 limit = static_cast<__int128>(1) << 80;
  const __int128 mag = step_nanos < 0 ? -step_nanos : step_nanos;
  // Testing mag > limit / i before multiplying keeps |step × i| within 2^80, far inside the
  // 128-bit range.
  if (i != 0 && mag > limit / static_cast<__int128>(i)) return std::nullopt;
  const __int128 total = step_nanos * static_cast<__int128>(i);
  const __int128 secs = total / kNanosPerSecond;
  const __int128 ns = total % kNanosPerSecond;
  // Truncated division leaves a nanosecond remainder with the same sign as total, and plus()
  // receives it as is.
  if (secs > std::numeric_limits<int64_t>::max() || secs < std::numeric_limits<int64_t>::min()) return std::nullopt;
  return t.plus(static_cast<int64_t>(secs), static_cast<int64_t>(ns));
}

// Unlike is_positive(), this accepts a fixed step with a sub-millisecond part, such as 1.5 ms,
// since only whole milliseconds are tested.
bool positive_step(const Period& p) {
  return p.is_months() ? p.month_count() >= 1 : p.whole_millis() >= 1;
}

TimeSeriesError grid_error(const Period& p, Instant start, Instant t, const char* relation) {
  return TimeSeriesError::invalid_parameter("timestamp " + t.display() + " is " + relation + " the " +
                                            p.to_iso8601() + " grid starting at " + start.display());
}

}  // namespace

// Counts calendar months only, ignoring day and time: Jan 31 to Feb 1 gives 1, and Jan 1 to Jan 31
// gives 0.
int64_t months_between(Instant a, Instant b) {
  const CivilTime ca = a.civil();
  const CivilTime cb = b.civil();
  return 12 * (cb.year - ca.year) + (static_cast<int64_t>(cb.month) - static_cast<int64_t>(ca.month));
}

std::optional<Instant> Period::add_to(Instant t, int64_t n) const {
  if (is_fixed()) {
    int64_t product;
    if (__builtin_mul_overflow(n, whole_millis(), &product) || product == std::numeric_limits<int64_t>::min()) {
      return std::nullopt;
    }
    return t.plus_millis(product);
  }
  int64_t k;
  if (__builtin_mul_overflow(n, static_cast<int64_t>(months_), &k)) return std::nullopt;
  if (k > std::numeric_limits<int32_t>::max() || k < -static_cast<int64_t>(std::numeric_limits<int32_t>::max())) {
    return std::nullopt;
  }
  // Keeps the other civil fields, replaces year and month, and clamps the day: Jan 31 plus one
  // month gives Feb 28 or 29.
  CivilTime c = t.civil();
  // Month index counted from year 0; k is small enough that nothing here overflows.
  const int64_t index = c.year * 12 + (c.month - 1) + k;
  // Floors the index back into year and month. Example: year 2020, March is index 24,242; with k =
  // -3 that gives 24,239, which is year 2019 and month0 11, i.e. December 2019.
  int64_t year = index / 12;
  int64_t month0 = index % 12;
  if (month0 < 0) {
    month0 += 12;
    --year;
  }
  if (year < Instant::kMinYear || year > Instant::kMaxYear) return std::nullopt;
  c.year = year;
  c.month = static_cast<unsigned>(month0 + 1);
  c.day = std::min(c.day, last_day_of_month(c.year, c.month));
  return Instant::from_civil(c);
}

// Counts whole steps from start that do not pass t, taking each step from start itself so clamping
// never compounds. Example with P1M from Jan 31 and t = Mar 30: the estimate 2 lands on Mar 31 >
// t, so n drops to 1 (Feb 29 in a leap year). Step 2 still overshoots, so the result is 1.
// Non-positive periods give 0.
uint64_t Period::floor_steps(Instant start, Instant t) const {
  if (t <= start) return 0;
  if (is_months() && months_ > 0) {
    // Estimate from the calendar months between the two, then correct for day-of-month and
    // time-of-day (and for clamping, which only ever moves a point earlier).
    int64_t n = std::max<int64_t>(0, months_between(start, t) / months_);
    while (n > 0) {
      std::optional<Instant> x = add_to(start, n);
      if (x && *x <= t) break;
      --n;
    }
    for (;;) {
      std::optional<Instant> x = add_to(start, n + 1);
      if (!x || *x > t) break;
      ++n;
    }
    return static_cast<uint64_t>(n);
  }
  if (is_fixed()) {
    const int64_t l = whole_millis();
    if (l > 0) return static_cast<uint64_t>(millis_between(start, t) / l);
  }
  return 0;
}

// Rounds up when n steps land before t or cannot be computed. In the example above, n = 1 lands on
// Feb 29 < Mar 30, giving 2.
uint64_t Period::ceil_steps(Instant start, Instant t) const {
  const uint64_t n = floor_steps(start, t);
  std::optional<Instant> x = add_to(start, static_cast<int64_t>(n));
  if (!x || *x < t) return n + 1;
  return n;
}

// Requires t to sit exactly on the grid: the month or millisecond count must divide, and
// add_to(start, n) must land on t. That final check catches a differing day or time in the month
// case, and a sub-millisecond gap lost by millis_between truncation in the fixed case.
Result<uint64_t> Period::steps_between(Instant start, Instant t) const {
  if (t < start) return grid_error(*this, start, t, "before");
  if (!positive_step(*this)) return TimeSeriesError::invalid_parameter("period must be strictly positive");
  int64_t n;
  if (is_months()) {
    const int64_t e = months_between(start, t);
    if (e < 0 || e % months_ != 0) return grid_error(*this, start, t, "not aligned to");
    n = e / months_;
  } else {
    const int64_t d = millis_between(start, t);
    const int64_t l = whole_millis();
    if (d % l != 0) return grid_error(*this, start, t, "not aligned to");
    n = d / l;
  }
  std::optional<Instant> x = add_to(start, n);
  if (!x || *x != t) return grid_error(*this, start, t, "not aligned to");
  return static_cast<uint64_t>(n);
}

// Tells whether a calendar grid restarted at start + offset yields the same next count - 1 points
// as the original grid. Example: start Jan 31 with P1M and offset 1 gives the anchor Feb 29
// (2024). The restarted grid's next point is then Mar 29 while the original's is Mar 31, so the
// answer is false. Fixed grids, and anchors keeping start's day of month, give true.
bool Period::sub_grid_is_anchorable(Instant start, uint64_t offset, uint64_t count) const {
  if (is_fixed()) return true;
  if (offset == 0 || count < 2) return true;
  if (offset > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return true;  // unrepresentable anchor
  std::optional<Instant> anchor = add_to(start, static_cast<int64_t>(offset));
  if (!anchor) return true;
  if (anchor->civil().day == start.civil().day) return true;
  for (uint64_t i = 1; i < count; ++i) {
    std::optional<Instant> restarted;
    std::optional<Instant> original;
    if (i <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
      restarted = add_to(*anchor, static_cast<int64_t>(i));
    }
    uint64_t pos;
    if (!__builtin_add_overflow(offset, i, &pos) && pos <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
      original = add_to(start, static_cast<int64_t>(pos));
    }
    // Optional comparison: both empty counts as equal, one empty as different.
    if (restarted != original) return false;
    // Both have left the representable range, and further steps only go further out: the rest
    // of the points are equal (unrepresentable) too.
    if (!restarted && !original) return true;
  }
  return true;
}

// Precondition: at least two instants and an index within ts. The expected instant is ts[0] +
// index × (ts[1] − ts[0]).
std::string divergence_message(std::span<const Instant> ts, size_t index) {
  assert(ts.size() >= 2 && index < ts.size());
  const __int128 step = nanos_between(ts[0], ts[1]);
  std::optional<Instant> expected = add_duration_times(ts[0], step, index);
  return "timestamps are not on a regular grid: index " + std::to_string(index) + " is " + ts[index].display() +
         ", but a grid stepping from index 0 (" + ts[0].display() + ") by " + detail::format_duration(step) +
         " lands on " + (expected ? expected->display() : std::string("an unrepresentable date")) +
         ". These instants need an explicit timeline -- store them as a NonSequentialTimeSeries (or, if each value "
         "holds until the next, a PersistentTimeSeries).";
}

// First tries a fixed step equal to the first gap, checking each ts[i] against ts[0] + i·step
// rather than chaining. Then it tries a calendar step of r or r − 1 months, where r is
// months_between the first two, verified against every point. The reported index is the later of
// the fixed and the calendar mismatch.
TextResult<Period> Period::infer(std::span<const Instant> ts) {
  if (ts.size() < 2) {
    return unexpected("cannot infer a resolution from " + std::to_string(ts.size()) +
                      " timestamp(s): a grid needs at least two to have a step. Construct with an explicit "
                      "resolution instead.");
  }
  if (ts[1] <= ts[0]) {
    return unexpected("timestamps must be strictly increasing, but index 1 (" + ts[1].display() +
                      ") is not after index 0 (" + ts[0].display() + ")");
  }
  const __int128 step = nanos_between(ts[0], ts[1]);
  size_t mismatch = ts.size();
  for (size_t i = 1; i < ts.size(); ++i) {
    std::optional<Instant> x = add_duration_times(ts[0], step, i);
    if (!x || *x != ts[i]) {
      mismatch = i;
      break;
    }
  }
  if (mismatch == ts.size()) {
    // The step of two in-range instants always fits a fixed period.
    return *Period::fixed(static_cast<int64_t>(step / kNanosPerSecond), static_cast<int64_t>(step % kNanosPerSecond));
  }

  // A fixed step failed; a calendar step may still explain the list (months differ in length).
  const int64_t r = months_between(ts[0], ts[1]);
  // A zero month count means the first two share a calendar month, so no calendar step can explain
  // them.
  if (r <= 0) return unexpected(divergence_message(ts, mismatch));
  std::optional<Period> candidate;
  if (Period::months(static_cast<int32_t>(r)).add_to(ts[0], 1) == ts[1]) {
    candidate = Period::months(static_cast<int32_t>(r));
  } else if (r > 1 && Period::months(static_cast<int32_t>(r - 1)).add_to(ts[0], 1) == ts[1]) {
    candidate = Period::months(static_cast<int32_t>(r - 1));
  } else {
    return unexpected(divergence_message(ts, mismatch));
  }
  for (size_t k = 1; k < ts.size(); ++k) {
    if (candidate->add_to(ts[0], static_cast<int64_t>(k)) != ts[k]) {
      return unexpected(divergence_message(ts, std::max(mismatch, k)));
    }
  }
  return *candidate;
}

}  // namespace vellumar
