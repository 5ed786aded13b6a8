// Store attributes: replacing, removing, byte order, reserved keys, transactions and read-only
// stores.
#include <gtest/gtest.h>

#include "reader/reader_fixtures.h"

namespace vellumar::store::test {
namespace {

TEST(StoreAttributesTest, SetGetRemoveList) {
  Store store = memory_store();
  VELLUMAR_ASSERT_OK(store.set_store_attribute("schema", "1"));
  // Setting an existing key replaces its value.
  VELLUMAR_ASSERT_OK(store.set_store_attribute("schema", "2"));
  VELLUMAR_ASSERT_OK(store.set_store_attribute("empty", ""));
  VELLUMAR_ASSERT_OK(store.set_store_attribute("Built", "by hand"));
  EXPECT_EQ(*store.get_store_attribute("schema"), std::optional<std::string>("2"));
  // An empty value is stored, and it reads back as "" rather than as absent.
  EXPECT_EQ(*store.get_store_attribute("empty"), std::optional<std::string>(""));
  EXPECT_EQ(*store.get_store_attribute("missing"), std::nullopt);
  VELLUMAR_ASSERT_OK_AND_ASSIGN(auto all, store.list_store_attributes());
  // The list is in byte order of the keys, so the uppercase "Built" sorts before "empty".
  const std::vector<std::pair<const std::string, std::string>> expected = {
      {"Built", "by hand"}, {"empty", ""}, {"schema", "2"}};
  EXPECT_EQ(std::vector(all.begin(), all.end()), expected);
  // Removal returns true only when the key was present, so the second call returns false.
  EXPECT_TRUE(*store.remove_store_attribute("schema"));
  EXPECT_FALSE(*store.remove_store_attribute("schema"));
  EXPECT_EQ(store.list_store_attributes()->size(), 2u);
}

TEST(StoreAttributesTest, KeysAreChecked) {
  Store store = memory_store();
  struct Case {
    std::string key;
    const char* text;  // nullptr: an ordinary key
  };
  const Case cases[] = {
      {"", "store attribute key must not be empty"},
      {"vellumar.", "store attribute key 'vellumar.' uses the reserved 'vellumar.' prefix"},
      {"vellumar.version", "store attribute key 'vellumar.version' uses the reserved 'vellumar.' prefix"},
      {"Vellumar.version", nullptr},
      {"vellumar", nullptr},
  };
  // Entries whose text is null are ordinary keys: they must set and remove without error.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    if (c.text == nullptr) {
      VELLUMAR_ASSERT_OK(store.set_store_attribute(c.key, "v"));
      EXPECT_TRUE(*store.remove_store_attribute(c.key));
      continue;
    }
    // Set and remove both reject a bad key with the same text.
    EXPECT_EQ(refusal(store.set_store_attribute(c.key, "v"), ErrorKind::InvalidParameter), c.text);
    EXPECT_EQ(refusal(store.remove_store_attribute(c.key), ErrorKind::InvalidParameter), c.text);
    // A get with a reserved or empty key is not an error; it simply finds nothing.
    EXPECT_EQ(*store.get_store_attribute(c.key), std::nullopt);
  }
}

TEST(StoreAttributesTest, WritesJoinTheOpenTransaction) {
  Store store = memory_store();
  VELLUMAR_ASSERT_OK(store.begin_transaction());
  VELLUMAR_ASSERT_OK(store.set_store_attribute("gone", "1"));
  // The attribute written inside the transaction is discarded by the rollback.
  VELLUMAR_ASSERT_OK(store.rollback_transaction());
  EXPECT_EQ(*store.get_store_attribute("gone"), std::nullopt);
  VELLUMAR_ASSERT_OK(store.begin_transaction());
  VELLUMAR_ASSERT_OK(store.set_store_attribute("kept", "1"));
  // The uncommitted value is already visible to reads through the same store.
  EXPECT_EQ(*store.get_store_attribute("kept"), std::optional<std::string>("1"));
  VELLUMAR_ASSERT_OK(store.commit_transaction());
  EXPECT_EQ(*store.get_store_attribute("kept"), std::optional<std::string>("1"));
}

TEST(StoreAttributesTest, ReadOnlyStoreReadsButRefusesWrites) {
  test_support::TempDir dir("attributes");
  const auto path = dir.path() / "s.h5";
  {
    // The file store is closed when this scope ends, before the file is reopened read-only.
    Store store = file_store(path);
    VELLUMAR_ASSERT_OK(store.set_store_attribute("source", "survey"));
  }
  auto opened = Store::open_with_catalog(path, true, CatalogMode::Attached);
  VELLUMAR_ASSERT_OK(opened);
  Store& store = *opened;
  EXPECT_EQ(*store.get_store_attribute("source"), std::optional<std::string>("survey"));
  EXPECT_EQ(store.list_store_attributes()->size(), 1u);
  // Writes to a valid key on the read-only store fail with ReadOnlyStore.
  VELLUMAR_EXPECT_ERROR_KIND(ErrorKind::ReadOnlyStore, store.set_store_attribute("source", "x"));
  VELLUMAR_EXPECT_ERROR_KIND(ErrorKind::ReadOnlyStore, store.remove_store_attribute("source"));
  // Key checks come first.
  EXPECT_EQ(refusal(store.set_store_attribute("", "x"), ErrorKind::InvalidParameter),
            "store attribute key must not be empty");
}

}  // namespace
}  // namespace vellumar::store::test
