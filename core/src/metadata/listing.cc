// Reading series rows back out of the catalogue: the row mappers, listings by filter and by id,
// and the time axes that rows with explicit timestamps carry.

#include "metadata/listing.h"

#include <algorithm>
#include <map>
#include <nlohmann/json.hpp>
#include <unordered_map>

#include "metadata/metadata_store.h"
#include "metadata/rows.h"
#include "vellumar/text.h"
#include "vellumar/types/time_series.h"

namespace vellumar::metadata {

namespace {

// Row query column indexes (see kMetaRowColumns).
enum Col : int {
  // Indexes into the row query and must follow the order of kMetaRowColumns exactly: inserting or
  // moving a column there shifts every read in parse_meta_row.
  kFeaturesHash = 0,
  kOwnerId,
  kOwnerType,
  kOwnerCategory,
  kTimeSeriesType,
  kName,
  kDataHash,
  kInitialTimestamp,
  kResolution,
  kLength,
  kHorizon,
  kInterval,
  kCount,
  kTimestampsHash,
  kUnits,
  kQuantityKind,
  kUnitSystem,
  kTimeReference,
  kComponentField,
  kPercentilesJson,
  kElementType,
  kElementShape,
  kApplicationData,
  kId,
};

// The features_hash column comes back at index 0 but is not read; parse_feature_row starts at the
// key in column 1. "?1" is bound with bind_blob(1, ...).
constexpr std::string_view kFeatureQuerySql =
    "SELECT features_hash, key, value_kind, value_int, value_float, value_bool, value_str "
    "FROM feature_sets WHERE features_hash = ?1";

// Ids per statement of list_by_ids: well inside SQLite's limit on bound parameters.
constexpr size_t kIdChunk = 500;

// The clause text starts with "WHERE 1=1", so the query stays valid even when no field added a
// condition.
std::string row_query(const WhereClause& clause) {
  std::string sql = "SELECT ";
  sql += kMetaRowColumns;
  sql += " FROM time_series_associations ";
  sql += clause.text;
  return sql;
}

// Absent text gives an absent period. Text that does not parse gives a conversion error for column
// `index`, carrying the parser's message.
Result<std::optional<Period>> convert_period(const std::optional<std::string>& text, int index) {
  if (!text) return std::optional<Period>();
  auto p = Period::from_iso8601(*text);
  if (!p.ok()) return conversion_error(ColumnType::Text, index, p.error().message());
  return std::optional<Period>(*p);
}

// An absent blob gives no hash. A blob that from_bytes rejects gives a conversion error with
// `message`.
Result<std::optional<ContentHash>> convert_opt_hash(const std::optional<std::vector<uint8_t>>& raw, int index,
                                                    std::string_view message) {
  if (!raw) return std::optional<ContentHash>();
  auto h = ContentHash::from_bytes(*raw);
  if (!h) return conversion_error(ColumnType::Blob, index, message);
  return std::optional<ContentHash>(*h);
}

// Reads a stored JSON array of numbers without building a document: the row is outside input
// and may nest deeply enough to exhaust the stack of a recursive printer or make a document's
// teardown allocate. Only the entries of the outer array are looked at; the first one that is
// not a wanted number stops the reading and is named, a scalar in its JSON form cut short, an
// array or an object only by its type.
class NumberListReader : public nlohmann::json_sax<nlohmann::json> {
 public:
  // Whether the outer array's entries must be non-negative integers rather than any number.
  explicit NumberListReader(bool unsigned_only) : unsigned_only_(unsigned_only) {}

  std::vector<double> numbers;           // any number, for percentiles
  std::vector<uint64_t> counts;          // non-negative integers, for shapes
  std::optional<std::string> not_array;  // the text is valid JSON but no array
  // The index equals the number of entries kept before it, because reading stops at the first bad
  // entry: "[1, 2, \"x\"]" gives (2, "\"x\"").
  std::optional<std::pair<size_t, std::string>> bad_entry;  // (index, what it is)
  // Only set through parse_error, which also stops the parse.
  std::optional<std::string> syntax;     // the parser's own message

