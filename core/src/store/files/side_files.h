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
//                           SQLite's close leaves both under the old names when the catalogue
//                           moved while open; a writable handle's close folds the log through its
//                           connection first, so that they stay there empty.
//   <catalogue>-journal     The rollback journal of a write cut short; only a writable
//                           connection rolls it back (roll_back_catalog_journal, and a save
//                           that replaces the catalogue, retire_old_catalog_log).
//   <catalogue>-wal.moved-<tag>, -shm.moved-<tag>
//                           A log with rows and its index that the close of a handle whose
//                           catalogue moved could neither fold into it nor put beside it
//                           (move_log_after_catalog); nothing removes them: the rows come back once
//                           the log is put beside the catalogue as its -wal.
//   A save treats the three side files alike (catalog_side_files): never through a symbolic link,
//   and none of them is left at a name that a new catalogue takes.
//
//   <file>.<kind>-<tag>     A temporary of a save, <file> being the array file or the catalogue
//                           and <tag> 16 lowercase hexadecimal characters, each with its own
//                           -wal, -shm and -journal. The kinds:
//                             create, persist, copy   a staged half of a new pair (a create, a
//                                                     save, a copy onto a new path);
//                             repack                  compaction's new array file;
//                             replaced                a replace's name for an old half: a second
//                                                     name of the old array file, and the name the
//                                                     old catalogue is moved to (never a second one).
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
#include <string>
#include <string_view>
#include <utility>

#include "store/files/open_guard.h"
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

// The names a call makes beside a store's two files, by which check_name_room measures them: the
// kinds of temporary it makes beside the array file and beside the catalogue (a bit for each,
// made_kind). Beside the array file a temporary is an HDF5 file that may get its journal
// (<temporary>-journal), but for a replace's second name of the old file; beside the catalogue a
// staged catalogue (create, persist, copy) is a database that SQLite opens by its full path and
// may give its side files, while a replace's name for the old catalogue is a name only. The files
// a call makes at the store's own names and their side files are shorter than any temporary
// beside them.
struct NamesMade {
  const char* call;  // the call, as the refusal names it ("creating a store")
  unsigned beside_array = 0;
  unsigned beside_catalog = 0;
  // Whether the call leaves a store at the path (a create, a copy, a save onto a new path): the
  // path must then leave room for the names of every later save of that store onto it too
  // (kNamesOfSavesOfStore), so that none of those saves is refused for its length.
  bool makes_store = false;
};
constexpr unsigned made_kind(TempKind kind) { return 1u << static_cast<unsigned>(kind); }

// The names each call makes (see the header comment for the kinds).
inline constexpr NamesMade kNoNamesMade{"", 0, 0};
constexpr NamesMade names_of_create(bool attached, bool replace) {
  const unsigned replaced = replace ? made_kind(TempKind::Replaced) : 0;
  return NamesMade{replace ? "creating a store over another" : "creating a store",
                   made_kind(TempKind::Create) | replaced, (attached ? made_kind(TempKind::Create) : 0) | replaced,
                   true};
}
inline constexpr NamesMade kNamesOfSave{"a save", made_kind(TempKind::Persist), made_kind(TempKind::Persist), true};
inline constexpr NamesMade kNamesOfCatalogSave{"saving the catalog", 0, made_kind(TempKind::Persist)};
inline constexpr NamesMade kNamesOfArraysSave{"saving the HDF5 file", made_kind(TempKind::Persist), 0};
inline constexpr NamesMade kNamesOfCompaction{"compaction", made_kind(TempKind::Repack), 0};
inline constexpr NamesMade kNamesOfCopy{"a copy", made_kind(TempKind::Copy), made_kind(TempKind::Copy), true};
// open_without_catalog leaves a store at the path whether its new catalogue is attached (built
// under a staged name) or held in memory (no file made now, but persist_catalog saves it there).
constexpr NamesMade names_of_new_catalog(bool attached) {
  return NamesMade{"opening the HDF5 file without its catalog", 0, attached ? made_kind(TempKind::Create) : 0, true};
}

// Every name that a save onto a store's own path makes, whichever it is and whatever the store's
// catalogue mode: persist_catalog, persist_to and persist_arrays_to onto the path, compaction, a
// create over the store. A call that leaves a store at a path measures these names too.
inline constexpr NamesMade kNamesOfSavesOfStore{
    "a later save of the store there (persist_catalog, persist_to its path, compaction)",
    kNamesOfSave.beside_array | kNamesOfArraysSave.beside_array | kNamesOfCompaction.beside_array |
        names_of_create(true, true).beside_array,
    kNamesOfSave.beside_catalog | kNamesOfCatalogSave.beside_catalog | names_of_create(true, true).beside_catalog};

// Which of a store's files check_name_room measures the names beside: both (the file given is the
// array file, and the catalogue is named after it), the array file alone (one a symbolic link
// leads to), or the catalogue alone (the file given is the catalogue).
enum class NamesBeside { Pair, ArrayFile, Catalog };

