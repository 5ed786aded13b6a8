// ArrayLayout, PackGroup and PackKey: how an array is to be stored, which time axis it belongs
// to, and the key under which arrays share packed datasets and write-buffer blocks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <ostream>
#include <string>
#include <variant>
#include <vector>

#include "vellumar/hash.h"
#include "vellumar/types/array.h"
#include "vellumar/types/period.h"

namespace vellumar::storage {

// Where a backend with a physical layout puts an array. A backend without one (memory)
// ignores it.
struct ArrayLayout {
  enum class Kind : uint8_t {
    // One column of a packed dataset shared with the other arrays of its pack key.
    Packed = 0,
    // A dataset of its own.
    Standalone = 1,
    // A dataset of its own, laid out so that blocks along `count_axis` read efficiently
    // (forecast arrays, read a block of windows at a time).
    StandaloneWindowed = 2,
  };

  Kind kind = Kind::Packed;
  size_t count_axis = 0;  // meaningful for StandaloneWindowed only

  static ArrayLayout packed() { return {Kind::Packed, 0}; }
  static ArrayLayout standalone() { return {Kind::Standalone, 0}; }
  static ArrayLayout standalone_windowed(size_t count_axis) { return {Kind::StandaloneWindowed, count_axis}; }

  bool is_packed() const { return kind == Kind::Packed; }

  // "Packed", "Standalone", "StandaloneWindowed { count_axis: 2 }".
  std::string debug() const;

  bool operator==(const ArrayLayout& o) const {
    return kind == o.kind && (kind != Kind::StandaloneWindowed || count_axis == o.count_axis);
  }
};

std::ostream& operator<<(std::ostream& os, const ArrayLayout& layout);

// The time axis an array lies on: a regular grid of one resolution, or an explicit time axis
// named by its timestamps hash. Equality and hashing cover the variant and its payload.
class PackGroup {
 public:
  enum class Kind : uint8_t { Regular = 0, Irregular = 1 };

  static PackGroup regular(Period resolution) { return PackGroup(Payload(std::in_place_index<0>, resolution)); }
  static PackGroup irregular(const ContentHash& timestamps_hash) {
    return PackGroup(Payload(std::in_place_index<1>, timestamps_hash));
  }

  Kind kind() const { return v_.index() == 0 ? Kind::Regular : Kind::Irregular; }
  bool is_regular() const { return v_.index() == 0; }
  bool is_irregular() const { return v_.index() == 1; }

  // The payloads; each only for its own variant.
  const Period& resolution() const { return std::get<0>(v_); }
  const ContentHash& timestamps_hash() const { return std::get<1>(v_); }

  // "Regular(Fixed(PT3600S))", "Irregular(<64 hex characters>)".
  std::string debug() const;

  size_t hash_value() const;

  friend bool operator==(const PackGroup&, const PackGroup&) = default;

 private:
  using Payload = std::variant<Period, ContentHash>;
  explicit PackGroup(Payload v) : v_(std::move(v)) {}

  Payload v_;
};

std::ostream& operator<<(std::ostream& os, const PackGroup& group);

// (dtype, element shape, length, pack group). For an array of shape [d0, d1, ..., dn] the
// length is d0 and the element shape [d1, ..., dn]; a zero-dimensional array has length 0 and
// an empty element shape. Arrays share packed storage exactly when their keys are equal.
struct PackKey {
  Dtype dtype;
  std::vector<size_t> element_shape;
  uint64_t length = 0;
  PackGroup group = PackGroup::regular(Period());

  // The key of an array stored in `group`.
  static PackKey of(const TypedArray& array, const PackGroup& group);

  size_t hash_value() const;

  bool operator==(const PackKey&) const = default;
};

std::ostream& operator<<(std::ostream& os, const PackKey& key);

}  // namespace vellumar::storage

template <>
struct std::hash<vellumar::storage::PackGroup> {
  size_t operator()(const vellumar::storage::PackGroup& g) const noexcept { return g.hash_value(); }
};

template <>
struct std::hash<vellumar::storage::PackKey> {
  size_t operator()(const vellumar::storage::PackKey& k) const noexcept { return k.hash_value(); }
};
