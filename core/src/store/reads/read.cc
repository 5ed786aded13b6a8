// Reading series by id: one, many in request order (with a bulk path for whole single series),
// many clipped to a range, and the catalogue rows of many ids.
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "store/engine.h"
#include "store/log_target.h"
#include "store/reads/materialize.h"
#include "vellumar/log/log.h"
#include "vellumar/text.h"

namespace vellumar::store {
namespace {

// A row without a time reference counts as recording instants.
bool is_zoneless(const TimeSeriesMetadata& row) { return row.time_reference && row.time_reference->is_zoneless(); }

// Refuses a selection that mixes zoneless series with series that record instants.
Status require_one_spelling(const std::vector<TimeSeriesMetadata>& rows, const char* operation) {
  // Keeps the first row of each kind, only to name both in the message. An empty selection, or one
  // of a single kind, passes.
  const TimeSeriesMetadata* zoneless = nullptr;
  const TimeSeriesMetadata* zoned = nullptr;
  for (const auto& r : rows) {
    if (is_zoneless(r)) {
      if (zoneless == nullptr) zoneless = &r;
    } else if (zoned == nullptr) {
      zoned = &r;
    }
  }
  if (zoneless == nullptr || zoned == nullptr) return {};
  return TimeSeriesError::invalid_parameter(
      std::string(operation) +
      ": the selection mixes zoneless series with series that record instants, and the two cannot share one time "
      "bound. " +
      quoted_text(zoneless->name) + " on owner " + std::to_string(zoneless->owner_id) + " is zoneless; " +
      quoted_text(zoned->name) + " on owner " + std::to_string(zoned->owner_id) +
      " is not. Split the call, or narrow it with ListFilter::zoneless.");
}

// Descriptors are attached only to a successful read. An error passes through unchanged.
Result<TimeSeriesData> with_descriptors(Result<TimeSeriesData> value, const TimeSeriesMetadata& row) {
  if (value.ok()) value->set_descriptors(descriptors_of(row));
  return value;
}

// The rows of `ids` in their order; `axes`, when given, supplies the time axes.
Result<std::vector<TimeSeriesMetadata>> rows_in_order(const metadata::MetadataStore& catalog,
                                                      std::span<const TimeSeriesId> ids,
                                                      const storage::StorageBackend* axes) {
  // The catalogue answer is re-ordered to follow `ids`. Rows without an id are not indexed. If the
  // answer repeats an id, emplace keeps its first row. An id repeated in the request yields one
  // copy per occurrence. Any requested id not found fails the whole call with not_found.
  VELLUMAR_ASSIGN_OR_RETURN(std::vector<TimeSeriesMetadata> found, catalog.list_by_ids(ids, axes));
  std::unordered_map<int64_t, size_t> by_id;
  by_id.reserve(found.size());
  for (size_t i = 0; i < found.size(); ++i) {
    if (found[i].id) by_id.emplace(found[i].id->value, i);
  }
  std::vector<TimeSeriesMetadata> rows;
  rows.reserve(ids.size());
  for (const TimeSeriesId id : ids) {
    const auto it = by_id.find(id.value);
    if (it == by_id.end()) return TimeSeriesError::not_found();
    rows.push_back(found[it->second]);
  }
  return rows;
}

}  // namespace

// Passing the backend lets the catalogue fill in the time axes that materialising needs.
Result<std::vector<TimeSeriesMetadata>> Engine::rows_for_ids(std::span<const TimeSeriesId> ids) const {
  return rows_in_order(metadata_, ids, backend_.get());
}

Result<std::vector<TimeSeriesMetadata>> Engine::list_metadata_by_ids(std::span<const TimeSeriesId> ids) const {
  VELLUMAR_SPAN(span, log::Level::Info, kLogTarget, "list_metadata_by_ids", {"count", ids.size()});
  // A listing never reads time axes.
  return rows_in_order(metadata_, ids, nullptr);
}

namespace {

// Both the owner id and the category must match for a guarded read to proceed.
struct OwnerGuard {
  int64_t owner_id;
  OwnerCategory category;
};

// One row, checked against an optional owner guard, cut to a window.
Result<TimeSeriesData> read_one(const Engine& store, TimeSeriesId id, const std::optional<OwnerGuard>& guard,
                                       const ReadWindow& window) {
  // The row is looked up with the backend supplied for time axes. A guarded read fails with
  // owner_mismatch before any array is read. The window is resolved against this row alone.
  VELLUMAR_ASSIGN_OR_RETURN(std::optional<TimeSeriesMetadata> found,
                            store.metadata().get_by_id(id, &store.backend()));
  if (!found) return TimeSeriesError::not_found();
  const TimeSeriesMetadata& row = *found;
  if (guard && (row.owner_id != guard->owner_id || row.owner_category != guard->category)) {
    return TimeSeriesError::owner_mismatch(id.value, guard->owner_id, guard->category.name(), row.owner_id,
                                           row.owner_category.name());
  }
  VELLUMAR_ASSIGN_OR_RETURN(const std::optional<TimeRange> range, window.resolve(row));
  return with_descriptors(store.materialize_array(row, range), row);
}

}  // namespace

// An unguarded read of any owner's series.
Result<TimeSeriesData> Engine::read_by_id(TimeSeriesId id, const ReadWindow& window) const {
  VELLUMAR_SPAN(span, log::Level::Info, kLogTarget, "read_by_id", {"id", id.value}, {"window", window.debug()});
  return read_one(*this, id, std::nullopt, window);
}

// Fails with owner_mismatch when the stored row belongs to a different owner id or category.
Result<TimeSeriesData> Engine::read_by_id_for_owner(TimeSeriesId id, int64_t owner_id, OwnerCategory category,
                                                    const ReadWindow& window) const {
  VELLUMAR_SPAN(span, log::Level::Info, kLogTarget, "read_by_id_for_owner", {"id", id.value}, {"owner", owner_id},
                {"window", window.debug()});
  return read_one(*this, id, OwnerGuard{owner_id, category}, window);
}

// Returns values in the order of `ids`. A windowed read materialises each row separately. A whole
// read batches the SingleTimeSeries arrays.
Result<std::vector<TimeSeriesData>> Engine::read_by_ids(std::span<const TimeSeriesId> ids,
                                                        const ReadWindow& window) const {
  VELLUMAR_SPAN(span, log::Level::Info, kLogTarget, "read_by_ids", {"window", window.debug()}, {"count", ids.size()});
  VELLUMAR_ASSIGN_OR_RETURN(const std::vector<TimeSeriesMetadata> rows, rows_for_ids(ids));
  std::vector<TimeSeriesData> out;
  out.reserve(rows.size());

  if (!window.empty()) {
    // The mixed-spelling check applies only when the window has a start, so one bound can be
    // shared across the selection.
    if (window.start) VELLUMAR_RETURN_IF_ERROR(require_one_spelling(rows, "read_by_ids"));
    for (const auto& row : rows) {
      VELLUMAR_ASSIGN_OR_RETURN(const std::optional<TimeRange> range, window.resolve(row));
      VELLUMAR_ASSIGN_OR_RETURN(TimeSeriesData value, with_descriptors(materialize_array(row, range), row));
      out.push_back(std::move(value));
    }
    return out;
  }

  // Whole series: the arrays of every SingleTimeSeries in one backend call (pending ones from
  // the write buffer), the other kinds one by one.
  std::vector<ContentHash> hashes;
  // hashes and dtypes hold one entry per SingleTimeSeries row, in row order.
  std::vector<Dtype> dtypes;
  for (const auto& row : rows) {
    if (row.time_series_type != TimeSeriesType::SingleTimeSeries) continue;
    hashes.push_back(ContentHash{row.data_hash});
    dtypes.push_back(storage_dtype(row));
  }
  std::vector<TypedArray> arrays;
  bool any_pending = false;
  if (!write_buffer_.empty()) {
    for (const auto& h : hashes) any_pending = any_pending || write_buffer_.get(h) != nullptr;
  }
  // When any array is pending, only the others go to the backend. Otherwise one call fetches them
  // all.
  if (any_pending) {
    std::vector<ContentHash> stored_hashes;
    std::vector<Dtype> stored_dtypes;
    for (size_t i = 0; i < hashes.size(); ++i) {
      if (write_buffer_.get(hashes[i]) != nullptr) continue;
      stored_hashes.push_back(hashes[i]);
      stored_dtypes.push_back(dtypes[i]);
    }
    // `stored` follows the order of the non-pending hashes. The walk below therefore takes them in
    // turn with `next`, slotting pending copies in between.
    VELLUMAR_ASSIGN_OR_RETURN(std::vector<TypedArray> stored, backend_->read_arrays(stored_hashes, stored_dtypes));
    size_t next = 0;
    arrays.reserve(hashes.size());
    for (size_t i = 0; i < hashes.size(); ++i) {
      if (const TypedArray* pending = write_buffer_.get(hashes[i])) {
        VELLUMAR_RETURN_IF_ERROR(storage::check_dtype(hashes[i], pending->dtype, dtypes[i]));
        arrays.push_back(*pending);
      } else {
        // The backend answer is not assumed to be complete. A short answer is an integrity fault
        // rather than an out-of-range read.
        if (next >= stored.size()) {
          return TimeSeriesError::integrity("read_arrays: fewer arrays returned than hashes asked for");
        }
        arrays.push_back(std::move(stored[next++]));
      }
    }
  } else if (!hashes.empty()) {
    VELLUMAR_ASSIGN_OR_RETURN(arrays, backend_->read_arrays(hashes, dtypes));
  }

  // `arrays` lines up with the SingleTimeSeries rows in order. Other kinds are read one by one in
  // their place, so the output keeps request order.
  size_t next = 0;
  for (const auto& row : rows) {
    if (row.time_series_type != TimeSeriesType::SingleTimeSeries) {
      VELLUMAR_ASSIGN_OR_RETURN(TimeSeriesData value, with_descriptors(materialize_array(row, std::nullopt), row));
      out.push_back(std::move(value));
      continue;
    }
    if (next >= arrays.size()) {
      return TimeSeriesError::integrity("bulk_read: fewer arrays returned than SingleTimeSeries rows");
    }
    const char* kind = "SingleTimeSeries";
    // Mirrors the whole-series path of materialize_array, using the array already fetched.
    VELLUMAR_ASSIGN_OR_RETURN(const Instant initial, required(row.initial_timestamp, kind, "initial_timestamp"));
    VELLUMAR_ASSIGN_OR_RETURN(const Period resolution, required(row.resolution, kind, "resolution"));
    VELLUMAR_ASSIGN_OR_RETURN(const uint64_t length, required(row.length, kind, "length"));
    VELLUMAR_RETURN_IF_ERROR(check_stored_shape(row, length, arrays[next].shape));
    SingleTimeSeries s = SingleTimeSeries::create(initial, resolution, std::move(arrays[next++]), row.name);
    s.length = length;
    TimeSeriesData value(std::move(s));
    value.set_descriptors(descriptors_of(row));
    out.push_back(std::move(value));
  }
  return out;
}

// The range always carries bounds, so the selection must not mix zoneless and zoned series. Each
// row is cut to the same range.
Result<std::vector<TimeSeriesData>> Engine::read_by_ids_range(std::span<const TimeSeriesId> ids,
                                                              const TimeRange& range) const {
  VELLUMAR_ASSIGN_OR_RETURN(const std::vector<TimeSeriesMetadata> rows, rows_for_ids(ids));
  VELLUMAR_RETURN_IF_ERROR(require_one_spelling(rows, "read_by_ids_range"));
  std::vector<TimeSeriesData> out;
  out.reserve(rows.size());
  for (const auto& row : rows) {
    VELLUMAR_ASSIGN_OR_RETURN(TimeSeriesData value, with_descriptors(materialize_array(row, range), row));
    out.push_back(std::move(value));
  }
  return out;
}

}  // namespace vellumar::store
