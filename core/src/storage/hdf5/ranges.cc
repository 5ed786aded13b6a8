/*
 * Builds the per-axis range lists and shapes that address blocks of array-file datasets. Axis 0 is
 * always the row range; a packed dataset adds a column range as the second axis, and each element
 * axis follows whole.
 */
#include "storage/hdf5/ranges.h"

#include <string>

namespace vellumar::storage::hdf5 {

// Both comparisons matter: s=5, e=3, n=10 fails the first and s=2, e=11, n=10 fails the second,
// while s == e passes as an empty slice.
Status check_slice(uint64_t s, uint64_t e, uint64_t n) {
  if (s <= e && e <= n) return {};
  return TimeSeriesError::invalid_parameter("slice " + std::to_string(s) + ".." + std::to_string(e) +
                                            " out of bounds for length " + std::to_string(n));
}

std::vector<uint64_t> logical_shape(uint64_t r, const std::vector<uint64_t>& element_shape) {
  std::vector<uint64_t> out;
  out.reserve(element_shape.size() + 1);
  out.push_back(r);
  out.insert(out.end(), element_shape.begin(), element_shape.end());
  return out;
}

RangeList standalone_ranges(uint64_t s, uint64_t e, const std::vector<uint64_t>& element_shape) {
  RangeList out;
  out.reserve(element_shape.size() + 1);
  out.emplace_back(s, e);
  for (uint64_t d : element_shape) out.emplace_back(0, d);
  return out;
}

RangeList packed_ranges(uint64_t s, uint64_t e, uint64_t c, const std::vector<uint64_t>& element_shape) {
  // A single column is the one-wide block, e.g. column 3 becomes [3, 4).
  return packed_block_ranges(s, e, c, c + 1, element_shape);
}

RangeList packed_block_ranges(uint64_t s, uint64_t e, uint64_t c0, uint64_t c1,
                              const std::vector<uint64_t>& element_shape) {
  RangeList out;
  out.reserve(element_shape.size() + 2);
  out.emplace_back(s, e);
  out.emplace_back(c0, c1);
  for (uint64_t d : element_shape) out.emplace_back(0, d);
  return out;
}

}  // namespace vellumar::storage::hdf5
