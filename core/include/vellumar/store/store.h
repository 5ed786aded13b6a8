// Store: the handle on one open store, either a pair of files (an HDF5 array file and its
// SQLite catalogue beside it) or a store held wholly in memory. It is the public face of the
// engine: every fallible member first runs the entry checks (a handle that was moved from is
// closed; a handle whose array file could not be reopened is unusable), then forwards to the
// engine behind it (core/src/store/engine.h), which holds the state and does the work.
//
// Thread use: one thread at a time per handle. The process-wide state (the registry of open
// paths, the stamp counter) is safe to use from several threads.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "vellumar/error.h"
#include "vellumar/hash.h"
#include "vellumar/metadata/associations.h"
#include "vellumar/metadata/period_column.h"
#include "vellumar/reader/forecast_reader.h"
#include "vellumar/reader/static_reader.h"
#include "vellumar/storage/storage.h"
#include "vellumar/store/add_request.h"
#include "vellumar/store/compact_stats.h"
#include "vellumar/store/list_filter.h"
#include "vellumar/store/read_window.h"
#include "vellumar/store/static_consistency.h"
#include "vellumar/store/summary.h"
#include "vellumar/types/array.h"
#include "vellumar/types/element_type.h"
#include "vellumar/types/id.h"
#include "vellumar/types/metadata.h"
#include "vellumar/types/period.h"
#include "vellumar/types/time_series.h"
#include "vellumar/types/time_series_type.h"

namespace vellumar::store {

// Where a store's catalogue lives.
enum class CatalogMode : uint8_t {
  // The SQLite file <path>.sqlite; every commit is durable there.
  Attached = 0,
  // An in-memory SQLite database (loaded from <path>.sqlite when an existing store is opened),
  // reaching disk only when the store is saved.
  Memory = 1,
};

// The stale-transaction message shared by every writing operation.
inline constexpr const char* kStaleTransactionMessage =
    "the open transaction was rolled back by SQLite after a failed statement, so nothing it did remains; "
    "call rollback_transaction to discard it before writing again";

// One level of a transaction, by the number its handle gave it as it began: the handle gives no
// other level the same number, before or after, whatever its depth (a level ended by hand and
// another begun at the same depth included). 0 is no level.
struct TransactionLevel {
  uint64_t number = 0;
};

// Rows a close left where no open reads them: the handle's catalogue moved while it held it,
// and the close could neither fold the catalogue's log into it nor put the log beside it as its
// -wal (where the catalogue's next open reads the rows, as after a crash). The rows committed
// since the log's last fold are in that log until it is put beside the catalogue.
struct StrandedLog {
  // Where the log is now; none when it could not be found.
  std::optional<std::filesystem::path> log;
  // Where the catalogue is now; none when it has no name left.
  std::optional<std::filesystem::path> catalog;
  // Why the fold failed.
  std::string error;
};

class Engine;

class Store {
 public:
  Store(Store&&) noexcept;
  Store& operator=(Store&&) noexcept;
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;
  // Flushes nothing: SQLite discards an open transaction, pending buffered arrays are lost, and
  // the path leaves the registry.
  ~Store();
  // Closes the handle as dropping it does, and says where rows its close left that no open reads
  // (see StrandedLog); nothing when it left none. The handle is closed afterwards, as one moved
  // from; closing it again does nothing.
  std::optional<StrandedLog> close() noexcept;

  // -- Handle -----------------------------------------------------------------------------------

  // The entry checks every fallible member runs first: InvalidParameter "store is closed" for a
  // handle that was moved from; after the array file was replaced but could not be reopened, the
  // error naming the failed reopen (the handle then refuses everything but being dropped).
  Status check_usable() const;

  // The accessors below answer on an unusable handle too; on a closed one they answer as for a
  // read-only, attached store without a path, transaction or budget.
  bool read_only() const;
  CatalogMode catalog() const;
  // The array file's path as the open resolved it (absolute, its folder's symbolic links
  // resolved, its name as given); nothing for an in-memory store.
  const std::optional<std::filesystem::path>& path() const;
  bool in_transaction() const;
  storage::Compression compression() const;
  uint64_t write_buffer_bytes() const;
  // Replaces the write buffer's byte budget and writes pending blocks until the buffer is within
  // it. 0 is refused ("write_buffer_bytes must be greater than zero") and keeps the old budget.
  Status set_write_buffer_bytes(uint64_t bytes);

  // -- Opening and creating ---------------------------------------------------------------------

