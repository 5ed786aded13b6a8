// The forecast views derived from the grids of a store's single series: the TransformPlan that
// fits a horizon and an interval to each StaticConsistency grid.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <vector>

#include "vellumar/error.h"
#include "vellumar/store/static_consistency.h"
#include "vellumar/timestamps.h"
#include "vellumar/types/period.h"

namespace vellumar::store {

// The windows derived for one resolution: the requested interval and how many windows fit.
struct GridPlan {
  Period interval;
  uint64_t count = 0;

  bool operator==(const GridPlan&) const = default;
};

// A horizon and the windows it gives on each grid.
struct TransformPlan {
  Period horizon;
  std::map<Period, GridPlan> plans;

  // Fits `horizon` and `interval` to every grid; the first grid that does not take them is
  // refused with InvalidParameter. Nothing when `grids` is empty.
  static Result<std::optional<TransformPlan>> derive(const std::vector<StaticConsistency>& grids,
                                                     const Period& horizon, const Period& interval);
  // The plan of one resolution; IntegrityError "no static grid was derived for resolution {}".
  Result<GridPlan> for_resolution(const Period& resolution) const;
};

}  // namespace vellumar::store
