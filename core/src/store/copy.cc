#include "store/copy.h"

#include <string>
#include <utility>

#include "store/array_journal.h"
#include "store/generation.h"
#include "store/leftovers.h"
#include "store/open.h"
#include "store/paths.h"
#include "vellumar/text.h"

namespace vellumar::store {
namespace fs = std::filesystem;

namespace {

// A consistent copy of the catalogue at `src_cat` into the new, empty file `to`, read through
// a read-only connection that waits up to 5 s for a writer of another process.
// `made` turns true once `to` exists as this call's own file.
Status copy_catalog(FileOps& ops, const fs::path& src_cat, const fs::path& to, bool& made) {
  VELLUMAR_ASSIGN_OR_RETURN(std::string target, metadata::file_name_for_path(to));
  VELLUMAR_RETURN_IF_ERROR(ops.create_exclusive(to));
  made = true;
  VELLUMAR_RETURN_IF_ERROR(ops.write(to, [&]() -> Status {
    VELLUMAR_ASSIGN_OR_RETURN(metadata::Connection conn, metadata::open_read_only(src_cat));
    VELLUMAR_RETURN_IF_ERROR(conn.set_busy_timeout(5000));
    const metadata::SqlValue params[] = {metadata::SqlValue(std::move(target))};
    VELLUMAR_RETURN_IF_ERROR(conn.execute("VACUUM INTO ?1", params));
    // The copy comes out in rollback-journal mode: it takes its final mode here, under its
    // temporary name, so that no open of the published copy switches it through a journal.
    return make_catalog_wal(to);
  }));
  return ops.sync_file(to);
}

}  // namespace

Result<Engine> open_copy_with(FileOps& ops, const fs::path& src, const fs::path& dest, CatalogMode catalog) {
  // The destination is claimed first, so no handle of this process can create it meanwhile;
  // each destination file then appears only through a rename that replaces nothing.
  VELLUMAR_ASSIGN_OR_RETURN(OpenGuard guard, OpenGuard::acquire(dest));
  VELLUMAR_RETURN_IF_ERROR(reject_existing_artifact(dest));

  const fs::path src_cat = catalog_path(src);
  const fs::path dest_cat = catalog_path(dest);
  const std::string tag = temp_tag();
  const fs::path tmp_array = append_to_file_name(dest, ".copy-" + tag);
  const fs::path tmp_catalog = append_to_file_name(dest, ".sqlite.copy-" + tag);
  const fs::path dir = parent_dir(dest);
  VELLUMAR_RETURN_IF_ERROR(check_writable_folder(dest, dir));

  bool made_tmp_array = false, made_tmp_catalog = false, published_array = false, published_catalog = false;
  auto copy = [&]() -> Status {
    VELLUMAR_RETURN_IF_ERROR(ops.copy_file(src, tmp_array));
    made_tmp_array = true;
    // A source caught between two flushes holds changes of no committed state; its journal
    // takes the copy back to the last flush.
    VELLUMAR_RETURN_IF_ERROR(restore_committed_copy(ops, tmp_array, src));
    const bool has_catalog = path_exists(src_cat);
    if (has_catalog) {
      VELLUMAR_RETURN_IF_ERROR(roll_back_catalog_journal(src_cat));
      VELLUMAR_RETURN_IF_ERROR(copy_catalog(ops, src_cat, tmp_catalog, made_tmp_catalog));
    }
    VELLUMAR_RETURN_IF_ERROR(ops.sync_dir(dir));
    // A journal left at the destination's name belongs to no file of this copy.
    VELLUMAR_RETURN_IF_ERROR(retire_array_journal(ops, dest));
    if (Status st = ops.rename(tmp_array, dest, false); !st.ok()) {
      if (is_already_exists(st.error())) return TimeSeriesError::store_exists(lossy_utf8(dest.native()));
      return st;
    }
    made_tmp_array = false;
    published_array = true;
    if (has_catalog) {
      if (Status st = ops.rename(tmp_catalog, dest_cat, false); !st.ok()) {
        if (is_already_exists(st.error())) return TimeSeriesError::store_exists(lossy_utf8(dest_cat.native()));
        return st;
      }
      made_tmp_catalog = false;
      published_catalog = true;
    }
    return ops.sync_dir(dir);
  };

  Status copied;
  {
    const SaveLock save_lock({dir});
    copied = copy();
  }
  Result<Engine> store = copied.ok() ? open_with_guard(std::move(guard), dest, false, catalog)
                                    : Result<Engine>(std::move(copied).error());
  if (!store.ok()) {
    if (made_tmp_array) (void)ops.remove(tmp_array);
    if (made_tmp_catalog) remove_catalog_files(ops, tmp_catalog);
    if (published_catalog) remove_catalog_files(ops, dest_cat);
    if (published_array) (void)ops.remove(dest);
  }
  return store;
}

Result<Engine> Engine::open_copy(const fs::path& src, const fs::path& dest, CatalogMode catalog) {
  return open_copy_with(system_file_ops(), src, dest, catalog);
}

}  // namespace vellumar::store
