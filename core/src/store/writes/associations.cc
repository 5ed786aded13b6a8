// The association operations: supplemental attributes attached to components, and parent-child
// edges between components. Catalogue work only; every write runs in one savepoint, so a
// failed call, batches included, leaves both tables as they were.
#include "store/engine.h"
#include <sqlite3.h>

#include "metadata/schema_check.h"

namespace vellumar::store {

namespace {

using metadata::AssocAggregate;
using metadata::AssocEnd;
using metadata::AssocRow;
using metadata::AssocTable;
using metadata::EndpointFilter;
using metadata::ParentChildAssociation;
using metadata::ParentChildFilter;
using metadata::SqlValue;
using metadata::SupplementalAttributeAssociation;

// kAttachments is the component-to-attribute table: its Left end is the component and its Right
// end the attribute. kEdges is the parent-child table: Left is the parent and Right the child.
const AssocTable& kAttachments = metadata::SUPPLEMENTAL_ATTRIBUTE_TABLE;
const AssocTable& kEdges = metadata::PARENT_CHILD_TABLE;

// Both tables share one filter shape; each field maps in order onto the left and right ends.
EndpointFilter endpoints(const ParentChildFilter& f) {
  return EndpointFilter{f.left_id, f.right_id, f.left_types, f.right_types};
}

// These two overloads let insert_all choose the insert for each table from the element type alone.
Result<int64_t> insert_one(metadata::MetadataStore& md, const SupplementalAttributeAssociation& a) {
  return md.insert_supplemental_attribute_association(a);
}
Result<int64_t> insert_one(metadata::MetadataStore& md, const ParentChildAssociation& a) {
  return md.insert_parent_child_association(a);
}

// A component id rewrite: the statements of one table, a query that gives a row when the rewrite
// would leave two rows of one endpoint pair (the table's own rule), and the text of that refusal.
struct Rewrite {
  // type_lookup finds the type name already stored for the new id, and update rewrites every row
  // of the old id. Both are bound as ?1 = new id, ?2 = old id and ?3 = type.
  const char* type_lookup;
  const char* update;
  const char* duplicate_pair;
  // duplicate_text is reported when a constraint refuses the update and the refusal is not left to
  // an added index.
  std::string duplicate_text;
};

}  // namespace

// The write frame every association write shares: the stale check, one savepoint around the
// work, committed only when the work succeeded.
template <typename T, typename F>
static Result<T> in_write_frame(Engine& store, F&& work) {
  // The stale check runs before any savepoint is opened. An error from work returns before
  // sp.commit(), so only a successful call commits.
  VELLUMAR_RETURN_IF_ERROR(store.check_not_stale());
  VELLUMAR_ASSIGN_OR_RETURN(auto sp, store.metadata().savepoint());
  VELLUMAR_ASSIGN_OR_RETURN(T out, work());
  VELLUMAR_RETURN_IF_ERROR(sp.commit());
  return out;
}

// The whole list runs in one frame: ids come back in input order, and an insert that fails ends
// the frame uncommitted, earlier inserts of the batch included. An empty list commits an empty
// savepoint and returns no ids.
template <typename A>
static Result<std::vector<int64_t>> insert_all(Engine& store, std::span<const A> list) {
  return in_write_frame<std::vector<int64_t>>(store, [&]() -> Result<std::vector<int64_t>> {
    std::vector<int64_t> ids;
    ids.reserve(list.size());
    for (const A& a : list) {
      VELLUMAR_ASSIGN_OR_RETURN(const int64_t id, insert_one(store.metadata(), a));
      ids.push_back(id);
    }
    return ids;
  });
}

// Returns the count of rows that the update changed; an old id with no rows gives 0.
static Result<uint64_t> rewrite_component(Engine& store, const Rewrite& how, int64_t old_id, int64_t new_id) {
  return in_write_frame<uint64_t>(store, [&]() -> Result<uint64_t> {
    metadata::Connection& conn = store.metadata().connection();
    // While type stays NULL, COALESCE in the update keeps each row's existing type.
    SqlValue type;  // NULL: the new component has no type name in the table yet
    // When the ids are equal the lookup is skipped, and the update writes each row's own id back
    // to it.
    if (old_id != new_id) {
      VELLUMAR_ASSIGN_OR_RETURN(auto st, conn.prepare_cached(how.type_lookup));
      VELLUMAR_RETURN_IF_ERROR(st->bind_int64(1, new_id));
      VELLUMAR_ASSIGN_OR_RETURN(const bool has_row, st->step());
      // LIMIT 1 takes the type from the first matching row only.
      if (has_row) {
        VELLUMAR_ASSIGN_OR_RETURN(std::string text, st->get_text(0));
        type = std::move(text);
      }
    }
    const SqlValue params[] = {new_id, old_id, type};
    // execute yields the count of changed rows, or the SQLite error when a constraint refuses the
    // update.
    auto changed = conn.execute(how.update, params);
    if (!changed.ok()) {
      // SQLite names the first unique index that refuses a row: one someone added may come
      // before the table's own, so the table's rule is asked first.
      VELLUMAR_ASSIGN_OR_RETURN(std::optional<TimeSeriesError> added,
                                metadata::refusal_by_added_unique_index(conn, changed.error()));
      // When an added unique index refused the update, the table's own pair rule is checked before
      // that index is blamed. If no endpoint pair would be duplicated the added index's refusal is
      // returned; otherwise the table's duplicate message wins.
      if (added) {
        const SqlValue ids[] = {new_id, old_id};
        VELLUMAR_ASSIGN_OR_RETURN(const std::optional<int64_t> duplicate, conn.query_int64(how.duplicate_pair, ids));
        if (!duplicate) return std::move(*added);
      }
      // The low byte of an extended SQLite result code is its primary code;
      // SQLITE_CONSTRAINT_UNIQUE (2067) masks to 19, which is SQLITE_CONSTRAINT.
      const int code = changed.error().code() & 0xff;
      // Any SQLite constraint failure that reaches this point is reported as the table's duplicate
      // association.
      if (changed.error().is(ErrorKind::Sqlite) && code == SQLITE_CONSTRAINT) {
        return TimeSeriesError::duplicate_association(how.duplicate_text);
      }
      return std::move(changed).error();
    }
    return static_cast<uint64_t>(*changed);
  });
}

// -- Attachments --------------------------------------------------------------------------------

Result<int64_t> Engine::add_supplemental_attribute_association(const SupplementalAttributeAssociation& a) {
  // A single add is a batch of one, so it shares the batch's write frame and its error handling.
  VELLUMAR_ASSIGN_OR_RETURN(auto ids, insert_all(*this, std::span<const SupplementalAttributeAssociation>(&a, 1)));
  return ids.front();
}

Result<std::vector<int64_t>> Engine::add_supplemental_attribute_associations(
    std::span<const SupplementalAttributeAssociation> list) {
  return insert_all(*this, list);
}

Result<bool> Engine::has_supplemental_attribute_association(const ParentChildFilter& filter) const {
  return metadata_.assoc_has(kAttachments, endpoints(filter));
}

Result<std::vector<SupplementalAttributeAssociation>> Engine::list_supplemental_attribute_associations(
    const ParentChildFilter& filter) const {
  VELLUMAR_ASSIGN_OR_RETURN(std::vector<AssocRow> rows, metadata_.assoc_list(kAttachments, endpoints(filter)));
  std::vector<SupplementalAttributeAssociation> out;
  out.reserve(rows.size());
  for (AssocRow& r : rows) {
    // The Left end becomes the component and the Right end the attribute, moved out of the
    // catalogue rows.
    out.push_back({r.id, r.left_id, std::move(r.left_type), r.right_id, std::move(r.right_type)});
  }
  return out;
}

Result<int64_t> Engine::count_supplemental_attribute_associations(const ParentChildFilter& filter) const {
  return metadata_.assoc_count(kAttachments, endpoints(filter), AssocAggregate::CountAll);
}

Result<int64_t> Engine::count_supplemental_attributes(const ParentChildFilter& filter) const {
  // Each attribute is counted once, however many components carry it.
  return metadata_.assoc_count(kAttachments, endpoints(filter), AssocAggregate::CountDistinctAttributeId);
}

Result<int64_t> Engine::count_components_with_attributes(const ParentChildFilter& filter) const {
  // Each component is counted once, however many attributes it carries.
  return metadata_.assoc_count(kAttachments, endpoints(filter), AssocAggregate::CountDistinctComponentId);
}

Result<std::vector<int64_t>> Engine::list_supplemental_attribute_ids(const ParentChildFilter& filter) const {
  return metadata_.assoc_ids(kAttachments, endpoints(filter), AssocEnd::Right);
}

Result<std::vector<int64_t>> Engine::list_components_with_attributes(const ParentChildFilter& filter) const {
  return metadata_.assoc_ids(kAttachments, endpoints(filter), AssocEnd::Left);
}

Result<uint64_t> Engine::remove_supplemental_attribute_associations(const ParentChildFilter& filter) {
  // Deletion runs inside the write frame and returns the count of rows removed.
  return in_write_frame<uint64_t>(*this, [&] { return metadata_.assoc_delete(kAttachments, endpoints(filter)); });
}

Result<uint64_t> Engine::replace_supplemental_attribute_component_id(int64_t old_id, int64_t new_id) {
  // The duplicate query groups rows as they would look after the rewrite. Example: components 5
  // and 7 both carry attribute 9; rewriting 7 to 5 makes two (5, 9) rows, so the group counts 2
  // and the query returns a row.
  const Rewrite how{
      "SELECT component_type FROM supplemental_attribute_associations WHERE component_id = ?1 LIMIT 1",
      "UPDATE supplemental_attribute_associations SET component_id = ?1, component_type = COALESCE(?3, "
      "component_type) WHERE component_id = ?2",
      "SELECT 1 FROM supplemental_attribute_associations GROUP BY CASE WHEN component_id = ?2 THEN ?1 ELSE "
      "component_id END, attribute_id HAVING count(*) > 1 LIMIT 1",
      "component " + std::to_string(new_id) + " already carries an attribute that component " +
          std::to_string(old_id) + " carries"};
  return rewrite_component(*this, how, old_id, new_id);
}

Result<std::vector<metadata::SupplementalAttributeSummaryRow>> Engine::supplemental_attribute_summary() const {
  return metadata_.supplemental_attribute_summary();
}

Result<std::vector<std::pair<std::string, int64_t>>> Engine::supplemental_attribute_counts_by_type() const {
  // Counts are grouped by the attribute end's type name.
  return metadata_.assoc_counts_by_type(kAttachments, AssocEnd::Right);
}

// -- Edges --------------------------------------------------------------------------------------

Result<int64_t> Engine::add_parent_child_association(const ParentChildAssociation& a) {
  // As for attachments, a single edge is inserted as a batch of one.
  VELLUMAR_ASSIGN_OR_RETURN(auto ids, insert_all(*this, std::span<const ParentChildAssociation>(&a, 1)));
  return ids.front();
}

Result<std::vector<int64_t>> Engine::add_parent_child_associations(std::span<const ParentChildAssociation> list) {
  return insert_all(*this, list);
}

Result<bool> Engine::has_parent_child_association(const ParentChildFilter& filter) const {
  return metadata_.assoc_has(kEdges, endpoints(filter));
}

Result<std::vector<ParentChildAssociation>> Engine::list_parent_child_associations(
    const ParentChildFilter& filter) const {
  VELLUMAR_ASSIGN_OR_RETURN(std::vector<AssocRow> rows, metadata_.assoc_list(kEdges, endpoints(filter)));
  std::vector<ParentChildAssociation> out;
  out.reserve(rows.size());
  for (AssocRow& r : rows) {
    // Left becomes the parent and Right the child.
    out.push_back({r.id, r.left_id, std::move(r.left_type), r.right_id, std::move(r.right_type)});
  }
  return out;
}

Result<int64_t> Engine::count_parent_child_associations(const ParentChildFilter& filter) const {
  return metadata_.assoc_count(kEdges, endpoints(filter), AssocAggregate::CountAll);
}

Result<std::vector<int64_t>> Engine::list_parents(const ParentChildFilter& filter) const {
  return metadata_.assoc_ids(kEdges, endpoints(filter), AssocEnd::Left);
}

Result<std::vector<int64_t>> Engine::list_children(const ParentChildFilter& filter) const {
  return metadata_.assoc_ids(kEdges, endpoints(filter), AssocEnd::Right);
}

Result<uint64_t> Engine::remove_parent_child_associations(const ParentChildFilter& filter) {
  return in_write_frame<uint64_t>(*this, [&] { return metadata_.assoc_delete(kEdges, endpoints(filter)); });
}

Result<uint64_t> Engine::replace_parent_child_component_id(int64_t old_id, int64_t new_id) {
  // The new id's type may sit in either column, so both columns are searched. Each end is
  // rewritten on its own, so an edge between the old id and itself has both ends moved. Example:
  // edges (1, 7) and (1, 8); rewriting 8 to 7 groups both as (1, 7), which is a duplicate.
  const Rewrite how{
      "SELECT parent_type FROM parent_child_associations WHERE parent_id = ?1 UNION ALL SELECT child_type FROM "
      "parent_child_associations WHERE child_id = ?1 LIMIT 1",
      "UPDATE parent_child_associations SET parent_id = CASE WHEN parent_id = ?2 THEN ?1 ELSE parent_id END, "
      "parent_type = CASE WHEN parent_id = ?2 THEN COALESCE(?3, parent_type) ELSE parent_type END, child_id = CASE "
      "WHEN child_id = ?2 THEN ?1 ELSE child_id END, child_type = CASE WHEN child_id = ?2 THEN COALESCE(?3, "
      "child_type) ELSE child_type END WHERE parent_id = ?2 OR child_id = ?2",
      "SELECT 1 FROM parent_child_associations GROUP BY CASE WHEN parent_id = ?2 THEN ?1 ELSE parent_id END, "
      "CASE WHEN child_id = ?2 THEN ?1 ELSE child_id END HAVING count(*) > 1 LIMIT 1",
      "rewriting component " + std::to_string(old_id) + " to " + std::to_string(new_id) +
          " would duplicate an edge"};
  return rewrite_component(*this, how, old_id, new_id);
}

}  // namespace vellumar::store
