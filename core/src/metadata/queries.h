// The records of the catalogue's narrower questions (identities of forecast families, timeline
// rows, referenced time axes, removed rows) and the free-standing probes over a catalogue. The
// questions themselves are MetadataStore members (metadata_store.h).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "vellumar/error.h"
#include "vellumar/hash.h"
#include "vellumar/metadata/period_column.h"
#include "vellumar/timestamps.h"
#include "vellumar/types/id.h"
#include "vellumar/types/metadata.h"
#include "vellumar/types/period.h"
#include "vellumar/types/time_series_type.h"

namespace vellumar::metadata {

class MetadataStore;

// "resolution" or "interval".
std::string_view period_column_name(PeriodColumn column);

// The identity of one row of a forecast kind, less its kind.
struct AssociationIdentity {
  int64_t owner_id = 0;
  OwnerCategory owner_category;
  std::string name;
  std::optional<Period> resolution;
  std::optional<Period> interval;
  ContentHash features_hash;

  bool operator==(const AssociationIdentity&) const = default;
};

// A forecast family: an AssociationIdentity without its interval (a Deterministic and a
// DeterministicSingleTimeSeries of one family exclude each other whatever their intervals).
struct SeriesFamily {
  int64_t owner_id = 0;
  OwnerCategory owner_category;
  std::string name;
  std::optional<Period> resolution;
  ContentHash features_hash;

  static SeriesFamily of(const AssociationIdentity& id) {
    return SeriesFamily{id.owner_id, id.owner_category, id.name, id.resolution, id.features_hash};
  }

  bool operator==(const SeriesFamily&) const = default;
};

// The facts of a row the store engine removes, for the forecast-family probe on its array.
struct DeletedRow {
  ContentHash data_hash;
  TimeSeriesType time_series_type;
  int64_t owner_id = 0;
  OwnerCategory owner_category;
  std::string name;
  std::optional<Period> resolution;
  ContentHash features_hash;

  bool operator==(const DeletedRow&) const = default;
};

// Rows of series with explicit time axes, each with the number of its axis, and the axes.
struct TimelineRows {
  std::vector<std::pair<TimeSeriesMetadata, size_t>> rows;
  std::vector<std::vector<Instant>> axes;
};

// Rows of series with explicit time axes (without the axes), and their distinct axis hashes
// in order of first appearance.
struct TimelineCohorts {
  std::vector<TimeSeriesMetadata> rows;
  std::vector<ContentHash> timestamps_hashes;
};

// The time axes the rows reference, and a text for each malformed stored hash.
struct ReferencedTimestampHashes {
  std::unordered_set<ContentHash> hashes;
  std::vector<std::string> problems;
};

// The rows whose data hashes `collect_data_hashes` reads: every row, or one owner's rows.
struct DataHashScope {
  std::optional<std::pair<int64_t, OwnerCategory>> owner;

  static DataHashScope all() { return {}; }
  static DataHashScope of_owner(int64_t owner_id, OwnerCategory category) {
    return DataHashScope{std::make_pair(owner_id, category)};
  }
};

// Whether a row of `type` exists for the same series (owner, name, resolution, features),
// whatever its interval: a Deterministic and a DeterministicSingleTimeSeries of one series
// exclude each other. An absent resolution matches only rows without one.
Result<bool> forecast_family_conflict(const MetadataStore& store, int64_t owner_id, OwnerCategory category,
                                      std::string_view name, const std::optional<Period>& resolution,
                                      const ContentHash& features_hash, TimeSeriesType type);

// The same probe restricted to rows that still use the removed row's array.
Result<bool> forecast_family_conflict_on_array(const MetadataStore& store, const DeletedRow& row,
                                               TimeSeriesType type);

// The data hashes of the rows in `scope`, one per row in row order, as stored (no length
// check), read before those rows are deleted.
Result<std::vector<std::vector<uint8_t>>> collect_data_hashes(const MetadataStore& store, const DataHashScope& scope);

// The distinct time axes one owner's rows stand on, read before those rows are deleted. A value
// that is no 32-byte hash is left out (the integrity check reports it, and compaction refuses it).
Result<std::vector<ContentHash>> owner_timestamps_hashes(const MetadataStore& store, int64_t owner_id,
                                                         OwnerCategory category);

}  // namespace vellumar::metadata

template <>
struct std::hash<vellumar::metadata::SeriesFamily> {
  size_t operator()(const vellumar::metadata::SeriesFamily& f) const noexcept {
    size_t h = std::hash<int64_t>()(f.owner_id);
    h = h * 31 + std::hash<vellumar::OwnerCategory>()(f.owner_category);
    h = h * 31 + std::hash<std::string>()(f.name);
    h = h * 31 + (f.resolution ? std::hash<vellumar::Period>()(*f.resolution) : 0);
    return h * 31 + std::hash<vellumar::ContentHash>()(f.features_hash);
  }
};
