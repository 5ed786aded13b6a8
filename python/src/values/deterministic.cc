/*
 * Builds the Python class Deterministic on top of the shared forecast helpers, passing no extra
 * argument. The constructor and from_values both hand `make` to those helpers, and `make` builds
 * the engine value. repr and to_arrow_windows hold a shared borrow of the series while they read
 * it. to_arrow_windows reorders the data from [H, count, E...] to [count, H, E...] with numpy,
 * then turns each window into a pyarrow table keyed by the window's start. add_deterministic_class
 * registers the family's shared attributes plus to_arrow_windows.
 */
#include "values/deterministic.h"

#include "convert/arrays.h"
#include "convert/arrow_grid.h"
#include "convert/arrow_tables.h"
#include "frame/boundary.h"
#include "values/forecast.h"

namespace vellumar::py {
namespace {

constexpr TimeSeriesData::Kind kKind = TimeSeriesData::Kind::Deterministic;

// The one factory used by both the constructor and from_values. Only the start's UTC instant goes
// to the engine; finish_forecast later applies the reference the timestamp was written in.
TextResult<Deterministic> make(const ForecastArgs& a, TypedArray data) {
  return Deterministic::create(a.start.instant, a.resolution, a.horizon, a.interval, a.count, std::move(data), a.name);
}

PyObject* deterministic_new(PyTypeObject*, PyObject* args, PyObject* kwargs) {
  return new_forecast(args, kwargs, "Deterministic", ForecastExtra::None, make);
}

PyObject* deterministic_from_values(PyObject*, PyObject* args, PyObject* kwargs) {
  return forecast_from_values(args, kwargs, ForecastExtra::None, make);
}

PyObject* deterministic_repr(PyObject* self) {
  // forecast_fields returns a reference into the series, so the borrow must outlive the building
  // of the text.
  SharedBorrow borrow(series_borrow(self));
  if (!borrow.ok()) return nullptr;
  return new_str(forecast_repr("Deterministic", forecast_fields(self), "")).release();
}

// The schema metadata of one window's table.
ArrowMetadata window_metadata(const Deterministic& d, Instant issue_time) {
  // The element axes are those after H and count; for example, shape [24, 3, 2] gives [2]. With
  // fewer than two axes the span is empty.
  const std::span<const size_t> element_shape =
      d.data.shape.size() < 2 ? std::span<const size_t>() : std::span<const size_t>(d.data.shape).subspan(2);
  ArrowMetadata m = series_metadata("Deterministic", d.name, d, element_shape);
  m["resolution"] = d.resolution.to_iso8601();
  m["horizon"] = d.horizon.to_iso8601();
  m["interval"] = d.interval.to_iso8601();
  m["count"] = std::to_string(d.count);
  // The table's issue time is the window's start, rendered in the series' own time reference.
  m["issue_time"] = render_catalog_timestamp(issue_time, d.time_reference);
  return m;
}

PyRef windows(const Deterministic& d) {
  PyRef pa = pyarrow();
  if (!pa) return {};
  PyRef numpy = PyRef::steal(PyImport_ImportModule("numpy"));
  if (!numpy) return {};
  // [H, count, E...] to [count, H, E...] once, so that each window is one contiguous block.
  PyRef array = numpy_from_typed(d.data);
  if (!array) return {};
  // swapaxes takes its axis numbers as Python integers, so both are made here and checked
  // together.
  PyRef zero = PyRef::steal(PyLong_FromLong(0));
  PyRef one = PyRef::steal(PyLong_FromLong(1));
  if (!zero || !one) return {};
  PyRef swapped = call_method(array.get(), "swapaxes", zero.get(), one.get());
  if (!swapped) return {};
  PyRef by_window = call_method(numpy.get(), "ascontiguousarray", swapped.get());
  if (!by_window) return {};

  // The step count H is the first axis; an empty shape gives zero steps.
  const uint64_t steps = d.data.shape.empty() ? 0 : d.data.shape[0];
  const std::span<const size_t> element_dims =
      d.data.shape.size() < 2 ? std::span<const size_t>() : std::span<const size_t>(d.data.shape).subspan(2);
  PyRef out = PyRef::steal(PyDict_New());
  if (!out) return {};
  // Any failure returns an empty reference and drops the partly filled dict, so to_arrow_windows
  // returns null.
  for (uint64_t w = 0; w < d.count; ++w) {
    std::optional<Instant> start = window_start_instant(d, w);
    if (!start) return {};
    std::optional<std::vector<Instant>> instants = window_step_instants(d, *start, steps);
    if (!instants) return {};
    // Item w of the contiguous [count, H, E...] array is window w's [H, E...] block. For example,
    // shape [24, 3] becomes [3, 24], and block 1 holds 24 values.
    PyRef block = PyRef::steal(PySequence_GetItem(by_window.get(), static_cast<Py_ssize_t>(w)));
    if (!block) return {};
    PyRef column = arrow_column(pa.get(), block.get(), element_dims);
    if (!column) return {};
    PyRef table = arrow_table_from_column(pa.get(), *instants, d.time_reference, column.get(),
                                          window_metadata(d, *start));
    if (!table) return {};
    // Windows are inserted in order of w, so the dict iterates in that order; the key is the start
    // spelled in the series' reference.
    PyRef key = spell_instant(*start, d.time_reference);
    if (!key || PyDict_SetItem(out.get(), key.get(), table.get()) < 0) return {};
  }
  return out;
}

PyObject* to_arrow_windows(PyObject* self, PyObject*) {
  SharedBorrow borrow(series_borrow(self));
  if (!borrow.ok()) return nullptr;
  // Reading the value as Deterministic relies on this method being attached only to the class
  // registered for the Deterministic kind.
  return windows(series_value<Deterministic>(self)).release();
}

constexpr const char kClassDoc[] =
    "Deterministic(initial_timestamp, resolution, horizon, interval, count, data, name, *"
    VELLUMAR_DESCRIPTOR_SIGNATURE ")\n--\n\n"
    "A forecast of `count` windows issued `interval` apart, each `horizon` long in steps of `resolution`; `data` "
    "has the shape [H, count, element axes...].";
constexpr const char kFromValuesDoc[] =
    "from_values($cls, initial_timestamp, resolution, horizon, interval, count, values, name, *"
    VELLUMAR_DESCRIPTOR_SIGNATURE ")\n--\n\n"
    "A forecast of composite per-step values; entry i * count + j is step i of window j.";
constexpr const char kToArrowWindowsDoc[] =
    "to_arrow_windows($self)\n--\n\n"
    "One pyarrow.Table per window, in a dict keyed by the window's issue time, in time order.";

}  // namespace

bool add_deterministic_class(PyObject* module) {
  SeriesClassSpec spec = forecast_class_spec(kKind, "vellumar.Deterministic", kClassDoc,
                                             VELLUMAR_GUARDED(deterministic_new), VELLUMAR_GUARDED(deterministic_repr),
                                             VELLUMAR_GUARDED(deterministic_from_values), kFromValuesDoc);
  // The window method is appended after the spec's shared methods and takes no arguments.
  spec.methods.push_back({"to_arrow_windows", VELLUMAR_GUARDED(to_arrow_windows), METH_NOARGS, kToArrowWindowsDoc});
  return add_series_class(module, std::move(spec));
}

}  // namespace vellumar::py
