#include "convert/filters.h"

#include <array>

#include "convert/instants.h"
#include "convert/rows.h"
#include "frame/args.h"
#include "frame/exceptions.h"
#include "values/enum_object.h"

namespace vellumar::py {
namespace {

std::array<PyTypeObject*, 2> g_enum_classes{};

// Engine kind of each TimeSeriesType Python value; the Python enumeration orders the kinds
// differently from the catalogue codes.
constexpr std::array<TimeSeriesType::Kind, TimeSeriesType::kCount> kKindOfPythonValue = {
    TimeSeriesType::SingleTimeSeries, TimeSeriesType::NonSequentialTimeSeries, TimeSeriesType::PersistentTimeSeries,
    TimeSeriesType::Deterministic,    TimeSeriesType::DeterministicSingleTimeSeries,
    TimeSeriesType::Probabilistic,    TimeSeriesType::Scenarios};

constexpr const char kKindNames[] =
    "SingleTimeSeries, NonSequentialTimeSeries, PersistentTimeSeries, Deterministic, DeterministicSingleTimeSeries, "
    "Probabilistic, Scenarios";

bool is_member(PyObject* o, EnumClass which) {
  PyTypeObject* type = enum_class(which);
  return type != nullptr && PyObject_TypeCheck(o, type);
}

bool extract_instant_utc(PyObject* o, Instant* out) {
  PyInstant v;
  if (!extract_instant(o, &v)) return false;
  *out = v.instant;
  return true;
}

bool extract_dict(PyObject* o, PyObject** out) {
  if (!PyDict_Check(o)) return raise_not_instance(o, "dict");
  *out = o;
  return true;
}

// A raw keyword kept as the object given; None counts as absent.
PyObject* given(PyObject* o) { return o == Py_None ? nullptr : o; }

}  // namespace

PyTypeObject* enum_class(EnumClass which) { return g_enum_classes[static_cast<size_t>(which)]; }
void set_enum_class(EnumClass which, PyTypeObject* type) { g_enum_classes[static_cast<size_t>(which)] = type; }

const char* const FilterKeywords::kNames[14] = {
    "owner_id",   "owner_category", "owner_type", "time_series_type",  "name",   "name_glob", "component_field",
    "zoneless",   "resolution",     "interval",   "initial_timestamp", "length", "features",  "features_exact"};
const char FilterKeywords::kSignature[] =
    "owner_id=None, owner_category=None, owner_type=None, time_series_type=None, name=None, name_glob=None, "
    "component_field=None, zoneless=None, resolution=None, interval=None, initial_timestamp=None, length=None, "
    "features=None, features_exact=False";

bool FilterKeywords::extract(PyObject* const o[14], FilterKeywords* out) {
  std::optional<PyObject*> features;
  const bool ok = extract_optional_arg("owner_id", o[0], extract_i64, &out->owner_id) &&
                  extract_optional_arg("owner_category", o[1], extract_owner_category, &out->owner_category) &&
                  extract_optional_arg("owner_type", o[2], extract_str, &out->owner_type) &&
                  extract_optional_arg("name", o[4], extract_str, &out->name) &&
                  extract_optional_arg("name_glob", o[5], extract_str, &out->name_glob) &&
                  extract_optional_arg("component_field", o[6], extract_str, &out->component_field) &&
                  extract_optional_arg("zoneless", o[7], extract_bool, &out->zoneless) &&
                  extract_optional_arg("initial_timestamp", o[10], extract_instant_utc, &out->initial_timestamp) &&
                  extract_optional_arg("length", o[11], extract_u64, &out->length) &&
                  extract_optional_arg("features", o[12], extract_dict, &features) &&
                  (o[13] == nullptr || extract_arg("features_exact", o[13], extract_bool, &out->features_exact));
  if (!ok) return false;
  out->time_series_type = given(o[3]);
  out->resolution = given(o[8]);
  out->interval = given(o[9]);
  out->features = features.value_or(nullptr);
  return true;
}

std::optional<store::ListFilter> build_list_filter(const FilterKeywords& k) {
  store::ListFilter f;
  if (k.time_series_type != nullptr) {
    std::optional<TimeSeriesType> t = pyany_to_requested_type(k.time_series_type);
    if (!t) return std::nullopt;
    f.time_series_type = *t;
  }
  if (!optional_period(k.resolution, &f.resolution)) return std::nullopt;
  f.initial_timestamp = k.initial_timestamp;
  if (!optional_period(k.interval, &f.interval)) return std::nullopt;
  if (k.features_exact || k.features != nullptr) {
    std::optional<FeatureSet> features = features_from_dict(k.features);
    if (!features) return std::nullopt;
    f.features = std::move(*features);
  }
  f.features_exact = k.features_exact;
  f.owner_id = k.owner_id;
  f.owner_category = k.owner_category;
  f.owner_type = k.owner_type;
  f.name = k.name;
  f.name_glob = k.name_glob;
  f.component_field = k.component_field;
  f.zoneless = k.zoneless;
  f.length = k.length;
  return f;
}

std::optional<TimeSeriesType> pyany_to_requested_type(PyObject* o) {
  if (is_member(o, EnumClass::TimeSeriesType)) {
    const uint8_t v = reinterpret_cast<EnumObject*>(o)->value;
    if (v < kKindOfPythonValue.size()) return TimeSeriesType(kKindOfPythonValue[v]);
  }
  if (!PyUnicode_Check(o)) {
    PyErr_Format(PyExc_TypeError, "time_series_type must be a TimeSeriesType or one of its names (%s)", kKindNames);
    return std::nullopt;
  }
  std::string text;
  if (!extract_str(o, &text)) return std::nullopt;
  if (std::optional<TimeSeriesType> t = TimeSeriesType::parse(text)) return t;
  raise_invalid("time_series_type '" + text + "' is not a time series type; expected one of " + kKindNames);
  return std::nullopt;
}

bool optional_period(PyObject* o, std::optional<Period>* out) {
  if (o == nullptr || o == Py_None) return true;
  std::optional<Period> p = pyany_to_period(o);
  if (!p) return false;
  *out = *p;
  return true;
}

bool optional_requested_type(PyObject* o, std::optional<TimeSeriesType>* out) {
  if (o == nullptr || o == Py_None) return true;
  std::optional<TimeSeriesType> t = pyany_to_requested_type(o);
  if (!t) return false;
  *out = *t;
  return true;
}

bool extract_owner_category(PyObject* o, OwnerCategory* out) {
  if (!is_member(o, EnumClass::OwnerCategory)) return raise_not_instance(o, "OwnerCategory");
  std::optional<OwnerCategory> c = OwnerCategory::from_code(reinterpret_cast<EnumObject*>(o)->value);
  if (!c) return raise_not_instance(o, "OwnerCategory");
  *out = *c;
  return true;
}

std::optional<store::CatalogMode> parse_catalog(const std::optional<std::string>& value, bool default_to_memory) {
  if (!value) return default_to_memory ? store::CatalogMode::Memory : store::CatalogMode::Attached;
  if (*value == "attached") return store::CatalogMode::Attached;
  if (*value == "memory") return store::CatalogMode::Memory;
  raise_invalid("unknown catalog '" + *value + "', expected 'attached' or 'memory'");
  return std::nullopt;
}

}  // namespace vellumar::py
