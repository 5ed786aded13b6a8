// The check every open, and the recovery of a catalogue a cut save kept, makes before it trusts
// a catalogue: it holds only the schema objects some revision of the store makes, each in the
// exact form that revision makes it, and nothing the store writes is missing.
#pragma once

#include "metadata/sqlite.h"
#include "vellumar/error.h"

namespace vellumar::metadata {

// IntegrityError naming the catalogue's file when the database holds a trigger, a table, index or
// view the store never makes, or one of its own in another form, or lacks one the store makes.
// Objects are known by type and name together (a trigger named like one of the store's indexes is
// not that index). Objects in SQLite's own name space ("sqlite_...": its sequence table, the
// indexes of constraints, the statistics that ANALYZE and PRAGMA optimize keep) are SQLite's, and
// pass whatever SQLite's maintenance (ANALYZE, VACUUM, REINDEX, a backup) made of them.
// What is required: nothing of an empty database; the tables of series rows and feature sets of
// an unstamped one (an older build may have written it before the other tables existed); every
// object of the current schema but the optional indexes and the view (which every writable open
// drops and makes again) of one that carries a generation stamp.
// A table of series rows in its revision-1 form is accepted below revision 2 only, for the ladder
// to rebuild. A revision newer than this build passes: the opens refuse it as CatalogTooNew.
// Reads only; changes nothing.
Status check_catalog_schema(Connection& conn);

// Every part of a schema text outside quotes, with whitespace kept only between two words:
// two texts that differ in spacing alone compare equal.
std::string normalized_schema_sql(std::string_view sql);

}  // namespace vellumar::metadata
