// Copying a series to another owner and moving every series of one owner to another: catalogue
// changes only, the rows keep naming their arrays and time axes by hash.
#include <sqlite3.h>

#include <string>
#include <utility>

#include "metadata/filter.h"
#include "metadata/schema_check.h"
#include "store/writes/add.h"
#include "store/engine.h"
#include "store/log_target.h"
#include "vellumar/log/log.h"

namespace vellumar::store {

namespace {

// Yields a row when moving the owner's rows would place a Deterministic series and a
// DeterministicSingleTimeSeries with the same name, resolution and features under one owner and
// category. ?4 and ?5 are those two type codes, and the CASE maps each moving type to the other,
// so only opposite pairs match. IS makes two NULL resolutions count as equal.
constexpr const char* kFamilyClashSql =
    "SELECT moving.name, moving.time_series_type, existing.time_series_type\n"
    "             FROM time_series_associations AS moving\n"
    "             JOIN time_series_associations AS existing\n"
    "               ON existing.owner_id = ?2\n"
    "              AND existing.owner_category = moving.owner_category\n"
    "              AND existing.name = moving.name\n"
    "              AND existing.resolution IS moving.resolution\n"
    "              AND existing.features_hash = moving.features_hash\n"
    "              AND existing.time_series_type = CASE moving.time_series_type\n"
    "                                                WHEN ?4 THEN ?5\n"
    "                                                WHEN ?5 THEN ?4\n"
    "                                              END\n"
    "             WHERE moving.owner_id = ?1 AND moving.owner_category = ?3\n"
    "             LIMIT 1";

// A row when moving the owner's rows would give the new owner two rows of one identity (the
// store's own rule, which uq_ts_assoc_coalesced keeps).
constexpr const char* kMoveClashSql =
    "SELECT 1 FROM time_series_associations AS moving\n"
    "             JOIN time_series_associations AS existing\n"
    "               ON existing.owner_id = ?1\n"
    "              AND existing.owner_category = moving.owner_category\n"
    "              AND existing.time_series_type = moving.time_series_type\n"
    "              AND existing.name = moving.name\n"
    "              AND COALESCE(existing.resolution, '') = COALESCE(moving.resolution, '')\n"
    "              AND COALESCE(existing.interval, '') = COALESCE(moving.interval, '')\n"
    "              AND existing.features_hash = moving.features_hash\n"
    "             WHERE moving.owner_id = ?2 AND moving.owner_category = ?3\n"
    "             LIMIT 1";

// Moves every row of the old owner within one category; ?1 is the new owner and ?2 the old one.
constexpr const char* kMoveOwnerSql =
    "UPDATE time_series_associations SET owner_id = ?1\n"
    "             WHERE owner_id = ?2 AND owner_category = ?3";

// Turns a stored type code back into a TimeSeriesType. An unknown code is treated as catalogue
// corruption, reported as an integrity error rather than as bad input.
Result<TimeSeriesType> stored_type(int64_t code) {
  const std::optional<TimeSeriesType> type = TimeSeriesType::from_code(code);
  if (!type) return TimeSeriesError::integrity("unknown time_series_type " + std::to_string(code));
  return *type;
}

// SQLite's constraint failures (SQLITE_CONSTRAINT and its extended codes).
bool is_constraint_violation(const TimeSeriesError& e) {
  // Masking with 0xff keeps SQLite's primary result code, so extended codes such as a unique or
  // primary-key failure all count as SQLITE_CONSTRAINT.
  return e.is(ErrorKind::Sqlite) && (e.code() & 0xff) == SQLITE_CONSTRAINT;
}

}  // namespace

// Copies only the catalogue row. The new row names the same array and time-axis hashes as the
// source, so no data is written to the array file.
Result<TimeSeriesId> Engine::copy_time_series(TimeSeriesId src, int64_t dst_owner_id, const std::string& dst_owner_type,
                                              const std::optional<std::string>& new_name) {
  log::Fields fields{{"src", src.debug()}, {"dst_owner_id", dst_owner_id}, {"dst_owner_type", dst_owner_type}};
  if (new_name) fields.emplace_back("new_name", *new_name);
  fields.emplace_back("src_id", src.value);
  // The span is built only when Info logging is enabled; otherwise an empty span is used.
  log::Span span = log::level_enabled(log::Level::Info)
                       ? log::Span(log::Level::Info, kLogTarget, "copy_time_series", std::move(fields))
                       : log::Span();

  if (read_only_) return TimeSeriesError::read_only_store();
  VELLUMAR_ASSIGN_OR_RETURN(std::optional<TimeSeriesMetadata> source, metadata_.get_by_id(src, backend_.get()));
  if (!source) return TimeSeriesError::not_found();

  // The source row is reused with its owner, and optionally its name, replaced. Clearing the id
  // lets the insert assign a fresh one.
  TimeSeriesMetadata row = std::move(*source);
  row.owner_id = dst_owner_id;
  row.owner_type = dst_owner_type;
  if (new_name) row.name = *new_name;
  row.id.reset();

  // Matches every identity field, resolution and interval included, against the destination.
  // Copying to the same owner and category without a new name reproduces the source's identity and
  // is refused here.
  metadata::MetadataFilter identity;
  identity.owner_id = row.owner_id;
  identity.owner_category = row.owner_category;
  identity.time_series_type = metadata::TypeFilter{row.time_series_type, metadata::TypeMode::Exact};
  identity.name = row.name;
  identity.resolution = row.resolution;
  identity.interval = row.interval;
  identity.features_hash = features_hash(row.features);
  VELLUMAR_ASSIGN_OR_RETURN(bool taken, metadata_.exists(identity));
  if (taken) return TimeSeriesError::duplicate_time_series();

  // The identity check runs before the savepoint opens. The forecast-family check and the insert
  // run inside it and commit together.
  VELLUMAR_RETURN_IF_ERROR(check_not_stale());
  VELLUMAR_ASSIGN_OR_RETURN(metadata::Savepoint sp, metadata_.savepoint());
  VELLUMAR_RETURN_IF_ERROR(check_forecast_family_free(metadata_, row, "copy"));
  // A fresh feature-set cache serves this single insert.
  metadata::SharedSetCache cache;
  VELLUMAR_ASSIGN_OR_RETURN(TimeSeriesId id, metadata_.insert_batched(row, cache));
  VELLUMAR_RETURN_IF_ERROR(sp.commit());
  return id;
}

// Moves all rows of one owner and category to another owner inside one savepoint and returns how
// many rows moved. An owner with no rows gives zero.
Result<uint64_t> Engine::replace_owner(int64_t old_owner_id, int64_t new_owner_id, OwnerCategory category) {
  VELLUMAR_RETURN_IF_ERROR(check_not_stale());
  VELLUMAR_ASSIGN_OR_RETURN(metadata::Savepoint sp, metadata_.savepoint());
  metadata::Connection& conn = sp.connection();
  {
    const int64_t deterministic = TimeSeriesType(TimeSeriesType::Deterministic).code();
    const int64_t view = TimeSeriesType(TimeSeriesType::DeterministicSingleTimeSeries).code();
    VELLUMAR_ASSIGN_OR_RETURN(auto clash, conn.prepare_cached(kFamilyClashSql));
    // The parameter order follows the placeholders: ?1 old owner, ?2 new owner, ?3 category, and
    // ?4 and ?5 the two mutually exclusive type codes.
    const metadata::SqlValue params[] = {old_owner_id, new_owner_id, category.code(), deterministic, view};
    VELLUMAR_RETURN_IF_ERROR(clash->bind_all(params));
    VELLUMAR_ASSIGN_OR_RETURN(bool found, clash->step());
    // Only the first clash found is reported; its name and both type names go into the message.
    if (found) {
      VELLUMAR_ASSIGN_OR_RETURN(std::string name, clash->get_text(0));
      VELLUMAR_ASSIGN_OR_RETURN(int64_t moving_code, clash->get_int64(1));
      VELLUMAR_ASSIGN_OR_RETURN(int64_t existing_code, clash->get_int64(2));
      VELLUMAR_ASSIGN_OR_RETURN(TimeSeriesType moving, stored_type(moving_code));
      VELLUMAR_ASSIGN_OR_RETURN(TimeSeriesType existing, stored_type(existing_code));
      return TimeSeriesError::invalid_parameter("cannot move owner " + std::to_string(old_owner_id) + " to " +
                                                std::to_string(new_owner_id) + ": '" + name + "' would put a " +
                                                moving.name() + " and a " + existing.name() +
                                                " in the same series family; they are mutually exclusive");
    }
  }
  // The same array also serves kMoveClashSql below, whose ?1 is the owner the rows move to and
  // whose ?2 is the owner they leave.
  const metadata::SqlValue params[] = {new_owner_id, old_owner_id, category.code()};
  Result<int64_t> moved = conn.execute(kMoveOwnerSql, params);
  if (!moved.ok()) {
    // SQLite names the first unique index that refuses a row: one someone added may come before
    // the store's own, so the store's rule is asked first.
    VELLUMAR_ASSIGN_OR_RETURN(std::optional<TimeSeriesError> added,
                              metadata::refusal_by_added_unique_index(conn, moved.error()));
    // When an added index refused the update, kMoveClashSql decides whether the store's own
    // identity rule was broken as well. If it was, the code falls through to the duplicate error;
    // if not, the added index's error is returned.
    if (added) {
      VELLUMAR_ASSIGN_OR_RETURN(const std::optional<int64_t> clash, conn.query_int64(kMoveClashSql, params));
      if (!clash) return std::move(*added);
    }
    // Any other constraint failure is reported as a duplicate series. Errors that are not
    // constraint failures pass through unchanged.
    if (is_constraint_violation(moved.error())) return TimeSeriesError::duplicate_time_series();
    return std::move(moved).error();
  }
  VELLUMAR_RETURN_IF_ERROR(sp.commit());
  // The changed-row count from execute is the number of rows moved.
  return static_cast<uint64_t>(*moved);
}

}  // namespace vellumar::store
