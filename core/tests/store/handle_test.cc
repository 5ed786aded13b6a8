// The public handle itself: a handle that was moved from is closed; its fallible members refuse
// and its accessors answer without an engine behind them.
#include <gtest/gtest.h>

#include <string>
#include <utility>

#include "maintenance_fixtures.h"

namespace vellumar::store {
namespace {

using namespace test;  // NOLINT

TEST(StoreHandle, AHandleMovedFromIsClosed) {
  auto made = Store::create_with_catalog(std::nullopt, true, no_compression(), CatalogMode::Memory);
  VELLUMAR_ASSERT_OK(made);
  Store s = std::move(made).value();
  add_one(s, single("a"));
  Store t = std::move(s);

  auto message = [](const auto& r) { return r.ok() ? std::string("<no error>") : r.error().message(); };
  const std::pair<const char*, std::string> calls[] = {
      {"check_usable", message(s.check_usable())},  // NOLINT(bugprone-use-after-move)
      {"list_names", message(s.list_names({}))},
      {"add", message(s.add(request(single("b"))))},
      {"begin_transaction", message(s.begin_transaction())},
      {"flush", message(s.flush())},
  };
  for (const auto& [call, text] : calls) {
    SCOPED_TRACE(call);
    EXPECT_NE(text.find("store is closed"), std::string::npos) << text;
  }
  EXPECT_EQ(s.path(), std::nullopt);
  EXPECT_TRUE(s.read_only());
  EXPECT_FALSE(s.in_transaction());
  EXPECT_EQ(s.write_buffer_bytes(), 0u);

  VELLUMAR_ASSERT_OK_AND_ASSIGN(auto names, t.list_names({}));
  EXPECT_EQ(names, std::vector<std::string>{"a"});
}

}  // namespace
}  // namespace vellumar::store
