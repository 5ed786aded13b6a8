// The catalogue's revision ladder: brings a catalogue opened writable up to the current
// schema revision, and refuses under a read-only open a catalogue that would need it.
#pragma once

#include <cstdint>
#include <span>

#include "metadata/sqlite.h"
#include "vellumar/error.h"

namespace vellumar::metadata::migrate {

// One rung of the ladder: run inside its own transaction, it produces `revision`.
struct Step {
  int64_t revision;
  const char* description;
  Status (*operation)(Connection& txn);
};

// Every step, in ascending order of revision.
std::span<const Step> steps();

// Brings a writable catalogue to the current revision and runs the schema script; returns the
// number of ladder steps applied. CatalogTooNew (nothing written) for a newer catalogue.
Result<int64_t> apply(Connection& conn);
// Refuses a catalogue a read-only open cannot serve: CatalogTooNew or CatalogMigrationRequired.
Status check_read_only(Connection& conn);
// The stored revision: 1 without a schema_version table or row.
Result<int64_t> read_revision(Connection& conn);
// Stamps the current revision.
Status write_revision(Connection& conn);
// Applies every step above `current`, adding one to `applied` per committed step.
Status run_ladder(Connection& conn, int64_t current, int64_t& applied);
// Step to revision 2: rebuilds time_series_associations under the current CHECK on
// time_series_type, keeping every row, id and the AUTOINCREMENT mark.
Status relax_time_series_type_check(Connection& txn);

}  // namespace vellumar::metadata::migrate
