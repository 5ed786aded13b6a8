/*
 * Creates an in-memory store, with no path, using a memory catalogue, and checks that it starts
 * writable, outside any transaction and with its write buffer size. An attached catalogue is
 * refused because there is no file beside which it could sit.
 */
#include <gtest/gtest.h>

#include "support/assert_ok.h"

#include "vellumar/store/store.h"

namespace vellumar::store {
namespace {

TEST(InMemoryStore, CreatesWithMemoryCatalogOnly) {
  auto store = Store::create_with_catalog(std::nullopt, true, storage::Compression::none(), CatalogMode::Memory);
  VELLUMAR_ASSERT_OK(store);
  EXPECT_FALSE(store->read_only());
  EXPECT_FALSE(store->in_transaction());
  EXPECT_FALSE(store->path().has_value());
  // 134,217,728 bytes is 128 MiB.
  EXPECT_EQ(store->write_buffer_bytes(), 134'217'728u);

  auto attached = Store::create_with_catalog(std::nullopt, true, storage::Compression::none(), CatalogMode::Attached);
  ASSERT_FALSE(attached.ok());
  EXPECT_EQ(attached.error().message(),
            "invalid parameter: an in-memory store has no file for CatalogMode::Attached to sit beside");
}

}  // namespace
}  // namespace vellumar::store
