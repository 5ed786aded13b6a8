// MetadataStore: the handle on one open catalogue, an SQLite connection configured for the
// catalogue's use, with the connection-level services the store engine needs (generation
// stamp, checkpoint, copy, savepoints) and the row, query and association operations.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "metadata/assoc_table.h"
#include "metadata/filter.h"
#include "metadata/listing.h"
#include "metadata/queries.h"
#include "metadata/rows.h"
#include "metadata/sqlite.h"
#include "metadata/timestamp_cache.h"
#include "vellumar/error.h"
#include "vellumar/hash.h"
#include "vellumar/storage/storage.h"
#include "vellumar/types/element_type.h"
#include "vellumar/types/id.h"
#include "vellumar/types/metadata.h"
#include "vellumar/types/period.h"
#include "vellumar/types/time_series_type.h"

namespace vellumar::metadata {

// What the catalogue's out-of-memory error names when the standard library runs out of memory
// (or is asked for a length it cannot hold) inside one of its public calls.
inline constexpr const char* kNoMemory = "catalog: not enough memory for the rows";

class MetadataStore {
 public:
  MetadataStore(MetadataStore&&) noexcept = default;
  MetadataStore& operator=(MetadataStore&&) noexcept = default;
  MetadataStore(const MetadataStore&) = delete;
  MetadataStore& operator=(const MetadataStore&) = delete;

  // Opens the catalogue file at `path`: read-only through `open_read_only`, else creating it
  // when missing; then `init` and `from_connection`.
  static Result<MetadataStore> open_path(const std::filesystem::path& path, bool read_only);
  // A new, empty in-memory catalogue, initialised like a writable file.
  static Result<MetadataStore> open_in_memory();
  // Connection settings, then the schema check (read-only main database) or the schema script
  // and revision ladder (writable one).
  static Status init(Connection& conn);
  // Builds the handle, probing which of the optional tables the database holds. `read_only`
  // is the caller's: a read-only store may sit on a writable in-memory copy.
  static Result<MetadataStore> from_connection(Connection conn, bool read_only);
  // A writable handle on `conn` (a file's connection in write-ahead-log mode) for the catalogue
  // that `content` holds, which the caller is about to copy into conn's database whole (a replace
  // that writes a new catalogue in place and keeps the connection it wrote through): the
  // connection settings that `init` gives a writable file, and the tables probed on `content`.
  // Nothing of conn's database is read or written, so that the handle is ready before the copy
  // and nothing is left to allocate after it.
  static Result<MetadataStore> for_content_of(Connection conn, Connection& content);

  // Replaces the generation stamp, atomically. ReadOnlyStore on a read-only handle.
  Status set_generation(std::string_view generation);
  // Moves the committed changes from the write-ahead log into the database file and empties
  // the log, as far as other connections let it: a reader still using the log (after the busy
  // timeout) stops it short, which is no error, since the log keeps those changes and every
  // connection reads them from it. Does nothing on a read-only handle or inside a transaction.
  Status checkpoint();
  // The same, for a caller that needs the database file alone to hold every committed change
  // (a staged copy about to be renamed without its log, a file that moved away from its log):
  // a checkpoint stopped short is an Sqlite error (SQLITE_BUSY).
  Status fold_log();
  // Writes a compact, consistent copy of the database to a new file at `path`.
  Status backup_to(const std::filesystem::path& path);
  // Opens a savepoint that rolls back unless committed. ReadOnlyStore on a read-only handle.
  Result<Savepoint> savepoint();

  Connection& connection() { return conn_; }
  const Connection& connection() const { return conn_; }
  bool read_only() const { return read_only_; }
  bool has_supplemental_attribute_associations() const { return has_supplemental_attribute_associations_; }
  bool has_parent_child_associations() const { return has_parent_child_associations_; }
  bool has_store_attributes() const { return has_store_attributes_; }

  // Reads take the handle by const reference: the statement cache and the timestamp cache are
  // the handle's working state, not part of what a read observes.

  // -- Rows (rows.cc). Called inside a savepoint, once per row of a batch.
  // Inserts the record's row, and its feature set unless `cache` says this batch has written
  // it. Returns the explicit id, or the id SQLite assigned. DuplicateTimeSeries when the
  // identity is taken, DuplicateAssociationId when an explicit id is.
  Result<TimeSeriesId> insert_batched(const TimeSeriesMetadata& record, SharedSetCache& cache);

  // -- Listing (listing.cc). `backend`, when given, supplies the time axes of rows that have one.
  Result<std::vector<TimeSeriesMetadata>> list(const MetadataFilter& filter,
                                               const storage::StorageBackend* backend) const;
  Result<Listing> list_inner(const MetadataFilter& filter, const storage::StorageBackend* backend) const;
  // The records of those ids that exist, each once, in no promised order.
  Result<std::vector<TimeSeriesMetadata>> list_by_ids(std::span<const TimeSeriesId> ids,
                                                      const storage::StorageBackend* backend) const;
  Result<std::optional<TimeSeriesMetadata>> get_by_id(TimeSeriesId id, const storage::StorageBackend* backend) const;
  // The instants of one time axis, from the cache or else from the backend (then cached).
  Result<std::vector<Instant>> timestamps_for_hash(const ContentHash& hash,
                                                   const storage::StorageBackend& backend) const;
  std::optional<std::vector<Instant>> cached_timestamps(const ContentHash& hash) const;
  void cache_timestamps(const ContentHash& hash, std::span<const Instant> instants) const;

