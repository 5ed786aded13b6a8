// The interchange's JSON values and schema cache with an allocation failing: out of memory is
// reported as such and never kept, and no JSON value allocates as it is destroyed.
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "openapi/interchange_fixtures.h"
#include "openapi/json_dispose.h"
#include "openapi/json_text.h"
#include "openapi/schema.h"
#include "storage/alloc_hooks.h"

namespace vellumar::openapi {
namespace {

// Whether a result succeeded; a failure must be the out-of-memory error.
template <typename R>
bool ok_or_out_of_memory(const R& r) {
  if (r.ok()) return true;
  EXPECT_TRUE(is_out_of_memory(r.error())) << r.error().text();
  return false;
}

// The schema caches: a build that ran out of memory is reported as such, and the next call
// builds again (a kept failure would answer every later call with it).
TEST(SchemaCacheOutOfMemory, IsReportedAndTheNextCallBuildsAgain) {
  struct Case {
    const char* name;
    std::function<bool()> call;
  };
  const Case cases[] = {
      {"time_series_validators", [] { return ok_or_out_of_memory(schema::time_series_validators()); }},
      {"supplemental_attribute_validator",
       [] { return ok_or_out_of_memory(schema::supplemental_attribute_validator()); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_GT(alloc_hooks::sweep(c.call), 0);
    EXPECT_TRUE(c.call());
  }
  auto validators = schema::time_series_validators();
  ASSERT_TRUE(validators.ok());
  EXPECT_EQ((*validators)->size(), 6u);
}

TEST(ParseJsonOutOfMemory, IsTheOutOfMemoryError) {
  const std::string text = R"([{"a":[1,2.5,{"b":"a string longer than the small-string buffer"}]},{"c":{}}])";
  EXPECT_GT(alloc_hooks::sweep([&] {
              auto doc = parse_json(text);
              if (doc.ok()) dispose(*doc);
              return ok_or_out_of_memory(doc);
            }),
            0);
}

// With memory gone for good from some allocation of the call on, the interchange's calls end
// in the out-of-memory error, never a std::bad_alloc (the error is made even when its text
// cannot be); a JSON value they built part-way must not be destroyed as it is, which would
// allocate during unwinding and end the process. Each call runs from every allocation of it in
// turn, and no point may fail otherwise.
TEST(InterchangeOutOfMemory, RunsOfFailuresNeverDestroyAValueThatAllocates) {
  store::Store s = test::memory_store();
  // Numbers only: copying a string feature whose allocation fails reaches undefined behaviour
  // inside libstdc++ 12's std::variant, which the sanitizer build stops at.
  FeatureSet f;
  f["a"] = FeatureValue::from_int(2);
  f["a longer feature name than the small-string buffer"] = FeatureValue::from_float(0.5);
  test::add(s, test::single("load", 24), 7, f);
  test::add(s, test::nonseq("events", test::hourly(3)), 8, f);
  test::add(s, test::probabilistic("price"), 7);
  auto exported = export_ts_rows(s, {});
  ASSERT_TRUE(exported.ok());
  const std::string document = *exported;
  const auto fine = [](const auto& r) { return r.ok() || is_out_of_memory(r.error()); };

  EXPECT_EQ(alloc_hooks::sweep_runs([&] { return export_ts_rows(s, {}); }, fine), 0);
  EXPECT_EQ(alloc_hooks::sweep_runs([&] { return parse_json(document); },
                                    [](Result<Json>& r) {
                                      if (r.ok()) dispose(*r);
                                      return r.ok() || is_out_of_memory(r.error());
                                    }),
            0);
  // Every row decoded and checked, then refused by the store, which holds none of the arrays,
  // before it opens a savepoint.
  store::Store empty = test::memory_store();
  auto regular = export_ts_rows(s, store::ListFilter{.owner_id = 7});
  ASSERT_TRUE(regular.ok());
  EXPECT_EQ(alloc_hooks::sweep_runs([&] { return import_ts_rows(empty, *regular); },
                                    [](const Result<uint64_t>& r) {
                                      return !r.ok() && (is_out_of_memory(r.error()) ||
                                                         r.error().is(ErrorKind::InvalidParameter));
                                    }),
            0);
}

// Builds [[[...]]] `depth` levels deep with a member object at every level.
Json nested(int depth) {
  Json root = Json::array();
  Json* at = &root;
  for (int i = 0; i < depth; ++i) {
    at->push_back(Json::object({{"k", "a string longer than the small-string buffer"}}));
    at->push_back(Json::array());
    at = &at->back();
  }
  return root;
}

TEST(Dispose, LeavesAValueThatDestroysWithoutAllocating) {
  for (const int depth : {0, 1, 3, 300}) {
    SCOPED_TRACE(depth);
    {
      Json v = nested(depth);
      dispose(v);
      EXPECT_TRUE(v.empty());
      alloc_hooks::fail_nth(1);
    }
    // The destructor did not allocate: the armed failure is still pending.
    EXPECT_FALSE(alloc_hooks::fired());
    alloc_hooks::disarm();
  }
}

}  // namespace
}  // namespace vellumar::openapi
