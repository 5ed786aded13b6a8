// A write that reads the catalogue before it changes it (a removal, a copy, a check before an
// insert, a transaction) beside another program's connection that holds the catalogue's write
// lock: held for a moment, the write waits for it and goes through, with the other program's
// commit kept; held past the wait, the write is the lock conflict, changes nothing, and goes
// through once the other program is done.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "forked_peer.h"
#include "maintenance_fixtures.h"
#include "metadata/sqlite.h"

namespace vellumar::store::test {
namespace {

namespace fs = std::filesystem;
using metadata::ParentChildAssociation;
using metadata::ParentChildFilter;
using metadata::SupplementalAttributeAssociation;
using test_support::LinePeer;

// Runs in the child: "hold" opens a connection to the catalogue as SQLite's shell does, begins a
// transaction that takes the write lock and writes a store attribute of its own ("held");
// "commit after N" commits it N ms later ("committed"); "rollback" ends it ("rolled back"). The
// connection is opened after the fork, so that it shares nothing with the test's SQLite.
[[noreturn]] void serve_other_writer(const fs::path& cat, int in, int out) {
  sqlite3* db = nullptr;
  const auto run = [&](const char* sql) { return sqlite3_exec(db, sql, nullptr, nullptr, nullptr) == SQLITE_OK; };
  for (;;) {
    const std::string line = test_support::read_line(in);
    std::string answer;
    if (line == "hold") {
      const bool held = sqlite3_open_v2(cat.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK &&
                        run("BEGIN IMMEDIATE") &&
                        run("INSERT INTO store_attributes (key, value) VALUES ('other program', 'its commit')");
      answer = held ? "held" : std::string("failed: ") + sqlite3_errmsg(db);
    } else if (line.rfind("commit after ", 0) == 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(std::stoi(line.substr(13))));
      answer = run("COMMIT") ? "committed" : std::string("failed: ") + sqlite3_errmsg(db);
    } else if (line == "rollback") {
      answer = run("ROLLBACK") ? "rolled back" : std::string("failed: ") + sqlite3_errmsg(db);
    } else {
      sqlite3_close_v2(db);
      ::_exit(0);
    }
    test_support::write_line(out, answer);
  }
}

// The store's content as one text: its rows, attachments, edges and attributes.
std::string content(const Store& s) {
  std::vector<std::string> parts;
  auto rows = s.list_metadata(ListFilter{});
  VELLUMAR_EXPECT_OK(rows);
  for (const TimeSeriesMetadata& r : rows.ok() ? *rows : std::vector<TimeSeriesMetadata>{}) {
    parts.push_back("series " + r.name + " of " + std::to_string(r.owner_id) + " " + r.time_series_type.name());
  }
  auto attached = s.list_supplemental_attribute_associations(ParentChildFilter{});
  VELLUMAR_EXPECT_OK(attached);
  for (const auto& a : attached.ok() ? *attached : std::vector<SupplementalAttributeAssociation>{}) {
    parts.push_back("attribute " + std::to_string(a.attribute_id) + " on " + std::to_string(a.component_id));
  }
  auto edges = s.list_parent_child_associations(ParentChildFilter{});
  VELLUMAR_EXPECT_OK(edges);
  for (const auto& e : edges.ok() ? *edges : std::vector<ParentChildAssociation>{}) {
    parts.push_back("edge " + std::to_string(e.parent_id) + " to " + std::to_string(e.child_id));
  }
  auto attributes = s.list_store_attributes();
  VELLUMAR_EXPECT_OK(attributes);
  if (attributes.ok()) {
    for (const auto& [key, value] : *attributes) parts.push_back("key " + key + " = " + value);
  }
  std::sort(parts.begin(), parts.end());
  std::string out;
  for (const std::string& p : parts) out += p + "; ";
  return out;
}

TimeSeriesId id_of(const Store& s, const char* name) {
  auto rows = s.list_metadata(ListFilter{.name = name});
  VELLUMAR_EXPECT_OK(rows);
  return rows.ok() && rows->size() == 1 ? *rows->front().id : TimeSeriesId();
}

Status as_status(const auto& result) {
  if (result.ok()) return {};
  return result.error();
}

ParentChildFilter left_is(int64_t id) {
  ParentChildFilter f;
  f.left_id = id;
  return f;
}

struct Case {
  const char* name;
  std::function<Status(Store&)> call;
  // What the store holds once the call went through, beside what it held before.
  std::vector<std::string> added;
  std::vector<std::string> gone;
};

const Case kCases[] = {
    {"remove_by_ids", [](Store& s) { const TimeSeriesId ids[] = {id_of(s, "a")}; return as_status(s.remove_by_ids(ids)); },
     {}, {"series a of 1 SingleTimeSeries"}},
    {"remove_by_ids for an owner",
     [](Store& s) {
       const TimeSeriesId ids[] = {id_of(s, "a")};
       return as_status(s.remove_by_ids_for_owner(ids, 1, OwnerCategory::Component));
     },
     {}, {"series a of 1 SingleTimeSeries"}},
    {"remove_by_filter", [](Store& s) { return as_status(s.remove_by_filter(ListFilter{.name = "a"})); },
     {}, {"series a of 1 SingleTimeSeries"}},
    {"clear_time_series of an owner",
     [](Store& s) { return as_status(s.clear_time_series(std::make_pair(int64_t{1}, OwnerCategory(OwnerCategory::Component)))); },
     {}, {"series a of 1 SingleTimeSeries"}},
    {"clear_time_series", [](Store& s) { return as_status(s.clear_time_series(std::nullopt)); },
     {}, {"series a of 1 SingleTimeSeries", "series b of 2 SingleTimeSeries"}},
    {"copy_time_series", [](Store& s) { return as_status(s.copy_time_series(id_of(s, "a"), 5, "Generator", "c")); },
     {"series c of 5 SingleTimeSeries"}, {}},
    {"replace_owner", [](Store& s) { return as_status(s.replace_owner(1, 9, OwnerCategory::Component)); },
     {"series a of 9 SingleTimeSeries"}, {"series a of 1 SingleTimeSeries"}},
    {"transform_single_time_series",
     [](Store& s) { return as_status(s.transform_single_time_series(period("PT12H"), period("PT6H"), std::nullopt, std::nullopt)); },
     {"series a of 1 DeterministicSingleTimeSeries", "series b of 2 DeterministicSingleTimeSeries"}, {}},
    {"import_association_rows with ids",
     [](Store& s) {
       auto rows = s.list_metadata(ListFilter{.name = "a"});
       if (!rows.ok()) return as_status(rows);
       rows->front().id = TimeSeriesId(100);
       rows->front().name = "imported";
       return as_status(s.import_association_rows(std::move(*rows)));
     },
     {"series imported of 1 SingleTimeSeries"}, {}},
    {"add", [](Store& s) { return as_status(s.add(request(single("c", 24, 50), 5))); },
     {"series c of 5 SingleTimeSeries"}, {}},
    {"replace_supplemental_attribute_component_id",
     [](Store& s) { return as_status(s.replace_supplemental_attribute_component_id(3, 6)); },
     {"attribute 7 on 6"}, {"attribute 7 on 3"}},
    {"remove_supplemental_attribute_associations",
     [](Store& s) { return as_status(s.remove_supplemental_attribute_associations(left_is(3))); },
     {}, {"attribute 7 on 3"}},
    {"replace_parent_child_component_id",
     [](Store& s) { return as_status(s.replace_parent_child_component_id(3, 6)); }, {"edge 6 to 4"}, {"edge 3 to 4"}},
    {"remove_parent_child_associations",
     [](Store& s) { return as_status(s.remove_parent_child_associations(left_is(3))); },
     {}, {"edge 3 to 4"}},
    {"set_store_attribute", [](Store& s) { return s.set_store_attribute("k", "w"); }, {"key k = w"}, {"key k = v"}},
    {"remove_store_attribute", [](Store& s) { return as_status(s.remove_store_attribute("k")); }, {}, {"key k = v"}},
    {"a transaction that removes, then adds",
     [](Store& s) -> Status {
       VELLUMAR_RETURN_IF_ERROR(s.begin_transaction());
       Status done = [&]() -> Status {
         const TimeSeriesId ids[] = {id_of(s, "a")};
         VELLUMAR_RETURN_IF_ERROR(as_status(s.remove_by_ids(ids)));
         VELLUMAR_RETURN_IF_ERROR(as_status(s.add(request(single("c", 24, 50), 5))));
         return s.commit_transaction();
       }();
       if (!done.ok() && s.in_transaction()) (void)s.rollback_transaction();
       return done;
     },
     {"series c of 5 SingleTimeSeries"}, {"series a of 1 SingleTimeSeries"}},
    {"compact", [](Store& s) { return as_status(s.compact()); }, {}, {}},
};

// What `before` becomes with `c.added` in and `c.gone` out (and the other program's attribute
// when `other` committed).
std::string expected(const std::string& before, const Case& c, bool other) {
  std::vector<std::string> parts;
  for (size_t at = 0, next; (next = before.find("; ", at)) != std::string::npos; at = next + 2) {
    parts.push_back(before.substr(at, next - at));
  }
  for (const std::string& g : c.gone) std::erase(parts, g);
  parts.insert(parts.end(), c.added.begin(), c.added.end());
  if (other) parts.push_back("key other program = its commit");
  std::sort(parts.begin(), parts.end());
  std::string out;
  for (const std::string& p : parts) out += p + "; ";
  return out;
}

class CatalogLockWait : public ::testing::Test {
 protected:
  // A store of two series, an attachment, an edge and an attribute, closed, alone in its folder;
  // what it holds.
  std::string make_store() {
    fs::remove_all(dir_.path());
    fs::create_directories(dir_.path());
    Store s = new_file_store(path_);
    add_one(s, single("a", 24, 1), 1);
    add_one(s, single("b", 24, 2), 2);
    VELLUMAR_EXPECT_OK(s.add_supplemental_attribute_association(SupplementalAttributeAssociation{std::nullopt, 3, "Gen", 7, "Cost"}));
    VELLUMAR_EXPECT_OK(s.add_parent_child_association(ParentChildAssociation{std::nullopt, 3, "Gen", 4, "Bus"}));
    VELLUMAR_EXPECT_OK(s.set_store_attribute("k", "v"));
    return content(s);
  }
  std::string content_of_a_fresh_open() { return content(open_store(path_)); }

