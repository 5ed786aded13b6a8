// Deriving DeterministicSingleTimeSeries views from the stored single series: catalogue rows
// only, each view naming its source's array and grid.
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "metadata/filter.h"
#include "metadata/listing.h"
#include "store/engine.h"

namespace vellumar::store {

namespace {

// The query lists each distinct (resolution, initial_timestamp, length) among SingleTimeSeries
// rows. A NULL ?2 or ?3 disables that filter. Ordering by resolution keeps rows of one resolution
// adjacent, which the duplicate check in static_grids relies on.
constexpr const char* kStaticGridsSql =
    "SELECT DISTINCT resolution, initial_timestamp, length\n"
    "             FROM time_series_associations\n"
    "             WHERE time_series_type = ?1 AND (?2 IS NULL OR resolution = ?2)\n"
    "               AND (?3 IS NULL OR owner_category = ?3)\n"
    "             ORDER BY resolution";

std::string period_text(const std::optional<Period>& p) { return p ? p->to_iso8601() : std::string(); }

// An association identity as one text, for hashing: owner, category, name, resolution,
// interval and features hash, each field length-prefixed.
std::string identity_key(int64_t owner_id, OwnerCategory category, const std::string& name,
                         const std::optional<Period>& resolution, const std::optional<Period>& interval,
                         const ContentHash& features) {
  // Owner and category are joined by '/', and each text part is length-prefixed so different
  // splits stay distinct. For example, name "ab" with resolution "c" gives "2:ab1:c", while name
  // "a" with "bc" gives "1:a2:bc". The raw hash bytes come last, so they need no prefix.
  std::string key = std::to_string(owner_id) + '/' + std::to_string(category.code()) + '/';
  for (const std::string& part : {name, period_text(resolution), period_text(interval)}) {
    key += std::to_string(part.size()) + ':' + part;
  }
  key.append(features.bytes.begin(), features.bytes.end());
  return key;
}

}  // namespace

// Yields one grid per resolution. Two SingleTimeSeries at the same resolution with different start
// or length are an integrity error, since the derived views need one grid per resolution.
Result<std::vector<StaticConsistency>> Engine::static_grids(const std::optional<Period>& resolution,
                                                            std::optional<OwnerCategory> owner_category) const {
  // Preparing is working state of the connection, not a change a read makes.
  metadata::Connection& conn = const_cast<metadata::MetadataStore&>(metadata_).connection();
  VELLUMAR_ASSIGN_OR_RETURN(auto st, conn.prepare_cached(kStaticGridsSql));
  // Positions match ?1..?3. A default SqlValue binds NULL, which turns the matching filter off.
  const metadata::SqlValue params[] = {
      TimeSeriesType(TimeSeriesType::SingleTimeSeries).code(),
      resolution ? metadata::SqlValue(resolution->to_iso8601()) : metadata::SqlValue(),
      owner_category ? metadata::SqlValue(owner_category->code()) : metadata::SqlValue()};
  VELLUMAR_RETURN_IF_ERROR(st->bind_all(params));
  std::vector<StaticConsistency> grids;
  for (;;) {
    VELLUMAR_ASSIGN_OR_RETURN(bool row, st->step());
    if (!row) break;
    VELLUMAR_ASSIGN_OR_RETURN(std::string resolution_text, st->get_text(0));
    VELLUMAR_ASSIGN_OR_RETURN(std::string start_text, st->get_text(1));
    VELLUMAR_ASSIGN_OR_RETURN(int64_t length, st->get_int64(2));
    VELLUMAR_ASSIGN_OR_RETURN(const Period period, metadata::stored_period("resolution", resolution_text));
    TextResult<Instant> start = timestamps::parse_rfc3339(start_text);
    if (!start.ok()) return TimeSeriesError::integrity("bad initial_timestamp: " + start.error());
    StaticConsistency grid{period, *start, static_cast<uint64_t>(length)};
    // This compares only with the previous row, which is enough because the query's ordering puts
    // equal resolutions next to each other.
    if (!grids.empty() && grids.back().resolution == grid.resolution) {
      const StaticConsistency& kept = grids.back();
      return TimeSeriesError::integrity(
          "SingleTimeSeries at resolution " + grid.resolution.to_iso8601() +
          " have more than one (initial_timestamp, length) pair: (" + kept.initial_timestamp.display() + ", " +
          std::to_string(kept.length) + ") vs (" + grid.initial_timestamp.display() + ", " +
          std::to_string(grid.length) + ")");
    }
    grids.push_back(grid);
  }
  return grids;
}

// Checks grid consistency, derives a plan, then builds one view row per source not yet viewed.
// Every row is collected before any write, so an error on any source writes nothing. Returns how
// many views were written.
Result<uint64_t> Engine::transform_single_time_series(const Period& horizon, const Period& interval,
                                                      std::optional<OwnerCategory> owner_category,
                                                      const std::optional<Period>& resolution) {
  if (read_only_) return TimeSeriesError::read_only_store();
  VELLUMAR_ASSIGN_OR_RETURN(std::vector<StaticConsistency> grids, static_grids(resolution, owner_category));
  VELLUMAR_ASSIGN_OR_RETURN(std::optional<TransformPlan> plan, TransformPlan::derive(grids, horizon, interval));
  // If there is no plan, there is nothing to derive: this returns 0 without listing sources.
  if (!plan) return uint64_t{0};

  metadata::MetadataFilter scope;
  scope.time_series_type = metadata::TypeFilter{TimeSeriesType::SingleTimeSeries, metadata::TypeMode::Exact};
  scope.owner_category = owner_category;
  scope.resolution = resolution;
  VELLUMAR_ASSIGN_OR_RETURN(std::vector<TimeSeriesMetadata> sources, metadata_.list(scope, nullptr));

  std::unordered_map<std::string, std::optional<Period>> views;
  {
    // Maps the identity of each existing DeterministicSingleTimeSeries view to its horizon. This
    // lets a source be matched to its view at the interval the plan would give it.
    VELLUMAR_ASSIGN_OR_RETURN(auto existing, metadata_.list_identities(TimeSeriesType::DeterministicSingleTimeSeries));
    for (auto& [id, view_horizon] : existing) {
      views.emplace(identity_key(id.owner_id, id.owner_category, id.name, id.resolution, id.interval,
                                 id.features_hash),
                    view_horizon);
    }
  }
  std::unordered_set<metadata::SeriesFamily> families;
  {
    VELLUMAR_ASSIGN_OR_RETURN(auto forecasts, metadata_.list_identities(TimeSeriesType::Deterministic));
    // A family leaves out the interval, so a Deterministic forecast at any interval blocks the
    // derivation.
    for (const auto& entry : forecasts) families.insert(metadata::SeriesFamily::of(entry.first));
  }

  std::vector<TimeSeriesMetadata> rows;
  for (TimeSeriesMetadata& source : sources) {
    const ContentHash features = features_hash(source.features);
    // Deriving a view is refused when a Deterministic forecast of the same series already exists,
    // because the two cannot coexist.
    if (families.count(metadata::SeriesFamily{source.owner_id, source.owner_category, source.name, source.resolution,
                                              features})) {
      return TimeSeriesError::invalid_parameter("cannot derive DeterministicSingleTimeSeries for '" + source.name +
                                                "': a Deterministic forecast of the same series already exists; "
                                                "they are mutually exclusive");
    }
    if (!source.resolution) return TimeSeriesError::integrity("transform_single_time_series missing resolution");
    VELLUMAR_ASSIGN_OR_RETURN(GridPlan grid, plan->for_resolution(*source.resolution));
    auto found = views.find(identity_key(source.owner_id, source.owner_category, source.name, source.resolution,
                                         grid.interval, features));
    if (found != views.end()) {
      // A view that already has the requested horizon is skipped. Repeating the same transform
      // therefore adds nothing and returns 0.
      if (found->second == horizon) continue;
      return TimeSeriesError::invalid_parameter(
          "cannot derive DeterministicSingleTimeSeries for '" + source.name + "' at interval " +
          grid.interval.to_iso8601() + ": a view with horizon " +
          (found->second ? found->second->to_iso8601() : std::string("-")) + " already exists (requested " +
          horizon.to_iso8601() + "); remove it first or transform at a different interval");
    }
    // The source row is moved into the view; sources is not read again. The view keeps the
    // source's other fields and takes the new type, horizon, interval and window count. Clearing
    // id lets the insert assign a fresh one.
    TimeSeriesMetadata view = std::move(source);
    view.time_series_type = TimeSeriesType::DeterministicSingleTimeSeries;
    view.horizon = horizon;
    view.interval = grid.interval;
    view.count = grid.count;
    view.id.reset();
    rows.push_back(std::move(view));
  }
  VELLUMAR_RETURN_IF_ERROR(write_catalog(rows));
  // Only newly written views are counted; skipped existing views are not included.
  return static_cast<uint64_t>(rows.size());
}

// Inserts all rows under one savepoint and commits only after every insert succeeds; an early
// return skips the commit. The cache is shared across the batch. Ids come back in row order.
Result<std::vector<TimeSeriesId>> Engine::write_catalog(const std::vector<TimeSeriesMetadata>& rows) {
  // Writing is refused first if the connection is stale.
  VELLUMAR_RETURN_IF_ERROR(check_not_stale());
  VELLUMAR_ASSIGN_OR_RETURN(metadata::Savepoint sp, metadata_.savepoint());
  metadata::SharedSetCache cache;
  std::vector<TimeSeriesId> ids;
  ids.reserve(rows.size());
  for (const TimeSeriesMetadata& row : rows) {
    VELLUMAR_ASSIGN_OR_RETURN(TimeSeriesId id, metadata_.insert_batched(row, cache));
    ids.push_back(id);
  }
  VELLUMAR_RETURN_IF_ERROR(sp.commit());
  return ids;
}

}  // namespace vellumar::store
