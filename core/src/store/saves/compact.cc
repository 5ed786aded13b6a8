// Compaction: checks every live row against the array file, sweeps the feature sets and time
// axes no row uses, then rewrites the array file from the live rows under a temporary name and
// renames it over the old one, keeping the stamp.
#include <sys/stat.h>

#include <algorithm>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "metadata/filter.h"
#include "store/files/array_journal.h"
#include "store/files/generation.h"
#include "store/files/leftovers.h"
#include "store/saves/maintenance.h"
#include "store/open.h"
#include "store/files/paths.h"
#include "store/files/replace_rights.h"
#include "store/reads/materialize.h"
#include "vellumar/text.h"

namespace vellumar::store {
namespace fs = std::filesystem;

namespace {

uint64_t file_size_or_zero(const std::optional<fs::path>& path) {
  struct stat st {};
  if (!path || ::stat(path->c_str(), &st) != 0) return 0;
  return static_cast<uint64_t>(st.st_size);
}

uint64_t minus_or_zero(uint64_t a, uint64_t b) { return a > b ? a - b : 0; }

std::string series_of(const TimeSeriesMetadata& row) {
  return "series " + quoted_text(row.name) + " on owner " + std::to_string(row.owner_id);
}

// Whether a row of this kind names a time axis of its own.
bool has_time_axis(TimeSeriesType type) {
  return type == TimeSeriesType::NonSequentialTimeSeries || type == TimeSeriesType::PersistentTimeSeries;
}

}  // namespace

Status StoreMaintenance::check_kept_rows(const Engine& store) {
  // The listing refuses a row whose time axis the array file lacks, or whose feature set the
  // catalogue lacks, or that does not parse.
  VELLUMAR_ASSIGN_OR_RETURN(const std::vector<TimeSeriesMetadata> rows,
                            store.metadata().list(metadata::MetadataFilter::from(ListFilter{}), &store.backend()));
  for (const TimeSeriesMetadata& row : rows) {
    const TimeSeriesType type = row.time_series_type;
    if (has_time_axis(type) != row.timestamps.has_value()) {
      return TimeSeriesError::integrity(
          "cannot compact: " + series_of(row) + " is a " + type.name() +
          (row.timestamps ? ", which has no time axis of its own, but its catalog row names one"
                          : ", which stands on a time axis of its own, but its catalog row names none"));
    }
    const ContentHash hash{row.data_hash};
    Result<std::vector<size_t>> shape = store.array_shape(hash);
    if (!shape.ok() && shape.error().is(ErrorKind::NotFound)) {
      return TimeSeriesError::integrity("cannot compact: " + series_of(row) + " names array " + hash.hex() +
                                        ", which the store does not hold");
    }
    VELLUMAR_RETURN_IF_ERROR(shape);
    // Every row gives its array's first axis as its length, but for a forecast it may be absent.
    const bool is_static = type == TimeSeriesType::SingleTimeSeries || has_time_axis(type);
    if (is_static && !row.length) {
      return TimeSeriesError::integrity("cannot compact: " + series_of(row) + " is a " + type.name() +
                                        " whose catalog row gives no length");
    }
    if (row.length) {
      Status same = check_stored_shape(row, *row.length, *shape);
      if (!same.ok()) return TimeSeriesError::integrity("cannot compact: " + same.error().text());
    }
  }
  return {};
}

Result<std::vector<ContentHash>> Engine::orphaned_timestamp_vectors() const {
  VELLUMAR_ASSIGN_OR_RETURN(metadata::ReferencedTimestampHashes referenced, metadata_.referenced_timestamp_hashes());
  if (!referenced.problems.empty()) {
    return TimeSeriesError::integrity("cannot sweep timestamp vectors: " + referenced.problems.front());
  }
  VELLUMAR_ASSIGN_OR_RETURN(std::vector<ContentHash> held, backend_->timestamp_hashes());
  std::vector<ContentHash> orphans;
  for (const ContentHash& h : held) {
    if (!referenced.hashes.count(h)) orphans.push_back(h);
  }
  std::sort(orphans.begin(), orphans.end(),
            [](const ContentHash& a, const ContentHash& b) { return a.bytes < b.bytes; });
  return orphans;
}

Result<std::unique_ptr<storage::hdf5::Hdf5Backend>> StoreMaintenance::stand_in_backend(
    const Engine& store, const std::optional<std::string>& stamp) {
  return catch_alloc_failure("cannot make room to open the array file again", [&] {
    return Result<std::unique_ptr<storage::hdf5::Hdf5Backend>>(
        storage::hdf5::Hdf5Backend::open_later(*store.path_, store.read_only_, store.backend_->compression(),
                                               storage::hdf5::ArrayFileLock(), stamp));
  });
}

Status StoreMaintenance::reopen_rewritten_array_file(Engine& store, storage::hdf5::ArrayFileLock lock,
                                                     std::unique_ptr<storage::hdf5::Hdf5Backend> later) {
  later->hold_lock(std::move(lock));
  const storage::hdf5::Hdf5Backend& stand_in = *later;
  store.backend_ = std::move(later);  // the old file closes; from here the handle is on the new one
  // The registry must know the store by the file now at the path (see reopen_array_file).
  if (store.guard_) store.guard_->record_identity(*store.path_);
  // The file renamed onto the path, and only that one (see Engine::reopen_backend).
  std::optional<storage::hdf5::HeldFile> expected;
  Status reopened = catch_alloc_failure("cannot open the array file again", [&]() -> Status {
    expected = stand_in.held_file();
    return store.reopen_backend(*store.path_, expected);
  });
  // Running out of memory says nothing of the new file: the standing-in backend tries again at
  // the next call. A file that cannot be opened for another reason makes the handle unusable.
  if (reopened.ok() || is_out_of_memory(reopened.error())) return reopened;
  return reopen_array_file(store, expected);
}

Result<CompactStats> Engine::compact() { return StoreMaintenance::compact(*this, system_file_ops()); }

Result<CompactStats> StoreMaintenance::compact(Engine& store, FileOps& ops) {
  if (store.read_only_) return TimeSeriesError::read_only_store();
  if (store.in_transaction()) {
    return TimeSeriesError::invalid_parameter("cannot compact while a transaction is open; commit or roll back first");
  }
  // The rewrite keeps the array file's stamp, so the catalogue file on disk would pair with a
  // file missing every array removed since the last save. persist_to the store's own path
  // rebuilds both halves instead.
  if (store.catalog_ == CatalogMode::Memory && store.path_) {
    return TimeSeriesError::invalid_parameter(
        "cannot compact a store whose catalog is held in memory: the rewritten array file would no longer hold "
        "the arrays of series the catalog file on disk still lists; persist_to the store's own path instead, "
        "which rebuilds both files");
  }

  // What the rename of the rewrite over the file, or the writable open of it that follows, would
  // refuse is refused before anything changes.
  if (store.path_) {
    VELLUMAR_ASSIGN_OR_RETURN(const SaveTargets early, save_targets(*store.path_, kNamesOfCompaction));
    VELLUMAR_RETURN_IF_ERROR(check_replaceable(early.array, "the HDF5 file", Replacement::Renamed));
  }

  // The rewrite keeps only what the catalogue's rows name, so they must be the committed rows:
  // a connection left inside a transaction by a failed rollback would show a failed write's
  // changes, and the file would lose arrays that committed rows still use.
  VELLUMAR_RETURN_IF_ERROR(store.check_not_stale());

  CompactStats stats;
  const uint64_t size_before = file_size_or_zero(store.path_);
  VELLUMAR_RETURN_IF_ERROR(store.flush());
  store.invalidate_shared_sets();
  // Nothing is deleted on the strength of a catalogue that does not describe the file: every
  // row the rewrite keeps is checked first, and a refusal leaves both files as they were.
  VELLUMAR_RETURN_IF_ERROR(check_kept_rows(store));
  {
    VELLUMAR_ASSIGN_OR_RETURN(metadata::Savepoint sp, store.metadata_.savepoint());
    VELLUMAR_ASSIGN_OR_RETURN(int64_t swept, sp.connection().execute(
                                                 "DELETE FROM feature_sets\n"
                                                 "WHERE features_hash NOT IN\n"
                                                 "(SELECT DISTINCT features_hash FROM time_series_associations)"));
    VELLUMAR_RETURN_IF_ERROR(sp.commit());
    stats.feature_sets_reclaimed = static_cast<uint64_t>(swept);
  }
  VELLUMAR_ASSIGN_OR_RETURN(std::vector<ContentHash> orphans, store.orphaned_timestamp_vectors());
  for (const ContentHash& h : orphans) VELLUMAR_RETURN_IF_ERROR(store.backend_->remove_timestamps(h));
  stats.timestamp_sets_reclaimed = orphans.size();
  // The old file stays open through the swap and must have nothing left to write when it closes.
  if (!orphans.empty()) VELLUMAR_RETURN_IF_ERROR(store.backend_->flush());

  if (!store.path_) {
    VELLUMAR_ASSIGN_OR_RETURN(storage::CompactionCounts counts, store.backend_->compact());
    stats.slots_reclaimed = counts.slots_reclaimed;
    stats.datasets_dropped = counts.datasets_dropped;
    return stats;
  }

  // Through a symbolic link, the rewrite replaces the file the link names (see save_targets).
  VELLUMAR_ASSIGN_OR_RETURN(const SaveTargets targets, save_targets(*store.path_, kNamesOfCompaction));
  const fs::path& path = targets.array;
  // The rewrite carries the stamp over, so that it pairs with the catalogue as the old file did.
  VELLUMAR_ASSIGN_OR_RETURN(const std::optional<std::string> stamp, stamp_to_carry_over(*store.backend_));
  const storage::StorageStats before = store.backend_->stats();
  const SaveLock save_lock({parent_dir(path)});
  // Until it is renamed into place, the rewrite goes with `tmp` on every way out.
  MadeFile tmp(temporary_name(path, TempKind::Repack, temp_tag()), MadeFile::Kind::ArrayFile);
  Status built = catch_alloc_failure("cannot compact", [&]() -> Status {
    VELLUMAR_RETURN_IF_ERROR(build_array_file(store, ops, tmp, stamp));
    return ops.sync_dir(parent_dir(path));
  });
  if (!built.ok()) return std::move(built).error();

  // The store stays locked through the swap: the old file by the handle until the new one is in
  // place, the new one from before the rename until the reopen takes its lock over.
  storage::hdf5::ArrayFileLock new_lock;
  Result<std::unique_ptr<storage::hdf5::Hdf5Backend>> later = stand_in_backend(store, stamp);
  if (!later.ok()) return std::move(later).error();
  bool moved = false;
  Status renamed = catch_alloc_failure("cannot compact", [&] {
    return replace_array_file(ops, tmp.path(), path, ReplacedFile{true, std::nullopt}, moved, &new_lock);
  });
  if (!moved) return std::move(renamed).error();  // the handle still has the old file open
  tmp.release();
  VELLUMAR_RETURN_IF_ERROR(reopen_rewritten_array_file(store, std::move(new_lock), std::move(later).value()));
  VELLUMAR_RETURN_IF_ERROR(renamed);  // the new file is in place, but its folder could not be synced
  return catch_alloc_failure("cannot compact", [&]() -> Result<CompactStats> {
    const storage::StorageStats after = store.backend_->stats();
    stats.slots_reclaimed = before.free_packed_columns;
    stats.datasets_dropped = minus_or_zero(before.array_datasets, after.array_datasets);
    stats.bytes_reclaimed = minus_or_zero(size_before, file_size_or_zero(store.path_));
    return stats;
  });
}

}  // namespace vellumar::store
