#include "store/array_journal.h"

#include "storage/hdf5/journal_driver.h"

namespace vellumar::store {
namespace fs = std::filesystem;

Status retire_array_journal(FileOps& ops, const fs::path& array_file) {
  const fs::path journal = storage::hdf5::journal_path(array_file);
  if (!path_exists(journal)) return {};
  if (path_exists(array_file)) {
    VELLUMAR_RETURN_IF_ERROR(ops.write(array_file, [&] { return storage::hdf5::roll_back(array_file); }));
  }
  return ops.remove(journal);
}

Status replace_array_file(FileOps& ops, const fs::path& staged, const fs::path& array_file) {
  VELLUMAR_RETURN_IF_ERROR(retire_array_journal(ops, array_file));
  return ops.rename(staged, array_file, true);
}

Status restore_committed_copy(FileOps& ops, const fs::path& copy, const fs::path& source) {
  if (!path_exists(storage::hdf5::journal_path(source))) return {};
  return ops.write(copy, [&] { return storage::hdf5::restore_copy(copy, source); });
}

}  // namespace vellumar::store
