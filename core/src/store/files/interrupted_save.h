// A save cut short between its two renames: the new array file is in place, while the catalogue
// at the store's name is still the old one (or missing), and the new catalogue sits beside it
// under its staged name. What an open does with such a pair, and the one reading of a kept
// catalogue's stamp that every open, sweep and recovery decides from.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "vellumar/error.h"

namespace vellumar::store {

// Who meets a pair whose halves carry different stamps (the catalogue's may be missing).
enum class PairCaller { WritableOpen, ReadOnlyOpen, OpenWithoutCatalog };

// The catalogue at the store's name as the caller found it: whether a file is there, and the
// stamp it carries (none when it carries none or is not there).
struct CatalogFound {
  bool exists = false;
  std::optional<std::string> stamp;
};

// Called by an open whose array file at `path` (stamp `array_stamp`) and catalogue `catalog`
// do not pair. The kept catalogue that pairs with them is the one staged catalogue (see
// side_files.h) that carries the array file's stamp.
// - A writable open holds the array file's lock and so knows that no save of this store is
//   under way: it finishes the save. Before it moves the kept catalogue into place it checks it
//   (a regular file in the catalogue's folder, SQLite's quick_check, the schema checks of an
//   open) and folds its log into it, so that the file alone holds what was checked; a
//   catalogue that fails is IntegrityError naming it, and nothing is moved. On success the
//   caller opens the pair again.
// - A read-only open refuses with MismatchedArtifact naming the kept catalogue and the writable
//   open that finishes the save (IntegrityError as above when that would fail).
// - open_without_catalog (no catalogue) refuses with MismatchedArtifact naming the kept
//   catalogue and the writable open, and succeeds when there is none.
// A staged catalogue whose stamp cannot be read (see read_kept_stamp) may be the kept one:
// every caller refuses with MismatchedArtifact naming it and why, and nothing is moved or made
// beside it. A folder where saves keep catalogues that cannot be listed is that Io error. Without
// a catalogue, and with no kept one beside it, the array file is alone: an open refuses, saying
// so and naming open_without_catalog, with MismatchedArtifact (its stamp against "none") or,
// for an unstamped file, with the SQLite error of its missing catalogue (SQLITE_CANTOPEN).
// Otherwise MismatchedArtifact, naming the files that saves left beside the store.
Status finish_interrupted_save(const std::filesystem::path& path, const std::optional<std::string>& array_stamp,
                               const CatalogFound& catalog, PairCaller caller);

// What reading a staged catalogue's stamp found: the stamp it carries (none when it carries
// none), or that it could not be read, and why.
struct KeptStamp {
  std::optional<std::string> stamp;
  // Set when the stamp could not be read: nothing is known of the file then, and it is neither
  // removed nor passed over. The Io error names the file (or its side file) and the cause.
  std::optional<TimeSeriesError> unreadable;
};

// The stamp the staged catalogue `file` carries, read as SQLite would read the catalogue:
// through its write-ahead log when it has one, through a read-only connection that refuses a
// rollback journal still to be rolled back, and from the file alone (an immutable read, which
// makes no side files) when it has neither. Nothing is opened that is no regular file in its
// folder (a symbolic link is never followed; a named pipe would block the open), nor beside side
// files that are not. A file that is gone carries none. Every failure but want of memory and
// another process's lock (SQLite gave up waiting for it) is `unreadable`; those say nothing
// about the file, and are the error.
Result<KeptStamp> read_kept_stamp(const std::filesystem::path& file);

}  // namespace vellumar::store