  // A bare null as the whole text is recorded as not_array; inside the array it is a bad entry.
  bool null() override { return scalar("null"); }
  bool boolean(bool v) override { return scalar(v ? "true" : "false"); }
  // The parser reports only negative integers here, so in shape mode "[-1]" becomes entry 0, "-1",
  // and is rejected.
  bool number_integer(number_integer_t v) override {
    if (depth_ == 1 && !unsigned_only_) return keep(static_cast<double>(v), 0);
    return scalar(std::to_string(v));
  }
  // Non-negative integers are accepted in both modes. `keep` takes the double for percentiles and
  // the exact integer for shapes.
  bool number_unsigned(number_unsigned_t v) override {
    if (depth_ == 1) return keep(static_cast<double>(v), v);
    return scalar(std::to_string(v));
  }
  // In shape mode any float, even 2.0, is rejected and reported by its source text.
  bool number_float(number_float_t v, const string_t& text) override {
    if (depth_ == 1 && !unsigned_only_) return keep(v, 0);
    return scalar(text);
  }
  // Strings are reported in their JSON form, with quotes and escapes, so they can be read back in
  // the message.
  bool string(string_t& v) override { return scalar(nlohmann::json(v).dump()); }
  bool binary(binary_t&) override { return scalar("binary data"); }
  // Returning false stops the parse, so the contents of a nested object or array are never
  // visited; this keeps the recursion depth at one.
  bool start_object(std::size_t) override { return nested("an object"); }
  bool key(string_t&) override { return true; }
  bool end_object() override { return true; }
  // Only the first array opens the outer level. Any array met at depth 1 is a bad entry.
  bool start_array(std::size_t) override {
    if (depth_ == 0) {
      depth_ = 1;
      return true;
    }
    return nested("an array");
  }
  // Only the outer array reaches this point, because a nested one has already stopped the parse.
  bool end_array() override {
    depth_ = 0;
    return true;
  }
  // Keeps the parser's message and stops; read_number_list checks this before any other outcome.
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) override {
    syntax = e.what();
    return false;
  }

 private:
  // Scalar texts longer than this are cut to 40 characters followed by "...", which bounds the
  // size of the error message.
  static constexpr size_t kMaxChars = 40;

  // `u` is 0 on the signed and float paths, but those paths reach here only outside shape mode,
  // where `u` is ignored.
  bool keep(double v, uint64_t u) {
    if (unsigned_only_) {
      counts.push_back(u);
    } else {
      numbers.push_back(v);
    }
    ++entries_;
    return true;
  }
  // At depth 0 the whole text is this scalar: "5" gives not_array "5" and is reported as no array.
  bool scalar(std::string text) {
    if (depth_ == 0) {
      not_array = std::move(text);
      return false;
    }
    if (text.size() > kMaxChars) {
      text.resize(kMaxChars);
      text += "...";
    }
    bad_entry.emplace(entries_, std::move(text));
    return false;
  }
  // Records only the kind of the container, never its contents.
  bool nested(const char* what) {
    if (depth_ == 0) {
      not_array = what;
      return false;
    }
    bad_entry.emplace(entries_, what);
    return false;
  }

  bool unsigned_only_;
  int depth_ = 0;  // 0 outside the outer array, 1 inside it; deeper levels are never entered
  size_t entries_ = 0;
};

// Runs the reader over `text`; the conversion error of column `index` when the text is no JSON
// array of wanted numbers. `name` is the column's name, `wanted` what an entry must be.
Status read_number_list(const std::string& text, NumberListReader& reader, int index, const char* name,
                        const char* wanted) {
  // Any handler that returns false also makes sax_parse return false. The specific reasons are
  // therefore checked first, and `complete` is only the fallback for a stop with none recorded.
  const bool complete = nlohmann::json::sax_parse(text, &reader);
  if (reader.syntax) return conversion_error(ColumnType::Text, index, *reader.syntax);
  if (reader.not_array) return conversion_error(ColumnType::Text, index, std::string(name) + " is not a JSON array");
  if (reader.bad_entry) {
    return conversion_error(ColumnType::Text, index,
                            std::string(name) + " entry " + std::to_string(reader.bad_entry->first) + " is " +
                                reader.bad_entry->second + ", which is not " + wanted);
  }
  // A failed parse with no reason recorded is reported as no array.
  if (!complete) return conversion_error(ColumnType::Text, index, std::string(name) + " is not a JSON array");
  return {};
}

// Any JSON number is accepted; integers are widened to double.
Result<std::vector<double>> convert_percentiles(const std::string& text) {
  NumberListReader reader(false);
  VELLUMAR_RETURN_IF_ERROR(read_number_list(text, reader, kPercentilesJson, "percentiles_json", "a number"));
  return std::move(reader.numbers);
}

// Integers are read as uint64 and then copied into size_t.
Result<std::vector<size_t>> convert_shape(const std::string& text) {
  NumberListReader reader(true);
  VELLUMAR_RETURN_IF_ERROR(read_number_list(text, reader, kElementShape, "element_shape", "a non-negative integer"));
  return std::vector<size_t>(reader.counts.begin(), reader.counts.end());
}

}  // namespace

