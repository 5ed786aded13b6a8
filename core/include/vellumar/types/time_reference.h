// TimeReference: how a series' instants were spelled when handed in (UTC, a fixed offset, a
// named zone, or zone-less wall clocks), kept apart from the UTC instants themselves; and
// TimeRange, query bounds whose kind must fit the series' time reference.
#pragma once

#include <compare>
#include <cstdint>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>

#include "vellumar/error.h"
#include "vellumar/timestamps.h"

namespace vellumar {

class TimeReference {
 public:
  enum class Kind : int { Utc = 0, Offset = 1, Zone = 2, Zoneless = 3 };

  TimeReference() = default;  // Utc

  static TimeReference utc() { return TimeReference(Kind::Utc, 0, {}); }
  // Minutes east of UTC. Not checked here: see `validate`.
  static TimeReference offset(int32_t minutes) { return TimeReference(Kind::Offset, minutes, {}); }
  // A time-zone name such as "America/Denver". Not checked here: see `validate`.
  static TimeReference zone(std::string name) { return TimeReference(Kind::Zone, 0, std::move(name)); }
  static TimeReference zoneless() { return TimeReference(Kind::Zoneless, 0, {}); }

  Kind kind() const { return kind_; }
  bool is_zoneless() const { return kind_ == Kind::Zoneless; }
  // Offset: minutes east of UTC (0 for the other kinds).
  int32_t offset_minutes() const { return minutes_; }
  // Zone: the name (empty for the other kinds).
  const std::string& zone_name() const { return zone_; }

  // "utc", "zoneless", a signed offset ("+05:30", "-0730", "+05"), or else a zone name that
  // `validate` accepts. Case-sensitive, no trimming. Fails with InvalidParameter.
  static Result<TimeReference> parse(std::string_view text);

  // "utc", "zoneless", "+05:30" / "-07:00" / "+00:00", or the zone name. Also the display form
  // and the catalogue value.
  std::string as_storage_string() const;

  // An offset must lie strictly within a day of UTC; a zone name must be non-empty, at most 64
  // bytes, not a spelling of another kind, and shaped like an IANA name. Whether the zone exists
  // is not checked. Fails with InvalidParameter.
  Status validate() const;

  friend bool operator==(const TimeReference&, const TimeReference&) = default;
  friend auto operator<=>(const TimeReference&, const TimeReference&) = default;

 private:
  TimeReference(Kind k, int32_t minutes, std::string zone) : kind_(k), minutes_(minutes), zone_(std::move(zone)) {}

  Kind kind_ = Kind::Utc;
  int32_t minutes_ = 0;
  std::string zone_;
};

// Writes the storage string.
std::ostream& operator<<(std::ostream& os, const TimeReference& r);

// A signed UTC offset "+HH", "+HHMM" or "+HH:MM" (or with "-") to minutes east of UTC; nothing
// for any other text. Hours at most 23, minutes below 60.
std::optional<int32_t> parse_offset(std::string_view text);

// Query bounds. `naive` is true when the caller's bounds carried no zone, so they are wall-clock
// readings rather than instants.
struct TimeRange {
  Instant start;
  Instant end;
  bool naive = false;

  // Refuses (InvalidParameter) a naive range on a series that records instants (a missing
  // reference counts as recording instants) and an instant range on a zoneless series. `label`
  // describes the series in the messages.
  Status check_against(const std::optional<TimeReference>& reference, std::string_view label) const;

  friend bool operator==(const TimeRange&, const TimeRange&) = default;
};

}  // namespace vellumar

template <>
struct std::hash<vellumar::TimeReference> {
  size_t operator()(const vellumar::TimeReference& r) const noexcept {
    size_t h = std::hash<int>()(static_cast<int>(r.kind()));
    h = h * 31 + std::hash<int32_t>()(r.offset_minutes());
    return h * 31 + std::hash<std::string>()(r.zone_name());
  }
};
