// The association operations over both tables: duplicates, all-or-nothing batches, filters,
// distinct ids and counts, component id rewrites and the attachment summaries.
#include <gtest/gtest.h>

#include "reader/reader_fixtures.h"

namespace vellumar::store::test {
namespace {

using metadata::ParentChildAssociation;
using metadata::ParentChildFilter;
using metadata::SupplementalAttributeAssociation;

// The id is left empty so that the store assigns it; the fields are component id and type, then
// attribute id and type.
SupplementalAttributeAssociation attach(int64_t component, const char* ctype, int64_t attribute, const char* atype) {
  return {std::nullopt, component, ctype, attribute, atype};
}
// This is an edge with no id from parent to child; the type names default to "Bus" and "Gen".
ParentChildAssociation edge(int64_t parent, int64_t child, const char* ptype = "Bus", const char* ctype = "Gen") {
  return {std::nullopt, parent, ptype, child, ctype};
}

TEST(AssociationsTest, IdsAreIndependentPerTableAndDuplicatesAreRefused) {
  Store store = memory_store();
  // Each table numbers its own rows from 1, so both first inserts return id 1.
  EXPECT_EQ(*store.add_supplemental_attribute_association(attach(1, "Gen", 10, "Outage")), 1);
  EXPECT_EQ(*store.add_parent_child_association(edge(1, 2)), 1);
  // Duplicates are judged by the ids alone: other type names on component 1 and attribute 10 are
  // still refused.
  EXPECT_EQ(refusal(store.add_supplemental_attribute_association(attach(1, "Other", 10, "Other")),
                    ErrorKind::DuplicateAssociation),
            "attribute 10 is already attached to component 1");
  EXPECT_EQ(refusal(store.add_parent_child_association(edge(1, 2, "X", "Y")), ErrorKind::DuplicateAssociation),
            "component 1 is already the parent of component 2");
  // The reversed edge is another edge.
  EXPECT_EQ(*store.add_parent_child_association(edge(2, 1)), 2);
}

TEST(AssociationsTest, BatchesAreAllOrNothing) {
  Store store = memory_store();
  const std::vector<SupplementalAttributeAssociation> batch = {attach(1, "Gen", 10, "Outage"),
                                                              attach(2, "Gen", 10, "Outage"),
                                                              attach(1, "Gen", 10, "Outage")};
  // The third entry repeats the first, so the duplicate lies inside the batch itself; the check
  // below shows that none of the three was stored.
  EXPECT_EQ(refusal(store.add_supplemental_attribute_associations(batch), ErrorKind::DuplicateAssociation),
            "attribute 10 is already attached to component 1");
  EXPECT_EQ(*store.count_supplemental_attribute_associations({}), 0);
  VELLUMAR_ASSERT_OK_AND_ASSIGN(auto ids, store.add_supplemental_attribute_associations(
                                        std::span(batch.data(), 2)));
  EXPECT_EQ(ids.size(), 2u);
  EXPECT_LT(ids[0], ids[1]);
  // An empty batch succeeds and returns no ids.
  VELLUMAR_ASSERT_OK_AND_ASSIGN(auto none, store.add_parent_child_associations({}));
  EXPECT_TRUE(none.empty());
}

TEST(AssociationsTest, FiltersCountsAndDistinctIds) {
  Store store = memory_store();
  const std::vector<SupplementalAttributeAssociation> rows = {
      attach(1, "Gen", 10, "Outage"), attach(2, "Gen", 10, "Outage"), attach(2, "Gen", 11, "Derate"),
      attach(3, "Load", 12, "Outage")};
  VELLUMAR_ASSERT_OK(store.add_supplemental_attribute_associations(rows));
  // The three numbers are matching rows, distinct attribute ids and distinct component ids; left
  // means the component and right means the attribute.
  struct Case {
    const char* what;
    ParentChildFilter filter;
    int64_t rows, attributes, components;
  };
  // Worked example: "Gen components" matches rows 1 to 3, giving attributes {10, 11} and
  // components {1, 2}. "Outage attributes" matches rows 1, 2 and 4, giving attributes {10, 12} and
  // components {1, 2, 3}.
  const Case cases[] = {
      {"all", {}, 4, 3, 3},
      {"component 2", {.left_id = 2}, 2, 2, 1},
      {"attribute 10", {.right_id = 10}, 2, 1, 2},
      {"Gen components", {.left_types = std::vector<std::string>{"Gen"}}, 3, 2, 2},
      {"Outage attributes", {.right_types = std::vector<std::string>{"Outage"}}, 3, 2, 3},
      {"empty type list", {.left_types = std::vector<std::string>{}}, 0, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(*store.count_supplemental_attribute_associations(c.filter), c.rows);
    EXPECT_EQ(*store.count_supplemental_attributes(c.filter), c.attributes);
    EXPECT_EQ(*store.count_components_with_attributes(c.filter), c.components);
    EXPECT_EQ(*store.has_supplemental_attribute_association(c.filter), c.rows > 0);
    EXPECT_EQ(store.list_supplemental_attribute_associations(c.filter)->size(), static_cast<size_t>(c.rows));
  }
  // The distinct attribute ids come back in ascending order.
  EXPECT_EQ(*store.list_supplemental_attribute_ids({}), (std::vector<int64_t>{10, 11, 12}));
  EXPECT_EQ(*store.list_components_with_attributes({.right_id = 10}), (std::vector<int64_t>{1, 2}));
  auto listed = *store.list_supplemental_attribute_associations({.left_id = 2});
  ASSERT_EQ(listed.size(), 2u);
  // The first row listed for component 2 is the second one inserted, so its id is 2.
  EXPECT_EQ(listed[0], (SupplementalAttributeAssociation{2, 2, "Gen", 10, "Outage"}));

  // The summary groups rows by attribute type and component type, ordered by attribute type and
  // then component type.
  EXPECT_EQ(*store.supplemental_attribute_summary(),
            (std::vector<metadata::SupplementalAttributeSummaryRow>{
                {"Derate", "Gen", 1}, {"Outage", "Gen", 2}, {"Outage", "Load", 1}}));
  // "Outage" counts 3 because rows 1, 2 and 4 carry it.
  EXPECT_EQ(*store.supplemental_attribute_counts_by_type(),
            (std::vector<std::pair<std::string, int64_t>>{{"Derate", 1}, {"Outage", 3}}));

  // The empty list removes nothing; then component 2 loses its 2 rows, and the unset filter
  // removes the 2 that remain.
  EXPECT_EQ(*store.remove_supplemental_attribute_associations({.left_types = std::vector<std::string>{}}), 0u);
  EXPECT_EQ(*store.remove_supplemental_attribute_associations({.left_id = 2}), 2u);
  EXPECT_EQ(*store.remove_supplemental_attribute_associations({}), 2u);
  EXPECT_EQ(*store.count_supplemental_attribute_associations({}), 0);
}

TEST(AssociationsTest, ParentsAndChildren) {
  Store store = memory_store();
  VELLUMAR_ASSERT_OK(store.add_parent_child_associations(std::vector{edge(5, 9), edge(3, 9), edge(3, 4), edge(5, 4)}));
  // The parents come back ascending (3, 5) even though edge (5, 9) was inserted first.
  EXPECT_EQ(*store.list_parents({.right_id = 9}), (std::vector<int64_t>{3, 5}));
  EXPECT_EQ(*store.list_children({.left_id = 3}), (std::vector<int64_t>{4, 9}));
  EXPECT_EQ(*store.count_parent_child_associations({.right_id = 4}), 2);
  auto edges = *store.list_parent_child_associations({});
  ASSERT_EQ(edges.size(), 4u);
  // Listing is in id order, so the first edge is the first one inserted, (5, 9).
  EXPECT_EQ(edges[0].id, std::optional<int64_t>(1));
  EXPECT_EQ(edges[0].parent_id, 5);
  // Component 3 is the parent in (3, 9) and (3, 4).
  EXPECT_EQ(*store.remove_parent_child_associations({.left_id = 3}), 2u);
  EXPECT_FALSE(*store.has_parent_child_association({.left_id = 3}));
}

TEST(AssociationsTest, RewritingComponentIds) {
  Store store = memory_store();
  VELLUMAR_ASSERT_OK(store.add_supplemental_attribute_associations(
      std::vector{attach(1, "OldGen", 10, "Outage"), attach(1, "OldGen", 11, "Outage"), attach(2, "NewGen", 12, "Outage")}));
  // Component 2 is already present: the moved rows take its type name.
  EXPECT_EQ(*store.replace_supplemental_attribute_component_id(1, 2), 2u);
  EXPECT_EQ(*store.list_components_with_attributes({}), (std::vector<int64_t>{2}));
  EXPECT_EQ(*store.count_supplemental_attribute_associations({.left_types = std::vector<std::string>{"NewGen"}}), 3);
  // A component not yet present keeps the rows' own type names; rewriting to itself changes nothing.
  EXPECT_EQ(*store.replace_supplemental_attribute_component_id(2, 7), 3u);
  // Rewriting 7 to itself still returns the 3 rows it matched, and the type count shows nothing
  // changed.
  EXPECT_EQ(*store.replace_supplemental_attribute_component_id(7, 7), 3u);
  EXPECT_EQ(*store.count_supplemental_attribute_associations({.left_types = std::vector<std::string>{"NewGen"}}), 3);
  VELLUMAR_ASSERT_OK(store.add_supplemental_attribute_association(attach(8, "Gen", 10, "Outage")));
  // Component 8 already carries attribute 10, so the whole rewrite is refused.
  EXPECT_EQ(refusal(store.replace_supplemental_attribute_component_id(7, 8), ErrorKind::DuplicateAssociation),
            "component 8 already carries an attribute that component 7 carries");
  // All 3 rows of component 7 are still in place after the refusal.
  EXPECT_EQ(*store.count_supplemental_attribute_associations({.left_id = 7}), 3);

  // Edges: the id is rewritten at whichever end it stands, at both ends of a self edge.
  VELLUMAR_ASSERT_OK(store.add_parent_child_associations(std::vector{
      edge(1, 2, "Area", "Bus"), edge(3, 1, "Sys", "Area"), edge(1, 1, "Area", "Area"), edge(9, 4, "Zone", "Bus")}));
  // Three edges touch component 1: (1,2), (3,1) and the self edge (1,1). Component 9 is already
  // present as "Zone", so each rewritten end takes that type, and (9,4) is left as it is.
  EXPECT_EQ(*store.replace_parent_child_component_id(1, 9), 3u);
  auto edges = *store.list_parent_child_associations({});
  EXPECT_EQ(edges[0], (ParentChildAssociation{edges[0].id, 9, "Zone", 2, "Bus"}));
  EXPECT_EQ(edges[1], (ParentChildAssociation{edges[1].id, 3, "Sys", 9, "Zone"}));
  EXPECT_EQ(edges[2], (ParentChildAssociation{edges[2].id, 9, "Zone", 9, "Zone"}));
  VELLUMAR_ASSERT_OK(store.add_parent_child_association(edge(5, 2)));
  // Rewriting (5,2) would give (9,2), which already exists after the previous rewrite, so it is
  // refused.
  EXPECT_EQ(refusal(store.replace_parent_child_component_id(5, 9), ErrorKind::DuplicateAssociation),
            "rewriting component 5 to 9 would duplicate an edge");
  // The refused rewrite leaves edge (5,2) in place.
  EXPECT_EQ(*store.count_parent_child_associations({.left_id = 5}), 1);
}

}  // namespace
}  // namespace vellumar::store::test
