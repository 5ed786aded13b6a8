// Engine: the state of one open store and every operation on it, behind the public Store
// handle (vellumar/store/store.h), which checks each call and forwards it here. It owns the
// catalogue connection, the array backend, the write buffer of an open transaction and the
// transaction state. Its methods assume the handle's entry checks passed: the engine's own
// operations, the readers, the interchange and the tests call them directly.
//
// Thread use: one thread at a time per engine. The process-wide state (the registry of open
// paths, the stamp counter) is safe to use from several threads.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <vector>
#include <utility>
#include <string>
#include <span>
#include <map>

#include "metadata/metadata_store.h"
#include "metadata/queries.h"
#include "storage/hdf5/held_file.h"
#include "storage/write_buffer.h"
#include "store/reads/grid_plan.h"
#include "store/files/open_guard.h"
#include "store/files/side_files.h"
#include "store/writes/open_txn.h"
#include "vellumar/error.h"
#include "vellumar/reader/forecast_reader.h"
#include "vellumar/reader/static_reader.h"
#include "vellumar/storage/storage.h"
#include "vellumar/store/add_request.h"
#include "vellumar/store/compact_stats.h"
#include "vellumar/store/list_filter.h"
#include "vellumar/store/read_window.h"
#include "vellumar/store/store.h"
#include "vellumar/store/summary.h"

namespace vellumar::store {

class Engine {
 public:
  Engine(Engine&&) noexcept = default;
  Engine& operator=(Engine&&) noexcept = default;
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;
  // Flushes nothing: SQLite discards an open transaction, pending buffered arrays are lost, and
  // the path leaves the registry. A handle that read its catalogue file through a read-only
  // connection (a read-only open, a catalogue kept in memory) removes the side files that
  // connection left, as the last writable connection's close does (remove_idle_catalog_side_files).
  // Once its files are closed, the descriptors kept for looks at files this process no longer
  // holds locked go (let_go_of_lock_looks).
  // Runs close() unless it ran.
  ~Engine();
  // The close of the handle's files that its drop makes, run once: what the close left where no
  // open reads it (see StrandedLog). The files the catalogue connection holds are closed when
  // the engine is dropped, unless the close closed them.
  std::optional<StrandedLog> close() noexcept;

  // The members that share a name with one of Store's are its operations, documented in
  // vellumar/store/store.h; here they assume the handle's entry checks passed. The rest are the
  // engine's own, documented below.

  // -- Handle (engine.cc) --------------------------------------------------------------------

  // Assembles an engine with no transaction open and an empty write buffer with the default
  // budget (128 MiB). Cannot fail. A file store (one with a guard) keeps the path its guard
  // resolved when it was taken (OpenGuard::take_path), not `path` as spelled: every later check,
  // reopen and save of its files goes by it, whatever the working directory becomes.
  static Engine from_parts(std::unique_ptr<storage::StorageBackend> backend, metadata::MetadataStore metadata,
                           bool read_only, std::optional<std::filesystem::path> path, CatalogMode catalog,
                           std::optional<OpenGuard> guard);

  bool read_only() const { return read_only_; }
  CatalogMode catalog() const { return catalog_; }
  const std::optional<std::filesystem::path>& path() const { return path_; }
  bool in_transaction() const { return txn_.open(); }
  storage::Compression compression() const { return backend_->compression(); }
  uint64_t write_buffer_bytes() const { return write_buffer_.budget(); }
  Status set_write_buffer_bytes(uint64_t bytes);

  // The parts, for the engine's own operations and the readers.
  metadata::MetadataStore& metadata() { return metadata_; }
  const metadata::MetadataStore& metadata() const { return metadata_; }
  storage::StorageBackend& backend() { return *backend_; }
  const storage::StorageBackend& backend() const { return *backend_; }
  storage::WriteBuffer& write_buffer() { return write_buffer_; }
  const storage::WriteBuffer& write_buffer() const { return write_buffer_; }
  OpenTxn& txn() { return txn_; }
  const OpenTxn& txn() const { return txn_; }

  // -- Opening and creating (create.cc, open.cc, copy.cc) --------------------------------------

