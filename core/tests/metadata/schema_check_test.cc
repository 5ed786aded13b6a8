#include "metadata/schema_check.h"

#include <sqlite3.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "support/assert_ok.h"

#include "metadata/metadata_store.h"
#include "metadata/row_fixtures.h"
#include "metadata/schema.h"
#include "support/temp_dir.h"

namespace vellumar::metadata {
namespace {

namespace fs = std::filesystem;
using test_support::TempDir;

constexpr const char* kStamp = "0123456789abcdef0123456789abcdef";

std::string file_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The feature set {scenario: high}, with x: 1 beside it when `with_x`.
FeatureSet high_scenario(bool with_x = false) {
  FeatureSet features = {{"scenario", FeatureValue::from_string("high")}};
  if (with_x) features.emplace("x", FeatureValue::from_int(1));
  return features;
}

// A stamped catalogue of the current revision with two series rows, one of them with features.
void build_catalog(const fs::path& path) {
  auto store = MetadataStore::open_path(path, false);
  VELLUMAR_ASSERT_OK(store);
  VELLUMAR_ASSERT_OK(store->set_generation(kStamp));
  SharedSetCache cache;
  VELLUMAR_ASSERT_OK(store->insert_batched(testing::single_row(1, "load", high_scenario()), cache));
  VELLUMAR_ASSERT_OK(store->insert_batched(testing::single_row(2, "load"), cache));
  VELLUMAR_ASSERT_OK(store->checkpoint());
}

void no_op_function(sqlite3_context* context, int, sqlite3_value** argv) { sqlite3_result_value(context, argv[0]); }
int no_op_collation(void*, int a_len, const void* a, int b_len, const void* b) {
  const int common = std::min(a_len, b_len);
  const int order = std::memcmp(a, b, static_cast<size_t>(common));
  return order != 0 ? order : a_len - b_len;
}

// Runs `sql` on the catalogue as another program would: SQLite's shell, with its defensive
// guard off (PRAGMA writable_schema works) and with the function myf and the collation mycoll,
// which this program's connections do not have.
void run_as_another_program(const fs::path& path, const std::string& sql) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
  ASSERT_EQ(sqlite3_create_function_v2(db, "myf", 1, SQLITE_UTF8 | SQLITE_DETERMINISTIC, nullptr, no_op_function,
                                       nullptr, nullptr, nullptr),
            SQLITE_OK);
  ASSERT_EQ(sqlite3_create_collation_v2(db, "mycoll", SQLITE_UTF8, nullptr, no_op_collation, nullptr), SQLITE_OK);
  char* error = nullptr;
  const int rc = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &error);
  EXPECT_EQ(rc, SQLITE_OK) << (error != nullptr ? error : "") << " in " << sql;
  sqlite3_free(error);
  sqlite3_close_v2(db);
}

// `sql` run with the schema table open to writes: an object SQLite's statements would not make.
std::string through_schema_table(const std::string& sql) {
  return "PRAGMA writable_schema=ON; " + sql + " PRAGMA writable_schema=OFF;";
}

std::string put_object(const std::string& type, const std::string& name, const std::string& table,
                       const std::string& text) {
  return through_schema_table("INSERT INTO sqlite_master (type, name, tbl_name, rootpage, sql) VALUES ('" + type +
                              "', '" + name + "', '" + table + "', 0, '" + text + "');");
}

// An index the script makes under another name: it keeps its pages, and so reads soundly.
std::string renamed_index(const std::string& name) {
  return "CREATE INDEX renamed_later ON time_series_associations (units); " +
         through_schema_table("UPDATE sqlite_master SET name = '" + name + "', sql = replace(sql, 'renamed_later', '" +
                              name + "') WHERE name = 'renamed_later';");
}

std::string trigger(const std::string& name, const std::string& body) {
  return put_object("trigger", name, "time_series_associations",
                    "CREATE TRIGGER " + name + " AFTER INSERT ON time_series_associations BEGIN " + body + " END");
}

// The catalogue of build_catalog changed by `tweak` (run_as_another_program): the messages with
// which the read-only and the writable open refuse it, each an IntegrityError naming the file and
// leaving it as it was.
std::vector<std::string> refusals_of_both_opens(const std::string& tweak) {
  TempDir dir;
  const fs::path path = dir.path() / "cat.sqlite";
  build_catalog(path);
  run_as_another_program(path, tweak);
  const std::string bytes = file_bytes(path);
  std::vector<std::string> messages;
  for (bool read_only : {true, false}) {
    auto store = MetadataStore::open_path(path, read_only);
    VELLUMAR_EXPECT_ERROR_KIND(ErrorKind::IntegrityError, store);
    EXPECT_EQ(file_bytes(path), bytes);
    if (store.ok()) continue;
    messages.push_back(store.error().message());
    EXPECT_NE(messages.back().find("the catalog " + path.string()), std::string::npos) << messages.back();
  }
  return messages;
}

