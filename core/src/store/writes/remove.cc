// Removing series: by id (optionally guarded by an owner), by filter, and clearing an owner or
// the whole store. The rows of one call are deleted under one savepoint; the arrays they free
// leave the array file only after the commit.
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "metadata/filter.h"
#include "metadata/queries.h"
#include "store/engine.h"
#include "store/log_target.h"
#include "vellumar/log/log.h"

namespace vellumar::store {

namespace {

// Fetches exactly what a removal needs: the data hash to free, the type code, and the family
// fields that make up a DeletedRow for the view check.
constexpr const char* kFetchRowSql =
    "SELECT data_hash, time_series_type, owner_id, owner_category, name, resolution, features_hash "
    "FROM time_series_associations WHERE id = ?1";
constexpr const char* kDeleteRowSql = "DELETE FROM time_series_associations WHERE id = ?1";

// A stored hash column as a ContentHash; IntegrityError naming the column when it is not 32 bytes.
Result<ContentHash> stored_hash(const std::vector<uint8_t>& bytes, const char* column) {
  // Any other length is rejected before copying, so the copy below always fills the hash exactly.
  if (bytes.size() != ContentHash::kSize) {
    return TimeSeriesError::integrity("malformed catalog row: " + std::string(column) + " is " +
                                      std::to_string(bytes.size()) + " bytes, expected 32");
  }
  ContentHash h;
  std::copy(bytes.begin(), bytes.end(), h.bytes.begin());
  return h;
}

// The derived-view key of a removed single series.
struct ViewKey {
  // Equality compares the whole DeletedRow, while ViewKeyHash uses only some of its fields; equal
  // keys still always hash alike.
  metadata::DeletedRow row;
  bool operator==(const ViewKey&) const = default;
};
struct ViewKeyHash {
  // Combines the data hash, features hash, owner id and name by multiplying by 31 at each step.
  // Rows that differ only in category, type or resolution share a bucket but compare unequal.
  size_t operator()(const ViewKey& k) const noexcept {
    const metadata::DeletedRow& r = k.row;
    size_t h = std::hash<ContentHash>()(r.data_hash);
    h = h * 31 + std::hash<ContentHash>()(r.features_hash);
    h = h * 31 + std::hash<int64_t>()(r.owner_id);
    return h * 31 + std::hash<std::string>()(r.name);
  }
};

// Fails when removing `row` took the last single series from under a derived view.
Status check_view_still_backed(const metadata::MetadataStore& metadata, const metadata::DeletedRow& row) {
  // A removed series breaks nothing when no DeterministicSingleTimeSeries remains on its array's
  // family; otherwise some SingleTimeSeries must still back it. If two singles back one view,
  // removing one passes, but removing both in one call fails, because the check runs after both
  // deletions.
  VELLUMAR_ASSIGN_OR_RETURN(bool view, metadata::forecast_family_conflict_on_array(
                                           metadata, row, TimeSeriesType::DeterministicSingleTimeSeries));
  if (!view) return {};
  VELLUMAR_ASSIGN_OR_RETURN(bool single,
                            metadata::forecast_family_conflict_on_array(metadata, row, TimeSeriesType::SingleTimeSeries));
  if (single) return {};
  return TimeSeriesError::invalid_parameter("cannot remove SingleTimeSeries '" + row.name + "' (owner " +
                                            std::to_string(row.owner_id) +
                                            "): it backs a DeterministicSingleTimeSeries; remove the derived "
                                            "forecast first");
}

}  // namespace

// Freed objects take one of three routes. With an in-memory catalogue bound to a path they go to
// deferred_; inside an open transaction they wait in txn_.removed; otherwise they are removed from
// the file at once.
void Engine::release_freed(FileObjects freed) {
  if (freed.empty()) return;
  if (catalog_ == CatalogMode::Memory && path_) {
    deferred_.append(std::move(freed));
  } else if (txn_.open()) {
    txn_.removed.append(std::move(freed));
  } else {
    remove_writes(freed);
  }
}

Result<uint64_t> Engine::remove_by_ids(std::span<const TimeSeriesId> ids) {
  VELLUMAR_SPAN(span, log::Level::Info, kLogTarget, "remove_by_ids", {"count", ids.size()});
  return remove_by_ids_inner(ids, std::nullopt);
}

Result<uint64_t> Engine::remove_by_ids_for_owner(std::span<const TimeSeriesId> ids, int64_t owner_id,
                                                 OwnerCategory category) {
  VELLUMAR_SPAN(span, log::Level::Info, kLogTarget, "remove_by_ids_for_owner",
                {"owner", owner_debug(owner_id, category)}, {"count", ids.size()});
  return remove_by_ids_inner(ids, std::make_pair(owner_id, category));
}

// This is the shared body of both removal entry points. When owner is given, every id's row must
// belong to that owner and category, or the whole call fails.
Result<uint64_t> Engine::remove_by_ids_inner(std::span<const TimeSeriesId> ids,
                                             const std::optional<std::pair<int64_t, OwnerCategory>>& owner) {
  VELLUMAR_RETURN_IF_ERROR(check_not_stale());
  VELLUMAR_ASSIGN_OR_RETURN(metadata::Savepoint sp, metadata_.savepoint());
  metadata::Connection& conn = sp.connection();

  std::unordered_set<int64_t> seen;
  FileObjects removed;
  std::vector<metadata::DeletedRow> singles;
  for (const TimeSeriesId id : ids) {
    // Duplicate ids are skipped, so ids {5, 5, 7} delete two rows and the call returns 2.
    if (!seen.insert(id.value).second) continue;
    metadata::DeletedRow row;
    std::vector<uint8_t> data_hash, features_hash;
    int64_t type_code = 0;
    std::optional<std::string> resolution;
    {
      VELLUMAR_ASSIGN_OR_RETURN(auto fetch, conn.prepare_cached(kFetchRowSql));
      VELLUMAR_RETURN_IF_ERROR(fetch->bind_int64(1, id.value));
      VELLUMAR_ASSIGN_OR_RETURN(bool found, fetch->step());
      // Any unknown id fails the whole call with not_found, even after earlier ids were deleted in
      // this savepoint.
      if (!found) return TimeSeriesError::not_found();
      VELLUMAR_ASSIGN_OR_RETURN(data_hash, fetch->get_blob(0));
      VELLUMAR_ASSIGN_OR_RETURN(type_code, fetch->get_int64(1));
      VELLUMAR_ASSIGN_OR_RETURN(row.owner_id, fetch->get_int64(2));
      VELLUMAR_ASSIGN_OR_RETURN(int64_t category_code, fetch->get_int64(3));
      VELLUMAR_ASSIGN_OR_RETURN(row.name, fetch->get_text(4));
      VELLUMAR_ASSIGN_OR_RETURN(resolution, fetch->get_opt_text(5));
      VELLUMAR_ASSIGN_OR_RETURN(features_hash, fetch->get_blob(6));
      const std::optional<OwnerCategory> category = OwnerCategory::from_code(category_code);
      if (!category) return TimeSeriesError::integrity("bad owner_category code " + std::to_string(category_code));
      row.owner_category = *category;
    }
    // A matching owner id under a different category is also a mismatch.
    if (owner && (row.owner_id != owner->first || row.owner_category != owner->second)) {
      return TimeSeriesError::owner_mismatch(id.value, owner->first, owner->second.name(), row.owner_id,
                                             row.owner_category.name());
    }
    {
      // The row is deleted before its hashes, type and resolution are decoded, so a decoding
      // failure returns with the deletion uncommitted.
      VELLUMAR_ASSIGN_OR_RETURN(auto del, conn.prepare_cached(kDeleteRowSql));
      VELLUMAR_RETURN_IF_ERROR(del->bind_int64(1, id.value));
      VELLUMAR_RETURN_IF_ERROR(del->run());
    }
    VELLUMAR_ASSIGN_OR_RETURN(row.data_hash, stored_hash(data_hash, "data_hash"));
    VELLUMAR_ASSIGN_OR_RETURN(row.features_hash, stored_hash(features_hash, "features_hash"));
    const std::optional<TimeSeriesType> type = TimeSeriesType::from_code(type_code);
    if (!type) return TimeSeriesError::integrity("bad time_series_type code " + std::to_string(type_code));
    row.time_series_type = *type;
    if (resolution) {
      Result<Period> period = Period::from_iso8601(*resolution);
      if (!period.ok()) {
        return TimeSeriesError::integrity("bad period '" + *resolution + "' in catalog: " + period.error().message());
      }
      row.resolution = *period;
    }
    // Every removed row's array is passed to unreferenced as a candidate, and only what it returns
    // is released.
    removed.data.push_back(row.data_hash);
    // Only SingleTimeSeries rows can back a view, so only they go through the check below.
    if (row.time_series_type == TimeSeriesType::SingleTimeSeries) singles.push_back(std::move(row));
  }

  // After every deletion, so that a view removed in the same call no longer counts.
  std::unordered_set<ViewKey, ViewKeyHash> examined;
  for (const metadata::DeletedRow& row : singles) {
    // Removed singles with an identical DeletedRow need the check only once.
    if (!examined.insert(ViewKey{row}).second) continue;
    VELLUMAR_RETURN_IF_ERROR(check_view_still_backed(metadata_, row));
  }

  VELLUMAR_ASSIGN_OR_RETURN(FileObjects freed, unreferenced(metadata_, removed));
  // The commit comes before release_freed, so a failed commit releases nothing from the array
  // file.
  VELLUMAR_RETURN_IF_ERROR(sp.commit());
  release_freed(std::move(freed));
  return static_cast<uint64_t>(seen.size());
}

Result<uint64_t> Engine::remove_by_filter(const ListFilter& filter) {
  // This route refuses a read-only store before listing anything.
  if (read_only_) return TimeSeriesError::read_only_store();
  VELLUMAR_ASSIGN_OR_RETURN(std::vector<TimeSeriesMetadata> rows,
                            metadata_.list(metadata::MetadataFilter::from(filter), nullptr));
  // When nothing matches, the call returns 0 without opening a savepoint.
  if (rows.empty()) return uint64_t{0};
  std::vector<TimeSeriesId> ids;
  ids.reserve(rows.size());
  for (const TimeSeriesMetadata& row : rows) ids.push_back(*row.id);
  // Going through remove_by_ids gives a filtered removal the same logging, owner-free checks and
  // view checks as a removal by id.
  return remove_by_ids(ids);
}

// When owner is given, clears that owner's rows; otherwise it clears every row and every feature
// set. It returns the number of well-formed data hashes collected before the delete.
Result<uint64_t> Engine::clear_time_series(const std::optional<std::pair<int64_t, OwnerCategory>>& owner) {
  // Shared feature-set caches are dropped first, since feature_sets may be emptied below.
  invalidate_shared_sets();
  VELLUMAR_RETURN_IF_ERROR(check_not_stale());
  FileObjects freed;
  uint64_t cleared = 0;
  FileObjects removed;
  {
    // The savepoint lives only inside this block, so it is committed or gone before the time-axis
    // work below.
    VELLUMAR_ASSIGN_OR_RETURN(metadata::Savepoint sp, metadata_.savepoint());
    const metadata::DataHashScope scope =
        owner ? metadata::DataHashScope::of_owner(owner->first, owner->second) : metadata::DataHashScope::all();
    // The data hashes are collected before the delete, while the rows still name them.
    VELLUMAR_ASSIGN_OR_RETURN(auto stored, metadata::collect_data_hashes(metadata_, scope));
    if (owner) {
      // The owner's time axes, each freed below when no other row stands on it: looked up one by
      // one, so that clearing owner after owner never reads the whole catalogue.
      VELLUMAR_ASSIGN_OR_RETURN(removed.axes, metadata::owner_timestamps_hashes(metadata_, owner->first, owner->second));
      const metadata::SqlValue params[] = {owner->first, owner->second.code()};
      VELLUMAR_RETURN_IF_ERROR(
          sp.connection().execute("DELETE FROM time_series_associations WHERE owner_id = ?1 AND owner_category = ?2",
                                  params));
    } else {
      // Clearing the whole store also empties feature_sets, which no remaining row can still use.
      VELLUMAR_RETURN_IF_ERROR(sp.connection().execute("DELETE FROM time_series_associations"));
      VELLUMAR_RETURN_IF_ERROR(sp.connection().execute("DELETE FROM feature_sets"));
    }
    for (const std::vector<uint8_t>& bytes : stored) {
      if (bytes.size() != ContentHash::kSize) continue;  // neither freed nor counted
      ContentHash h;
      std::copy(bytes.begin(), bytes.end(), h.bytes.begin());
      removed.data.push_back(h);
    }
    // The count comes from the collected hashes, so a malformed stored hash lowers it.
    cleared = removed.data.size();
    VELLUMAR_ASSIGN_OR_RETURN(freed, unreferenced(metadata_, removed));
    VELLUMAR_RETURN_IF_ERROR(sp.commit());
  }

  if (!owner) {
    // Every row is gone: every time axis the file holds is free.
    Result<std::vector<ContentHash>> axes = orphaned_timestamp_vectors();
    // A failure to list orphaned axes does not fail the call, because the catalogue is already
    // committed; it is logged as a warning instead.
    if (axes.ok()) {
      freed.axes = std::move(*axes);
    } else {
      VELLUMAR_EVENT(log::Level::Warn, kLogTarget, "cleared time series; time axes left for compaction",
                     {"error", axes.error().message()});
    }
  }
  // The catalogue change stays committed; what it freed is left for compaction.
  VELLUMAR_RETURN_IF_ERROR(check_not_stale());
  release_freed(std::move(freed));
  return cleared;
}

// Counts the rows that name an array, returned as (SingleTimeSeries,
// DeterministicSingleTimeSeries). Rows of other types are ignored, and an unreferenced hash gives
// {0, 0}; three singles and one view give {3, 1}.
Result<std::pair<uint64_t, uint64_t>> Engine::count_array_references(const ContentHash& hash) const {
  // Preparing is working state of the connection, not a change a read makes.
  metadata::Connection& conn = const_cast<metadata::MetadataStore&>(metadata_).connection();
  // A plain prepare is used here, so the statement is not kept in the connection's cache.
  VELLUMAR_ASSIGN_OR_RETURN(metadata::Statement st,
                            conn.prepare("SELECT time_series_type, COUNT(*) FROM time_series_associations "
                                         "WHERE data_hash = ?1 GROUP BY time_series_type"));
  VELLUMAR_RETURN_IF_ERROR(st.bind_blob(1, std::span<const uint8_t>(hash.bytes)));
  std::pair<uint64_t, uint64_t> counts{0, 0};
  for (;;) {
    VELLUMAR_ASSIGN_OR_RETURN(bool row, st.step());
    if (!row) break;
    VELLUMAR_ASSIGN_OR_RETURN(int64_t code, st.get_int64(0));
    VELLUMAR_ASSIGN_OR_RETURN(int64_t n, st.get_int64(1));
    if (code == TimeSeriesType(TimeSeriesType::SingleTimeSeries).code()) counts.first = static_cast<uint64_t>(n);
    if (code == TimeSeriesType(TimeSeriesType::DeterministicSingleTimeSeries).code()) {
      counts.second = static_cast<uint64_t>(n);
    }
  }
  return counts;
}

}  // namespace vellumar::store