  // The calls that make files give the store on the heap, made while a failure still takes back
  // what the call made: the public handle's own room, so that running out of memory for it is a
  // failure like any other, never one that comes after the files changed.
  static Result<std::unique_ptr<Engine>> create_with_catalog(const std::optional<std::filesystem::path>& path,
                                                             bool in_memory, storage::Compression compression,
                                                             CatalogMode catalog);
  static Result<std::unique_ptr<Engine>> create_replacing(const std::filesystem::path& path,
                                                          storage::Compression compression, CatalogMode catalog);
  static Result<Engine> open_with_catalog(const std::filesystem::path& path, bool read_only, CatalogMode catalog);
  static Result<std::unique_ptr<Engine>> open_without_catalog(const std::filesystem::path& path, CatalogMode catalog);
  static Result<std::unique_ptr<Engine>> open_copy(const std::filesystem::path& src, const std::filesystem::path& dest,
                                                   CatalogMode catalog);
  // Opens the array file at `path` with the handle's read-only flag and swaps it in for the
  // current backend; on failure the current backend stays. The file there must be `expected`
  // (the file the handle holds, or the one it renamed onto the path), else the open is refused
  // before it touches that file; without it (none known) whatever file is there is opened.
  Status reopen_backend(const std::filesystem::path& path, std::optional<storage::hdf5::HeldFile> expected);

  // -- Transactions (transaction.cc) ------------------------------------------------------------

  Status begin_transaction();
  Result<TransactionLevel> begin_transaction_level();
  // A failed outermost commit leaves the transaction open and whole, to be committed again, or,
  // when the facts after its last statement show it could not be kept whole (SQLite rolled it
  // back, the array file lost some of its writes), rolls it back and says so. A failure that
  // leaves the innermost level open and whole says so, and how to end it.
  Status commit_transaction();
  // commit_transaction without that last sentence: the level left open is the caller's to end.
  Status commit_innermost();
  // A level that cannot be undone alone ends the whole transaction; the enclosing levels stay
  // open, holding nothing and refusing every write, until the outermost is rolled back.
  Status rollback_transaction();
  // A level's end that ends held levels inside it (blocks entered after it and not left yet)
  // notes them in ended_under_ until their holders end them. A commit that fails with the level
  // still open rolls the level back and returns the commit's error; the rollback's own error,
  // when it fails too, goes to `*rollback_failed` (when given).
  Status end_transaction_level(TransactionLevel level, bool commit,
                               std::optional<TimeSeriesError>* rollback_failed = nullptr);
  // The holder of `levels` is gone without ending them: those the end of an enclosing level
  // ended stop refusing writes. Allocates nothing.
  void forget_transaction_levels(std::span<const TransactionLevel> levels) noexcept;
  bool transaction_ended();
  bool transaction_level_open(TransactionLevel level) const { return open_depth(level) > 0; }
  // The depth of `level` while it is open (1 for the outermost), else 0.
  size_t open_depth(TransactionLevel level) const;

  // The state of the open transaction, read from the facts now: SQLite's autocommit flag and
  // write transaction, the array backend's rollback count, the write buffer. Every decision on
  // a transaction after a failure asks it.
  TxnState transaction_state();
  // Whether the write buffer or the backend, asked now, holds everything the transaction wrote.
  Result<bool> holds_transaction_writes();
  // Ends every level: the catalogue's transaction by a plain ROLLBACK (owed when it fails),
  // the transaction's writes unwound. `level_failed`: the error that kept a level from being
  // rolled back alone, for the log. `keep_levels` of the levels stay open, holding nothing (so
  // that the transaction is stale). The rollback-owed error when the ROLLBACK failed.
  // Allocates nothing to keep the levels.
  Status discard_transaction(const std::optional<TimeSeriesError>& level_failed, size_t keep_levels = 0);
  // The failed outermost commit's answer (see commit_transaction).
  Status settle_failed_commit(TimeSeriesError failure);

  // The check every writing operation (and begin, compaction) makes first: that of
  // check_transaction_usable, then InvalidParameter while a held level that the end of an
  // enclosing level ended has not been ended by its holder (see ended_under_).
  Status check_not_stale();
  // The check of the commit: a catalogue connection left inside a transaction by a failed
  // rollback is rolled back now, or the write is refused; InvalidParameter
  // kStaleTransactionMessage when a transaction is open but its savepoints are gone (SQLite
  // rolled it back, or a failed rollback ended it).
  Status check_transaction_usable();
  // Whether the array file was rolled back since the open transaction began (after a failed
  // write) and took arrays or time axes of the transaction with it; writing operations and the
  // commit then refuse until the transaction is rolled back.
  // A rollback that took nothing of the transaction is noted as such.
  bool transaction_lost_writes();
  // The outermost level's commit: writes the buffer, flushes, releases the savepoint, then
  // deletes what the transaction freed.
  Status commit_outermost();
  // Deletes objects from the write buffer or else the backend; failures are logged at WARN and
  // left for compaction. Fails in nothing, running out of memory included. Used after a failed
  // write, after a removal outside a transaction and by the outermost commit.
  void remove_writes(const FileObjects& objects);
  // Undoes writes that a rollback or a failed call discarded: drops pending arrays from the
  // buffer and deletes the rest that no catalogue row references (shared content stays). Fails
  // in nothing; what it cannot delete stays for compaction.
  void unwind_written(const FileObjects& objects);
  // Forgets which feature sets and time axes the open transaction has written.
  void invalidate_shared_sets() { txn_.shared_sets = metadata::SharedSetCache{}; }

