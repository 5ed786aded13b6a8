/*
 * Converts between instants, which are whole seconds from day 0 (1970-01-01) plus nanoseconds, and
 * the proleptic Gregorian calendar in UTC, and writes and reads their text forms. Instant's
 * factories funnel into from_seconds, which rejects values outside the years Instant::kMinYear to
 * kMaxYear. plus works in 128-bit arithmetic and refuses results past the same bounds. The
 * timestamps namespace converts stored millisecond arrays to and from instants and finds positions
 * in sorted instants. It also writes RFC 3339 text and parses it, applying the offset before
 * judging the range.
 */
#include "vellumar/timestamps.h"

#include <algorithm>
#include <cstdio>
#include <utility>

namespace vellumar {

namespace {

constexpr int64_t kSecondsPerDay = 86400;
constexpr int64_t kNanosPerSecond = 1'000'000'000;

// Rounds toward negative infinity, as C++ division does not: floor_div(-1, 86400) is -1 where -1 /
// 86400 is 0.
int64_t floor_div(int64_t a, int64_t b) {
  int64_t q = a / b;
  // Adjusts only when there is a remainder and the operands' signs differ.
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

// Milliseconds as floor seconds and the remaining 0..999 ms, without overflow at the 64-bit ends.
std::pair<int64_t, int64_t> split_millis(int64_t ms) {
  // Dividing first rather than subtracting 999 cannot overflow at INT64_MIN. For example, -1 ms
  // gives s 0 and rest -1, corrected to s -1 and rest 999.
  int64_t s = ms / 1000;
  int64_t rest = ms % 1000;
  if (rest < 0) {
    rest += 1000;
    --s;
  }
  return {s, rest};
}

// min_seconds is the first second of kMinYear and max_seconds the last second of the last day of
// kMaxYear; both bounds are inclusive.
int64_t min_seconds() { return days_from_civil(Instant::kMinYear, 1, 1) * kSecondsPerDay; }
int64_t max_seconds() { return days_from_civil(Instant::kMaxYear, 12, 31) * kSecondsPerDay + kSecondsPerDay - 1; }

// A year as the display and RFC 3339 forms write it: four digits within 0..9999, otherwise a
// sign and at least four digits.
std::string format_year(int64_t year) {
  char buf[32];
  if (year >= 0 && year <= 9999) {
    std::snprintf(buf, sizeof buf, "%04lld", static_cast<long long>(year));
  } else {
    // -44 gives "-0044" and 12345 gives "+12345".
    std::snprintf(buf, sizeof buf, "%c%04lld", year < 0 ? '-' : '+',
                  static_cast<long long>(year < 0 ? -year : year));
  }
  return buf;
}

std::string format_date_time(const CivilTime& c, char separator) {
  char buf[64];
  // The year is prepended separately because its width and sign vary.
  std::snprintf(buf, sizeof buf, "-%02u-%02u%c%02u:%02u:%02u", c.month, c.day, separator, c.hour, c.minute,
                c.second);
  return format_year(c.year) + buf;
}

}  // namespace

// The day-number conversions are the classic era-based algorithms over 64-bit integers.
// std::chrono::year stops at ±32767, far short of the range instants must cover, so the civil
// calendar is computed here rather than through std::chrono::year_month_day.
int64_t days_from_civil(int64_t year, unsigned month, unsigned day) {
  // Moves January and February to the end of the previous year so that a leap day falls last.
  // Tracing 1970-01-01 gives y 1969, era 4, yoe 369, mp 10, doy 306 and doe 135080; then 584388 +
  // 135080 - 719468 = 0.
  const int64_t y = year - (month <= 2 ? 1 : 0);
  const int64_t era = floor_div(y, 400);
  const int64_t yoe = y - era * 400;                                              // [0, 399]
  const int64_t mp = month > 2 ? month - 3 : month + 9;                          // March = 0
  // (153 * mp + 2) / 5 is the number of days in the March-based year before month mp.
  const int64_t doy = (153 * mp + 2) / 5 + static_cast<int64_t>(day) - 1;        // [0, 365]
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;                     // [0, 146096]
  return era * 146097 + doe - 719468;
}

// The inverse of days_from_civil; doe lies in [0, 146096] because of the floor division above.
void civil_from_days(int64_t days, int64_t* year, unsigned* month, unsigned* day) {
  const int64_t z = days + 719468;
  const int64_t era = floor_div(z, 146097);
  const int64_t doe = z - era * 146097;
  // Subtracts the leap days that fall within the era before dividing by 365, so that the last day
  // of a leap cycle still maps to the right year of era.
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  const unsigned d = static_cast<unsigned>(doy - (153 * mp + 2) / 5 + 1);
  // March-based months 10 and 11 are January and February, which belong to the next civil year;
  // hence the +1 in the year.
  const unsigned m = static_cast<unsigned>(mp < 10 ? mp + 3 : mp - 9);
  *year = yoe + era * 400 + (m <= 2 ? 1 : 0);
  *month = m;
  *day = d;
}

// The modulo tests give the same result for negative years; for example, -4 is a leap year.
bool is_leap_year(int64_t year) { return year % 4 == 0 && (year % 100 != 0 || year % 400 == 0); }

unsigned last_day_of_month(int64_t year, unsigned month) {
  static constexpr unsigned kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month == 2 && is_leap_year(year)) return 29;
  // Callers here check that month is in 1..12 before calling; the modulo only keeps the index
  // inside the table.
  return kDays[(month - 1) % 12];
}

std::optional<Instant> Instant::from_seconds(int64_t seconds, uint32_t nanos) {
  // Nanoseconds must be below one second, so each instant has exactly one representation.
  if (nanos >= kNanosPerSecond) return std::nullopt;
  if (seconds < min_seconds() || seconds > max_seconds()) return std::nullopt;
  return Instant(seconds, nanos);
}

std::optional<Instant> Instant::from_millis(int64_t millis) {
  const auto [s, ms] = split_millis(millis);
  // ms is at most 999, so the product, 999,000,000 at most, fits in 32 bits.
  return from_seconds(s, static_cast<uint32_t>(ms * 1'000'000));
}

std::optional<Instant> Instant::from_civil(const CivilTime& c) {
  if (c.year < kMinYear || c.year > kMaxYear) return std::nullopt;
  // The day is checked against that month's length, so February 29 fails in a non-leap year.
  if (c.month < 1 || c.month > 12 || c.day < 1 || c.day > last_day_of_month(c.year, c.month)) return std::nullopt;
  if (c.hour > 23 || c.minute > 59 || c.second > 59 || c.nanosecond >= kNanosPerSecond) return std::nullopt;
  const int64_t s = days_from_civil(c.year, c.month, c.day) * kSecondsPerDay + c.hour * 3600 + c.minute * 60 + c.second;
  return from_seconds(s, c.nanosecond);
}

std::optional<Instant> Instant::from_civil(int64_t year, unsigned month, unsigned day, unsigned hour, unsigned minute,
                                           unsigned second, uint32_t nanosecond) {
  return from_civil(CivilTime{year, month, day, hour, minute, second, nanosecond});
}

Instant Instant::min() { return Instant(min_seconds(), 0); }
// max carries 999,999,999 ns, the last representable nanosecond.
Instant Instant::max() { return Instant(max_seconds(), kNanosPerSecond - 1); }

// nanos_ is never negative, so this rounds toward earlier times: -1 s plus 500,000,000 ns gives
// -500, which from_millis maps back to the same instant.
int64_t Instant::millis() const { return seconds_ * 1000 + nanos_ / 1'000'000; }

CivilTime Instant::civil() const {
  CivilTime c;
  // floor_div keeps sod in [0, 86399] before 1970: -1 s gives day -1 and 23:59:59.
  const int64_t days = floor_div(seconds_, kSecondsPerDay);
  const int64_t sod = seconds_ - days * kSecondsPerDay;
  civil_from_days(days, &c.year, &c.month, &c.day);
  c.hour = static_cast<unsigned>(sod / 3600);
  c.minute = static_cast<unsigned>(sod / 60 % 60);
  c.second = static_cast<unsigned>(sod % 60);
  c.nanosecond = nanos_;
  return c;
}

std::optional<Instant> Instant::plus_millis(int64_t ms) const {
  const auto [s, rest] = split_millis(ms);
  return plus(s, rest * 1'000'000);
}

std::optional<Instant> Instant::plus(int64_t seconds, int64_t nanos) const {
  // 128-bit sums: the inputs may be anywhere in the 64-bit range.
  __int128 total_nanos = static_cast<__int128>(nanos_) + nanos;
  // Division truncates toward zero: nanos_ 0 plus -1 leaves a remainder of -1, corrected below to
  // 999,999,999 with a carry of -1.
  __int128 carry = total_nanos / kNanosPerSecond;
  total_nanos %= kNanosPerSecond;
  if (total_nanos < 0) {
    total_nanos += kNanosPerSecond;
    --carry;
  }
  const __int128 s = static_cast<__int128>(seconds_) + seconds + carry;
  // Checked in 128 bits before narrowing, so a sum past the 64-bit range fails here rather than
  // wrapping.
  if (s < min_seconds() || s > max_seconds()) return std::nullopt;
  return Instant(static_cast<int64_t>(s), static_cast<uint32_t>(total_nanos));
}

namespace {

// The date, `separator`, the time, then the fraction of the second only when it is not zero: the
// fewest of 3, 6 or 9 digits that show it exactly (whole milliseconds, which is all that storage
// holds, always take three).
std::string format_with_fraction(const CivilTime& c, char separator) {
  std::string out = format_date_time(c, separator);
  if (c.nanosecond != 0) {
    char buf[16];
    // 5,000,000 ns is written as ".005", 1,000 ns as ".000001" and 1,500 ns as ".000001500".
    if (c.nanosecond % 1'000'000 == 0) {
      std::snprintf(buf, sizeof buf, ".%03u", c.nanosecond / 1'000'000);
    } else if (c.nanosecond % 1000 == 0) {
      std::snprintf(buf, sizeof buf, ".%06u", c.nanosecond / 1000);
    } else {
      std::snprintf(buf, sizeof buf, ".%09u", c.nanosecond);
    }
    out += buf;
  }
  return out;
}

}  // namespace

// Uses a space between date and time and appends " UTC".
std::string Instant::display() const { return format_with_fraction(civil(), ' ') + " UTC"; }

std::ostream& operator<<(std::ostream& os, const Instant& t) { return os << t.display(); }

namespace timestamps {

Result<std::vector<Instant>> from_millis(std::span<const int64_t> millis) {
  std::vector<Instant> out;
  out.reserve(millis.size());
  for (int64_t ms : millis) {
    std::optional<Instant> t = Instant::from_millis(ms);
    // A single out-of-range value fails the whole conversion, and no partial vector is returned.
    if (!t) {
      return TimeSeriesError::integrity("stored timestamp " + std::to_string(ms) +
                                        " ms is outside the representable range");
    }
    out.push_back(*t);
  }
  return out;
}

std::vector<int64_t> to_millis(std::span<const Instant> instants) {
  std::vector<int64_t> out;
  out.reserve(instants.size());
  for (const Instant& t : instants) out.push_back(t.millis());
  return out;
}

std::string to_wall_clock_text(Instant t) { return format_with_fraction(t.civil(), 'T'); }

// Requires ascending order. For [10, 20, 20, 30], t = 20 gives k = 3 and index 2; t = 5 gives k =
// 0 and no index, as does an empty span.
std::optional<size_t> index_at(std::span<const Instant> sorted, Instant t) {
  // Number of leading elements not after t; equal instants count, so with duplicates of t the
  // last of them is found.
  const size_t k = static_cast<size_t>(std::upper_bound(sorted.begin(), sorted.end(), t) - sorted.begin());
  if (k == 0) return std::nullopt;
  return k - 1;
}

std::string to_rfc3339(Instant t) {
  const CivilTime c = t.civil();
  std::string out = format_date_time(c, 'T');
  // Only whole milliseconds are written; any finer part of the second is dropped.
  const unsigned ms = c.nanosecond / 1'000'000;
  if (ms != 0) {
    char buf[8];
    std::snprintf(buf, sizeof buf, ".%03u", ms);
    out += buf;
  }
  // The offset is written as "+00:00" here, whereas to_rfc3339_seconds ends with "Z".
  out += "+00:00";
  return out;
}

// Whole seconds only: any fraction is dropped.
std::string to_rfc3339_seconds(Instant t) { return format_date_time(t.civil(), 'T') + "Z"; }

namespace {

// A small cursor over the text with the few readers RFC 3339 needs.
class Reader {
 public:
  explicit Reader(std::string_view s) : s_(s) {}
  bool done() const { return pos_ >= s_.size(); }
  // Callers must check done() first; peek does no bounds check.
  char peek() const { return s_[pos_]; }
  size_t pos() const { return pos_; }