// Objects in SQLite's name space that SQLite never makes (or not in that form): every one
// was put in past SQLite, and each open refuses it, naming it, whatever its name says it is.
TEST(CatalogCheck, SqlitesNameSpaceHoldsOnlySqlitesOwnObjectsInSqlitesForms) {
  const std::string keep_one = "DELETE FROM time_series_associations WHERE id != NEW.id;";
  const std::string restamp = "UPDATE catalog_identity SET generation = ''x'';";
  struct Case {
    const char* name;  // the object the message names
    std::string tweak;
  };
  const Case cases[] = {
      {"sqlite_stat1", trigger("sqlite_stat1", keep_one)},
      {"sqlite_autoindex_x", trigger("sqlite_autoindex_x", keep_one)},
      {"SQLITE_x", trigger("SQLITE_x", keep_one)},
      {"sqlite_sequence", trigger("sqlite_sequence", restamp)},
      {"sqlite_autoindex_feature_sets_1", trigger("sqlite_autoindex_feature_sets_1", "DELETE FROM feature_sets;")},
      {"sqlite_stat1", put_object("view", "sqlite_stat1", "sqlite_stat1",
                                  "CREATE VIEW sqlite_stat1 AS SELECT * FROM time_series_associations")},
      {"SQLITE_x", put_object("view", "SQLITE_x", "SQLITE_x", "CREATE VIEW SQLITE_x AS SELECT 1")},
      {"sqlite_stat1", renamed_index("sqlite_stat1")},
      {"sqlite_autoindex_x", renamed_index("sqlite_autoindex_x")},
      {"sqlite_autoindex_feature_sets_2", renamed_index("sqlite_autoindex_feature_sets_2")},
      {"SQLITE_x", renamed_index("SQLITE_x")},
      {"sqlite_stat1", "ANALYZE; " + through_schema_table("UPDATE sqlite_master SET sql = "
                                                          "'CREATE TABLE sqlite_stat1(tbl,idx,stat CHECK(stat > 0))' "
                                                          "WHERE name = 'sqlite_stat1';")},
      {"SQLITE_STAT1", "ANALYZE; " + through_schema_table("UPDATE sqlite_master SET name = 'SQLITE_STAT1', "
                                                          "sql = replace(sql, 'sqlite_stat1', 'SQLITE_STAT1') "
                                                          "WHERE name = 'sqlite_stat1';")},
      {"sqlite_sequence", through_schema_table("UPDATE sqlite_master SET sql = "
                                               "'CREATE TABLE sqlite_sequence(name,seq CHECK(seq < 3))' "
                                               "WHERE name = 'sqlite_sequence';")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tweak);
    for (const std::string& message : refusals_of_both_opens(c.tweak)) {
      EXPECT_NE(message.find(quoted_text(c.name)), std::string::npos) << message;
    }
  }
}

// What SQLite's own maintenance leaves (statistics tables, rebuilt pages and indexes), with an
// index of the user's beside it, and indexes the store does not make on each of its tables:
// none changes a result, and both opens accept them all; a writable open keeps each.
TEST(CatalogCheck, SqlitesOwnObjectsAndIndexesTheStoreDoesNotMakePass) {
  const std::vector<std::string> cases = {
      "ANALYZE;",
      "VACUUM;",
      "PRAGMA optimize;",
      "REINDEX;",
      "CREATE INDEX mine ON time_series_associations (units); ANALYZE; PRAGMA optimize;",
      "CREATE INDEX mine ON time_series_associations (units);",
      "CREATE INDEX mine ON feature_sets (key);",
      "CREATE INDEX mine ON store_attributes (value);",
      "CREATE INDEX mine ON supplemental_attribute_associations (attribute_type);",
      "CREATE INDEX mine ON parent_child_associations (child_type);",
      "CREATE INDEX mine ON schema_version (version);",
      "CREATE INDEX mine ON catalog_identity (generation);",
      "CREATE UNIQUE INDEX mine ON time_series_associations (owner_id, name, resolution);",
      "CREATE UNIQUE INDEX mine ON feature_sets (key, value_str);",
      "CREATE INDEX mine ON time_series_associations (units) WHERE units IS NOT NULL;",
      "CREATE INDEX mine ON time_series_associations (lower(name), owner_id + 1);",
      "CREATE INDEX mine ON time_series_associations (name COLLATE NOCASE DESC);",
      "CREATE INDEX \"mine, \"\"too\"\"\" ON time_series_associations (owner_type);",
      "DROP INDEX idx_features_hash;",
  };
  for (const std::string& tweak : cases) {
    SCOPED_TRACE(tweak);
    TempDir dir;
    const fs::path path = dir.path() / "cat.sqlite";
    build_catalog(path);
    run_as_another_program(path, tweak);
    for (bool read_only : {true, false}) {
      auto store = MetadataStore::open_path(path, read_only);
      VELLUMAR_ASSERT_OK(store);
      EXPECT_EQ(*store->connection().query_int64("SELECT count(*) FROM time_series_associations"), 2);
    }
    auto store = MetadataStore::open_path(path, true);
    VELLUMAR_ASSERT_OK(store);
    const bool added = tweak.find("mine") != std::string::npos;
    EXPECT_EQ(*store->connection().query_int64("SELECT count(*) FROM sqlite_master WHERE name LIKE 'mine%'"),
              added ? 1 : 0);
    EXPECT_EQ(*store->connection().query_int64("SELECT count(*) FROM sqlite_master WHERE name = 'idx_features_hash'"),
              1);
  }
}