// The public entry point for shape text, with the same errors as the row mapper.
Result<std::vector<size_t>> parse_element_shape(const std::string& text) { return convert_shape(text); }

// Every column is read first, so a wrong storage class fails before any text is converted. The
// conversions then run in a fixed order, so a row with several bad columns always reports the same
// one.
Result<std::pair<ContentHash, MetaRow>> parse_meta_row(const Statement& row) {
  // Storage classes first, column by column.
  VELLUMAR_ASSIGN_OR_RETURN(auto features_raw, row.get_blob(kFeaturesHash));
  VELLUMAR_ASSIGN_OR_RETURN(int64_t owner_id, row.get_int64(kOwnerId));
  VELLUMAR_ASSIGN_OR_RETURN(std::string owner_type, row.get_text(kOwnerType));
  VELLUMAR_ASSIGN_OR_RETURN(int64_t category_code, row.get_int64(kOwnerCategory));
  VELLUMAR_ASSIGN_OR_RETURN(int64_t type_code, row.get_int64(kTimeSeriesType));
  VELLUMAR_ASSIGN_OR_RETURN(std::string name, row.get_text(kName));
  VELLUMAR_ASSIGN_OR_RETURN(auto data_raw, row.get_blob(kDataHash));
  VELLUMAR_ASSIGN_OR_RETURN(auto initial_text, row.get_opt_text(kInitialTimestamp));
  VELLUMAR_ASSIGN_OR_RETURN(auto resolution_text, row.get_opt_text(kResolution));
  VELLUMAR_ASSIGN_OR_RETURN(auto length, row.get_opt_int64(kLength));
  VELLUMAR_ASSIGN_OR_RETURN(auto horizon_text, row.get_opt_text(kHorizon));
  VELLUMAR_ASSIGN_OR_RETURN(auto interval_text, row.get_opt_text(kInterval));
  VELLUMAR_ASSIGN_OR_RETURN(auto count, row.get_opt_int64(kCount));
  VELLUMAR_ASSIGN_OR_RETURN(auto timestamps_raw, row.get_opt_blob(kTimestampsHash));
  VELLUMAR_ASSIGN_OR_RETURN(auto units, row.get_opt_text(kUnits));
  VELLUMAR_ASSIGN_OR_RETURN(auto quantity_kind, row.get_opt_text(kQuantityKind));
  VELLUMAR_ASSIGN_OR_RETURN(auto unit_system_text, row.get_opt_text(kUnitSystem));
  VELLUMAR_ASSIGN_OR_RETURN(auto time_reference_text, row.get_opt_text(kTimeReference));
  VELLUMAR_ASSIGN_OR_RETURN(auto component_field, row.get_opt_text(kComponentField));
  VELLUMAR_ASSIGN_OR_RETURN(auto percentiles_text, row.get_opt_text(kPercentilesJson));
  VELLUMAR_ASSIGN_OR_RETURN(std::string element_type_text, row.get_text(kElementType));
  VELLUMAR_ASSIGN_OR_RETURN(auto element_shape_text, row.get_opt_text(kElementShape));
  VELLUMAR_ASSIGN_OR_RETURN(auto application_data, row.get_opt_text(kApplicationData));
  VELLUMAR_ASSIGN_OR_RETURN(int64_t id, row.get_int64(kId));

  MetaRow out;
  TimeSeriesMetadata& r = out.record;
  r.owner_id = owner_id;
  r.owner_type = std::move(owner_type);
  r.name = std::move(name);
  r.id = TimeSeriesId(id);
  // This reverses the cast used in the filter and on insert: a stored -2^63 reads back as 2^63.
  if (length) r.length = static_cast<uint64_t>(*length);
  if (count) r.count = static_cast<uint64_t>(*count);
  r.units = std::move(units);
  r.quantity_kind = std::move(quantity_kind);
  r.component_field = std::move(component_field);
  r.application_data = std::move(application_data);

  // Then the conversions, in a fixed order.
  if (unit_system_text) {
    auto us = UnitSystem::parse(*unit_system_text);
    if (!us) return conversion_error(ColumnType::Text, kUnitSystem, "invalid unit_system: " + quoted_text(*unit_system_text));
    r.unit_system = *us;
  }
  if (time_reference_text) {
    auto tr = TimeReference::parse(*time_reference_text);
    if (!tr.ok()) {
      return conversion_error(ColumnType::Text, kTimeReference,
                              "invalid time_reference: " + quoted_text(*time_reference_text) + " (" +
                                  tr.error().message() + ")");
    }
    r.time_reference = std::move(tr).value();
  }
  auto category = OwnerCategory::from_code(category_code);
  if (!category) {
    return conversion_error(ColumnType::Integer, kOwnerCategory,
                            "invalid owner_category code: " + std::to_string(category_code));
  }
  r.owner_category = *category;
  auto type = TimeSeriesType::from_code(type_code);
  if (!type) {
    return conversion_error(ColumnType::Integer, kTimeSeriesType,
                            "invalid time_series_type code: " + std::to_string(type_code));
  }
  r.time_series_type = *type;
  // data_hash is a fixed-size array. A blob of any other length is rejected rather than truncated
  // or padded.
  if (data_raw.size() != r.data_hash.size()) {
    return conversion_error(ColumnType::Blob, kDataHash, "data_hash must be 32 bytes");
  }
  // The copy is safe because the size was checked just above.
  std::copy(data_raw.begin(), data_raw.end(), r.data_hash.begin());
  if (initial_text) {
    auto t = timestamps::parse_rfc3339(*initial_text);
    if (!t.ok()) return conversion_error(ColumnType::Text, kInitialTimestamp, t.error());
    r.initial_timestamp = *t;
  }
  VELLUMAR_ASSIGN_OR_RETURN(out.timestamps_hash,
                            convert_opt_hash(timestamps_raw, kTimestampsHash, "timestamps_hash must be 32 bytes"));
  if (percentiles_text) {
    VELLUMAR_ASSIGN_OR_RETURN(r.percentiles, convert_percentiles(*percentiles_text));
  }
  // An unknown element type fails here, after the periodless conversions above it, with the
  // parser's text in the message.
  auto et = ElementType::from_str(element_type_text);
  if (!et.ok()) {
    return conversion_error(ColumnType::Text, kElementType, "invalid element_type: " + et.error().text());
  }
  r.element_type = *et;
  if (element_shape_text) {
    VELLUMAR_ASSIGN_OR_RETURN(r.element_shape, convert_shape(*element_shape_text));
  }
  // Absent period columns stay absent; each text that is present must parse.
  VELLUMAR_ASSIGN_OR_RETURN(r.resolution, convert_period(resolution_text, kResolution));
  VELLUMAR_ASSIGN_OR_RETURN(r.horizon, convert_period(horizon_text, kHorizon));
  VELLUMAR_ASSIGN_OR_RETURN(r.interval, convert_period(interval_text, kInterval));
  // The features hash is converted last, though it was read first; a bad blob fails only after all
  // other columns convert.
  auto fhash = ContentHash::from_bytes(features_raw);
  if (!fhash) return conversion_error(ColumnType::Blob, kFeaturesHash, "features_hash must be 32 bytes");
  return std::make_pair(*fhash, std::move(out));
}

