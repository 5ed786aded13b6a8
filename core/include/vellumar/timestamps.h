// Instant: a UTC point in time of the proleptic Gregorian calendar (no leap seconds) with a
// nanosecond sub-second part. Storage and hashes see it as signed 64-bit milliseconds since the
// Unix epoch; `timestamps::` converts such counts back and searches sorted time axes.
#pragma once

#include <compare>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "vellumar/error.h"

namespace vellumar {

// The broken-down UTC reading of an instant.
struct CivilTime {
  int64_t year = 1970;
  unsigned month = 1;   // 1..12
  unsigned day = 1;     // 1..31
  unsigned hour = 0;    // 0..23
  unsigned minute = 0;  // 0..59
  unsigned second = 0;  // 0..59
  uint32_t nanosecond = 0;  // 0..999'999'999

  bool operator==(const CivilTime&) const = default;
};

// Days since 1970-01-01 of a proleptic Gregorian date (the date need not be valid: months and
// days are not range-checked here), and the date of such a day number.
int64_t days_from_civil(int64_t year, unsigned month, unsigned day);
void civil_from_days(int64_t days, int64_t* year, unsigned* month, unsigned* day);
bool is_leap_year(int64_t year);
unsigned last_day_of_month(int64_t year, unsigned month);

class Instant {
 public:
  // Supported years, inclusive.
  static constexpr int64_t kMinYear = -262143;
  static constexpr int64_t kMaxYear = 262142;

  // The Unix epoch.
  constexpr Instant() = default;

  // From whole seconds since the epoch and a sub-second part; nothing when outside the range
  // or when `nanos` is not below one second.
  static std::optional<Instant> from_seconds(int64_t seconds, uint32_t nanos = 0);
  // From milliseconds since the epoch (floor division, so -1 is 1969-12-31 23:59:59.999).
  static std::optional<Instant> from_millis(int64_t millis);
  // From a UTC calendar reading; nothing when the reading is not a real date and time or is
  // outside the range.
  static std::optional<Instant> from_civil(const CivilTime& c);
  static std::optional<Instant> from_civil(int64_t year, unsigned month, unsigned day, unsigned hour = 0,
                                           unsigned minute = 0, unsigned second = 0, uint32_t nanosecond = 0);

  static Instant min();  // -262143-01-01 00:00:00
  static Instant max();  // 262142-12-31 23:59:59.999999999

  // Whole seconds since the epoch (floor) and the sub-second part, 0..999'999'999.
  int64_t seconds() const { return seconds_; }
  uint32_t subsec_nanos() const { return nanos_; }
  // Milliseconds since the epoch; anything finer than a millisecond is dropped (rounded down).
  int64_t millis() const;
  // True when the instant carries nothing finer than a millisecond.
  bool is_whole_millis() const { return nanos_ % 1'000'000 == 0; }

  CivilTime civil() const;

  // This instant moved by a signed number of milliseconds / by a signed duration given as
  // whole seconds plus nanoseconds; nothing when the result leaves the range.
  std::optional<Instant> plus_millis(int64_t ms) const;
  std::optional<Instant> plus(int64_t seconds, int64_t nanos) const;

  // The display form used inside messages: "2024-03-01 12:00:00 UTC",
  // "2024-03-01 12:00:00.250 UTC"; years outside 0..9999 carry a sign and at least four digits.
  std::string display() const;

  friend auto operator<=>(const Instant&, const Instant&) = default;
  friend bool operator==(const Instant&, const Instant&) = default;

 private:
  constexpr Instant(int64_t s, uint32_t ns) : seconds_(s), nanos_(ns) {}

  int64_t seconds_ = 0;
  uint32_t nanos_ = 0;
};

// Writes the display form.
std::ostream& operator<<(std::ostream& os, const Instant& t);

namespace timestamps {

// Stored millisecond counts to instants, in order. The first count outside the supported range
// fails with IntegrityError "stored timestamp {ms} ms is outside the representable range".
Result<std::vector<Instant>> from_millis(std::span<const int64_t> millis);

// Instants to millisecond counts (sub-millisecond parts dropped).
std::vector<int64_t> to_millis(std::span<const Instant> instants);

// In a list sorted ascending: the position of the last instant not after t, or nothing when the
// list is empty or t precedes its first element.
std::optional<size_t> index_at(std::span<const Instant> sorted, Instant t);

// RFC 3339 text of the UTC instant as the catalogue stores it: seconds, then a fraction of
// exactly three digits only when the milliseconds are not zero, then "+00:00"
// ("2020-01-01T06:30:00.250+00:00"). Anything finer than a millisecond is dropped, so the text
// of an instant is the text of its stored millisecond count.
std::string to_rfc3339(Instant t);

// The UTC reading as date "T" time with the fraction of the second only when it is not zero, in
// the fewest of 3, 6 or 9 digits that show it exactly ("2024-03-01T12:00:00.250",
// "2024-03-01T12:00:00.000123"); no zone designator.
std::string to_wall_clock_text(Instant t);

// RFC 3339 with whole seconds and "Z", fractions dropped ("2024-01-01T07:00:00Z"); the form
// engine messages use.
std::string to_rfc3339_seconds(Instant t);

// Reads RFC 3339 text ("2020-01-01T01:00:00+01:00", "...Z", any number of fraction digits;
// "T" may also be "t" or a blank) and converts it to the UTC instant. Years written with a sign
// and more than four digits are accepted, so every text `to_rfc3339` writes reads back. Fails
// with a description of what is wrong.
TextResult<Instant> parse_rfc3339(std::string_view text);

}  // namespace timestamps
}  // namespace vellumar

template <>
struct std::hash<vellumar::Instant> {
  size_t operator()(const vellumar::Instant& t) const noexcept {
    return std::hash<int64_t>()(t.seconds()) * 31 + t.subsec_nanos();
  }
};
