/*
 * Transposes between a packed row layout and separate per-column buffers by copying step-sized
 * byte runs in cache-sized tiles. interleave and deinterleave choose the direction through
 * dispatch. dispatch turns the common step sizes 1, 2, 4 and 8 into compile-time constants, so
 * each memcpy copies a constant width.
 */
#include "storage/hdf5/transpose.h"

#include <algorithm>
#include <cstring>

namespace vellumar::storage::hdf5 {

namespace {

// Tiles of rows and columns keep both the steps read and the steps written in cache. `Step` is
// the step size when it is one of the common ones, else 0 and `step` holds it.
template <uint64_t Step, bool ToRows, typename Src, typename Dst>
void tiles(Src rows_or_cols, Dst cols_or_rows, uint64_t m, uint64_t length, uint64_t step) {
  constexpr uint64_t kTileRows = 32;
  const uint64_t width = Step != 0 ? Step : step;
  // This gives about 4096 bytes of columns per tile row. Step 8 gives 512 columns and step 5000
  // gives 1, and the inner max keeps step 0 from dividing by zero.
  const uint64_t tile_cols = std::max<uint64_t>(1, 4096 / std::max<uint64_t>(width, 1));
  for (uint64_t j0 = 0; j0 < m; j0 += tile_cols) {
    const uint64_t j1 = std::min(m, j0 + tile_cols);
    for (uint64_t t0 = 0; t0 < length; t0 += kTileRows) {
      const uint64_t t1 = std::min(length, t0 + kTileRows);
      for (uint64_t t = t0; t < t1; ++t) {
        for (uint64_t j = j0; j < j1; ++j) {
          if constexpr (ToRows) {
            // With 3 columns and step 4, step t = 2 of column j = 1 lands at (2*3+1)*4 = 28.
            std::memcpy(cols_or_rows + (t * m + j) * width, rows_or_cols[j] + t * width, width);
          } else {
            std::memcpy(cols_or_rows[j] + t * width, rows_or_cols + (t * m + j) * width, width);
          }
        }
      }
    }
  }
}

template <bool ToRows, typename Src, typename Dst>
void dispatch(Src src, Dst dst, uint64_t m, uint64_t length, uint64_t step) {
  switch (step) {
    case 1: return tiles<1, ToRows>(src, dst, m, length, step);
    case 2: return tiles<2, ToRows>(src, dst, m, length, step);
    case 4: return tiles<4, ToRows>(src, dst, m, length, step);
    case 8: return tiles<8, ToRows>(src, dst, m, length, step);
    // Any other width, including 0, goes through the run-time step.
    default: return tiles<0, ToRows>(src, dst, m, length, step);
  }
}

}  // namespace

void interleave(std::span<const uint8_t* const> columns, uint64_t length, uint64_t step, uint8_t* out) {
  dispatch<true>(columns.data(), out, columns.size(), length, step);
}

void deinterleave(const uint8_t* rows, uint64_t length, uint64_t step, std::span<uint8_t* const> columns) {
  dispatch<false>(rows, columns.data(), columns.size(), length, step);
}

}  // namespace vellumar::storage::hdf5
