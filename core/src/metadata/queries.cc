// The catalogue's narrower read-only questions: existence, counts, distinct periods, forecast
// identities and family probes, timelines, element types and referenced time axes.

#include "metadata/queries.h"

#include <sqlite3.h>

#include <algorithm>
#include <cmath>

#include "metadata/listing.h"
#include "metadata/metadata_store.h"

namespace vellumar::metadata {

namespace {

// Probe for any association in the same forecast family: owner, category, type, name, resolution
// and feature-set hash. `IS ?5` lets a NULL resolution match a NULL column, where `=` would never
// match. The placeholders follow the order of the values array in forecast_family_conflict.
constexpr std::string_view kFamilyProbeSql =
    "SELECT 1 FROM time_series_associations\n"
    "             WHERE owner_id = ?1 AND owner_category = ?2 AND time_series_type = ?3 AND name = ?4\n"
    "             AND resolution IS ?5\n"
    "             AND features_hash = ?6\n"
    "             LIMIT 1";

// The same probe narrowed by `data_hash = ?7`, so it finds a family member that points at one
// particular array; forecast_family_conflict_on_array binds its seven values in this order.
constexpr std::string_view kFamilyProbeOnArraySql =
    "SELECT 1 FROM time_series_associations\n"
    "             WHERE owner_id = ?1 AND owner_category = ?2 AND time_series_type = ?3 AND name = ?4\n"
    "             AND resolution IS ?5\n"
    "             AND features_hash = ?6 AND data_hash = ?7\n"
    "             LIMIT 1";

// The handle's connection is a mutable member (preparing statements is working state of the
// handle), so a read through a const handle may prepare on it.
Connection& read_connection(const MetadataStore& store) { return const_cast<Connection&>(store.connection()); }

// Copies the hash bytes into a Blob so they bind as a BLOB and compare equal to the stored hash
// columns.
SqlValue blob_value(const ContentHash& h) { return Blob{std::vector<uint8_t>(h.bytes.begin(), h.bytes.end())}; }

// An empty period becomes NULL (std::monostate), which pairs with the `IS` tests in the probes.
// Any other period binds as its ISO 8601 text, the form the catalogue stores.
SqlValue opt_period_value(const std::optional<Period>& p) {
  if (!p) return std::monostate{};
  return p->to_iso8601();
}

// Runs a cached statement with `values` bound; true when it yields a row.
Result<bool> any_row(Connection& conn, std::string_view sql, std::span<const SqlValue> values) {
  // The statement comes from the connection's cache, keyed by its text. Every call with the same
  // SQL shape therefore reuses one prepared statement, and only its first step is taken.
  VELLUMAR_ASSIGN_OR_RETURN(auto st, conn.prepare_cached(sql));
  VELLUMAR_RETURN_IF_ERROR(st->bind_all(values));
  return st->step();
}

// Meant for aggregate queries, which always return one row. A query that returns no row is
// therefore reported as an SQLITE_DONE error rather than read as zero.
Result<int64_t> single_count(Connection& conn, std::string_view sql, std::span<const SqlValue> values) {
  VELLUMAR_ASSIGN_OR_RETURN(auto st, conn.prepare_cached(sql));
  VELLUMAR_RETURN_IF_ERROR(st->bind_all(values));
  VELLUMAR_ASSIGN_OR_RETURN(const bool has_row, st->step());
  if (!has_row) return sqlite_error(SQLITE_DONE, "Query returned no rows");
  return st->get_int64(0);
}

// A NULL column stays an empty optional. Text goes through stored_period, which names `column` in
// any parse error.
Result<std::optional<Period>> stored_opt_period(std::string_view column, const std::optional<std::string>& text) {
  if (!text) return std::optional<Period>();
  VELLUMAR_ASSIGN_OR_RETURN(Period p, stored_period(column, *text));
  return std::optional<Period>(p);
}

// The feature-kind pieces of an existence subquery. Kind and column come from this table, so
// the statement text depends on the kinds only; every key and value is bound.
struct FeatureColumn {
  std::string_view kind;
  std::string_view column;
};

// Maps each kind to the literal that is spliced into the SQL text and to the value column of
// feature_sets that holds it.
FeatureColumn feature_column(const FeatureValue& v) {
  switch (v.kind()) {
    case FeatureValue::Kind::Int: return {"int", "value_int"};
    case FeatureValue::Kind::Float: return {"float", "value_float"};
    case FeatureValue::Kind::Bool: return {"bool", "value_bool"};
    case FeatureValue::Kind::String: return {"str", "value_str"};
  }
  return {"int", "value_int"};
}

// A bool binds as the integer 1 or 0, so true compares against value_bool as 1.
SqlValue feature_sql_value(const FeatureValue& v) {
  switch (v.kind()) {
    case FeatureValue::Kind::Int: return v.as_int();
    case FeatureValue::Kind::Float: return v.as_float();
    case FeatureValue::Kind::Bool: return int64_t{v.as_bool() ? 1 : 0};
    case FeatureValue::Kind::String: return v.as_string();
  }
  return std::monostate{};
}

}  // namespace

// Anything other than Resolution maps to "interval". The result is spliced into SQL text, so it
// only ever comes from these two literals.
std::string_view period_column_name(PeriodColumn column) {
  return column == PeriodColumn::Resolution ? "resolution" : "interval";
}

// A non-empty feature set is first tried as an exact match through its hash. If that finds
// nothing, the query requires each given key and value pair to be present in the row's feature
// set. Without features, only the plain filter clause is used.
Result<bool> MetadataStore::exists(const MetadataFilter& filter) const {
  return catch_alloc_failure(kNoMemory, [&]() -> Result<bool> {
    Connection& conn = conn_for_reads();
    if (filter.features && !filter.features->empty()) {
      if (!filter.features_hash) {
        // An exact match of the whole set is also a subset match, and it is one indexed test.
        MetadataFilter exact = filter;
        // With features cleared and a hash set, the recursive call takes the plain branch below,
        // so the recursion goes one level deep at most.
        exact.features.reset();
        exact.features_hash = ::vellumar::features_hash(*filter.features);
        VELLUMAR_ASSIGN_OR_RETURN(const bool found, exists(exact));
        if (found) return true;
      }
      // The filter's own bound values come first in clause.values. Each feature then appends a key
      // and a value, in the same order as the two placeholders it adds to the text.
      WhereClause clause = filter.to_sql();
      std::string sql = "SELECT 1 FROM time_series_associations " + clause.text;
      for (const auto& [key, value] : *filter.features) {
        if (value.is_float() && (std::isnan(value.as_float()) ||
                                 (value.as_float() == 0.0 && std::signbit(value.as_float())))) {
          // No stored feature is NaN or negative zero, so no row can hold this pair.
          return false;
        }
        // For example, {"region": "north"} adds `AND EXISTS (... fs.key = ? AND fs.value_kind =
        // 'str' AND fs.value_str = ?)` and binds "region" and then "north". A row must satisfy
        // every such test, so its set may hold more pairs than the filter.
        const FeatureColumn fc = feature_column(value);
        sql += " AND EXISTS (SELECT 1 FROM feature_sets fs WHERE fs.features_hash = "
               "time_series_associations.features_hash AND fs.key = ? AND fs.value_kind = '";
        sql += fc.kind;
        sql += "' AND fs.";
        sql += fc.column;
        sql += " = ?)";
        clause.values.emplace_back(key);
        clause.values.push_back(feature_sql_value(value));
      }
      // A single row settles existence.
      sql += " LIMIT 1";
      return any_row(conn, sql, clause.values);
    }
    // An empty feature set takes this path too and adds no feature test here.
    const WhereClause clause = filter.to_sql();
    return any_row(conn, "SELECT 1 FROM time_series_associations " + clause.text + " LIMIT 1", clause.values);
  });
}

// Rows come back ordered by type code. A code with no known type is skipped, so the counts can add
// up to fewer than the table's rows.
Result<std::vector<std::pair<TimeSeriesType, int64_t>>> MetadataStore::counts_by_type() const {
  return catch_alloc_failure(kNoMemory, [&]() -> Result<std::vector<std::pair<TimeSeriesType, int64_t>>> {
    VELLUMAR_ASSIGN_OR_RETURN(auto st, conn_for_reads().prepare_cached(
                                           "SELECT time_series_type, COUNT(*) FROM time_series_associations\n"
                                           "             GROUP BY time_series_type ORDER BY time_series_type"));
    std::vector<std::pair<TimeSeriesType, int64_t>> out;
    for (;;) {
      VELLUMAR_ASSIGN_OR_RETURN(const bool has_row, st->step());
      if (!has_row) break;
      VELLUMAR_ASSIGN_OR_RETURN(const int64_t code, st->get_int64(0));
      VELLUMAR_ASSIGN_OR_RETURN(const int64_t n, st->get_int64(1));
      // A code from a newer build has no kind here; it is left out rather than failing the count.
      if (auto type = TimeSeriesType::from_code(code)) out.emplace_back(*type, n);
    }
    return out;
  });
}

// Every row is read before any text is parsed. A bad stored period therefore fails the call only
// after the statement has run to its end. The output keeps the SQL's ascending order of the stored
// text.
Result<std::vector<Period>> MetadataStore::distinct_periods(PeriodColumn column,
                                                            std::optional<TimeSeriesType> type) const {
  return catch_alloc_failure(kNoMemory, [&]() -> Result<std::vector<Period>> {
    const std::string_view col = period_column_name(column);
    WhereClause clause;
    clause.text = "SELECT DISTINCT " + std::string(col) + " FROM time_series_associations\n             WHERE " +
                  std::string(col) + " IS NOT NULL";
    // Only when a type is given does this add a predicate and its bound values to clause.values,
    // which are bound below.
    if (type) push_type_predicate(clause, TypeMode::Family, type->code(), false);
    clause.text += " ORDER BY " + std::string(col) + " ASC";
    VELLUMAR_ASSIGN_OR_RETURN(auto st, conn_for_reads().prepare_cached(clause.text));
    VELLUMAR_RETURN_IF_ERROR(st->bind_all(clause.values));
    std::vector<std::string> texts;
    for (;;) {
      VELLUMAR_ASSIGN_OR_RETURN(const bool has_row, st->step());
      if (!has_row) break;
      VELLUMAR_ASSIGN_OR_RETURN(auto text, st->get_text(0));
      texts.push_back(std::move(text));
    }
    std::vector<Period> out;
    out.reserve(texts.size());
    for (const auto& t : texts) {
      VELLUMAR_ASSIGN_OR_RETURN(Period p, stored_period(col, t));
      out.push_back(p);
    }
    return out;
  });
}

// Reads every matching row first, then converts each one. A bad owner_category code, a
// features_hash of the wrong length or a bad stored period fails the whole list with an integrity
// error. The horizon is returned beside each identity, not inside it.
Result<std::vector<std::pair<AssociationIdentity, std::optional<Period>>>> MetadataStore::list_identities(
    TimeSeriesType type) const {
  return catch_alloc_failure(kNoMemory, [&]() -> Result<std::vector<std::pair<AssociationIdentity, std::optional<Period>>>> {
    struct Raw {
      int64_t owner_id;
      int64_t category;
      std::string name;
      std::optional<std::string> resolution, interval, horizon;
      std::vector<uint8_t> features_hash;
    };
    std::vector<Raw> raws;
    {
      VELLUMAR_ASSIGN_OR_RETURN(
          auto st, conn_for_reads().prepare_cached("SELECT owner_id, owner_category, name, resolution, interval, "
                                                   "features_hash, horizon\n"
                                                   "             FROM time_series_associations WHERE time_series_type = ?1"));
      // Matches the exact type code only.
      VELLUMAR_RETURN_IF_ERROR(st->bind_int64(1, type.code()));
      for (;;) {
        VELLUMAR_ASSIGN_OR_RETURN(const bool has_row, st->step());
        if (!has_row) break;
        Raw r;
        VELLUMAR_ASSIGN_OR_RETURN(r.owner_id, st->get_int64(0));
        VELLUMAR_ASSIGN_OR_RETURN(r.category, st->get_int64(1));
        VELLUMAR_ASSIGN_OR_RETURN(r.name, st->get_text(2));
        VELLUMAR_ASSIGN_OR_RETURN(r.resolution, st->get_opt_text(3));
        VELLUMAR_ASSIGN_OR_RETURN(r.interval, st->get_opt_text(4));
        VELLUMAR_ASSIGN_OR_RETURN(r.features_hash, st->get_blob(5));
        VELLUMAR_ASSIGN_OR_RETURN(r.horizon, st->get_opt_text(6));
        raws.push_back(std::move(r));
      }
    }
    std::vector<std::pair<AssociationIdentity, std::optional<Period>>> out;
    out.reserve(raws.size());
    for (auto& r : raws) {
      AssociationIdentity id;
      id.owner_id = r.owner_id;
      auto category = OwnerCategory::from_code(r.category);
      if (!category) return TimeSeriesError::integrity("bad owner_category code " + std::to_string(r.category));
      id.owner_category = *category;
      id.name = std::move(r.name);
      auto fh = ContentHash::from_bytes(r.features_hash);
      if (!fh) return TimeSeriesError::integrity("features_hash is not 32 bytes");
      id.features_hash = *fh;
      VELLUMAR_ASSIGN_OR_RETURN(id.resolution, stored_opt_period("resolution", r.resolution));
      VELLUMAR_ASSIGN_OR_RETURN(id.interval, stored_opt_period("interval", r.interval));
      VELLUMAR_ASSIGN_OR_RETURN(auto horizon, stored_opt_period("horizon", r.horizon));
      out.emplace_back(std::move(id), horizon);
    }
    return out;
  });
}

// Every listed row must reference a timestamp vector; the first one that does not fails the whole
// call. Each distinct hash in listing.timestamps_hashes is then loaded once from `backend` into
// out.axes, in that order.
Result<TimelineRows> MetadataStore::list_timeline_rows(const MetadataFilter& filter,
                                                       const storage::StorageBackend& backend) const {
  return catch_alloc_failure(kNoMemory, [&]() -> Result<TimelineRows> {
    VELLUMAR_ASSIGN_OR_RETURN(Listing listing, list_inner(filter, nullptr));
    TimelineRows out;
    out.rows.reserve(listing.rows.size());
    for (auto& row : listing.rows) {
      if (!row.timestamps_hash) {
        return TimeSeriesError::integrity("association '" + row.record.name + "' (owner " +
                                          std::to_string(row.record.owner_id) + ") is a " +
                                          row.record.time_series_type.name() + " but references no timestamp vector");
      }
      out.rows.emplace_back(std::move(row.record), row.axis);
    }
    out.axes.reserve(listing.timestamps_hashes.size());
    for (const auto& h : listing.timestamps_hashes) {
      VELLUMAR_ASSIGN_OR_RETURN(auto axis, timestamps_for_hash(h, backend));
      out.axes.push_back(std::move(axis));
    }
    return out;
  });
}

// Uses the same listing as list_timeline_rows but reads nothing from storage and accepts rows
// without a timestamps hash.
Result<TimelineCohorts> MetadataStore::list_timeline_cohorts(const MetadataFilter& filter) const {
  return catch_alloc_failure(kNoMemory, [&]() -> Result<TimelineCohorts> {
    VELLUMAR_ASSIGN_OR_RETURN(Listing listing, list_inner(filter, nullptr));
    TimelineCohorts out;
    out.rows.reserve(listing.rows.size());
    for (auto& row : listing.rows) out.rows.push_back(std::move(row.record));
    out.timestamps_hashes = std::move(listing.timestamps_hashes);
    return out;
  });
}

// Takes the first association that references the array. No association gives not_found, and
// stored text that does not parse gives an integrity error.
Result<ElementType> MetadataStore::element_type_for_hash(const ContentHash& data_hash) const {
  return catch_alloc_failure(kNoMemory, [&]() -> Result<ElementType> {
    VELLUMAR_ASSIGN_OR_RETURN(
        auto st, conn_for_reads().prepare_cached("SELECT element_type FROM time_series_associations WHERE data_hash = ?1 LIMIT 1"));
    VELLUMAR_RETURN_IF_ERROR(st->bind_blob(1, std::span<const uint8_t>(data_hash.bytes.data(), data_hash.bytes.size())));
    VELLUMAR_ASSIGN_OR_RETURN(const bool has_row, st->step());
    if (!has_row) return TimeSeriesError::not_found();
    VELLUMAR_ASSIGN_OR_RETURN(const std::string text, st->get_text(0));
    auto et = ElementType::parse(text);
    if (!et) {
      return TimeSeriesError::integrity("catalog holds an invalid element_type " + quoted_text(text) + " for array " +
                                        data_hash.hex());
    }
    return *et;
  });
}

// Checks each value's storage class, because an SQLite column can hold any type. A valid hash goes
// into the set, so duplicates collapse. Any other value adds a message to problems instead of
// failing the call.
Result<ReferencedTimestampHashes> MetadataStore::referenced_timestamp_hashes() const {
  return catch_alloc_failure(kNoMemory, [&]() -> Result<ReferencedTimestampHashes> {
    VELLUMAR_ASSIGN_OR_RETURN(auto st, conn_for_reads().prepare_cached(
                                           "SELECT DISTINCT timestamps_hash FROM time_series_associations\n"
                                           "             WHERE timestamps_hash IS NOT NULL"));
    ReferencedTimestampHashes out;
    for (;;) {
      VELLUMAR_ASSIGN_OR_RETURN(const bool has_row, st->step());
      if (!has_row) break;
      switch (st->column_type(0)) {
        case ColumnType::Blob: {
          VELLUMAR_ASSIGN_OR_RETURN(auto raw, st->get_blob(0));
          if (auto h = ContentHash::from_bytes(raw)) {
            out.hashes.insert(*h);
          } else {
            out.problems.push_back("malformed catalog row: timestamps_hash is " + std::to_string(raw.size()) +
                                   " bytes, expected 32");
          }
          break;
        }
        case ColumnType::Integer:
          out.problems.push_back("malformed catalog row: timestamps_hash is an integer, expected a 32-byte blob");
          break;
        case ColumnType::Real:
          out.problems.push_back("malformed catalog row: timestamps_hash is a real, expected a 32-byte blob");
          break;
        case ColumnType::Text:
          out.problems.push_back("malformed catalog row: timestamps_hash is text, expected a 32-byte blob");
          break;
        case ColumnType::Null:
          out.problems.push_back("malformed catalog row: timestamps_hash is NULL, expected a 32-byte blob");
          break;
      }
    }
    return out;
  });
}

// An empty span returns zero without a query. The codes are spliced into the text by code_list, so
// each different set of types gives its own cached statement text with nothing bound.
Result<int64_t> MetadataStore::count_distinct_arrays_for_types(std::span<const TimeSeriesType> types) const {
  return catch_alloc_failure(kNoMemory, [&]() -> Result<int64_t> {
    if (types.empty()) return int64_t{0};
    std::vector<int64_t> codes;
    codes.reserve(types.size());
    for (TimeSeriesType t : types) codes.push_back(t.code());
    const std::string sql = "SELECT COUNT(DISTINCT data_hash) FROM time_series_associations\n             WHERE time_series_type IN (" +
                            code_list(codes) + ")";
    return single_count(conn_for_reads(), sql, {});
  });
}

// Counts each owner id once within the category.
Result<int64_t> MetadataStore::count_distinct_owners_in_category(OwnerCategory category) const {
  return catch_alloc_failure(kNoMemory, [&]() -> Result<int64_t> {
    const SqlValue values[] = {category.code()};
    return single_count(conn_for_reads(),
                        "SELECT COUNT(DISTINCT owner_id) FROM time_series_associations\n"
                        "             WHERE owner_category = ?1",
                        values);
  });
}

// A free function over a const store: read_connection lets it prepare on the store's connection.
// The values follow the placeholders ?1 to ?6 of kFamilyProbeSql.
Result<bool> forecast_family_conflict(const MetadataStore& store, int64_t owner_id, OwnerCategory category,
                                      std::string_view name, const std::optional<Period>& resolution,
                                      const ContentHash& features_hash, TimeSeriesType type) {
  const SqlValue values[] = {owner_id,          category.code(), type.code(), std::string(name),
                             opt_period_value(resolution), blob_value(features_hash)};
  return any_row(read_connection(store), kFamilyProbeSql, values);
}

// Builds the family key from a deleted row and adds that row's data_hash as ?7.
Result<bool> forecast_family_conflict_on_array(const MetadataStore& store, const DeletedRow& row,
                                               TimeSeriesType type) {
  const SqlValue values[] = {row.owner_id,
                             row.owner_category.code(),
                             type.code(),
                             row.name,
                             opt_period_value(row.resolution),
                             blob_value(row.features_hash),
                             blob_value(row.data_hash)};
  return any_row(read_connection(store), kFamilyProbeOnArraySql, values);
}

// There are only two statement texts: the whole table when scope.owner is empty, or one owner's
// rows. This uses plain prepare, not the cache. The blobs are returned as raw bytes and their
// length is not checked.
Result<std::vector<std::vector<uint8_t>>> collect_data_hashes(const MetadataStore& store, const DataHashScope& scope) {
  Connection& conn = read_connection(store);
  std::vector<SqlValue> values;
  std::string sql = "SELECT data_hash FROM time_series_associations";
  if (scope.owner) {
    sql += " WHERE owner_id = ?1 AND owner_category = ?2";
    values.emplace_back(scope.owner->first);
    values.emplace_back(scope.owner->second.code());
  }
  VELLUMAR_ASSIGN_OR_RETURN(auto st, conn.prepare(sql));
  VELLUMAR_RETURN_IF_ERROR(st.bind_all(values));
  std::vector<std::vector<uint8_t>> out;
  for (;;) {
    VELLUMAR_ASSIGN_OR_RETURN(const bool has_row, st.step());
    if (!has_row) break;
    VELLUMAR_ASSIGN_OR_RETURN(auto bytes, st.get_blob(0));
    out.push_back(std::move(bytes));
  }
  return out;
}

// Unlike referenced_timestamp_hashes, this reports nothing about malformed values.
Result<std::vector<ContentHash>> owner_timestamps_hashes(const MetadataStore& store, int64_t owner_id,
                                                         OwnerCategory category) {
  Connection& conn = read_connection(store);
  const SqlValue values[] = {SqlValue(owner_id), SqlValue(category.code())};
  VELLUMAR_ASSIGN_OR_RETURN(auto st,
                            conn.prepare_cached("SELECT DISTINCT timestamps_hash FROM time_series_associations\n"
                                                "WHERE owner_id = ?1 AND owner_category = ?2\n"
                                                "AND timestamps_hash IS NOT NULL"));
  VELLUMAR_RETURN_IF_ERROR(st->bind_all(values));
  std::vector<ContentHash> out;
  for (;;) {
    VELLUMAR_ASSIGN_OR_RETURN(const bool has_row, st->step());
    if (!has_row) break;
    // A value that is not a blob, or a blob of the wrong length, is skipped without a message.
    if (st->column_type(0) != ColumnType::Blob) continue;
    VELLUMAR_ASSIGN_OR_RETURN(const std::vector<uint8_t> bytes, st->get_blob(0));
    if (const std::optional<ContentHash> hash = ContentHash::from_bytes(bytes)) out.push_back(*hash);
  }
  return out;
}

}  // namespace vellumar::metadata
