#include "vellumar/error.h"

#include <gtest/gtest.h>

namespace vellumar {
namespace {

TEST(TimeSeriesError, MessagesInsertPayloadExactly) {
  struct Case {
    TimeSeriesError error;
    std::string message;
  };
  const Case cases[] = {
      {TimeSeriesError::not_found(), "time series not found"},
      {TimeSeriesError::invalid_parameter("x"), "invalid parameter: x"},
      {TimeSeriesError::integrity(""), "integrity check failed: "},
      {TimeSeriesError::owner_mismatch(7, 3, "Component", 4, "SupplementalAttribute"),
       "association 7 belongs to owner 4 (SupplementalAttribute), not to the expected owner 3 (Component)"},
      {TimeSeriesError::catalog_too_new(3, 2),
       "the store's catalog is at revision 3, which is newer than the revision 2 this build understands; it was "
       "written by a newer vellumar and must not be opened by this one"},
      {TimeSeriesError::incompatible_format("unspecified", "0.19.0"),
       "store was written in on-disk format unspecified, but this build reads 0.19.0; the formats are "
       "incompatible and no in-place upgrade is available"},
      {TimeSeriesError::catalog_migration_required(1, 2),
       "the store's catalog is at revision 1, but this build writes revision 2; open the store once for writing "
       "(for example with the `vellumar` CLI) to upgrade it in place, then retry this read-only open"},
      {TimeSeriesError::duplicate_association("x"), "duplicate association: x"},
      {TimeSeriesError::read_only_store(), "store is read-only"},
      {TimeSeriesError::sqlite(1, "no such table: t"), "sqlite error: no such table: t"},
      {TimeSeriesError::serialization("bad"), "serialization error: bad"},
      {TimeSeriesError::connection("c"), "connection error: c"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.message(), c.message) << c.error.debug();
  }
}

TEST(TimeSeriesError, LongMessagesNamePayload) {
  EXPECT_EQ(TimeSeriesError::duplicate_association_id(12).message().rfind("association id 12 is already in use; ", 0),
            0u);
  auto m = TimeSeriesError::mismatched_artifact("aa", "bb").message();
  EXPECT_NE(m.find("(HDF5: aa, catalog: bb)"), std::string::npos);
  EXPECT_NE(TimeSeriesError::store_exists("/x/y").message().find("a store already exists at /x/y; "),
            std::string::npos);
  EXPECT_NE(TimeSeriesError::store_in_use("/x/y").message().find("the store at /x/y is already open"),
            std::string::npos);
  EXPECT_EQ(TimeSeriesError::io(std::make_error_code(std::errc::no_such_file_or_directory)).message().rfind(
                "io error: ", 0),
            0u);
}

TEST(TimeSeriesError, DebugFormNamesKindAndFields) {
  EXPECT_EQ(TimeSeriesError::not_found().debug(), "NotFound");
  EXPECT_EQ(TimeSeriesError::invalid_parameter("a\"b").debug(), "InvalidParameter(\"a\\\"b\")");
  EXPECT_EQ(TimeSeriesError::catalog_too_new(3, 2).debug(), "CatalogTooNew { found: 3, expected: 2 }");
}

TEST(Result, CarriesValueOrError) {
  auto parse = [](int x) -> Result<int> {
    if (x < 0) return TimeSeriesError::invalid_parameter("negative");
    return x * 2;
  };
  auto twice = [&](int x) -> Result<int> {
    VELLUMAR_ASSIGN_OR_RETURN(int v, parse(x));
    return v + 1;
  };
  EXPECT_EQ(*twice(2), 5);
  ASSERT_FALSE(twice(-1).ok());
  EXPECT_EQ(twice(-1).error().kind(), ErrorKind::InvalidParameter);

  TextResult<std::string> text_err = unexpected(std::string("bad"));
  TextResult<std::string> text_ok = std::string("good");
  EXPECT_FALSE(text_err.ok());
  EXPECT_TRUE(text_ok.ok());
  auto wrapped = as_invalid(std::move(text_err));
  EXPECT_EQ(wrapped.error().message(), "invalid parameter: bad");
}

}  // namespace
}  // namespace vellumar
