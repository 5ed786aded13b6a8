// TimeSeriesType: the seven series kinds with the integer codes the catalogue stores, and
// UnitSystem: the unit basis a series' values are given in.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <ostream>
#include <string_view>

namespace vellumar {

// Wraps an unscoped enumeration so that the kinds read as `TimeSeriesType::Deterministic`
// while the type carries its code and name functions; it converts to its `Kind` for `switch`
// and comparisons.
class TimeSeriesType {
 public:
  // Codes are stored in the catalogue: never renumber.
  enum Kind : uint8_t {
    SingleTimeSeries = 0,
    NonSequentialTimeSeries = 1,
    Deterministic = 2,
    DeterministicSingleTimeSeries = 3,
    Probabilistic = 4,
    Scenarios = 5,
    PersistentTimeSeries = 6,
  };
  static constexpr int kCount = 7;

  constexpr TimeSeriesType() : kind_(SingleTimeSeries) {}
  constexpr TimeSeriesType(Kind k) : kind_(k) {}  // NOLINT: implicit by design
  constexpr operator Kind() const { return kind_; }  // NOLINT: implicit by design
  constexpr Kind kind() const { return kind_; }

  // The catalogue code, 0 to 6.
  constexpr int64_t code() const { return static_cast<int64_t>(kind_); }
  // The kind of a stored code; nothing for any other integer.
  static constexpr std::optional<TimeSeriesType> from_code(int64_t code) {
    if (code < 0 || code >= kCount) return std::nullopt;
    return TimeSeriesType(static_cast<Kind>(code));
  }

  // The kind's name, also its display and debug text ("Deterministic").
  constexpr const char* name() const {
    switch (kind_) {
      case SingleTimeSeries: return "SingleTimeSeries";
      case NonSequentialTimeSeries: return "NonSequentialTimeSeries";
      case Deterministic: return "Deterministic";
      case DeterministicSingleTimeSeries: return "DeterministicSingleTimeSeries";
      case Probabilistic: return "Probabilistic";
      case Scenarios: return "Scenarios";
      case PersistentTimeSeries: return "PersistentTimeSeries";
    }
    return "";
  }

  // Exact, case-sensitive match of one of the seven names; nothing otherwise.
  static constexpr std::optional<TimeSeriesType> parse(std::string_view text) {
    for (int c = 0; c < kCount; ++c) {
      const TimeSeriesType t(static_cast<Kind>(c));
      if (text == t.name()) return t;
    }
    return std::nullopt;
  }

 private:
  Kind kind_;
};

inline std::ostream& operator<<(std::ostream& os, TimeSeriesType t) { return os << t.name(); }

// The unit basis of a series' values. A series that does not say has no UnitSystem at all
// (an absent optional), which is not the same as natural units.
class UnitSystem {
 public:
  enum Kind : uint8_t { NaturalUnits = 0, ComponentBase = 1 };

  constexpr UnitSystem() : kind_(NaturalUnits) {}
  constexpr UnitSystem(Kind k) : kind_(k) {}  // NOLINT: implicit by design
  constexpr operator Kind() const { return kind_; }  // NOLINT: implicit by design
  constexpr Kind kind() const { return kind_; }

  // The spelling stored in the catalogue and shown to callers.
  constexpr const char* as_str() const { return kind_ == NaturalUnits ? "natural_units" : "component_base"; }

  // Exact, byte-for-byte match of one of the two spellings (no trimming, no case folding);
  // nothing otherwise. Callers choose their own message for a refused text.
  static constexpr std::optional<UnitSystem> parse(std::string_view text) {
    if (text == "natural_units") return UnitSystem(NaturalUnits);
    if (text == "component_base") return UnitSystem(ComponentBase);
    return std::nullopt;
  }

 private:
  Kind kind_;
};

inline std::ostream& operator<<(std::ostream& os, UnitSystem u) { return os << u.as_str(); }

}  // namespace vellumar

template <>
struct std::hash<vellumar::TimeSeriesType> {
  size_t operator()(vellumar::TimeSeriesType t) const noexcept { return std::hash<int>()(static_cast<int>(t.code())); }
};
