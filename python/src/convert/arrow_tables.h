// Series as Arrow tables: the two-column layout (a `timestamp` column in milliseconds with the
// series' zone, a `value` column holding the array, nested fixed-size lists for element axes) with
// the descriptive fields in the schema metadata; writing such tables from series values and taking
// a table apart again for the from_arrow constructors. pyarrow is imported when first needed and
// never linked.
#pragma once

#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "convert/series_values.h"
#include "frame/pyref.h"
#include "vellumar/timestamps.h"
#include "vellumar/types/array.h"
#include "vellumar/types/time_reference.h"
#include "vellumar/types/time_series.h"

namespace vellumar::py {

// Schema metadata, text to text, in ascending key order.
using ArrowMetadata = std::map<std::string, std::string>;

// The pyarrow module; null with ImportError set (one text for every caller) when it is missing.
PyRef pyarrow();

// Sizes as compact JSON: "[2,3]", "[]".
std::string json_int_list(std::span<const size_t> dims);

// The keys every series table carries: "time_series_type", "name", "element_type",
// "element_shape", each descriptive text that is set, and "time_reference" ("unspecified" when
// absent). Callers add the keys of their kind.
ArrowMetadata series_metadata(std::string_view time_series_type, const std::string& name,
                              const SeriesDescriptors& descriptors, std::span<const size_t> element_shape);

// The `value` column of a numpy array whose first axis is the rows and whose other axes are
// `element_dims`; null with the error set.
PyRef arrow_column(PyObject* pa, PyObject* array, std::span<const size_t> element_dims);

// The table of one instant per row, the `value` column and the metadata; null with the error set.
PyRef arrow_table_from_column(PyObject* pa, std::span<const Instant> instants,
                              const std::optional<TimeReference>& reference, PyObject* column,
                              const ArrowMetadata& metadata);

// The table of a series array (rows on its first axis); null with the error set.
PyRef arrow_table(std::span<const Instant> instants, const std::optional<TimeReference>& reference,
                  const TypedArray& data, const ArrowMetadata& metadata);

// A table taken apart: its text metadata, the `timestamp` column as epoch milliseconds with its
// zone, and the `value` column as a numpy array of shape (rows, element dims...).
struct ArrowParts {
  ArrowMetadata metadata;
  std::vector<int64_t> millis;
  std::optional<std::string> zone;
  PyRef values;
};

// Reads a pyarrow.Table; nothing with the error set (InvalidParameterError for a table this
// store cannot take faithfully).
std::optional<ArrowParts> arrow_parts(PyObject* table);

// The `name` keyword, else the metadata's "name"; nothing with InvalidParameterError set.
std::optional<std::string> arrow_name(const ArrowMetadata& metadata, std::optional<std::string> name);

// Epoch milliseconds to instants; nothing with InvalidParameterError set at the first count that
// does not name an instant a Python datetime can show.
std::optional<std::vector<Instant>> arrow_instant_vec(std::span<const int64_t> millis);

// The descriptive keywords filled from the metadata and the column zone where they were not given;
// `element_type` is an assertion that must agree with the table's. Nothing with the error set.
std::optional<DescriptorArgs> arrow_descriptor_args(const ArrowParts& parts, DescriptorArgs keywords);

// The arguments of a from_arrow class method: (table, *, name=None, [resolution=None,] and the
// seven descriptive keywords). `table` and `resolution` are borrowed (`resolution` null when the
// class takes none or it was not given).
struct FromArrowArgs {
  PyObject* table = nullptr;
  std::optional<std::string> name;
  PyObject* resolution = nullptr;
  DescriptorArgs keywords;
};
bool bind_from_arrow_args(PyObject* args, PyObject* kwargs, bool with_resolution, FromArrowArgs* out);

// What every from_arrow constructor reads before its own step: the parts, the settled name, the
// instants and the values as a TypedArray. Nothing with the error set.
struct ArrowSeriesInput {
  ArrowParts parts;
  std::string name;
  std::vector<Instant> instants;
  TypedArray values;
};
std::optional<ArrowSeriesInput> read_arrow_series(PyObject* table, std::optional<std::string> name);

}  // namespace vellumar::py
