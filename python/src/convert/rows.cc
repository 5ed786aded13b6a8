/*
 * Builds the Python dicts that describe catalogue rows and converts feature maps in both
 * directions. metadata_to_dict fills a new dict through dict_set and the shared set_* helpers,
 * chained with && so that the first failure stops the rest and the partial dict is dropped.
 * Optional fields become None, periods become ISO-8601 text, and instants become catalogue
 * timestamp text in the row's time reference. features_from_dict accepts only str keys and int,
 * float, bool or str values.
 */
#include "convert/rows.h"

#include "convert/instants.h"
#include "convert/results.h"
#include "frame/args.h"
#include "frame/exceptions.h"
#include "vellumar/hash.h"

namespace vellumar::py {
namespace {

// Gives None when `v` is empty, otherwise whatever `make` builds from the held value.
template <typename T, typename F>
PyRef optional_value(const std::optional<T>& v, F make) {
  return v ? make(*v) : none();
}

PyRef opt_period(const std::optional<Period>& p) {
  return optional_value(p, [](const Period& v) { return new_str(v.to_iso8601()); });
}

PyRef feature_value(const FeatureValue& v) {
  switch (v.kind()) {
    case FeatureValue::Kind::Int: return to_py(v.as_int());
    case FeatureValue::Kind::Float: return PyRef::steal(PyFloat_FromDouble(v.as_float()));
    case FeatureValue::Kind::Bool: return PyRef::borrow(v.as_bool() ? Py_True : Py_False);
    case FeatureValue::Kind::String: return new_str(v.as_string());
  }
  // This is reached only for a kind outside the four cases, which maps to None.
  return none();
}

// One Python feature value; nothing with the error set.
std::optional<FeatureValue> feature_from_py(PyObject* v) {
  // bool is a subclass of int in Python, so it must be tested first or True would be stored as the
  // integer 1.
  if (PyBool_Check(v)) return FeatureValue::from_bool(v == Py_True);
  if (PyLong_Check(v)) {
    // Integers beyond long long raise OverflowError here. Because -1 is also a valid value,
    // PyErr_Occurred decides whether the call failed.
    const long long i = PyLong_AsLongLong(v);
    if (i == -1 && PyErr_Occurred()) return std::nullopt;
    return FeatureValue::from_int(i);
  }
  // Python ints never reach this line, so an int value stays an Int feature rather than a Float.
  if (PyFloat_Check(v)) return FeatureValue::from_float(PyFloat_AsDouble(v));
  if (PyUnicode_Check(v)) {
    std::string s;
    if (!extract_str(v, &s)) return std::nullopt;
    return FeatureValue::from_string(std::move(s));
  }
  raise_invalid("feature values must be int, float, bool, or str; got " + type_name(v));
  return std::nullopt;
}

}  // namespace

PyRef features_to_dict(const FeatureSet& features) {
  PyRef d = PyRef::steal(PyDict_New());
  if (!d) return {};
  // The loop follows the FeatureSet's own iteration order, so the dict's insertion order matches
  // it.
  for (const auto& [key, value] : features) {
    PyRef k = new_str(key);
    PyRef v = feature_value(value);
    // A failed key or value conversion, or a failed insert, drops the partial dict.
    if (!k || !v || PyDict_SetItem(d.get(), k.get(), v.get()) < 0) return {};
  }
  return d;
}

std::optional<FeatureSet> features_from_dict(PyObject* dict) {
  FeatureSet out;
  // Null and None both yield the empty map, so the argument may be omitted.
  if (dict == nullptr || dict == Py_None) return out;
  if (!PyDict_Check(dict)) {
    raise_not_instance(dict, "dict");
    return std::nullopt;
  }
  Py_ssize_t pos = 0;
  PyObject* key = nullptr;
  PyObject* value = nullptr;
  while (PyDict_Next(dict, &pos, &key, &value)) {
    std::string name;
    // A non-str key fails here with extract_str's error.
    if (!extract_str(key, &name)) return std::nullopt;
    std::optional<FeatureValue> v = feature_from_py(value);
    if (!v) return std::nullopt;
    out.insert_or_assign(std::move(name), std::move(*v));
  }
  return out;
}

bool set_features(PyObject* d, const FeatureSet& features) { return dict_set(d, "features", features_to_dict(features)); }

bool set_element_shape(PyObject* d, const std::vector<size_t>& shape) {
  PyRef list = PyRef::steal(PyList_New(0));
  if (!list) return false;
  for (size_t n : shape) {
    if (!list_append(list.get(), PyRef::steal(PyLong_FromSize_t(n)))) return false;
  }
  return dict_set(d, "element_shape", std::move(list));
}

bool set_unit_system(PyObject* d, const std::optional<UnitSystem>& unit_system) {
  return dict_set(d, "unit_system", unit_system ? new_str(unit_system->as_str()) : none());
}

bool set_timestamps(PyObject* d, const std::optional<std::vector<Instant>>& timestamps,
                    const std::optional<TimeReference>& reference) {
  // None distinguishes a row with no timestamps from an empty list.
  if (!timestamps) return dict_set(d, "timestamps", none());
  PyRef list = PyRef::steal(PyList_New(0));
  if (!list) return false;
  for (const Instant& t : *timestamps) {
    // Every timestamp uses the same reference as initial_timestamp, so the entries agree on the
    // suffix.
    if (!list_append(list.get(), new_str(render_catalog_timestamp(t, reference)))) return false;
  }
  return dict_set(d, "timestamps", std::move(list));
}

bool set_percentiles(PyObject* d, const std::optional<std::vector<double>>& percentiles) {
  if (!percentiles) return dict_set(d, "percentiles", none());
  PyRef list = PyRef::steal(PyList_New(0));
  if (!list) return false;
  for (double p : *percentiles) {
    if (!list_append(list.get(), PyRef::steal(PyFloat_FromDouble(p)))) return false;
  }
  return dict_set(d, "percentiles", std::move(list));
}

bool set_bytes_reclaimed(PyObject* d, uint64_t bytes) { return dict_set(d, "bytes_reclaimed", to_py(bytes)); }

PyRef metadata_to_dict(const TimeSeriesMetadata& row) {
  PyRef d = PyRef::steal(PyDict_New());
  if (!d) return {};
  PyObject* o = d.get();
  // The single `ref` feeds initial_timestamp, timestamps and time_reference, so the three stay
  // consistent.
  const auto& ref = row.time_reference;
  // The dict's key order is the order of this chain, 24 entries in all. Evaluation stops at the
  // first failed entry.
  const bool ok =
      dict_set(o, "owner_id", to_py(row.owner_id)) && dict_set(o, "owner_type", new_str(row.owner_type)) &&
      dict_set(o, "owner_category", new_str(row.owner_category.name())) &&
      dict_set(o, "time_series_type", new_str(row.time_series_type.name())) &&
      dict_set(o, "name", new_str(row.name)) && dict_set(o, "data_hash", new_str(hash_hex(row.data_hash))) &&
      dict_set(o, "id", optional_value(row.id, [](TimeSeriesId id) { return to_py(id.value); })) &&
      dict_set(o, "initial_timestamp",
               optional_value(row.initial_timestamp,
                              [&](Instant t) { return new_str(render_catalog_timestamp(t, ref)); })) &&
      dict_set(o, "length", to_py(row.length)) && dict_set(o, "resolution", opt_period(row.resolution)) &&
      dict_set(o, "horizon", opt_period(row.horizon)) && dict_set(o, "interval", opt_period(row.interval)) &&
      dict_set(o, "count", to_py(row.count)) && set_percentiles(o, row.percentiles) &&
      dict_set(o, "element_type", new_str(row.element_type.to_string())) &&
      set_element_shape(o, row.element_shape) && set_timestamps(o, row.timestamps, ref) &&
      set_features(o, row.features) && dict_set(o, "units", to_py(row.units)) &&
      dict_set(o, "quantity_kind", to_py(row.quantity_kind)) && set_unit_system(o, row.unit_system) &&
      dict_set(o, "time_reference",
               optional_value(ref, [](const TimeReference& r) { return new_str(r.as_storage_string()); })) &&
      dict_set(o, "component_field", to_py(row.component_field)) &&
      dict_set(o, "application_data", to_py(row.application_data));
  if (!ok) return {};
  return d;
}

}  // namespace vellumar::py
