/*
 * Turns the filter keywords of the store's calls into a store::ListFilter. bind gathers up to
 * fourteen keyword-only objects in signature order. extract converts the plainly typed ones into a
 * FilterKeywords and keeps the kind, resolution and interval as the objects given.
 * build_list_filter converts those objects and copies every field. The reader path first places
 * its eleven objects into the full fourteen-slot array, then runs the same extraction. Enumeration
 * checks rely on the classes recorded with set_enum_class, and each failure leaves the Python
 * error set.
 */
#include "convert/filters.h"

#include <array>

#include "convert/instants.h"
#include "convert/rows.h"
#include "frame/args.h"
#include "frame/exceptions.h"
#include "values/enum_object.h"

namespace vellumar::py {
namespace {

// Indexed by EnumClass cast to size_t. An entry stays null until set_enum_class records a class.
std::array<PyTypeObject*, 2> g_enum_classes{};

// Engine kind of each TimeSeriesType Python value; the Python enumeration orders the kinds
// differently from the catalogue codes.
constexpr std::array<TimeSeriesType::Kind, TimeSeriesType::kCount> kKindOfPythonValue = {
    TimeSeriesType::SingleTimeSeries, TimeSeriesType::NonSequentialTimeSeries, TimeSeriesType::PersistentTimeSeries,
    TimeSeriesType::Deterministic,    TimeSeriesType::DeterministicSingleTimeSeries,
    TimeSeriesType::Probabilistic,    TimeSeriesType::Scenarios};

// Used in both error messages of pyany_to_requested_type.
constexpr const char kKindNames[] =
    "SingleTimeSeries, NonSequentialTimeSeries, PersistentTimeSeries, Deterministic, DeterministicSingleTimeSeries, "
    "Probabilistic, Scenarios";

// An unregistered class makes every object a non-member. PyObject_TypeCheck also accepts
// subclasses.
bool is_member(PyObject* o, EnumClass which) {
  PyTypeObject* type = enum_class(which);
  return type != nullptr && PyObject_TypeCheck(o, type);
}

// An adapter, so that extract_optional_arg can fill a std::optional<Instant>.
bool extract_instant_utc(PyObject* o, Instant* out) {
  PyInstant v;
  if (!extract_instant(o, &v)) return false;
  *out = v.instant;
  return true;
}

// The dict is kept as the object given; features_from_dict converts it later, in
// build_list_filter.
bool extract_dict(PyObject* o, PyObject** out) {
  if (!PyDict_Check(o)) return raise_not_instance(o, "dict");
  *out = o;
  return true;
}

}  // namespace

PyTypeObject* enum_class(EnumClass which) { return g_enum_classes[static_cast<size_t>(which)]; }
void set_enum_class(EnumClass which, PyTypeObject* type) { g_enum_classes[static_cast<size_t>(which)] = type; }

// In the format, '|' makes every unit optional and '$' makes them keyword-only. A slot that is not
// given is left as it was, so callers must pass a null-filled array.
bool FilterKeywords::bind(PyObject* args, PyObject* kwargs, const char* function,
                          PyObject* o[kFilterKeywordCount]) {
  static_assert(kFilterKeywordCount == 14, "the format below has one unit per keyword");
  const std::string format = std::string("|$OOOOOOOOOOOOOO:") + function;
  return bind_arguments(args, kwargs, format.c_str(), kNames, &o[0], &o[1], &o[2], &o[3], &o[4], &o[5], &o[6], &o[7],
                        &o[8], &o[9], &o[10], &o[11], &o[12], &o[13]);
}

// The chain stops at the first failure, which can leave earlier fields of `out` already written. A
// features_exact that is not given keeps its default of false.
bool FilterKeywords::extract(PyObject* const o[kFilterKeywordCount], FilterKeywords* out) {
  using K = FilterKeyword;
  std::optional<PyObject*> features;
  const bool ok =
      extract_optional_arg(kNames[K::owner_id], o[K::owner_id], extract_i64, &out->owner_id) &&
      extract_optional_arg(kNames[K::owner_category], o[K::owner_category], extract_owner_category,
                           &out->owner_category) &&
      extract_optional_arg(kNames[K::owner_type], o[K::owner_type], extract_str, &out->owner_type) &&
      extract_optional_arg(kNames[K::name], o[K::name], extract_str, &out->name) &&
      extract_optional_arg(kNames[K::name_glob], o[K::name_glob], extract_str, &out->name_glob) &&
      extract_optional_arg(kNames[K::component_field], o[K::component_field], extract_str, &out->component_field) &&
      extract_optional_arg(kNames[K::zoneless], o[K::zoneless], extract_bool, &out->zoneless) &&
      extract_optional_arg(kNames[K::initial_timestamp], o[K::initial_timestamp], extract_instant_utc,
                           &out->initial_timestamp) &&
      extract_optional_arg(kNames[K::length], o[K::length], extract_u64, &out->length) &&
      extract_optional_arg(kNames[K::features], o[K::features], extract_dict, &features) &&
      (o[K::features_exact] == nullptr ||
       extract_arg(kNames[K::features_exact], o[K::features_exact], extract_bool, &out->features_exact));
  if (!ok) return false;
  // Assigned only after every conversion succeeded; given_object maps None to null.
  out->time_series_type = given_object(o[K::time_series_type]);
  out->resolution = given_object(o[K::resolution]);
  out->interval = given_object(o[K::interval]);
  out->features = features.value_or(nullptr);
  return true;
}

bool FilterKeywords::extract_reader(PyObject* const objects[kReaderFilterKeywordCount], FilterKeywords* out) {
  PyObject* all[kFilterKeywordCount] = {};
  // Slots outside the reader set stay null, which reads as not given. For example, reader object 3
  // (name) lands in slot FilterKeyword::name, which is 4.
  for (size_t i = 0; i < kReaderFilterKeywordCount; ++i) all[kReaderFilterKeywords[i]] = objects[i];
  return extract(all, out);
}

// Converts the kind, then resolution, interval and features, returning at the first failure; the
// plain fields are copied afterwards.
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
  // features_exact alone also triggers conversion, in which case features_from_dict receives a
  // null dict.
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

// A member's value indexes kKindOfPythonValue, so value 3 gives Deterministic. A value out of
// range falls through to the text path.
std::optional<TimeSeriesType> pyany_to_requested_type(PyObject* o) {
  if (is_member(o, EnumClass::TimeSeriesType)) {
    const uint8_t v = reinterpret_cast<EnumObject*>(o)->value;
    if (v < kKindOfPythonValue.size()) return TimeSeriesType(kKindOfPythonValue[v]);
  }
  // A non-text object raises TypeError, while unknown text raises the invalid-parameter error
  // below.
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

// A member whose code from_code rejects is reported in the same way as a non-member.
bool extract_owner_category(PyObject* o, OwnerCategory* out) {
  if (!is_member(o, EnumClass::OwnerCategory)) return raise_not_instance(o, "OwnerCategory");
  std::optional<OwnerCategory> c = OwnerCategory::from_code(reinterpret_cast<EnumObject*>(o)->value);
  if (!c) return raise_not_instance(o, "OwnerCategory");
  *out = *c;
  return true;
}

// Only the exact lowercase texts "attached" and "memory" are accepted.
std::optional<store::CatalogMode> parse_catalog(const std::optional<std::string>& value, bool default_to_memory) {
  if (!value) return default_to_memory ? store::CatalogMode::Memory : store::CatalogMode::Attached;
  if (*value == "attached") return store::CatalogMode::Attached;
  if (*value == "memory") return store::CatalogMode::Memory;
  raise_invalid("unknown catalog '" + *value + "', expected 'attached' or 'memory'");
  return std::nullopt;
}

}  // namespace vellumar::py
