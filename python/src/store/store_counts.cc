// The members of `Store` that describe the catalogue as a whole: associations per kind, the
// periods in use, the parameters of the first forecast, owner and array counts, and the grouped
// summaries of static series and of forecasts.
#include "convert/filters.h"
#include "convert/instants.h"
#include "convert/results.h"
#include "frame/args.h"
#include "frame/boundary.h"
#include "frame/exceptions.h"
#include "store/store_object.h"
#include "values/series_common.h"

namespace vellumar::py {
namespace {

// An optional period as its ISO-8601 text, or None.
PyRef period_or_none(const std::optional<Period>& p) { return p ? new_str(p->to_iso8601()) : none(); }
// An optional instant as RFC 3339 text in UTC, or None: these results always write UTC.
PyRef instant_or_none(const std::optional<Instant>& t) {
  // With std::nullopt as its second argument the timestamp is rendered in UTC, whatever zone the
  // stored instant came with.
  return t ? new_str(render_catalog_timestamp(*t, std::nullopt)) : none();
}
// Signed counts go out through the int64_t conversion and unsigned ones through uint64_t, so a
// uint32_t of 7 becomes the Python int 7 by the unsigned path; an empty optional becomes None.
template <typename T>
PyRef int_or_none(const std::optional<T>& n) {
  if (!n) return none();
  if constexpr (std::is_signed_v<T>) return to_py(static_cast<int64_t>(*n));
  return to_py(static_cast<uint64_t>(*n));
}

// Builds a dict from kind name to count, in the order the engine returns the pairs.
PyObject* counts_by_type(PyObject* self, PyObject*) {
  return no_argument_member(self, BorrowKind::Shared, [](store::Store& e) -> PyObject* {
    VELLUMAR_PY_ASSIGN_OR_RAISE(const auto counts, e.counts_by_type());
    PyRef d = PyRef::steal(PyDict_New());
    if (!d) return nullptr;
    for (const auto& [type, n] : counts) {
      // A failed insert returns null at once; the PyRef then drops the partly built dict.
      if (!dict_set(d.get(), type.name(), to_py(n))) return nullptr;
    }
    return d.release();
  });
}

// get_resolutions and get_intervals: one optional kind, then the distinct periods of a column.
PyObject* distinct_periods(PyObject* self, PyObject* args, PyObject* kwargs, const char* format,
                           metadata::PeriodColumn column) {
  static const char* const names[] = {"time_series_type", nullptr};
  PyObject* type_o = nullptr;
  // The argument is optional, so type_o stays null when it is not given.
  if (!bind_arguments(args, kwargs, format, names, &type_o)) return nullptr;
  StoreAccess access(self, BorrowKind::Shared);
  if (!access.ok()) return nullptr;
  std::optional<TimeSeriesType> type;
  // The conversion fills `type` only when a kind was given, so a missing kind leaves the engine
  // call unfiltered.
  if (!optional_requested_type(type_o, &type)) return nullptr;
  store::Store* engine = access.engine();
  if (engine == nullptr) return nullptr;
  // The periods keep the engine's order, and each becomes its ISO-8601 text.
  VELLUMAR_PY_ASSIGN_OR_RAISE(std::vector<Period> periods, engine->distinct_periods(column, type));
  PyRef list = PyRef::steal(PyList_New(0));
  if (!list) return nullptr;
  for (const Period& p : periods) {
    if (!list_append(list.get(), new_str(p.to_iso8601()))) return nullptr;
  }
  return list.release();
}

PyObject* get_resolutions(PyObject* self, PyObject* args, PyObject* kwargs) {
  return distinct_periods(self, args, kwargs, "|O:get_resolutions", metadata::PeriodColumn::Resolution);
}

PyObject* get_intervals(PyObject* self, PyObject* args, PyObject* kwargs) {
  return distinct_periods(self, args, kwargs, "|O:get_intervals", metadata::PeriodColumn::Interval);
}

// Both filters are keyword-only and optional; each is converted to a Period only when given.
PyObject* get_forecast_parameters(PyObject* self, PyObject* args, PyObject* kwargs) {
  static const char* const names[] = {"resolution", "interval", nullptr};
  PyObject *resolution_o = nullptr, *interval_o = nullptr;
  if (!bind_arguments(args, kwargs, "|$OO:get_forecast_parameters", names, &resolution_o, &interval_o))
    return nullptr;
  StoreAccess access(self, BorrowKind::Shared);
  if (!access.ok()) return nullptr;
  std::optional<Period> resolution, interval;
  if (!optional_period(resolution_o, &resolution) || !optional_period(interval_o, &interval)) return nullptr;
  store::Store* engine = access.engine();
  if (engine == nullptr) return nullptr;
  // The engine's answer carries optional fields; each missing one becomes None below, and with no
  // matching forecast every value is None.
  VELLUMAR_PY_ASSIGN_OR_RAISE(store::ForecastParameters p, engine->get_forecast_parameters(resolution, interval));
  PyRef d = PyRef::steal(PyDict_New());
  // The chain stops at the first failed insert and returns null; the dict, held by its PyRef, is
  // dropped.
  if (!d || !dict_set(d.get(), "horizon", period_or_none(p.horizon)) ||
      !dict_set(d.get(), "interval", period_or_none(p.interval)) ||
      !dict_set(d.get(), "count", int_or_none(p.count)) ||
      !dict_set(d.get(), "resolution", period_or_none(p.resolution)) ||
      !dict_set(d.get(), "initial_timestamp", instant_or_none(p.initial_timestamp)))
    return nullptr;
  return d.release();
}

// Three totals, each stored under its own key in a new dict.
PyObject* get_time_series_counts(PyObject* self, PyObject*) {
  return no_argument_member(self, BorrowKind::Shared, [](store::Store& e) -> PyObject* {
    VELLUMAR_PY_ASSIGN_OR_RAISE(store::TimeSeriesCounts c, e.get_time_series_counts());
    PyRef d = PyRef::steal(PyDict_New());
    if (!d || !dict_set(d.get(), "components_with_time_series", to_py(c.components_with_time_series)) ||
        !dict_set(d.get(), "static_time_series", to_py(c.static_time_series)) ||
        !dict_set(d.get(), "forecasts", to_py(c.forecasts)))
      return nullptr;
    return d.release();
  });
}

// Like get_time_series_counts, with supplemental-attribute owners counted as well and different
// key names for the two series totals.
PyObject* time_series_counts_detailed(PyObject* self, PyObject*) {
  return no_argument_member(self, BorrowKind::Shared, [](store::Store& e) -> PyObject* {
    VELLUMAR_PY_ASSIGN_OR_RAISE(store::DetailedTimeSeriesCounts c, e.time_series_counts_detailed());
    PyRef d = PyRef::steal(PyDict_New());
    if (!d || !dict_set(d.get(), "components_with_time_series", to_py(c.components_with_time_series)) ||
        !dict_set(d.get(), "supplemental_attributes_with_time_series",
                  to_py(c.supplemental_attributes_with_time_series)) ||
        !dict_set(d.get(), "static_time_series_count", to_py(c.static_time_series_count)) ||
        !dict_set(d.get(), "forecast_count", to_py(c.forecast_count)))
      return nullptr;
    return d.release();
  });
}

// result_to_py turns the engine's result into a Python value or raises its error.
PyObject* num_distinct_arrays(PyObject* self, PyObject*) {
  return no_argument_member(self, BorrowKind::Shared, [](store::Store& e) -> PyObject* {
    return result_to_py(e.num_distinct_arrays());
  });
}

// The entries every summary row starts with; false with the error set.
template <typename Row>
bool set_group_head(PyObject* d, const Row& row) {
  // The && chain stops at the first failed insert, and the caller returns null with that error
  // set.
  return dict_set(d, "owner_type", new_str(row.owner_type)) &&
         dict_set(d, "owner_category", new_str(row.owner_category.name())) &&
         dict_set(d, "time_series_type", new_str(row.time_series_type.name())) &&
         dict_set(d, "name", new_str(row.name)) &&
         dict_set(d, "initial_timestamp", instant_or_none(row.initial_timestamp)) &&
         dict_set(d, "resolution", period_or_none(row.resolution));
}

// Shared by both summaries: each row gets the common head, then the entries `set_tail` adds, then
// "count" last.
template <typename Row, typename F>
PyObject* summary_list(const Result<std::vector<Row>>& rows, F set_tail) {
  // An engine error is raised before any list is built.
  VELLUMAR_PY_RAISE_IF_ERROR(rows);
  PyRef list = PyRef::steal(PyList_New(0));
  if (!list) return nullptr;
  for (const Row& row : *rows) {
    PyRef d = PyRef::steal(PyDict_New());
    // A failure anywhere in a row returns null, and the list built so far is dropped with its
    // PyRef.
    if (!d || !set_group_head(d.get(), row) || !set_tail(d.get(), row) ||
        !dict_set(d.get(), "count", to_py(row.association_count)) ||
        !list_append(list.get(), std::move(d)))
      return nullptr;
  }
  return list.release();
}

// A static row adds its length, under the key "time_step_count", or None when absent.
PyObject* static_summary(PyObject* self, PyObject*) {
  return no_argument_member(self, BorrowKind::Shared, [](store::Store& e) {
    return summary_list(e.static_summary(), [](PyObject* d, const store::StaticSummaryRow& row) {
      return dict_set(d, "time_step_count", int_or_none(row.length));
    });
  });
}

// A forecast row adds horizon, interval and its window count under "window_count"; the row's
// association count still goes under "count".
PyObject* forecast_summary(PyObject* self, PyObject*) {
  return no_argument_member(self, BorrowKind::Shared, [](store::Store& e) {
    return summary_list(e.forecast_summary(), [](PyObject* d, const store::ForecastSummaryRow& row) {
      return dict_set(d, "horizon", period_or_none(row.horizon)) &&
             dict_set(d, "interval", period_or_none(row.interval)) &&
             dict_set(d, "window_count", int_or_none(row.count));
    });
  });
}

// One optional resolution; without it every resolution's grid is returned.
PyObject* check_static_consistency(PyObject* self, PyObject* args, PyObject* kwargs) {
  static const char* const names[] = {"resolution", nullptr};
  PyObject* resolution_o = nullptr;
  if (!bind_arguments(args, kwargs, "|O:check_static_consistency", names, &resolution_o)) return nullptr;
  StoreAccess access(self, BorrowKind::Shared);
  if (!access.ok()) return nullptr;
  std::optional<Period> resolution;
  if (!optional_period(resolution_o, &resolution)) return nullptr;
  store::Store* engine = access.engine();
  if (engine == nullptr) return nullptr;
  // The second filter is always left empty here, so grids are selected by resolution alone.
  VELLUMAR_PY_ASSIGN_OR_RAISE(const std::vector<store::StaticConsistency> grids,
                              engine->static_grids(resolution, std::nullopt));
  PyRef list = PyRef::steal(PyList_New(0));
  if (!list) return nullptr;
  for (const store::StaticConsistency& g : grids) {
    PyRef d = PyRef::steal(PyDict_New());
    // A grid's resolution is always present and written as text, while its initial timestamp may
    // be None.
    if (!d || !dict_set(d.get(), "resolution", new_str(g.resolution.to_iso8601())) ||
        !dict_set(d.get(), "initial_timestamp", instant_or_none(g.initial_timestamp)) ||
        !dict_set(d.get(), "length", to_py(g.length)) || !list_append(list.get(), std::move(d)))
      return nullptr;
  }
  return list.release();
}

}  // namespace

// No-argument members are listed with METH_NOARGS behind VELLUMAR_GUARDED; members with arguments
// go through VELLUMAR_PY_KW_METHOD.
std::vector<PyMethodDef> store_count_methods() {
  return {
      {"counts_by_type", VELLUMAR_GUARDED(counts_by_type), METH_NOARGS,
       "counts_by_type($self)\n--\n\nThe number of series of each kind that has any, by kind name."},
      VELLUMAR_PY_KW_METHOD("get_resolutions", get_resolutions,
                            "get_resolutions($self, time_series_type=None)\n--\n\n"
                            "The distinct resolutions in use, as ISO-8601 texts."),
      VELLUMAR_PY_KW_METHOD("get_intervals", get_intervals,
                            "get_intervals($self, time_series_type=None)\n--\n\n"
                            "The distinct forecast intervals in use, as ISO-8601 texts."),
      VELLUMAR_PY_KW_METHOD("get_forecast_parameters", get_forecast_parameters,
                            "get_forecast_parameters($self, *, resolution=None, interval=None)\n--\n\n"
                            "The window timeline of the first matching forecast; every value None without one."),
      {"get_time_series_counts", VELLUMAR_GUARDED(get_time_series_counts), METH_NOARGS,
       "get_time_series_counts($self)\n--\n\nOwners with series, static series and forecasts."},
      {"time_series_counts_detailed", VELLUMAR_GUARDED(time_series_counts_detailed), METH_NOARGS,
       "time_series_counts_detailed($self)\n--\n\n"
       "Distinct owners per category and distinct arrays of static series and of forecasts."},
      {"num_distinct_arrays", VELLUMAR_GUARDED(num_distinct_arrays), METH_NOARGS,
       "num_distinct_arrays($self)\n--\n\nThe number of distinct stored arrays the series name."},
      {"static_summary", VELLUMAR_GUARDED(static_summary), METH_NOARGS,
       "static_summary($self)\n--\n\nThe static series grouped by owner type, kind, name and grid, with counts."},
      {"forecast_summary", VELLUMAR_GUARDED(forecast_summary), METH_NOARGS,
       "forecast_summary($self)\n--\n\nThe forecasts grouped by owner type, kind, name and window timeline, "
       "with counts."},
      VELLUMAR_PY_KW_METHOD("check_static_consistency", check_static_consistency,
                            "check_static_consistency($self, resolution=None)\n--\n\n"
                            "The one grid of the SingleTimeSeries of each resolution; IntegrityError when a "
                            "resolution has two."),
  };
}

}  // namespace vellumar::py
