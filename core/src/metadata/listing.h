// The reading side of catalogue rows: the row mappers that turn result rows of
// time_series_associations and feature_sets back into values, the listing result with the
// time-axis hashes it met, and the in-memory feature-subset test. The listing operations are
// MetadataStore::list and friends (metadata_store.h).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "metadata/sqlite.h"
#include "vellumar/error.h"
#include "vellumar/hash.h"
#include "vellumar/timestamps.h"
#include "vellumar/types/metadata.h"

namespace vellumar::metadata {

// One parsed row before its feature map and time axis are attached: `record` has every field
// but `features` and `timestamps`, which stay empty and absent.
struct MetaRow {
  TimeSeriesMetadata record;
  std::optional<ContentHash> timestamps_hash;
};

// A listed record together with its row's timestamps hash and, when it has one, that hash's
// place in `Listing::timestamps_hashes`.
struct ListedRow {
  TimeSeriesMetadata record;
  std::optional<ContentHash> timestamps_hash;
  size_t axis = 0;
};

// The result of MetadataStore::list_inner: the accepted rows in query order, and the distinct
// timestamps hashes among them in order of first appearance.
struct Listing {
  std::vector<ListedRow> rows;
  std::vector<ContentHash> timestamps_hashes;
};

// The columns of the row query, in the order `parse_meta_row` reads them (features_hash
// first, id last).
inline constexpr std::string_view kMetaRowColumns =
    "features_hash, owner_id, owner_type, owner_category, time_series_type, name, "
    "data_hash, initial_timestamp, resolution, length, horizon, interval, count, "
    "timestamps_hash, units, quantity_kind, unit_system, time_reference, component_field, "
    "percentiles_json, element_type, element_shape, application_data, id";

// Maps one row of the row query: (features hash, row). A value of the wrong storage class or
// one that does not convert fails with the SQLite error that names its column index.
Result<std::pair<ContentHash, MetaRow>> parse_meta_row(const Statement& row);

// Maps one row of "SELECT features_hash, key, value_kind, value_int, value_float, value_bool,
// value_str FROM feature_sets ...": (key, value).
Result<std::pair<std::string, FeatureValue>> parse_feature_row(const Statement& row);
// The element shape of a row from its element_shape text (a JSON array of non-negative
// integers); a conversion error naming that column otherwise.
Result<std::vector<size_t>> parse_element_shape(const std::string& text);

// RFC 3339 text with any offset to the UTC instant; nothing stays nothing. A text that does not
// parse fails with IntegrityError "bad timestamp: {}".
Result<std::optional<Instant>> parse_opt_rfc3339(const std::optional<std::string>& text);

// The period that column `column` ("resolution", "horizon" or "interval") of a row holds, for
// the queries that read period columns without their rows: IntegrityError "bad period '{}' in
// catalog: {}" when the text does not parse, or holds what no row of any kind may hold there
// (time_series::validate_period_column).
Result<Period> stored_period(std::string_view column, const std::string& text);

// What is wrong with the periods of row `r` (see time_series::validate_periods), naming the row;
// nothing when they are periods an add or an import writes.
std::optional<std::string> period_damage(const TimeSeriesMetadata& r);

// Whether every entry of `wanted` occurs in `row` with a value of the same kind that is equal
// (floats by bit pattern, every NaN equal to every other NaN, so 0.0 and -0.0 differ).
bool features_contain(const FeatureSet& row, const FeatureSet& wanted);

}  // namespace vellumar::metadata
