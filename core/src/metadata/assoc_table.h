// The two association tables of the catalogue (parent-child edges between components and
// supplemental attributes attached to components): their fixed table descriptions and the filter
// over their endpoints. The records that travel in and out of them are public
// (vellumar/metadata/associations.h); the MetadataStore operations on them are declared in
// metadata_store.h.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "metadata/filter.h"
#include "metadata/sqlite.h"
#include "vellumar/metadata/associations.h"

namespace vellumar::metadata {

// One association table: its name and its four endpoint columns (left id, left type, right id,
// right type). The texts are spliced into SQL, so there are exactly two descriptions, both
// constants of this header; nothing else can make one.
class AssocTable {
 public:
  constexpr std::string_view table() const { return table_; }
  constexpr std::string_view left_id() const { return left_id_; }
  constexpr std::string_view left_type() const { return left_type_; }
  constexpr std::string_view right_id() const { return right_id_; }
  constexpr std::string_view right_type() const { return right_type_; }

  static const AssocTable kParentChild;
  static const AssocTable kSupplementalAttribute;

  friend constexpr bool operator==(const AssocTable& a, const AssocTable& b) { return a.table_ == b.table_; }

 private:
  constexpr AssocTable(std::string_view table, std::string_view left_id, std::string_view left_type,
                       std::string_view right_id, std::string_view right_type)
      : table_(table), left_id_(left_id), left_type_(left_type), right_id_(right_id), right_type_(right_type) {}

  std::string_view table_;
  std::string_view left_id_;
  std::string_view left_type_;
  std::string_view right_id_;
  std::string_view right_type_;
};

inline constexpr AssocTable AssocTable::kParentChild{"parent_child_associations", "parent_id", "parent_type",
                                                     "child_id", "child_type"};
inline constexpr AssocTable AssocTable::kSupplementalAttribute{"supplemental_attribute_associations", "component_id",
                                                               "component_type", "attribute_id", "attribute_type"};

inline constexpr const AssocTable& PARENT_CHILD_TABLE = AssocTable::kParentChild;
inline constexpr const AssocTable& SUPPLEMENTAL_ATTRIBUTE_TABLE = AssocTable::kSupplementalAttribute;

// One end of an association table: left (parent, component) or right (child, attribute).
enum class AssocEnd { Left, Right };

// Appends " AND {id column of `end`} = ?" and binds the id, when given.
void push_end_id(WhereClause& clause, const AssocTable& table, AssocEnd end, std::optional<int64_t> id);

// Appends " AND {type column of `end`} IN (?, ...)" binding the texts in order, " AND 0" for an
// empty list, nothing when absent.
void push_end_types(WhereClause& clause, const AssocTable& table, AssocEnd end,
                    const std::optional<std::vector<std::string>>& types);

// The aggregates an association count may ask for. A closed list, because the expression is
// written into the statement text.
enum class AssocAggregate {
  CountAll,                  // COUNT(*)
  CountDistinctAttributeId,  // COUNT(DISTINCT attribute_id)
  CountDistinctComponentId,  // COUNT(DISTINCT component_id)
};

// The SQL text of an aggregate.
std::string_view aggregate_sql(AssocAggregate aggregate);

// The catalogue's filter over one association table; same fields as ParentChildFilter.
struct EndpointFilter {
  std::optional<int64_t> left_id;
  std::optional<int64_t> right_id;
  std::optional<std::vector<std::string>> left_types;
  std::optional<std::vector<std::string>> right_types;

  // "WHERE 1=1" followed by the conditions in a fixed order (left id, right id, left types,
  // right types), so that one filter shape always gives one statement text and reuses its
  // cached statement. Every id and type text is bound, never written into the text.
  WhereClause to_sql(const AssocTable& table) const;

  bool operator==(const EndpointFilter&) const = default;
};

// One row of an association table as read: (id, left id, left type, right id, right type).
struct AssocRow {
  int64_t id = 0;
  int64_t left_id = 0;
  std::string left_type;
  int64_t right_id = 0;
  std::string right_type;

  bool operator==(const AssocRow&) const = default;
};

}  // namespace vellumar::metadata
