// Writing series rows and their feature sets into the catalogue.

#include "metadata/rows.h"

#include <sqlite3.h>

#include <cmath>
#include <nlohmann/json.hpp>
#include <string>

#include "metadata/metadata_store.h"
#include "metadata/schema_check.h"

namespace vellumar::metadata {

namespace {

// Columns in the order of their placeholders ?1 .. ?24.
constexpr std::string_view kInsertRowSql =
    "INSERT INTO time_series_associations ("
    "id, owner_id, owner_type, owner_category, time_series_type, name, data_hash, "
    "initial_timestamp, resolution, length, horizon, interval, count, timestamps_hash, "
    "units, quantity_kind, unit_system, time_reference, component_field, percentiles_json, "
    "element_type, element_shape, application_data, features_hash) VALUES ("
    "?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16, ?17, ?18, ?19, ?20, "
    "?21, ?22, ?23, ?24)";

// A set already stored is shared, not written again. Only its own key may pass over a row: a
// unique index someone added to the table refuses loudly instead of dropping the row.
constexpr std::string_view kInsertFeatureSql =
    "INSERT INTO feature_sets "
    "(features_hash, key, value_kind, value_int, value_float, value_bool, value_str) "
    "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7) ON CONFLICT (features_hash, key) DO NOTHING";

constexpr int kConstraintUnique = SQLITE_CONSTRAINT_UNIQUE;          // 2067
constexpr int kConstraintPrimaryKey = SQLITE_CONSTRAINT_PRIMARYKEY;  // 1555

std::span<const uint8_t> bytes_of(const ContentHash& h) { return {h.bytes.data(), h.bytes.size()}; }

template <typename T>
Status bind_opt_text(Statement& st, int index, const std::optional<T>& value) {
  if (!value) return st.bind_null(index);
  return st.bind_text(index, *value);
}

// A fixed description for a constraint code reported without SQLite's message text.
std::string constraint_description(int extended) {
  switch (extended) {
    case SQLITE_CONSTRAINT_PRIMARYKEY: return "PRIMARY KEY constraint failed";
    case SQLITE_CONSTRAINT_UNIQUE: return "UNIQUE constraint failed";
    case SQLITE_CONSTRAINT_CHECK: return "CHECK constraint failed";
    case SQLITE_CONSTRAINT_NOTNULL: return "NOT NULL constraint failed";
    case SQLITE_CONSTRAINT_FOREIGNKEY: return "FOREIGN KEY constraint failed";
    default: return sqlite3_errstr(extended);
  }
}

// Whether a row of this identity is there: the store's own rule, which uq_ts_assoc_coalesced keeps.
constexpr std::string_view kIdentityTakenSql =
    "SELECT 1 FROM time_series_associations WHERE owner_id = ?1 AND owner_category = ?2 AND "
    "time_series_type = ?3 AND name = ?4 AND COALESCE(resolution, '') = COALESCE(?5, '') AND "
    "COALESCE(interval, '') = COALESCE(?6, '') AND features_hash = ?7";

// Maps a failure of the row insert onto the engine's duplicate errors.
TimeSeriesError map_row_error(TimeSeriesError err, const std::optional<TimeSeriesId>& explicit_id) {
  if (!err.is(ErrorKind::Sqlite) || (err.code() & 0xff) != SQLITE_CONSTRAINT) return err;
  if (err.code() == kConstraintUnique) return TimeSeriesError::duplicate_time_series();
  if (err.code() == kConstraintPrimaryKey && explicit_id) {
    return TimeSeriesError::duplicate_association_id(explicit_id->value);
  }
  return sqlite_error(err.code(), "Error code " + std::to_string(err.code()) + ": " +
                                      constraint_description(err.code()));
}

// SQLite keeps neither a NaN (it becomes NULL) nor the sign of a zero faithfully, so a set
// holding one would be written as a row that can never be read back. The feature validation
// normally refuses such sets before they get here; this keeps the catalogue sound if one
// slips through.
Status check_storable_features(const FeatureSet& features) {
  for (const auto& [key, value] : features) {
    if (value.is_float() && (std::isnan(value.as_float()) || (value.as_float() == 0.0 && std::signbit(value.as_float())))) {
      VELLUMAR_RETURN_IF_ERROR(validate_features(features));
      return TimeSeriesError::invalid_parameter("feature " + quoted_text(key) +
                                                " holds a value the catalog cannot store faithfully");
    }
  }
  return {};
}

// Text columns hold UTF-8 only, and every read refuses anything else; a text that is not
// UTF-8 would be written as a row that breaks every listing it appears in.
Status check_texts_are_utf8(const TimeSeriesMetadata& record) {
  const std::pair<const char*, const std::optional<std::string>*> optional_texts[] = {
      {"units", &record.units},
      {"quantity_kind", &record.quantity_kind},
      {"component_field", &record.component_field},
      {"application_data", &record.application_data},
  };
  auto refuse = [](std::string_view what) {
    return TimeSeriesError::invalid_parameter(std::string(what) + " of a time series is not valid UTF-8 text");
  };
  if (!is_valid_utf8(record.name)) return refuse("the name");
  if (!is_valid_utf8(record.owner_type)) return refuse("the owner_type");
  for (const auto& [field, value] : optional_texts) {
    if (*value && !is_valid_utf8(**value)) return refuse(std::string("the ") + field);
  }
  for (const auto& [key, value] : record.features) {
    if (!is_valid_utf8(key)) return refuse("a feature name");
    if (value.kind() == FeatureValue::Kind::String && !is_valid_utf8(value.as_string())) {
      return refuse("the value of feature " + quoted_text(key));
    }
  }
  return {};
}

Status write_feature_rows(Connection& conn, const ContentHash& hash, const FeatureSet& features) {
  VELLUMAR_ASSIGN_OR_RETURN(auto st, conn.prepare_cached(kInsertFeatureSql));
  for (const auto& [key, value] : features) {
    st->reset();
    VELLUMAR_RETURN_IF_ERROR(st->bind_blob(1, bytes_of(hash)));
    VELLUMAR_RETURN_IF_ERROR(st->bind_text(2, key));
    VELLUMAR_RETURN_IF_ERROR(st->bind_null(4));
    VELLUMAR_RETURN_IF_ERROR(st->bind_null(5));
    VELLUMAR_RETURN_IF_ERROR(st->bind_null(6));
    VELLUMAR_RETURN_IF_ERROR(st->bind_null(7));
    switch (value.kind()) {
      case FeatureValue::Kind::Int:
        VELLUMAR_RETURN_IF_ERROR(st->bind_text(3, "int"));
        VELLUMAR_RETURN_IF_ERROR(st->bind_int64(4, value.as_int()));
        break;
      case FeatureValue::Kind::Float:
        VELLUMAR_RETURN_IF_ERROR(st->bind_text(3, "float"));
        VELLUMAR_RETURN_IF_ERROR(st->bind_double(5, value.as_float()));
        break;
      case FeatureValue::Kind::Bool:
        VELLUMAR_RETURN_IF_ERROR(st->bind_text(3, "bool"));
        VELLUMAR_RETURN_IF_ERROR(st->bind_int64(6, value.as_bool() ? 1 : 0));
        break;
      case FeatureValue::Kind::String:
        VELLUMAR_RETURN_IF_ERROR(st->bind_text(3, "str"));
        VELLUMAR_RETURN_IF_ERROR(st->bind_text(7, value.as_string()));
        break;
    }
    Status ran = st->run();
    if (!ran.ok()) {
      VELLUMAR_ASSIGN_OR_RETURN(std::optional<TimeSeriesError> added, refusal_by_added_unique_index(conn, ran.error()));
      return added ? std::move(*added) : std::move(ran).error();
    }
  }
  return {};
}

}  // namespace

std::string percentiles_json(std::span<const double> values) {
  std::string out = "[";
  for (size_t i = 0; i < values.size(); ++i) {
    if (i > 0) out += ",";
    // nlohmann writes the shortest round-trip form, keeps ".0" on integral values and writes
    // non-finite values as null.
    out += nlohmann::json(values[i]).dump();
  }
  out += "]";
  return out;
}

std::string element_shape_json(std::span<const size_t> shape) {
  std::string out = "[";
  for (size_t i = 0; i < shape.size(); ++i) {
    if (i > 0) out += ",";
    out += std::to_string(shape[i]);
  }
  out += "]";
  return out;
}

Result<TimeSeriesId> MetadataStore::insert_batched(const TimeSeriesMetadata& record, SharedSetCache& cache) {
  return catch_alloc_failure(kNoMemory, [&]() -> Result<TimeSeriesId> {
    VELLUMAR_RETURN_IF_ERROR(check_texts_are_utf8(record));
    const ContentHash fhash = record.features.empty() ? EMPTY_FEATURES_HASH : ::vellumar::features_hash(record.features);

    std::optional<std::string> initial_timestamp;
    if (record.initial_timestamp) initial_timestamp = timestamps::to_rfc3339(*record.initial_timestamp);
    std::optional<std::string> resolution, horizon, interval;
    if (record.resolution) resolution = record.resolution->to_iso8601();
    if (record.horizon) horizon = record.horizon->to_iso8601();
    if (record.interval) interval = record.interval->to_iso8601();
    std::optional<ContentHash> thash;
    if (record.timestamps) thash = timestamps_hash(*record.timestamps);
    std::optional<std::string> percentiles;
    if (record.percentiles) {
      // A non-finite percentile would be written as null, which no read accepts: refuse it here
      // rather than leave a row that breaks every listing it appears in.
      for (double p : *record.percentiles) {
        if (!std::isfinite(p)) {
          return TimeSeriesError::invalid_parameter("percentile " + float_text(p) + " of time series " +
                                                    quoted_text(record.name) + " is not finite");
        }
      }
      percentiles = percentiles_json(*record.percentiles);
    }
    const std::string shape = element_shape_json(record.element_shape);

    // Checked before the hash enters the cache: a refused set must not be vouched for, or the
    // next row of the batch with the same set would be written without any feature rows.
    if (!record.features.empty() && cache.features.count(fhash) == 0) {
      VELLUMAR_RETURN_IF_ERROR(check_storable_features(record.features));
    }
    if (cache.features.insert(fhash).second && !record.features.empty()) {
      VELLUMAR_RETURN_IF_ERROR(write_feature_rows(conn_, fhash, record.features));
    }

    VELLUMAR_ASSIGN_OR_RETURN(auto st, conn_.prepare_cached(kInsertRowSql));
    Statement& s = st.get();
    auto bind_all = [&]() -> Status {
      if (record.id) {
        VELLUMAR_RETURN_IF_ERROR(s.bind_int64(1, record.id->value));
      } else {
        VELLUMAR_RETURN_IF_ERROR(s.bind_null(1));
      }
      VELLUMAR_RETURN_IF_ERROR(s.bind_int64(2, record.owner_id));
      VELLUMAR_RETURN_IF_ERROR(s.bind_text(3, record.owner_type));
      VELLUMAR_RETURN_IF_ERROR(s.bind_int64(4, record.owner_category.code()));
      VELLUMAR_RETURN_IF_ERROR(s.bind_int64(5, record.time_series_type.code()));
      VELLUMAR_RETURN_IF_ERROR(s.bind_text(6, record.name));
      VELLUMAR_RETURN_IF_ERROR(s.bind_blob(7, std::span<const uint8_t>(record.data_hash.data(), record.data_hash.size())));
      VELLUMAR_RETURN_IF_ERROR(bind_opt_text(s, 8, initial_timestamp));
      VELLUMAR_RETURN_IF_ERROR(bind_opt_text(s, 9, resolution));
      if (record.length) {
        VELLUMAR_RETURN_IF_ERROR(s.bind_int64(10, static_cast<int64_t>(*record.length)));
      } else {
        VELLUMAR_RETURN_IF_ERROR(s.bind_null(10));
      }
      VELLUMAR_RETURN_IF_ERROR(bind_opt_text(s, 11, horizon));
      VELLUMAR_RETURN_IF_ERROR(bind_opt_text(s, 12, interval));
      if (record.count) {
        VELLUMAR_RETURN_IF_ERROR(s.bind_int64(13, static_cast<int64_t>(*record.count)));
      } else {
        VELLUMAR_RETURN_IF_ERROR(s.bind_null(13));
      }
      if (thash) {
        VELLUMAR_RETURN_IF_ERROR(s.bind_blob(14, bytes_of(*thash)));
      } else {
        VELLUMAR_RETURN_IF_ERROR(s.bind_null(14));
      }
      VELLUMAR_RETURN_IF_ERROR(bind_opt_text(s, 15, record.units));
      VELLUMAR_RETURN_IF_ERROR(bind_opt_text(s, 16, record.quantity_kind));
      if (record.unit_system) {
        VELLUMAR_RETURN_IF_ERROR(s.bind_text(17, record.unit_system->as_str()));
      } else {
        VELLUMAR_RETURN_IF_ERROR(s.bind_null(17));
      }
      if (record.time_reference) {
        VELLUMAR_RETURN_IF_ERROR(s.bind_text(18, record.time_reference->as_storage_string()));
      } else {
        VELLUMAR_RETURN_IF_ERROR(s.bind_null(18));
      }
      VELLUMAR_RETURN_IF_ERROR(bind_opt_text(s, 19, record.component_field));
      VELLUMAR_RETURN_IF_ERROR(bind_opt_text(s, 20, percentiles));
      VELLUMAR_RETURN_IF_ERROR(s.bind_text(21, record.element_type.to_string()));
      VELLUMAR_RETURN_IF_ERROR(s.bind_text(22, shape));
      VELLUMAR_RETURN_IF_ERROR(bind_opt_text(s, 23, record.application_data));
      VELLUMAR_RETURN_IF_ERROR(s.bind_blob(24, bytes_of(fhash)));
      return {};
    };
    VELLUMAR_RETURN_IF_ERROR(bind_all());
    auto ran = s.run();
    if (!ran.ok()) {
      TimeSeriesError err = std::move(ran).error();
      // SQLite names the first unique index that refuses the row: one someone added may come
      // before the store's own, so the store's rule is asked first.
      VELLUMAR_ASSIGN_OR_RETURN(std::optional<TimeSeriesError> added, refusal_by_added_unique_index(conn_, err));
      if (added) {
        VELLUMAR_ASSIGN_OR_RETURN(auto taken, conn_.prepare_cached(kIdentityTakenSql));
        const SqlValue identity[] = {
            record.owner_id, record.owner_category.code(), record.time_series_type.code(), record.name,
            resolution ? SqlValue(*resolution) : SqlValue(), interval ? SqlValue(*interval) : SqlValue(),
            Blob{std::vector<uint8_t>(fhash.bytes.begin(), fhash.bytes.end())}};
        VELLUMAR_RETURN_IF_ERROR(taken->bind_all(identity));
        VELLUMAR_ASSIGN_OR_RETURN(const bool duplicate, taken->step());
        if (!duplicate) return std::move(*added);
      }
      return map_row_error(std::move(err), record.id);
    }
    if (record.id) return *record.id;
    return TimeSeriesId(conn_.last_insert_rowid());
  });
}

}  // namespace vellumar::metadata
