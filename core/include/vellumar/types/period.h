// Period: the length of a step (a resolution, a forecast horizon or interval): either a fixed
// duration or a whole number of calendar months, with its ISO-8601 text and the arithmetic of the
// grid s, s + p, s + 2p, ... that a period lays down from a start instant.
#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vellumar/error.h"
#include "vellumar/timestamps.h"

namespace vellumar {

class Period {
 public:
  enum class Kind : int { Fixed = 0, Months = 1 };

  // The zero fixed period.
  Period() = default;

  // A fixed period of whole milliseconds.
  static Period fixed_millis(int64_t ms);
  // A fixed period of whole seconds plus nanoseconds (any sign; normalised so that the stored
  // nanosecond part lies in 0..999'999'999). Nothing when its whole milliseconds do not fit in a
  // signed 64-bit integer.
  static std::optional<Period> fixed(int64_t seconds, int64_t nanos);
  // A calendar period of `n` months (a year is 12).
  static Period months(int32_t n);

  Kind kind() const { return kind_; }
  bool is_fixed() const { return kind_ == Kind::Fixed; }
  bool is_months() const { return kind_ == Kind::Months; }

  // Months: the month count (0 for a fixed period).
  int32_t month_count() const { return kind_ == Kind::Months ? months_ : 0; }
  // Fixed: whole seconds (floor) and the sub-second part in 0..999'999'999 (0 for months).
  int64_t seconds() const { return kind_ == Kind::Fixed ? seconds_ : 0; }
  uint32_t subsec_nanos() const { return kind_ == Kind::Fixed ? nanos_ : 0; }
  // Fixed: the duration in milliseconds, rounded toward zero (0 for months).
  int64_t whole_millis() const;

  // Reads an ISO-8601 duration ("PT1H", "P1M", "-PT90M", "P1DT12H"). Fails with InvalidParameter
  // "invalid ISO-8601 period '{text}'" or "ISO-8601 period '{text}' mixes calendar (Y/M) and
  // fixed (D/H/M/S) units".
  static Result<Period> from_iso8601(std::string_view text);
  // The canonical text: equal periods print the same, and the text reads back to the period.
  std::string to_iso8601() const;

  // A month count above 0, or a fixed period of at least one whole millisecond and nothing finer.
  bool is_positive() const;

  // How many of this period fit into `total` (both of one kind, total a positive whole multiple).
  Result<uint64_t> divide_into(const Period& total) const;

  // --- Grid arithmetic. Every grid point s + n·p is computed from the grid's start, never by
  // repeated stepping, so end-of-month clamping does not accumulate.

  // t + n·p; nothing when the result cannot be represented. A month step keeps t's time of day
  // and clamps the day to the target month's last day.
  std::optional<Instant> add_to(Instant t, int64_t n) const;
  // The largest n with s + n·p not after t; 0 when t is not after s or p is not positive.
  uint64_t floor_steps(Instant start, Instant t) const;
  // The smallest n with s + n·p not before t; 0 when t is not after s.
  uint64_t ceil_steps(Instant start, Instant t) const;
  // The exact n with s + n·p = t. Fails with InvalidParameter "period must be strictly positive"
  // or "timestamp {t} is {before|not aligned to} the {p} grid starting at {start}".
  Result<uint64_t> steps_between(Instant start, Instant t) const;
  // Whether restarting the grid at s + offset·p regenerates the points offset .. offset+count-1
  // of the grid from s (always for fixed periods; monthly grids can differ through clamping).
  bool sub_grid_is_anchorable(Instant start, uint64_t offset, uint64_t count) const;

  // The regular step of a strictly increasing list of instants: a fixed step when one fits,
  // otherwise a month step; a message text when the list is not a regular grid.
  static TextResult<Period> infer(std::span<const Instant> timestamps);

  // Debug form: "Fixed(PT3600S)", "Months(12)".
  std::string debug() const;

  // Equal only within a kind (a fixed 30 days is not Months 1). Orders fixed before months.
  friend bool operator==(const Period&, const Period&) = default;
  friend auto operator<=>(const Period&, const Period&) = default;

 private:
  Kind kind_ = Kind::Fixed;
  int32_t months_ = 0;
  int64_t seconds_ = 0;
  uint32_t nanos_ = 0;
};

// Writes the ISO-8601 text.
std::ostream& operator<<(std::ostream& os, const Period& p);

// Splits a part of an ISO-8601 duration into (number text, upper-case unit letter) pairs: each a
// run of digits and '.' followed by one ASCII letter. Nothing when the text does not have that
// shape; an empty text gives no pairs.
std::optional<std::vector<std::pair<std::string, char>>> parse_components(std::string_view text);

// 12 × (year of b − year of a) + (month of b − month of a); days and times are ignored.
int64_t months_between(Instant a, Instant b);

// The message `Period::infer` gives when the list leaves the grid stepping from index 0 by
// ts[1] − ts[0], at `index`. Needs at least two instants.
std::string divergence_message(std::span<const Instant> timestamps, size_t index);

namespace detail {
// "PT3600S", "PT1.5S", "-PT60S", "P0D": a signed duration in nanoseconds, as the debug form of a
// fixed period and the grid messages write it.
std::string format_duration(__int128 total_nanos);
}  // namespace detail

}  // namespace vellumar

template <>
struct std::hash<vellumar::Period> {
  size_t operator()(const vellumar::Period& p) const noexcept {
    size_t h = std::hash<int>()(static_cast<int>(p.kind()));
    h = h * 31 + std::hash<int64_t>()(p.seconds());
    h = h * 31 + p.subsec_nanos();
    return h * 31 + std::hash<int32_t>()(p.month_count());
  }
};