// value_kind decides which one of the value columns is read; the other three are ignored whatever
// they hold.
Result<std::pair<std::string, FeatureValue>> parse_feature_row(const Statement& row) {
  VELLUMAR_ASSIGN_OR_RETURN(std::string key, row.get_text(1));
  VELLUMAR_ASSIGN_OR_RETURN(std::string kind, row.get_text(2));
  if (kind == "int") {
    VELLUMAR_ASSIGN_OR_RETURN(int64_t v, row.get_int64(3));
    return std::make_pair(std::move(key), FeatureValue::from_int(v));
  }
  if (kind == "float") {
    VELLUMAR_ASSIGN_OR_RETURN(double v, row.get_double(4));
    return std::make_pair(std::move(key), FeatureValue::from_float(v));
  }
  if (kind == "bool") {
    VELLUMAR_ASSIGN_OR_RETURN(int64_t v, row.get_int64(5));
    return std::make_pair(std::move(key), FeatureValue::from_bool(v != 0));
  }
  if (kind == "str") {
    VELLUMAR_ASSIGN_OR_RETURN(std::string v, row.get_text(6));
    return std::make_pair(std::move(key), FeatureValue::from_string(std::move(v)));
  }
  // Column 2 is value_kind, so an unknown kind is reported against the column that names it.
  return conversion_error(ColumnType::Text, 2, "unknown feature kind: " + kind);
}

