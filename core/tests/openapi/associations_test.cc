// Supplemental-attribute associations as wire rows: export order and text, import refusals,
// all-or-nothing adds.
#include <gtest/gtest.h>

#include "openapi/interchange_fixtures.h"
#include "support/temp_dir.h"

namespace vellumar::openapi {
namespace {

using namespace test;
using Assoc = metadata::SupplementalAttributeAssociation;

// Tests the supplemental-attribute association wire format on memory stores and on a read-only
// file store. exported renders a store's associations as JSON text, and attach adds a list of
// associations in one call. Each test fills a store, exports or imports, then compares texts,
// counts or error kinds. Export is checked for its empty form, row order and string escaping.
// Import is checked for giving fresh ids in the target store, for refusing malformed, mistyped,
// out-of-range and duplicate rows without keeping any of them, for read-only stores, and for being
// undone by a rollback.
std::string exported(const store::Store& s) {
  auto text = export_supplemental_attribute_associations(s);
  VELLUMAR_EXPECT_OK(text);
  return text.ok() ? *text : "";
}

// Adds the whole list through one store call; an ASSERT in a void helper ends only this helper on
// failure, so the calling test goes on running.
void attach(store::Store& s, std::vector<Assoc> list) {
  auto ids = s.add_supplemental_attribute_associations(list);
  VELLUMAR_ASSERT_OK(ids);
}

TEST(AssociationExport, RowsInPairOrderWithTheirFourMembers) {
  store::Store s = memory_store();
  // An empty store exports as the bare empty array, never as an absent or null document.
  EXPECT_EQ(exported(s), "[]");
  // The rows are given out of pair order: two share component 5, and the last has a quote and a
  // newline in its attribute_type so the escaping is exercised.
  attach(s, {{std::nullopt, 5, "Generator", 9, "GeographicInfo"},
             {std::nullopt, 2, "Bus", 4, "Outage"},
             {std::nullopt, 5, "Generator", 1, "Quote\"d\n"}});
  // Rows are ordered by component_id, then attribute_id: (2,4), (5,1), (5,9). Members appear as
  // component_id, component_type, attribute_id, attribute_type rather than alphabetically. The
  // quote and newline come back as the escapes \" and \n.
  EXPECT_EQ(exported(s),
            "[{\"component_id\":2,\"component_type\":\"Bus\",\"attribute_id\":4,\"attribute_type\":\"Outage\"},"
            "{\"component_id\":5,\"component_type\":\"Generator\",\"attribute_id\":1,\"attribute_type\":\"Quote\\\"d\\n\"},"
            "{\"component_id\":5,\"component_type\":\"Generator\",\"attribute_id\":9,\"attribute_type\":\"GeographicInfo\"}]");
}

TEST(AssociationImport, DocumentsOfAnotherStoreArriveWithNewIds) {
  store::Store a = memory_store();
  // Store a holds two rows, one with a negative component id, which travels through export and
  // import unchanged.
  attach(a, {{std::nullopt, 3, "Generator", 7, "GeographicInfo"}, {std::nullopt, -1, "Bus", 2, "Outage"}});
  store::Store b = memory_store();
  // Store b already holds one row, so the imported rows must take new ids after it rather than the
  // ids they had in a.
  attach(b, {{std::nullopt, 100, "Load", 200, "Outage"}});
  auto n = import_supplemental_attribute_associations(b, exported(a));
  VELLUMAR_ASSERT_OK(n);
  // The count is only the rows this document added, not the store total of 3.
  EXPECT_EQ(*n, 2u);
  auto rows = b.list_supplemental_attribute_associations({});
  VELLUMAR_ASSERT_OK(rows);
  ASSERT_EQ(rows->size(), 3u);
  // In document order, which is pair order.
  EXPECT_TRUE((*rows)[1] == (Assoc{2, -1, "Bus", 2, "Outage"}));
  EXPECT_TRUE((*rows)[2] == (Assoc{3, 3, "Generator", 7, "GeographicInfo"}));
  // Whitespace around an empty array is accepted; it adds nothing and returns zero.
  auto empty = import_supplemental_attribute_associations(b, " [ ] ");
  VELLUMAR_ASSERT_OK(empty);
  EXPECT_EQ(*empty, 0u);
}

TEST(AssociationImport, RefusedDocumentsAddNothing) {
  // One well-formed row is reused to build each refused document, so a refusal comes from what
  // surrounds or follows it.
  const std::string row = R"({"component_id":5,"component_type":"G","attribute_id":9,"attribute_type":"A"})";
  struct Case {
    std::string doc;
    ErrorKind kind;
    std::string message;  // empty: any text (the JSON reader's)
  } cases[] = {
      {"{}", ErrorKind::Serialization, ""},
      {"[" + row + ",", ErrorKind::Serialization, ""},
      {"[" + row + "] 1", ErrorKind::Serialization, ""},
      {"[" + row + "," + row + "]", ErrorKind::DuplicateAssociation, "attribute 9 is already attached to component 5"},
      {R"([{"component_id":5,"component_type":"G","attribute_id":9,"attribute_type":"A","colour":"red"}])",
       ErrorKind::InvalidParameter,
       "row 0: unknown field `colour`, expected one of `component_id`, `component_type`, `attribute_id`, "
       "`attribute_type`"},
      {R"([{"component_id":5,"component_type":"G","attribute_id":"9","attribute_type":"A"},{"x":1}])",
       ErrorKind::InvalidParameter,
       "supplemental_attribute_associations row 0 does not match the CorvaneSchemas wire contract: /attribute_id: "
       "\"9\" is not of type \"integer\""},
      {"[" + row + R"(,{"component_type":"G","attribute_id":9,"attribute_type":"A"}])", ErrorKind::InvalidParameter,
       "supplemental_attribute_associations row 1 does not match the CorvaneSchemas wire contract: : "
       "\"component_id\" is a required property"},
      {R"([{"component_id":5.0,"component_type":"G","attribute_id":9,"attribute_type":"A"}])",
       ErrorKind::InvalidParameter, "row 0: invalid type: floating point `5.0`, expected i64 for `component_id`"},
      {R"([{"component_id":5,"component_type":"G","attribute_id":9223372036854775808,"attribute_type":"A"}])",
       ErrorKind::InvalidParameter,
       "row 0: invalid value: integer `9223372036854775808`, expected i64 for `attribute_id`"},
  };
  // Each case gets a fresh store, so an import that wrote some rows before failing would show up
  // as a non-empty export.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.doc);
    store::Store s = memory_store();
    auto n = import_supplemental_attribute_associations(s, c.doc);
    ASSERT_FALSE(n.ok());
    VELLUMAR_EXPECT_ERROR_KIND(c.kind, n);
    if (!c.message.empty()) {
      EXPECT_EQ(n.error().text(), c.message);
    }
    // The empty export shows the refusal is all-or-nothing, even for the duplicate-pair case,
    // whose first row alone would have been valid.
    EXPECT_EQ(exported(s), "[]");
  }
  // A pair the store holds already.
  store::Store s = memory_store();
  attach(s, {{std::nullopt, 5, "G", 9, "A"}});
  // The first row is new and valid and the second clashes with the stored (5,9) pair; the clash
  // must also drop the first row.
  auto n = import_supplemental_attribute_associations(s, std::string("[") + R"({"component_id":1,"component_type":"G","attribute_id":1,"attribute_type":"A"},)" + row + "]");
  ASSERT_FALSE(n.ok());
  VELLUMAR_EXPECT_ERROR_KIND(ErrorKind::DuplicateAssociation, n);
  auto count = s.count_supplemental_attribute_associations({});
  VELLUMAR_ASSERT_OK(count);
  // Only the row attached before the import remains, so the valid first row of the refused
  // document was not kept.
  EXPECT_EQ(*count, 1);
}

TEST(AssociationImport, ReadOnlyStoresRefuseEvenAnEmptyDocument) {
  test_support::TempDir dir("openapi-assoc");
  const auto path = dir.path() / "s.h5";
  {
    // The writable store is made and closed in its own scope, so the same file can be reopened
    // below in read-only mode.
    auto made = store::Store::create_with_catalog(path, false, storage::Compression::none(), store::CatalogMode::Attached);
    VELLUMAR_ASSERT_OK(made);
  }
  auto ro = store::Store::open_with_catalog(path, true, store::CatalogMode::Attached);
  VELLUMAR_ASSERT_OK(ro);
  // Even the empty document, which would add nothing, is refused with ReadOnlyStore, so zero rows
  // do not skip the read-only check.
  for (const char* doc : {"[]", R"([{"component_id":1,"component_type":"G","attribute_id":1,"attribute_type":"A"}])"}) {
    auto n = import_supplemental_attribute_associations(*ro, doc);
    ASSERT_FALSE(n.ok());
    VELLUMAR_EXPECT_ERROR_KIND(ErrorKind::ReadOnlyStore, n);
  }
  // A faulty row is reported before the store is asked.
  auto bad = import_supplemental_attribute_associations(*ro, R"([{"component_id":1}])");
  ASSERT_FALSE(bad.ok());
  VELLUMAR_EXPECT_ERROR_KIND(ErrorKind::InvalidParameter, bad);
  // None of the three attempts wrote a row.
  EXPECT_EQ(exported(*ro), "[]");
}

TEST(AssociationImport, ATransactionRollbackTakesTheRowsAway) {
  store::Store s = memory_store();
  // The import joins the open transaction instead of committing on its own, which is what lets the
  // rollback remove its row.
  VELLUMAR_ASSERT_OK(s.begin_transaction());
  auto n = import_supplemental_attribute_associations(
      s, R"([{"component_id":1,"component_type":"G","attribute_id":1,"attribute_type":"A"}])");
  VELLUMAR_ASSERT_OK(n);
  EXPECT_EQ(*n, 1u);
  VELLUMAR_ASSERT_OK(s.rollback_transaction());
  // After the rollback the export is empty again, although the import reported one row added.
  EXPECT_EQ(exported(s), "[]");
}

}  // namespace
}  // namespace vellumar::openapi