  TempDir dir_{"catalog-lock-wait"};
  fs::path path_ = dir_.file("s.h5");
  fs::path cat_ = dir_.file("s.h5.sqlite");
};

TEST_F(CatalogLockWait, AWriteThatReadsFirstWaitsForALockHeldForAMoment) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::string before = make_store();
    LinePeer other([cat = cat_](int in, int out) { serve_other_writer(cat, in, out); });
    Store s = open_store(path_);
    ASSERT_EQ(other.ask("hold"), "held");
    other.tell("commit after 300");
    const Status done = c.call(s);
    EXPECT_EQ(other.answer(), "committed");
    VELLUMAR_EXPECT_OK(done);
    EXPECT_FALSE(s.in_transaction());
    EXPECT_TRUE(verifies_clean(s));
    s.close();
    EXPECT_EQ(content_of_a_fresh_open(), expected(before, c, true));
  }
}

TEST_F(CatalogLockWait, AWriteBesideALockHeldPastTheWaitIsTheLockConflictAndGoesThroughLater) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::string before = make_store();
    LinePeer other([cat = cat_](int in, int out) { serve_other_writer(cat, in, out); });
    Store s = open_store(path_);
    // The wait shortened: the other program holds the lock until the call has given up.
    VELLUMAR_ASSERT_OK(engine_of(s).metadata().connection().set_busy_timeout(100));
    ASSERT_EQ(other.ask("hold"), "held");
    const Status refused = c.call(s);
    ASSERT_FALSE(refused.ok());
    const std::string text = error_text(refused.error(), ErrorKind::InvalidParameter);
    EXPECT_EQ(text.rfind(cat_.string() + " is open in another process, which must close it first", 0), 0u) << text;
    EXPECT_NE(text.find("database is locked"), std::string::npos) << text;
    EXPECT_NE(text.find("Try again once it is done"), std::string::npos) << text;
    EXPECT_FALSE(s.in_transaction());
    EXPECT_EQ(content(s), before);
    ASSERT_EQ(other.ask("rollback"), "rolled back");
    VELLUMAR_ASSERT_OK(engine_of(s).metadata().connection().set_busy_timeout(metadata::kBusyTimeoutMs));
    VELLUMAR_EXPECT_OK(c.call(s));
    EXPECT_TRUE(verifies_clean(s));
    s.close();
    EXPECT_EQ(content_of_a_fresh_open(), expected(before, c, false));
  }
}

}  // namespace
}  // namespace vellumar::store::test
