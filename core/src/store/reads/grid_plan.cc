// Fitting a horizon and an interval to the grids of a store's single series.
#include <string>

#include "store/reads/grid_plan.h"
#include "vellumar/types/time_series.h"

namespace vellumar::store {

namespace {

TimeSeriesError refuse(std::string text) { return TimeSeriesError::invalid_parameter(std::move(text)); }

// The same rule as is_zero_interval: zero months, or zero seconds and nanoseconds.
bool is_zero(const Period& p) { return p.is_months() ? p.month_count() == 0 : p.seconds() == 0 && p.subsec_nanos() == 0; }

// Whether `interval` is longer than `horizon`; periods of different kinds are not compared.
bool longer(const Period& interval, const Period& horizon) {
  // A month period and a fixed period cannot be ordered, so such a pair passes here and is left to
  // the divisibility check in derive_one.
  if (interval.kind() != horizon.kind()) return false;
  if (interval.is_months()) return interval.month_count() > horizon.month_count();
  // Fixed periods compare by whole milliseconds, so differences below a millisecond are not seen.
  return interval.whole_millis() > horizon.whole_millis();
}

Result<GridPlan> derive_one(const StaticConsistency& grid, const Period& horizon, const Period& interval) {
  const Period& r = grid.resolution;
  const std::string rt = r.to_iso8601(), ht = horizon.to_iso8601(), it = interval.to_iso8601();
  const uint64_t l = grid.length;
  // h is the horizon in resolution steps, e.g. P1D at PT1H gives 24. A horizon that is not a whole
  // number of steps is refused.
  TextResult<uint64_t> steps = time_series::compute_h(horizon, r);
  if (!steps.ok()) return refuse("horizon " + ht + " is not evenly divisible by resolution " + rt);
  const uint64_t h = *steps;
  if (l < h) {
    return refuse("horizon " + ht + " (" + std::to_string(h) + " steps) exceeds the SingleTimeSeries length (" +
                  std::to_string(l) + ") at resolution " + rt);
  }
  if (longer(interval, horizon)) {
    return refuse("interval " + it + " is longer than the horizon " + ht + ", which would leave gaps between windows");
  }
  // With a zero interval, count stays 1 and stride 0. The one window must then span the whole
  // series, so l must equal h.
  uint64_t count = 1, stride = 0;
  if (is_zero(interval)) {
    if (l != h) {
      return refuse("a zero interval derives a single window covering the whole series, but horizon " + ht + " (" +
                    std::to_string(h) + " steps) does not span the SingleTimeSeries length (" + std::to_string(l) +
                    ") at resolution " + rt);
    }
  } else {
    // stride is the interval in resolution steps. count is how many h-step windows fit when
    // stepping by stride, e.g. l = 48, h = 24 and PT6H at PT1H give stride 6 and count (48 − 24) /
    // 6 + 1 = 5. l ≥ h was checked above, so l − h cannot wrap.
    Result<uint64_t> s = r.divide_into(interval);
    if (!s.ok()) return refuse("interval " + it + " must be zero or a positive integer multiple of resolution " + rt);
    stride = *s;
    count = (l - h) / stride + 1;
  }
  // Only month resolutions can clamp. Window k starts at source index k·stride and must regenerate
  // its h source points when anchored at its own start; the first window that cannot is refused.
  if (r.is_months()) {
    for (uint64_t k = 0; k < count; ++k) {
      if (r.sub_grid_is_anchorable(grid.initial_timestamp, k * stride, h)) continue;
      return refuse("cannot derive DeterministicSingleTimeSeries at resolution " + rt + ": the source grid steps from " +
                    grid.initial_timestamp.display() +
                    ", whose day of month is clamped by shorter months, so window " + std::to_string(k) +
                    " could not describe the source's own timestamps -- it would carry their values under different "
                    "dates. Anchor the series on a day every month has, or store its instants explicitly with "
                    "NonSequentialTimeSeries.");
    }
  }
  return GridPlan{interval, count};
}

}  // namespace

Result<std::optional<TransformPlan>> TransformPlan::derive(const std::vector<StaticConsistency>& grids,
                                                           const Period& horizon, const Period& interval) {
  // No grids is not an error: there is simply no plan.
  if (grids.empty()) return std::optional<TransformPlan>();
  TransformPlan plan{horizon, {}};
  for (const StaticConsistency& grid : grids) {
    VELLUMAR_ASSIGN_OR_RETURN(GridPlan one, derive_one(grid, horizon, interval));
    // Plans are keyed by resolution, so a later grid with the same resolution replaces an earlier
    // entry.
    plan.plans[grid.resolution] = one;
  }
  return std::optional<TransformPlan>(std::move(plan));
}

Result<GridPlan> TransformPlan::for_resolution(const Period& resolution) const {
  auto it = plans.find(resolution);
  if (it == plans.end()) {
    return TimeSeriesError::integrity("no static grid was derived for resolution " + resolution.to_iso8601());
  }
  return it->second;
}

}  // namespace vellumar::store
