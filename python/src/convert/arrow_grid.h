// Materialising regular grids for Python: the instants of a single series' grid and of a
// forecast's windows, each computed from its anchor with checked arithmetic and refused when it
// falls outside what a Python datetime (and so a `timestamps` list or an Arrow table read back)
// can show, years 1 to 9999.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "frame/pyref.h"
#include "vellumar/timestamps.h"
#include "vellumar/types/period.h"
#include "vellumar/types/time_series.h"

namespace vellumar::py {

// Whether a Python datetime can show `t` (its UTC reading lies in years 1 to 9999).
bool datetime_representable(Instant t);

// start + k·step for k < n, in order. At the first k whose instant overflows or is not
// representable, nothing with InvalidParameterError "timestamp at index {k} on the {grid} grid is
// out of range" set; MemoryError when the list cannot be held.
std::optional<std::vector<Instant>> grid_instants(Instant start, const Period& step, uint64_t n,
                                                  std::string_view grid);

// The grid of a SingleTimeSeries, refused as above with the grid named by its resolution and
// anchor ("the PT1H grid anchored at 9999-12-31 23:00:00 UTC").
std::optional<std::vector<Instant>> single_grid_instants(const SingleTimeSeries& s);

// The issue time of window w of a forecast (grid "forecast window") and the instants of its
// steps (grid "forecast horizon"), refused as above.
std::optional<Instant> window_start_instant(const ForecastFields& f, uint64_t w);
std::optional<std::vector<Instant>> window_step_instants(const ForecastFields& f, Instant start, uint64_t steps);

}  // namespace vellumar::py
