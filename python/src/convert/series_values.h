// Series values across the Python boundary: a Python series object copied into a TimeSeriesData
// for the engine, an engine value moved into a new Python object of its class, and the seven
// descriptive keywords that every series constructor takes.
#pragma once

#include <optional>
#include <string>

#include "frame/pyref.h"
#include "vellumar/types/time_series.h"

namespace vellumar::py {

// A copy of the value a series object holds (the six classes tried in the order SingleTimeSeries,
// NonSequentialTimeSeries, PersistentTimeSeries, Deterministic, Probabilistic, Scenarios);
// nothing with the error set.
std::optional<TimeSeriesData> extract_time_series_data(PyObject* o);

// A new object of the value's class holding the value; null with the error set.
PyRef time_series_data_to_py(TimeSeriesData value);

// The seven descriptive keyword arguments, in constructor order.
struct DescriptorArgs {
  std::optional<std::string> application_data;
  std::optional<std::string> element_type;
  std::optional<std::string> units;
  std::optional<std::string> quantity_kind;
  std::optional<std::string> unit_system;
  std::optional<std::string> component_field;
  std::optional<std::string> time_reference;

  // The keyword names in constructor order, and their text-signature fragment.
  static const char* const kNames[7];
  static const char kSignature[];

  // Reads the bound keyword objects (null or None for absent), in order; each must be a str.
  // False with the error (naming the keyword) set.
  static bool extract(PyObject* const objects[7], DescriptorArgs* out);

  // Validates the keywords into descriptor fields over the constructor's defaults; an explicit
  // keyword wins. Nothing with the error set.
  std::optional<SeriesDescriptors> resolve(ElementType default_element_type,
                                           std::optional<TimeReference> default_time_reference) &&;
};

}  // namespace vellumar::py
