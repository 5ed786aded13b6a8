// StoreMaintenance: the store's saves, rebuilds and compaction, with every file step of their
// own taken through a chosen FileOps seam. The public Store methods use the local file system;
// tests pass a double that fails or stops the process at a given step.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "storage/hdf5/hdf5_backend.h"
#include "store/engine.h"
#include "store/files/file_ops.h"
#include "store/files/made_files.h"

namespace vellumar::store {

class StoreMaintenance {
 public:
  static Status persist_to(Engine& store, FileOps& ops, const std::filesystem::path& dest);
  static Status persist_catalog(Engine& store, FileOps& ops);
  static Status persist_arrays_to(Engine& store, FileOps& ops, const std::filesystem::path& dest);
  static Result<CompactStats> compact(Engine& store, FileOps& ops);
  // Every live row against the array file, as compaction needs them before it deletes anything:
  // its time axis held when its kind has one (and none named otherwise), its array held with the
  // row's shape. IntegrityError saying which row and why.
  static Status check_kept_rows(const Engine& store);

  // Fills `dest`, a new and empty array file, with every array and time axis the catalogue's
  // rows name: pending arrays from the write buffer, the rest from the store's backend. Changes
  // nothing of the store. On failure `dest` is incomplete and the caller deletes its file.
  static Status materialize_into(const Engine& store, storage::hdf5::Hdf5Backend& dest);

  // Builds a new array file at `made`'s path (created exclusively) holding every live array of
  // the store, stamped `stamp` when given, closed and synced. `made` owns the file from the step
  // that creates it, so that a create that fails half-way leaves nothing once it is discarded.
  static Status build_array_file(const Engine& store, FileOps& ops, MadeFile& made,
                                 const std::optional<std::string>& stamp);

  // What a save flushes first: Engine::flush, or, once this process changes no array file
  // (storage::hdf5::array_file_changes_refused), the steps of it that change none. The array
  // file's committed state then holds every array a catalogue row names: an add commits its
  // arrays before its rows, a transaction's commit before its own, and no save runs inside one.
  static Status flush_for_save(Engine& store);
  // Copies the store's array file, as its last flush committed it, to `made`'s path (created
  // exclusively), synced: the array half of a save made without HDF5 writing a file.
  static Status copy_array_file(const Engine& store, FileOps& ops, MadeFile& made);
  // Opens the array file at the store's path again, refused unless it is `expected` (see
  // Engine::reopen_backend), and records the identity of the file now there in the store's
  // registry entry. When that fails the handle becomes
  // unusable: every later call but dropping it refuses with an error naming the failed reopen.
  static Status reopen_array_file(Engine& store, const std::optional<storage::hdf5::HeldFile>& expected);
  // The same for a file renamed onto the store's own path (compaction, a save onto the store's
  // own path), except that an open that ran out of memory does not make the handle unusable:
  // `later`, made by `Hdf5Backend::open_later` before the rename, stands in and opens the file
  // at the next call that needs it, and at each later one until an open succeeds, with `lock`
  // keeping the file locked meanwhile. Nothing allocates until the handle holds `later`: a
  // failure there would leave it writing to the file that was replaced.
  // The backend that stands in for the store's array file between a rename onto its path and
  // the reopen (see reopen_rewritten_array_file), for a file that carries `stamp`; the
  // out-of-memory error when it cannot be made. The reopen opens only the file `lock` is on,
  // carrying that stamp.
  static Result<std::unique_ptr<storage::hdf5::Hdf5Backend>> stand_in_backend(const Engine& store,
                                                                               const std::optional<std::string>& stamp);
  static Status reopen_rewritten_array_file(Engine& store, storage::hdf5::ArrayFileLock lock,
                                            std::unique_ptr<storage::hdf5::Hdf5Backend> later);
};

}  // namespace vellumar::store