  // -- Adding and reading series — add.cc, read.cc, materialize.cc ------------------------------

  Result<TimeSeriesId> add(AddRequest request);
  Result<std::vector<TimeSeriesId>> add_time_series_bulk(std::vector<AddRequest> requests);
  // The shared write path of add and add_time_series_bulk: checks every request first, writes each new time axis and
  // array once, inserts the rows under one savepoint and, on any failure, removes exactly what
  // this call wrote. Inside a transaction packed arrays wait in the write buffer.
  Result<std::vector<TimeSeriesId>> add_requests(std::vector<AddRequest> requests);
  // Stores one array unless it is held already (false then): inside a transaction a packed
  // array joins the write buffer, otherwise it goes to the backend.
  Result<bool> put_array(const ContentHash& hash, const TypedArray& array, const storage::PackGroup& group,
                         const storage::ArrayLayout& layout);
  // Whether the array is pending in the write buffer or held by the backend.
  Result<bool> holds_array(const ContentHash& hash) const;

  Result<TimeSeriesData> read_by_id(TimeSeriesId id, const ReadWindow& window = {}) const;
  Result<TimeSeriesData> read_by_id_for_owner(TimeSeriesId id, int64_t owner_id, OwnerCategory category,
                                              const ReadWindow& window = {}) const;
  Result<std::vector<TimeSeriesData>> read_by_ids(std::span<const TimeSeriesId> ids,
                                                  const ReadWindow& window = {}) const;
  Result<std::vector<TimeSeriesData>> read_by_ids_range(std::span<const TimeSeriesId> ids, const TimeRange& range) const;
  Result<std::vector<TimeSeriesMetadata>> list_metadata_by_ids(std::span<const TimeSeriesId> ids) const;
  // The catalogue rows of `ids`, in their order, with the time axes of the rows that have one,
  // read through the array backend.
  Result<std::vector<TimeSeriesMetadata>> rows_for_ids(std::span<const TimeSeriesId> ids) const;

  // Rebuilds one series value (without descriptors) from its row, whole or cut to `range`,
  // taking the array from the write buffer when it is pending there.
  Result<TimeSeriesData> materialize_array(const TimeSeriesMetadata& row, const std::optional<TimeRange>& range) const;
  Result<TypedArray> get_array(const ContentHash& hash, Dtype dtype) const;
  // Rows [start, end) of axis 0, and windows [lo, hi) along `count_axis`, each from the write
  // buffer when pending there (dtype-checked), else from the backend.
  Result<TypedArray> get_slice(const ContentHash& hash, Dtype dtype, uint64_t start, uint64_t end) const;
  Result<TypedArray> read_forecast_windows(const ContentHash& hash, Dtype dtype, const std::vector<size_t>& shape,
                                           size_t count_axis, uint64_t lo, uint64_t hi) const;
  // The shape of an array, from the write buffer when pending there, else from the backend
  // (without reading the data).
  Result<std::vector<size_t>> array_shape(const ContentHash& hash) const;

  // -- Listings, attributes, associations, integrity, readers — listing.cc, attributes.cc,
  //    associations.cc, integrity.cc -----------------------------------------------------------