// An index the store does not make passes only where it stands on one of the store's tables and
// SQLite can still write that table beside it; otherwise both opens refuse, naming the index and
// saying to drop it, and change nothing.
TEST(CatalogCheck, AnIndexSqliteCannotWriteBesideIsRefusedNamingIt) {
  struct Case {
    const char* name;
    std::string tweak;
    const char* why;
  };
  const Case cases[] = {
      {"by_myf", "CREATE INDEX by_myf ON time_series_associations (myf(name));", "unknown function: myf()"},
      {"by_myf", "CREATE INDEX by_myf ON feature_sets (key) WHERE myf(value_str) IS NULL;", "unknown function: myf()"},
      {"in_mycoll", "CREATE INDEX in_mycoll ON time_series_associations (name COLLATE mycoll);",
       "no such collation sequence: mycoll"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tweak);
    for (const std::string& message : refusals_of_both_opens(c.tweak)) {
      EXPECT_NE(message.find("holds the index " + quoted_text(c.name) + ", which the store does not make"),
                std::string::npos)
          << message;
      EXPECT_NE(message.find(c.why), std::string::npos) << message;
      EXPECT_NE(message.find(std::string("DROP INDEX \"") + c.name + "\""), std::string::npos) << message;
    }
  }
}

// A unique index the store does not make refuses only the rows its own rule forbids, and says so
// by its name; a row the store's own rules refuse stays a duplicate; and no feature row is ever
// dropped in silence (the feature sets' own key alone lets a row pass over).
TEST(CatalogCheck, AUniqueIndexTheStoreDoesNotMakeRefusesOnlyWhatItsRuleForbidsNamingIt) {
  TempDir dir;
  const fs::path path = dir.path() / "cat.sqlite";
  build_catalog(path);
  run_as_another_program(path,
                         "CREATE UNIQUE INDEX one_name ON time_series_associations (owner_id, name); "
                         "CREATE UNIQUE INDEX \"one 'upper'\" ON time_series_associations "
                         "(owner_id, upper(name), resolution); "
                         "CREATE UNIQUE INDEX one_value ON feature_sets (key, value_str); "
                         "CREATE UNIQUE INDEX one_attribute ON supplemental_attribute_associations (component_id);");
  auto store = MetadataStore::open_path(path, false);
  VELLUMAR_ASSERT_OK(store);
  SharedSetCache cache;
  struct Case {
    const char* what;
    TimeSeriesMetadata row;
    const char* index;  // null: the store's own rule refuses it
  };
  TimeSeriesMetadata other_resolution = testing::single_row(2, "load");
  other_resolution.resolution = testing::period("PT30M");
  const Case cases[] = {
      {"the store's own identity", testing::single_row(2, "load"), nullptr},
      {"the user's (owner_id, name)", other_resolution, "one_name"},
      {"the user's (owner_id, upper(name), resolution), which SQLite names by the index's name",
       testing::single_row(2, "LOAD"), "one 'upper'"},
      {"the user's (key, value_str) in another set",
       testing::single_row(3, "load", high_scenario(/*with_x=*/true)), "one_value"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto sp = store->savepoint();
    VELLUMAR_ASSERT_OK(sp);
    auto added = store->insert_batched(c.row, cache);
    ASSERT_FALSE(added.ok());
    if (c.index == nullptr) {
      VELLUMAR_EXPECT_ERROR_KIND(ErrorKind::DuplicateTimeSeries, added);
      continue;
    }
    VELLUMAR_EXPECT_ERROR_KIND(ErrorKind::Sqlite, added);
    EXPECT_EQ(added.error().code(), SQLITE_CONSTRAINT_UNIQUE);
    const std::string message = added.error().message();
    EXPECT_NE(message.find("the unique index " + quoted_text(c.index) + ", which the store does not make, refuses"),
              std::string::npos)
        << message;
  }
  // A row that breaks no rule is written, a feature set shared with an existing row included.
  VELLUMAR_EXPECT_OK(store->insert_batched(testing::single_row(4, "load", high_scenario()), cache));
  const SupplementalAttributeAssociation first{
      .id = std::nullopt, .component_id = 1, .component_type = "Gen", .attribute_id = 10, .attribute_type = "Outage"};
  SupplementalAttributeAssociation second = first;
  second.attribute_id = 11;
  VELLUMAR_EXPECT_OK(store->insert_supplemental_attribute_association(first));
  auto again = store->insert_supplemental_attribute_association(first);
  VELLUMAR_EXPECT_ERROR_KIND(ErrorKind::DuplicateAssociation, again);
  auto refused = store->insert_supplemental_attribute_association(second);
  VELLUMAR_EXPECT_ERROR_KIND(ErrorKind::Sqlite, refused);
  if (!refused.ok()) {
    EXPECT_NE(refused.error().message().find(quoted_text("one_attribute")), std::string::npos)
        << refused.error().message();
  }
}

}  // namespace
}  // namespace vellumar::metadata
