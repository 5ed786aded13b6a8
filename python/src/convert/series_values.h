// Series values across the Python boundary: a Python series object copied into a TimeSeriesData
// for the engine, an engine value moved into a new Python object of its class, and the seven
// descriptive keywords that every series constructor takes.
#pragma once

#include <iterator>
#include <optional>
#include <string>

#include "frame/args.h"
#include "frame/pyref.h"
#include "vellumar/types/time_series.h"

namespace vellumar::py {

// A copy of the value a series object holds (the six classes tried in the order SingleTimeSeries,
// NonSequentialTimeSeries, PersistentTimeSeries, Deterministic, Probabilistic, Scenarios);
// nothing with the error set.
std::optional<TimeSeriesData> extract_time_series_data(PyObject* o);

// A new object of the value's class holding the value; null with the error set.
PyRef time_series_data_to_py(TimeSeriesData value);

// The seven descriptive keyword arguments of the series constructors, in constructor order, as
// a keyword table (see frame/args.h), and their text-signature fragment (starting with ", ").
#define VELLUMAR_DESCRIPTOR_KEYWORD_TABLE(X)                                                          \
  X(application_data, None) X(element_type, None) X(units, None) X(quantity_kind, None) X(unit_system, None) \
  X(component_field, None) X(time_reference, None)
#define VELLUMAR_DESCRIPTOR_SIGNATURE VELLUMAR_DESCRIPTOR_KEYWORD_TABLE(VELLUMAR_KEYWORD_SIGNATURE_)

// The seven descriptive keyword arguments after extraction.
struct DescriptorArgs {
  std::optional<std::string> application_data;
  std::optional<std::string> element_type;
  std::optional<std::string> units;
  std::optional<std::string> quantity_kind;
  std::optional<std::string> unit_system;
  std::optional<std::string> component_field;
  std::optional<std::string> time_reference;

  // The keyword names in constructor order.
  static constexpr const char* kNames[] = {VELLUMAR_DESCRIPTOR_KEYWORD_TABLE(VELLUMAR_KEYWORD_NAME_)};

  // Reads the bound keyword objects (null or None for absent), in order; each must be a str.
  // False with the error (naming the keyword) set.
  static bool extract(PyObject* const objects[std::size(kNames)], DescriptorArgs* out);

  // Validates the keywords into descriptor fields over the constructor's defaults; an explicit
  // keyword wins. Nothing with the error set.
  std::optional<SeriesDescriptors> resolve(ElementType default_element_type,
                                           std::optional<TimeReference> default_time_reference) &&;
};

}  // namespace vellumar::py
