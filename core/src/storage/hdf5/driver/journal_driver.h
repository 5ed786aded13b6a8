// The array file's HDF5 file driver: POSIX I/O with a rollback journal beside the file, so that
// a killed process, a full disk or a failed write leaves the file as it was at its last flush.
//
// Before bytes that the last flush left in the file are overwritten, their old contents go into
// "<file>-journal" (each range once between two flushes; the format is journal_format.h). A commit
// follows a flush of the library that returned success (flush_array_file), never the driver's
// flush callback, which the library reaches after a failed step too: the overwrites reach the
// file, the file is synced, its commit mark is renewed and synced (the commit point; a file
// without room for a mark commits by the journal's removal, synced), the journal is deleted, and
// only then are bytes cut off the end. A close commits nothing: it leaves the file as its last
// commit made it. A failed write poisons the open file: nothing more commits and the journal
// stays. An open that finds a journal asks first whether another handle holds the file (then the
// journal is that live writer's, and the open meets its lock); otherwise, under the file's
// exclusive lock, it checks the journal whole against the file as it is now (its mark) and
// writes the saved bytes back, removes it when its commit was made, or refuses it. Only
// the process that opened the file uses it: a forked child's copies of its descriptors are
// pointed at /dev/null at the fork, so that the opener's lock ends when the opener closes the
// file, and the child's close leaves the file, the journal and the lock to the opener. A
// child's own open of a file its parent holds is an open of its own, which the parent's lock
// refuses as it refuses any other process's.
#pragma once

#include <hdf5.h>

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "vellumar/error.h"
#include "storage/hdf5/driver/array_file_locks.h"
#include "storage/hdf5/h5.h"

namespace vellumar::storage::hdf5 {

// The journal's name: the array file's real path (symbolic links resolved, so that every name
// of one file finds one journal) with this appended.
inline constexpr const char* kJournalSuffix = "-journal";
std::filesystem::path journal_path(const std::filesystem::path& array_file);

// File access properties for every open and create of an array file: this driver and the
// chunk cache; writable opens also pin the library-version bounds.
Result<H5Id> array_file_access(bool writable);


// Rolls a journal left beside the array file `file` (by a killed writer) back into it and
// deletes the journal; nothing when there is none. Only under the exclusive lock of the file the
// path names: fails when another handle holds it (InvalidParameter for another process, Io for
// this one). A journal that is damaged or was not made for this file is refused with an
// IntegrityError that names it, one that is no regular file with an Io error, and both files stay
// as they are.
Status roll_back(const std::filesystem::path& file);

// Why the last open of an array file on this thread refused the journal it found (an
// IntegrityError naming the journal, or the Io error that kept it from being rolled back), or
// the Io error of a file the system refused to open (permissions, a read-only file system) or
// that was not there (removed or moved away before or while it was being opened: "cannot open
// store {name}", as the open of a missing store says), and clears it. HDF5 reports every failed
// open as one text; this keeps the open's own error. A file replaced at its name while it was
// being opened is the lock conflict instead (take_lock_refusal).
std::optional<TimeSeriesError> take_journal_refusal();

// Makes the array file open as the HDF5 file `file` take no more changes: nothing written since
// its last commit is committed, its close writes nothing, and its next open rolls it back
// through the journal. For a handle whose HDF5 state no longer matches the file after a failed
// write. With `keep_lock`, the open's descriptor and the exclusive lock it holds go to
// `*keep_lock`, so that no other process gets in between the file's close and its next open in
// this process, which shares that lock (roll the journal back through `keep_lock` first: an
// open under a held lock leaves the journal alone). Makes no allocation. False when another
// driver opened the file.
bool abandon_changes(hid_t file, ArrayFileLock* keep_lock = nullptr);

// Gives up the descriptors of every file of this process whose changes were abandoned and
// whose close never reached the driver: HDF5 1.10 keeps a file whose close failed (its last
// flush did) without closing it, and its lock would keep the file's next open out. A descriptor
// handed over to an ArrayFileLock (abandon_changes) stays that lock's. The file object stays for
// the library, reading and writing nothing. Call once the abandoned file's identifiers are
// closed; makes no allocation.
void let_go_of_abandoned_files();

// Flushes the array file open as `file` (H5Fflush) and, when that returned success, commits what
// the flush wrote; for a file of another driver, the flush alone. The only way changes to an
// array file are committed: flush before a close whose changes are to stay. Returns what H5Fflush
// would, the failure on the library's error stack (running out of memory noted for map_h5).
herr_t flush_array_file(hid_t file) noexcept;

// Whether the writable array file open as `file` takes no more changes: a write to it failed,
// or its changes were abandoned. Makes no allocation.
bool refuses_changes(hid_t file);

// Makes `copy`, a byte copy of the array file `source`, hold the state of the source's last
// flush: the bytes saved in the source's journal, if it has one, are written back into the
// copy, and the copy is cut to the committed size. The source's journal stays; one that does not
// fit the copy is refused as in roll_back.
Status restore_copy(const std::filesystem::path& copy, const std::filesystem::path& source);

// The file steps of the driver, for tests that count them or stop the process at one. Open is
// an open between opening the file and looking for its journal; Lock is the start of an open's
// lock, after that look; Locked is its end, the lock taken and the file found at its name; Flush
// is the start of flush_array_file.
enum class JournalStep {
  FileWrite, JournalWrite, Truncate, FileSync, JournalSync, DirSync, JournalRemove, Open, Flush, Lock, Locked
};
class JournalSteps {
 public:
  virtual ~JournalSteps() = default;
  virtual void before(JournalStep step) = 0;
};
// Installs the observer of every later step in the process (nullptr for none). Tests only.
void set_journal_steps(JournalSteps* steps);

}  // namespace vellumar::storage::hdf5
