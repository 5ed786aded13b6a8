// The pieces that opening, creating and copying stores share: opening an array file as a
// backend, the stamp of a catalogue, catalogue files that are opened or built without ever
// being created by accident, and the open of a pair under a guard already held.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "metadata/metadata_store.h"
#include "storage/hdf5/held_file.h"
#include "store/engine.h"
#include "store/files/file_ops.h"
#include "store/files/side_files.h"
#include "vellumar/storage/storage.h"

namespace vellumar::store {

// Opens an existing array file as a backend after checking that it is a store's array file.
// With `expected`, the open is a handle's open of a file it held: another file at the path is
// refused (storage::hdf5::HeldFile) before anything opens it.
Result<std::unique_ptr<storage::StorageBackend>> open_backend(const std::filesystem::path& path, bool read_only,
                                                              const storage::hdf5::HeldFile* expected = nullptr);

// The lock conflict (InvalidParameter naming `path`) when another process has the array file
// at `path` open (holds its lock), else nothing. A check only: it holds no lock.
Status refuse_locked_elsewhere(const std::filesystem::path& path);

// StoreExists naming the store's files found at `path` and at its catalogue's name (both, the
// array file alone or the catalogue alone), or nothing when neither is there.
std::optional<TimeSeriesError> store_files_found(const std::filesystem::path& path);

// StoreExists naming the array file, else the catalogue, when either exists (store_files_found); the lock conflict
// first when another process has the array file open (see refuse_locked_elsewhere); an Io error
// (EISDIR) when either path is a directory (see reject_directories).
Status reject_existing_artifact(const std::filesystem::path& path);

// An Io error (EISDIR) about `path` when it, or its catalogue path, is a directory, where a
// store's file is to be written.
Status reject_directories(const std::filesystem::path& path);

// Before a store's files are written into the folder `dir` for the path the caller gave
// (`path`): an Io error about `path` when the folder is missing, is no folder, or cannot be
// written, so that the failure names the caller's path rather than a temporary.
Status check_writable_folder(const std::filesystem::path& path, const std::filesystem::path& dir);
// check_writable_folder for the folders of both of a save's targets.
Status check_writable_folders(const std::filesystem::path& path, const SaveTargets& targets);

// The generation stamp a catalogue carries: none without the catalog_identity table or its row.
Result<std::optional<std::string>> catalog_stamp(metadata::Connection& conn);
// The array file's stamp as an open compares it: one that cannot be read for want of memory is
// the out-of-memory error, one that cannot be read for any other reason counts as none (the
// pair check then refuses it), and a stamp of the wrong form is IntegrityError. `read_whole`,
// when given, tells whether the stamp was read, so that a caller that removes files on it
// never takes a failed read for "none".
Result<std::optional<std::string>> array_file_stamp(const storage::StorageBackend& backend,
                                                    bool* read_whole = nullptr);
// The array file's stamp as a rewrite carries it into a new file or a new catalogue: every
// failure to read it is an error, so that nothing is written without the stamp it must pair
// with. A stamp of the wrong form is IntegrityError.
Result<std::optional<std::string>> stamp_to_carry_over(const storage::StorageBackend& backend);

// Opens an existing catalogue file for writing (schema brought up to date); fails rather than
// create the file when it is missing, and refuses one with more than one name
// (refuse_linked_catalog) or beside side files it may not write (refuse_side_files_of_another_user):
// the caller holds the store's array file exclusively, or made the file.
Result<metadata::MetadataStore> open_existing_catalog(const std::filesystem::path& file);

// Builds a new catalogue file at `file` (made exclusively, never through a symbolic link) with
// the schema and `stamp` when given, and closes it again. Steps go through `ops`; the caller
// removes the file (see remove_catalog_files) when this fails.
Status build_catalog_file(FileOps& ops, const std::filesystem::path& file, const std::optional<std::string>& stamp);

// Puts the catalogue file at `file`, which no other connection has open, into write-ahead-log
// mode (the mode every catalogue of a store is in), so that no open of it ever switches modes
// through a rollback journal.
Status make_catalog_wal(const std::filesystem::path& file);

// A rollback journal beside the catalogue `cat` may be the hot journal of an interrupted write
// (a switch of journal mode, or another program's transaction). Read-only connections cannot
// roll it back, so before one reads the catalogue a writable connection lets SQLite roll back
// what it finds hot. A catalogue that cannot be written is refused with an Io error naming the
// journal. Nothing happens without a journal.
Status roll_back_catalog_journal(const std::filesystem::path& cat);

// Engine::open_with_catalog under a guard the caller already holds.
Result<Engine> open_with_guard(OpenGuard guard, const std::filesystem::path& path, bool read_only,
                               CatalogMode catalog);

}  // namespace vellumar::store
