/*
 * Converts between series values and pyarrow tables with two columns. For writing, arrow_table
 * turns the TypedArray into a numpy array, arrow_column wraps its element axes as nested
 * fixed-size lists, and arrow_table_from_column adds a millisecond `timestamp` column in the
 * series' zone plus the text metadata. For reading, read_arrow_series runs arrow_parts (metadata,
 * then timestamps, then values), settles the name, checks each instant, and converts the values.
 * Every step reports failure as null or nothing with a Python error already set, so callers only
 * pass it on. pyarrow is imported through pyarrow() on each conversion.
 */
#include "convert/arrow_tables.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include "convert/arrays.h"
#include "convert/arrow_grid.h"
#include "convert/instants.h"
#include "frame/args.h"
#include "frame/exceptions.h"
#include "vellumar/text.h"

namespace vellumar::py {
namespace {

// Every missing-pyarrow failure sets this one message, whether the caller was writing or reading.
constexpr const char kNoPyarrow[] =
    "to_arrow() requires pyarrow, which vellumar does not install by default. Install it with `pip install "
    "'vellumar[arrow]'` (or `pip install pyarrow`).";

// callable(*args, **{key: value}); null with the error set.
PyRef call_with_keyword(PyObject* callable, PyRef args, const char* key, PyObject* value) {
  // `args` may already be null from a failed tuple build. That case falls through here with its
  // error still set.
  PyRef kwargs = PyRef::steal(PyDict_New());
  if (!args || !kwargs || PyDict_SetItemString(kwargs.get(), key, value) < 0) return {};
  return PyRef::steal(PyObject_Call(callable, args.get(), kwargs.get()));
}

// `pa.types.<predicate>(type)` as a truth value; nothing with the error set.
std::optional<bool> type_is(PyObject* pa, const char* predicate, PyObject* type) {
  PyRef types = get_attr(pa, "types");
  if (!types) return std::nullopt;
  PyRef result = call_method(types.get(), predicate, type);
  if (!result) return std::nullopt;
  // PyObject_IsTrue returns -1 on error, which becomes nothing with that error kept.
  const int truth = PyObject_IsTrue(result.get());
  if (truth < 0) return std::nullopt;
  return truth == 1;
}

// `o.name` as a non-negative count; nothing with the error set.
std::optional<int64_t> count_attr(PyObject* o, const char* name) {
  PyRef value = get_attr(o, name);
  int64_t n = 0;
  // Nothing comes back when the attribute is missing or is not an integer.
  if (!value || !extract_i64(value.get(), &n)) return std::nullopt;
  return n;
}

// A metadata key or value as text: a str, or bytes that are UTF-8; nothing (no error) otherwise.
std::optional<std::string> bytes_to_string(PyObject* o) {
  std::string text;
  if (PyUnicode_Check(o)) {
    if (extract_str(o, &text)) return text;
  } else if (PyBytes_Check(o)) {
    const char* data = PyBytes_AS_STRING(o);
    const Py_ssize_t size = PyBytes_GET_SIZE(o);
    // The strict decode only checks the bytes. Valid UTF-8 bytes are already the UTF-8 text, so
    // the raw bytes are returned.
    PyRef decoded = PyRef::steal(PyUnicode_DecodeUTF8(data, size, "strict"));
    if (decoded) return std::string(data, static_cast<size_t>(size));
  }
  // This clears the error from a failed extract or decode, so undecodable metadata is skipped
  // quietly instead of failing the read.
  PyErr_Clear();
  return std::nullopt;
}

std::optional<ArrowMetadata> read_metadata(PyObject* table) {
  PyRef schema = get_attr(table, "schema");
  if (!schema) return std::nullopt;
  PyRef metadata = get_attr(schema.get(), "metadata");
  if (!metadata) return std::nullopt;
  ArrowMetadata out;
  // A table without schema metadata reads as an empty map, not as an error.
  if (metadata.get() == Py_None) return out;
  if (!PyDict_Check(metadata.get())) {
    raise_invalid("table.schema.metadata is not a mapping");
    return std::nullopt;
  }
  Py_ssize_t pos = 0;
  PyObject* key = nullptr;
  PyObject* value = nullptr;
  while (PyDict_Next(metadata.get(), &pos, &key, &value)) {
    std::optional<std::string> k = bytes_to_string(key);
    std::optional<std::string> v = bytes_to_string(value);
    // An entry is kept only when both its key and its value are text. If a key repeats after
    // conversion, the later entry wins.
    if (k && v) out[*k] = *v;
  }
  return out;
}

// table.column(name) when the table has that column; InvalidParameterError listing its columns
// otherwise.
PyRef table_column(PyObject* table, const char* name) {
  // Checking the column names first means a missing column gets this store's error with the
  // columns listed, instead of whatever pyarrow would raise.
  PyRef names = get_attr(table, "column_names");
  if (!names) return {};
  std::vector<std::string> columns;
  if (!extract_sequence(names.get(), extract_str, &columns)) return {};
  for (const std::string& c : columns) {
    if (c == name) {
      PyRef key = new_str(name);
      return key ? call_method(table, "column", key.get()) : PyRef();
    }
  }
  std::string listed = "[";
  for (size_t i = 0; i < columns.size(); ++i) {
    if (i > 0) listed += ", ";
    listed += quoted_text(columns[i]);
  }
  listed += "]";
  raise_invalid("the table has no `" + std::string(name) + "` column (it has " + listed + ")");
  return {};
}

// The `timestamp` column as epoch milliseconds with its zone.
bool read_timestamps(PyObject* pa, PyObject* table, ArrowParts* parts) {
  PyRef column = table_column(table, "timestamp");
  if (!column) return false;
  PyRef type = get_attr(column.get(), "type");
  if (!type) return false;
  std::optional<bool> is_timestamp = type_is(pa, "is_timestamp", type.get());
  if (!is_timestamp) return false;
  if (!*is_timestamp) {
    PyRef text = PyRef::steal(PyObject_Str(type.get()));
    std::string shown;
    if (!text || !extract_str(text.get(), &shown)) return false;
    raise_invalid("the `timestamp` column is " + shown + ", not a timestamp");
    return false;
  }
  // A null row would have no instant, so nulls are refused before the numbers are read.
  std::optional<int64_t> nulls = count_attr(column.get(), "null_count");
  if (!nulls) return false;
  if (*nulls != 0) {
    raise_invalid("the `timestamp` column has nulls; the store records an instant for every row");
    return false;
  }
  PyRef unit_obj = get_attr(type.get(), "unit");
  PyRef tz = get_attr(type.get(), "tz");
  std::string unit;
  if (!unit_obj || !tz || !extract_str(unit_obj.get(), &unit)) return false;
  // A naive column leaves `parts->zone` unset, which arrow_descriptor_args later reads as
  // "zoneless".
  if (tz.get() != Py_None) {
    std::string zone;
    if (!extract_str(tz.get(), &zone)) return false;
    parts->zone = std::move(zone);
  }
  // Casting to int64 gives the raw counts in the column's own unit. to_numpy and tolist then turn
  // them into Python ints for extraction.
  PyRef int64 = call_method(pa, "int64");
  if (!int64) return false;
  PyRef cast = call_method(column.get(), "cast", int64.get());
  if (!cast) return false;
  PyRef numbers = call_method(cast.get(), "to_numpy");
  if (!numbers) return false;
  PyRef list = call_method(numbers.get(), "tolist");
  if (!list) return false;
  std::vector<int64_t> raw;
  if (!extract_sequence(list.get(), extract_i64, &raw)) return false;

  // Counts become milliseconds by multiplying or dividing. Seconds are multiplied by 1000,
  // microseconds divided by 1000, and nanoseconds divided by 1000000. For example, 2000000 ns
  // becomes 2 ms, while 1500000 ns leaves a remainder and is refused.
  int64_t multiply = 1;
  int64_t divide = 1;
  if (unit == "s") {
    multiply = 1000;
  } else if (unit == "us") {
    divide = 1000;
  } else if (unit == "ns") {
    divide = 1000000;
  } else if (unit != "ms") {
    raise_invalid("unsupported timestamp unit " + quoted_text(unit));
    return false;
  }
  parts->millis.reserve(raw.size());
  for (int64_t v : raw) {
    int64_t ms = 0;
    // Only seconds can overflow, because the multiplier is 1 for every other unit.
    if (__builtin_mul_overflow(v, multiply, &ms)) {
      raise_invalid("a timestamp in seconds overflows milliseconds");
      return false;
    }
    // The remainder test also works for negative counts: -2000000 % 1000000 is 0.
    if (ms % divide != 0) {
      raise_invalid("the `timestamp` column is in " + unit + " and " + std::to_string(v) +
                    " is not a whole millisecond; the store records millisecond instants and will not round one");
      return false;
    }
    parts->millis.push_back(ms / divide);
  }
  return true;
}

bool refuse_nulls(PyObject* array) {
  std::optional<int64_t> nulls = count_attr(array, "null_count");
  if (!nulls) return false;
  if (*nulls == 0) return true;
  raise_invalid(
      "the `value` column has nulls; the store holds no nulls, and NaN is a value rather than an absence, so this is "
      "refused rather than coerced");
  return false;
}

// The `value` column as a numpy array of shape (rows, element dims...).
bool read_values(PyObject* pa, PyObject* table, ArrowParts* parts) {
  PyRef column = table_column(table, "value");
  if (!column) return false;
  // Merges the column's chunks so that the value layers below are read from one array.
  PyRef array = call_method(column.get(), "combine_chunks");
  if (!array) return false;
  // Older pyarrow hands back a chunked array of one chunk.
  if (PyObject_HasAttrString(array.get(), "num_chunks")) {
    std::optional<int64_t> chunks = count_attr(array.get(), "num_chunks");
    if (!chunks) return false;
    // An empty chunked column has no chunk to take, so an empty array of the column's type is
    // built instead.
    if (*chunks > 0) {
      PyRef zero = PyRef::steal(PyLong_FromLong(0));
      array = zero ? call_method(array.get(), "chunk", zero.get()) : PyRef();
    } else {
      PyRef pa_array = get_attr(pa, "array");
      PyRef type = get_attr(column.get(), "type");
      PyRef empty = PyRef::steal(PyList_New(0));
      if (!pa_array || !type || !empty) return false;
      array = call_with_keyword(pa_array.get(), PyRef::steal(PyTuple_Pack(1, empty.get())), "type", type.get());
    }
    if (!array) return false;
  }
  std::vector<size_t> dims;
  // Each fixed-size-list layer is peeled off, recording its size from the outside in. A
  // fixed_size_list of fixed_size_list<double, 3> with size 2 gives dims [2, 3] and leaves a flat
  // double array. Nulls are refused at every layer.
  for (;;) {
    PyRef type = get_attr(array.get(), "type");
    if (!type) return false;
    std::optional<bool> fixed = type_is(pa, "is_fixed_size_list", type.get());
    if (!fixed) return false;
    if (!*fixed) break;
    if (!refuse_nulls(array.get())) return false;
    PyRef size_obj = get_attr(type.get(), "list_size");
    size_t size = 0;
    if (!size_obj || !extract_size(size_obj.get(), &size)) return false;
    dims.push_back(size);
    array = call_method(array.get(), "flatten");
    if (!array) return false;
  }
  PyRef type = get_attr(array.get(), "type");
  if (!type) return false;
  // Struct and variable-length list columns are refused. Only fixed-size lists over a primitive
  // array are taken.
  for (auto [predicate, shown] : {std::pair{"is_struct", "a struct"}, std::pair{"is_list", "a variable-length list"},
                                  std::pair{"is_large_list", "a variable-length list"}}) {
    std::optional<bool> decoded = type_is(pa, predicate, type.get());
    if (!decoded) return false;
    if (*decoded) {
      raise_invalid(std::string("the `value` column is ") + shown +
                    "; this reads the packed form composite element types are stored in, not a decoded one");
      return false;
    }
  }
  if (!refuse_nulls(array.get())) return false;
  PyRef to_numpy = get_attr(array.get(), "to_numpy");
  if (!to_numpy) return false;
  // zero_copy_only=False lets pyarrow copy when the buffer cannot be shared.
  PyRef flat = call_with_keyword(to_numpy.get(), PyRef::steal(PyTuple_New(0)), "zero_copy_only", Py_False);
  if (!flat) return false;
  // The row count comes from the timestamps, so read_timestamps must run first. With 4 rows and
  // dims [2, 3], the shape is (4, 2, 3).
  PyRef shape = PyRef::steal(PyTuple_New(static_cast<Py_ssize_t>(dims.size() + 1)));
  if (!shape) return false;
  for (size_t i = 0; i <= dims.size(); ++i) {
    PyObject* d = PyLong_FromSize_t(i == 0 ? parts->millis.size() : dims[i - 1]);
    if (d == nullptr) return false;
    // PyTuple_SET_ITEM takes over the reference to `d`.
    PyTuple_SET_ITEM(shape.get(), static_cast<Py_ssize_t>(i), d);
  }
  parts->values = call_method(flat.get(), "reshape", shape.get());
  return bool(parts->values);
}

// The zone text of a `timestamp` column for a series' time reference; nothing for a naive
// column. Sets `failed` when the unknown-zone warning was turned into an error.
std::optional<std::string> column_zone(const std::optional<TimeReference>& reference, bool* failed) {
  *failed = false;
  // A series with no time reference is written as UTC.
  if (!reference) return "UTC";
  switch (reference->kind()) {
    case TimeReference::Kind::Utc:
      return "UTC";
    case TimeReference::Kind::Offset:
      return reference->as_storage_string();
    case TimeReference::Kind::Zone:
      // A zone that can be looked up is written under its own name. Otherwise the lookup error is
      // cleared, a warning is issued, and the column falls back to UTC.
      if (zone_info(reference->zone_name())) return reference->zone_name();
      PyErr_Clear();
      *failed = !warn_unknown_zone(reference->zone_name());
      return "UTC";
    case TimeReference::Kind::Zoneless:
      // A zoneless series gets a naive timestamp column, with no tz.
      return std::nullopt;
  }
  return "UTC";
}

// The `value` column of an array with an element axis of extent 0, which holds no values: the
// nested fixed-size-list type is spelled out and the rows are handed over as (empty) lists,
// because building such lists from their flat values leaves pyarrow nothing to count rows by.
PyRef empty_element_column(PyObject* pa, PyObject* array, PyObject* dtype, std::span<const size_t> element_dims) {
  PyRef type = call_method(pa, "from_numpy_dtype", dtype);
  if (!type) return {};
  // The type is built from the innermost axis outward. Dims [2, 0] become list_(list_(dtype, 0),
  // 2).
  for (auto it = element_dims.rbegin(); it != element_dims.rend(); ++it) {
    PyRef size = PyRef::steal(PyLong_FromSize_t(*it));
    type = size ? call_method(pa, "list_", type.get(), size.get()) : PyRef();
    if (!type) return {};
  }
  // tolist yields one Python list per row, nested down to empty lists, so pa.array still sees the
  // row count.
  PyRef rows = call_method(array, "tolist");
  PyRef pa_array = get_attr(pa, "array");
  if (!rows || !pa_array) return {};
  return call_with_keyword(pa_array.get(), PyRef::steal(PyTuple_Pack(1, rows.get())), "type", type.get());
}

}  // namespace

PyRef pyarrow() {
  PyRef pa = PyRef::steal(PyImport_ImportModule("pyarrow"));
  // Any import failure is replaced by ImportError with the shared message.
  if (!pa) {
    PyErr_Clear();
    PyErr_SetString(PyExc_ImportError, kNoPyarrow);
  }
  return pa;
}

std::string json_int_list(std::span<const size_t> dims) {
  std::string text = "[";
  for (size_t i = 0; i < dims.size(); ++i) {
    if (i > 0) text += ",";
    text += std::to_string(dims[i]);
  }
  return text + "]";
}

ArrowMetadata series_metadata(std::string_view time_series_type, const std::string& name,
                              const SeriesDescriptors& d, std::span<const size_t> element_shape) {
  ArrowMetadata m;
  m["time_series_type"] = std::string(time_series_type);
  m["name"] = name;
  m["element_type"] = d.element_type.to_string();
  m["element_shape"] = json_int_list(element_shape);
  if (d.units) m["units"] = *d.units;
  if (d.quantity_kind) m["quantity_kind"] = *d.quantity_kind;
  if (d.unit_system) m["unit_system"] = d.unit_system->as_str();
  if (d.component_field) m["component_field"] = *d.component_field;
  if (d.application_data) m["application_data"] = *d.application_data;
  m["time_reference"] = d.time_reference ? d.time_reference->as_storage_string() : "unspecified";
  return m;
}

PyRef arrow_column(PyObject* pa, PyObject* array, std::span<const size_t> element_dims) {
  PyRef dtype = get_attr(array, "dtype");
  PyRef native_order = new_str("=");
  if (!dtype || !native_order) return {};
  // Converts to native byte order first, so an array in non-native byte order reaches pyarrow in
  // native order.
  PyRef native = call_method(dtype.get(), "newbyteorder", native_order.get());
  if (!native) return {};
  PyRef converted = call_method(array, "astype", native.get());
  if (!converted) return {};
  // Any element axis of extent 0 takes the empty-element path.
  if (std::find(element_dims.begin(), element_dims.end(), size_t{0}) != element_dims.end()) {
    return empty_element_column(pa, converted.get(), native.get(), element_dims);
  }
  // Flattens every value into one axis. The lists are then rebuilt from the innermost axis
  // outward: (4, 2, 3) gives 24 values, then 8 lists of 3, then 4 rows of 2.
  PyRef flat_shape = PyRef::steal(Py_BuildValue("(i)", -1));
  if (!flat_shape) return {};
  PyRef flat = call_method(converted.get(), "reshape", flat_shape.get());
  if (!flat) return {};
  PyRef column = call_method(pa, "array", flat.get());
  if (!column) return {};
  PyRef list_array = get_attr(pa, "FixedSizeListArray");
  if (!list_array) return {};
  for (auto it = element_dims.rbegin(); it != element_dims.rend(); ++it) {
    PyRef size = PyRef::steal(PyLong_FromSize_t(*it));
    if (!size) return {};
    column = call_method(list_array.get(), "from_arrays", column.get(), size.get());
    if (!column) return {};
  }
  return column;
}

PyRef arrow_table_from_column(PyObject* pa, std::span<const Instant> instants,
                              const std::optional<TimeReference>& reference, PyObject* column,
                              const ArrowMetadata& metadata) {
  // Little-endian signed 64-bit milliseconds, one per row, handed over as one buffer.
  std::string buffer(instants.size() * 8, '\0');
  for (size_t i = 0; i < instants.size(); ++i) {
    // The value is cast to unsigned so that the shifts on negative instants are well defined. The
    // bytes are laid out explicitly so that "<i8" reads them correctly on any host.
    const uint64_t ms = static_cast<uint64_t>(instants[i].millis());
    for (int b = 0; b < 8; ++b) buffer[i * 8 + b] = static_cast<char>((ms >> (8 * b)) & 0xFF);
  }
  PyRef bytes = PyRef::steal(PyBytes_FromStringAndSize(buffer.data(), static_cast<Py_ssize_t>(buffer.size())));
  PyRef frombuffer = import_attr("numpy", "frombuffer");
  PyRef i8 = new_str("<i8");
  PyRef ms_type = new_str("datetime64[ms]");
  if (!bytes || !frombuffer || !i8 || !ms_type) return {};
  PyRef raw = PyRef::steal(PyObject_CallFunctionObjArgs(frombuffer.get(), bytes.get(), i8.get(), nullptr));
  if (!raw) return {};
  // Reinterprets the int64 milliseconds as datetime64[ms] without scaling.
  PyRef datetimes = call_method(raw.get(), "astype", ms_type.get());
  if (!datetimes) return {};

  bool failed = false;
  std::optional<std::string> zone = column_zone(reference, &failed);
  // Only a warning that was turned into an error stops the write. An unknown zone otherwise still
  // writes as UTC.
  if (failed) return {};
  PyRef ms = new_str("ms");
  if (!ms) return {};
  PyRef arrow_type;
  if (zone) {
    PyRef tz = new_str(*zone);
    if (!tz) return {};
    arrow_type = call_method(pa, "timestamp", ms.get(), tz.get());
  } else {
    arrow_type = call_method(pa, "timestamp", ms.get());
  }
  if (!arrow_type) return {};
  PyRef pa_array = get_attr(pa, "array");
  if (!pa_array) return {};
  PyRef timestamps =
      call_with_keyword(pa_array.get(), PyRef::steal(PyTuple_Pack(1, datetimes.get())), "type", arrow_type.get());
  if (!timestamps) return {};

  // The dict's insertion order makes `timestamp` the first column and `value` the second.
  PyRef columns = PyRef::steal(PyDict_New());
  if (!columns || !dict_set(columns.get(), "timestamp", std::move(timestamps)) ||
      !dict_set(columns.get(), "value", PyRef::borrow(column)))
    return {};
  PyRef md = PyRef::steal(PyDict_New());
  if (!md) return {};
  // The metadata goes in key order, because ArrowMetadata is an ordered map.
  for (const auto& [key, value] : metadata) {
    PyRef k = new_str(key);
    PyRef v = new_str(value);
    if (!k || !v || PyDict_SetItem(md.get(), k.get(), v.get()) < 0) return {};
  }
  PyRef table_fn = get_attr(pa, "table");
  if (!table_fn) return {};
  return call_with_keyword(table_fn.get(), PyRef::steal(PyTuple_Pack(1, columns.get())), "metadata", md.get());
}

PyRef arrow_table(std::span<const Instant> instants, const std::optional<TimeReference>& reference,
                  const TypedArray& data, const ArrowMetadata& metadata) {
  PyRef pa = pyarrow();
  if (!pa) return {};
  std::vector<size_t> element_dims;
  PyRef array;
  // No rows are written as an array of shape {0} with the same dtype. element_dims stays empty, so
  // the value column is a plain array.
  if (data.shape.empty()) {
    // A zero-dimensional array stands for a series without rows.
    TypedArray no_rows;
    no_rows.dtype = data.dtype;
    no_rows.shape = {0};
    array = numpy_from_typed(no_rows);
  } else {
    element_dims.assign(data.shape.begin() + 1, data.shape.end());
    array = numpy_from_typed(data);
  }
  if (!array) return {};
  PyRef column = arrow_column(pa.get(), array.get(), element_dims);
  if (!column) return {};
  return arrow_table_from_column(pa.get(), instants, reference, column.get(), metadata);
}

std::optional<ArrowParts> arrow_parts(PyObject* table) {
  PyRef pa = pyarrow();
  if (!pa) return std::nullopt;
  ArrowParts parts;
  std::optional<ArrowMetadata> metadata = read_metadata(table);
  if (!metadata) return std::nullopt;
  parts.metadata = std::move(*metadata);
  // Timestamps must be read before values, because read_values takes its row count from
  // `parts.millis`.
  if (!read_timestamps(pa.get(), table, &parts) || !read_values(pa.get(), table, &parts)) return std::nullopt;
  return parts;
}

std::optional<std::string> arrow_name(const ArrowMetadata& metadata, std::optional<std::string> name) {
  // A given name wins over the recorded one.
  if (name) return name;
  auto it = metadata.find("name");
  if (it != metadata.end()) return it->second;
  raise_invalid("the table records no series name and none was given; a name is part of a series' identity");
  return std::nullopt;
}

std::optional<std::vector<Instant>> arrow_instant_vec(std::span<const int64_t> millis) {
  std::vector<Instant> out;
  out.reserve(millis.size());
  for (int64_t ms : millis) {
    std::optional<Instant> t = Instant::from_millis(ms);
    // An instant outside what a Python datetime can show is refused here. This is also why on_grid
    // can compare rows against grid points without checking range again.
    if (!t || !datetime_representable(*t)) {
      raise_invalid("timestamp " + std::to_string(ms) + " ms is not representable");
      return std::nullopt;
    }
    out.push_back(*t);
  }
  return out;
}

std::optional<DescriptorArgs> arrow_descriptor_args(const ArrowParts& parts, DescriptorArgs keywords) {
  const ArrowMetadata& md = parts.metadata;
  auto from_metadata = [&](const char* key) -> std::optional<std::string> {
    auto it = md.find(key);
    if (it == md.end()) return std::nullopt;
    return it->second;
  };
  std::optional<std::string> declared = from_metadata("element_type");
  // The keyword only asserts element_type. It may repeat the table's value but not contradict it.
  if (declared && keywords.element_type && *declared != *keywords.element_type) {
    raise_invalid("the table declares element_type " + quoted_text(*declared) + ", but " +
                  quoted_text(*keywords.element_type) + " was asserted");
    return std::nullopt;
  }
  if (!keywords.element_type) keywords.element_type = std::move(declared);
  // Precedence is the keyword, then the recorded metadata, then the column zone. A recorded
  // "unspecified" leaves the reference unset without consulting the column. A naive column gives
  // "zoneless", "UTC" in any case gives "utc", and any other zone is kept verbatim.
  if (!keywords.time_reference) {
    if (std::optional<std::string> recorded = from_metadata("time_reference")) {
      if (*recorded != "unspecified") keywords.time_reference = std::move(recorded);
    } else if (!parts.zone) {
      keywords.time_reference = "zoneless";
    } else {
      std::string lower = *parts.zone;
      // Lowercases ASCII letters only.
      for (char& c : lower) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
      keywords.time_reference = lower == "utc" ? lower : *parts.zone;
    }
  }
  std::pair<std::optional<std::string>*, const char*> texts[] = {{&keywords.application_data, "application_data"},
                                                                 {&keywords.units, "units"},
                                                                 {&keywords.quantity_kind, "quantity_kind"},
                                                                 {&keywords.unit_system, "unit_system"},
                                                                 {&keywords.component_field, "component_field"}};
  for (auto& [field, key] : texts) {
    // The text descriptors come from the metadata only where no keyword was given.
    if (!*field) *field = from_metadata(key);
  }
  return keywords;
}

bool bind_from_arrow_args(PyObject* args, PyObject* kwargs, bool with_resolution, FromArrowArgs* out) {
  // The order of names must match the slots o[0..] handed to bind_arguments: table, name, an
  // optional resolution, then the descriptor names.
  std::vector<const char*> names = {"table", "name"};
  if (with_resolution) names.push_back("resolution");
  names.insert(names.end(), std::begin(DescriptorArgs::kNames), std::end(DescriptorArgs::kNames));
  names.push_back(nullptr);
  // Everything after `table` is keyword-only and optional. With resolution there are 10 slots;
  // without it the last slot stays null.
  const char* format = with_resolution ? "O|$OOOOOOOOO:from_arrow" : "O|$OOOOOOOO:from_arrow";
  // The format decides how many of these the binding fills.
  PyObject* o[10] = {};
  if (!bind_arguments(args, kwargs, format, names.data(), &o[0], &o[1], &o[2], &o[3], &o[4], &o[5], &o[6], &o[7], &o[8],
                      &o[9]))
    return false;
  out->table = o[0];
  if (with_resolution) out->resolution = o[2];
  // The descriptor slots start right after name, or after resolution when that slot exists.
  return extract_optional_arg("name", o[1], extract_str, &out->name) &&
         DescriptorArgs::extract(&o[with_resolution ? 3 : 2], &out->keywords);
}

std::optional<ArrowSeriesInput> read_arrow_series(PyObject* table, std::optional<std::string> name) {
  std::optional<ArrowParts> parts = arrow_parts(table);
  if (!parts) return std::nullopt;
  std::optional<std::string> settled = arrow_name(parts->metadata, std::move(name));
  if (!settled) return std::nullopt;
  std::optional<std::vector<Instant>> instants = arrow_instant_vec(parts->millis);
  if (!instants) return std::nullopt;
  // The values are converted only after the name and instants pass, so a bad table fails before
  // any array copy is made.
  std::optional<TypedArray> values = typed_array_from_numpy(parts->values.get());
  if (!values) return std::nullopt;
  return ArrowSeriesInput{std::move(*parts), std::move(*settled), std::move(*instants), std::move(*values)};
}

}  // namespace vellumar::py
