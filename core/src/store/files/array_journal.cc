/*
 * Keeps an array file's journal from being applied to a file it was not made for while a save
 * replaces or creates an array file, and brings a byte copy up to its source's committed state.
 * lock_replaced_file runs before a save and records whether a file existed, with its lock.
 * replace_array_file then uses that record: it retires the old journal through
 * retire_array_journal and renames the staged file in.
 */
#include "store/files/array_journal.h"

#include <utility>

#include "store/open.h"
#include "vellumar/text.h"

namespace vellumar::store {
namespace fs = std::filesystem;

Status retire_array_journal(FileOps& ops, const fs::path& array_file, const storage::hdf5::ArrayFileLock* held) {
  const fs::path journal = storage::hdf5::journal_path(array_file);
  // With no journal, there is nothing to roll back or remove.
  if (!path_exists(journal)) return {};
  if (held != nullptr) {
    VELLUMAR_RETURN_IF_ERROR(ops.write(array_file, [&] { return held->roll_back(); }));
  } else if (path_exists(array_file)) {
    VELLUMAR_RETURN_IF_ERROR(ops.write(array_file, [&] { return storage::hdf5::roll_back(array_file); }));
  }
  VELLUMAR_RETURN_IF_ERROR(ops.remove(journal));
  // On disk before the new file takes the name: a journal that outlived the removal would sit
  // beside a file it was not made for.
  return ops.sync_dir(parent_dir(journal));
}

Result<ReplacedFile> lock_replaced_file(const fs::path& array_file) {
  ReplacedFile found;
  found.existed = path_exists(array_file);
  if (!found.existed) return found;
  Result<storage::hdf5::ArrayFileLock> lock = storage::hdf5::ArrayFileLock::take(array_file);
  if (lock.ok()) {
    found.lock = std::move(lock).value();
  } else if (lock.error().is(ErrorKind::InvalidParameter)) {
    return std::move(lock).error();
  }
  return found;
}

Status replace_array_file(FileOps& ops, const fs::path& staged, const fs::path& array_file, const ReplacedFile& old,
                          bool& moved, storage::hdf5::ArrayFileLock* keep_staged_lock) {
  // A store that appeared at an empty name meanwhile is refused before its journal is looked at.
  auto appeared = [&]() -> Status {
    VELLUMAR_RETURN_IF_ERROR(refuse_locked_elsewhere(array_file));
    return TimeSeriesError::store_exists(lossy_utf8(array_file.native()));
  };
  // Checked before the journal is retired, so that a journal beside a file another process put
  // there is never touched.
  if (!old.existed && path_exists(array_file)) return appeared();
  VELLUMAR_RETURN_IF_ERROR(retire_array_journal(ops, array_file, old.held()));
  if (keep_staged_lock != nullptr) {
    VELLUMAR_ASSIGN_OR_RETURN(*keep_staged_lock, storage::hdf5::ArrayFileLock::take(staged));
  }
  Status st = rename_durably(ops, staged, array_file, old.existed, moved);
  // The rename was refused because a file took the empty name after the first check.
  if (!moved && !old.existed && is_already_exists(st.error())) return appeared();
  return st;
}

Status restore_committed_copy(FileOps& ops, const fs::path& copy, const fs::path& source) {
  // Without a journal, the byte copy already holds the committed state.
  if (!path_exists(storage::hdf5::journal_path(source))) return {};
  return ops.write(copy, [&] { return storage::hdf5::restore_copy(copy, source); });
}

}  // namespace vellumar::store
