// The public face of a store: the entry checks of every fallible member, then the engine call.
#include "vellumar/store/store.h"

#include <cerrno>
#include <memory>
#include <string>
#include <utility>

#include "store/engine.h"
#include "store/files/side_files.h"
#include "vellumar/text.h"

namespace vellumar::store {
namespace fs = std::filesystem;

namespace {

// Opens, creates, copies and saves meet other processes' connections to the catalogues they
// read and write; where SQLite gave up waiting for one, the caller gets the lock conflict, as
// for a store another process holds (as_lock_conflict), whichever step met it.
template <typename T>
Result<T> conflict_if_locked(Result<T> result, const fs::path& path) {
  // A successful result goes back untouched. Only a failed one has its error moved out and handed
  // to as_lock_conflict with the path, so the conflict can name the file the step was working on
  // rather than the store's own file.
  if (result.ok()) return result;
  return as_lock_conflict(std::move(result).error(), path);
}

// The same for a call on an open store, whatever it reads or writes of its catalogue: a write (an
// add, a removal, a commit, an association's) that another program's connection kept from the
// catalogue's write lock past SQLite's wait changed nothing, and may be tried again.
template <typename T>
Result<T> conflict_if_locked(Result<T> result, const Engine& engine) {
  // The path comes from the engine itself. For an engine without one, value_or supplies an empty
  // path and the error is still passed on, just tied to no file.
  if (result.ok()) return result;
  return as_lock_conflict(std::move(result).error(), engine.path().value_or(fs::path()));
}

// The handle over an engine a factory built for `path`, or its error.
Result<Store> wrap(Result<Engine> engine, const fs::path& path) {
  // No engine exists yet to give a path, so a failed factory call is mapped against the path the
  // caller passed. A success is moved by value into the handle through EngineAccess::wrap.
  if (!engine.ok()) return as_lock_conflict(std::move(engine).error(), path);
  return EngineAccess::wrap(std::move(engine).value());
}

// The same for an engine the factory made on the heap: allocates nothing.
Result<Store> wrap(Result<std::unique_ptr<Engine>> engine, const fs::path& path) {
  // Same order as the overload above. Here the unique_ptr is moved into EngineAccess::hold, so the
  // new Store takes over the heap engine the factory made instead of building another.
  if (!engine.ok()) return as_lock_conflict(std::move(engine).error(), path);
  return EngineAccess::hold(std::move(engine).value());
}

// The path a caller gives, refused before anything is looked at or written when no file can have
// it, naming the path as given after `what` ("cannot open store"): the empty path, an Io error
// (ENOENT) as the system's answer for it is, and as every call has always said; a path holding a
// NUL byte, which the system would cut short there and take for another file, InvalidParameter,
// as the calls said wherever the name before the byte was a file, or a file was to be made.
Status check_path_given(const fs::path& path, const char* what) {
  // The checks run on the native string, the same bytes a system call on this path would be given,
  // not on a converted copy.
  const std::string& text = path.native();
  // The empty case is tested first, so "" always reports Io with ENOENT and never
  // InvalidParameter. Example: opening "" fails as `cannot open store "": the path is empty; ...`
  // before any file is touched.
  if (text.empty()) {
    return TimeSeriesError::io_message(std::string(what) + " \"\": the path is empty; give the path of the store's "
                                       "HDF5 file (its catalog is that path with .sqlite appended)",
                                       ENOENT);
  }
  // npos means no NUL anywhere, so the path passes and is left to the engine call. Example: a path
  // made of "a", a NUL byte and "b.h5" has its NUL at index 1, so it is refused as
  // InvalidParameter with the whole text shown through quoted_text.
  if (text.find('\0') == std::string::npos) return {};
  return TimeSeriesError::invalid_parameter(std::string(what) + " " + quoted_text(text) +
                                            ": the path holds a NUL byte, which no file name can contain");
}

}  // namespace

// These are defined here rather than in the header because destroying or assigning a
// unique_ptr<Engine> needs Engine's full definition, which only this file includes. A moved-from
// Store is left with a null engine_, so every fallible member then reports it as closed.
Store::Store(std::unique_ptr<Engine> engine) : engine_(std::move(engine)) {}
Store::Store(Store&&) noexcept = default;
Store& Store::operator=(Store&&) noexcept = default;
Store::~Store() = default;

// A null engine returns nullopt, so a second close, or a close after a move, does nothing. The
// engine is closed before it is reset so that whatever StrandedLog it hands back can still be
// returned to the caller. After this, every checked member fails with "store is closed".
std::optional<StrandedLog> Store::close() noexcept {
  if (engine_ == nullptr) return std::nullopt;
  std::optional<StrandedLog> stranded = engine_->close();
  engine_.reset();
  return stranded;
}

// There are two layers. A Store with no engine is refused here as InvalidParameter, and that error
// never goes through the lock-conflict mapping. Otherwise the engine's own check is run and
// mapped. Every fallible member below calls this first and returns its error unchanged.
Status Store::check_usable() const {
  if (!engine_) return TimeSeriesError::invalid_parameter("store is closed");
  return conflict_if_locked(engine_->check_usable(), *engine_);
}

// These accessors never fail. A closed store answers read-only true and Attached, so it never
// appears writable.
bool Store::read_only() const { return engine_ == nullptr || engine_->read_only(); }
CatalogMode Store::catalog() const { return engine_ ? engine_->catalog() : CatalogMode::Attached; }

// A reference is returned, so a closed store needs an object that outlives the call. The
// function-local static empty optional serves every closed handle.
const std::optional<fs::path>& Store::path() const {
  static const std::optional<fs::path> none;
  return engine_ ? engine_->path() : none;
}

// Like the ones above, these give fixed answers when closed: no transaction open, no compression,
// zero buffer bytes.
bool Store::in_transaction() const { return engine_ != nullptr && engine_->in_transaction(); }
storage::Compression Store::compression() const {
  return engine_ ? engine_->compression() : storage::Compression::none();
}
uint64_t Store::write_buffer_bytes() const { return engine_ ? engine_->write_buffer_bytes() : 0; }

// Unlike the getter, the setter refuses on a closed store rather than dropping the value silently.
Status Store::set_write_buffer_bytes(uint64_t bytes) {
  VELLUMAR_RETURN_IF_ERROR(check_usable());
  return conflict_if_locked(engine_->set_write_buffer_bytes(bytes), *engine_);
}

// Only a file-backed create has its path checked. With in_memory set, any given path skips the
// check. With no path at all, an empty path is used only to map the factory's error.
Result<Store> Store::create_with_catalog(const std::optional<fs::path>& path, bool in_memory,
                                         storage::Compression compression, CatalogMode catalog) {
  if (path && !in_memory) VELLUMAR_RETURN_IF_ERROR(check_path_given(*path, "cannot create a store at"));
  return wrap(Engine::create_with_catalog(path, in_memory, compression, catalog), path.value_or(fs::path()));
}

// Here the path is always required and checked before the engine is asked to replace anything at
// it.
Result<Store> Store::create_replacing(const fs::path& path, storage::Compression compression, CatalogMode catalog) {
  VELLUMAR_RETURN_IF_ERROR(check_path_given(path, "cannot create a store at"));
  return wrap(Engine::create_replacing(path, compression, catalog), path);
}

Result<Store> Store::open_with_catalog(const fs::path& path, bool read_only, CatalogMode catalog) {
  VELLUMAR_RETURN_IF_ERROR(check_path_given(path, "cannot open store"));
  return wrap(Engine::open_with_catalog(path, read_only, catalog), path);
}

Result<Store> Store::open_without_catalog(const fs::path& path, CatalogMode catalog) {
  VELLUMAR_RETURN_IF_ERROR(check_path_given(path, "cannot open store"));
  return wrap(Engine::open_without_catalog(path, catalog), path);
}

// The source is checked before the destination, so a bad source is what gets reported when both
// are bad. A failure in the copy itself is mapped against the source path, not the destination.
Result<Store> Store::open_copy(const fs::path& src, const fs::path& dest, CatalogMode catalog) {
  VELLUMAR_RETURN_IF_ERROR(check_path_given(src, "cannot copy the store at"));
  VELLUMAR_RETURN_IF_ERROR(check_path_given(dest, "cannot write a store at"));
  return wrap(Engine::open_copy(src, dest, catalog), src);
}

// A refused read leaves the reader as a failed one does: nothing marked filled.
Status Store::static_read(reader::StaticReader& reader, Instant when) const {
  if (Status usable = check_usable(); !usable.ok()) {
    for (reader::StaticGroup& g : reader.groups) g.filled = false;
    return usable;
  }
  // Past the check, which flags end up filled is left to the engine call; only the refused path
  // clears them here.
  return conflict_if_locked(engine_->static_read(reader, when), *engine_);
}

// This mirrors static_read over the forecast reader: a refusal clears the filled flag of every
// window slot before returning the error.
Status Store::forecast_read(reader::ForecastReader& reader, Instant when) const {
  if (Status usable = check_usable(); !usable.ok()) {
    for (reader::WindowSlot& slot : reader.slots) slot.filled = false;
    return usable;
  }
  return conflict_if_locked(engine_->forecast_read(reader, when), *engine_);
}

// Of all the members here, only the five transaction calls run inside catch_alloc_failure, each
// with a message naming its step. That wrapped result, not the engine's directly, is what
// conflict_if_locked maps.
Status Store::begin_transaction() {
  VELLUMAR_RETURN_IF_ERROR(check_usable());
  return conflict_if_locked(
      catch_alloc_failure("cannot begin the transaction", [&] { return engine_->begin_transaction(); }), *engine_);
}

Status Store::commit_transaction() {
  VELLUMAR_RETURN_IF_ERROR(check_usable());
  return conflict_if_locked(
      catch_alloc_failure("cannot commit the transaction", [&] { return engine_->commit_transaction(); }), *engine_);
}

Status Store::rollback_transaction() {
  VELLUMAR_RETURN_IF_ERROR(check_usable());
  return conflict_if_locked(
      catch_alloc_failure("cannot roll back the transaction", [&] { return engine_->rollback_transaction(); }),
      *engine_);
}

// The TransactionLevel returned is the token the caller later passes to end_transaction_level or
// forget_transaction_levels.
Result<TransactionLevel> Store::begin_transaction_level() {
  VELLUMAR_RETURN_IF_ERROR(check_usable());
  return conflict_if_locked(
      catch_alloc_failure("cannot begin the transaction", [&] { return engine_->begin_transaction_level(); }),
      *engine_);
}

// level, commit and the rollback_failed out-pointer all reach the engine unchanged; whatever is
// written through rollback_failed is the engine's doing.
Status Store::end_transaction_level(TransactionLevel level, bool commit,
                                    std::optional<TimeSeriesError>* rollback_failed) {
  VELLUMAR_RETURN_IF_ERROR(check_usable());
  return conflict_if_locked(
      catch_alloc_failure("cannot end the transaction level",
                          [&] { return engine_->end_transaction_level(level, commit, rollback_failed); }),
      *engine_);
}

// This member is noexcept and skips check_usable, so it can still be called on a closed store,
// where it just does nothing.
void Store::forget_transaction_levels(std::span<const TransactionLevel> levels) noexcept {
  if (engine_ != nullptr) engine_->forget_transaction_levels(levels);
}

// Both transaction queries answer false when closed rather than failing.
bool Store::transaction_ended() const { return engine_ != nullptr && engine_->transaction_ended(); }

bool Store::transaction_level_open(TransactionLevel level) const {
  return engine_ != nullptr && engine_->transaction_level_open(level);
}

// From here on, each member repeats one pattern. It runs check_usable, then calls the engine
// member of the same name with the same arguments, moving by-value arguments on, and maps the
// result against the engine's path.
Result<TimeSeriesId> Store::add(AddRequest request) {
  VELLUMAR_RETURN_IF_ERROR(check_usable());
  return conflict_if_locked(engine_->add(std::move(request)), *engine_);
}

Result<std::vector<TimeSeriesId>> Store::add_time_series_bulk(std::vector<AddRequest> requests) {
  VELLUMAR_RETURN_IF_ERROR(check_usable());
  return conflict_if_locked(engine_->add_time_series_bulk(std::move(requests)), *engine_);
}

// Reads are const, but they are checked too: on a closed store the read fails instead of returning
// empty data.
Result<TimeSeriesData> Store::read_by_id(TimeSeriesId id, const ReadWindow& window) const {
  VELLUMAR_RETURN_IF_ERROR(check_usable());
  return conflict_if_locked(engine_->read_by_id(id, window), *engine_);
}

Result<TimeSeriesData> Store::read_by_id_for_owner(TimeSeriesId id, int64_t owner_id, OwnerCategory category,
                                                   const ReadWindow& window) const {
  VELLUMAR_RETURN_IF_ERROR(check_usable());
  return conflict_if_locked(engine_->read_by_id_for_owner(id, owner_id, category, window), *engine_);
}

Result<std::vector<TimeSeriesData>> Store::read_by_ids(std::span<const TimeSeriesId> ids,
                                                       const ReadWindow& window) const {
  VELLUMAR_RETURN_IF_ERROR(check_usable());
  return conflict_if_locked(engine_->read_by_ids(ids, window), *engine_);
}

Result<std::vector<TimeSeriesData>> Store::read_by_ids_range(std::span<const TimeSeriesId> ids,
                                                             const TimeRange& range) const {
  VELLUMAR_RETURN_IF_ERROR(check_usable());
  return conflict_if_locked(engine_->read_by_ids_range(ids, range), *engine_);
}

Result<std::vector<TimeSeriesMetadata>> Store::list_metadata_by_ids(std::span<const TimeSeriesId> ids) const {
  VELLUMAR_RETURN_IF_ERROR(check_usable());
  return conflict_if_locked(engine_->list_metadata_by_ids(ids), *engine_);
}

Result<TypedArray> Store::get_array(const ContentHash& hash, Dtype dtype) const {
  VELLUMAR_RETURN_IF_ERROR(check_usable());
  return conflict_if_locked(engine_->get_array(hash, dtype), *engine_);
}

Result<std::vector<std::string>> Store::list_names(const ListFilter& filter) const {
  VELLUMAR_RETURN_IF_ERROR(check_usable());
  return conflict_if_locked(engine_->list_names(filter), *engine_);
}

Result<std::vector<std::string>> Store::list_owner_types(const ListFilter& filter) const {
  VELLUMAR_RETURN_IF_ERROR(check_usable());
  return conflict_if_locked(engine_->list_owner_types(filter), *engine_);
}

// The optional type and resolution go to the engine as they are; a nullopt is not replaced with
// any default here.
Result<std::vector<int64_t>> Store::list_owner_ids(OwnerCategory category, std::optional<TimeSeriesType> type,
                                                   const std::optional<Period>& resolution) const {
  VELLUMAR_RETURN_IF_ERROR(check_usable());
  return conflict_if_locked(engine_->list_owner_ids(category, type, resolution), *engine_);
}

Result<std::vector<StaticSummaryRow>> Store::static_summary() const {
  VELLUMAR_RETURN_IF_ERROR(check_usable());
  return conflict_if_locked(engine_->static_summary(), *engine_);
}

Result<std::vector<ForecastSummaryRow>> Store::forecast_summary() const {
  VELLUMAR_RETURN_IF_ERROR(check_usable());
  return conflict_if_locked(engine_->forecast_summary(), *engine_);
}

Result<ForecastParameters> Store::get_forecast_parameters(const std::optional<Period>& resolution,
                                                          const std::optional<Period>& interval) const {
  VELLUMAR_RETURN_IF_ERROR(check_usable());
  return conflict_if_locked(engine_->get_forecast_parameters(resolution, interval), *engine_);
}

Result<TimeSeriesCounts> Store::get_time_series_counts() const {
  VELLUMAR_RETURN_IF_ERROR(check_usable());
  return conflict_if_locked(engine_->get_time_series_counts(), *engine_);
}

Result<DetailedTimeSeriesCounts> Store::time_series_counts_detailed() const {
  VELLUMAR_RETURN_IF_ERROR(check_usable());
  return conflict_if_locked(engine_->time_series_counts_detailed(), *engine_);
}

Result<uint64_t> Store::num_distinct_arrays() const {
  VELLUMAR_RETURN_IF_ERROR(check_usable());
  return conflict_if_locked(engine_->num_distinct_arrays(), *engine_);
}

Result<bool> Store::association_exists(TimeSeriesId id) const {
  VELLUMAR_RETURN_IF_ERROR(check_usable());
  return conflict_if_locked(engine_->association_exists(id), *engine_);
}

Result<std::vector<std::pair<TimeSeriesType, int64_t>>> Store::counts_by_type() const {
  VELLUMAR_RETURN_IF_ERROR(check_usable());
  return conflict_if_locked(engine_->counts_by_type(), *engine_);
}

Result<std::vector<Period>> Store::distinct_periods(metadata::PeriodColumn column,
                                                    std::optional<TimeSeriesType> type) const {
  VELLUMAR_RETURN_IF_ERROR(check_usable());
  return conflict_if_locked(engine_->distinct_periods(column, type), *engine_);
}

Result<std::vector<TimeSeriesMetadata>> Store::list_metadata(const ListFilter& filter) const {
  VELLUMAR_RETURN_IF_ERROR(check_usable());
  return conflict_if_locked(engine_->list_metadata(filter), *engine_);
}

Result<bool> Store::has_any(const ListFilter& filter) const {
  VELLUMAR_RETURN_IF_ERROR(check_usable());
  return conflict_if_locked(engine_->has_any(filter), *engine_);
}

Result<std::optional<TimeSeriesMetadata>> Store::get_metadata_by_id(TimeSeriesId id) const {
  VELLUMAR_RETURN_IF_ERROR(check_usable());
  return conflict_if_locked(engine_->get_metadata_by_id(id), *engine_);
}

Result<ElementType> Store::element_type_for_hash(const ContentHash& hash) const {
  VELLUMAR_RETURN_IF_ERROR(check_usable());
  return conflict_if_locked(engine_->element_type_for_hash(hash), *engine_);
}

// On a closed store this gives the closed error, not true, so emptiness can only be answered for
// an open store.
Result<bool> Store::is_empty() const {
  VELLUMAR_RETURN_IF_ERROR(check_usable());
  return conflict_if_locked(engine_->is_empty(), *engine_);
}

Result<std::optional<std::string>> Store::get_store_attribute(const std::string& key) const {
  VELLUMAR_RETURN_IF_ERROR(check_usable());
  return conflict_if_locked(engine_->get_store_attribute(key), *engine_);
}

// Attribute writes take the same lock-conflict mapping as time-series writes, since they also go
// through the catalogue.
Status Store::set_store_attribute(const std::string& key, const std::string& value) {
  VELLUMAR_RETURN_IF_ERROR(check_usable());
  return conflict_if_locked(engine_->set_store_attribute(key, value), *engine_);
}

Result<bool> Store::remove_store_attribute(const std::string& key) {
  VELLUMAR_RETURN_IF_ERROR(check_usable());
  return conflict_if_locked(engine_->remove_store_attribute(key), *engine_);
}

Result<std::map<std::string, std::string>> Store::list_store_attributes() const {
  VELLUMAR_RETURN_IF_ERROR(check_usable());
  return conflict_if_locked(engine_->list_store_attributes(), *engine_);
}

Result<int64_t> Store::add_supplemental_attribute_association(const metadata::SupplementalAttributeAssociation& a) {
  VELLUMAR_RETURN_IF_ERROR(check_usable());
  return conflict_if_locked(engine_->add_supplemental_attribute_association(a), *engine_);
}

Result<std::vector<int64_t>> Store::add_supplemental_attribute_associations(
    std::span<const metadata::SupplementalAttributeAssociation> list) {
  VELLUMAR_RETURN_IF_ERROR(check_usable());
  return conflict_if_locked(engine_->add_supplemental_attribute_associations(list), *engine_);
}

Result<bool> Store::has_supplemental_attribute_association(const metadata::ParentChildFilter& filter) const {
  VELLUMAR_RETURN_IF_ERROR(check_usable());
  return conflict_if_locked(engine_->has_supplemental_attribute_association(filter), *engine_);
}

Result<std::vector<metadata::SupplementalAttributeAssociation>> Store::list_supplemental_attribute_associations(
    const metadata::ParentChildFilter& filter) const {
  VELLUMAR_RETURN_IF_ERROR(check_usable());
  return conflict_if_locked(engine_->list_supplemental_attribute_associations(filter), *engine_);
}

Result<int64_t> Store::count_supplemental_attribute_associations(const metadata::ParentChildFilter& filter) const {
  VELLUMAR_RETURN_IF_ERROR(check_usable());
  return conflict_if_locked(engine_->count_supplemental_attribute_associations(filter), *engine_);
}

Result<int64_t> Store::count_supplemental_attributes(const metadata::ParentChildFilter& filter) const {
  VELLUMAR_RETURN_IF_ERROR(check_usable());
  return conflict_if_locked(engine_->count_supplemental_attributes(filter), *engine_);
}

Result<int64_t> Store::count_components_with_attributes(const metadata::ParentChildFilter& filter) const {
  VELLUMAR_RETURN_IF_ERROR(check_usable());
  return conflict_if_locked(engine_->count_components_with_attributes(filter), *engine_);
}

Result<std::vector<int64_t>> Store::list_supplemental_attribute_ids(const metadata::ParentChildFilter& filter) const {
  VELLUMAR_RETURN_IF_ERROR(check_usable());
  return conflict_if_locked(engine_->list_supplemental_attribute_ids(filter), *engine_);
}

Result<std::vector<int64_t>> Store::list_components_with_attributes(const metadata::ParentChildFilter& filter) const {
  VELLUMAR_RETURN_IF_ERROR(check_usable());
  return conflict_if_locked(engine_->list_components_with_attributes(filter), *engine_);
}

Result<uint64_t> Store::remove_supplemental_attribute_associations(const metadata::ParentChildFilter& filter) {
  VELLUMAR_RETURN_IF_ERROR(check_usable());
  return conflict_if_locked(engine_->remove_supplemental_attribute_associations(filter), *engine_);
}

Result<uint64_t> Store::replace_supplemental_attribute_component_id(int64_t old_id, int64_t new_id) {
  VELLUMAR_RETURN_IF_ERROR(check_usable());
  return conflict_if_locked(engine_->replace_supplemental_attribute_component_id(old_id, new_id), *engine_);
}

Result<std::vector<metadata::SupplementalAttributeSummaryRow>> Store::supplemental_attribute_summary() const {
  VELLUMAR_RETURN_IF_ERROR(check_usable());
  return conflict_if_locked(engine_->supplemental_attribute_summary(), *engine_);
}

Result<std::vector<std::pair<std::string, int64_t>>> Store::supplemental_attribute_counts_by_type() const {
  VELLUMAR_RETURN_IF_ERROR(check_usable());
  return conflict_if_locked(engine_->supplemental_attribute_counts_by_type(), *engine_);
}

Result<int64_t> Store::add_parent_child_association(const metadata::ParentChildAssociation& a) {
  VELLUMAR_RETURN_IF_ERROR(check_usable());
  return conflict_if_locked(engine_->add_parent_child_association(a), *engine_);
}

Result<std::vector<int64_t>> Store::add_parent_child_associations(
    std::span<const metadata::ParentChildAssociation> list) {
  VELLUMAR_RETURN_IF_ERROR(check_usable());
  return conflict_if_locked(engine_->add_parent_child_associations(list), *engine_);
}

Result<bool> Store::has_parent_child_association(const metadata::ParentChildFilter& filter) const {
  VELLUMAR_RETURN_IF_ERROR(check_usable());
  return conflict_if_locked(engine_->has_parent_child_association(filter), *engine_);
}

Result<std::vector<metadata::ParentChildAssociation>> Store::list_parent_child_associations(
    const metadata::ParentChildFilter& filter) const {
  VELLUMAR_RETURN_IF_ERROR(check_usable());
  return conflict_if_locked(engine_->list_parent_child_associations(filter), *engine_);
}

Result<int64_t> Store::count_parent_child_associations(const metadata::ParentChildFilter& filter) const {
  VELLUMAR_RETURN_IF_ERROR(check_usable());
  return conflict_if_locked(engine_->count_parent_child_associations(filter), *engine_);
}

Result<std::vector<int64_t>> Store::list_parents(const metadata::ParentChildFilter& filter) const {
  VELLUMAR_RETURN_IF_ERROR(check_usable());
  return conflict_if_locked(engine_->list_parents(filter), *engine_);
}

Result<std::vector<int64_t>> Store::list_children(const metadata::ParentChildFilter& filter) const {
  VELLUMAR_RETURN_IF_ERROR(check_usable());
  return conflict_if_locked(engine_->list_children(filter), *engine_);
}

Result<uint64_t> Store::remove_parent_child_associations(const metadata::ParentChildFilter& filter) {
  VELLUMAR_RETURN_IF_ERROR(check_usable());
  return conflict_if_locked(engine_->remove_parent_child_associations(filter), *engine_);
}

Result<uint64_t> Store::replace_parent_child_component_id(int64_t old_id, int64_t new_id) {
  VELLUMAR_RETURN_IF_ERROR(check_usable());
  return conflict_if_locked(engine_->replace_parent_child_component_id(old_id, new_id), *engine_);
}

// An error here means the check itself could not run; whatever it found is returned as the list of
// strings.
Result<std::vector<std::string>> Store::verify_integrity() const {
  VELLUMAR_RETURN_IF_ERROR(check_usable());
  return conflict_if_locked(engine_->verify_integrity(), *engine_);
}

Result<reader::StaticReader> Store::build_static_reader_over(ListFilter filter, const ReadWindow& window) const {
  VELLUMAR_RETURN_IF_ERROR(check_usable());
  return conflict_if_locked(engine_->build_static_reader_over(std::move(filter), window), *engine_);
}

Result<reader::ForecastReader> Store::build_forecast_reader(const ListFilter& filter) const {
  VELLUMAR_RETURN_IF_ERROR(check_usable());
  return conflict_if_locked(engine_->build_forecast_reader(filter), *engine_);
}

// Removals return the engine's count unchanged; the Store layer neither filters the ids nor
// recounts.
Result<uint64_t> Store::remove_by_ids(std::span<const TimeSeriesId> ids) {
  VELLUMAR_RETURN_IF_ERROR(check_usable());
  return conflict_if_locked(engine_->remove_by_ids(ids), *engine_);
}

Result<uint64_t> Store::remove_by_ids_for_owner(std::span<const TimeSeriesId> ids, int64_t owner_id,
                                                OwnerCategory category) {
  VELLUMAR_RETURN_IF_ERROR(check_usable());
  return conflict_if_locked(engine_->remove_by_ids_for_owner(ids, owner_id, category), *engine_);
}

Result<uint64_t> Store::remove_by_filter(const ListFilter& filter) {
  VELLUMAR_RETURN_IF_ERROR(check_usable());
  return conflict_if_locked(engine_->remove_by_filter(filter), *engine_);
}

// The optional owner is forwarded as is; the choice between one owner and a nullopt is made in the
// engine.
Result<uint64_t> Store::clear_time_series(const std::optional<std::pair<int64_t, OwnerCategory>>& owner) {
  VELLUMAR_RETURN_IF_ERROR(check_usable());
  return conflict_if_locked(engine_->clear_time_series(owner), *engine_);
}

Result<std::pair<uint64_t, uint64_t>> Store::count_array_references(const ContentHash& hash) const {
  VELLUMAR_RETURN_IF_ERROR(check_usable());
  return conflict_if_locked(engine_->count_array_references(hash), *engine_);
}

// An absent new_name reaches the engine as nullopt; this layer gives it no default.
Result<TimeSeriesId> Store::copy_time_series(TimeSeriesId src, int64_t dst_owner_id,
                                             const std::string& dst_owner_type,
                                             const std::optional<std::string>& new_name) {
  VELLUMAR_RETURN_IF_ERROR(check_usable());
  return conflict_if_locked(engine_->copy_time_series(src, dst_owner_id, dst_owner_type, new_name), *engine_);
}

Result<uint64_t> Store::replace_owner(int64_t old_owner_id, int64_t new_owner_id, OwnerCategory category) {
  VELLUMAR_RETURN_IF_ERROR(check_usable());
  return conflict_if_locked(engine_->replace_owner(old_owner_id, new_owner_id, category), *engine_);
}

Result<uint64_t> Store::transform_single_time_series(const Period& horizon, const Period& interval,
                                                     std::optional<OwnerCategory> owner_category,
                                                     const std::optional<Period>& resolution) {
  VELLUMAR_RETURN_IF_ERROR(check_usable());
  return conflict_if_locked(
      engine_->transform_single_time_series(horizon, interval, owner_category, resolution), *engine_);
}

Result<std::vector<StaticConsistency>> Store::static_grids(const std::optional<Period>& resolution,
                                                           std::optional<OwnerCategory> owner_category) const {
  VELLUMAR_RETURN_IF_ERROR(check_usable());
  return conflict_if_locked(engine_->static_grids(resolution, owner_category), *engine_);
}

// The rows are moved into the engine, so the vector the caller passed by value ends here either
// way.
Result<uint64_t> Store::import_association_rows(std::vector<TimeSeriesMetadata> rows) {
  VELLUMAR_RETURN_IF_ERROR(check_usable());
  return conflict_if_locked(engine_->import_association_rows(std::move(rows)), *engine_);
}

// flush is checked like any write, so flushing a closed store is an error, not a no-op.
Status Store::flush() {
  VELLUMAR_RETURN_IF_ERROR(check_usable());
  return conflict_if_locked(engine_->flush(), *engine_);
}

// The usable check comes before the path check, so a closed store reports closed even when dest is
// empty. The engine's error is mapped against dest, the file being written, not the store's own
// path.
Status Store::persist_to(const fs::path& dest) {
  VELLUMAR_RETURN_IF_ERROR(check_usable());
  VELLUMAR_RETURN_IF_ERROR(check_path_given(dest, "cannot write a store at"));
  return conflict_if_locked(engine_->persist_to(dest), dest);
}

// The path is passed explicitly here, and it comes to the same path the engine overload would use:
// the store's own, or empty when it has none.
Status Store::persist_catalog() {
  VELLUMAR_RETURN_IF_ERROR(check_usable());
  return conflict_if_locked(engine_->persist_catalog(), engine_->path().value_or(fs::path()));
}

// Same checks and mapping as persist_to: closed first, then dest, with any conflict mapped against
// dest.
Status Store::persist_arrays_to(const fs::path& dest) {
  VELLUMAR_RETURN_IF_ERROR(check_usable());
  VELLUMAR_RETURN_IF_ERROR(check_path_given(dest, "cannot write a store at"));
  return conflict_if_locked(engine_->persist_arrays_to(dest), dest);
}

// Compaction is mapped against the store's own path, since that is the file it rewrites.
Result<CompactStats> Store::compact() {
  VELLUMAR_RETURN_IF_ERROR(check_usable());
  return conflict_if_locked(engine_->compact(), engine_->path().value_or(fs::path()));
}

// This read is checked and mapped like every other; the list of hashes is the engine's answer as
// given.
Result<std::vector<ContentHash>> Store::orphaned_timestamp_vectors() const {
  VELLUMAR_RETURN_IF_ERROR(check_usable());
  return conflict_if_locked(engine_->orphaned_timestamp_vectors(), *engine_);
}

}  // namespace vellumar::store