// Unlike the row mapper, a bad text fails with an integrity error rather than a column conversion
// error.
Result<std::optional<Instant>> parse_opt_rfc3339(const std::optional<std::string>& text) {
  if (!text) return std::optional<Instant>();
  auto t = timestamps::parse_rfc3339(*text);
  if (!t.ok()) return TimeSeriesError::integrity("bad timestamp: " + t.error());
  return std::optional<Instant>(*t);
}

// Two checks: the text must parse, and the period must be allowed in that column for at least one
// kind of row.
Result<Period> stored_period(std::string_view column, const std::string& text) {
  Result<Period> p = Period::from_iso8601(text);
  if (!p.ok()) return TimeSeriesError::integrity("bad period '" + text + "' in catalog: " + p.error().message());
  if (TextStatus fits = time_series::validate_period_column(column, *p); !fits.ok()) {
    return TimeSeriesError::integrity("bad period '" + text + "' in catalog: " + fits.error());
  }
  return p;
}

// Builds a message for damage reports, for example "row 7 (...) holds periods no store writes:
// ..."; a row without an id is named "without id".
std::optional<std::string> period_damage(const TimeSeriesMetadata& r) {
  const TextStatus periods = time_series::validate_periods(r.time_series_type, r.resolution, r.horizon, r.interval,
                                                           r.count);
  if (periods.ok()) return std::nullopt;
  return "row " + (r.id ? std::to_string(r.id->value) : std::string("without id")) + " (" + r.time_series_type.name() +
         " " + quoted_text(r.name) + " on owner " + std::to_string(r.owner_id) + ") holds periods no store writes: " +
         periods.error();
}

// An empty `wanted` is contained in every row. Keys in `row` that `wanted` lacks are ignored.
bool features_contain(const FeatureSet& row, const FeatureSet& wanted) {
  for (const auto& [key, value] : wanted) {
    auto it = row.find(key);
    // FeatureValue equality: same kind, and floats by bit pattern with all NaNs equal.
    if (it == row.end() || !(it->second == value)) return false;
  }
  return true;
}

// ---------------------------------------------------------------------------------------------

std::optional<std::vector<Instant>> MetadataStore::cached_timestamps(const ContentHash& hash) const {
  return timestamp_cache_.get(hash);
}

void MetadataStore::cache_timestamps(const ContentHash& hash, std::span<const Instant> instants) const {
  timestamp_cache_.put(hash, instants);
}

// Checks the cache first, then the backend, and caches what the backend returns. Unlike
// list_inner, a NotFound from the backend is passed to the caller.
Result<std::vector<Instant>> MetadataStore::timestamps_for_hash(const ContentHash& hash,
                                                                const storage::StorageBackend& backend) const {
  return catch_alloc_failure(kNoMemory, [&]() -> Result<std::vector<Instant>> {
    if (auto cached = cached_timestamps(hash)) return std::move(*cached);
    VELLUMAR_ASSIGN_OR_RETURN(auto instants, backend.get_timestamps(hash));
    cache_timestamps(hash, instants);
    return instants;
  });
}