  // A new store. In memory (`in_memory`, no path, CatalogMode::Memory only) or a new pair of
  // files at `path`, refused with StoreExists when the array file or its catalogue exists.
  // A deflate level above 9 is refused unless compression is none. A failed create leaves no
  // file behind.
  static Result<Store> create_with_catalog(const std::optional<std::filesystem::path>& path, bool in_memory,
                                           storage::Compression compression, CatalogMode catalog);
  // A new pair of files at `path` in place of whatever store is there. The new pair is built
  // beside the target and moved into place only once complete; any failure leaves the old
  // store whole and openable.
  static Result<Store> create_replacing(const std::filesystem::path& path, storage::Compression compression,
                                        CatalogMode catalog);
  // An existing pair of files; the two halves must carry the same generation stamp, or neither
  // one. Never creates a file.
  static Result<Store> open_with_catalog(const std::filesystem::path& path, bool read_only, CatalogMode catalog);
  // An array file whose catalogue is missing, given a new, empty catalogue carrying the array
  // file's stamp. Always writable. Refused (MismatchedArtifact, naming it) while the catalogue
  // that a save cut between its renames kept for this array file is beside it: a writable open
  // finishes that save.
  static Result<Store> open_without_catalog(const std::filesystem::path& path, CatalogMode catalog);
  // Copies the store at `src` (never opened for writing) to `dest`, which must not exist, and
  // opens the copy writable. A failure leaves nothing at `dest`.
  static Result<Store> open_copy(const std::filesystem::path& src, const std::filesystem::path& dest,
                                 CatalogMode catalog);

  // -- Transactions -----------------------------------------------------------------------------

  Status begin_transaction();
  Status commit_transaction();
  Status rollback_transaction();
  // Begins a level and says which, for a caller that ends that level and no other.
  Result<TransactionLevel> begin_transaction_level();
  // Commits or rolls back exactly `level`. Levels begun inside it and still open are rolled
  // back (and a commit then refused, its level rolled back too). When the whole transaction was
  // rolled back under it, the level ends holding nothing (the outermost one settles the
  // transaction) and a commit is refused. InvalidParameter when the level was already ended.
  // A level begun by begin_transaction_level that the end of an enclosing level ended belongs
  // to a caller that still runs and believes it open: until that caller ends it here (a commit
  // is then refused, saying it was rolled back by the enclosing end; a rollback succeeds) or
  // forgets it, every write and begin is refused. A commit that fails leaves no level open: the
  // level is rolled back and the commit's error returned, and where that rollback fails too (it
  // then ends the whole transaction, see rollback_transaction), its error is put in
  // `*rollback_failed` when given.
  Status end_transaction_level(TransactionLevel level, bool commit,
                               std::optional<TimeSeriesError>* rollback_failed = nullptr);
  // The caller that began `levels` is gone without ending them: those that an enclosing end
  // ended stop refusing writes. Allocates nothing.
  void forget_transaction_levels(std::span<const TransactionLevel> levels) noexcept;
  // Whether levels are open whose transaction was rolled back whole: they take no writes.
  bool transaction_ended() const;
  // Whether `level` is open: its transaction is the open one, at least that deep.
  bool transaction_level_open(TransactionLevel level) const;

  // -- Adding and reading series ----------------------------------------------------------------

  // Adds one series; its new id.
  Result<TimeSeriesId> add(AddRequest request);
  // Adds a batch in one catalogue commit; the ids in input order. All or nothing. Each new time
  // axis and array is written once; inside a transaction packed arrays wait in the write buffer.
  Result<std::vector<TimeSeriesId>> add_time_series_bulk(std::vector<AddRequest> requests);

  // One series by id, cut to `window`. NotFound for an unknown id.
  Result<TimeSeriesData> read_by_id(TimeSeriesId id, const ReadWindow& window = {}) const;
  // The same, refused with OwnerMismatch unless the row belongs to that owner.
  Result<TimeSeriesData> read_by_id_for_owner(TimeSeriesId id, int64_t owner_id, OwnerCategory category,
                                              const ReadWindow& window = {}) const;
  // Many series in the order of `ids` (repeats allowed); whole SingleTimeSeries are read in one
  // backend call. All or nothing.
  Result<std::vector<TimeSeriesData>> read_by_ids(std::span<const TimeSeriesId> ids,
                                                  const ReadWindow& window = {}) const;
  // Many series, each clipped to `range`.
  Result<std::vector<TimeSeriesData>> read_by_ids_range(std::span<const TimeSeriesId> ids, const TimeRange& range) const;
  // The catalogue rows of `ids`, in their order, without their time axes (`timestamps` is empty).
  Result<std::vector<TimeSeriesMetadata>> list_metadata_by_ids(std::span<const TimeSeriesId> ids) const;
  // One whole array by content hash, from the write buffer when pending there (dtype-checked),
  // else from the backend.
  Result<TypedArray> get_array(const ContentHash& hash, Dtype dtype) const;

  // -- Listings, counts and summaries -----------------------------------------------------------
  // Read-only; inside a transaction they see its rows.

