/*
 * Applies the array journal's rules through FileOps. Before a replacement, a journal is rolled
 * back into the old file and then removed. The replaced file is locked when that succeeds, and a
 * byte copy is brought back to its source's last flush. replace_array_file retires the journal
 * before it locks the staged file and renames it.
 */
#include "store/array_journal.h"

#include <utility>

namespace vellumar::store {
namespace fs = std::filesystem;

Status retire_array_journal(FileOps& ops, const fs::path& array_file, const storage::hdf5::ArrayFileLock* held) {
  const fs::path journal = storage::hdf5::journal_path(array_file);
  // With no journal there is nothing to roll back or delete, so both files stay untouched.
  if (!path_exists(journal)) return {};
  if (held != nullptr) {
    VELLUMAR_RETURN_IF_ERROR(ops.write(array_file, [&] { return held->roll_back(); }));
  } else if (path_exists(array_file)) {
    // With no array file there is nothing to roll back into, so the journal is only removed.
    VELLUMAR_RETURN_IF_ERROR(ops.write(array_file, [&] { return storage::hdf5::roll_back(array_file); }));
  }
  return ops.remove(journal);
}

Result<std::optional<storage::hdf5::ArrayFileLock>> lock_replaced_file(const fs::path& array_file) {
  if (!path_exists(array_file)) return std::optional<storage::hdf5::ArrayFileLock>();
  Result<storage::hdf5::ArrayFileLock> lock = storage::hdf5::ArrayFileLock::take(array_file);
  if (lock.ok()) return std::optional<storage::hdf5::ArrayFileLock>(std::move(lock).value());
  // Only the lock conflict is passed on; any other failure to take the lock yields an empty
  // optional.
  if (lock.error().is(ErrorKind::InvalidParameter)) return std::move(lock).error();
  return std::optional<storage::hdf5::ArrayFileLock>();
}

Status replace_array_file(FileOps& ops, const fs::path& staged, const fs::path& array_file,
                          const storage::hdf5::ArrayFileLock* old_lock, storage::hdf5::ArrayFileLock* keep_staged_lock) {
  VELLUMAR_RETURN_IF_ERROR(retire_array_journal(ops, array_file, old_lock));
  if (keep_staged_lock != nullptr) {
    VELLUMAR_ASSIGN_OR_RETURN(*keep_staged_lock, storage::hdf5::ArrayFileLock::take(staged));
  }
  return ops.rename(staged, array_file, true);
}

Status restore_committed_copy(FileOps& ops, const fs::path& copy, const fs::path& source) {
  if (!path_exists(storage::hdf5::journal_path(source))) return {};
  return ops.write(copy, [&] { return storage::hdf5::restore_copy(copy, source); });
}

}  // namespace vellumar::store
