// Integrity verification: every array and time axis the catalogue references is read again
// and its content hash recomputed. Problems with single objects become entries of the report;
// only an unreadable catalogue or backend fails the call.
#include <algorithm>
#include <optional>

#include "metadata/listing.h"
#include "store/engine.h"
#include "store/reads/materialize.h"
#include "vellumar/text.h"

namespace vellumar::store {

namespace {

// Names the storage class of a data_hash that is not a blob, for the malformed-row text. Any class
// not listed falls to "text".
const char* value_kind_text(metadata::ColumnType type) {
  switch (type) {
    case metadata::ColumnType::Null: return "NULL";
    case metadata::ColumnType::Integer: return "an integer";
    case metadata::ColumnType::Real: return "a real";
    default: return "text";
  }
}

}  // namespace

// Runs four passes in order: array hashes, static row shapes, row periods and time axes. Problems
// accumulate across all passes. A failed statement, a failed backend verify call or running out of
// memory ends the call with that error instead.
Result<std::vector<std::string>> Engine::verify_integrity() const {
  std::vector<std::string> problems;

  // Arrays the catalogue names, with the dtype each row expects.
  std::vector<storage::VerifyRef> refs;
  {
    // DISTINCT merges rows sharing both hash and element_type. A hash stored under two element
    // types yields two refs, each checked against its own dtype.
    VELLUMAR_ASSIGN_OR_RETURN(metadata::Statement st,
                              const_cast<metadata::MetadataStore&>(metadata_).connection().prepare(
                                  "SELECT DISTINCT data_hash, element_type FROM time_series_associations"));
    for (;;) {
      VELLUMAR_ASSIGN_OR_RETURN(const bool has_row, st.step());
      if (!has_row) break;
      // element_type is read before data_hash's class is checked, so a failure reading it ends the
      // whole call rather than adding a problem.
      VELLUMAR_ASSIGN_OR_RETURN(std::string element_text, st.get_text(1));
      const metadata::ColumnType type = st.column_type(0);
      if (type != metadata::ColumnType::Blob) {
        problems.push_back(std::string("malformed catalog row: data_hash is ") + value_kind_text(type) +
                           ", expected a 32-byte blob");
        continue;
      }
      VELLUMAR_ASSIGN_OR_RETURN(std::vector<uint8_t> raw, st.get_blob(0));
      // Bytes that from_bytes rejects are reported with their length and skipped.
      std::optional<ContentHash> hash = ContentHash::from_bytes(raw);
      if (!hash) {
        problems.push_back("malformed catalog row: data_hash is " + std::to_string(raw.size()) +
                           " bytes, expected 32");
        continue;
      }
      std::optional<ElementType> element = ElementType::parse(element_text);
      if (!element) {
        problems.push_back("malformed catalog row: array " + hash_hex(*hash) + " has an invalid element_type " +
                           quoted_text(element_text));
        continue;
      }
      // Each ref pairs the hash with the dtype its row's element type is stored as.
      refs.push_back({*hash, element->stored_dtype()});
    }
  }

  // Arrays still pending in the open transaction are checked in memory; the rest in one call.
  std::vector<storage::VerifyRef> stored;
  stored.reserve(refs.size());
  // An array still in the write buffer is checked only in memory, first its dtype and then its
  // recomputed hash. Only arrays absent from the buffer go to the backend.
  for (const storage::VerifyRef& ref : refs) {
    const TypedArray* pending = write_buffer_.get(ref.hash);
    if (pending == nullptr) {
      stored.push_back(ref);
      continue;
    }
    Status dtype_ok = storage::check_dtype(ref.hash, pending->dtype, ref.dtype);
    if (!dtype_ok.ok()) {
      problems.push_back("read error for array " + hash_hex(ref.hash) + ": " + dtype_ok.error().message());
      continue;
    }
    const ContentHash computed = array_hash(*pending);
    if (computed != ref.hash) {
      problems.push_back("hash mismatch: stored=" + hash_hex(ref.hash) + " computed=" + hash_hex(computed));
    }
  }
  // One backend call checks every stored ref. Its problem texts follow the in-memory ones.
  VELLUMAR_ASSIGN_OR_RETURN(std::vector<std::string> backend_problems, backend_->verify(stored));
  problems.insert(problems.end(), std::make_move_iterator(backend_problems.begin()),
                  std::make_move_iterator(backend_problems.end()));

  // Static rows whose length and element shape disagree with their array's shape. Rows that are malformed,
  // or whose array is missing or unreadable, are reported above.
  {
    // Only static kinds with a non-null length have a length to compare against their array.
    VELLUMAR_ASSIGN_OR_RETURN(
        metadata::Statement st,
        const_cast<metadata::MetadataStore&>(metadata_).connection().prepare(
            "SELECT name, owner_id, length, data_hash, element_shape FROM time_series_associations "
            "WHERE length IS NOT NULL AND time_series_type IN (?1, ?2, ?3)"));
    VELLUMAR_RETURN_IF_ERROR(st.bind_int64(1, TimeSeriesType(TimeSeriesType::SingleTimeSeries).code()));
    VELLUMAR_RETURN_IF_ERROR(st.bind_int64(2, TimeSeriesType(TimeSeriesType::NonSequentialTimeSeries).code()));
    VELLUMAR_RETURN_IF_ERROR(st.bind_int64(3, TimeSeriesType(TimeSeriesType::PersistentTimeSeries).code()));
    for (;;) {
      VELLUMAR_ASSIGN_OR_RETURN(const bool has_row, st.step());
      if (!has_row) break;
      Result<std::string> name = st.get_text(0);
      Result<int64_t> owner = st.get_int64(1);
      Result<int64_t> length = st.get_int64(2);
      Result<std::vector<uint8_t>> raw = st.get_blob(3);
      Result<std::optional<std::string>> shape_text = st.get_opt_text(4);
      // A row with an unreadable column or a negative length is skipped silently in this pass.
      if (!name.ok() || !owner.ok() || !length.ok() || *length < 0 || !raw.ok() || !shape_text.ok()) continue;
      Result<std::vector<size_t>> elements =
          *shape_text ? metadata::parse_element_shape(**shape_text) : Result<std::vector<size_t>>(std::vector<size_t>());
      if (!elements.ok()) continue;
      const std::optional<ContentHash> hash = ContentHash::from_bytes(*raw);
      if (!hash) continue;
      // Running out of memory ends the call. Any other failure to read the array's shape skips the
      // row.
      Result<std::vector<size_t>> shape = array_shape(*hash);
      if (!shape.ok() && is_out_of_memory(shape.error())) return std::move(shape).error();
      if (!shape.ok()) continue;
      TimeSeriesMetadata row;
      row.name = *name;
      row.owner_id = *owner;
      row.element_shape = std::move(elements).value();
      // The row carries only the fields check_stored_shape needs to compare length and element
      // shape against the array's shape.
      Status length_ok = check_stored_shape(row, static_cast<uint64_t>(*length), *shape);
      if (!length_ok.ok()) problems.push_back(length_ok.error().text());
    }
  }

  // Rows whose periods no add writes: a listing refuses them, so each is reported here by itself.
  {
    // Ordered by id, so these problems appear in row order.
    VELLUMAR_ASSIGN_OR_RETURN(
        metadata::Statement st,
        const_cast<metadata::MetadataStore&>(metadata_).connection().prepare(
            "SELECT id, name, owner_id, time_series_type, resolution, horizon, interval, count "
            "FROM time_series_associations ORDER BY id"));
    for (;;) {
      VELLUMAR_ASSIGN_OR_RETURN(const bool has_row, st.step());
      if (!has_row) break;
      Result<int64_t> id = st.get_int64(0);
      Result<std::string> name = st.get_text(1);
      Result<int64_t> owner = st.get_int64(2);
      Result<int64_t> code = st.get_int64(3);
      Result<std::optional<int64_t>> count = st.get_opt_int64(7);
      // A row with unreadable columns or an unknown type code is skipped.
      if (!id.ok() || !name.ok() || !owner.ok() || !code.ok() || !count.ok()) continue;
      const std::optional<TimeSeriesType> type = TimeSeriesType::from_code(*code);
      if (!type) continue;
      TimeSeriesMetadata row;
      row.id = TimeSeriesId(*id);
      row.name = *name;
      row.owner_id = *owner;
      row.time_series_type = *type;
      // A NULL or negative count leaves row.count unset.
      if (*count && **count >= 0) row.count = static_cast<uint64_t>(**count);
      std::optional<std::string> unreadable;
      // Maps the resolution, horizon and interval columns to the row's periods. A NULL column
      // leaves its field unset. The first text that does not parse is reported alone, and any
      // later columns of that row are not read.
      const std::pair<int, std::optional<Period>*> columns[] = {{4, &row.resolution}, {5, &row.horizon},
                                                                 {6, &row.interval}};
      for (const auto& [index, field] : columns) {
        Result<std::optional<std::string>> text = st.get_opt_text(index);
        if (!text.ok() || !*text) continue;
        Result<Period> period = Period::from_iso8601(**text);
        if (!period.ok()) {
          unreadable = st.column_name(index) + " " + quoted_text(**text) + " is no period (" + period.error().message() +
                       ")";
          break;
        }
        *field = *period;
      }
      if (unreadable) {
        problems.push_back("malformed catalog row " + std::to_string(*id) + " (" + type->name() + " " +
                           quoted_text(*name) + " on owner " + std::to_string(*owner) + "): its " + *unreadable);
        continue;
      }
      // Only rows whose period texts all parsed reach period_damage, which judges the parsed
      // periods.
      if (std::optional<std::string> damage = metadata::period_damage(row)) {
        problems.push_back("malformed catalog " + *damage);
      }
    }
  }

  // Time axes, in ascending hash order.
  VELLUMAR_ASSIGN_OR_RETURN(metadata::ReferencedTimestampHashes axes, metadata_.referenced_timestamp_hashes());
  // Problems met while collecting the referenced axes come before the problems of the axes
  // themselves.
  problems.insert(problems.end(), axes.problems.begin(), axes.problems.end());
  std::vector<ContentHash> hashes(axes.hashes.begin(), axes.hashes.end());
  std::sort(hashes.begin(), hashes.end());
  for (const ContentHash& h : hashes) {
    auto instants = backend_->get_timestamps(h);
    if (!instants.ok()) {
      // Running out of memory says nothing about the store: it ends the walk, never a problem.
      if (is_out_of_memory(instants.error())) return std::move(instants).error();
      // A missing axis is reported as a dangling reference; any other read failure is reported
      // with the backend's message.
      if (instants.error().is(ErrorKind::NotFound)) {
        problems.push_back("dangling reference: the catalog references timestamp vector " + hash_hex(h) +
                           " but the array file does not hold it");
      } else {
        problems.push_back("read error for timestamp vector " + hash_hex(h) + ": " + instants.error().message());
      }
      continue;
    }
    // The hash is recomputed from the instants as read and compared with the hash the catalogue
    // names.
    const ContentHash computed = timestamps_hash(*instants);
    if (computed != h) {
      problems.push_back("timestamp vector hash mismatch: stored=" + hash_hex(h) + " computed=" + hash_hex(computed));
    }
  }
  return problems;
}

}  // namespace vellumar::store
