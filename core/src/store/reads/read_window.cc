/*
 * Turns an optional start instant plus either a timestep length or a forecast-window count into a
 * concrete TimeRange for one catalogue row. resolve picks the path from the row's series type: a
 * SingleTimeSeries steps by resolution from initial_timestamp, NonSequential and Persistent series
 * search their sorted timestamp list, and forecast kinds step by interval over issue times. All
 * three paths use extent to default and bound the selection, and window_end or one_ms_after to
 * produce an end just past the last selected point. Timestamp overflow becomes an integrity error.
 */
#include "vellumar/store/read_window.h"

#include <algorithm>
#include <string>
#include <vector>

#include "store/reads/forecast_window.h"
#include "store/reads/materialize.h"

namespace vellumar::store {
namespace {

TimeSeriesError invalid(std::string text) { return TimeSeriesError::invalid_parameter(std::move(text)); }

// add_to signals overflow with an empty optional. For example, a resolution of 1h, a from of 00:00
// and n=3 give 03:00.
Result<Instant> window_end(const Period& p, Instant from, uint64_t n) {
  auto end = p.add_to(from, static_cast<int64_t>(n));
  if (!end) return TimeSeriesError::integrity("window end timestamp overflow");
  return *end;
}

// Bounds a range whose last selected point has no following point to end at.
Result<Instant> one_ms_after(Instant t) {
  auto end = t.plus_millis(1);
  if (!end) return TimeSeriesError::integrity("window end timestamp overflow");
  return *end;
}

template <typename T>
std::string opt_debug(const std::optional<T>& v) {
  // Renders in the Some(...)/None form; an Instant uses display(), a number uses to_string.
  if (!v) return "None";
  if constexpr (std::is_same_v<T, Instant>) return "Some(" + v->display() + ")";
  else return "Some(" + std::to_string(*v) + ")";
}

}  // namespace

Result<uint64_t> ReadWindow::extent(std::optional<uint64_t> requested, uint64_t start_index, uint64_t total,
                                    std::string_view unit) {
  // Every caller in resolve first checks start_index < total, so rest is at least 1 and the
  // subtraction cannot wrap.
  const uint64_t rest = total - start_index;
  // An absent request selects everything from start_index to the end. With total 10 and
  // start_index 4, no request gives 6; a request of 7 is refused as past the end.
  const uint64_t n = requested.value_or(rest);
  if (n == 0) return TimeSeriesError::invalid_parameter("requested 0 " + std::string(unit) + "; a read selects at least one");
  if (n > rest) {
    return TimeSeriesError::invalid_parameter("requested " + std::to_string(n) + " " + std::string(unit) +
                                              " from index " + std::to_string(start_index) + ", past the end of the " +
                                              std::to_string(total) + " stored");
  }
  return n;
}

std::string ReadWindow::debug() const {
  return "ReadWindow { start: " + opt_debug(start) + ", zoneless: " + (zoneless ? "true" : "false") +
         ", len: " + opt_debug(len) + ", count: " + opt_debug(count) + " }";
}

Result<std::optional<TimeRange>> ReadWindow::resolve(const TimeSeriesMetadata& row) const {
  // An empty window yields no range rather than an error, and the len/count checks below are not
  // applied.
  if (empty()) return std::optional<TimeRange>();
  const TimeSeriesType type = row.time_series_type;
  const bool forecast = type == TimeSeriesType::Deterministic || type == TimeSeriesType::DeterministicSingleTimeSeries ||
                        type == TimeSeriesType::Probabilistic || type == TimeSeriesType::Scenarios;
  const std::string a_kind = std::string("a ") + type.name();
  if (!forecast && count) {
    return TimeSeriesError::invalid_parameter("count selects forecast windows and does not apply to " + a_kind +
                                              "; use len");
  }
  if (forecast && len) {
    return TimeSeriesError::invalid_parameter("len selects timesteps and does not apply to " + a_kind +
                                              ", whose windows are selected by count");
  }
  // An explicit start carries its own zoneless flag. Otherwise the flag comes from the row, and a
  // row without a time reference counts as not zoneless.
  const bool flag = start ? zoneless : (row.time_reference && row.time_reference->is_zoneless());

  if (type == TimeSeriesType::SingleTimeSeries) {
    const char* kind = "SingleTimeSeries";
    VELLUMAR_ASSIGN_OR_RETURN(const Instant initial, required(row.initial_timestamp, kind, "initial_timestamp"));
    VELLUMAR_ASSIGN_OR_RETURN(const Period resolution, required(row.resolution, kind, "resolution"));
    VELLUMAR_ASSIGN_OR_RETURN(const uint64_t length, required(row.length, kind, "length"));
    const Instant from = start.value_or(initial);
    // The result is from's step index on the grid; any error from steps_between is returned
    // unchanged.
    VELLUMAR_ASSIGN_OR_RETURN(const uint64_t offset, resolution.steps_between(initial, from));
    if (offset >= length) {
      return TimeSeriesError::invalid_parameter("start_time is past the last timestep (resolves to index " +
                                                std::to_string(offset) + ", but only " + std::to_string(length) +
                                                " step(s) are stored)");
    }
    VELLUMAR_ASSIGN_OR_RETURN(const uint64_t n, extent(len, offset, length, "timesteps"));
    // With a 1h resolution, an initial time of 00:00, a length of 24, a start of 05:00 and no len:
    // offset is 5, n is 19, and end is 05:00+19h.
    VELLUMAR_ASSIGN_OR_RETURN(const Instant end, window_end(resolution, from, n));
    return std::optional<TimeRange>(TimeRange{from, end, flag});
  }

  if (type == TimeSeriesType::NonSequentialTimeSeries || type == TimeSeriesType::PersistentTimeSeries) {
    const bool persistent = type == TimeSeriesType::PersistentTimeSeries;
    const char* kind = type.name();
    const char* unit = persistent ? "breakpoints" : "timestamps";
    if (!row.timestamps) return TimeSeriesError::integrity(std::string(kind) + " missing " + unit);
    const std::vector<Instant>& ts = *row.timestamps;
    if (ts.empty()) return invalid(std::string("cannot select a window of an empty ") + kind);
    const Instant key = start.value_or(ts.front());
    // lower_bound needs ts sorted ascending. The start must equal a stored timestamp exactly; a
    // nearest match is not accepted.
    const auto it = std::lower_bound(ts.begin(), ts.end(), key);
    if (it == ts.end() || *it != key) {
      return TimeSeriesError::invalid_parameter(
          "start_time " + key.display() + " is not one of this " + kind + "' " + unit +
          (persistent ? ". Read it by time range to begin at the breakpoint in force at an arbitrary instant" : ""));
    }
    const uint64_t i = static_cast<uint64_t>(it - ts.begin());
    VELLUMAR_ASSIGN_OR_RETURN(const uint64_t n, extent(len, i, ts.size(), unit));
    Instant end;
    // The end is the first stored timestamp after the selection. With ts [a,b,c,d], start b and
    // len 2: i is 1, n is 2, and end is d. With no len, n is 3 and end is d+1ms.
    if (i + n < ts.size()) {
      end = ts[i + n];
    } else {
      VELLUMAR_ASSIGN_OR_RETURN(end, one_ms_after(ts.back()));
    }
    return std::optional<TimeRange>(TimeRange{key, end, flag});
  }

  // Forecast kinds: the range of the selected windows' issue times.
  VELLUMAR_ASSIGN_OR_RETURN(const Instant initial, required(row.initial_timestamp, a_kind, "initial_timestamp"));
  VELLUMAR_ASSIGN_OR_RETURN(const Period interval, required(row.interval, a_kind, "interval"));
  VELLUMAR_ASSIGN_OR_RETURN(const uint64_t stored, required(row.count, a_kind, "count"));
  const Instant key = start.value_or(initial);
  uint64_t w = 0;
  // A zero interval means every window shares the initial issue time. Only that time is accepted
  // as the start, w stays 0, and the end is one ms after it whatever n is.
  const bool zero = is_zero_interval(interval);
  if (zero) {
    if (key != initial) {
      return invalid(std::string(kWindowAlignmentText));
    }
  } else {
    VELLUMAR_ASSIGN_OR_RETURN(w, interval.steps_between(initial, key));
  }
  if (w >= stored) {
    return TimeSeriesError::invalid_parameter("start_time is past the last window (resolves to window index " +
                                              std::to_string(w) + ", but only " + std::to_string(stored) +
                                              " window(s) are stored)");
  }
  // With a 6h interval, an initial time of 00:00, 4 stored windows and a start of 12:00: w is 2, a
  // missing count gives n=2, and end is 12:00+12h.
  VELLUMAR_ASSIGN_OR_RETURN(const uint64_t n, extent(count, w, stored, "windows"));
  Instant end;
  if (zero) {
    VELLUMAR_ASSIGN_OR_RETURN(end, one_ms_after(key));
  } else {
    VELLUMAR_ASSIGN_OR_RETURN(end, window_end(interval, key, n));
  }
  return std::optional<TimeRange>(TimeRange{key, end, flag});
}

}  // namespace vellumar::store
