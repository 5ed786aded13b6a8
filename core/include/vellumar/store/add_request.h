// AddRequest: one series to add to a store: its owner, its value and its features.
#pragma once

#include <cstdint>
#include <string>

#include "vellumar/types/id.h"
#include "vellumar/types/metadata.h"
#include "vellumar/types/time_series.h"
#include "vellumar/types/time_series_type.h"

namespace vellumar::store {

// One series to add. The request owns its value and features; adding consumes it.
struct AddRequest {
  int64_t owner_id = 0;
  std::string owner_type;
  OwnerCategory owner_category;
  TimeSeriesData series;
  FeatureSet features;

  // The request with `features` in place of its old feature map.
  AddRequest with_features(FeatureSet features) &&;
};

}  // namespace vellumar::store
