// OwnerCategory: whether a series' owner is a component or a supplemental attribute, stored as
// an integer code; TimeSeriesId: the catalogue's id of one series association, never reused.
#pragma once

#include <compare>
#include <cstdint>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>

namespace vellumar {

// Wraps an unscoped enumeration so that the categories read as `OwnerCategory::Component`.
class OwnerCategory {
 public:
  // Codes are stored in the catalogue: never renumber.
  enum Kind : uint8_t { Component = 0, SupplementalAttribute = 1 };

  constexpr OwnerCategory() : kind_(Component) {}
  constexpr OwnerCategory(Kind k) : kind_(k) {}  // NOLINT: implicit by design
  constexpr operator Kind() const { return kind_; }  // NOLINT: implicit by design
  constexpr Kind kind() const { return kind_; }

  // The catalogue code, 0 or 1.
  constexpr int64_t code() const { return static_cast<int64_t>(kind_); }
  // The category of a stored code; nothing for any other integer.
  static constexpr std::optional<OwnerCategory> from_code(int64_t code) {
    if (code == 0) return OwnerCategory(Component);
    if (code == 1) return OwnerCategory(SupplementalAttribute);
    return std::nullopt;
  }

  // "Component" or "SupplementalAttribute": the debug text and the text used in messages.
  constexpr const char* name() const { return kind_ == Component ? "Component" : "SupplementalAttribute"; }

 private:
  Kind kind_;
};

inline std::ostream& operator<<(std::ostream& os, OwnerCategory c) { return os << c.name(); }

// Debug form of an owner: "(42, Component)".
std::string owner_debug(int64_t owner_id, OwnerCategory category);

struct TimeSeriesId {
  int64_t value = 0;

  constexpr TimeSeriesId() = default;
  constexpr explicit TimeSeriesId(int64_t v) : value(v) {}

  // The plain integer ("42").
  std::string to_string() const { return std::to_string(value); }
  // "TimeSeriesId(42)".
  std::string debug() const { return "TimeSeriesId(" + std::to_string(value) + ")"; }

  friend auto operator<=>(const TimeSeriesId&, const TimeSeriesId&) = default;
  friend bool operator==(const TimeSeriesId&, const TimeSeriesId&) = default;
};

// Displays the plain integer.
inline std::ostream& operator<<(std::ostream& os, TimeSeriesId id) { return os << id.value; }

}  // namespace vellumar

template <>
struct std::hash<vellumar::TimeSeriesId> {
  size_t operator()(vellumar::TimeSeriesId id) const noexcept { return std::hash<int64_t>()(id.value); }
};

template <>
struct std::hash<vellumar::OwnerCategory> {
  size_t operator()(vellumar::OwnerCategory c) const noexcept { return std::hash<int>()(static_cast<int>(c.code())); }
};