  // -- Queries (queries.cc). Read-only; all work on read-only handles.
  Result<bool> exists(const MetadataFilter& filter) const;
  // (type, row count), ascending by code; codes this build does not know are skipped.
  Result<std::vector<std::pair<TimeSeriesType, int64_t>>> counts_by_type() const;
  // Distinct non-null values of the column, ascending by stored text; a type filters in
  // family mode.
  Result<std::vector<Period>> distinct_periods(PeriodColumn column, std::optional<TimeSeriesType> type) const;
  // Every row of exactly this type as its identity and optional horizon.
  Result<std::vector<std::pair<AssociationIdentity, std::optional<Period>>>> list_identities(
      TimeSeriesType type) const;
  Result<TimelineRows> list_timeline_rows(const MetadataFilter& filter, const storage::StorageBackend& backend) const;
  Result<TimelineCohorts> list_timeline_cohorts(const MetadataFilter& filter) const;
  // The element type a row holding this array records; NotFound when no row holds it.
  Result<ElementType> element_type_for_hash(const ContentHash& data_hash) const;
  Result<ReferencedTimestampHashes> referenced_timestamp_hashes() const;
  Result<int64_t> count_distinct_arrays_for_types(std::span<const TimeSeriesType> types) const;
  Result<int64_t> count_distinct_owners_in_category(OwnerCategory category) const;

  // -- Association tables (associations.cc). Writes run inside the caller's savepoint.
  Result<int64_t> insert_parent_child_association(const ParentChildAssociation& edge);
  Result<int64_t> insert_supplemental_attribute_association(const SupplementalAttributeAssociation& attachment);
  // Inserts one row and returns its id; DuplicateAssociation carrying `duplicate_message` when
  // the endpoint pair is taken.
  Result<int64_t> assoc_insert(const AssocTable& table, int64_t left_id, std::string_view left_type,
                               int64_t right_id, std::string_view right_type, std::string duplicate_message);
  // Rows in ascending id order.
  Result<std::vector<AssocRow>> assoc_list(const AssocTable& table, const EndpointFilter& filter) const;
  Result<int64_t> assoc_count(const AssocTable& table, const EndpointFilter& filter, AssocAggregate aggregate) const;
  Result<bool> assoc_has(const AssocTable& table, const EndpointFilter& filter) const;
  // The number of rows deleted.
  Result<uint64_t> assoc_delete(const AssocTable& table, const EndpointFilter& filter);
  // Distinct ids of one end, ascending.
  Result<std::vector<int64_t>> assoc_ids(const AssocTable& table, const EndpointFilter& filter, AssocEnd end) const;
  // (type text, row count) per type of one end, ascending by type text.
  Result<std::vector<std::pair<std::string, int64_t>>> assoc_counts_by_type(const AssocTable& table,
                                                                             AssocEnd end) const;
  Result<std::vector<SupplementalAttributeSummaryRow>> supplemental_attribute_summary() const;
  // Distinct owners of one category in time_series_associations, in the order SQLite returns
  // them; a type filters in family mode.
  Result<std::vector<int64_t>> list_owner_ids(OwnerCategory category, std::optional<TimeSeriesType> type,
                                              const std::optional<Period>& resolution) const;

 private:
  // Runs the checkpoint; whether it finished (true where there was nothing to do).
  Result<bool> run_checkpoint();
  MetadataStore(Connection conn, bool read_only, bool has_sa, bool has_pc, bool has_attrs)
      : conn_(std::move(conn)),
        read_only_(read_only),
        has_supplemental_attribute_associations_(has_sa),
        has_parent_child_associations_(has_pc),
        has_store_attributes_(has_attrs) {}

  // Mutable: reads prepare statements through the connection's cache, which is working state
  // of the handle rather than something a read observes.
  mutable Connection conn_;
  // The connection for statements run by read operations (see the note on reads above).
  Connection& conn_for_reads() const { return conn_; }
  bool has_assoc_table(const AssocTable& table) const {
    return table == SUPPLEMENTAL_ATTRIBUTE_TABLE ? has_supplemental_attribute_associations_
                                                 : has_parent_child_associations_;
  }
  mutable TimestampCache timestamp_cache_;
  bool read_only_ = false;
  bool has_supplemental_attribute_associations_ = false;
  bool has_parent_child_associations_ = false;
  bool has_store_attributes_ = false;
};

// Opens the catalogue file at `path` for reading without changing it. A database whose
// write-ahead-log side files cannot be created (a read-only directory) is opened through an
// immutable URI instead, but only when no write-ahead log exists beside it.
Result<Connection> open_read_only(const std::filesystem::path& path);

}  // namespace vellumar::metadata