  // The distinct names / owner types of the matching rows, ascending by bytes.
  Result<std::vector<std::string>> list_names(const ListFilter& filter) const;
  Result<std::vector<std::string>> list_owner_types(const ListFilter& filter) const;
  // The distinct owner ids of a category with at least one row, optionally of one kind family
  // and resolution, in the order SQLite yields them.
  Result<std::vector<int64_t>> list_owner_ids(OwnerCategory category, std::optional<TimeSeriesType> type,
                                              const std::optional<Period>& resolution) const;
  Result<std::vector<StaticSummaryRow>> static_summary() const;
  Result<std::vector<ForecastSummaryRow>> forecast_summary() const;
  // The timeline of the first forecast found, trying Deterministic, DeterministicSingleTimeSeries,
  // Probabilistic and Scenarios in turn.
  Result<ForecastParameters> get_forecast_parameters(const std::optional<Period>& resolution,
                                                     const std::optional<Period>& interval) const;
  Result<TimeSeriesCounts> get_time_series_counts() const;
  Result<DetailedTimeSeriesCounts> time_series_counts_detailed() const;
  // Distinct array hashes over all rows.
  Result<uint64_t> num_distinct_arrays() const;
  Result<bool> association_exists(TimeSeriesId id) const;
  // Rows per series kind, in kind order, kinds without rows left out.
  Result<std::vector<std::pair<TimeSeriesType, int64_t>>> counts_by_type() const;
  // The distinct periods of one column over the rows, optionally of one kind.
  Result<std::vector<Period>> distinct_periods(metadata::PeriodColumn column, std::optional<TimeSeriesType> type) const;
  // The rows `filter` selects, without their time axes.
  Result<std::vector<TimeSeriesMetadata>> list_metadata(const ListFilter& filter) const;
  // Whether `filter` selects any row.
  Result<bool> has_any(const ListFilter& filter) const;
  // One row with its time axis; nothing for an unknown id.
  Result<std::optional<TimeSeriesMetadata>> get_metadata_by_id(TimeSeriesId id) const;
  // The element type the rows record for an array; NotFound when no row names it.
  Result<ElementType> element_type_for_hash(const ContentHash& hash) const;
  // No series row, no association of either kind and no store attribute.
  Result<bool> is_empty() const;

  // -- Store attributes: free-form texts about the store, keyed by text -------------------------
  // Keys starting "vellumar." are reserved for the store itself.

  Result<std::optional<std::string>> get_store_attribute(const std::string& key) const;
  Status set_store_attribute(const std::string& key, const std::string& value);
  // Whether the key held a value.
  Result<bool> remove_store_attribute(const std::string& key);
  Result<std::map<std::string, std::string>> list_store_attributes() const;

  // -- Associations -----------------------------------------------------------------------------
  // Writes are all or nothing; reads of a table the catalogue lacks (an older file opened
  // read-only) answer as for an empty table.

  Result<int64_t> add_supplemental_attribute_association(const metadata::SupplementalAttributeAssociation& a);
  Result<std::vector<int64_t>> add_supplemental_attribute_associations(
      std::span<const metadata::SupplementalAttributeAssociation> list);
  Result<bool> has_supplemental_attribute_association(const metadata::ParentChildFilter& filter) const;
  Result<std::vector<metadata::SupplementalAttributeAssociation>> list_supplemental_attribute_associations(
      const metadata::ParentChildFilter& filter) const;
  Result<int64_t> count_supplemental_attribute_associations(const metadata::ParentChildFilter& filter) const;
  Result<int64_t> count_supplemental_attributes(const metadata::ParentChildFilter& filter) const;
  Result<int64_t> count_components_with_attributes(const metadata::ParentChildFilter& filter) const;
  Result<std::vector<int64_t>> list_supplemental_attribute_ids(const metadata::ParentChildFilter& filter) const;
  Result<std::vector<int64_t>> list_components_with_attributes(const metadata::ParentChildFilter& filter) const;
  Result<uint64_t> remove_supplemental_attribute_associations(const metadata::ParentChildFilter& filter);
  Result<uint64_t> replace_supplemental_attribute_component_id(int64_t old_id, int64_t new_id);
  Result<std::vector<metadata::SupplementalAttributeSummaryRow>> supplemental_attribute_summary() const;
  Result<std::vector<std::pair<std::string, int64_t>>> supplemental_attribute_counts_by_type() const;
  Result<int64_t> add_parent_child_association(const metadata::ParentChildAssociation& a);
  Result<std::vector<int64_t>> add_parent_child_associations(std::span<const metadata::ParentChildAssociation> list);
  Result<bool> has_parent_child_association(const metadata::ParentChildFilter& filter) const;
  Result<std::vector<metadata::ParentChildAssociation>> list_parent_child_associations(
      const metadata::ParentChildFilter& filter) const;
  Result<int64_t> count_parent_child_associations(const metadata::ParentChildFilter& filter) const;
  Result<std::vector<int64_t>> list_parents(const metadata::ParentChildFilter& filter) const;
  Result<std::vector<int64_t>> list_children(const metadata::ParentChildFilter& filter) const;
  Result<uint64_t> remove_parent_child_associations(const metadata::ParentChildFilter& filter);
  Result<uint64_t> replace_parent_child_component_id(int64_t old_id, int64_t new_id);