// Works in four passes: parse every row, resolve each distinct time axis, load each distinct
// feature set, then filter and assemble. Each axis and each set is fetched once however many rows
// share it.
Result<Listing> MetadataStore::list_inner(const MetadataFilter& filter, const storage::StorageBackend* backend) const {
  return catch_alloc_failure(kNoMemory, [&]() -> Result<Listing> {
    Connection& conn = conn_for_reads();
    const WhereClause clause = filter.to_sql();

    // 1. Every row first.
    std::vector<std::pair<ContentHash, MetaRow>> parsed;
    {
      VELLUMAR_ASSIGN_OR_RETURN(auto st, conn.prepare_cached(row_query(clause)));
      // Values are bound in placeholder order, as to_sql pushed them.
      VELLUMAR_RETURN_IF_ERROR(st->bind_all(clause.values));
      for (;;) {
        VELLUMAR_ASSIGN_OR_RETURN(const bool has_row, st->step());
        if (!has_row) break;
        VELLUMAR_ASSIGN_OR_RETURN(auto row, parse_meta_row(st.get()));
        // A row whose periods no add writes would read as a series that cannot be: damage.
        if (std::optional<std::string> damage = period_damage(row.second.record)) {
          // The file name is added only when the connection reports one.
          const std::string file = conn.file_name();
          return TimeSeriesError::integrity("the catalog" + (file.empty() ? std::string() : " " + lossy_utf8(file)) +
                                            " is damaged: its " + *damage +
                                            ". Restore it from a copy, or rebuild the store from its series");
        }
        parsed.push_back(std::move(row));
      }
    }

    // 2. Time axes, once per distinct hash. A hash the backend does not hold stays unresolved;
    // it is an error only if a row that survives the feature test names it.
    std::unordered_map<ContentHash, std::optional<std::vector<Instant>>> axes;
    // Without a backend, axes are not resolved. Rows still carry their hash and axis index, but no
    // timestamps.
    if (backend != nullptr) {
      for (const auto& [fh, row] : parsed) {
        // Skips rows without an axis and hashes already resolved, including those recorded as
        // missing.
        if (!row.timestamps_hash || axes.count(*row.timestamps_hash) != 0) continue;
        const ContentHash& th = *row.timestamps_hash;
        if (auto cached = cached_timestamps(th)) {
          axes.emplace(th, std::move(*cached));
          continue;
        }
        auto fetched = backend->get_timestamps(th);
        if (!fetched.ok()) {
          // A missing axis is recorded as nullopt and judged later in pass 4. Any other backend
          // error fails the listing.
          if (fetched.error().is(ErrorKind::NotFound)) {
            axes.emplace(th, std::nullopt);
            continue;
          }
          return std::move(fetched).error();
        }
        cache_timestamps(th, *fetched);
        axes.emplace(th, std::move(fetched).value());
      }
    }

    // 3. Feature sets, once per distinct non-empty hash.
    std::unordered_map<ContentHash, FeatureSet> sets;
    for (const auto& [fh, row] : parsed) {
      // Rows with the empty-set hash keep their default empty feature map and cost no query.
      if (fh == EMPTY_FEATURES_HASH || sets.count(fh) != 0) continue;
      VELLUMAR_ASSIGN_OR_RETURN(auto st, conn.prepare_cached(kFeatureQuerySql));
      VELLUMAR_RETURN_IF_ERROR(st->bind_blob(1, std::span<const uint8_t>(fh.bytes.data(), fh.bytes.size())));
      FeatureSet set;
      for (;;) {
        VELLUMAR_ASSIGN_OR_RETURN(const bool has_row, st->step());
        if (!has_row) break;
        VELLUMAR_ASSIGN_OR_RETURN(auto kv, parse_feature_row(st.get()));
        // If a key appears twice, the later row's value wins.
        set.insert_or_assign(std::move(kv.first), std::move(kv.second));
      }
      // Only the empty set has no rows, and its hash never reaches the query: the row names a set
      // the catalogue lost, whose features cannot be told.
      if (set.empty()) {
        return TimeSeriesError::integrity("association '" + row.record.name + "' (owner " +
                                          std::to_string(row.record.owner_id) + ") names feature set " + fh.hex() +
                                          ", which the catalog does not hold");
      }
      sets.emplace(fh, std::move(set));
    }

    // 4. Assemble, applying the feature-subset test.
    const bool subset_test = filter.features && !filter.features->empty();
    Listing out;
    out.rows.reserve(parsed.size());
    std::unordered_map<ContentHash, size_t> axis_of;  // place in out.timestamps_hashes
    for (auto& [fh, row] : parsed) {
      TimeSeriesMetadata& record = row.record;
      // A row whose hash has no entry here has the empty-set hash, so its features stay empty.
      if (auto it = sets.find(fh); it != sets.end()) record.features = it->second;
      // Rejected rows are skipped before their axis is looked at, so a missing axis matters only
      // for rows that are kept.
      if (subset_test && !features_contain(record.features, *filter.features)) continue;
      // The index stays 0 for rows without an axis; it has meaning only when timestamps_hash is
      // set.
      size_t axis = 0;
      if (row.timestamps_hash) {
        const ContentHash& th = *row.timestamps_hash;
        // Indexes are given in order of first appearance among accepted rows: hashes A, B, A give
        // indexes 0, 1, 0 and timestamps_hashes [A, B].
        const auto [at, first] = axis_of.try_emplace(th, out.timestamps_hashes.size());
        if (first) out.timestamps_hashes.push_back(th);
        axis = at->second;
        if (backend != nullptr) {
          // at() always finds the hash, because pass 2 inserted every hash of the parsed rows
          // whenever a backend is given.
          const auto& axis = axes.at(th);
          if (!axis) {
            return TimeSeriesError::integrity("association '" + record.name + "' (owner " +
                                              std::to_string(record.owner_id) + ") references timestamp vector " +
                                              th.hex() + ", which the store does not hold");
          }
          // The axis is copied into each record, since several rows can share it.
          record.timestamps = *axis;
        }
      }
      out.rows.push_back(ListedRow{std::move(record), row.timestamps_hash, axis});
    }
    return out;
  });
}

