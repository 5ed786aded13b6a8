// The members the six series classes share (the nine common attributes, decoded_values(),
// len(), equality) and the one function that builds a series class from its own members on top
// of them. Each series class file defines its constructor, its repr and its own attributes and
// methods, then calls add_series_class from its setup function.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "convert/series_values.h"
#include "frame/pyref.h"
#include "values/series_object.h"
#include "vellumar/types/time_series.h"

namespace vellumar::py {

// What one series class adds to the shared members.
struct SeriesClassSpec {
  const char* qualified_name;  // "vellumar.SingleTimeSeries"
  const char* doc;             // begins with the constructor's text signature, "--" and a blank line
  TimeSeriesData::Kind kind;
  newfunc tp_new;
  reprfunc repr;
  std::vector<PyGetSetDef> getset;  // the class's own attributes, after the common ones
  std::vector<PyMethodDef> methods;  // the class's own methods, after decoded_values()
};

// Methods that another file adds to the class of `kind` (such as the Arrow conversions); they
// must be added before that class is set up, and come after the class's own methods.
void add_series_methods(TimeSeriesData::Kind kind, std::vector<PyMethodDef> methods);

// Creates the class (kept for the life of the process), registers it as the class of its kind
// for the conversions, and adds it to `module` under its bare name. False with the error set.
bool add_series_class(PyObject* module, SeriesClassSpec spec);

// The engine value an object of a series class holds, as its class's kind. Only for `self` of
// a method or getter of that class.
template <typename T>
const T& series_value(PyObject* self) {
  return std::get<T>(reinterpret_cast<SeriesObject*>(self)->value.value);
}
inline const TimeSeriesData& series_data(PyObject* self) { return reinterpret_cast<SeriesObject*>(self)->value; }
inline BorrowFlag& series_borrow(PyObject* self) { return reinterpret_cast<SeriesObject*>(self)->borrow; }

// The number of leading (time) axes of a kind's array: 1 for the static kinds, 2 for
// Deterministic, 3 for Probabilistic and Scenarios.
size_t leading_axes(TimeSeriesData::Kind kind);

// Applies the descriptive keywords to a value the class has built (defaults: the element type
// and time reference the class read) and wraps it in a new object of `type`. Null with the
// error set.
PyRef finish_series(PyTypeObject* type, TimeSeriesData value, DescriptorArgs descriptors,
                    ElementType default_element_type, std::optional<TimeReference> default_reference);

// The per-step values of a `from_values` call over one leading axis (shared by the from_values
// class methods): the rows read and checked against `element_type`, then encoded into an
// f64 array. Nothing with the error set.
struct EncodedValues {
  TypedArray array;
  ElementType element_type;
  size_t steps = 0;
};
std::optional<EncodedValues> encode_from_values(PyObject* values, const std::optional<std::string>& element_type);

// The number of per-step values.
size_t decoded_count(const DecodedValues& values);

// Pieces of repr(): a name as a quoted literal, an instant as its UTC reading, a time reference
// as its storage spelling or "unspecified".
std::string repr_name(const std::string& name);
std::string repr_instant(Instant t);
std::string repr_reference(const std::optional<TimeReference>& reference);

}  // namespace vellumar::py