// Before a call writes the names `made` beside `file` (`beside` says which of the store's files
// that is), for the path the caller gave (`path`): InvalidParameter naming `path`, the call and
// the limit when one of them, or where the call leaves a store there one of the names its later
// saves make (kNamesOfSavesOfStore), would be longer than the file system allows a name in its
// folder or the system a path (PATH_MAX), or, for a staged catalogue, than SQLite opens, so that
// no call fails half-way at a temporary and no store is made where it cannot be saved. Lengths
// are those of the names the system resolves: the folder's real path, absolute.
Status check_name_room(const std::filesystem::path& path, const std::filesystem::path& file, NamesBeside beside,
                       const NamesMade& made);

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
//   them meanwhile), and an empty log goes as below; beside rows, an index of this process's user
//   (made where the log had none) goes under a write lock of the index itself, without which the
//   owner's writers could not write the catalogue.
// - An empty log when `writers_locked_out`: the caller holds the store's array file, whose lock
//   keeps every writer of the store out, so that only readers can open the catalogue meanwhile,
//   and they never write the log. The files are removed without a connection.
// The side files are looked for where SQLite names them (metadata::name_of_side_files): beside
// the file a symbolic link at `cat` leads to, where `writers_locked_out` is not taken for granted
// (the file may be another store's catalogue).
// Failures are ignored: the files stay, as they stay after a crash.
// The locks are asked through a descriptor of each file, and closing any descriptor of a file
// drops every POSIX lock this process holds on it: a descriptor that looked at a file this
// process holds locked (a store of its own that has the catalogue open, as when it copies a store
// it holds) is kept until the process holds no lock of the file, one per file.
void remove_idle_catalog_side_files(const std::filesystem::path& cat, bool writers_locked_out = false) noexcept;

// Before a handle closes its connection to the catalogue `cat`, where this process may no longer
// open the file (its owner took this user's rights to it while the handle had it open): a
// duplicate of a descriptor that this process holds of it (the connection's) is kept for the
// looks at its locks that remove_idle_catalog_side_files makes once the connection closed, as a
// look's own descriptor is kept, so that they can tell whether anyone uses it. Nothing where the
// file can be opened or no descriptor of it is open; failures leave the looks unable to tell.
void keep_catalog_descriptor_for_looks(const std::filesystem::path& cat) noexcept;

// Closes the descriptors kept for looks at files (above) that this process no longer holds
// locked. A store's close calls it once its catalogue connection and its array file closed: with
// the last connection of this process to a file goes the reason to keep a descriptor of it.
void let_go_of_lock_looks() noexcept;

// Calls let_go_of_lock_looks when dropped, unless moved from: a store handle holds one, declared
// before its connection so that it is dropped after the connection closed.
class LockLooksLetGo {
 public:
  LockLooksLetGo() = default;
  LockLooksLetGo(LockLooksLetGo&& other) noexcept : armed_(std::exchange(other.armed_, false)) {}
  LockLooksLetGo& operator=(LockLooksLetGo&& other) noexcept {
    armed_ = std::exchange(other.armed_, false) || armed_;
    return *this;
  }
  LockLooksLetGo(const LockLooksLetGo&) = delete;
  LockLooksLetGo& operator=(const LockLooksLetGo&) = delete;
  ~LockLooksLetGo() {
    if (armed_) let_go_of_lock_looks();
  }

 private:
  bool armed_ = true;
};

// Removes a catalogue file and its side files; errors are ignored (clean-up of our own files).
void remove_catalog_files(FileOps& ops, const std::filesystem::path& file);

// Removes an array file and its journal (a write that failed midway leaves one); errors are
// ignored (clean-up of our own files).
void remove_array_files(FileOps& ops, const std::filesystem::path& file);

// The side files (kCatalogSideSuffixes) beside the catalogue `cat` as a save finds them before a
// catalogue takes that name: the sizes of the log and of the rollback journal, 0 for each that is
// not there. Every side file is looked at the same way, without following a symbolic link: one
// that is there but is no regular file (a link included: no open of the store follows one) is an
// Io error naming it, after `what` (the start of the caller's sentence); so is one whose size
// cannot be read. A log or a journal whose content cannot be told may hold what the old catalogue
// still needs (committed rows, or the pages of a write to roll back).
struct CatalogSideFiles {
  uint64_t log = 0;
  uint64_t journal = 0;
};
Result<CatalogSideFiles> catalog_side_files(const std::filesystem::path& cat, std::string_view what);

// Moves every transaction in a non-empty write-ahead log of the catalogue `cat` into the file.
// A reader of the catalogue's latest state does not stand in the way (its reads do not change);
// a reader of an older state (one that began before the log's last commit) or a writer is waited
// for up to the catalogue's busy timeout (5 s), and is then the lock conflict (InvalidParameter
// naming `cat`, "open in another process"): the caller may try again, and nothing was changed.
// A rollback journal beside it (the hot journal of a write cut short) is rolled back into the
// file by the same connection, as SQLite's first read does. A file that is no database is its
// SQLite error; without a log or a journal nothing happens. Side files that are no regular files
// are refused as catalog_side_files refuses them. A save calls this before it replaces anything,
// so that a refusal leaves the old store as it was.
Status fold_catalog_log(FileOps& ops, const std::filesystem::path& cat);

