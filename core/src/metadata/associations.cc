// Statements on the two association tables, rendered from their fixed descriptions, and the
// distinct owners of series rows.

#include "metadata/assoc_table.h"
#include <sqlite3.h>

#include "metadata/metadata_store.h"
#include "metadata/schema_check.h"

namespace vellumar::metadata {

namespace {

// Left is the parent or component end; Right is the child or attribute end.
std::string_view end_id_column(const AssocTable& table, AssocEnd end) {
  return end == AssocEnd::Left ? table.left_id() : table.right_id();
}

std::string_view end_type_column(const AssocTable& table, AssocEnd end) {
  return end == AssocEnd::Left ? table.left_type() : table.right_type();
}

// Only constants from AssocTable, aggregate texts and clause texts are joined here; ids and type
// names are always bound as parameters.
std::string cat(std::initializer_list<std::string_view> parts) {
  std::string out;
  for (auto p : parts) out += p;
  return out;
}

}  // namespace

void push_end_id(WhereClause& clause, const AssocTable& table, AssocEnd end, std::optional<int64_t> id) {
  // An absent id adds nothing, so that end is not restricted.
  if (!id) return;
  clause.text += " AND ";
  clause.text += end_id_column(table, end);
  clause.text += " = ?";
  clause.values.emplace_back(*id);
}

void push_end_types(WhereClause& clause, const AssocTable& table, AssocEnd end,
                    const std::optional<std::vector<std::string>>& types) {
  if (!types) return;
  // An empty list must match no row. " AND 0" does that and still keeps the statement valid.
  if (types->empty()) {
    clause.text += " AND 0";
    return;
  }
  clause.text += " AND ";
  clause.text += end_type_column(table, end);
  clause.text += " IN (";
  // There is one placeholder per type, and values are appended in the same order. For example,
  // {"a","b"} on the right end of the parent-child table gives " AND child_type IN (?, ?)".
  for (size_t i = 0; i < types->size(); ++i) {
    if (i > 0) clause.text += ", ";
    clause.text += "?";
  }
  clause.text += ")";
  for (const auto& t : *types) clause.values.emplace_back(t);
}

WhereClause EndpointFilter::to_sql(const AssocTable& table) const {
  // The ids are pushed before the types, so the order of values matches the order of placeholders.
  // For example, left_id 5 with right_types {"x"} on the parent-child table appends " AND
  // parent_id = ? AND child_type IN (?)" and binds [5, "x"].
  WhereClause c;
  push_end_id(c, table, AssocEnd::Left, left_id);
  push_end_id(c, table, AssocEnd::Right, right_id);
  push_end_types(c, table, AssocEnd::Left, left_types);
  push_end_types(c, table, AssocEnd::Right, right_types);
  return c;
}

std::string_view aggregate_sql(AssocAggregate aggregate) {
  switch (aggregate) {
    case AssocAggregate::CountAll: return "COUNT(*)";
    case AssocAggregate::CountDistinctAttributeId: return "COUNT(DISTINCT attribute_id)";
    case AssocAggregate::CountDistinctComponentId: return "COUNT(DISTINCT component_id)";
  }
  // Reached only for a value outside the enumerators; it falls back to counting all rows.
  return "COUNT(*)";
}

Result<int64_t> MetadataStore::insert_parent_child_association(const ParentChildAssociation& edge) {
  return catch_alloc_failure(kNoMemory, [&]() -> Result<int64_t> {
    // The message is built up front but used only if the insert is refused as a duplicate endpoint
    // pair.
    std::string message = "component " + std::to_string(edge.parent_id) + " is already the parent of component " +
                          std::to_string(edge.child_id);
    return assoc_insert(PARENT_CHILD_TABLE, edge.parent_id, edge.parent_type, edge.child_id, edge.child_type,
                        std::move(message));
  });
}

Result<int64_t> MetadataStore::insert_supplemental_attribute_association(
    const SupplementalAttributeAssociation& attachment) {
  return catch_alloc_failure(kNoMemory, [&]() -> Result<int64_t> {
    std::string message = "attribute " + std::to_string(attachment.attribute_id) + " is already attached to component " +
                          std::to_string(attachment.component_id);
    return assoc_insert(SUPPLEMENTAL_ATTRIBUTE_TABLE, attachment.component_id, attachment.component_type,
                        attachment.attribute_id, attachment.attribute_type, std::move(message));
  });
}

Result<int64_t> MetadataStore::assoc_insert(const AssocTable& table, int64_t left_id, std::string_view left_type,
                                            int64_t right_id, std::string_view right_type,
                                            std::string duplicate_message) {
  return catch_alloc_failure(kNoMemory, [&]() -> Result<int64_t> {
    // Type columns hold UTF-8 text only; every read of the table would refuse anything else.
    if (!is_valid_utf8(left_type) || !is_valid_utf8(right_type)) {
      return TimeSeriesError::invalid_parameter("an association's type name is not valid UTF-8 text");
    }
    // The text depends only on the table, so prepare_cached keeps one statement per table.
    const std::string sql = cat({"INSERT INTO ", table.table(), " (", table.left_id(), ", ", table.left_type(), ", ",
                                 table.right_id(), ", ", table.right_type(), ") VALUES (?1, ?2, ?3, ?4)"});
    VELLUMAR_ASSIGN_OR_RETURN(auto st, conn_.prepare_cached(sql));
    VELLUMAR_RETURN_IF_ERROR(st->bind_int64(1, left_id));
    VELLUMAR_RETURN_IF_ERROR(st->bind_text(2, left_type));
    VELLUMAR_RETURN_IF_ERROR(st->bind_int64(3, right_id));
    VELLUMAR_RETURN_IF_ERROR(st->bind_text(4, right_type));
    auto ran = st->run();
    if (!ran.ok()) {
      const TimeSeriesError& err = ran.error();
      // SQLite names the first unique index that refuses the row: one someone added may come
      // before the store's own, so the store's rule (one row per endpoint pair) is asked first.
      VELLUMAR_ASSIGN_OR_RETURN(std::optional<TimeSeriesError> added, refusal_by_added_unique_index(conn_, err));
      if (added) {
        const SqlValue pair[] = {left_id, right_id};
        VELLUMAR_ASSIGN_OR_RETURN(const std::optional<int64_t> taken,
                                  conn_.query_int64(cat({"SELECT 1 FROM ", table.table(), " WHERE ", table.left_id(),
                                                         " = ?1 AND ", table.right_id(), " = ?2"}),
                                                    pair));
        if (!taken) return std::move(*added);
      }
      // The low byte of an extended result code is its primary code. For example,
      // SQLITE_CONSTRAINT_UNIQUE (2067) & 0xff is 19, which is SQLITE_CONSTRAINT, so any
      // constraint refusal is reported as a duplicate association.
      if (err.is(ErrorKind::Sqlite) && (err.code() & 0xff) == SQLITE_CONSTRAINT) {
        return TimeSeriesError::duplicate_association(std::move(duplicate_message));
      }
      return std::move(ran).error();
    }
    // The new row's rowid is returned as its id.
    return conn_.last_insert_rowid();
  });
}

Result<std::vector<AssocRow>> MetadataStore::assoc_list(const AssocTable& table, const EndpointFilter& filter) const {
  return catch_alloc_failure(kNoMemory, [&]() -> Result<std::vector<AssocRow>> {
    // When has_assoc_table reports the table absent, an empty list is returned instead of an error
    // from prepare.
    if (!has_assoc_table(table)) return std::vector<AssocRow>{};
    const WhereClause clause = filter.to_sql(table);
    // The text varies only with the table and the filter shape, so each shape reuses one cached
    // statement. ORDER BY id makes the row order stable.
    const std::string sql = cat({"SELECT id, ", table.left_id(), ", ", table.left_type(), ", ", table.right_id(), ", ",
                                 table.right_type(), " FROM ", table.table(), " ", clause.text, " ORDER BY id"});
    VELLUMAR_ASSIGN_OR_RETURN(auto st, conn_for_reads().prepare_cached(sql));
    VELLUMAR_RETURN_IF_ERROR(st->bind_all(clause.values));
    std::vector<AssocRow> out;
    for (;;) {
      VELLUMAR_ASSIGN_OR_RETURN(const bool has_row, st->step());
      if (!has_row) break;
      AssocRow r;
      // Column indexes follow the SELECT list: id, left id, left type, right id, right type.
      VELLUMAR_ASSIGN_OR_RETURN(r.id, st->get_int64(0));
      VELLUMAR_ASSIGN_OR_RETURN(r.left_id, st->get_int64(1));
      VELLUMAR_ASSIGN_OR_RETURN(r.left_type, st->get_text(2));
      VELLUMAR_ASSIGN_OR_RETURN(r.right_id, st->get_int64(3));
      VELLUMAR_ASSIGN_OR_RETURN(r.right_type, st->get_text(4));
      out.push_back(std::move(r));
    }
    return out;
  });
}

Result<int64_t> MetadataStore::assoc_count(const AssocTable& table, const EndpointFilter& filter,
                                           AssocAggregate aggregate) const {
  return catch_alloc_failure(kNoMemory, [&]() -> Result<int64_t> {
    // An absent table counts as zero rows.
    if (!has_assoc_table(table)) return int64_t{0};
    const WhereClause clause = filter.to_sql(table);
    // For example, CountDistinctAttributeId on the supplemental table gives "SELECT COUNT(DISTINCT
    // attribute_id) FROM supplemental_attribute_associations " followed by the clause text.
    const std::string sql = cat({"SELECT ", aggregate_sql(aggregate), " FROM ", table.table(), " ", clause.text});
    VELLUMAR_ASSIGN_OR_RETURN(auto st, conn_for_reads().prepare_cached(sql));
    VELLUMAR_RETURN_IF_ERROR(st->bind_all(clause.values));
    VELLUMAR_ASSIGN_OR_RETURN(const bool has_row, st->step());
    // An aggregate with no GROUP BY always yields one row, so getting none is reported as an
    // SQLite error.
    if (!has_row) return sqlite_error(SQLITE_DONE, "Query returned no rows");
    return st->get_int64(0);
  });
}

Result<bool> MetadataStore::assoc_has(const AssocTable& table, const EndpointFilter& filter) const {
  return catch_alloc_failure(kNoMemory, [&]() -> Result<bool> {
    if (!has_assoc_table(table)) return false;
    const WhereClause clause = filter.to_sql(table);
    const std::string sql = cat({"SELECT 1 FROM ", table.table(), " ", clause.text, " LIMIT 1"});
    VELLUMAR_ASSIGN_OR_RETURN(auto st, conn_for_reads().prepare_cached(sql));
    VELLUMAR_RETURN_IF_ERROR(st->bind_all(clause.values));
    VELLUMAR_ASSIGN_OR_RETURN(const bool has_row, st->step());
    // The column is read only so that a read error surfaces; its value is ignored.
    if (has_row) VELLUMAR_RETURN_IF_ERROR(st->get_int64(0));
    return has_row;
  });
}

// Unlike the reads, this does not check first whether the table exists. Deletes run on the write
// connection with an uncached statement.
Result<uint64_t> MetadataStore::assoc_delete(const AssocTable& table, const EndpointFilter& filter) {
  return catch_alloc_failure(kNoMemory, [&]() -> Result<uint64_t> {
    const WhereClause clause = filter.to_sql(table);
    const std::string sql = cat({"DELETE FROM ", table.table(), " ", clause.text});
    VELLUMAR_ASSIGN_OR_RETURN(auto st, conn_.prepare(sql));
    VELLUMAR_RETURN_IF_ERROR(st.bind_all(clause.values));
    VELLUMAR_RETURN_IF_ERROR(st.run());
    // Returns the number of rows this statement deleted; this is zero when the filter matched
    // nothing.
    return static_cast<uint64_t>(conn_.changes());
  });
}

Result<std::vector<int64_t>> MetadataStore::assoc_ids(const AssocTable& table, const EndpointFilter& filter,
                                                      AssocEnd end) const {
  return catch_alloc_failure(kNoMemory, [&]() -> Result<std::vector<int64_t>> {
    if (!has_assoc_table(table)) return std::vector<int64_t>{};
    const WhereClause clause = filter.to_sql(table);
    const std::string_view col = end_id_column(table, end);
    // DISTINCT together with ORDER BY gives each endpoint id once, in ascending order.
    const std::string sql =
        cat({"SELECT DISTINCT ", col, " FROM ", table.table(), " ", clause.text, " ORDER BY ", col});
    VELLUMAR_ASSIGN_OR_RETURN(auto st, conn_for_reads().prepare_cached(sql));
    VELLUMAR_RETURN_IF_ERROR(st->bind_all(clause.values));
    std::vector<int64_t> out;
    for (;;) {
      VELLUMAR_ASSIGN_OR_RETURN(const bool has_row, st->step());
      if (!has_row) break;
      VELLUMAR_ASSIGN_OR_RETURN(const int64_t id, st->get_int64(0));
      out.push_back(id);
    }
    return out;
  });
}

Result<std::vector<std::pair<std::string, int64_t>>> MetadataStore::assoc_counts_by_type(const AssocTable& table,
                                                                                          AssocEnd end) const {
  return catch_alloc_failure(kNoMemory, [&]() -> Result<std::vector<std::pair<std::string, int64_t>>> {
    if (!has_assoc_table(table)) return std::vector<std::pair<std::string, int64_t>>{};
    const std::string_view col = end_type_column(table, end);
    // Returns one pair per distinct type text at the chosen end, sorted by type, with the number
    // of rows that carry it.
    const std::string sql = cat({"SELECT ", col, ", COUNT(*) FROM ", table.table(), " GROUP BY ", col, " ORDER BY ", col});
    VELLUMAR_ASSIGN_OR_RETURN(auto st, conn_for_reads().prepare_cached(sql));
    std::vector<std::pair<std::string, int64_t>> out;
    for (;;) {
      VELLUMAR_ASSIGN_OR_RETURN(const bool has_row, st->step());
      if (!has_row) break;
      VELLUMAR_ASSIGN_OR_RETURN(auto type, st->get_text(0));
      VELLUMAR_ASSIGN_OR_RETURN(const int64_t n, st->get_int64(1));
      out.emplace_back(std::move(type), n);
    }
    return out;
  });
}

Result<std::vector<SupplementalAttributeSummaryRow>> MetadataStore::supplemental_attribute_summary() const {
  return catch_alloc_failure(kNoMemory, [&]() -> Result<std::vector<SupplementalAttributeSummaryRow>> {
    // Checked through the flag rather than has_assoc_table. When the table is absent, the summary
    // is empty.
    if (!has_supplemental_attribute_associations_) return std::vector<SupplementalAttributeSummaryRow>{};
    VELLUMAR_ASSIGN_OR_RETURN(auto st, conn_for_reads().prepare_cached(
                                           "SELECT attribute_type, component_type, COUNT(*)\n"
                                           "             FROM supplemental_attribute_associations\n"
                                           "             GROUP BY attribute_type, component_type\n"
                                           "             ORDER BY attribute_type, component_type"));
    std::vector<SupplementalAttributeSummaryRow> out;
    // Yields one row per pair of attribute type and component type, in ascending order of both.
    for (;;) {
      VELLUMAR_ASSIGN_OR_RETURN(const bool has_row, st->step());
      if (!has_row) break;
      SupplementalAttributeSummaryRow r;
      VELLUMAR_ASSIGN_OR_RETURN(r.attribute_type, st->get_text(0));
      VELLUMAR_ASSIGN_OR_RETURN(r.component_type, st->get_text(1));
      VELLUMAR_ASSIGN_OR_RETURN(r.count, st->get_int64(2));
      out.push_back(std::move(r));
    }
    return out;
  });
}

Result<std::vector<int64_t>> MetadataStore::list_owner_ids(OwnerCategory category, std::optional<TimeSeriesType> type,
                                                           const std::optional<Period>& resolution) const {
  return catch_alloc_failure(kNoMemory, [&]() -> Result<std::vector<int64_t>> {
    WhereClause clause;
    clause.text =
        "SELECT DISTINCT owner_id FROM time_series_associations\n"
        "             WHERE owner_category = ?";
    // The category code is bound first, so it fills the first placeholder in the text.
    clause.values.emplace_back(category.code());
    // Filtering by type family, its predicate and value go before the resolution's.
    if (type) push_type_predicate(clause, TypeMode::Family, type->code(), false);
    if (resolution) {
      clause.text += " AND resolution = ?";
      // The resolution is compared as its ISO 8601 text.
      clause.values.emplace_back(resolution->to_iso8601());
    }
    // Prepared without the cache. The text changes with which optional parts are present.
    VELLUMAR_ASSIGN_OR_RETURN(auto st, conn_for_reads().prepare(clause.text));
    VELLUMAR_RETURN_IF_ERROR(st.bind_all(clause.values));
    std::vector<int64_t> out;
    for (;;) {
      VELLUMAR_ASSIGN_OR_RETURN(const bool has_row, st.step());
      if (!has_row) break;
      VELLUMAR_ASSIGN_OR_RETURN(const int64_t id, st.get_int64(0));
      // DISTINCT in the statement lists each owner id once; no order is imposed.
      out.push_back(id);
    }
    return out;
  });
}

}  // namespace vellumar::metadata
