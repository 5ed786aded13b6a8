// Functions that run each conversion of the frame on the values a test hands in and hand back
// what came out, in Python terms.
#include <map>
#include <new>
#include <stdexcept>
#include <string>

#include "convert/arrays.h"
#include "convert/element_values.h"
#include "convert/filters.h"
#include "convert/instants.h"
#include "convert/rows.h"
#include "convert/series_values.h"
#include "frame/args.h"
#include "frame/borrow.h"
#include "frame/boundary.h"
#include "frame/exceptions.h"
#include "testing.h"
#include "values/series_object.h"
#include "vellumar/text.h"

namespace vellumar::py::testing {
namespace {

using Kwargs = PyObject*;

// Engine errors of every kind, and running out of memory, built from one text where the kind
// carries one.
std::optional<TimeSeriesError> engine_error(const std::string& kind, const std::string& text) {
  using E = TimeSeriesError;
  // Built once on first use. Makers for kinds that carry no text ignore their argument and use
  // fixed values. OutOfMemory comes from the free function out_of_memory instead of a
  // TimeSeriesError factory.
  static const std::map<std::string, E (*)(const std::string&)> makers = {
      {"NotFound", [](const std::string&) { return E::not_found(); }},
      {"OwnerMismatch", [](const std::string&) { return E::owner_mismatch(7, 1, "Component", 2, "SupplementalAttribute"); }},
      {"DuplicateTimeSeries", [](const std::string&) { return E::duplicate_time_series(); }},
      {"DuplicateAssociation", [](const std::string& t) { return E::duplicate_association(t); }},
      {"DuplicateAssociationId", [](const std::string&) { return E::duplicate_association_id(7); }},
      {"InvalidParameter", [](const std::string& t) { return E::invalid_parameter(t); }},
      {"IntegrityError", [](const std::string& t) { return E::integrity(t); }},
      {"IncompatibleFormat", [](const std::string&) { return E::incompatible_format("0.1.0", "0.19.0"); }},
      {"CatalogMigrationRequired", [](const std::string&) { return E::catalog_migration_required(1, 2); }},
      {"CatalogTooNew", [](const std::string&) { return E::catalog_too_new(3, 2); }},
      {"MismatchedArtifact", [](const std::string&) { return E::mismatched_artifact("aa", "bb"); }},
      {"StoreExists", [](const std::string& t) { return E::store_exists(t); }},
      {"StoreInUse", [](const std::string& t) { return E::store_in_use(t); }},
      {"ReadOnlyStore", [](const std::string&) { return E::read_only_store(); }},
      {"ConnectionError", [](const std::string& t) { return E::connection(t); }},
      {"Io", [](const std::string& t) { return E::io_message(t); }},
      {"OutOfMemory", [](const std::string& t) { return out_of_memory(t); }},
      {"Sqlite", [](const std::string& t) { return E::sqlite(1, t); }},
      {"Serialization", [](const std::string& t) { return E::serialization(t); }},
  };
  // An unknown kind sets ValueError and yields nullopt, which both callers return as null.
  auto it = makers.find(kind);
  if (it == makers.end()) {
    PyErr_SetString(PyExc_ValueError, "unknown error kind");
    return std::nullopt;
  }
  return it->second(text);
}

// kind is required and text optional. When text is omitted its extraction is skipped, so the
// caller's preset value ("x") is kept.
bool bind_kind_text(PyObject* args, Kwargs kw, const char* format, std::string* kind, std::string* text) {
  static const char* const names[] = {"kind", "text", nullptr};
  PyObject* k = nullptr;
  PyObject* t = nullptr;
  return bind_arguments(args, kw, format, names, &k, &t) && extract_arg("kind", k, extract_str, kind) &&
         (t == nullptr || extract_arg("text", t, extract_str, text));
}

PyObject* raise_engine_error(PyObject*, PyObject* args, Kwargs kw) {
  std::string kind, text = "x";
  if (!bind_kind_text(args, kw, "O|O:raise_engine_error", &kind, &text)) return nullptr;
  std::optional<TimeSeriesError> e = engine_error(kind, text);
  // map_err sets the Python exception mapped from the engine error, and its result is returned as
  // is.
  return e ? map_err(*e) : nullptr;
}

PyObject* engine_error_message(PyObject*, PyObject* args, Kwargs kw) {
  std::string kind, text = "x";
  if (!bind_kind_text(args, kw, "O|O:engine_error_message", &kind, &text)) return nullptr;
  std::optional<TimeSeriesError> e = engine_error(kind, text);
  // Only the error's message text is returned; nothing is raised.
  return e ? new_str(e->message()).release() : nullptr;
}

// An instant from RFC 3339 text, and an optional time reference from its text.
bool extract_rfc3339(PyObject* o, Instant* out) {
  std::string text;
  if (!extract_str(o, &text)) return false;
  TextResult<Instant> t = timestamps::parse_rfc3339(text);
  // A parse failure becomes ValueError carrying the parser's own message.
  if (!t.ok()) {
    PyErr_SetString(PyExc_ValueError, t.error().c_str());
    return false;
  }
  *out = *t;
  return true;
}

bool extract_reference(PyObject* o, TimeReference* out) {
  std::string text;
  if (!extract_str(o, &text)) return false;
  Result<TimeReference> r = TimeReference::parse(text);
  // map_err sets the Python exception for the engine error; a null result from it turns into false
  // here.
  if (!r.ok()) return map_err(r.error()) != nullptr;
  *out = *r;
  return true;
}

PyObject* read_instant(PyObject*, PyObject* args, Kwargs kw) {
  static const char* const names[] = {"value", nullptr};
  PyObject* v = nullptr;
  if (!bind_arguments(args, kw, "O:read_instant", names, &v)) return nullptr;
  PyInstant p;
  if (!extract_arg("value", v, extract_instant, &p)) return nullptr;
  // Returns a pair: the instant as wall-clock text and the time reference in its storage spelling.
  return Py_BuildValue("(ss)", timestamps::to_wall_clock_text(p.instant).c_str(),
                       p.reference.as_storage_string().c_str());
}

// Shared by spell_instant and spell_instants. With `many`, `instants` is a sequence of RFC 3339
// texts; otherwise it is one text. time_reference is optional, and an absent one stays nullopt.
PyObject* spell(PyObject* args, Kwargs kw, const char* format, bool many) {
  static const char* const names[] = {"instants", "time_reference", nullptr};
  PyObject* v = nullptr;
  PyObject* r = nullptr;
  if (!bind_arguments(args, kw, format, names, &v, &r)) return nullptr;
  std::optional<TimeReference> reference;
  if (!extract_optional_arg("time_reference", r, extract_reference, &reference)) return nullptr;
  std::vector<Instant> instants;
  if (many) {
    if (!extract_sequence<Instant>(v, extract_rfc3339, &instants)) return nullptr;
    return spell_instants(instants, reference).release();
  }
  Instant t;
  if (!extract_rfc3339(v, &t)) return nullptr;
  return spell_instant(t, reference).release();
}

PyObject* spell_one(PyObject*, PyObject* args, Kwargs kw) { return spell(args, kw, "O|O:spell_instant", false); }
PyObject* spell_many(PyObject*, PyObject* args, Kwargs kw) { return spell(args, kw, "O|O:spell_instants", true); }

PyObject* vector_reference_of(PyObject*, PyObject* args, Kwargs kw) {
  static const char* const names[] = {"values", nullptr};
  PyObject* v = nullptr;
  if (!bind_arguments(args, kw, "O:vector_reference", names, &v)) return nullptr;
  std::vector<PyInstant> instants;
  if (!extract_sequence<PyInstant>(v, extract_instant, &instants)) return nullptr;
  std::optional<TimeReference> reference;
  // A false result means the error is already set. A reference left empty becomes None.
  if (!vector_reference(instants, &reference)) return nullptr;
  return (reference ? new_str(reference->as_storage_string()) : none()).release();
}

PyObject* render_timestamp(PyObject*, PyObject* args, Kwargs kw) {
  static const char* const names[] = {"instant", "time_reference", nullptr};
  PyObject* v = nullptr;
  PyObject* r = nullptr;
  if (!bind_arguments(args, kw, "O|O:render_catalog_timestamp", names, &v, &r)) return nullptr;
  Instant t;
  std::optional<TimeReference> reference;
  // The instant is parsed before time_reference; the first failure returns with its error set.
  if (!extract_rfc3339(v, &t) || !extract_optional_arg("time_reference", r, extract_reference, &reference))
    return nullptr;
  return new_str(render_catalog_timestamp(t, reference)).release();
}

PyObject* to_period(PyObject*, PyObject* args, Kwargs kw) {
  static const char* const names[] = {"value", nullptr};
  PyObject* v = nullptr;
  if (!bind_arguments(args, kw, "O:to_period", names, &v)) return nullptr;
  std::optional<Period> p = pyany_to_period(v);
  // An empty result from the conversion means its error is already set.
  return p ? new_str(p->to_iso8601()).release() : nullptr;
}

PyObject* array_round_trip(PyObject*, PyObject* args, Kwargs kw) {
  static const char* const names[] = {"array", "between", nullptr};
  PyObject* a = nullptr;
  PyObject* between = nullptr;
  if (!bind_arguments(args, kw, "O|O:array_round_trip", names, &a, &between)) return nullptr;
  std::optional<TypedArray> typed = typed_array_from_numpy(a);
  if (!typed) return nullptr;
  // `between` lets Python code run between the two conversions. Its return value is dropped at
  // once, and an exception from it aborts the round trip.
  if (between != nullptr && !PyRef::steal(PyObject_CallNoArgs(between))) return nullptr;
  return numpy_from_typed(*typed).release();
}

PyObject* array_parts(PyObject*, PyObject* args, Kwargs kw) {
  static const char* const names[] = {"array", nullptr};
  PyObject* a = nullptr;
  if (!bind_arguments(args, kw, "O:array_parts", names, &a)) return nullptr;
  std::optional<TypedArray> typed = typed_array_from_numpy(a);
  if (!typed) return nullptr;
  PyRef shape = PyRef::steal(PyList_New(0));
  if (!shape) return nullptr;
  for (size_t d : typed->shape) {
    if (!list_append(shape.get(), PyRef::steal(PyLong_FromSize_t(d)))) return nullptr;
  }
  // Returns (dtype name, shape list, raw bytes), where the bytes are the typed array's buffer
  // copied into a bytes object.
  return Py_BuildValue("(sOy#)", typed->dtype.name(), shape.get(), reinterpret_cast<const char*>(typed->data.data()),
                       static_cast<Py_ssize_t>(typed->data.size()));
}

PyObject* from_values(PyObject*, PyObject* args, Kwargs kw) {
  static const char* const names[] = {"values", "element_type", nullptr};
  PyObject* v = nullptr;
  PyObject* et = nullptr;
  if (!bind_arguments(args, kw, "O|O:from_values_payload", names, &v, &et)) return nullptr;
  std::optional<std::string> element_type;
  if (!extract_optional_arg("element_type", et, extract_str, &element_type)) return nullptr;
  std::optional<DecodedValues> decoded = from_values_payload(v, element_type);
  if (!decoded) return nullptr;
  // steps is the number of rows decoded. A payload decoding to std::monostate (no values) counts
  // as 0.
  const size_t steps = std::visit(
      [](const auto& rows) -> size_t {
        if constexpr (std::is_same_v<std::decay_t<decltype(rows)>, std::monostate>) return 0;
        else return rows.size();
      },
      decoded->value);
  // The decoded values are re-encoded with a leading shape of one axis of `steps`. On failure the
  // macro returns from here with the error raised.
  const std::vector<size_t> lead = {steps};
  VELLUMAR_PY_ASSIGN_OR_RAISE(const auto encoded, as_invalid(encode_with_type(*decoded, lead)));
  PyRef values = decoded_or_none(encoded.first, encoded.second, 1);
  if (!values) return nullptr;
  // Returns (element type text, decoded values).
  return Py_BuildValue("(sO)", encoded.second.to_string().c_str(), values.get());
}

PyObject* resolve_descriptors(PyObject*, PyObject* args, Kwargs kw) {
  static const char* const names[] = {"default_element_type", "default_time_reference", "application_data",
                                      "element_type", "units", "quantity_kind", "unit_system", "component_field",
                                      "time_reference", nullptr};
  PyObject* det = nullptr;
  PyObject* dtr = nullptr;
  // Holds the seven keyword-only arguments in the order of `names` after the first two;
  // DescriptorArgs::extract reads them by position. In the format, `|` makes every argument
  // optional and `$` makes all after the second keyword-only.
  PyObject* o[7] = {};
  if (!bind_arguments(args, kw, "|OO$OOOOOOO:resolve_descriptors", names, &det, &dtr, &o[0], &o[1], &o[2], &o[3],
                      &o[4], &o[5], &o[6]))
    return nullptr;
  std::optional<std::string> det_text;
  std::optional<TimeReference> default_reference;
  if (!extract_optional_arg("default_element_type", det, extract_str, &det_text) ||
      !extract_optional_arg("default_time_reference", dtr, extract_reference, &default_reference))
    return nullptr;
  // The default element type falls back to "f64" when none is given. A null from
  // parse_element_type means its error is set.
  std::optional<ElementType> default_type = parse_element_type(det_text.value_or("f64"));
  DescriptorArgs d;
  if (!default_type || !DescriptorArgs::extract(o, &d)) return nullptr;
  std::optional<SeriesDescriptors> r = std::move(d).resolve(*default_type, default_reference);
  if (!r) return nullptr;
  // Maps an absent optional to None and a present one to a str.
  auto opt = [](const std::optional<std::string>& s) { return s ? new_str(*s) : none(); };
  PyRef out = PyRef::steal(PyDict_New());
  if (!out) return nullptr;
  PyObject* dd = out.get();
  // The chain stops at the first failed set. The partly filled dict is then freed by `out` when
  // the function returns null.
  const bool ok =
      dict_set(dd, "application_data", opt(r->application_data)) &&
      dict_set(dd, "element_type", new_str(r->element_type.to_string())) && dict_set(dd, "units", opt(r->units)) &&
      dict_set(dd, "quantity_kind", opt(r->quantity_kind)) && set_unit_system(dd, r->unit_system) &&
      dict_set(dd, "component_field", opt(r->component_field)) &&
      dict_set(dd, "time_reference", r->time_reference ? new_str(r->time_reference->as_storage_string()) : none());
  return ok ? out.release() : nullptr;
}

// A series of the given kind over `data`: hourly from the epoch; forecasts take H and the window
// count from the array's leading axes.
PyObject* make_series(PyObject*, PyObject* args, Kwargs kw) {
  static const char* const names[] = {"kind", "data", "name", nullptr};
  PyObject* k = nullptr;
  PyObject* d = nullptr;
  PyObject* n = nullptr;
  if (!bind_arguments(args, kw, "OO|O:make_series", names, &k, &d, &n)) return nullptr;
  std::string kind, name = "s";
  TypedArray data;
  if (!extract_arg("kind", k, extract_str, &kind) || !extract_arg("data", d, extract_typed_array, &data) ||
      (n != nullptr && !extract_arg("name", n, extract_str, &name)))
    return nullptr;
  // Every kind uses one-hour steps from the epoch. The irregular kinds get explicit instants,
  // where instant i is i hours after the epoch.
  const Period hour = Period::fixed_millis(3'600'000);
  std::vector<Instant> hours;
  // The leading axis is the step count, and an empty shape gives zero steps. For example, shape
  // [3] gives instants at 0, 3,600,000 and 7,200,000 ms.
  const size_t steps = data.shape.empty() ? 0 : data.shape[0];
  for (size_t i = 0; i < steps; ++i) hours.push_back(*Instant::from_millis(static_cast<int64_t>(i) * 3'600'000));
  // value starts as the "unknown kind" error and is replaced only by a branch whose create call
  // succeeds.
  TextResult<TimeSeriesData> value = unexpected(std::string("unknown kind"));
  if (kind == "SingleTimeSeries") {
    value = TimeSeriesData(SingleTimeSeries::create(Instant(), hour, std::move(data), name));
  } else if (kind == "NonSequentialTimeSeries") {
    auto v = NonSequentialTimeSeries::create(hours, std::move(data), name);
    if (v.ok()) value = TimeSeriesData(std::move(v).value());
  } else if (kind == "PersistentTimeSeries") {
    auto v = PersistentTimeSeries::create(hours, std::move(data), name);
    if (v.ok()) value = TimeSeriesData(std::move(v).value());
  } else if (kind == "Deterministic" && data.shape.size() >= 2) {
    const Period horizon = Period::fixed_millis(3'600'000 * static_cast<int64_t>(data.shape[0]));
    const uint64_t count = data.shape[1];
    auto v = Deterministic::create(Instant(), hour, horizon, hour, count, std::move(data), name);
    if (v.ok()) value = TimeSeriesData(std::move(v).value());
  }
  if (!value.ok()) return raise_invalid(value.error());
  return time_series_data_to_py(std::move(value).value()).release();
}

SeriesObject* series_arg(PyObject* o) {
  // Tries the classes of the first six series kinds by casting each index to the kind enum. A kind
  // with no class (null) is skipped.
  for (int k = 0; k < 6; ++k) {
    PyTypeObject* t = series_class(static_cast<TimeSeriesData::Kind>(k));
    if (t != nullptr && PyObject_TypeCheck(o, t)) return reinterpret_cast<SeriesObject*>(o);
  }
  PyErr_SetString(PyExc_TypeError, "expected a stand-in series");
  return nullptr;
}

PyObject* series_data(PyObject*, PyObject* o) {
  SeriesObject* s = series_arg(o);
  if (s == nullptr) return nullptr;
  // The shared borrow is held until return, so it covers the numpy conversion. If it cannot be
  // taken, its error is set and null is returned.
  SharedBorrow borrow(s->borrow);
  if (!borrow.ok()) return nullptr;
  return numpy_from_typed(s->value.data()).release();
}

PyObject* copy_series(PyObject*, PyObject* o) {
  std::optional<TimeSeriesData> v = extract_time_series_data(o);
  if (!v) return nullptr;
  return time_series_data_to_py(std::move(*v)).release();
}

PyObject* with_borrow(PyObject*, PyObject* args, Kwargs kw) {
  static const char* const names[] = {"series", "mode", "callback", nullptr};
  PyObject* o = nullptr;
  PyObject* m = nullptr;
  PyObject* cb = nullptr;
  if (!bind_arguments(args, kw, "OOO:with_borrow", names, &o, &m, &cb)) return nullptr;
  SeriesObject* s = series_arg(o);
  std::string mode;
  if (s == nullptr || !extract_arg("mode", m, extract_str, &mode)) return nullptr;
  // The borrow lives while the callback runs, so the callback sees the series as borrowed. Any
  // mode other than "shared" takes an exclusive borrow.
  if (mode == "shared") {
    SharedBorrow b(s->borrow);
    if (!b.ok()) return nullptr;
    return PyObject_CallNoArgs(cb);
  }
  ExclusiveBorrow b(s->borrow);
  if (!b.ok()) return nullptr;
  return PyObject_CallNoArgs(cb);
}

// The value of `key` in dict `d`, held while it is used (Python code run by a conversion may
// change the dict); null when absent.
PyRef named(PyObject* d, const char* key) { return PyRef::borrow(PyDict_GetItemString(d, key)); }

// A catalogue row: a fixed base with the entries of `fields` applied over it.
std::optional<TimeSeriesMetadata> sample_row(PyObject* fields) {
  // Base values every row starts from; only the keys present in `fields` overwrite them.
  TimeSeriesMetadata row;
  row.owner_id = 42;
  row.owner_type = "Generator";
  row.name = "max_active_power";
  // The hash bytes are 0, 1, 2, … across the whole hash array.
  for (size_t i = 0; i < row.data_hash.size(); ++i) row.data_hash[i] = static_cast<uint8_t>(i);
  row.id = TimeSeriesId(7);
  row.initial_timestamp = *timestamps::parse_rfc3339("2024-03-01T12:00:00.250Z");
  row.length = 24;
  row.resolution = Period::fixed_millis(3'600'000);
  if (!PyDict_Check(fields)) {
    raise_not_instance(fields, "dict");
    return std::nullopt;
  }
  PyRef v;
  std::string text;
  if ((v = named(fields, "time_series_type"))) {
    if (!extract_str(v.get(), &text)) return std::nullopt;
    // An unparseable type name gives a default-constructed TimeSeriesType, not an error.
    row.time_series_type = TimeSeriesType::parse(text).value_or(TimeSeriesType());
  }
  if ((v = named(fields, "owner_category"))) {
    if (!extract_str(v.get(), &text)) return std::nullopt;
    // Any text other than "SupplementalAttribute" gives Component.
    row.owner_category = text == "SupplementalAttribute" ? OwnerCategory::SupplementalAttribute : OwnerCategory::Component;
  }
  if ((v = named(fields, "time_reference"))) {
    TimeReference r;
    if (!extract_reference(v.get(), &r)) return std::nullopt;
    row.time_reference = r;
  }
  if ((v = named(fields, "timestamps"))) {
    std::vector<Instant> ts;
    if (!extract_sequence<Instant>(v.get(), extract_rfc3339, &ts)) return std::nullopt;
    row.timestamps = std::move(ts);
  }
  if ((v = named(fields, "percentiles"))) {
    std::vector<double> ps;
    if (!extract_f64_list(v.get(), &ps)) return std::nullopt;
    row.percentiles = std::move(ps);
  }
  if ((v = named(fields, "features"))) {
    std::optional<FeatureSet> f = features_from_dict(v.get());
    if (!f) return std::nullopt;
    row.features = std::move(*f);
  }
  if ((v = named(fields, "unit_system"))) {
    if (!extract_str(v.get(), &text)) return std::nullopt;
    row.unit_system = UnitSystem::parse(text);
  }
  if ((v = named(fields, "element_type"))) {
    if (!extract_str(v.get(), &text)) return std::nullopt;
    std::optional<ElementType> et = parse_element_type(text);
    if (!et) return std::nullopt;
    row.element_type = *et;
    // element_shape follows the type's fixed element dimensions and is empty when the type has
    // none.
    row.element_shape = et->fixed_element_dims().value_or(std::vector<size_t>{});
  }
  // Only the key's presence matters: any value, even False, clears the id.
  if ((v = named(fields, "no_id"))) row.id.reset();
  return row;
}

PyObject* metadata_dict(PyObject*, PyObject* fields) {
  std::optional<TimeSeriesMetadata> row = sample_row(fields);
  return row ? metadata_to_dict(*row).release() : nullptr;
}

PyObject* features_round_trip(PyObject*, PyObject* d) {
  std::optional<FeatureSet> f = features_from_dict(d);
  if (!f) return nullptr;
  // Indexed by the cast of value.kind(), so this order must match the kind enumeration counting
  // from 0.
  static const char* const kinds[] = {"int", "float", "bool", "str"};
  PyRef kind_list = PyRef::steal(PyList_New(0));
  if (!kind_list) return nullptr;
  // Lists the kind of each feature in the set's iteration order, alongside the dict converted
  // back.
  for (const auto& [key, value] : *f) {
    if (!list_append(kind_list.get(), new_str(kinds[static_cast<int>(value.kind())]))) return nullptr;
  }
  PyRef back = features_to_dict(*f);
  if (!back) return nullptr;
  return Py_BuildValue("(OO)", back.get(), kind_list.get());
}

PyObject* list_filter(PyObject*, PyObject* args, Kwargs kw) {
  // Filter keywords are bound by position into `o`, then extracted and built into a ListFilter.
  // Only fields the filter holds go into the dict, except features_exact, which is always written.
  PyObject* o[kFilterKeywordCount] = {};
  if (!FilterKeywords::bind(args, kw, "list_filter", o)) return nullptr;
  FilterKeywords k;
  if (!FilterKeywords::extract(o, &k)) return nullptr;
  std::optional<store::ListFilter> f = build_list_filter(k);
  if (!f) return nullptr;
  PyRef out = PyRef::steal(PyDict_New());
  if (!out) return nullptr;
  PyObject* d = out.get();
  // Dereferences without checking, so it is called only after its field's presence check.
  auto str = [](const std::optional<std::string>& s) { return new_str(*s); };
  bool ok = true;
  if (f->owner_id) ok = ok && dict_set(d, "owner_id", PyRef::steal(PyLong_FromLongLong(*f->owner_id)));
  if (f->owner_category) ok = ok && dict_set(d, "owner_category", new_str(f->owner_category->name()));
  if (f->owner_type) ok = ok && dict_set(d, "owner_type", str(f->owner_type));
  if (f->time_series_type) ok = ok && dict_set(d, "time_series_type", new_str(f->time_series_type->name()));
  if (f->name) ok = ok && dict_set(d, "name", str(f->name));
  if (f->name_glob) ok = ok && dict_set(d, "name_glob", str(f->name_glob));
  if (f->component_field) ok = ok && dict_set(d, "component_field", str(f->component_field));
  if (f->zoneless) ok = ok && dict_set(d, "zoneless", PyRef::borrow(*f->zoneless ? Py_True : Py_False));
  if (f->resolution) ok = ok && dict_set(d, "resolution", new_str(f->resolution->to_iso8601()));
  if (f->interval) ok = ok && dict_set(d, "interval", new_str(f->interval->to_iso8601()));
  if (f->initial_timestamp)
    ok = ok && dict_set(d, "initial_timestamp", new_str(timestamps::to_wall_clock_text(*f->initial_timestamp)));
  if (f->length) ok = ok && dict_set(d, "length", PyRef::steal(PyLong_FromUnsignedLongLong(*f->length)));
  if (f->features) ok = ok && dict_set(d, "features", features_to_dict(*f->features));
  ok = ok && dict_set(d, "features_exact", PyRef::borrow(f->features_exact ? Py_True : Py_False));
  return ok ? out.release() : nullptr;
}

PyObject* parse_catalog_text(PyObject*, PyObject* args, Kwargs kw) {
  static const char* const names[] = {"value", "default_to_memory", nullptr};
  PyObject* v = nullptr;
  PyObject* m = nullptr;
  if (!bind_arguments(args, kw, "OO:parse_catalog", names, &v, &m)) return nullptr;
  std::optional<std::string> value;
  bool to_memory = false;
  if (!extract_optional_arg("value", v, extract_str, &value) ||
      !extract_arg("default_to_memory", m, extract_bool, &to_memory))
    return nullptr;
  std::optional<store::CatalogMode> mode = parse_catalog(value, to_memory);
  if (!mode) return nullptr;
  // A mode other than Memory is reported as "attached".
  return new_str(*mode == store::CatalogMode::Memory ? "memory" : "attached").release();
}

PyObject* requested_type(PyObject*, PyObject* o) {
  std::optional<TimeSeriesType> t = pyany_to_requested_type(o);
  return t ? new_str(t->name()).release() : nullptr;
}

// Throws the standard library exception `kind` names ("bad_alloc" or "length_error"), as an
// allocation deep in a conversion would; the module's boundary turns it into MemoryError.
PyObject* throw_allocation_failure(PyObject*, PyObject* o) {
  std::string kind;
  if (!extract_str(o, &kind)) return nullptr;
  // The exceptions leave this function on purpose, so the guarded boundary's translation is what a
  // test observes.
  if (kind == "bad_alloc") throw std::bad_alloc();
  if (kind == "length_error") throw std::length_error("vector::reserve");
  PyErr_SetString(PyExc_ValueError, "expected 'bad_alloc' or 'length_error'");
  return nullptr;
}

#define FN(name, fn, doc) VELLUMAR_PY_KW_METHOD(name, fn, doc)
// FN wraps keyword-taking functions; FN1 builds a METH_O entry for functions taking one positional
// object.
#define FN1(name, fn, doc) {name, VELLUMAR_GUARDED(fn), METH_O, doc}

}  // namespace

// Keyword-taking functions go through FN and single-object ones through FN1. The table ends with
// the null entry Python requires.
PyMethodDef kConversionFunctions[] = {
    FN("raise_engine_error", raise_engine_error, "raise_engine_error(kind, text='x')\n--\n\n"),
    FN("engine_error_message", engine_error_message, "engine_error_message(kind, text='x')\n--\n\n"),
    FN("read_instant", read_instant, "read_instant(value)\n--\n\n"),
    FN("spell_instant", spell_one, "spell_instant(instants, time_reference=None)\n--\n\n"),
    FN("spell_instants", spell_many, "spell_instants(instants, time_reference=None)\n--\n\n"),
    FN("vector_reference", vector_reference_of, "vector_reference(values)\n--\n\n"),
    FN("render_catalog_timestamp", render_timestamp, "render_catalog_timestamp(instant, time_reference=None)\n--\n\n"),
    FN("to_period", to_period, "to_period(value)\n--\n\n"),
    FN("array_round_trip", array_round_trip, "array_round_trip(array, between=None)\n--\n\n"),
    FN("array_parts", array_parts, "array_parts(array)\n--\n\n"),
    FN("from_values_payload", from_values, "from_values_payload(values, element_type=None)\n--\n\n"),
    FN("resolve_descriptors", resolve_descriptors,
       "resolve_descriptors(default_element_type=None, default_time_reference=None, *, application_data=None, "
       "element_type=None, units=None, quantity_kind=None, unit_system=None, component_field=None, "
       "time_reference=None)\n--\n\n"),
    FN("make_series", make_series, "make_series(kind, data, name='s')\n--\n\n"),
    FN1("series_data", series_data, "series_data(series, /)\n--\n\n"),
    FN1("copy_series", copy_series, "copy_series(series, /)\n--\n\n"),
    FN("with_borrow", with_borrow, "with_borrow(series, mode, callback)\n--\n\n"),
    FN1("metadata_dict", metadata_dict, "metadata_dict(fields, /)\n--\n\n"),
    FN1("features_round_trip", features_round_trip, "features_round_trip(features, /)\n--\n\n"),
    FN("list_filter", list_filter,
       "list_filter(*, owner_id=None, owner_category=None, owner_type=None, time_series_type=None, name=None, "
       "name_glob=None, component_field=None, zoneless=None, resolution=None, interval=None, "
       "initial_timestamp=None, length=None, features=None, features_exact=False)\n--\n\n"),
    FN("parse_catalog", parse_catalog_text, "parse_catalog(value, default_to_memory)\n--\n\n"),
    FN1("requested_type", requested_type, "requested_type(value, /)\n--\n\n"),
    FN1("throw_allocation_failure", throw_allocation_failure, "throw_allocation_failure(kind, /)\n--\n\n"),
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace vellumar::py::testing