// The lock conflict of a call that a connection of another process keeps from the catalogue
// (`named`): InvalidParameter "{named} is open in another process, which must close it first:
// {why}. Try again once it is done".
TimeSeriesError lock_conflict(const std::string& named, const std::string& why);

// SQLite's answer that another connection kept a lock of a catalogue past the wait
// (metadata::is_lock_wait), wherever an open, a create, a copy or a save meets it: the lock
// conflict these calls give for a store that another process holds, an InvalidParameter that
// begins "{catalog} is open in another process, which must close it first", after which the
// caller may try again (the store at `path` is named where the error names no catalogue). Any
// other error is returned unchanged.
TimeSeriesError as_lock_conflict(TimeSeriesError error, const std::filesystem::path& path);

// Before a catalogue takes the name `cat`, whether a catalogue is there or not: a catalogue's
// committed transactions may still sit in its write-ahead log, and a write cut short in its
// rollback journal, and neither may survive beside the new catalogue (SQLite would replay the
// log, or roll the journal back, into the wrong file). Folds them into the old catalogue first
// (fold_catalog_log), so that the old store stays whole until the moment it is replaced, then
// deletes every side file (kCatalogSideSuffixes), those beside no catalogue included.
Status retire_old_catalog_log(FileOps& ops, const std::filesystem::path& cat);

// An Io error (ENOENT) naming `what` and `file` when the name holds a symbolic link whose target
// does not exist: nothing is there to open, yet the name is taken, and nothing is written through
// it. Nothing otherwise.
Status refuse_dangling_link(const std::filesystem::path& file, std::string_view what);

// The name the system gives now to the file `id` while this process holds it open, read from the
// process's own descriptors; nothing when none of them is that file or it has no name left.
std::optional<std::filesystem::path> name_of_open_file(const FileIdentity& id);

// After a catalogue moved while a writable connection held it and that connection could not fold
// its log into it before closing: SQLite's close leaves the log and its index under the old
// names, where whatever catalogue takes those names would take the log's rows for its own at its
// next open. The log, while it is still the file the connection used (`log_id`, read when it
// opened), leaves its old name for the name beside the catalogue where it went (`cat_now`:
// <cat_now>-wal), where that catalogue's next open reads the rows as SQLite does after a crash;
// where that name is taken, or the catalogue's place is unknown, for a name of its own beside the
// old one (<old name>.moved-<tag>), never replacing a file. The index (`index_id`) follows it the
// same way. Where the log is afterwards (its old name when it stayed, being another file's or
// unmovable). Throws only std::bad_alloc.
std::filesystem::path move_log_after_catalog(const std::filesystem::path& log, const std::optional<FileIdentity>& log_id,
                                             const std::filesystem::path& index,
                                             const std::optional<FileIdentity>& index_id,
                                             const std::optional<std::filesystem::path>& cat_now);

// Before a writable open of the catalogue `cat`: an Io error (EMLINK) naming it when the file has
// more than one name. The log and index SQLite keeps for a catalogue are named after the name it
// was opened by, and the lock that keeps a second writer out is the array file's: a store whose
// array file is another file, beside another name of this catalogue, would write it from a second
// process through a log of its own, and the two logs would damage it. No call of a store gives a
// catalogue a second name (a replace sets the old one aside by a rename); the names of its
// temporaries beside it (a replace cut short by an earlier build can leave the old catalogue's
// second name) are no store's catalogue and do not count. Such names only go while the folder is
// read (a sweep removes them), so the folder is read again while the count of names changed
// during the read. Read-only opens never ask.
Status refuse_linked_catalog(const std::filesystem::path& cat);

// Before a writable open of the catalogue `cat`, by a caller that holds the store's array file
// exclusively (so that no reader of the store has it open): a log or index beside it that this
// process may not write (another user's, left by a reader of theirs) would make the connection a
// reader, whose first write fails. They go as a read-only close removes them
// (remove_idle_catalog_side_files). Where they stay:
// - while a connection of another process holds the catalogue's locks (a copy reading it, which
//   takes no lock of the array file), that connection uses them, and its user's last connection
//   removes them as it closes: the lock conflict (lock_conflict), naming the catalogue, the
//   process the locks name, the file and its owner;
// - where nobody uses them and they cannot be removed (a folder of mode 1777, where only their
//   owner removes them), the open is refused with SQLite's error of a read-only catalogue
//   (SQLITE_READONLY), which names the file, its owner and what to do.
// Nothing when every side file there may be written.
Status refuse_side_files_of_another_user(const std::filesystem::path& cat);

}  // namespace vellumar::store
