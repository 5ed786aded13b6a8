/*
 * Checks the catalogue schema that a fresh in-memory MetadataStore builds: the exact sets of
 * tables, indexes and views, the column order of time_series_associations, that migrate::apply on
 * an up-to-date catalogue changes nothing, the guards on the type code, the category and the
 * identity columns, how the readable view spells codes and hashes, and that table_exists binds its
 * argument. Each test opens its own store through fresh(), so no state passes between tests. Rows
 * go in through insert_row, which fixes every column except the identity ones a test varies.
 */
#include "metadata/schema.h"

#include <sqlite3.h>

#include <gtest/gtest.h>

#include <optional>
#include <set>
#include <string>
#include <vector>

#include "support/assert_ok.h"

#include "metadata/metadata_store.h"
#include "metadata/migrate.h"

namespace vellumar::metadata {
namespace {

// Names of every object of the given type in sqlite_master, leaving out names that start with
// sqlite_, so SQLite's own autoindexes and statistics tables cannot upset the exact set
// comparisons below.
std::set<std::string> schema_objects(Connection& conn, const std::string& type) {
  std::set<std::string> names;
  auto stmt = conn.prepare("SELECT name FROM sqlite_master WHERE type = ?1 AND name NOT LIKE 'sqlite_%'");
  VELLUMAR_EXPECT_OK(stmt);
  VELLUMAR_EXPECT_OK(stmt->bind_text(1, type));
  while (*stmt->step()) names.insert(*stmt->get_text(0));
  return names;
}

// Every schema object as one line of type, name and creation text, ordered by name. Two snapshots
// are then equal only when nothing was added, dropped or rewritten. Objects without text, such as
// autoindexes, give an empty text through COALESCE.
std::string schema_sql(Connection& conn) {
  std::string all;
  auto stmt = conn.prepare("SELECT type || ' ' || name || ' ' || COALESCE(sql, '') FROM sqlite_master ORDER BY name");
  while (*stmt->step()) all += *stmt->get_text(0) + "\n";
  return all;
}

// Inserts a row with the identity columns given and everything else minimal.
Status insert_row(Connection& conn, SqlValue type_code, std::optional<std::string> resolution,
                  std::string name = "max_active_power", int64_t owner_category = 0) {
  // Bound as ?1 to ?7 in order: owner_id 7, the category, the type code, the name, the resolution
  // (or NULL when none is given), then 32-byte data and features hashes of constant bytes.
  // owner_type and element_shape are literals in the statement itself.
  const SqlValue params[] = {
      SqlValue(int64_t{7}),
      SqlValue(owner_category),
      std::move(type_code),
      SqlValue(std::move(name)),
      resolution ? SqlValue(*resolution) : SqlValue(std::monostate{}),
      SqlValue(Blob{std::vector<uint8_t>(32, 0xAB)}),
      SqlValue(Blob{std::vector<uint8_t>(32, 0x01)}),
  };
  auto r = conn.execute(
      "INSERT INTO time_series_associations (owner_id, owner_type, owner_category, time_series_type, name, "
      "resolution, element_shape, data_hash, features_hash) VALUES (?1, 'Generator', ?2, ?3, ?4, ?5, '[]', ?6, ?7)",
      params);
  // Only the error is kept, because a success carries nothing the tests need.
  if (!r.ok()) return r.error();
  return {};
}

std::string repeat(const std::string& piece, int times) {
  std::string s;
  for (int i = 0; i < times; ++i) s += piece;
  return s;
}

// A new in-memory store whose open has already built the full schema; every test here starts from
// it.
MetadataStore fresh() {
  auto store = MetadataStore::open_in_memory();
  VELLUMAR_EXPECT_OK(store);
  return std::move(store).value();
}

TEST(CatalogSchema, FreshCatalogHasEveryTableIndexAndTheView) {
  MetadataStore store = fresh();
  Connection& conn = store.connection();
  EXPECT_EQ(schema_objects(conn, "table"),
            (std::set<std::string>{"time_series_associations", "feature_sets", "schema_version", "catalog_identity",
                                   "store_attributes", "supplemental_attribute_associations",
                                   "parent_child_associations"}));
  // The exact index set, so an index added to or renamed in the schema must be listed here as
  // well.
  EXPECT_EQ(schema_objects(conn, "index"),
            (std::set<std::string>{"uq_ts_assoc", "uq_ts_assoc_coalesced", "idx_hash", "idx_owner", "idx_resolution",
                                   "idx_ts_type", "idx_name", "idx_owner_type", "idx_category_owner", "idx_interval",
                                   "idx_component_field", "idx_owner_id_type", "idx_timestamps_hash", "idx_features_hash",
                                   "uq_sa_assoc",
                                   "idx_sa_assoc_attribute", "uq_parent_child", "idx_parent_child_child"}));
  EXPECT_EQ(schema_objects(conn, "view"), (std::set<std::string>{"time_series_readable"}));

  std::vector<std::string> columns;
  auto info = conn.prepare("SELECT name FROM pragma_table_info('time_series_associations') ORDER BY cid");
  while (*info->step()) columns.push_back(*info->get_text(0));
  std::string joined;
  for (const auto& c : columns) joined += (joined.empty() ? "" : ", ") + c;
  // The count and the comma-and-space joined names must both match
  // TIME_SERIES_ASSOCIATIONS_COLUMNS, so a column added to the table without updating that
  // constant, or the reverse, fails here.
  EXPECT_EQ(columns.size(), 24u);
  EXPECT_EQ(joined, TIME_SERIES_ASSOCIATIONS_COLUMNS);
}

TEST(CatalogSchema, RunningTheWritableOpenAgainChangesNothing) {
  MetadataStore store = fresh();
  Connection& conn = store.connection();
  const std::string before = schema_sql(conn);
  // On a catalogue already at the current version, migrations must report 0 steps and leave every
  // object's text as it was; schema_version keeps a single row with version 2.
  auto applied = migrate::apply(conn);
  VELLUMAR_ASSERT_OK(applied);
  EXPECT_EQ(*applied, 0);
  EXPECT_EQ(schema_sql(conn), before);
  EXPECT_EQ(*conn.query_int64("SELECT COUNT(*) FROM schema_version"), 1);
  EXPECT_EQ(*conn.query_int64("SELECT version FROM schema_version"), 2);
}

TEST(CatalogSchema, TypeCodeGuardRefusesTextBlobsAndNegatives) {
  MetadataStore store = fresh();
  Connection& conn = store.connection();
  struct Case {
    SqlValue code;
    bool accepted;
  };
  // Nonnegative integers pass, and so do the text "5" and the real 4.0, because both become
  // integers. -1, non-numeric text, a blob, 1.5 and NULL are refused.
  const Case cases[] = {
      {SqlValue(int64_t{0}), true},
      {SqlValue(int64_t{6}), true},
      {SqlValue(int64_t{7}), true},  // new kinds need no table rebuild
      {SqlValue(std::string("5")), true},  // integer affinity makes it 5
      {SqlValue(4.0), true},
      {SqlValue(int64_t{-1}), false},
      {SqlValue(std::string("garbage")), false},
      {SqlValue(Blob{{0xde, 0xad, 0xbe, 0xef}}), false},
      {SqlValue(1.5), false},
      {SqlValue(std::monostate{}), false},
  };
  int n = 0;
  for (const Case& c : cases) {
    // Each row gets its own name, so only the type-code guard, never the identity unique index,
    // can refuse it.
    Status st = insert_row(conn, c.code, std::nullopt, "series_" + std::to_string(n++));
    EXPECT_EQ(st.ok(), c.accepted) << "case " << n - 1;
  }
  // Whatever was accepted was stored as an integer; no coerced text or real survives in the
  // column.
  EXPECT_EQ(*conn.query_int64("SELECT COUNT(*) FROM time_series_associations WHERE typeof(time_series_type) <> "
                              "'integer'"),
            0);
  // The category is closed.
  EXPECT_FALSE(insert_row(conn, SqlValue(int64_t{0}), std::nullopt, "cat", 2).ok());
}

TEST(CatalogSchema, NullPeriodsCannotDuplicateAnIdentity) {
  MetadataStore store = fresh();
  Connection& conn = store.connection();
  // The second row equals the first in every identity column and both lack a resolution. A plain
  // unique index treats two NULLs as distinct, so only uq_ts_assoc_coalesced catches it, and the
  // error text must name that index.
  VELLUMAR_ASSERT_OK(insert_row(conn, SqlValue(int64_t{0}), std::nullopt));
  Status dup = insert_row(conn, SqlValue(int64_t{0}), std::nullopt);
  ASSERT_FALSE(dup.ok());
  EXPECT_EQ(dup.error().code(), SQLITE_CONSTRAINT_UNIQUE);
  EXPECT_NE(dup.error().text().find("uq_ts_assoc_coalesced"), std::string::npos) << dup.error().text();
  // A real resolution is distinct from none, and itself unique.
  VELLUMAR_ASSERT_OK(insert_row(conn, SqlValue(int64_t{0}), "PT1H"));
  EXPECT_FALSE(insert_row(conn, SqlValue(int64_t{0}), "PT1H").ok());
}

TEST(CatalogSchema, ReadableViewSpellsCodesAndHashes) {
  MetadataStore store = fresh();
  Connection& conn = store.connection();
  // Row a has category 1, type code 7 (which the view has no name for) and a two-byte timestamps
  // hash. Row b has category 0, code 6 and no timestamps hash. Ordering by name puts a first.
  VELLUMAR_ASSERT_OK(insert_row(conn, SqlValue(int64_t{7}), std::nullopt, "a", 1));
  VELLUMAR_ASSERT_OK(conn.execute_batch("UPDATE time_series_associations SET timestamps_hash = X'0A0B' WHERE name = 'a'"));
  VELLUMAR_ASSERT_OK(insert_row(conn, SqlValue(int64_t{6}), std::nullopt, "b", 0));
  auto stmt = conn.prepare(
      "SELECT owner_category, time_series_type, data_hash, features_hash, timestamps_hash FROM time_series_readable "
      "ORDER BY name");
  ASSERT_TRUE(*stmt->step());
  EXPECT_EQ(*stmt->get_text(0), "SupplementalAttribute");
  EXPECT_EQ(*stmt->get_text(1), "unknown(7)");
  // Hashes come back as lowercase hex, so 32 bytes of 0xAB read as "ab" repeated 32 times.
  EXPECT_EQ(*stmt->get_text(2), repeat("ab", 32));
  EXPECT_EQ(*stmt->get_text(3), repeat("01", 32));
  EXPECT_EQ(*stmt->get_text(4), "0a0b");
  ASSERT_TRUE(*stmt->step());
  EXPECT_EQ(*stmt->get_text(0), "Component");
  EXPECT_EQ(*stmt->get_text(1), "PersistentTimeSeries");
  EXPECT_TRUE(stmt->column_is_null(4));  // not the empty text
  // percentiles_json is left out.
  EXPECT_EQ(*conn.query_int64("SELECT COUNT(*) FROM pragma_table_info('time_series_readable') "
                              "WHERE name = 'percentiles_json'"),
            0);
}

TEST(CatalogSchema, TableExistsBindsTheName) {
  MetadataStore store = fresh();
  Connection& conn = store.connection();
  // The name is compared as bound text. A string holding quotes and OR therefore matches no table
  // instead of widening the query, and a view of that name is not counted as a table.
  EXPECT_TRUE(*table_exists(conn, "feature_sets"));
  EXPECT_FALSE(*table_exists(conn, "time_series_readable"));  // a view, not a table
  EXPECT_FALSE(*table_exists(conn, "x' OR '1'='1"));
  EXPECT_FALSE(*table_exists(conn, "nothing"));
}

}  // namespace
}  // namespace vellumar::metadata
