// Import of series rows: read, check and decode every element of the document, load the time
// axes, check each record against its array, then hand the batch to the store in one call.
#include "openapi/import_rows.h"
#include "store/writes/request_parts.h"

#include <algorithm>
#include <limits>
#include <utility>
#include <vector>

#include "openapi/json_dispose.h"
#include "openapi/member_reader.h"
#include "openapi/schema.h"
#include "openapi/ts_rows.h"
#include "store/reads/materialize.h"
#include "vellumar/openapi/interchange.h"
#include "vellumar/store/add_request.h"
#include "vellumar/text.h"
#include "vellumar/types/time_series.h"

namespace vellumar::openapi {
namespace {

// The row kind is named in the refusal for an undeclared kind, and is passed to schema validation
// together with the row index.
constexpr std::string_view kRowKind = "time_series_associations";

// Every refusal found while decoding or checking a row has the InvalidParameter kind.
TimeSeriesError invalid(std::string text) { return TimeSeriesError::invalid_parameter(std::move(text)); }

// What the document gives for one row, each field as read; absent and null are both "not given".
// `features` points into the document, which outlives the row: a copy would be a JSON value to
// destroy, and destroying one allocates.
struct RawTsRow {
  std::optional<int64_t> owner_id;
  std::optional<std::string> owner_type, owner_category, time_series_type, name;
  const Json* features = nullptr;
  std::optional<std::string> uri, timestamps_uri, data_hash, element_type;
  // When `array_shape` is given and non-empty, it replaces both `element_shape` and `length` in
  // `into_metadata`.
  std::optional<std::vector<uint64_t>> element_shape, array_shape;
  std::optional<std::string> time_reference;
  std::optional<int64_t> association_id;
  std::optional<std::string> units, quantity_kind, unit_system, component_field, application_data,
      initial_timestamp, resolution;
  std::optional<uint64_t> length;
  std::optional<std::string> horizon, interval;
  std::optional<uint64_t> count;
  std::optional<std::vector<double>> percentiles;
  // `length` falls back on this when it is absent.
  std::optional<uint64_t> scenario_count;
};

// Each element goes through `read_u64`, so the first negative, float or non-number element refuses
// the whole shape with that element's message. An empty array gives an empty shape.
TextResult<std::vector<uint64_t>> read_shape(const Json& v, std::string_view field) {
  if (!v.is_array()) return unexpected(type_mismatch(v, "a sequence of u64", field));
  std::vector<uint64_t> out;
  for (const auto& e : v) {
    auto u = read_u64(e, field);
    if (!u.ok()) return unexpected(std::move(u).error());
    out.push_back(*u);
  }
  return out;
}

// `is_number` covers integer and float tokens alike, so [1, 2.5] reads as {1.0, 2.5}.
TextResult<std::vector<double>> read_numbers(const Json& v, std::string_view field) {
  if (!v.is_array()) return unexpected(type_mismatch(v, "a sequence of f64", field));
  std::vector<double> out;
  for (const auto& e : v) {
    if (!e.is_number()) return unexpected(type_mismatch(e, "f64", field));
    out.push_back(e.get<double>());
  }
  return out;
}

// Reads the members in ascending key order; the first offending member decides the message.
TextResult<RawTsRow> read_raw(const Json& obj) {
  RawTsRow r;
  for (auto it = obj.begin(); it != obj.end(); ++it) {
    const std::string& key = it.key();
    const Json& v = it.value();
    // Key names are checked before values, so an unknown key is refused even when its value is
    // null.
    if (std::find(kTsRowFields.begin(), kTsRowFields.end(), key) == kTsRowFields.end()) {
      return unexpected(unknown_field(key, kTsRowFields));
    }
    // A null on one of these nine is not skipped. It reaches its reader, which refuses null as a
    // type mismatch, so every one is present and non-null once the function succeeds.
    const bool mandatory = key == "owner_id" || key == "owner_type" || key == "owner_category" ||
                           key == "time_series_type" || key == "name" || key == "features" || key == "uri" ||
                           key == "element_type" || key == "element_shape";
    // For an optional field, null and absent end up the same: the optional stays empty.
    if (v.is_null() && !mandatory) continue;
// Each expansion handles one key: it reads it, stores it and goes on to the next member. A
// reader's message comes back unchanged.
#define VELLUMAR_READ(field, reader)                   \
  if (key == #field) {                                 \
    auto x = reader(v, key);                           \
    if (!x.ok()) return unexpected(std::move(x).error()); \
    r.field = std::move(x).value();                    \
    continue;                                          \
  }
    VELLUMAR_READ(owner_id, read_i64)
    VELLUMAR_READ(association_id, read_i64)
    VELLUMAR_READ(length, read_u64)
    VELLUMAR_READ(count, read_u64)
    VELLUMAR_READ(scenario_count, read_u64)
    VELLUMAR_READ(element_shape, read_shape)
    VELLUMAR_READ(array_shape, read_shape)
    VELLUMAR_READ(percentiles, read_numbers)
    VELLUMAR_READ(owner_type, read_string)
    VELLUMAR_READ(owner_category, read_string)
    VELLUMAR_READ(time_series_type, read_string)
    VELLUMAR_READ(name, read_string)
    VELLUMAR_READ(uri, read_string)
    VELLUMAR_READ(timestamps_uri, read_string)
    VELLUMAR_READ(data_hash, read_string)
    VELLUMAR_READ(element_type, read_string)
    VELLUMAR_READ(time_reference, read_string)
    VELLUMAR_READ(units, read_string)
    VELLUMAR_READ(quantity_kind, read_string)
    VELLUMAR_READ(unit_system, read_string)
    VELLUMAR_READ(component_field, read_string)
    VELLUMAR_READ(application_data, read_string)
    VELLUMAR_READ(initial_timestamp, read_string)
    VELLUMAR_READ(resolution, read_string)
    VELLUMAR_READ(horizon, read_string)
    VELLUMAR_READ(interval, read_string)
#undef VELLUMAR_READ
    // features
    if (!v.is_object()) return unexpected(type_mismatch(v, "a map", key));
    // The pointer is only good while this element of the document lives; `into_metadata` converts
    // it before `import_rows` disposes of the element.
    r.features = &v;
  }
  // Presence is checked only after the loop, so a member of the wrong type is reported before a
  // missing one.
  for (const auto f : {"owner_id", "owner_type", "owner_category", "time_series_type", "name", "features", "uri",
                       "element_type", "element_shape"}) {
    if (!obj.contains(f)) return unexpected("missing field `" + std::string(f) + "`");
  }
  return r;
}

// The record of a raw row, in the order of the decoding steps.
Result<DecodedTsRow> into_metadata(RawTsRow raw) {
  DecodedTsRow out;
  TimeSeriesMetadata& m = out.record;
  // `read_raw` guarantees `name`, `uri`, `owner_category`, `time_series_type`, `element_type`,
  // `element_shape`, `owner_id`, `owner_type` and `features`, so the later dereferences of these
  // need no check.
  const std::string& name = *raw.name;
  // A given `data_hash` wins even if `uri` also holds a hash. Only when `data_hash` is absent must
  // `uri` itself be a 64-character hex hash.
  if (raw.data_hash) {
    auto h = ContentHash::from_hex(*raw.data_hash);
    if (!h) return invalid("row '" + name + "': data_hash " + quoted_text(*raw.data_hash) + " is not a 64-character hex hash");
    m.data_hash = h->bytes;
  } else {
    auto h = ContentHash::from_hex(*raw.uri);
    if (!h) {
      return invalid("row '" + name + "': neither data_hash nor uri names a stored array; uri " + quoted_text(*raw.uri) +
                     " is not a hash, and this import resolves arrays by content hash");
    }
    m.data_hash = h->bytes;
  }
  const auto type = TimeSeriesType::parse(*raw.time_series_type);
  // `PersistentTimeSeries` parses as a type but is refused here as not a wire kind.
  if (!type || *type == TimeSeriesType::PersistentTimeSeries) {
    return invalid("row '" + name + "': time_series_type " + quoted_text(*raw.time_series_type) + " is not a wire kind");
  }
  m.time_series_type = *type;
  // The match is exact and case-sensitive; only these two spellings are accepted.
  if (*raw.owner_category == "Component") m.owner_category = OwnerCategory::Component;
  else if (*raw.owner_category == "SupplementalAttribute") m.owner_category = OwnerCategory::SupplementalAttribute;
  else return invalid("row '" + name + "': owner_category " + quoted_text(*raw.owner_category) + " is not a category");
  const auto element = ElementType::parse(*raw.element_type);
  if (!element) return invalid("unknown element_type " + quoted_text(*raw.element_type));
  m.element_type = *element;
  if (raw.initial_timestamp) {
    auto t = timestamps::parse_rfc3339(*raw.initial_timestamp);
    if (!t.ok()) return invalid("initial_timestamp " + quoted_text(*raw.initial_timestamp) + ": " + t.error());
    m.initial_timestamp = *t;
  }
  if (raw.unit_system) {
    m.unit_system = unit_system_from_wire(*raw.unit_system);
    if (!m.unit_system) return invalid("row '" + name + "': unit_system " + quoted_text(*raw.unit_system) + " is not a unit system");
  }
  // `parse_period`'s message already names the field, so the error is returned as it is.
  if (raw.resolution) { VELLUMAR_ASSIGN_OR_RETURN(m.resolution, parse_period(*raw.resolution, "resolution")); }
  if (raw.horizon) { VELLUMAR_ASSIGN_OR_RETURN(m.horizon, parse_period(*raw.horizon, "horizon")); }
  if (raw.interval) { VELLUMAR_ASSIGN_OR_RETURN(m.interval, parse_period(*raw.interval, "interval")); }
  if (raw.time_reference) {
    auto ref = TimeReference::parse(*raw.time_reference);
    if (!ref.ok()) return invalid("row '" + name + "': time_reference: " + ref.error().message());
    m.time_reference = std::move(ref).value();
  }
  // Only this kind reads `timestamps_uri`; for every other kind a given one is ignored and `axis`
  // stays empty.
  if (m.time_series_type == TimeSeriesType::NonSequentialTimeSeries) {
    if (!raw.timestamps_uri) {
      return invalid("row '" + name +
                     "': a NonSequentialTimeSeries carries its time axis as timestamps_uri, and this row has none — "
                     "without it the document does not say which of the store's axes the row sits on");
    }
    // Only the hash is kept. `import_rows` loads the instants into `record.timestamps` after every
    // row has been decoded.
    out.axis = ContentHash::from_hex(*raw.timestamps_uri);
    if (!out.axis) {
      return invalid("row '" + name + "': timestamps_uri " + quoted_text(*raw.timestamps_uri) +
                     " is not a 64-character hex hash, and this import resolves time axes by content hash");
    }
  }
  // Example: array_shape [100, 3, 2] gives length 100 and element_shape [3, 2]; the wire's
  // element_shape and length are then ignored.
  if (raw.array_shape && !raw.array_shape->empty()) {
    m.length = raw.array_shape->front();
    m.element_shape.assign(raw.array_shape->begin() + 1, raw.array_shape->end());
  } else {
    m.element_shape.assign(raw.element_shape->begin(), raw.element_shape->end());
    // Length is taken from `length` if given, otherwise from `scenario_count`. If neither is given
    // it stays empty, and `check_against_array` then takes the geometry from the held array.
    m.length = raw.length ? raw.length : raw.scenario_count;
  }
  // The features are converted here while `raw.features` still points into a live element.
  VELLUMAR_ASSIGN_OR_RETURN(m.features, features_from_plain(*raw.features));
  m.owner_id = *raw.owner_id;
  m.owner_type = std::move(*raw.owner_type);
  m.name = std::move(*raw.name);
  // The id is set only when the row gives `association_id`.
  if (raw.association_id) m.id = TimeSeriesId(*raw.association_id);
  m.count = raw.count;
  m.percentiles = std::move(raw.percentiles);
  m.units = std::move(raw.units);
  m.quantity_kind = std::move(raw.quantity_kind);
  m.component_field = std::move(raw.component_field);
  m.application_data = std::move(raw.application_data);
  return out;
}

std::string kind_list() {
  std::string out;
  // Example: kinds A and B give "A, B", with no separator before the first.
  for (const auto k : kWireKinds) out += (out.empty() ? "" : ", ") + std::string(k);
  return out;
}

// "cannot import {kind} '{name}' (owner {id}): " — the opening of the array checks' refusals.
std::string subject(const TimeSeriesMetadata& m) {
  // Example: a kind named K, the name "load" and owner 7 give "cannot import K 'load' (owner 7):
  // ".
  return "cannot import " + std::string(m.time_series_type.name()) + " '" + m.name + "' (owner " +
         std::to_string(m.owner_id) + "): ";
}

// The stored dtype of a held array whose dtype is not `tried`, found by reading its first step.
std::optional<Dtype> stored_dtype(const store::Engine& store, const ContentHash& hash, uint64_t length) {
  // Each dtype code from 0 to kCount-1 is tried in order, and the first whose read of the first
  // step succeeds is returned. A zero-length array is read with a zero-length slice. `nullopt`
  // means no dtype read.
  for (uint8_t code = 0; code < Dtype::kCount; ++code) {
    const Dtype d = *Dtype::from_code(code);
    if (store.get_slice(hash, d, 0, std::min<uint64_t>(length, 1)).ok()) return d;
  }
  return std::nullopt;
}

}  // namespace

Result<Period> parse_period(std::string_view text, std::string_view field) {
  auto p = Period::from_iso8601(text);
  // Example: a field "horizon" with text "P1X" fails as: horizon, the quoted text, "is not an
  // ISO-8601 duration:", then the period parser's reason.
  if (p.ok()) return *p;
  return TimeSeriesError::invalid_parameter(std::string(field) + " " + quoted_text(text) +
                                            " is not an ISO-8601 duration: " + p.error().message());
}

Result<DecodedTsRow> decode_ts_row(const Json& element, uint64_t index) {
  VELLUMAR_ASSIGN_OR_RETURN(const auto* validators, schema::time_series_validators());
  const schema::Validator* validator = nullptr;
  std::string declared = "nothing";
  if (element.is_object()) {
    // If the element is not an object, or its `time_series_type` is missing or not a string, the
    // refusal says it declares "nothing".
    if (auto it = element.find("time_series_type"); it != element.end() && it->is_string()) {
      declared = quoted_text(it->get_ref<const std::string&>());
      // A kind is accepted only if the schema has a validator under that exact string, so the
      // check here and the schema check agree on which kinds exist.
      if (auto v = validators->find(it->get<std::string>()); v != validators->end()) validator = &v->second;
    }
  }
  if (validator == nullptr) {
    return invalid(std::string(kRowKind) + " row " + std::to_string(index) + " declares time_series_type " + declared +
                   ", which is not one of the six the wire contract defines (" + kind_list() + ")");
  }
  // Schema validation runs before `read_raw`, so its message wins over the reader's for a row both
  // would refuse.
  VELLUMAR_RETURN_IF_ERROR(schema::validate(*validator, element, index, kRowKind));
  auto raw = read_raw(element);
  // Reader messages are plain text; this prefixes "row {index}: " and gives them the
  // InvalidParameter kind.
  if (!raw.ok()) return invalid("row " + std::to_string(index) + ": " + raw.error());
  return into_metadata(std::move(raw).value());
}

// `m` is changed in place when it has no length: its length and element shape are filled in from
// the array.
Status check_against_array(const store::Engine& store, TimeSeriesMetadata& m) {
  if (auto f = validate_features(m.features); !f.ok()) return invalid(subject(m) + f.error().text());
  const ContentHash hash{m.data_hash};
  VELLUMAR_ASSIGN_OR_RETURN(const bool held, store.holds_array(hash));
  // An array that is not held passes here on purpose; it is refused later with the store's own
  // message.
  if (!held) return {};  // the store's import names the missing array
  // An array still waiting in the write buffer takes its shape from there; otherwise the backend
  // is asked.
  const TypedArray* pending = store.write_buffer().get(hash);
  std::vector<size_t> shape;
  if (pending != nullptr) shape = pending->shape;
  else { VELLUMAR_ASSIGN_OR_RETURN(shape, store.backend().array_shape(hash)); }
  if (shape.empty()) return invalid(subject(m) + "array " + hash_hex(hash) + " has no axes");
  // `lead` is the number of leading axes after the step axis that the kind drops from its per-step
  // shape; it is always 0 for DeterministicSingleTimeSeries.
  const size_t lead = m.time_series_type == TimeSeriesType::DeterministicSingleTimeSeries
                          ? 0
                          : leading_axes_dropped(m.time_series_type);
  if (m.length) {
    std::vector<size_t> declared{static_cast<size_t>(*m.length)};
    declared.insert(declared.end(), m.element_shape.begin(), m.element_shape.end());
    // A declared shape that differs is not refused here. The store's import refuses it later,
    // naming both shapes.
    if (declared != shape) return {};  // the store's import names both shapes
  } else {
    // The wire's element_shape is the per-step shape; the array supplies the rest.
    const std::vector<size_t> per_step(shape.begin() + static_cast<ptrdiff_t>(std::min(shape.size(), 1 + lead)),
                                       shape.end());
    if (m.element_shape != per_step) {
      return invalid(subject(m) + "it declares element_shape " + shape_text(m.element_shape) + " but array " +
                     hash_hex(hash) + " holds shape " + shape_text(shape) + ", whose per-step element shape is " +
                     shape_text(per_step));
    }
    // After the match, the row takes length 24 and element_shape [10, 3] from the example's array,
    // replacing the wire's per-step [3].
    m.length = shape.front();
    m.element_shape.assign(shape.begin() + 1, shape.end());
  }
  // Timestamps are set only on non-sequential rows, by `import_rows`. A count that differs from
  // the length is left for the store's import to refuse.
  if (m.timestamps && m.timestamps->size() != *m.length) return {};  // the store's import names both counts
  // A dtype the array does not have is named before anything is read in full.
  const Dtype dtype = store::storage_dtype(m);
  // The storage dtype is tried on at most one step first. `min` keeps the read inside a
  // zero-length array.
  if (auto first = store.get_slice(hash, dtype, 0, std::min<uint64_t>(shape.front(), 1)); !first.ok()) {
    // Only an IntegrityError is treated as a possible wrong dtype; any other failure is returned
    // as it is.
    if (!first.error().is(ErrorKind::IntegrityError)) return std::move(first).error();
    const auto stored = stored_dtype(store, hash, shape.front());
    // When no dtype reads, the dtype that cannot be named is not guessed; the original error is
    // returned.
    if (!stored) return std::move(first).error();
    return invalid(subject(m) + "its element_type " + m.element_type.to_string() + " stores " + dtype.name() +
                   " values, but array " + hash_hex(hash) + " holds " + stored->name() + " values");
  }
  // The value a read of the row would give must pass every check of an add.
  auto value = store.materialize_array(m, std::nullopt);
  if (!value.ok()) {
    const TimeSeriesError& e = value.error();
    // Integrity and parameter failures get the row's subject prefixed and become InvalidParameter;
    // other kinds, such as I/O, pass through unchanged.
    if (!e.is(ErrorKind::IntegrityError) && !e.is(ErrorKind::InvalidParameter)) return std::move(value).error();
    return invalid(subject(m) + e.text());
  }
  value->set_descriptors(store::descriptors_of(m));
  store::AddRequest request{m.owner_id, m.owner_type, m.owner_category, std::move(value).value(), m.features};
  // The request parts are built only to run the add's checks; the parts themselves are dropped.
  if (auto parts = store::build_request_parts(request); !parts.ok()) return invalid(subject(m) + parts.error().text());
  return {};
}

namespace {

Result<uint64_t> import_rows(store::Store& store, std::string_view json) {
  VELLUMAR_ASSIGN_OR_RETURN(Json document, parse_json(json));
  const DisposeOnExit dispose_document(document);
  if (!document.is_array()) {
    return TimeSeriesError::serialization("expected a JSON array of rows, got " + std::string(document.type_name()));
  }
  std::vector<DecodedTsRow> batch;
  // `document.size()` is the row count, so `batch` never reallocates while rows are decoded.
  batch.reserve(document.size());
  for (size_t i = 0; i < document.size(); ++i) {
    // The first failing element ends the import. Nothing has been written by then, because the
    // store is called only at the end.
    VELLUMAR_ASSIGN_OR_RETURN(DecodedTsRow row, decode_ts_row(document[i], i));
    batch.push_back(std::move(row));
    // Disposing of each element once it has been decoded lets its memory go early. The row no
    // longer refers to it, because `features` was converted in `into_metadata`.
    dispose(document[i]);  // the element is no longer needed
  }
  // Store usability is checked only after every row has decoded, so a malformed document is
  // reported even on a store that cannot be used.
  VELLUMAR_RETURN_IF_ERROR(store.check_usable());
  const store::Engine& engine = store::engine_of(store);
  for (auto& row : batch) {
    if (!row.axis) continue;
    auto instants = engine.backend().get_timestamps(*row.axis);
    if (!instants.ok()) {
      // Only NotFound becomes a row-named refusal; any other backend failure is returned as it is.
      if (!instants.error().is(ErrorKind::NotFound)) return std::move(instants).error();
      return invalid("row '" + row.record.name + "': timestamps_uri names time axis " + hash_hex(*row.axis) +
                     ", which this store does not hold — the axis arrives with the artifact, like the arrays");
    }
    row.record.timestamps = std::move(instants).value();
  }
  std::vector<TimeSeriesMetadata> records;
  records.reserve(batch.size());
  for (auto& row : batch) {
    // Rows are checked in document order, and the first refusal stops the import before the store
    // is called.
    VELLUMAR_RETURN_IF_ERROR(check_against_array(engine, row.record));
    records.push_back(std::move(row.record));
  }
  // The whole batch goes to the store in one call, and the store's count is returned unchanged.
  return store.import_association_rows(std::move(records));
}

}  // namespace

Result<uint64_t> import_ts_rows(store::Store& store, std::string_view json) {
  // `catch_alloc_failure` is given the message "cannot import the series rows" for the case where
  // the import runs out of memory.
  return catch_alloc_failure("cannot import the series rows", [&] { return import_rows(store, json); });
}

}  // namespace vellumar::openapi
