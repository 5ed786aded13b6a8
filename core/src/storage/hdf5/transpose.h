// Moving values between the row layout of a packed dataset (one step of every column per row)
// and one run of steps per column, in both directions.
#pragma once

#include <cstdint>
#include <span>

namespace vellumar::storage::hdf5 {

// Writes the arrays `columns` (each `length` steps of `step` bytes, one after another) into
// `out` as rows of one step per array: step t of array j lands at (t * columns + j) * step.
void interleave(std::span<const uint8_t* const> columns, uint64_t length, uint64_t step, uint8_t* out);

// The reverse: `length` rows of `columns.size()` steps of `step` bytes in `rows` are spread so
// that step t of column j lands at columns[j] + t * step.
void deinterleave(const uint8_t* rows, uint64_t length, uint64_t step, std::span<uint8_t* const> columns);

}  // namespace vellumar::storage::hdf5
