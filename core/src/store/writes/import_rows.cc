// Importing catalogue rows whose arrays and time axes the store already holds (they arrive with
// the array file): every row is checked against the backend first, then all are inserted under
// one savepoint, views after the series they rest on.
#include <optional>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "metadata/queries.h"
#include "store/writes/add.h"
#include "store/engine.h"
#include "vellumar/text.h"

namespace vellumar::store {

namespace {

// Wraps text as an invalid-parameter error; every refusal in an import is reported this way.
TimeSeriesError refuse(std::string text) { return TimeSeriesError::invalid_parameter(std::move(text)); }

// Formats a row for messages, e.g. 'load' (owner 7).
std::string who(const TimeSeriesMetadata& row) {
  return "'" + row.name + "' (owner " + std::to_string(row.owner_id) + ")";
}

// Rows of these two types must name an explicit time axis.
bool is_irregular(TimeSeriesType type) {
  return type == TimeSeriesType::NonSequentialTimeSeries || type == TimeSeriesType::PersistentTimeSeries;
}

}  // namespace

// Validates every row before the savepoint opens, so a bad row fails the call before any insert.
// On success it returns the number of rows given, all of which were inserted.
Result<uint64_t> Engine::import_association_rows(std::vector<TimeSeriesMetadata> rows) {
  if (read_only_) return TimeSeriesError::read_only_store();

  // The set is filled on the first irregular row only, so a document without irregular series
  // never lists the backend's time axes. Later rows reuse the same set.
  std::optional<std::unordered_set<ContentHash>> held_axes;
  for (const TimeSeriesMetadata& row : rows) {
    const std::string kind = row.time_series_type.name();
    if (is_irregular(row.time_series_type)) {
      if (!row.timestamps) {
        return refuse("cannot import " + kind + " " + who(row) +
                      ": the row names no time axis, and one cannot be inferred from the values — two irregular "
                      "series with identical values on different axes share one content-addressed array. A "
                      "document supplies the axis as `timestamps_uri`");
      }
      // A declared length must equal the size of the named axis; length 24 with 23 timestamps is
      // refused.
      if (row.length && *row.length != row.timestamps->size()) {
        return refuse("cannot import " + kind + " " + who(row) + ": it declares length " + std::to_string(*row.length) +
                      " but names a time axis of " + std::to_string(row.timestamps->size()) + " timestamps");
      }
      if (!held_axes) {
        VELLUMAR_ASSIGN_OR_RETURN(std::vector<ContentHash> axes, backend_->timestamp_hashes());
        held_axes.emplace(axes.begin(), axes.end());
      }
      const ContentHash axis = timestamps_hash(*row.timestamps);
      if (!held_axes->count(axis)) {
        return refuse("cannot import " + kind + " " + who(row) + ": it names time axis " + hash_hex(axis) +
                      ", which this store does not hold — the axis arrives with the artifact, like the arrays");
      }
    }
    const ContentHash data{row.data_hash};
    VELLUMAR_ASSIGN_OR_RETURN(bool held, holds_array(data));
    if (!held) {
      return refuse("cannot import " + who(row) + ": it names array " + hash_hex(data) +
                    ", which this store does not hold. An import writes rows only — the arrays arrive with the "
                    "artifact — so the row would be a dangling reference");
    }
    if (row.length) {
      // The expected shape is the length followed by the element shape. Length 24 with
      // element_shape {3} must match an array held as {24, 3}. Rows without a length skip this
      // check.
      std::vector<size_t> declared{static_cast<size_t>(*row.length)};
      declared.insert(declared.end(), row.element_shape.begin(), row.element_shape.end());
      VELLUMAR_ASSIGN_OR_RETURN(const std::vector<size_t> shape, array_shape(data));
      if (shape != declared) {
        return refuse("cannot import " + who(row) + ": it declares shape " + shape_text(declared) + " for array " +
                      hash_hex(data) + ", which this store holds with shape " + shape_text(shape));
      }
    }
  }

  // Explicit ids are all or nothing; if 2 of 5 rows carry one, the import is refused.
  size_t with_id = 0;
  for (const TimeSeriesMetadata& row : rows) with_id += row.id ? 1 : 0;
  if (with_id != 0 && with_id != rows.size()) {
    return refuse(std::to_string(with_id) + " of " + std::to_string(rows.size()) +
                  " rows carry an association_id and the rest do not; a document either supplies one for every row "
                  "or for none");
  }
  // The pointers into rows stay valid because rows is not modified afterwards. Views are kept
  // apart so they are inserted after every series they may rest on.
  std::vector<const TimeSeriesMetadata*> series, views;
  for (const TimeSeriesMetadata& row : rows) {
    (row.time_series_type == TimeSeriesType::DeterministicSingleTimeSeries ? views : series).push_back(&row);
  }

  VELLUMAR_RETURN_IF_ERROR(check_not_stale());
  VELLUMAR_ASSIGN_OR_RETURN(metadata::Savepoint sp, metadata_.savepoint());
  if (with_id != 0) {
    for (const TimeSeriesMetadata& row : rows) {
      if (row.id->value < 1) {
        return refuse("association id " + std::to_string(row.id->value) +
                      " is not a valid explicit id; ids are positive integers");
      }
    }
    // sqlite_sequence holds the table's AUTOINCREMENT high-water mark. With no entry yet,
    // value_or(0) makes any positive id acceptable.
    const metadata::SqlValue params[] = {std::string("time_series_associations")};
    VELLUMAR_ASSIGN_OR_RETURN(std::optional<int64_t> seq,
                              sp.connection().query_int64("SELECT seq FROM sqlite_sequence WHERE name = ?1", params));
    const int64_t high_water = seq.value_or(0);
    for (const TimeSeriesMetadata& row : rows) {
      // An explicit id must lie above every id the table has handed out; with seq 40, an id of 40
      // is refused and 41 is accepted.
      if (row.id->value <= high_water) return TimeSeriesError::duplicate_association_id(row.id->value);
    }
  }

  metadata::SharedSetCache cache;
  for (const TimeSeriesMetadata* row : series) {
    VELLUMAR_RETURN_IF_ERROR(check_forecast_family_free(metadata_, *row, "add"));
    VELLUMAR_RETURN_IF_ERROR(metadata_.insert_batched(*row, cache));
  }
  for (const TimeSeriesMetadata* row : views) {
    // A true result from forecast_family_conflict for SingleTimeSeries, with the view's owner,
    // category, name, resolution and features, is taken as the view being backed. Series from this
    // document count, because they were inserted first in the same savepoint.
    VELLUMAR_ASSIGN_OR_RETURN(bool backed, metadata::forecast_family_conflict(
                                               metadata_, row->owner_id, row->owner_category, row->name,
                                               row->resolution, features_hash(row->features),
                                               TimeSeriesType::SingleTimeSeries));
    if (!backed) {
      return refuse("cannot import DeterministicSingleTimeSeries " + who(*row) +
                    ": it is a view of a SingleTimeSeries that is neither in this document nor already stored");
    }
    VELLUMAR_RETURN_IF_ERROR(check_forecast_family_free(metadata_, *row, "add"));
    VELLUMAR_RETURN_IF_ERROR(metadata_.insert_batched(*row, cache));
  }
  VELLUMAR_RETURN_IF_ERROR(sp.commit());
  // The returned count is the number of rows in the document, since every one was inserted.
  return static_cast<uint64_t>(rows.size());
}

}  // namespace vellumar::store
