// What the three forecast classes (Deterministic, Probabilistic, Scenarios) share on top of the
// members of every series class: binding their constructor and from_values arguments, encoding
// per-step values over the forecast's leading axes, turning a validated engine value into an
// object, and the window attributes and repr common to the family.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "convert/arrays.h"
#include "convert/instants.h"
#include "frame/exceptions.h"
#include "values/non_sequential.h"
#include "values/series_common.h"

namespace vellumar::py {

// The argument a class takes between `count` and its data or values, if any.
enum class ForecastExtra { None, Percentiles, ScenarioCount };

// The arguments of a constructor or from_values, converted: (initial_timestamp, resolution,
// horizon, interval, count, [percentiles | scenario_count], data | values, name, *, descriptors).
struct ForecastArgs {
  PyInstant start;
  Period resolution;
  Period horizon;
  Period interval;
  uint64_t count = 0;
  std::vector<double> percentiles;
  uint64_t scenario_count = 0;
  PyObject* payload = nullptr;  // the data or values object, borrowed
  std::string name;
  DescriptorArgs descriptors;
};

// Binds and converts the arguments in the order the classes promise: initial_timestamp, count,
// the extra argument, name and the descriptive keywords as they come; then the three periods.
// `function` names the call in binding errors. False with the error set.
bool bind_forecast_args(PyObject* args, PyObject* kwargs, const char* function, const char* payload_name,
                        ForecastExtra extra, ForecastArgs* out);

// The per-step values of from_values encoded over the leading axes of the class (the
// percentiles or scenarios the extra argument gives, if any, then [H, count], H the steps of one
// window). Nothing with the error set.
std::optional<EncodedValues> encode_forecast_values(const ForecastArgs& a, ForecastExtra extra);

// Raises the refusal of a forecast value's validation: the step-count texts wrapped in the
// engine's "invalid parameter: " as the engine raises them, every other text as it is.
std::nullptr_t raise_forecast_refusal(const std::string& text, const ForecastArgs& a);

// The object of a validated (or refused) forecast value: its element type replaced when
// from_values derived one, the descriptive keywords applied. Null with the error set.
template <typename T>
PyObject* finish_forecast(TextResult<T> value, ForecastArgs& a, const std::optional<ElementType>& derived) {
  if (!value.ok()) return raise_forecast_refusal(value.error(), a);
  T v = std::move(value).value();
  if (derived) v.element_type = *derived;
  const ElementType default_type = v.element_type;
  TimeSeriesData data(std::move(v));
  return finish_series(series_class(data.kind()), std::move(data), std::move(a.descriptors), default_type,
                       a.start.reference)
      .release();
}

// The constructor and from_values of a forecast class: the arguments bound, the data converted or
// the values encoded, the engine value built by `make(args, array)` (a TextResult of the value)
// and finished. Null with the error set.
template <typename Make>
PyObject* new_forecast(PyObject* args, PyObject* kwargs, const char* class_name, ForecastExtra extra, Make make) {
  ForecastArgs a;
  if (!bind_forecast_args(args, kwargs, class_name, "data", extra, &a)) return nullptr;
  std::optional<TypedArray> data = typed_array_from_numpy(a.payload);
  if (!data) return nullptr;
  return finish_forecast(make(a, std::move(*data)), a, std::nullopt);
}

template <typename Make>
PyObject* forecast_from_values(PyObject* args, PyObject* kwargs, ForecastExtra extra, Make make) {
  ForecastArgs a;
  if (!bind_forecast_args(args, kwargs, "from_values", "values", extra, &a)) return nullptr;
  std::optional<EncodedValues> encoded = encode_forecast_values(a, extra);
  if (!encoded) return nullptr;
  return finish_forecast(make(a, std::move(encoded->array)), a, encoded->element_type);
}

// The fields every forecast object holds. Only for `self` of a forecast class's member.
const ForecastFields& forecast_fields(PyObject* self);

// "{class}(name=..., initial_timestamp=..., count=..., horizon=..., interval=..., resolution=...
// {extra}, shape=[...], time_reference=...)", `extra` being empty or ", percentiles=[...]" and
// the like.
std::string forecast_repr(const char* class_name, const ForecastFields& f, const std::string& extra);

// The class of a forecast kind with the members the family shares (initial_timestamp,
// resolution, horizon, interval, count) and its own constructor, repr and from_values.
SeriesClassSpec forecast_class_spec(TimeSeriesData::Kind kind, const char* qualified_name, const char* class_doc,
                                    newfunc tp_new, reprfunc repr, PyCFunctionWithKeywords from_values,
                                    const char* from_values_doc);

}  // namespace vellumar::py