// Drops each row's axis hash and index and keeps only the records, in query order.
Result<std::vector<TimeSeriesMetadata>> MetadataStore::list(const MetadataFilter& filter,
                                                            const storage::StorageBackend* backend) const {
  return catch_alloc_failure(kNoMemory, [&]() -> Result<std::vector<TimeSeriesMetadata>> {
    VELLUMAR_ASSIGN_OR_RETURN(Listing listing, list_inner(filter, backend));
    std::vector<TimeSeriesMetadata> out;
    out.reserve(listing.rows.size());
    for (auto& r : listing.rows) out.push_back(std::move(r.record));
    return out;
  });
}

Result<std::vector<TimeSeriesMetadata>> MetadataStore::list_by_ids(std::span<const TimeSeriesId> ids,
                                                                   const storage::StorageBackend* backend) const {
  return catch_alloc_failure(kNoMemory, [&]() -> Result<std::vector<TimeSeriesMetadata>> {
    // Sorting and removing duplicates means an id given twice is returned once. The result follows
    // id order chunk by chunk, not the caller's order.
    std::vector<TimeSeriesId> sorted(ids.begin(), ids.end());
    std::sort(sorted.begin(), sorted.end());
    sorted.erase(std::unique(sorted.begin(), sorted.end()), sorted.end());
    std::vector<TimeSeriesMetadata> out;
    // 1200 distinct ids give three statements of 500, 500 and 200 ids. An empty span runs no query
    // and returns an empty result.
    for (size_t start = 0; start < sorted.size(); start += kIdChunk) {
      const size_t end = std::min(sorted.size(), start + kIdChunk);
      MetadataFilter filter;
      filter.ids = std::vector<TimeSeriesId>(sorted.begin() + static_cast<std::ptrdiff_t>(start),
                                             sorted.begin() + static_cast<std::ptrdiff_t>(end));
      VELLUMAR_ASSIGN_OR_RETURN(auto chunk, list(filter, backend));
      for (auto& r : chunk) out.push_back(std::move(r));
    }
    return out;
  });
}

// Queries with a single-id filter and returns the first row if there is one, or nothing when no
// row has that id.
Result<std::optional<TimeSeriesMetadata>> MetadataStore::get_by_id(TimeSeriesId id,
                                                                   const storage::StorageBackend* backend) const {
  return catch_alloc_failure(kNoMemory, [&]() -> Result<std::optional<TimeSeriesMetadata>> {
    MetadataFilter filter;
    filter.ids = std::vector<TimeSeriesId>{id};
    VELLUMAR_ASSIGN_OR_RETURN(auto rows, list(filter, backend));
    if (rows.empty()) return std::optional<TimeSeriesMetadata>();
    return std::optional<TimeSeriesMetadata>(std::move(rows.front()));
  });
}

}  // namespace vellumar::metadata