  Result<std::vector<std::string>> list_names(const ListFilter& filter) const;
  Result<std::vector<std::string>> list_owner_types(const ListFilter& filter) const;
  Result<std::vector<int64_t>> list_owner_ids(OwnerCategory category, std::optional<TimeSeriesType> type,
                                              const std::optional<Period>& resolution) const;
  Result<std::vector<StaticSummaryRow>> static_summary() const;
  Result<std::vector<ForecastSummaryRow>> forecast_summary() const;
  Result<ForecastParameters> get_forecast_parameters(const std::optional<Period>& resolution,
                                                     const std::optional<Period>& interval) const;
  Result<TimeSeriesCounts> get_time_series_counts() const;
  Result<DetailedTimeSeriesCounts> time_series_counts_detailed() const;
  Result<uint64_t> num_distinct_arrays() const;
  Result<bool> association_exists(TimeSeriesId id) const;
  Result<std::vector<std::pair<TimeSeriesType, int64_t>>> counts_by_type() const;
  Result<std::vector<Period>> distinct_periods(metadata::PeriodColumn column, std::optional<TimeSeriesType> type) const;
  Result<std::vector<TimeSeriesMetadata>> list_metadata(const ListFilter& filter) const;
  Result<bool> has_any(const ListFilter& filter) const;
  Result<std::optional<TimeSeriesMetadata>> get_metadata_by_id(TimeSeriesId id) const;
  Result<ElementType> element_type_for_hash(const ContentHash& hash) const;
  Result<bool> is_empty() const;

  Result<std::optional<std::string>> get_store_attribute(const std::string& key) const;
  Status set_store_attribute(const std::string& key, const std::string& value);
  Result<bool> remove_store_attribute(const std::string& key);
  Result<std::map<std::string, std::string>> list_store_attributes() const;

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

  Result<std::vector<std::string>> verify_integrity() const;

  Result<reader::StaticReader> build_static_reader_over(ListFilter filter, const ReadWindow& window) const;
  Status static_read(reader::StaticReader& reader, Instant when) const;
  // One row of each array into `out`: pending arrays from the write buffer, the rest in one
  // backend read.
  Status read_rows_into(std::span<const ContentHash> hashes, Dtype dtype, const reader::RowSelection& rows,
                        std::vector<uint8_t>& out) const;
  Result<reader::ForecastReader> build_forecast_reader(const ListFilter& filter) const;
  Status forecast_read(reader::ForecastReader& reader, Instant when) const;

 private:
  Engine(std::unique_ptr<storage::StorageBackend> backend, metadata::MetadataStore metadata, bool read_only,
         std::optional<std::filesystem::path> path, CatalogMode catalog, std::optional<OpenGuard> guard);

  // First, so that it is dropped last, after the catalogue connection and the array file closed.
  LockLooksLetGo let_go_of_looks_;
  OpenTxn txn_;
  // The number of the last transaction level begun on the handle.
  uint64_t levels_begun_ = 0;
  // Held levels (transaction blocks) that the end of a level enclosing them ended, by number,
  // whose holders have not ended them yet: such a holder still runs and believes its level open,
  // so every write and begin is refused until it ends the level (whose end then says what
  // became of it) or is gone. Kept apart from txn_, which the enclosing end may reset.
  std::vector<uint64_t> ended_under_;
  // end_transaction_level past its bookkeeping of held levels; `blocks_inside`: held levels
  // are open inside `level`, which its refusal names.
  Status end_level(TransactionLevel level, bool commit, bool blocks_inside,
                   std::optional<TimeSeriesError>* rollback_failed);
  // The end of `level` whose commit failed (`failure`) with the level still open: the level is
  // rolled back, so that it ends with its holder as a level ended by a rollback does.
  Status roll_back_uncommitted(TransactionLevel level, TimeSeriesError failure,
                               std::optional<TimeSeriesError>* rollback_failed);
  std::optional<std::filesystem::path> path_;
  std::optional<OpenGuard> guard_;
  metadata::MetadataStore metadata_;
  std::unique_ptr<storage::StorageBackend> backend_;
  storage::WriteBuffer write_buffer_;
  bool read_only_ = false;
  CatalogMode catalog_ = CatalogMode::Attached;

  // Saving, compaction, removal, copies, forecast views, row import — persist.cc, rebuild.cc,
  // compact.cc, remove.cc, copy_series.cc, transform.cc, import_rows.cc
  // --------------------------------------------------------------------------------------------
 public:
  Result<uint64_t> remove_by_ids(std::span<const TimeSeriesId> ids);
  Result<uint64_t> remove_by_ids_for_owner(std::span<const TimeSeriesId> ids, int64_t owner_id,
                                           OwnerCategory category);
  Result<uint64_t> remove_by_filter(const ListFilter& filter);
  Result<uint64_t> clear_time_series(const std::optional<std::pair<int64_t, OwnerCategory>>& owner);
  Result<std::pair<uint64_t, uint64_t>> count_array_references(const ContentHash& hash) const;

