// The records of the catalogue's two association tables as callers see them: parent-child edges
// between components, supplemental attributes attached to components, the filter over either
// table's endpoints and the attachment counts per type pair.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace vellumar::metadata {

// The filter that the Python layer builds for either association table: left id, right id,
// the types allowed at the left end, the types allowed at the right end. Left is the parent or
// component, right the child or attribute. Absent fields match everything; an empty type list
// matches nothing.
struct ParentChildFilter {
  std::optional<int64_t> left_id;
  std::optional<int64_t> right_id;
  std::optional<std::vector<std::string>> left_types;
  std::optional<std::vector<std::string>> right_types;

  bool operator==(const ParentChildFilter&) const = default;
};

// A directed edge between two components. `id` is set on every record read from the catalogue
// and ignored on insertion.
struct ParentChildAssociation {
  std::optional<int64_t> id;
  int64_t parent_id = 0;
  std::string parent_type;
  int64_t child_id = 0;
  std::string child_type;

  bool operator==(const ParentChildAssociation&) const = default;
};

// A supplemental attribute attached to a component. `id` as for ParentChildAssociation.
struct SupplementalAttributeAssociation {
  std::optional<int64_t> id;
  int64_t component_id = 0;
  std::string component_type;
  int64_t attribute_id = 0;
  std::string attribute_type;

  bool operator==(const SupplementalAttributeAssociation&) const = default;
};

// The number of attachments of one (attribute type, component type) pair.
struct SupplementalAttributeSummaryRow {
  std::string attribute_type;
  std::string component_type;
  int64_t count = 0;

  bool operator==(const SupplementalAttributeSummaryRow&) const = default;
};

}  // namespace vellumar::metadata
