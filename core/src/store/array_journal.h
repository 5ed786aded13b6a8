// The array file's journal as a side file of the store's files: what replacing, creating and
// copying an array file do with the journal found beside it.
#pragma once

#include <filesystem>

#include "store/file_ops.h"
#include "vellumar/error.h"

namespace vellumar::store {

// Before a new array file is renamed onto `array_file`: a journal there belongs to the file
// being replaced (or to no file at all) and must not be applied to the new one. It is rolled
// back into the old file first, so that the old store stays whole until the moment it is
// replaced, then deleted. Fails when another handle holds the old file.
Status retire_array_journal(FileOps& ops, const std::filesystem::path& array_file);

// Moves the staged array file `staged` over `array_file` (replacing what is there), its journal
// retired first.
Status replace_array_file(FileOps& ops, const std::filesystem::path& staged, const std::filesystem::path& array_file);

// After `copy` was copied byte for byte from the array file `source`: the copy is given the
// source's state at its last flush, from the source's journal when it has one. The caller
// syncs the copy.
Status restore_committed_copy(FileOps& ops, const std::filesystem::path& copy, const std::filesystem::path& source);

}  // namespace vellumar::store
