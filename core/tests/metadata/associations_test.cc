/*
 * Tests the two association tables of MetadataStore: parent-child edges and supplemental-attribute
 * attachments. Rows go in through two helpers that record any failure and return -1. They are read
 * back through the generic assoc_list, assoc_ids, assoc_count, assoc_has, assoc_delete and
 * assoc_counts_by_type calls, each taking a table descriptor and an EndpointFilter. Each test
 * builds its own fresh_catalog, so ids start at 1 in each table. The checks cover duplicate
 * refusal, UTF-8 checks on type names, ids after deletes, empty against absent filter lists, and
 * empty answers from a read-only store without the tables.
 */
#include "metadata/assoc_table.h"

#include <gtest/gtest.h>

#include "metadata/row_fixtures.h"

namespace vellumar::metadata {
namespace {

using namespace vellumar::metadata::testing;

// Inserts an edge with no preset id (std::nullopt) and returns the id the store assigned. On
// failure it records the error and returns -1, so the caller's equality check fails instead of
// dereferencing an error.
int64_t add_edge(MetadataStore& store, int64_t parent, const char* ptype, int64_t child, const char* ctype) {
  auto id = store.insert_parent_child_association(ParentChildAssociation{std::nullopt, parent, ptype, child, ctype});
  VELLUMAR_EXPECT_OK(id);
  return id.ok() ? *id : -1;
}

// Same pattern as add_edge, for the attachment table with its own insert call.
int64_t attach(MetadataStore& store, int64_t component, const char* ctype, int64_t attribute, const char* atype) {
  auto id = store.insert_supplemental_attribute_association(
      SupplementalAttributeAssociation{std::nullopt, component, ctype, attribute, atype});
  VELLUMAR_EXPECT_OK(id);
  return id.ok() ? *id : -1;
}

TEST(AssociationTables, DuplicatePairsAreRefusedWhateverTheirTypes) {
  MetadataStore store = fresh_catalog();
  EXPECT_EQ(add_edge(store, 3, "Gen", 5, "Bus"), 1);
  // The explicit id 99 and the different type names do not matter: the pair parent 3, child 5 is
  // already present, and the message names only the two ids.
  auto again = store.insert_parent_child_association(ParentChildAssociation{99, 3, "Load", 5, "Line"});
  ASSERT_FALSE(again.ok());
  VELLUMAR_EXPECT_ERROR_KIND(ErrorKind::DuplicateAssociation, again);
  EXPECT_EQ(again.error().message(), "duplicate association: component 3 is already the parent of component 5");
  // The reversed pair is another edge.
  EXPECT_EQ(add_edge(store, 5, "Bus", 3, "Gen"), 2);

  EXPECT_EQ(attach(store, 7, "Gen", 9, "Outage"), 1);  // each table counts its own ids
  auto twice = store.insert_supplemental_attribute_association(
      SupplementalAttributeAssociation{std::nullopt, 7, "Gen", 9, "Outage"});
  ASSERT_FALSE(twice.ok());
  // The attachment table's error text names the attribute before the component, and it is read
  // through text() where the edge error above was read through message().
  EXPECT_EQ(twice.error().text(), "attribute 9 is already attached to component 7");
}

TEST(AssociationTables, TypeNamesThatAreNotUtf8AreRefused) {
  MetadataStore store = fresh_catalog();
  // A type name that is not valid UTF-8 is refused with InvalidParameter, whether it sits at the
  // left end or the right end.
  auto edge = store.insert_parent_child_association(ParentChildAssociation{std::nullopt, 1, "G\xc0", 2, "Bus"});
  ASSERT_FALSE(edge.ok());
  VELLUMAR_EXPECT_ERROR_KIND(ErrorKind::InvalidParameter, edge);
  auto attachment = store.insert_supplemental_attribute_association(
      SupplementalAttributeAssociation{std::nullopt, 1, "Gen", 2, "\xed\xa0\x80"});  // a surrogate
  ASSERT_FALSE(attachment.ok());
  VELLUMAR_EXPECT_ERROR_KIND(ErrorKind::InvalidParameter, attachment);
  // Both counts are zero, so the refused inserts left no row behind; the empty braces are an
  // EndpointFilter with no conditions.
  EXPECT_EQ(*store.assoc_count(PARENT_CHILD_TABLE, {}, AssocAggregate::CountAll), 0);
  EXPECT_EQ(*store.assoc_count(SUPPLEMENTAL_ATTRIBUTE_TABLE, {}, AssocAggregate::CountAll), 0);
}

TEST(AssociationTables, IdsAreNeverReused) {
  MetadataStore store = fresh_catalog();
  add_edge(store, 1, "Gen", 2, "Bus");
  const int64_t last = add_edge(store, 1, "Gen", 3, "Bus");
  EndpointFilter f;
  f.right_id = 3;
  // Deleting the edge with the highest id (child 3) and inserting again must still yield a larger
  // id, so the freed id is not handed out again. value_or(0) turns a failed delete into a count
  // mismatch.
  EXPECT_EQ(store.assoc_delete(PARENT_CHILD_TABLE, f).value_or(0), 1u);
  EXPECT_GT(add_edge(store, 1, "Gen", 4, "Bus"), last);
}

TEST(AssociationTables, ListCountHasIds) {
  MetadataStore store = fresh_catalog();
  add_edge(store, 3, "Gen", 7, "Bus");
  add_edge(store, 3, "Gen", 5, "Bus");
  add_edge(store, 4, "Load", 5, "Bus");
  add_edge(store, 3, "Gen", 6, "Arc");

  auto all = store.assoc_list(PARENT_CHILD_TABLE, EndpointFilter{});
  VELLUMAR_ASSERT_OK(all);
  // With an empty filter, assoc_list returns all four rows in ascending id order, and the first
  // insert has id 1.
  ASSERT_EQ(all->size(), 4u);
  EXPECT_EQ((*all)[0], (AssocRow{1, 3, "Gen", 7, "Bus"}));
  for (size_t i = 1; i < all->size(); ++i) EXPECT_LT((*all)[i - 1].id, (*all)[i].id);

  EndpointFilter none;
  // A left_types that is present but empty matches nothing, while an absent left_types places no
  // condition at all.
  none.left_types = std::vector<std::string>{};
  EXPECT_TRUE(store.assoc_list(PARENT_CHILD_TABLE, none).value().empty());
  EXPECT_FALSE(store.assoc_has(PARENT_CHILD_TABLE, none).value());

  EndpointFilter children_of_3;
  children_of_3.left_id = 3;
  // Children 7, 5 and 6 were inserted in that order but come back as 5, 6, 7, so the ids are
  // ordered by value, not by insertion.
  EXPECT_EQ(store.assoc_ids(PARENT_CHILD_TABLE, children_of_3, AssocEnd::Right).value(),
            (std::vector<int64_t>{5, 6, 7}));
  EndpointFilter parents_of_5;
  parents_of_5.right_id = 5;
  EXPECT_EQ(store.assoc_ids(PARENT_CHILD_TABLE, parents_of_5, AssocEnd::Left).value(), (std::vector<int64_t>{3, 4}));

  EndpointFilter bus_children;
  bus_children.right_types = std::vector<std::string>{"Bus"};
  // Three of the four edges have a Bus child; the edge with the Arc child is not counted.
  EXPECT_EQ(store.assoc_count(PARENT_CHILD_TABLE, bus_children, AssocAggregate::CountAll).value(), 3);
  EXPECT_TRUE(store.assoc_has(PARENT_CHILD_TABLE, EndpointFilter{}).value());

  // Hostile type texts are bound values.
  EndpointFilter hostile;
  // Type texts shaped like SQL are compared as literal values: they match no row, delete nothing,
  // and all four rows remain.
  hostile.left_types = std::vector<std::string>{"Gen') OR 1=1 --", "x\"; DROP TABLE parent_child_associations; --"};
  EXPECT_FALSE(store.assoc_has(PARENT_CHILD_TABLE, hostile).value());
  EXPECT_EQ(store.assoc_delete(PARENT_CHILD_TABLE, hostile).value(), 0u);
  EXPECT_EQ(store.assoc_count(PARENT_CHILD_TABLE, EndpointFilter{}, AssocAggregate::CountAll).value(), 4);

  // An empty filter deletes every row.
  EXPECT_EQ(store.assoc_delete(PARENT_CHILD_TABLE, EndpointFilter{}).value(), 4u);
  EXPECT_FALSE(store.assoc_has(PARENT_CHILD_TABLE, EndpointFilter{}).value());
}

TEST(AssociationTables, AttachmentCountsAndSummary) {
  MetadataStore store = fresh_catalog();
  // Counting distinct components on an empty table gives 0, not an error.
  EXPECT_EQ(store.assoc_count(SUPPLEMENTAL_ATTRIBUTE_TABLE, EndpointFilter{},
                              AssocAggregate::CountDistinctComponentId)
                .value(),
            0);
  attach(store, 1, "Gen", 10, "Outage");
  attach(store, 2, "Gen", 10, "Outage");
  attach(store, 2, "Gen", 11, "Cost");
  attach(store, 3, "Bus", 12, "Outage");

  // Components 1, 2 and 3 make 3 distinct ids even though component 2 has two attachments;
  // attributes 10, 11 and 12 also make 3 even though attribute 10 is attached twice.
  EXPECT_EQ(store.assoc_count(SUPPLEMENTAL_ATTRIBUTE_TABLE, EndpointFilter{},
                              AssocAggregate::CountDistinctComponentId)
                .value(),
            3);
  EXPECT_EQ(store.assoc_count(SUPPLEMENTAL_ATTRIBUTE_TABLE, EndpointFilter{},
                              AssocAggregate::CountDistinctAttributeId)
                .value(),
            3);
  // Counts by right-end type come back ordered by type name: Cost has one row, Outage three
  // (attribute 10 twice and attribute 12 once).
  const std::vector<std::pair<std::string, int64_t>> by_type = {{"Cost", 1}, {"Outage", 3}};
  EXPECT_EQ(store.assoc_counts_by_type(SUPPLEMENTAL_ATTRIBUTE_TABLE, AssocEnd::Right).value(), by_type);
  // The summary groups rows by attribute type and then component type, ordered that way. Outage on
  // Gen counts 2, from components 1 and 2.
  const std::vector<SupplementalAttributeSummaryRow> summary = {
      {"Cost", "Gen", 1}, {"Outage", "Bus", 1}, {"Outage", "Gen", 2}};
  EXPECT_EQ(store.supplemental_attribute_summary().value(), summary);
}

TEST(AssociationTables, AbsentTablesAnswerEmptyWithoutSql) {
  // A bare database stands for a read-only catalogue written before the tables existed: any
  // statement on them would fail.
  auto conn = Connection::open_in_memory();
  VELLUMAR_ASSERT_OK(conn);
  // The store wraps a bare in-memory connection as read-only, so neither association table exists
  // when the queries run.
  auto store = MetadataStore::from_connection(std::move(conn).value(), /*read_only=*/true);
  VELLUMAR_ASSERT_OK(store);
  // Every query kind, on both tables, must answer empty or zero rather than fail.
  for (const AssocTable* t : {&PARENT_CHILD_TABLE, &SUPPLEMENTAL_ATTRIBUTE_TABLE}) {
    EXPECT_TRUE(store->assoc_list(*t, EndpointFilter{}).value().empty());
    EXPECT_EQ(store->assoc_count(*t, EndpointFilter{}, AssocAggregate::CountAll).value(), 0);
    EXPECT_FALSE(store->assoc_has(*t, EndpointFilter{}).value());
    EXPECT_TRUE(store->assoc_ids(*t, EndpointFilter{}, AssocEnd::Left).value().empty());
    EXPECT_TRUE(store->assoc_counts_by_type(*t, AssocEnd::Right).value().empty());
  }
  EXPECT_TRUE(store->supplemental_attribute_summary().value().empty());
}

TEST(OwnerIds, FamilyAndResolutionFilters) {
  MetadataStore store = fresh_catalog();
  // Turns a forecast row into one owned by a supplemental attribute; unchanged forecast rows
  // belong to the Component category, as the last check shows.
  auto attr_row = [](int64_t owner, const char* name, TimeSeriesType type) {
    auto m = forecast_row(owner, name, type);
    m.owner_category = OwnerCategory::SupplementalAttribute;
    return m;
  };
  insert(store, attr_row(1, "d", TimeSeriesType::Deterministic));
  insert(store, attr_row(2, "v", TimeSeriesType::DeterministicSingleTimeSeries));
  insert(store, attr_row(3, "p", TimeSeriesType::Probabilistic));
  insert(store, forecast_row(4, "d", TimeSeriesType::Deterministic));

  // Results are sorted before comparing, so the checks do not depend on the order list_owner_ids
  // returns.
  auto sorted = [](std::vector<int64_t> v) {
    std::sort(v.begin(), v.end());
    return v;
  };
  // The Deterministic family takes owner 1 and owner 2, the derived single-series type, but not
  // the probabilistic owner 3. Owner 4 is left out by its category.
  EXPECT_EQ(sorted(store.list_owner_ids(OwnerCategory::SupplementalAttribute, TimeSeriesType::Deterministic,
                                        std::nullopt)
                       .value()),
            (std::vector<int64_t>{1, 2}));
  // All three attribute rows match PT1H with no type filter, and none matches PT2H, so the
  // resolution condition is an exact match.
  EXPECT_EQ(sorted(store.list_owner_ids(OwnerCategory::SupplementalAttribute, std::nullopt, period("PT1H")).value()),
            (std::vector<int64_t>{1, 2, 3}));
  EXPECT_TRUE(store.list_owner_ids(OwnerCategory::SupplementalAttribute, std::nullopt, period("PT2H")).value().empty());
  EXPECT_EQ(store.list_owner_ids(OwnerCategory::Component, std::nullopt, std::nullopt).value(),
            (std::vector<int64_t>{4}));
}

}  // namespace
}  // namespace vellumar::metadata
