// The catalogue's on-disk format: the schema script that creates every table, index and the
// view, the schema revision this build writes, and the table probe every open uses.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

#include "metadata/sqlite.h"
#include "vellumar/error.h"

namespace vellumar::metadata {

// The schema revision this build writes and understands.
inline constexpr int64_t CATALOG_SCHEMA_REVISION = 2;

// The 24 column declarations of `time_series_associations`, in table order, as they appear
// between the parentheses of its CREATE TABLE.
extern const std::string_view TIME_SERIES_ASSOCIATIONS_COLUMN_DECLS;
// The 24 column names of `time_series_associations`, in table order, joined by ", ".
extern const std::string_view TIME_SERIES_ASSOCIATIONS_COLUMNS;

// Indexes of the script that catalogues written by earlier builds lack: a writable open adds
// them, and a read-only open works without them.
inline constexpr std::array<std::string_view, 3> OPTIONAL_INDEXES = {"idx_owner_id_type", "idx_timestamps_hash",
                                                                     "idx_features_hash"};

// The idempotent schema script, run on every writable open after the revision ladder.
extern const std::string_view DDL;

// Whether the database holds a table of that name (the name is bound, never spliced).
Result<bool> table_exists(Connection& conn, std::string_view name);

}  // namespace vellumar::metadata
