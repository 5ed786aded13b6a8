#include "metadata/safe_settings.h"

#include <sqlite3.h>

#include "metadata/sqlite.h"

namespace vellumar::metadata {

Status apply_safe_settings(sqlite3* db) {
  // Plain SQL cannot corrupt the file (writable_schema, journal_mode=OFF, sqlite_dbpage writes),
  // and functions the schema names (in views, triggers, CHECK constraints, index expressions)
  // must be innocuous. Triggers stay enabled: the schema check refuses a catalogue holding one.
  const int settings[][2] = {
      {SQLITE_DBCONFIG_DEFENSIVE, 1},
      {SQLITE_DBCONFIG_TRUSTED_SCHEMA, 0},
  };
  for (const auto& [option, value] : settings) {
    const int rc = sqlite3_db_config(db, option, value, nullptr);
    if (rc != SQLITE_OK) return sqlite_error(rc, sqlite3_errstr(rc));
  }
  const int rc = sqlite3_exec(db, "PRAGMA cell_size_check=ON; PRAGMA mmap_size=0;", nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) return sqlite_error(db);
  return {};
}

}  // namespace vellumar::metadata
