// The files a store may have beside its two own files, what each name means, and who may remove
// it. Every routine that makes, finds, moves or removes such a file takes its name and its rule
// from here, so that a sweep, the recovery of a cut save and a failed call's clean-up agree.
//
// For the store whose array file is <path> and whose catalogue is <path>.sqlite (catalog_path):
//
//   <catalogue>-wal, -shm   The catalogue's write-ahead log and its index. SQLite makes them while
//                           a connection is open; the last connection's close folds the log into
//                           the catalogue and removes both. After a crash the log holds committed
//                           rows: only SQLite (a later connection) folds and removes it, and a
//                           save that replaces the catalogue folds it first (retire_old_catalog_log).
//   <catalogue>-journal     The rollback journal of a write cut short; only a writable
//                           connection rolls it back (roll_back_catalog_journal).
//
//   <file>.<kind>-<tag>     A temporary of a save, <file> being the array file or the catalogue
//                           and <tag> 16 lowercase hexadecimal characters, each with its own
//                           -wal, -shm and -journal. The kinds:
//                             create, persist, copy   a staged half of a new pair (a create, a
//                                                     save, a copy onto a new path);
//                             repack                  compaction's new array file;
//                           replaced                a replace's second name of an old half.
//     Who may remove it:
//     - the call that made it, while it runs; it holds the folder's SaveLock throughout;
//     - once that call is over, a sweep (sweep_leftovers), which takes the folder's lock
//       exclusively, so never while a save runs there;
//     - except a kept catalogue: a staged catalogue (create, persist, copy) that carries the array
//       file's stamp while the catalogue at the store's name does not (it is missing or carries
//       another) is the second half of a save cut between its two renames. No open and no sweep
//       removes it; only the recovery (finish_interrupted_save) touches it, by folding its log
//       into it and moving it into place after checking it. Its side files stay with it. A
//       staged catalogue whose stamp cannot be read (read_kept_stamp: another user's file, a
//       side file that is no regular file) may be one: it is kept too, and every call that
//       would pass it over refuses, naming it. (Beside a whole pair, a staged catalogue carrying
//       the pair's stamp is a catalogue save that never reached its rename: a sweep removes it.)
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

#include "vellumar/error.h"

