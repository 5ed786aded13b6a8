// The check every open, and the recovery of a catalogue a cut save kept, makes before it trusts
// a catalogue: it holds only the schema objects some revision of the store makes, each in the
// exact form that revision makes it, SQLite's own objects in SQLite's forms, and indexes someone
// added to the store's tables; and nothing the store writes is missing.
#pragma once

#include <optional>

#include "metadata/sqlite.h"
#include "vellumar/error.h"

namespace vellumar::metadata {

// IntegrityError naming the catalogue's file when the database holds a trigger, a table or view
// the store never makes, one of its own objects in another form, or lacks one the store makes.
// Objects are known by type and name together (a trigger named like one of the store's indexes is
// not that index). SQLite's own objects are known by type, name and form together: its sequence
// table, the statistics tables of ANALYZE and PRAGMA optimize (tables of SQLite's columns), and
// the indexes of the UNIQUE and PRIMARY KEY constraints of the store's tables (with no SQL text);
// anything else in SQLite's name space ("sqlite_", in any case) was put there past SQLite and is
// refused, a trigger or a view above all.
// An index the store does not make (a user's own, a later build's) changes no result and passes,
// unique, partial or on expressions, when it stands on a table of the store's and SQLite can
// still write that table beside it; one calling a function or a collation this program's SQLite
// lacks is refused naming it, with the advice to drop it.
// What is required: nothing of an empty database; the tables of series rows and feature sets of
// an unstamped one (an older build may have written it before the other tables existed); every
// object of the current schema but the optional indexes and the view (which every writable open
// drops and makes again) of one that carries a generation stamp.
// A table of series rows in its revision-1 form is accepted below revision 2 only, for the ladder
// to rebuild. A revision newer than this build passes: the opens refuse it as CatalogTooNew.
// Reads only; changes nothing.
Status check_catalog_schema(Connection& conn);

// A write that SQLite turned down with a UNIQUE constraint failure (`error`) was refused by one of
// the store's own rules (its unique indexes: a duplicate, which the caller reports as such) or by
// a unique index someone added to the catalogue, which the check above lets pass. When SQLite
// names such an added index, the SQLite error to give: it names that index, says that the store's
// own rules allow the row and that nothing is written. Nothing when SQLite names one of the
// store's own, and for any other error. SQLite names only the first index that refuses, and an
// added one may come first: before giving this error, the caller asks the store's own rule.
Result<std::optional<TimeSeriesError>> refusal_by_added_unique_index(Connection& conn, const TimeSeriesError& error);

// Every part of a schema text outside quotes, with whitespace kept only between two words:
// two texts that differ in spacing alone compare equal.
std::string normalized_schema_sql(std::string_view sql);

}  // namespace vellumar::metadata
