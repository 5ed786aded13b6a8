// The Period value, its ISO-8601 text and its division; the grid arithmetic is in period_grid.cc.
#include "vellumar/types/period.h"

#include <cstdio>
#include <limits>

#include "vellumar/text.h"

namespace vellumar {

namespace {

constexpr int64_t kNanosPerSecond = 1'000'000'000;
constexpr int64_t kMillisPerDay = 86'400'000;
constexpr int64_t kMillisPerHour = 3'600'000;
constexpr int64_t kMillisPerMinute = 60'000;
constexpr int64_t kMillisPerWeek = 604'800'000;

// A plain non-negative decimal integer (no sign); nothing on any other character or on overflow.
std::optional<int64_t> parse_plain_integer(std::string_view s) {
  std::optional<uint64_t> v = parse_decimal(s, /*allow_plus=*/false);
  if (!v || *v > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return std::nullopt;
  return static_cast<int64_t>(*v);
}

// n × unit added to *sum, with overflow detection.
bool add_scaled(int64_t* sum, int64_t n, int64_t unit) {
  int64_t product;
  if (__builtin_mul_overflow(n, unit, &product)) return false;
  return !__builtin_add_overflow(*sum, product, sum);
}

// Seconds with an optional fraction of 1 to 3 digits, as milliseconds.
std::optional<int64_t> parse_seconds_millis(std::string_view s) {
  const size_t dot = s.find('.');
  if (dot == std::string_view::npos) {
    std::optional<int64_t> n = parse_plain_integer(s);
    if (!n) return std::nullopt;
    int64_t ms = 0;
    if (!add_scaled(&ms, *n, 1000)) return std::nullopt;
    return ms;
  }
  std::optional<int64_t> whole = parse_plain_integer(s.substr(0, dot));
  const std::string_view frac = s.substr(dot + 1);
  if (!whole || frac.empty() || frac.size() > 3) return std::nullopt;
  std::optional<int64_t> f = parse_plain_integer(frac);
  if (!f) return std::nullopt;
  // Pads the fraction to three digits of milliseconds: "05" becomes 50.
  for (size_t i = frac.size(); i < 3; ++i) *f *= 10;
  int64_t ms = *f;
  if (!add_scaled(&ms, *whole, 1000)) return std::nullopt;
  return ms;
}

std::string to_string_u(uint64_t v) { return std::to_string(v); }

}  // namespace

namespace detail {

// A signed duration as "PT{seconds}[.{fraction}]S", "-P...", or "P0D" for zero: the form of the
// debug text of a fixed period and of the step in grid messages.
std::string format_duration(__int128 total_nanos) {
  std::string out;
  if (total_nanos < 0) {
    out += '-';
    total_nanos = -total_nanos;
  }
  out += 'P';
  if (total_nanos == 0) return out + "0D";
  const __int128 secs = total_nanos / kNanosPerSecond;
  auto nanos = static_cast<uint32_t>(total_nanos % kNanosPerSecond);
  // Seconds of any in-range duration fit in 64 bits.
  out += 'T';
  out += std::to_string(static_cast<uint64_t>(secs));
  if (nanos > 0) {
    int figures = 9;
    // Strips trailing zeros while shrinking the field width, so 15 ms (15,000,000 ns) becomes 15
    // printed at width 3 as ".015".
    while (nanos % 10 == 0) {
      nanos /= 10;
      --figures;
    }
    char buf[16];
    std::snprintf(buf, sizeof buf, ".%0*u", figures, nanos);
    out += buf;
  }
  out += 'S';
  return out;
}

}  // namespace detail

// Splits by floored division so nanos_ lies in [0, 1e9). Example: -1500 ms gives s = -1, rem =
// -500, adjusted to s = -2 and nanos_ = 500,000,000, which is -1.5 s.
Period Period::fixed_millis(int64_t ms) {
  Period p;
  p.kind_ = Kind::Fixed;
  int64_t s = ms / 1000;
  int64_t rem = ms % 1000;
  if (rem < 0) {
    rem += 1000;
    --s;
  }
  p.seconds_ = s;
  p.nanos_ = static_cast<uint32_t>(rem * 1'000'000);
  return p;
}

// Refuses totals whose whole milliseconds overflow int64, so whole_millis() on the result always
// fits. The nanoseconds are then floored into [0, 1e9) as in fixed_millis.
std::optional<Period> Period::fixed(int64_t seconds, int64_t nanos) {
  __int128 total = static_cast<__int128>(seconds) * kNanosPerSecond + nanos;
  const __int128 ms = total / 1'000'000;  // toward zero, as whole_millis() rounds
  if (ms > std::numeric_limits<int64_t>::max() || ms < std::numeric_limits<int64_t>::min()) return std::nullopt;
  __int128 s = total / kNanosPerSecond;
  __int128 ns = total % kNanosPerSecond;
  if (ns < 0) {
    ns += kNanosPerSecond;
    --s;
  }
  Period p;
  p.kind_ = Kind::Fixed;
  p.seconds_ = static_cast<int64_t>(s);
  p.nanos_ = static_cast<uint32_t>(ns);
  return p;
}

Period Period::months(int32_t n) {
  Period p;
  p.kind_ = Kind::Months;
  p.months_ = n;
  return p;
}

// Truncates toward zero, so a fixed period of -0.5 ms (seconds_ -1, nanos_ 999,500,000) reads as 0
// ms; calendar periods read as 0.
int64_t Period::whole_millis() const {
  if (kind_ != Kind::Fixed) return 0;
  const __int128 total = static_cast<__int128>(seconds_) * kNanosPerSecond + nanos_;
  return static_cast<int64_t>(total / 1'000'000);  // C++ division rounds toward zero
}

bool Period::is_positive() const {
  if (kind_ == Kind::Months) return months_ > 0;
  // Needs at least one whole millisecond and no sub-millisecond part. For 1.5 ms, whole_millis()
  // is 1, but nanos_ % 1,000,000 is 500,000, so it is not positive.
  return whole_millis() >= 1 && nanos_ % 1'000'000 == 0;
}

// Calendar periods print as years when divisible by 12 (24 gives "P2Y", 18 gives "P18M", 0 gives
// "P0M"). Fixed periods print their whole milliseconds as days, hours, minutes and seconds, e.g.
// 90,061,500 ms gives "P1DT1H1M1.5S" and zero gives "PT0S". Weeks are never produced and
// sub-millisecond parts are dropped.
std::string Period::to_iso8601() const {
  std::string out;
  if (kind_ == Kind::Months) {
    if (months_ < 0) out += '-';
    // Negates in 64 bits so INT32_MIN months does not overflow.
    const uint64_t m = months_ < 0 ? static_cast<uint64_t>(-static_cast<int64_t>(months_)) : months_;
    if (m != 0 && m % 12 == 0) return out + "P" + to_string_u(m / 12) + "Y";
    return out + "P" + to_string_u(m) + "M";
  }
  const int64_t f = whole_millis();
  if (f < 0) out += '-';
  // Unsigned negation keeps INT64_MIN representable as a magnitude.
  uint64_t rest = f < 0 ? 0 - static_cast<uint64_t>(f) : static_cast<uint64_t>(f);
  const uint64_t days = rest / kMillisPerDay;
  rest %= kMillisPerDay;
  const uint64_t hours = rest / kMillisPerHour;
  rest %= kMillisPerHour;
  const uint64_t minutes = rest / kMillisPerMinute;
  rest %= kMillisPerMinute;
  const uint64_t secs = rest / 1000;
  const uint64_t ms = rest % 1000;

  std::string date = days >= 1 ? to_string_u(days) + "D" : "";
  std::string time;
  if (hours >= 1) time += to_string_u(hours) + "H";
  if (minutes >= 1) time += to_string_u(minutes) + "M";
  if (secs != 0 || ms != 0) {
    time += to_string_u(secs);
    if (ms != 0) {
      char buf[8];
      // Zero-padded to three digits, then trailing zeros are dropped: 50 ms prints "050", trimmed
      // to ".05".
      std::snprintf(buf, sizeof buf, "%03u", static_cast<unsigned>(ms));
      std::string frac = buf;
      while (frac.back() == '0') frac.pop_back();
      time += "." + frac;
    }
    time += "S";
  }
  if (date.empty() && time.empty()) return out + "PT0S";
  out += "P" + date;
  if (!time.empty()) out += "T" + time;
  return out;
}

// Splits text into (number, unit) pairs, e.g. "1Y2m" gives ("1", 'Y') and ("2", 'M'), with the
// unit letter upper-cased. Digits and dots form the number. Empty text yields an empty list, while
// a missing number, a non-letter unit or text ending inside a number yields nothing.
std::optional<std::vector<std::pair<std::string, char>>> parse_components(std::string_view text) {
  std::vector<std::pair<std::string, char>> out;
  size_t i = 0;
  while (i < text.size()) {
    const size_t start = i;
    while (i < text.size() && ((text[i] >= '0' && text[i] <= '9') || text[i] == '.')) ++i;
    if (i == start || i == text.size()) return std::nullopt;  // no number, or text ends inside one
    const char unit = text[i];
    const bool letter = (unit >= 'A' && unit <= 'Z') || (unit >= 'a' && unit <= 'z');
    if (!letter) return std::nullopt;
    out.emplace_back(std::string(text.substr(start, i - start)),
                     static_cast<char>(unit >= 'a' ? unit - 'a' + 'A' : unit));
    ++i;
  }
  return out;
}

Result<Period> Period::from_iso8601(std::string_view raw) {
  const std::string_view text = trim_white_space(raw);
  const auto invalid = [&] { return TimeSeriesError::invalid_parameter("invalid ISO-8601 period '" + std::string(text) + "'"); };

  std::string_view rest = text;
  bool negative = false;
  if (!rest.empty() && rest[0] == '-') {
    negative = true;
    rest.remove_prefix(1);
  }
  // Only one leading '-' is accepted, and 'P' must follow it directly.
  if (rest.empty() || rest[0] != 'P') return invalid();
  rest.remove_prefix(1);

  std::string_view date_part = rest;
  std::string_view time_part;
  // Splitting at the first 'T' is what tells months from minutes: an 'M' before it is a month, and
  // one after it is a minute.
  const size_t t = rest.find('T');
  if (t != std::string_view::npos) {
    date_part = rest.substr(0, t);
    time_part = rest.substr(t + 1);
  }
  auto date = parse_components(date_part);
  auto time = parse_components(time_part);
  if (!date || !time) return invalid();

  // Months and milliseconds are summed apart; mixing the two is refused below.
  int64_t months = 0;
  int64_t millis = 0;
  bool has_calendar = false;
  bool has_fixed = false;
  // Years and months go to the month sum, and weeks and days to the millisecond sum. A fraction is
  // accepted only on seconds, since other numbers go through parse_plain_integer.
  for (const auto& [number, unit] : *date) {
    std::optional<int64_t> n = parse_plain_integer(number);
    if (!n) return invalid();
    bool ok;
    switch (unit) {
      case 'Y': ok = add_scaled(&months, *n, 12); has_calendar = true; break;
      case 'M': ok = add_scaled(&months, *n, 1); has_calendar = true; break;
      case 'W': ok = add_scaled(&millis, *n, kMillisPerWeek); has_fixed = true; break;
      case 'D': ok = add_scaled(&millis, *n, kMillisPerDay); has_fixed = true; break;
      default: return invalid();
    }
    if (!ok) return invalid();
  }
  for (const auto& [number, unit] : *time) {
    bool ok;
    if (unit == 'S') {
      std::optional<int64_t> ms = parse_seconds_millis(number);
      if (!ms) return invalid();
      ok = !__builtin_add_overflow(millis, *ms, &millis);
    } else {
      std::optional<int64_t> n = parse_plain_integer(number);
      if (!n) return invalid();
      if (unit == 'H') ok = add_scaled(&millis, *n, kMillisPerHour);
      else if (unit == 'M') ok = add_scaled(&millis, *n, kMillisPerMinute);
      else return invalid();
    }
    if (!ok) return invalid();
    has_fixed = true;
  }

  // Example: "P1M1D" sums one month and one day, so it is refused here rather than approximated.
  if (has_calendar && has_fixed) {
    return TimeSeriesError::invalid_parameter("ISO-8601 period '" + std::string(text) +
                                              "' mixes calendar (Y/M) and fixed (D/H/M/S) units");
  }
  // Reached for "P" or "PT", where both component lists are empty.
  if (!has_calendar && !has_fixed) return invalid();
  if (has_calendar) {
    const int64_t m = negative ? -months : months;
    // The range check comes after the sign is applied, so the int32 bounds hold for the stored
    // value.
    if (m < std::numeric_limits<int32_t>::min() || m > std::numeric_limits<int32_t>::max()) return invalid();
    return Period::months(static_cast<int32_t>(m));
  }
  // Sums of non-negative terms never reach the 64-bit minimum, so the negation is safe.
  return Period::fixed_millis(negative ? -millis : millis);
}

// Counts how many of this period make up total, in months or in whole milliseconds.
// PT1H.divide_into(P1D) gives 24 and P1M.divide_into(P1Y) gives 12. PT7M.divide_into(PT1H) is
// refused, and so is a zero total.
Result<uint64_t> Period::divide_into(const Period& total) const {
  if (kind_ != total.kind_) {
    return TimeSeriesError::invalid_parameter("cannot combine periods of different kinds: " + to_iso8601() + " and " +
                                              total.to_iso8601());
  }
  const int64_t p = kind_ == Kind::Months ? months_ : whole_millis();
  const int64_t q = kind_ == Kind::Months ? total.months_ : total.whole_millis();
  if (p <= 0) return TimeSeriesError::invalid_parameter("period must be strictly positive");
  if (q <= 0 || q % p != 0) {
    return TimeSeriesError::invalid_parameter(total.to_iso8601() + " is not a positive integer multiple of " +
                                              to_iso8601());
  }
  return static_cast<uint64_t>(q / p);
}

std::string Period::debug() const {
  // Unlike to_iso8601, this shows the full nanoseconds, so 0.5 ms prints as Fixed(PT0.0005S) where
  // the ISO form would print PT0S.
  if (kind_ == Kind::Months) return "Months(" + std::to_string(months_) + ")";
  return "Fixed(" + detail::format_duration(static_cast<__int128>(seconds_) * kNanosPerSecond + nanos_) + ")";
}

std::ostream& operator<<(std::ostream& os, const Period& p) { return os << p.to_iso8601(); }

}  // namespace vellumar