namespace vellumar::store {

class FileOps;

// The catalogue file of the store whose array file is `path`: <path>.sqlite.
std::filesystem::path catalog_path(const std::filesystem::path& path);
// The catalogue's side files and the rollback journal of a catalogue being built.
inline constexpr const char* kCatalogSideSuffixes[] = {"-wal", "-shm", "-journal"};

// What made a temporary (see above).
enum class TempKind { Create, Persist, Copy, Repack, Replaced };

// The temporary of kind `kind` and tag `tag` beside `file`: <file>.<kind>-<tag>.
std::filesystem::path temporary_name(const std::filesystem::path& file, TempKind kind, std::string_view tag);

// A temporary's name read back.
struct Temporary {
  TempKind kind;
  std::string_view tag;
  // "-wal", "-shm" or "-journal" for a side file of the temporary, else empty.
  std::string_view side_suffix;
};

// Whether `name` (a bare file name) is a temporary of the file named `base`, and which.
std::optional<Temporary> temporary_of(std::string_view name, std::string_view base);

// Whether a temporary of this kind beside the catalogue is a staged catalogue of a new pair, one
// that a save cut between its renames keeps.
bool is_staged_catalog_kind(TempKind kind);

// The most bytes a store appends to the name of its array file for a file it makes beside it:
// the rollback journal of a temporary of its catalogue, <path>.sqlite.replaced-<tag>-journal.
// kLongestCatalogSuffix is the same from the catalogue's own name.
extern const size_t kLongestCatalogSuffix;
extern const size_t kLongestArrayFileSuffix;

// Before a store's files are written at `file`, the array file, or with `is_catalog` the
// catalogue, for the path the caller gave (`path`): InvalidParameter naming `path` and the
// limit when a name the store derives from `file` would be longer than the file system allows a
// name in its folder, or the system a path, so that no call fails half-way at a temporary.
Status check_name_room(const std::filesystem::path& path, const std::filesystem::path& file, bool is_catalog = false);

// The refusal of a store's file that is there but is no regular file (a directory, a named pipe,
// a device, a socket, and with `follow` false also a symbolic link): an Io error naming `what`
// and `file`. Nothing when the file is regular or missing. Checked before the file is handed to
// HDF5 or SQLite, whose opens would block on a named pipe or read a device.
Status refuse_irregular_file(const std::filesystem::path& file, bool follow, std::string_view what);

// refuse_irregular_file for the catalogue `cat`, followed through a symbolic link as SQLite's open
// follows it, and for its side files, which SQLite opens only under their own names: a symbolic
// link at one is refused too (an Io error naming it).
Status refuse_irregular_catalog_files(const std::filesystem::path& cat);

// Removes the log and its index beside the catalogue `cat` that read-only connections leave (they
// cannot remove them as they close), once no connection of any process (this one included) has
// the catalogue open, as its locks and those of the log's index tell. Nothing is done without a
// log, nor while another connection holds either file locked: the last one to close removes them.
// - A log that holds rows (a writer closed beside a reader of an older state), or any log when
//   `writers_locked_out` is false: where this process may write the catalogue, a writable
//   connection that reads the header and closes lets SQLite fold the log into the catalogue and
//   remove both, under its exclusive lock, as its last connection's close does. Where it may not,
//   rows stay in the log for the next connection that may write the catalogue (every open reads
//   them meanwhile), and an empty log goes as below.
// - An empty log when `writers_locked_out`: the caller holds the store's array file, whose lock
//   keeps every writer of the store out, so that only readers can open the catalogue meanwhile,
//   and they never write the log. The files are removed without a connection.
// Failures are ignored: the files stay, as they stay after a crash.
void remove_idle_catalog_side_files(const std::filesystem::path& cat, bool writers_locked_out = false) noexcept;

// Removes a catalogue file and its side files; errors are ignored (clean-up of our own files).
void remove_catalog_files(FileOps& ops, const std::filesystem::path& file);

// Removes an array file and its journal (a write that failed midway leaves one); errors are
// ignored (clean-up of our own files).
void remove_array_files(FileOps& ops, const std::filesystem::path& file);

// Moves every transaction in a non-empty write-ahead log of the catalogue `cat` into the file.
// A reader of the catalogue's latest state does not stand in the way (its reads do not change);
// a reader of an older state (one that began before the log's last commit) or a writer is waited
// for up to the catalogue's busy timeout (5 s), and is then the lock conflict (InvalidParameter
// naming `cat`, "open in another process"): the caller may try again, and nothing was changed.
// A file that is no database is its SQLite error; without a log nothing happens. A save calls
// this before it replaces anything, so that a refusal leaves the old store as it was.
Status fold_catalog_log(FileOps& ops, const std::filesystem::path& cat);

// SQLite's answer that another connection kept a lock of a catalogue past the wait
// (metadata::is_lock_wait), wherever an open, a create, a copy or a save meets it: the lock
// conflict these calls give for a store that another process holds, an InvalidParameter that
// begins "{catalog} is open in another process, which must close it first", after which the
// caller may try again (the store at `path` is named where the error names no catalogue). Any
// other error is returned unchanged.
TimeSeriesError as_lock_conflict(TimeSeriesError error, const std::filesystem::path& path);

// Before a catalogue file is replaced: a catalogue's committed transactions may still sit in
// its write-ahead log, which must not survive beside the new catalogue (SQLite would replay it
// into the wrong file). Folds the log into the old catalogue first (fold_catalog_log), so that
// the old store stays whole until the moment it is replaced, then deletes the side files.
Status retire_old_catalog_log(FileOps& ops, const std::filesystem::path& cat);

// An Io error (ENOENT) naming `what` and `file` when the name holds a symbolic link whose target
// does not exist: nothing is there to open, yet the name is taken, and nothing is written through
// it. Nothing otherwise.
Status refuse_dangling_link(const std::filesystem::path& file, std::string_view what);

// The size of the catalogue log `wal`: 0 when there is none. A log that is there but is no
// regular file, or whose size cannot be read, may hold committed rows that nothing can see: an
// Io error naming it, never "empty".
Result<uint64_t> catalog_log_size(const std::filesystem::path& wal);

}  // namespace vellumar::store
