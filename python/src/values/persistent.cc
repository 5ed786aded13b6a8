/*
 * Adds PersistentTimeSeries to the module: the explicit-axis class shared with
 * NonSequentialTimeSeries, plus three methods that evaluate the step function at one instant. Each
 * method takes a shared borrow first. It then calls governing_index, which binds the single `at`
 * argument, checks that its spelling fits the series' time reference, and asks the series for the
 * breakpoint at or before it. index_at returns that index, breakpoint_at returns the breakpoint
 * respelled in the series' reference, and value_at returns a copy of that row as numpy.
 * governing_index reads the series value itself, so it must only run while the caller holds the
 * borrow.
 */
#include "values/persistent.h"

#include "convert/arrays.h"
#include "convert/instants.h"
#include "frame/args.h"
#include "frame/exceptions.h"
#include "values/non_sequential.h"

namespace vellumar::py {
namespace {

// The breakpoint governing the `at` argument: its index, under a shared borrow of the series.
// Nothing with the error set (the argument's extraction, a spelling that does not fit the series,
// no breakpoint at or before `at`).
std::optional<size_t> governing_index(PyObject* self, PyObject* args, PyObject* kwargs, const char* format) {
  static const char* const names[] = {"at", nullptr};
  PyObject* o = nullptr;
  if (!bind_arguments(args, kwargs, format, names, &o)) return std::nullopt;
  PyInstant at;
  if (!extract_arg("at", o, extract_instant, &at)) return std::nullopt;
  const PersistentTimeSeries& s = series_value<PersistentTimeSeries>(self);
  // A one-instant range that records whether `at` was spelled without a zone; check_against
  // compares that with the series' own reference before any lookup is made.
  const TimeRange range{at.instant, at.instant, at.reference.is_zoneless()};
  if (Status fits = range.check_against(s.time_reference, "this series"); !fits.ok()) {
    map_err(fits.error());
    return std::nullopt;
  }
  // index_at fails rather than returning a sentinel; its message is raised as an invalid-argument
  // error.
  TextResult<size_t> i = s.index_at(at.instant);
  if (!i.ok()) {
    raise_invalid(i.error());
    return std::nullopt;
  }
  return *i;
}

PyObject* index_at(PyObject* self, PyObject* args, PyObject* kwargs) {
  // The borrow spans the whole call: governing_index reads the series under it, and so does the
  // conversion of the index.
  SharedBorrow borrow(series_borrow(self));
  if (!borrow.ok()) return nullptr;
  std::optional<size_t> i = governing_index(self, args, kwargs, "O:index_at");
  if (!i) return nullptr;
  return PyLong_FromSize_t(*i);
}

PyObject* breakpoint_at(PyObject* self, PyObject* args, PyObject* kwargs) {
  SharedBorrow borrow(series_borrow(self));
  if (!borrow.ok()) return nullptr;
  std::optional<size_t> i = governing_index(self, args, kwargs, "O:breakpoint_at");
  if (!i) return nullptr;
  const PersistentTimeSeries& s = series_value<PersistentTimeSeries>(self);
  // The breakpoint is spelled in the series' time_reference, not in the spelling the caller used
  // for `at`.
  return spell_instant(s.timestamps[*i], s.time_reference).release();
}

PyObject* value_at(PyObject* self, PyObject* args, PyObject* kwargs) {
  SharedBorrow borrow(series_borrow(self));
  if (!borrow.ok()) return nullptr;
  std::optional<size_t> i = governing_index(self, args, kwargs, "O:value_at");
  if (!i) return nullptr;
  const TypedArray& data = series_value<PersistentTimeSeries>(self).data;
  // Row i without its first axis. The array holds every row, so the row's size fits.
  TypedArray row;
  row.dtype = data.dtype;
  row.shape.assign(data.shape.begin() + 1, data.shape.end());
  // Each row takes an equal share of the bytes. For shape [4, 3] of f64 that is 96 / 4 = 24 bytes,
  // so row 2 starts at byte 48. The zero-row case avoids a division by zero.
  const size_t row_bytes = data.shape[0] == 0 ? 0 : data.data.size() / data.shape[0];
  const auto begin = data.data.begin() + static_cast<std::ptrdiff_t>(*i * row_bytes);
  row.data.assign(begin, begin + static_cast<std::ptrdiff_t>(row_bytes));
  // A failed conversion returns null with the error set. A non-scalar element returns the
  // sub-array as it is.
  PyRef array = numpy_from_typed(row);
  if (!array || !row.shape.empty()) return array.release();
  // A scalar element: the zero-dimensional array's item, a numpy scalar.
  PyRef no_index = PyRef::steal(PyTuple_New(0));
  if (!no_index) return nullptr;
  // Indexing with an empty tuple returns a new reference, or null with the error set.
  return PyObject_GetItem(array.get(), no_index.get());
}

constexpr const char kPersistentDoc[] =
    "PersistentTimeSeries(timestamps, data, name, *" VELLUMAR_DESCRIPTOR_SIGNATURE
    ")\n--\n\nA step function: the row of breakpoint i holds until breakpoint i + 1, the last one forever; there "
    "is no value before the first breakpoint.";

}  // namespace

// The three methods come after the shared explicit-axis ones; add_series_class then places them
// after decoded_values.
bool add_persistent_time_series_class(PyObject* module) {
  SeriesClassSpec spec =
      explicit_axis_class_spec(TimeSeriesData::Kind::PersistentTimeSeries, kPersistentDoc,
                               "The breakpoint vector, spelled the way it was written.");
  spec.methods.push_back(VELLUMAR_PY_KW_METHOD(
      "value_at", value_at,
      "value_at($self, at)\n--\n\nThe value in force at `at`: a numpy scalar for a scalar element, else the "
      "step's sub-array."));
  spec.methods.push_back(VELLUMAR_PY_KW_METHOD(
      "index_at", index_at,
      "index_at($self, at)\n--\n\nThe index of the breakpoint in force at `at`, the last one not after it."));
  spec.methods.push_back(VELLUMAR_PY_KW_METHOD(
      "breakpoint_at", breakpoint_at,
      "breakpoint_at($self, at)\n--\n\nThe breakpoint in force at `at`, spelled as the series' time_reference."));
  return add_series_class(module, std::move(spec));
}

}  // namespace vellumar::py
