// The settings every catalogue connection is opened with, so that a database file someone else
// wrote can be read safely: SQLite's defensive mode, no trust in functions its schema names,
// page checks on every read, and no memory-mapped reads.
#pragma once

#include "vellumar/error.h"

struct sqlite3;

namespace vellumar::metadata {

// Applies the settings to a connection just opened. An SQLite failure is returned as such.
Status apply_safe_settings(sqlite3* db);

}  // namespace vellumar::metadata
