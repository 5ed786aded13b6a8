/*
 * Parses, checks and prints time references of four kinds: utc, zoneless, a fixed offset in
 * minutes, and a named zone. parse tries the two fixed spellings first, then an offset, and only
 * then treats the text as a zone name, which validate checks for length and IANA shape.
 * as_storage_string writes the spelling that parse reads back. TimeRange::check_against decides
 * whether query bounds with or without a zone may be used against a series with a given reference.
 */
#include "vellumar/types/time_reference.h"

#include <cstdio>
#include <cstdlib>

#include "vellumar/text.h"

namespace vellumar {

namespace {

constexpr size_t kZoneNameLimit = 64;

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_ascii_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

// Each '/'-separated component non-empty, starting with an ASCII letter and continuing with
// letters, digits, '_', '+' or '-'; one to three components.
bool is_iana_shaped(std::string_view name) {
  size_t components = 0;
  size_t start = 0;
  for (;;) {
    const size_t slash = name.find('/', start);
    const std::string_view part = name.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (part.empty() || !is_ascii_letter(part[0])) return false;
    for (char c : part.substr(1)) {
      if (!is_ascii_letter(c) && !is_digit(c) && c != '_' && c != '+' && c != '-') return false;
    }
    if (++components > 3) return false;
    if (slash == std::string_view::npos) return true;
    start = slash + 1;
  }
}

}  // namespace

// Accepts "+HH", "+HHMM" or "+HH:MM" (or the same with '-') and returns signed minutes, e.g.
// "-05:30" gives -330. Hours above 23 or minutes above 59 are refused, and "+1:30" fails because
// its hour field would be "1:".
std::optional<int32_t> parse_offset(std::string_view text) {
  if (text.empty() || (text[0] != '+' && text[0] != '-')) return std::nullopt;
  for (char c : text.substr(1)) {
    if (!is_digit(c) && c != ':') return std::nullopt;
  }
  const std::string_view s = text;
  std::string_view hh, mm = "00";
  switch (s.size()) {
    case 3: hh = s.substr(1, 2); break;
    case 5: hh = s.substr(1, 2); mm = s.substr(3, 2); break;
    case 6:
      if (s[3] != ':') return std::nullopt;
      hh = s.substr(1, 2);
      mm = s.substr(4, 2);
      break;
    default: return std::nullopt;
  }
  // A ':' is a legal character above, but not inside the hour or minute digits.
  for (char c : hh) if (!is_digit(c)) return std::nullopt;
  for (char c : mm) if (!is_digit(c)) return std::nullopt;
  const int hours = (hh[0] - '0') * 10 + (hh[1] - '0');
  const int minutes = (mm[0] - '0') * 10 + (mm[1] - '0');
  if (hours > 23 || minutes >= 60) return std::nullopt;
  const int32_t total = hours * 60 + minutes;
  return s[0] == '-' ? -total : total;
}

Result<TimeReference> TimeReference::parse(std::string_view text) {
  // Only the exact lower-case spellings match here: "UTC" falls through to the zone path, where it
  // passes as a zone name.
  if (text == "zoneless") return zoneless();
  if (text == "utc") return utc();
  if (std::optional<int32_t> m = parse_offset(text)) return offset(*m);
  TimeReference r = zone(std::string(text));
  VELLUMAR_RETURN_IF_ERROR(r.validate());
  return r;
}

std::string TimeReference::as_storage_string() const {
  switch (kind_) {
    case Kind::Utc: return "utc";
    case Kind::Zoneless: return "zoneless";
    case Kind::Zone: return zone_;
    // Offsets are always written as sign, two-digit hours, colon and two-digit minutes: -330 gives
    // "-05:30" and 0 gives "+00:00", so a parsed "+0530" is stored as "+05:30".
    case Kind::Offset: {
      const int64_t m = minutes_;
      const int64_t a = m < 0 ? -m : m;
      char buf[32];
      std::snprintf(buf, sizeof buf, "%c%02lld:%02lld", m < 0 ? '-' : '+', static_cast<long long>(a / 60),
                    static_cast<long long>(a % 60));
      return buf;
    }
  }
  return {};
}

Status TimeReference::validate() const {
  switch (kind_) {
    case Kind::Utc:
    case Kind::Zoneless: return {};
    case Kind::Offset:
      // ±1439 minutes is ±23:59, the widest offset parse_offset can produce.
      if (minutes_ > 1439 || minutes_ < -1439) {
        return TimeSeriesError::invalid_parameter("time reference offset " + std::to_string(minutes_) +
                                                  " minutes is not a real UTC offset; it must be strictly within a "
                                                  "day of UTC");
      }
      return {};
    case Kind::Zone: break;
  }
  const std::string& name = zone_;
  if (name.empty()) return TimeSeriesError::invalid_parameter("time reference zone name is empty");
  if (name.size() > kZoneNameLimit) {
    return TimeSeriesError::invalid_parameter("time reference zone name is " + std::to_string(name.size()) +
                                              " bytes, over the " + std::to_string(kZoneNameLimit) +
                                              "-byte limit; no IANA name is anywhere near that long");
  }
  // These spellings are refused because as_storage_string writes a zone name as is, and parse
  // would read them back as the utc or zoneless kind. Offset-shaped names below are refused for
  // the same reason.
  if (name == "utc" || name == "zoneless") {
    return TimeSeriesError::invalid_parameter(quoted_text(name) +
                                              " is the storage spelling of a non-zone time reference, so it cannot "
                                              "also be a zone name; the IANA zone is spelled \"UTC\"");
  }
  if (parse_offset(name)) {
    return TimeSeriesError::invalid_parameter("time reference zone name " + quoted_text(name) +
                                              " reads as a fixed UTC offset; declare it as one instead");
  }
  if (!is_iana_shaped(name)) {
    return TimeSeriesError::invalid_parameter(
        "time reference zone name " + quoted_text(name) +
        " is not shaped like an IANA name (slash-separated components of letters, digits, '_', '+' or '-', each "
        "starting with a letter), e.g. \"America/Denver\"");
  }
  return {};
}

std::ostream& operator<<(std::ostream& os, const TimeReference& r) { return os << r.as_storage_string(); }

// Zoneless series accept only naive bounds. Every other series, including one with no reference,
// accepts only bounds that name an instant. label names the series in the error text.
Status TimeRange::check_against(const std::optional<TimeReference>& reference, std::string_view label) const {
  if (reference && reference->is_zoneless()) {
    if (naive) return {};
    return TimeSeriesError::invalid_parameter(
        "the query bounds name an instant, but " + std::string(label) +
        " is zoneless (time_reference \"zoneless\"); its timestamps are wall clocks, so there is no defined "
        "mapping from an instant onto them");
  }
  if (!naive) return {};
  const std::string shown = reference ? quoted_text(reference->as_storage_string()) : std::string("unspecified");
  return TimeSeriesError::invalid_parameter("the query bounds carry no zone, but " + std::string(label) +
                                            " records instants (time_reference " + shown +
                                            "); a wall clock does not name one, and the store will not guess a "
                                            "zone for it");
}

}  // namespace vellumar