  // -- Integrity --------------------------------------------------------------------------------

  // Re-reads every array and time axis the catalogue references and returns one text per
  // problem found; empty means sound.
  Result<std::vector<std::string>> verify_integrity() const;

  // -- Readers ----------------------------------------------------------------------------------

  Result<reader::StaticReader> build_static_reader_over(ListFilter filter, const ReadWindow& window) const;
  // Fills every group of `reader` at `when`. On failure every group is marked not filled.
  Status static_read(reader::StaticReader& reader, Instant when) const;
  Result<reader::ForecastReader> build_forecast_reader(const ListFilter& filter) const;
  // Fills every slot of `reader` with the window issued at `when`. On failure every slot is
  // marked not filled.
  Status forecast_read(reader::ForecastReader& reader, Instant when) const;

  // -- Removing series --------------------------------------------------------------------------
  // All or nothing: the rows of one call go under one savepoint. An array no remaining row names
  // is deleted after the commit (inside a transaction, at the outermost commit); time axes stay
  // for compaction.

  // The number of rows removed.
  Result<uint64_t> remove_by_ids(std::span<const TimeSeriesId> ids);
  // The same, refused with OwnerMismatch for a row of another owner.
  Result<uint64_t> remove_by_ids_for_owner(std::span<const TimeSeriesId> ids, int64_t owner_id,
                                           OwnerCategory category);
  Result<uint64_t> remove_by_filter(const ListFilter& filter);
  // Every row of one owner, or of the whole store; also sweeps the time axes left unused.
  Result<uint64_t> clear_time_series(const std::optional<std::pair<int64_t, OwnerCategory>>& owner);
  // The rows naming one array: (SingleTimeSeries rows, DeterministicSingleTimeSeries rows).
  Result<std::pair<uint64_t, uint64_t>> count_array_references(const ContentHash& hash) const;

  // -- Copying and re-owning: catalogue only, the rows keep their arrays ------------------------

  // A second row for the series `src` under another owner (and name); its new id.
  Result<TimeSeriesId> copy_time_series(TimeSeriesId src, int64_t dst_owner_id, const std::string& dst_owner_type,
                                        const std::optional<std::string>& new_name);
  // Moves every series of one owner to another owner id; the number of rows moved.
  Result<uint64_t> replace_owner(int64_t old_owner_id, int64_t new_owner_id, OwnerCategory category);

  // -- Forecast views ---------------------------------------------------------------------------

  // Gives every SingleTimeSeries in scope a DeterministicSingleTimeSeries row over its own
  // array; the number of views added.
  Result<uint64_t> transform_single_time_series(const Period& horizon, const Period& interval,
                                                std::optional<OwnerCategory> owner_category,
                                                const std::optional<Period>& resolution);
  // The grid of the single series of each resolution in scope, ascending by resolution text;
  // IntegrityError when one resolution has two.
  Result<std::vector<StaticConsistency>> static_grids(const std::optional<Period>& resolution,
                                                      std::optional<OwnerCategory> owner_category) const;

  // -- Importing rows whose arrays and time axes the store already holds, all or none -----------
  // Rows may carry their own ids above the catalogue's high-water mark.
  Result<uint64_t> import_association_rows(std::vector<TimeSeriesMetadata> rows);

  // -- Saving: files are built under temporary names and renamed into place ---------------------

  // Writes pending arrays and the catalogue's log into the store's own files.
  Status flush();
  // A complete new pair of files at `dest` (the store's own path included), under a new stamp.
  Status persist_to(const std::filesystem::path& dest);
  // Writes a catalogue held in memory to the store's own <path>.sqlite.
  Status persist_catalog();
  // A lone, stamped array file at `dest` holding every live array.
  Status persist_arrays_to(const std::filesystem::path& dest);

  // -- Compaction -------------------------------------------------------------------------------

  // Sweeps unused feature sets and time axes and rewrites the array file from the live rows
  // under the same stamp.
  Result<CompactStats> compact();
  // The time axes the backend holds and no row names, ascending by bytes.
  Result<std::vector<ContentHash>> orphaned_timestamp_vectors() const;

 private:
  friend struct EngineAccess;  // core/src/store/engine.h: the engine's sources and the tests
  explicit Store(std::unique_ptr<Engine> engine);

  std::unique_ptr<Engine> engine_;
};

}  // namespace vellumar::store
