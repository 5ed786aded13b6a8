/*
 * Holds the catalogue's schema as SQL text: one column list for time_series_associations, spliced
 * both into an exported constant and into the creation script, a list of the column names, the
 * script itself, and a probe for whether a table exists. The script can run on a new or an
 * existing catalogue because every table, index and view is created only if absent. Old
 * unique-index names are dropped before the current ones are created, and the readable view is
 * dropped and recreated on each run. Row identity is guarded twice: once on the raw columns, and
 * once with a missing resolution or interval compared as empty text.
 */
#include "metadata/schema.h"

#include <string>

namespace vellumar::metadata {

// Kept in one place so that the revision ladder's table rebuild creates exactly the table the
// script creates.
#define VELLUMAR_TS_ASSOC_COLUMN_DECLS                                                          \
  "    id                INTEGER PRIMARY KEY AUTOINCREMENT,\n"                                   \
  "    owner_id          INTEGER NOT NULL,\n"                                                    \
  "    owner_type        TEXT NOT NULL,\n"                                                       \
  "    owner_category    INTEGER NOT NULL CHECK(owner_category IN (0,1)),\n"                     \
  "    time_series_type  INTEGER NOT NULL\n"                                                     \
  "                      CHECK(typeof(time_series_type) = 'integer' AND time_series_type >= 0),\n" \
  "    name              TEXT NOT NULL,\n"                                                       \
  "    initial_timestamp TEXT,\n"                                                              \
  "    resolution        TEXT,\n"                                                              \
  "    length            INTEGER,\n"                                                           \
  "    horizon           TEXT,\n"                                                              \
  "    interval          TEXT,\n"                                                              \
  "    count             INTEGER,\n"                                                           \
  "    timestamps_hash   BLOB,\n"                                                              \
  "    units             TEXT,\n"                                                              \
  "    quantity_kind     TEXT,\n"                                                              \
  "    unit_system       TEXT,\n"                                                              \
  "    time_reference    TEXT,\n"                                                              \
  "    component_field   TEXT,\n"                                                              \
  "    percentiles_json  TEXT,\n"                                                              \
  "    element_type      TEXT NOT NULL DEFAULT 'f64',\n"                                       \
  "    element_shape     TEXT,\n"                                                              \
  "    application_data  TEXT,\n"                                                              \
  "    data_hash         BLOB NOT NULL,\n"                                                     \
  "    features_hash     BLOB NOT NULL\n"

// The column declarations alone, without CREATE TABLE or the surrounding parentheses, so that a
// rebuild can wrap them in its own statement and get the same types, CHECKs, defaults and
// AUTOINCREMENT key as DDL. A change to the macro reaches both places at once.
const std::string_view TIME_SERIES_ASSOCIATIONS_COLUMN_DECLS = VELLUMAR_TS_ASSOC_COLUMN_DECLS;

// Names every column once, in the order the macro declares them: id first, data_hash and
// features_hash last. Nothing ties this list to the macro, so a column added there must be added
// here too, in the same place. The insert in rows.cc uses its own order, with data_hash seventh.
// Code that pairs columns by position must therefore take its order from this list and not from
// that insert.
const std::string_view TIME_SERIES_ASSOCIATIONS_COLUMNS =
    "id, owner_id, owner_type, owner_category, time_series_type, name, initial_timestamp, "
    "resolution, length, horizon, interval, count, timestamps_hash, units, quantity_kind, "
    "unit_system, time_reference, component_field, percentiles_json, element_type, "
    "element_shape, application_data, data_hash, features_hash";

// The whole creation script, with statements separated by semicolons, meant to run as one batch.
// The ordering and the two unique indexes work as follows. Take two rows with the same owner,
// category, type, name and features, neither with a resolution or interval. uq_ts_assoc lets both
// in because the NULLs differ, while uq_ts_assoc_coalesced sees '' and '' and refuses the second
// row. The time_series_type CHECK tests typeof as well as the sign, so the text '2' is refused
// even though it compares as a number, and -1 is refused too. In the view, owner_category 1 reads
// 'SupplementalAttribute', and a type code outside 0 to 6, such as 9, reads 'unknown(9)' instead
// of vanishing. feature_sets has no rowid-style id; its key is (features_hash, key), which is the
// conflict target the feature insert in rows.cc names.
const std::string_view DDL =
    "CREATE TABLE IF NOT EXISTS time_series_associations (\n" VELLUMAR_TS_ASSOC_COLUMN_DECLS ");\n"
    "\n"
    "CREATE TABLE IF NOT EXISTS feature_sets (\n"
    "    key           TEXT NOT NULL,\n"
    "    value_kind    TEXT NOT NULL CHECK(value_kind IN ('int','float','bool','str')),\n"
    "    value_int     INTEGER,\n"
    "    value_float   REAL,\n"
    "    value_bool    INTEGER,\n"
    "    value_str     TEXT,\n"
    "    features_hash BLOB NOT NULL,\n"
    "    PRIMARY KEY (features_hash, key)\n"
    ");\n"
    "\n"
    // The unique indexes once had shorter names; dropping them renames them in place.
    "DROP INDEX IF EXISTS uq_assoc;\n"
    "DROP INDEX IF EXISTS uq_assoc_coalesced;\n"
    "\n"
    "CREATE UNIQUE INDEX IF NOT EXISTS uq_ts_assoc ON time_series_associations\n"
    "    (owner_id, owner_category, time_series_type, name, resolution, interval, features_hash);\n"
    // NULLs are distinct in a unique index; comparing them as '' closes that gap.
    "CREATE UNIQUE INDEX IF NOT EXISTS uq_ts_assoc_coalesced ON time_series_associations\n"
    "    (owner_id, owner_category, time_series_type, name,\n"
    "     COALESCE(resolution, ''), COALESCE(interval, ''), features_hash);\n"
    "CREATE INDEX IF NOT EXISTS idx_hash ON time_series_associations (data_hash);\n"
    "CREATE INDEX IF NOT EXISTS idx_owner ON time_series_associations (owner_id, owner_category);\n"
    "CREATE INDEX IF NOT EXISTS idx_resolution ON time_series_associations (resolution);\n"
    "CREATE INDEX IF NOT EXISTS idx_ts_type ON time_series_associations (time_series_type);\n"
    "CREATE INDEX IF NOT EXISTS idx_name ON time_series_associations (name);\n"
    "CREATE INDEX IF NOT EXISTS idx_owner_type ON time_series_associations (owner_type);\n"
    "CREATE INDEX IF NOT EXISTS idx_category_owner ON time_series_associations (owner_category, owner_id);\n"
    "CREATE INDEX IF NOT EXISTS idx_interval ON time_series_associations (interval);\n"
    "CREATE INDEX IF NOT EXISTS idx_component_field ON time_series_associations (component_field)\n"
    "    WHERE component_field IS NOT NULL;\n"
    // Rows of one owner of one type: without statistics the planner would take idx_owner_type
    // over idx_owner for owner_id = ? AND owner_type = ?, and read every row of that type.
    "CREATE INDEX IF NOT EXISTS idx_owner_id_type ON time_series_associations (owner_id, owner_type);\n"
    // Whether any row still uses a time axis; partial, so stores of regular series pay nothing.
    "CREATE INDEX IF NOT EXISTS idx_timestamps_hash ON time_series_associations (timestamps_hash)\n"
    "    WHERE timestamps_hash IS NOT NULL;\n"
    // Rows whose feature set is exactly one set (a listing with exact features). The owner comes
    // second so that, with an owner given too, this index names the owner's rows alone: most rows
    // share the set of no features, which the planner cannot know without statistics.
    "CREATE INDEX IF NOT EXISTS idx_features_hash ON time_series_associations (features_hash, owner_id);\n"
    "\n"
    "CREATE TABLE IF NOT EXISTS schema_version (version INTEGER NOT NULL);\n"
    "CREATE TABLE IF NOT EXISTS catalog_identity (generation TEXT NOT NULL);\n"
    "CREATE TABLE IF NOT EXISTS store_attributes (\n"
    "    key   TEXT PRIMARY KEY NOT NULL,\n"
    "    value TEXT NOT NULL\n"
    ");\n"
    "\n"
    "CREATE TABLE IF NOT EXISTS supplemental_attribute_associations (\n"
    "    id             INTEGER PRIMARY KEY AUTOINCREMENT,\n"
    "    component_id   INTEGER NOT NULL,\n"
    "    component_type TEXT NOT NULL,\n"
    "    attribute_id   INTEGER NOT NULL,\n"
    "    attribute_type TEXT NOT NULL\n"
    ");\n"
    "CREATE UNIQUE INDEX IF NOT EXISTS uq_sa_assoc ON supplemental_attribute_associations\n"
    "    (component_id, attribute_id);\n"
    "CREATE INDEX IF NOT EXISTS idx_sa_assoc_attribute ON supplemental_attribute_associations\n"
    "    (attribute_id, component_id, component_type);\n"
    "\n"
    "CREATE TABLE IF NOT EXISTS parent_child_associations (\n"
    "    id          INTEGER PRIMARY KEY AUTOINCREMENT,\n"
    "    parent_id   INTEGER NOT NULL,\n"
    "    parent_type TEXT NOT NULL,\n"
    "    child_id    INTEGER NOT NULL,\n"
    "    child_type  TEXT NOT NULL\n"
    ");\n"
    "CREATE UNIQUE INDEX IF NOT EXISTS uq_parent_child ON parent_child_associations (parent_id, child_id);\n"
    "CREATE INDEX IF NOT EXISTS idx_parent_child_child ON parent_child_associations\n"
    "    (child_id, parent_id, parent_type);\n"
    "\n"
    // For people reading the catalogue in an SQLite shell; recreated so it tracks this build.
    "DROP VIEW IF EXISTS time_series_readable;\n"
    "CREATE VIEW time_series_readable AS\n"
    "SELECT\n"
    "    id,\n"
    "    owner_id,\n"
    "    owner_type,\n"
    "    CASE owner_category\n"
    "        WHEN 0 THEN 'Component'\n"
    "        WHEN 1 THEN 'SupplementalAttribute'\n"
    "        ELSE 'unknown(' || owner_category || ')'\n"
    "    END AS owner_category,\n"
    "    CASE time_series_type\n"
    "        WHEN 0 THEN 'SingleTimeSeries'\n"
    "        WHEN 1 THEN 'NonSequentialTimeSeries'\n"
    "        WHEN 2 THEN 'Deterministic'\n"
    "        WHEN 3 THEN 'DeterministicSingleTimeSeries'\n"
    "        WHEN 4 THEN 'Probabilistic'\n"
    "        WHEN 5 THEN 'Scenarios'\n"
    "        WHEN 6 THEN 'PersistentTimeSeries'\n"
    "        ELSE 'unknown(' || time_series_type || ')'\n"
    "    END AS time_series_type,\n"
    "    name,\n"
    "    initial_timestamp,\n"
    "    resolution,\n"
    "    length,\n"
    "    horizon,\n"
    "    interval,\n"
    "    count,\n"
    "    units,\n"
    "    quantity_kind,\n"
    "    unit_system,\n"
    "    time_reference,\n"
    "    component_field,\n"
    "    element_type,\n"
    "    element_shape,\n"
    "    application_data,\n"
    "    lower(hex(data_hash)) AS data_hash,\n"
    "    lower(hex(features_hash)) AS features_hash,\n"
    // hex(NULL) is the empty text; keep a missing hash NULL.
    "    CASE WHEN timestamps_hash IS NULL THEN NULL ELSE lower(hex(timestamps_hash)) END AS timestamps_hash\n"
    "FROM time_series_associations;\n";

#undef VELLUMAR_TS_ASSOC_COLUMN_DECLS

// Asks sqlite_master for an entry of type 'table' with exactly this name, so a view or an index
// with that name gives false. Any failure to prepare, bind or step is returned as the error
// instead of a boolean.
Result<bool> table_exists(Connection& conn, std::string_view name) {
  // The statement is cached on the connection, so repeated probes share one prepared statement and
  // only the name is bound anew.
  VELLUMAR_ASSIGN_OR_RETURN(CachedStatement stmt,
                            conn.prepare_cached("SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = ?1"));
  // The name goes in as a bound parameter, not spliced into the SQL, so quotes or semicolons in it
  // are matched as plain characters.
  VELLUMAR_RETURN_IF_ERROR(stmt->bind_text(1, name));
  // The result of step is the answer: true when a matching row comes back, false when the query
  // yields none.
  return stmt->step();
}

}  // namespace vellumar::metadata