  // Exactly `n` digits.
  TextResult<unsigned> digits(size_t n) {
    unsigned v = 0;
    for (size_t i = 0; i < n; ++i) {
      if (done()) return unexpected(std::string("premature end of input"));
      const char c = s_[pos_];
      if (c < '0' || c > '9') return unexpected(std::string("input contains invalid characters"));
      // Only two or four digits are read, so the value stays small.
      v = v * 10 + static_cast<unsigned>(c - '0');
      ++pos_;
    }
    return v;
  }
  TextStatus expect(char c) {
    if (done()) return unexpected(std::string("premature end of input"));
    if (s_[pos_] != c) return unexpected(std::string("input contains invalid characters"));
    ++pos_;
    return {};
  }
  void advance() { ++pos_; }

 private:
  std::string_view s_;
  size_t pos_ = 0;
};

}  // namespace

// Accepts T, t or a space between date and time, a fraction of any length, and Z, z or a ±hh:mm
// offset; any other character, or extra text, yields an error message.
TextResult<Instant> parse_rfc3339(std::string_view text) {
  const std::string out_of_range = "input is out of range";
  Reader r(text);
  if (r.done()) return unexpected(std::string("premature end of input"));

  // Year: four digits, or a sign and four or more digits (the extended form written for years
  // outside 0..9999).
  int64_t year = 0;
  if (r.peek() == '+' || r.peek() == '-') {
    const bool negative = r.peek() == '-';
    r.advance();
    size_t n = 0;
    while (!r.done() && r.peek() >= '0' && r.peek() <= '9') {
      // At most nine digits keep the year below 10^9, so accumulating it cannot overflow; a tenth
      // digit is reported as out of range.
      if (n >= 9) return unexpected(out_of_range);
      year = year * 10 + (r.peek() - '0');
      r.advance();
      ++n;
    }
    // For example, "+123-" has too few digits; the message depends on whether input ran out.
    if (n < 4) {
      return unexpected(std::string(r.done() ? "premature end of input" : "input contains invalid characters"));
    }
    if (negative) year = -year;
  } else {
    VELLUMAR_ASSIGN_OR_RETURN(unsigned y, r.digits(4));
    year = y;
  }
  VELLUMAR_RETURN_IF_ERROR(r.expect('-'));
  VELLUMAR_ASSIGN_OR_RETURN(unsigned month, r.digits(2));
  VELLUMAR_RETURN_IF_ERROR(r.expect('-'));
  VELLUMAR_ASSIGN_OR_RETURN(unsigned day, r.digits(2));
  if (r.done()) return unexpected(std::string("premature end of input"));
  if (r.peek() != 'T' && r.peek() != 't' && r.peek() != ' ') {
    return unexpected(std::string("input contains invalid characters"));
  }
  r.advance();
  VELLUMAR_ASSIGN_OR_RETURN(unsigned hour, r.digits(2));
  VELLUMAR_RETURN_IF_ERROR(r.expect(':'));
  VELLUMAR_ASSIGN_OR_RETURN(unsigned minute, r.digits(2));
  VELLUMAR_RETURN_IF_ERROR(r.expect(':'));
  VELLUMAR_ASSIGN_OR_RETURN(unsigned second, r.digits(2));

  uint32_t nanos = 0;
  if (!r.done() && r.peek() == '.') {
    r.advance();
    size_t n = 0;
    while (!r.done() && r.peek() >= '0' && r.peek() <= '9') {
      // Digits past the ninth are below a nanosecond and are dropped.
      if (n < 9) nanos = nanos * 10 + static_cast<uint32_t>(r.peek() - '0');
      r.advance();
      ++n;
    }
    if (n == 0) {
      return unexpected(std::string(r.done() ? "premature end of input" : "input contains invalid characters"));
    }
    // Scales a short fraction to nanoseconds: ".5" reads 5 with n 1, then becomes 500,000,000.
    for (; n < 9; ++n) nanos *= 10;
  }

  if (r.done()) return unexpected(std::string("premature end of input"));
  int64_t offset_seconds = 0;
  if (r.peek() == 'Z' || r.peek() == 'z') {
    r.advance();
  } else if (r.peek() == '+' || r.peek() == '-') {
    const int sign = r.peek() == '-' ? -1 : 1;
    r.advance();
    VELLUMAR_ASSIGN_OR_RETURN(unsigned oh, r.digits(2));
    VELLUMAR_RETURN_IF_ERROR(r.expect(':'));
    VELLUMAR_ASSIGN_OR_RETURN(unsigned om, r.digits(2));
    // Offsets are limited to 23:59 in either direction.
    if (oh > 23 || om > 59) return unexpected(out_of_range);
    offset_seconds = sign * static_cast<int64_t>(oh * 3600 + om * 60);
  } else {
    return unexpected(std::string("input contains invalid characters"));
  }
  if (!r.done()) return unexpected(std::string("trailing input"));

  // The local reading must be a real date and time; the range is judged on the UTC instant, so
  // a reading a year past either end may still land inside after its offset is applied.
  if (month < 1 || month > 12 || hour > 23 || minute > 59 || second > 59) return unexpected(out_of_range);
  // One year of slack on each side lets an offset bring the instant back inside, and it keeps
  // days_from_civil inputs small.
  if (year < Instant::kMinYear - 1 || year > Instant::kMaxYear + 1) return unexpected(out_of_range);
  if (day < 1 || day > last_day_of_month(year, month)) return unexpected(out_of_range);
  const int64_t local = days_from_civil(year, month, day) * kSecondsPerDay + hour * 3600 + minute * 60 + second;
  // The offset is subtracted to reach UTC: 12:00 at +02:00 is 10:00 UTC.
  std::optional<Instant> t = Instant::from_seconds(local - offset_seconds, nanos);
  if (!t) return unexpected(out_of_range);
  return *t;
}

}  // namespace timestamps
}  // namespace vellumar
