// How a new catalogue takes the name of a store's catalogue while other programs may have the
// catalogue there open (a dashboard polling it with SQLite's ordinary open, SQLite's shell, a copy
// reading it).
//
// SQLite names a catalogue's log and its index after the name a connection opened the catalogue
// by, not after the file: a connection that opened the catalogue at a name before another file
// took that name keeps the old file, yet makes, or goes on using, the log and index at the name,
// which the new file's connections then share. Its checkpoint folds the new catalogue's commits
// into the old file, and its close, once it is the last one of the old file, removes the log and
// index by name while the new catalogue's connections still need them. And a name left empty for a
// moment gets a new empty database from any such open. So a catalogue that is there is never
// replaced by another file, nor moved away: the new content is written into it through SQLite, in
// one transaction that every connection of every process sees as it sees any commit (the old
// catalogue or the new one, never none and never a mix, through the one log of the one file). A
// file is moved to the name only where no catalogue that SQLite can write is there.
#pragma once

#include <filesystem>
#include <optional>

#include "metadata/sqlite.h"
#include "vellumar/error.h"

namespace vellumar::store {

class FileOps;
class CatalogLogNames;

// How the new catalogue took the name.
enum class CatalogTaken {
  InPlace,  // written into the catalogue file that was there, which stays the file at the name
  Renamed,  // the staged file was moved to the name
};

// Before a replacing call changes anything, the one check of whether the catalogue at `cat` (the
// file the catalogue's name leads to) may take a new catalogue from this process: where a rename of
// this process could not replace it (another user's file in a sticky folder), as that rename would
// refuse, and where the catalogue the name would then hold is one this process may not write (the
// catalogue written in place, or the new file, which takes the old one's mode: a catalogue
// write-protected by its mode stays as it is). See check_replaceable. Nothing when nothing is there.
Status check_catalog_replaceable(const std::filesystem::path& cat);

// Before a replace changes anything: where a catalogue that SQLite can write is at `cat` (the file
// the catalogue's name leads to), takes its write lock once and lets it go again, so that a writer
// of another process that keeps it past SQLite's wait refuses the replace before anything is
// replaced (the lock conflict, see as_lock_conflict). Readers never stand in the way of a write
// into the catalogue. Nothing else is looked at or changed; where nothing is there, or a file
// that cannot be written in place (see publish_catalog), nothing happens.
Status probe_catalog_writer(const std::filesystem::path& cat);

// Puts the new catalogue `staged` (complete and synced, the file alone holding it, the caller's
// own) at the catalogue name `cat` (the file the name leads to, see save_targets):
// - With `replace`, where a database that this process may write is at `cat` under that one name,
//   and that it could also replace by a rename (see may_write_in_place)
//   (a file of SQLite's, an empty one included, as SQLite's open of a missing name leaves it):
//   the content of `staged` becomes its content through SQLite's online backup, in one
//   transaction, synced before this returns; a hot journal or committed log of the old catalogue
//   is settled by SQLite first. The file keeps its identity, its mode, its owner and its group.
//   `staged` stays under its name, the caller's to remove.
// - Where nothing is at `cat`: `staged` is moved there without replacing anything; side files
//   left at the name go first (retire_old_catalog_log), and a file that appeared meanwhile is taken
//   as above with `replace`, else the Io error EEXIST.
// - With `replace`, where a file is at `cat` that cannot take the content in place (no database,
//   damaged at its first page, a file this process may not write, a database of another page size
//   in write-ahead-log mode, a file of more names than one): its side files are retired and
//   `staged` is moved over it in one rename (the name never empty), taking its mode and group.
// Another process's writer that keeps the catalogue's lock past the wait is the lock conflict, and
// nothing was changed. Each way is on disk before this returns. `taken` says which way the name
// took the new catalogue, once it did (also when a sync after it failed); otherwise it stays empty
// and the catalogue at `cat` is as it was.
// `cat_dir` is the folder of `cat` and `log` the names of its side files, made before the caller's
// first rename, so that a rename into an empty name allocates nothing unless a step fails.
Status publish_catalog(FileOps& ops, const std::filesystem::path& staged, const std::filesystem::path& cat,
                       const std::filesystem::path& cat_dir, const CatalogLogNames& log, bool replace,
                       std::optional<CatalogTaken>& taken);

// Writes the catalogue that `source` holds (the main database of a connection of this process,
// outside any transaction, a catalogue held in memory above all) straight into the catalogue at
// `cat` (the file the catalogue's name leads to), as publish_catalog with `replace` writes a staged
// one into a catalogue that is there: through SQLite's online backup, in one transaction, synced
// before this returns, the file keeping its identity, mode, owner and group, other programs'
// connections seeing the old catalogue or the new one. Nothing is staged, so the write needs room
// for one copy of the catalogue (in its log or its journal) beside the file. False, with nothing
// changed, where no catalogue at `cat` can take it in place (nothing there, or a file that
// publish_catalog would move a staged file over): the caller then stages its catalogue in a file
// and publishes it. Another process's writer that keeps the catalogue's lock past the wait is the
// lock conflict, and nothing was changed. `cat_dir` is the folder of `cat`.
Result<bool> copy_catalog_in_place(FileOps& ops, metadata::Connection& source, const std::filesystem::path& cat,
                                   const std::filesystem::path& cat_dir);

// A write of a staged catalogue into the catalogue at its name (publish_catalog with `replace`),
// readied in full before anything is written, for a caller that goes on using the catalogue
// through the connection that writes it (ready_catalog_in_place).
struct CatalogWriteInPlace {
  metadata::Connection dest;    // writable, to the catalogue at the name
  metadata::Connection source;  // read-only, to the staged catalogue
  bool had_side_files;          // a log or an index was beside the catalogue before dest opened it
};

// Readies the write of `staged` (see publish_catalog) into the catalogue at `cat`: its connections
// opened and every check of the write made, nothing of the content written. The catalogue is taken
// in place wherever publish_catalog would take it so (the one rule of both), whichever its journal:
// one in a rollback journal is put in write-ahead-log mode first where its page size allows, as
// every writable open of a store puts it, and is otherwise written through its journal, its
// connections taking the log from the content's header at their next read (so `dest` too). Nothing
// where no catalogue at `cat` can take the content in place (nothing there, a file publish_catalog
// would move the staged one over): the caller publishes the staged file instead. Refused as the open of a store's catalogue refuses
// it (refuse_linked_catalog, refuse_side_files_of_another_user), and with the lock conflict where
// another process's writer keeps the catalogue's lock past the wait. Where nothing is returned,
// the side files its connection made are gone as the connection's.
Result<std::optional<CatalogWriteInPlace>> ready_catalog_in_place(const std::filesystem::path& staged,
                                                                  const std::filesystem::path& cat);

// The write readied by ready_catalog_in_place, through `dest` (its connection, or the handle's
// that took it over) from `source`: one transaction, synced with the folder `dir` before this
// returns. `taken` says once the content took the name (also when the sync after it failed); an
// error before leaves the catalogue as it was. Where the write succeeds, nothing allocates after
// SQLite's commit.
Status write_ready_catalog(FileOps& ops, metadata::Connection& dest, metadata::Connection& source,
                           const std::filesystem::path& cat, const std::filesystem::path& dir,
                           std::optional<CatalogTaken>& taken);

// A read-only connection to the staged catalogue `file`, a save's own. Where no log or journal is
// beside it (the file alone holds it, as every finished staging leaves it), it is read immutably,
// so that no side file appears beside it: it may be renamed to the catalogue's name after. Beside a
// log or a journal, SQLite's own read-only connection, which reads through the log and refuses a
// journal still to be rolled back.
Result<metadata::Connection> open_staged_catalog(const std::filesystem::path& file);

}  // namespace vellumar::store
