#include "metadata/migrate.h"

#include <array>
#include <optional>
#include <string>
#include <vector>

#include "metadata/schema.h"
#include "vellumar/log/log.h"

namespace vellumar::metadata::migrate {

namespace {

constexpr const char* kLogTarget = "vellumar_core::metadata::migrate";

const std::array<Step, 1> kSteps = {{
    {2, "widen the time_series_associations time_series_type CHECK from BETWEEN 0 AND 5 to >= 0",
     &relax_time_series_type_check},
}};

// Replaces the stored revision. The three statements run under one savepoint so that no
// interruption leaves the table empty; inside a ladder step the savepoint nests in the step's
// transaction.
Status stamp_revision(Connection& conn, int64_t revision) {
  // A catalogue that already holds exactly this revision is left as it is: a writable open of a
  // current catalogue then writes nothing here, and takes no write lock that another process's
  // connection may hold for a while.
  VELLUMAR_ASSIGN_OR_RETURN(const bool has_table, table_exists(conn, "schema_version"));
  if (has_table) {
    const SqlValue current[] = {SqlValue(revision)};
    VELLUMAR_ASSIGN_OR_RETURN(
        std::optional<int64_t> other,
        conn.query_int64("SELECT COUNT(*) FROM schema_version WHERE version IS NOT ?1", current));
    VELLUMAR_ASSIGN_OR_RETURN(std::optional<int64_t> same,
                              conn.query_int64("SELECT COUNT(*) FROM schema_version WHERE version IS ?1", current));
    if (other.value_or(1) == 0 && same.value_or(0) == 1) return {};
  }
  VELLUMAR_ASSIGN_OR_RETURN(Savepoint sp, Savepoint::begin(conn));
  VELLUMAR_RETURN_IF_ERROR(conn.execute_batch("CREATE TABLE IF NOT EXISTS schema_version (version INTEGER NOT NULL);"));
  VELLUMAR_RETURN_IF_ERROR(conn.execute("DELETE FROM schema_version"));
  const SqlValue params[] = {SqlValue(revision)};
  VELLUMAR_RETURN_IF_ERROR(conn.execute("INSERT INTO schema_version (version) VALUES (?1)", params));
  return sp.commit();
}

Status run_script_and_stamp(Connection& conn) {
  VELLUMAR_RETURN_IF_ERROR(conn.execute_batch(DDL));
  return write_revision(conn);
}

}  // namespace

std::span<const Step> steps() { return kSteps; }

Result<int64_t> read_revision(Connection& conn) {
  VELLUMAR_ASSIGN_OR_RETURN(const bool has_table, table_exists(conn, "schema_version"));
  if (!has_table) return int64_t{1};
  VELLUMAR_ASSIGN_OR_RETURN(std::optional<int64_t> v, conn.query_int64("SELECT version FROM schema_version LIMIT 1"));
  return v.value_or(1);
}

Status write_revision(Connection& conn) { return stamp_revision(conn, CATALOG_SCHEMA_REVISION); }

Status run_ladder(Connection& conn, int64_t current, int64_t& applied) {
  for (const Step& step : kSteps) {
    if (step.revision <= current) continue;
    VELLUMAR_EVENT(log::Level::Info, kLogTarget, "applying catalog migration", {"revision", step.revision},
                   {"description", step.description});
    Status st = [&]() -> Status {
      // A write's transaction: the step reads the old table before it writes the new one.
      VELLUMAR_ASSIGN_OR_RETURN(Savepoint sp, Savepoint::begin(conn));
      VELLUMAR_RETURN_IF_ERROR(step.operation(conn));
      VELLUMAR_RETURN_IF_ERROR(stamp_revision(conn, step.revision));
      VELLUMAR_ASSIGN_OR_RETURN(std::optional<int64_t> violations,
                                conn.query_int64("SELECT COUNT(*) FROM pragma_foreign_key_check"));
      if (violations.value_or(0) >= 1) {
        return TimeSeriesError::integrity("catalog migration to revision " + std::to_string(step.revision) + " left " +
                                          std::to_string(*violations) +
                                          " foreign-key violations behind; the catalog was not modified");
      }
      return sp.commit();
    }();
    if (!st.ok()) {
      // SQLite may already have rolled back (after a full disk, say); then there is nothing to undo.
      (void)conn.end_transaction();
      return st;
    }
    ++applied;
  }
  return {};
}

Status relax_time_series_type_check(Connection& txn) {
  std::optional<int64_t> mark;
  VELLUMAR_ASSIGN_OR_RETURN(const bool has_sequence, table_exists(txn, "sqlite_sequence"));
  if (has_sequence) {
    VELLUMAR_ASSIGN_OR_RETURN(mark, txn.query_int64("SELECT seq FROM sqlite_sequence WHERE name = 'time_series_associations'"));
  }
  // Dropping the old table drops its indexes. The script makes the store's own again; any other
  // (someone's own) is made again here, from its own text, so that it outlives the rebuild.
  std::vector<std::string> indexes;
  {
    VELLUMAR_ASSIGN_OR_RETURN(Statement st, txn.prepare("SELECT sql FROM sqlite_master WHERE type = 'index' AND "
                                                        "tbl_name = 'time_series_associations' AND sql IS NOT NULL "
                                                        "AND name NOT IN ('uq_assoc', 'uq_assoc_coalesced')"));
    for (;;) {
      VELLUMAR_ASSIGN_OR_RETURN(const bool row, st.step());
      if (!row) break;
      VELLUMAR_ASSIGN_OR_RETURN(std::string sql, st.get_text(0));
      indexes.push_back(std::move(sql));
    }
  }
  // Statements cached against the old table must not survive its replacement.
  txn.flush_statement_cache();
  VELLUMAR_RETURN_IF_ERROR(txn.execute_batch("CREATE TABLE time_series_associations_new (\n" +
                                             std::string(TIME_SERIES_ASSOCIATIONS_COLUMN_DECLS) + ");"));
  const std::string columns(TIME_SERIES_ASSOCIATIONS_COLUMNS);
  VELLUMAR_RETURN_IF_ERROR(txn.execute_batch(
      "DROP VIEW IF EXISTS time_series_readable;\n"
      "INSERT INTO time_series_associations_new (" + columns + ")\n"
      "    SELECT " + columns + " FROM time_series_associations;\n"
      "DROP TABLE time_series_associations;\n"
      "ALTER TABLE time_series_associations_new RENAME TO time_series_associations;"));
  for (const std::string& index : indexes) VELLUMAR_RETURN_IF_ERROR(txn.execute_batch(index));
  if (!mark.has_value()) {
    // Copying into an AUTOINCREMENT table writes a counter row even when no row is copied;
    // a table that never issued an id keeps having no mark.
    VELLUMAR_RETURN_IF_ERROR(
        txn.execute("DELETE FROM sqlite_sequence WHERE name = 'time_series_associations' AND seq = 0"));
  } else {
    // Dropping the old table dropped its counter; the copy only recorded the largest id
    // copied. Restore the mark so ids freed at the top are never issued again.
    const SqlValue params[] = {SqlValue(*mark)};
    VELLUMAR_RETURN_IF_ERROR(txn.execute(
        "INSERT INTO sqlite_sequence (name, seq) SELECT 'time_series_associations', ?1 "
        "WHERE NOT EXISTS (SELECT 1 FROM sqlite_sequence WHERE name = 'time_series_associations')",
        params));
    VELLUMAR_RETURN_IF_ERROR(txn.execute(
        "UPDATE sqlite_sequence SET seq = ?1 WHERE name = 'time_series_associations' AND seq < ?1", params));
  }
  return {};
}

Result<int64_t> apply(Connection& conn) {
  VELLUMAR_ASSIGN_OR_RETURN(const int64_t revision, read_revision(conn));
  if (revision > CATALOG_SCHEMA_REVISION) {
    return TimeSeriesError::catalog_too_new(revision, CATALOG_SCHEMA_REVISION);
  }
  VELLUMAR_ASSIGN_OR_RETURN(const bool has_table, table_exists(conn, "time_series_associations"));
  if (!has_table || revision == CATALOG_SCHEMA_REVISION) {
    VELLUMAR_RETURN_IF_ERROR(run_script_and_stamp(conn));
    return int64_t{0};
  }
  // Foreign-key enforcement cannot change inside a transaction, so it is switched around the
  // whole ladder; each step checks the foreign keys itself before it commits.
  VELLUMAR_RETURN_IF_ERROR(conn.execute_batch("PRAGMA foreign_keys=OFF;"));
  int64_t applied = 0;
  Status ladder = run_ladder(conn, revision, applied);
  VELLUMAR_RETURN_IF_ERROR(conn.execute_batch("PRAGMA foreign_keys=ON;"));
  VELLUMAR_RETURN_IF_ERROR(ladder);
  VELLUMAR_RETURN_IF_ERROR(run_script_and_stamp(conn));
  return applied;
}

Status check_read_only(Connection& conn) {
  VELLUMAR_ASSIGN_OR_RETURN(const int64_t revision, read_revision(conn));
  if (revision > CATALOG_SCHEMA_REVISION) {
    return TimeSeriesError::catalog_too_new(revision, CATALOG_SCHEMA_REVISION);
  }
  VELLUMAR_ASSIGN_OR_RETURN(const bool has_table, table_exists(conn, "time_series_associations"));
  if (has_table && revision != CATALOG_SCHEMA_REVISION) {
    return TimeSeriesError::catalog_migration_required(revision, CATALOG_SCHEMA_REVISION);
  }
  return {};
}

}  // namespace vellumar::metadata::migrate
