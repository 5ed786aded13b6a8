// Rebuilding series values from catalogue rows: whole, or cut to a time range.
#include "store/reads/materialize.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "store/engine.h"
#include "store/reads/forecast_window.h"
#include "store/log_target.h"
#include "vellumar/allocation.h"
#include "vellumar/log/log.h"
#include "vellumar/text.h"

namespace vellumar::store {
namespace {

// Shorthand for the caller-side errors of materialize_array, such as a reversed range or a
// non-positive resolution. Faults in stored data use TimeSeriesError::integrity instead.
TimeSeriesError invalid(std::string text) { return TimeSeriesError::invalid_parameter(std::move(text)); }

// The row count of a stored array. An empty shape counts as zero rows, so it fails the length
// check in check_stored_shape rather than indexing past the vector.
size_t first_axis(const std::vector<size_t>& shape) { return shape.empty() ? 0 : shape[0]; }

// The number of instants earlier than t in a sorted list.
size_t count_before(const std::vector<Instant>& ts, Instant t) {
  // lower_bound needs `ts` sorted ascending. For ts {10, 20, 30}: t = 20 gives 1, t = 25 gives 2,
  // t = 5 gives 0 and t = 40 gives 3.
  return static_cast<size_t>(std::lower_bound(ts.begin(), ts.end(), t) - ts.begin());
}

}  // namespace

// Two checks in order: the first axis against the row's length, then the remaining axes against
// the row's element shape. With length 4 and element shape {3}, stored {4, 3} passes, stored {5,
// 3} fails on length, and stored {4} fails on elements, which are reported as {}.
Status check_stored_shape(const TimeSeriesMetadata& row, uint64_t length, const std::vector<size_t>& stored_shape) {
  const size_t stored = first_axis(stored_shape);
  if (stored != length) {
    return TimeSeriesError::integrity("series " + quoted_text(row.name) + " on owner " + std::to_string(row.owner_id) +
                                      ": the catalog row gives length " + std::to_string(length) +
                                      " but its stored array holds " + std::to_string(stored) + " rows");
  }
  // A scalar array has one axis; the row's element shape is the rest of the array's shape.
  const bool same_elements = stored_shape.size() == row.element_shape.size() + 1 &&
                             std::equal(row.element_shape.begin(), row.element_shape.end(), stored_shape.begin() + 1);
  if (same_elements) return {};
  // The stored shape without its first axis, used only in the message. The min keeps begin() + 1
  // from passing end() when the shape is empty.
  std::vector<size_t> elements(stored_shape.begin() + std::min<size_t>(1, stored_shape.size()), stored_shape.end());
  return TimeSeriesError::integrity("series " + quoted_text(row.name) + " on owner " + std::to_string(row.owner_id) +
                                    ": the catalog row gives element shape " + shape_text(row.element_shape) +
                                    " but its stored array has shape " + shape_text(stored_shape) +
                                    ", whose elements are " + shape_text(elements));
}

namespace {

// Both directions between a row and a series' descriptors: `Into` receives what `From` holds.
template <typename Into, typename From>
void copy_descriptors(Into& into, const From& from) {
  // Each of these seven members must exist with an assignable type on both SeriesDescriptors and
  // TimeSeriesMetadata. A descriptor not listed here is carried by neither descriptors_of nor
  // put_descriptors.
  into.units = from.units;
  into.quantity_kind = from.quantity_kind;
  into.unit_system = from.unit_system;
  into.component_field = from.component_field;
  into.application_data = from.application_data;
  into.time_reference = from.time_reference;
  into.element_type = from.element_type;
}

}  // namespace

SeriesDescriptors descriptors_of(const TimeSeriesMetadata& row) {
  SeriesDescriptors d;
  copy_descriptors(d, row);
  return d;
}

void put_descriptors(const SeriesDescriptors& d, TimeSeriesMetadata& row) { copy_descriptors(row, d); }

// An array still in the write buffer is served before the backend is asked. The empty() test skips
// the lookup when nothing is pending. Returning *pending copies the buffered array, so the buffer
// keeps its own.
Result<TypedArray> Engine::get_array(const ContentHash& hash, Dtype dtype) const {
  if (const TypedArray* pending = write_buffer_.empty() ? nullptr : write_buffer_.get(hash)) {
    // A pending array must have the dtype the caller asks for, just as a stored one must.
    VELLUMAR_RETURN_IF_ERROR(storage::check_dtype(hash, pending->dtype, dtype));
    return *pending;
  }
  return backend_->get_array(hash, dtype);
}

// The same start and end go to slice_axis for a pending array and to the backend otherwise, so
// both sources must read the bounds alike.
Result<TypedArray> Engine::get_slice(const ContentHash& hash, Dtype dtype, uint64_t start, uint64_t end) const {
  if (const TypedArray* pending = write_buffer_.empty() ? nullptr : write_buffer_.get(hash)) {
    VELLUMAR_RETURN_IF_ERROR(storage::check_dtype(hash, pending->dtype, dtype));
    return storage::slice_axis(*pending, start, end);
  }
  return backend_->get_slice(hash, dtype, start, end);
}

// Gives the shape alone, so callers can validate a row before reading any data. Pending arrays
// again take precedence.
Result<std::vector<size_t>> Engine::array_shape(const ContentHash& hash) const {
  if (const TypedArray* pending = write_buffer_.empty() ? nullptr : write_buffer_.get(hash)) return pending->shape;
  return backend_->array_shape(hash);
}

// Reads windows lo to hi along count_axis of a forecast array. A request for every window falls
// back to get_array. Otherwise the output keeps the stored shape with count_axis resized: shape
// {24, 10}, count_axis 1, lo 2, hi 5 gives {24, 3}. The bytes come from the pending array or
// straight from the backend into out.data.
Result<TypedArray> Engine::read_forecast_windows(const ContentHash& hash, Dtype dtype, const std::vector<size_t>& shape,
                                                 size_t count_axis, uint64_t lo, uint64_t hi) const {
  // When count_axis is not an axis of the shape, this shortcut is skipped and the output shape is
  // left as stored.
  if (count_axis < shape.size() && lo == 0 && hi == shape[count_axis]) return get_array(hash, dtype);
  TypedArray out;
  out.dtype = dtype;
  out.shape = shape;
  if (count_axis < out.shape.size()) out.shape[count_axis] = hi - lo;
  if (const TypedArray* pending = write_buffer_.empty() ? nullptr : write_buffer_.get(hash)) {
    VELLUMAR_RETURN_IF_ERROR(storage::check_dtype(hash, pending->dtype, dtype));
    VELLUMAR_RETURN_IF_ERROR(storage::write_window_block(*pending, count_axis, lo, hi - lo, out.data));
  } else {
    VELLUMAR_RETURN_IF_ERROR(backend_->read_window_block_into(hash, dtype, count_axis, lo, hi - lo, out.data));
  }
  // Anything check_bytes rejects in the filled buffer is reported as an integrity fault rather
  // than returned.
  if (auto ok = out.check_bytes(); !ok.ok()) return TimeSeriesError::integrity(std::move(ok).error());
  return out;
}

// Rebuilds one catalogue row as a series value, whole when `range` is empty and cut to it
// otherwise. Every case reads the fields its kind requires, failing with "{kind} missing {field}"
// when one is absent.
Result<TimeSeriesData> Engine::materialize_array(const TimeSeriesMetadata& row,
                                                 const std::optional<TimeRange>& range) const {
  VELLUMAR_EVENT(log::Level::Debug, kLogTarget, "metadata loaded", {"ts_type", row.time_series_type.name()});
  // The range is checked against the row's time reference before any array is touched.
  if (range) {
    const std::string label = quoted_text(row.name) + " on owner " + std::to_string(row.owner_id);
    VELLUMAR_RETURN_IF_ERROR(range->check_against(row.time_reference, label));
  }
  const ContentHash hash{row.data_hash};
  const Dtype dtype = storage_dtype(row);
  const TimeSeriesType type = row.time_series_type;

  switch (type) {
    case TimeSeriesType::SingleTimeSeries: {
      const char* kind = "SingleTimeSeries";
      VELLUMAR_ASSIGN_OR_RETURN(const Instant initial, required(row.initial_timestamp, kind, "initial_timestamp"));
      VELLUMAR_ASSIGN_OR_RETURN(const Period resolution, required(row.resolution, kind, "resolution"));
      VELLUMAR_ASSIGN_OR_RETURN(const uint64_t length, required(row.length, kind, "length"));
      // The whole read validates the shape after fetching the data.
      if (!range) {
        VELLUMAR_ASSIGN_OR_RETURN(TypedArray data, get_array(hash, dtype));
        VELLUMAR_RETURN_IF_ERROR(check_stored_shape(row, length, data.shape));
        SingleTimeSeries s = SingleTimeSeries::create(initial, resolution, std::move(data), row.name);
        s.length = length;
        return TimeSeriesData(std::move(s));
      }
      if (range->end < range->start) return invalid("end < start");
      if (!resolution.is_positive()) return invalid("resolution must be positive");
      {
        // The ranged read validates the shape from array_shape first, so a mismatched row fails
        // before any slice is read.
        VELLUMAR_ASSIGN_OR_RETURN(const std::vector<size_t> stored, array_shape(hash));
        VELLUMAR_RETURN_IF_ERROR(check_stored_shape(row, length, stored));
      }
      // Both bounds are clamped: lo ≤ hi ≤ length. If floor_steps gives 30 while length is 24,
      // then lo = hi = 24. A range past the end therefore yields an empty series anchored 24 steps
      // after initial, not an error.
      const uint64_t lo = std::min(length, resolution.floor_steps(initial, range->start));
      const uint64_t hi = std::max(lo, std::min(length, resolution.ceil_steps(initial, range->end)));
      // require_anchorable_slice is checked before any data is read.
      VELLUMAR_RETURN_IF_ERROR(require_anchorable_slice(resolution, initial, lo, hi - lo, row.name, "timestep"));
      VELLUMAR_ASSIGN_OR_RETURN(TypedArray data, get_slice(hash, dtype, lo, hi));
      // The slice starts lo steps after the stored initial timestamp. If that instant overflows,
      // the series cannot be represented.
      const auto first = resolution.add_to(initial, static_cast<int64_t>(lo));
      if (!first) return TimeSeriesError::integrity("sliced initial overflow");
      SingleTimeSeries s = SingleTimeSeries::create(*first, resolution, std::move(data), row.name);
      s.length = hi - lo;
      return TimeSeriesData(std::move(s));
    }

    case TimeSeriesType::NonSequentialTimeSeries:
    case TimeSeriesType::PersistentTimeSeries: {
      const bool persistent = type == TimeSeriesType::PersistentTimeSeries;
      const char* kind = type.name();
      const char* unit = persistent ? "breakpoints" : "timestamps";
      VELLUMAR_ASSIGN_OR_RETURN(const std::vector<Instant> ts, required(row.timestamps, kind, unit));
      VELLUMAR_ASSIGN_OR_RETURN(const uint64_t length, required(row.length, kind, "length"));
      // The timestamps and the array rows run in parallel, so their counts must agree before any
      // index is taken from ts.
      if (ts.size() != length) {
        return TimeSeriesError::integrity(std::string(kind) + " has " + std::to_string(ts.size()) + " " + unit +
                                          " but length " + std::to_string(length));
      }
      size_t lo = 0;
      size_t hi = ts.size();
      if (range) {
        if (range->end < range->start) return invalid("end < start");
        // Non-persistent series, and empty ranges of either kind, start at the first timestamp not
        // earlier than start. A persistent series with a non-empty range instead starts at the
        // breakpoint index_at reports for range start. That breakpoint may lie before start, and
        // it is absent when start precedes every breakpoint.
        if (!persistent || range->start == range->end) {
          lo = count_before(ts, range->start);
        } else {
          const auto at = timestamps::index_at(ts, range->start);
          if (!at) {
            return invalid("PersistentTimeSeries " + quoted_text(row.name) + " on owner " +
                           std::to_string(row.owner_id) + " has no value at the range start " +
                           range->start.display() + ": it is before the first breakpoint " +
                           (ts.empty() ? std::string("<none>") : ts.front().display()) +
                           ", where a step function is undefined");
          }
          lo = *at;
        }
        // The end is exclusive. With ts {10, 20, 30}, range [15, 30) on a non-sequential series
        // gives lo 1 and hi 2, keeping only 20. The max stops hi from falling below lo when the
        // persistent start index lies at or after end's count.
        hi = std::max(lo, count_before(ts, range->end));
      }
      TypedArray data;
      // As in the single-series case, a ranged read checks the shape before slicing, and a whole
      // read checks it after fetching.
      if (range) {
        VELLUMAR_ASSIGN_OR_RETURN(const std::vector<size_t> stored, array_shape(hash));
        VELLUMAR_RETURN_IF_ERROR(check_stored_shape(row, length, stored));
        VELLUMAR_ASSIGN_OR_RETURN(data, get_slice(hash, dtype, lo, hi));
      } else {
        VELLUMAR_ASSIGN_OR_RETURN(data, get_array(hash, dtype));
        VELLUMAR_RETURN_IF_ERROR(check_stored_shape(row, length, data.shape));
      }
      // The timestamps kept are exactly those of the sliced rows.
      std::vector<Instant> kept(ts.begin() + static_cast<ptrdiff_t>(lo), ts.begin() + static_cast<ptrdiff_t>(hi));
      if (persistent) {
        auto s = PersistentTimeSeries::create(std::move(kept), std::move(data), row.name);
        // The row and array passed every earlier check, so a refusal from create is treated as a
        // fault in stored data.
        if (!s.ok()) return TimeSeriesError::integrity(std::move(s).error());
        return TimeSeriesData(std::move(s).value());
      }
      auto s = NonSequentialTimeSeries::create(std::move(kept), std::move(data), row.name);
      if (!s.ok()) return TimeSeriesError::integrity(std::move(s).error());
      return TimeSeriesData(std::move(s).value());
    }

    case TimeSeriesType::Deterministic:
    case TimeSeriesType::Probabilistic:
    case TimeSeriesType::Scenarios:
    case TimeSeriesType::DeterministicSingleTimeSeries: {
      // The stored shape is read first. The forecast kinds check it before fetching any values.
      VELLUMAR_ASSIGN_OR_RETURN(const std::vector<size_t> shape, array_shape(hash));
      const char* kind = type.name();
      VELLUMAR_ASSIGN_OR_RETURN(const Instant initial, required(row.initial_timestamp, kind, "initial_timestamp"));
      VELLUMAR_ASSIGN_OR_RETURN(const Period resolution, required(row.resolution, kind, "resolution"));
      VELLUMAR_ASSIGN_OR_RETURN(const Period horizon, required(row.horizon, kind, "horizon"));
      VELLUMAR_ASSIGN_OR_RETURN(const Period interval, required(row.interval, kind, "interval"));
      VELLUMAR_ASSIGN_OR_RETURN(const uint64_t count, required(row.count, kind, "count"));
      std::vector<double> percentiles;
      if (type == TimeSeriesType::Probabilistic) {
        VELLUMAR_ASSIGN_OR_RETURN(percentiles, required(row.percentiles, "Probabilistic", "percentiles"));
      }
      // h is used below as the number of rows in one window.
      auto h_or = compute_h(horizon, resolution);
      if (!h_or.ok()) return TimeSeriesError::integrity(std::move(h_or).error());
      const uint64_t h = *h_or;

      // This kind stores one continuous series. Each window is a view of h rows, and consecutive
      // windows start `steps` rows apart. steps stays 0 only for a single window with a zero
      // interval.
      if (type == TimeSeriesType::DeterministicSingleTimeSeries) {
        uint64_t steps = 0;
        if (!(count == 1 && is_zero_interval(interval))) {
          auto div = resolution.divide_into(interval);
          if (!div.ok()) {
            return TimeSeriesError::integrity("DeterministicSingleTimeSeries: interval (" + interval.to_iso8601() +
                                              ") is not an integer multiple of resolution (" +
                                              resolution.to_iso8601() + ")");
          }
          steps = *div;
        }
        // The rows needed to cover every window. With steps 6, count 4 and h 24, need = 6 × 3 + 24
        // = 42. The max keeps count 0 from wrapping on the subtraction and then gives need = h.
        const uint64_t need = steps * (std::max<uint64_t>(count, 1) - 1) + h;
        const uint64_t stored = first_axis(shape);
        if (stored < need) {
          return TimeSeriesError::integrity("DeterministicSingleTimeSeries: (count-1)*interval_steps+H = " +
                                            std::to_string(need) + " exceeds total_len = " + std::to_string(stored));
        }
        VELLUMAR_ASSIGN_OR_RETURN(const WindowSelection sel, resolve_windows(initial, interval, count, range, row.name));
        const uint64_t n = sel.hi - sel.lo;
        // For steps 6, h 24 and windows lo 1, hi 3: begin = 6 and end = 2 × 6 + 24 = 36. That is a
        // 30-row slice holding both windows. With no windows selected, the slice is empty.
        const uint64_t begin = sel.lo * steps;
        const uint64_t end = n == 0 ? begin : (sel.hi - 1) * steps + h;
        VELLUMAR_ASSIGN_OR_RETURN(const TypedArray rows, get_slice(hash, dtype, begin, end));
        // Regroup into [H, n, element...]: element (t, w) is row w·steps + t of the slice.
        std::vector<size_t> out_shape{static_cast<size_t>(h), static_cast<size_t>(n)};
        // The element dimensions are the stored shape after its first axis.
        out_shape.insert(out_shape.end(), shape.begin() + std::min<size_t>(1, shape.size()), shape.end());
        size_t row_bytes = dtype.size();
        // Bytes per stored row: the dtype size times every element dimension, multiplied through
        // checked_buffer_bytes.
        for (size_t i = 1; i < shape.size(); ++i) row_bytes = checked_buffer_bytes({row_bytes, shape[i]});
        // The view repeats overlapping rows, so it can be far larger than the stored array.
        std::vector<uint8_t> bytes(checked_buffer_bytes({h, n, row_bytes}));
        for (uint64_t t = 0; t < h; ++t) {
          for (uint64_t w = 0; w < n; ++w) {
            // With steps 6, window w = 1 at t = 0 copies slice row 6, which is stored row begin +
            // 6 = 12.
            std::memcpy(bytes.data() + (t * n + w) * row_bytes, rows.data.data() + (w * steps + t) * row_bytes,
                        row_bytes);
          }
        }
        auto data = TypedArray::create(dtype, std::move(out_shape), std::move(bytes));
        if (!data.ok()) return TimeSeriesError::integrity(std::move(data).error());
        // The result is a Deterministic value starting at the first selected window, not a view
        // tied to the stored series.
        auto d = Deterministic::create(sel.start, resolution, horizon, interval, n, std::move(data).value(), row.name);
        if (!d.ok()) return TimeSeriesError::integrity(std::move(d).error());
        return TimeSeriesData(std::move(d).value());
      }

      // The expected leading dimensions: [h, count] for Deterministic. Scenarios prefix the
      // scenario count, taken from the stored shape itself, so that axis always matches.
      // Probabilistic prefixes the number of percentiles.
      std::vector<size_t> prefix{static_cast<size_t>(h), static_cast<size_t>(count)};
      uint64_t scenario_count = 0;
      if (type == TimeSeriesType::Scenarios) {
        if (shape.size() < 3) {
          return TimeSeriesError::integrity("Scenarios: stored shape " + shape_text(shape) +
                                            " must have at least 3 dims");
        }
        scenario_count = shape[0];
        prefix.insert(prefix.begin(), shape[0]);
      } else if (type == TimeSeriesType::Probabilistic) {
        prefix.insert(prefix.begin(), percentiles.size());
      }
      VELLUMAR_RETURN_IF_ERROR(validate_forecast_shape(shape, prefix, kind));
      VELLUMAR_ASSIGN_OR_RETURN(const WindowSelection sel, resolve_windows(initial, interval, count, range, row.name));
      // The window axis is 1 for Deterministic. It is 2 for Scenarios and Probabilistic, whose
      // extra leading axis comes first.
      const size_t count_axis = type == TimeSeriesType::Deterministic ? 1 : 2;
      VELLUMAR_ASSIGN_OR_RETURN(TypedArray data, read_forecast_windows(hash, dtype, shape, count_axis, sel.lo, sel.hi));
      const uint64_t n = sel.hi - sel.lo;
      if (type == TimeSeriesType::Deterministic) {
        auto d = Deterministic::create(sel.start, resolution, horizon, interval, n, std::move(data), row.name);
        if (!d.ok()) return TimeSeriesError::integrity(std::move(d).error());
        return TimeSeriesData(std::move(d).value());
      }
      if (type == TimeSeriesType::Probabilistic) {
        auto p = Probabilistic::create(sel.start, resolution, horizon, interval, n, std::move(percentiles),
                                       std::move(data), row.name);
        if (!p.ok()) return TimeSeriesError::integrity(std::move(p).error());
        return TimeSeriesData(std::move(p).value());
      }
      auto s = Scenarios::create(sel.start, resolution, horizon, interval, n, scenario_count, std::move(data),
                                 row.name);
      if (!s.ok()) return TimeSeriesError::integrity(std::move(s).error());
      return TimeSeriesData(std::move(s).value());
    }
  }
  // Reached only for a type value that matches none of the cases above.
  return TimeSeriesError::integrity(std::string("unknown series type ") + type.name());
}

}  // namespace vellumar::store
