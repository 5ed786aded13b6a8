/*
 * Gives text and hash forms for array layouts, pack groups and pack keys. A pack key gathers what
 * arrays must share to be packed together: dtype, length along axis 0, element shape and group.
 */
#include "vellumar/storage/pack_group.h"

#include <string>

namespace vellumar::storage {

std::string ArrayLayout::debug() const {
  switch (kind) {
    case Kind::Packed:
      return "Packed";
    case Kind::Standalone:
      return "Standalone";
    case Kind::StandaloneWindowed:
      return "StandaloneWindowed { count_axis: " + std::to_string(count_axis) + " }";
  }
  // Reached only for a kind value outside the enumerators, which prints as Packed.
  return "Packed";
}

std::ostream& operator<<(std::ostream& os, const ArrayLayout& layout) { return os << layout.debug(); }

std::string PackGroup::debug() const {
  if (is_regular()) return "Regular(" + resolution().debug() + ")";
  return "Irregular(" + hash_hex(timestamps_hash()) + ")";
}

size_t PackGroup::hash_value() const {
  // Regular hashes are doubled and irregular ones doubled plus one. Even after wrapping, the two
  // kinds keep different parities, so a regular group never hashes like an irregular one.
  if (is_regular()) return std::hash<Period>()(resolution()) * 2;
  return std::hash<ContentHash>()(timestamps_hash()) * 2 + 1;
}

std::ostream& operator<<(std::ostream& os, const PackGroup& group) { return os << group.debug(); }

PackKey PackKey::of(const TypedArray& array, const PackGroup& group) {
  PackKey key;
  key.dtype = array.dtype;
  // A zero-dimensional array keeps the key's default length and element shape.
  if (!array.shape.empty()) {
    key.length = array.shape[0];
    key.element_shape.assign(array.shape.begin() + 1, array.shape.end());
  }
  key.group = group;
  return key;
}

size_t PackKey::hash_value() const {
  size_t h = std::hash<Dtype>()(dtype);
  // The rank is mixed in before the dimensions, so shapes of different rank start apart. Each step
  // is a polynomial hash with the multiplier 1000003.
  h = h * 1000003 + element_shape.size();
  for (size_t d : element_shape) h = h * 1000003 + std::hash<size_t>()(d);
  h = h * 1000003 + std::hash<uint64_t>()(length);
  return h * 1000003 + group.hash_value();
}

std::ostream& operator<<(std::ostream& os, const PackKey& key) {
  return os << "(" << key.dtype.name() << ", " << shape_text(key.element_shape) << ", " << key.length << ", "
            << key.group << ")";
}

}  // namespace vellumar::storage
