// The array file's journal and lock as seen by the files of a store: what replacing, creating
// and copying an array file do with the journal found beside it, and with the locks that keep
// other processes out of a store while its file is replaced.
#pragma once

#include <filesystem>
#include <optional>

#include "storage/hdf5/driver/journal_driver.h"
#include "store/files/file_ops.h"
#include "vellumar/error.h"

namespace vellumar::store {

// Before a new array file is renamed onto `array_file`: a journal there belongs to the file
// being replaced (or to no file at all) and must not be applied to the new one. It is rolled
// back into the old file first, so that the old store stays whole until the moment it is
// replaced, then deleted, and the deletion is synced to disk before the caller goes on. Through
// `held` when the caller holds the old file's lock; else fails when another handle holds the old
// file.
Status retire_array_journal(FileOps& ops, const std::filesystem::path& array_file,
                            const storage::hdf5::ArrayFileLock* held = nullptr);

// What a save found at the name its new array file is to take, before it began: whether any
// file was there, and that file's lock when it could be taken (see lock_replaced_file).
struct ReplacedFile {
  bool existed = false;
  std::optional<storage::hdf5::ArrayFileLock> lock;

  const storage::hdf5::ArrayFileLock* held() const { return lock ? &*lock : nullptr; }
};

// The lock of the array file at `array_file` before it is replaced, so that no process has it
// open and none opens it until the replacement is in place: no lock when no file is there, or
// when it cannot be opened for writing (then no process writes it either, and the journal's
// roll-back refuses it if it must). The lock conflict (InvalidParameter) when another process
// has the store open.
Result<ReplacedFile> lock_replaced_file(const std::filesystem::path& array_file);

// Moves the staged array file `staged` to `array_file`, the old file's journal retired first
// (through the lock in `old` when there is one). A name that was empty when the save began is
// taken without replacing anything: a file that another process put there meanwhile is refused
// as the lock conflict when that process holds it, else as StoreExists, and nothing at the name
// is touched. With `keep_staged_lock`, the staged file is locked before the rename and the lock
// handed to the caller, so that the store at `array_file` is never unlocked before the caller is
// done with it (no other save, open or create gets in between its two renames). The rename is
// made durable (rename_durably) before this returns, so that nothing the caller renames next can
// reach the disk without it; `moved` turns true once the new file holds the name, even when
// that sync then fails.
Status replace_array_file(FileOps& ops, const std::filesystem::path& staged, const std::filesystem::path& array_file,
                          const ReplacedFile& old, bool& moved,
                          storage::hdf5::ArrayFileLock* keep_staged_lock = nullptr);

// After `copy` was copied byte for byte from the array file `source`: the copy is given the
// source's state at its last flush, from the source's journal when it has one. The caller
// syncs the copy.
Status restore_committed_copy(FileOps& ops, const std::filesystem::path& copy, const std::filesystem::path& source);

}  // namespace vellumar::store