  Result<TimeSeriesId> copy_time_series(TimeSeriesId src, int64_t dst_owner_id, const std::string& dst_owner_type,
                                        const std::optional<std::string>& new_name);
  Result<uint64_t> replace_owner(int64_t old_owner_id, int64_t new_owner_id, OwnerCategory category);

  Result<uint64_t> transform_single_time_series(const Period& horizon, const Period& interval,
                                                std::optional<OwnerCategory> owner_category,
                                                const std::optional<Period>& resolution);
  Result<std::vector<StaticConsistency>> static_grids(const std::optional<Period>& resolution,
                                                      std::optional<OwnerCategory> owner_category) const;
  // Inserts rows under one savepoint; their new ids in row order.
  Result<std::vector<TimeSeriesId>> write_catalog(const std::vector<TimeSeriesMetadata>& rows);

  Result<uint64_t> import_association_rows(std::vector<TimeSeriesMetadata> rows);

  Status flush();
  Status persist_to(const std::filesystem::path& dest);
  Status persist_catalog();
  Status persist_arrays_to(const std::filesystem::path& dest);

  Result<CompactStats> compact();
  Result<std::vector<ContentHash>> orphaned_timestamp_vectors() const;

  // Fails after the array file was replaced but could not be reopened; the handle's entry checks
  // (Store::check_usable) run it, so the handle then refuses everything but being dropped.
  Status check_usable() const;
  // Whether the store's files are still at its path: the array file the backend holds and an
  // attached catalogue the connection holds, each as it is now. An IoError naming the file
  // that moved and the store's path otherwise ("moved or replaced while open"). Every write
  // asks it first (check_not_stale), and so does every save or rewrite that goes by the path
  // to the store's own files: none of them may reach a file that took the path since.
  Status check_files_in_place() const;

 private:
  friend class StoreMaintenance;  // store/saves/maintenance.h: the above through a chosen file seam
  // Why the handle refuses work, once its array file could not be reopened.
  std::optional<std::string> unusable_;
  // A writable attached catalogue's file, its log and its index as the open found them, so that a
  // close after the catalogue moved knows its own files (close_moved_catalog).
  std::optional<FileIdentity> catalog_id_, log_id_, index_id_;
  // The close of a writable attached catalogue whose file moved while open: its log folded into
  // it through the connection; where that fails, the log and its index moved away from the old
  // names (move_log_after_catalog), a WARN event says where the rows are, and so does the
  // result when they are not beside the catalogue. Nothing when the file is in place. Throws
  // nothing.
  std::optional<StrandedLog> close_moved_catalog() noexcept;
  // close() ran.
  bool closed_ = false;
  // With the catalogue in memory, the arrays and time axes that removals freed: the catalogue
  // file on disk may still name them, so they stay in the array file until the next save.
  FileObjects deferred_;

  // What to do with objects a committed removal freed: inside a transaction they wait for the
  // outermost commit; with the catalogue in memory beside an array file they wait for the next
  // save (deferred_); otherwise they are deleted now.
  void release_freed(FileObjects freed);
  // Removes the rows of `ids`; the owner guard, when given, refuses rows of other owners.
  Result<uint64_t> remove_by_ids_inner(std::span<const TimeSeriesId> ids,
                                       const std::optional<std::pair<int64_t, OwnerCategory>>& owner);
};

// The objects among `objects` that no catalogue row references (arrays by data_hash, time axes
// by timestamps_hash), each once, in first-seen order. Runs no SQL when both lists are empty;
// ReadOnlyStore on a read-only catalogue otherwise. It only reads, inside the caller's write
// where there is one (a removal, a commit), so that what it finds unreferenced is what that write
// commits; outside any (after a rollback) it takes no lock that another program's writer holds.
Result<FileObjects> unreferenced(metadata::MetadataStore& metadata, const FileObjects& objects);

// The way from a public handle to its engine, for the engine's own sources and the tests: the
// handle's entry checks do not run. A handle that was moved from has no engine.
struct EngineAccess {
  static Engine& of(Store& store) { return *store.engine_; }
  static const Engine& of(const Store& store) { return *store.engine_; }
  static Store wrap(Engine engine) { return Store(std::make_unique<Engine>(std::move(engine))); }
  // Allocates nothing.
  static Store hold(std::unique_ptr<Engine> engine) { return Store(std::move(engine)); }
};

inline Engine& engine_of(Store& store) { return EngineAccess::of(store); }
inline const Engine& engine_of(const Store& store) { return EngineAccess::of(store); }

}  // namespace vellumar::store
