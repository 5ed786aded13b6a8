// Range lists that name a block of an array-file dataset: rows of a standalone array, rows
// of one packed column or of a run of packed columns, and the row-range check.
#pragma once

#include <cstdint>
#include <vector>

#include "vellumar/error.h"
#include "storage/hdf5/h5_io.h"

namespace vellumar::storage::hdf5 {

// Succeeds when s <= e <= n; else InvalidParameter "slice s..e out of bounds for length n".
Status check_slice(uint64_t s, uint64_t e, uint64_t n);

// [r] followed by the element dimensions.
std::vector<uint64_t> logical_shape(uint64_t r, const std::vector<uint64_t>& element_shape);

// [s, e), then every element axis whole.
RangeList standalone_ranges(uint64_t s, uint64_t e, const std::vector<uint64_t>& element_shape);

// Rows [s, e) of column c of a packed dataset: [s, e), [c, c + 1), element axes whole.
RangeList packed_ranges(uint64_t s, uint64_t e, uint64_t c, const std::vector<uint64_t>& element_shape);

// Rows [s, e) of columns [c0, c1) of a packed dataset.
RangeList packed_block_ranges(uint64_t s, uint64_t e, uint64_t c0, uint64_t c1,
                              const std::vector<uint64_t>& element_shape);

}  // namespace vellumar::storage::hdf5
