// ListFilter: the store engine's filter over series rows, built by the Python layer from the
// keyword arguments of its listing and reading calls. The catalogue turns it into its own
// MetadataFilter (metadata/filter.h).
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "vellumar/timestamps.h"
#include "vellumar/types/id.h"
#include "vellumar/types/metadata.h"
#include "vellumar/types/period.h"
#include "vellumar/types/time_series_type.h"

namespace vellumar::store {

// A row matches when every field that is set holds for it; an empty filter matches every row.
struct ListFilter {
  std::optional<int64_t> owner_id{};
  std::optional<OwnerCategory> owner_category{};
  std::optional<std::string> owner_type{};
  // Matched as a family: Deterministic also finds DeterministicSingleTimeSeries rows.
  std::optional<TimeSeriesType> time_series_type{};
  std::optional<std::string> name{};
  // An SQLite GLOB pattern (case-sensitive; *, ? and bracket classes).
  std::optional<std::string> name_glob{};
  std::optional<std::string> component_field{};
  // true: only zoneless rows; false: every row that is not zoneless, including rows without a
  // time reference.
  std::optional<bool> zoneless{};
  std::optional<Period> resolution{};
  std::optional<Period> interval{};
  std::optional<Instant> initial_timestamp{};
  std::optional<uint64_t> length{};
  std::optional<FeatureSet> features{};
  // true: the row's feature set must be exactly `features` (no features when absent);
  // false: the row's features must contain every entry of `features`.
  bool features_exact = false;

  bool operator==(const ListFilter&) const = default;
};

}  // namespace vellumar::store
