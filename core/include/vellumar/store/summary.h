// The records of the store's grouped summaries and counts: one row per group of static series
// or of forecasts, the forecast parameters of a store, and the two count records.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "vellumar/timestamps.h"
#include "vellumar/types/id.h"
#include "vellumar/types/period.h"
#include "vellumar/types/time_series_type.h"

namespace vellumar::store {

// One group of static series rows that agree in every field below but the count.
struct StaticSummaryRow {
  std::string owner_type;
  OwnerCategory owner_category;
  TimeSeriesType time_series_type;
  std::string name;
  std::optional<Instant> initial_timestamp;
  std::optional<Period> resolution;
  std::optional<int64_t> length;  // as stored
  int64_t association_count = 0;  // rows in the group

  bool operator==(const StaticSummaryRow&) const = default;
};

// One group of forecast rows.
struct ForecastSummaryRow {
  std::string owner_type;
  OwnerCategory owner_category;
  TimeSeriesType time_series_type;
  std::string name;
  std::optional<Instant> initial_timestamp;
  std::optional<Period> resolution;
  std::optional<Period> horizon;
  std::optional<Period> interval;
  std::optional<int64_t> count;  // stored window count
  int64_t association_count = 0;

  bool operator==(const ForecastSummaryRow&) const = default;
};

// The window timeline of the store's first matching forecast; all absent when there is none.
struct ForecastParameters {
  std::optional<uint64_t> count;
  std::optional<Period> horizon;
  std::optional<Period> interval;
  std::optional<Period> resolution;
  std::optional<Instant> initial_timestamp;

  bool operator==(const ForecastParameters&) const = default;
};

struct TimeSeriesCounts {
  // Distinct (owner id, owner category) pairs over all rows.
  uint64_t components_with_time_series = 0;
  uint64_t static_time_series = 0;  // rows of the static kinds
  uint64_t forecasts = 0;           // rows of the forecast kinds

  bool operator==(const TimeSeriesCounts&) const = default;
};

struct DetailedTimeSeriesCounts {
  uint64_t components_with_time_series = 0;               // distinct Component owner ids
  uint64_t supplemental_attributes_with_time_series = 0;  // distinct SupplementalAttribute owner ids
  uint64_t static_time_series_count = 0;                  // distinct arrays of static rows
  uint64_t forecast_count = 0;                            // distinct arrays of forecast rows

  bool operator==(const DetailedTimeSeriesCounts&) const = default;
};

}  // namespace vellumar::store
