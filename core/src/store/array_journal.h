// The array file's journal and lock as seen by the files of a store: what replacing, creating
// and copying an array file do with the journal found beside it, and with the locks that keep
// other processes out of a store while its file is replaced.
#pragma once

#include <filesystem>

#include "storage/hdf5/journal_driver.h"
#include "store/file_ops.h"
#include "vellumar/error.h"

namespace vellumar::store {

// Before a new array file is renamed onto `array_file`: a journal there belongs to the file
// being replaced (or to no file at all) and must not be applied to the new one. It is rolled
// back into the old file first, so that the old store stays whole until the moment it is
// replaced, then deleted. Through `held` when the caller holds the old file's lock; else fails
// when another handle holds the old file.
Status retire_array_journal(FileOps& ops, const std::filesystem::path& array_file,
                            const storage::hdf5::ArrayFileLock* held = nullptr);

// The lock of the array file at `array_file` before it is replaced, so that no process has it
// open and none opens it until the replacement is in place: nothing when no file is there, or
// when it cannot be opened for writing (then no process writes it either, and the journal's
// roll-back refuses it if it must). The lock conflict (InvalidParameter) when another process
// has the store open.
Result<std::optional<storage::hdf5::ArrayFileLock>> lock_replaced_file(const std::filesystem::path& array_file);

// Moves the staged array file `staged` over `array_file`, the old file's journal retired first
// (through `old_lock` when the caller holds the old file's lock, see lock_replaced_file). With
// `keep_staged_lock`, the staged file is locked before the rename and the lock handed to the
// caller, so that the store at `array_file` is never unlocked before the caller opens it.
Status replace_array_file(FileOps& ops, const std::filesystem::path& staged, const std::filesystem::path& array_file,
                          const storage::hdf5::ArrayFileLock* old_lock = nullptr,
                          storage::hdf5::ArrayFileLock* keep_staged_lock = nullptr);

// After `copy` was copied byte for byte from the array file `source`: the copy is given the
// source's state at its last flush, from the source's journal when it has one. The caller
// syncs the copy.
Status restore_committed_copy(FileOps& ops, const std::filesystem::path& copy, const std::filesystem::path& source);

}  // namespace vellumar::store
