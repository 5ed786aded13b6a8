/*
 * Tests the catalogue migration ladder against SQLite files built by hand at revision 1. raw_open
 * and the insert and read helpers work below MetadataStore, so building and inspecting a file runs
 * no migration. The tests then call MetadataStore::open_path, writable or read-only, or
 * migrate::apply directly. A writable open must upgrade to revision 2 and keep ids, the
 * AUTOINCREMENT sequence mark, feature rows and user-made indexes, logging one line for each
 * applied step. Read-only opens, newer revisions and schemas that no revision makes are refused,
 * and the file bytes and directory listing are compared to prove that nothing was written. A
 * failed step must roll back completely.
 */
#include "metadata/migrate.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "support/assert_ok.h"

#include "metadata/metadata_store.h"
#include "metadata/schema.h"
#include "metadata/schema_check.h"
#include "vellumar/log/filter.h"
#include "vellumar/log/subscriber.h"

#include "support/temp_dir.h"

namespace vellumar::metadata {
namespace {

namespace fs = std::filesystem;
using test_support::TempDir;

// The revision-1 schema: the table as today but with the type code bounded to 0..5, the
// unique indexes under their old names, and no association or attribute tables.
constexpr const char* kRevision1Schema = R"sql(
PRAGMA journal_mode=DELETE;
CREATE TABLE time_series_associations (
    id                INTEGER PRIMARY KEY AUTOINCREMENT,
    owner_id          INTEGER NOT NULL,
    owner_type        TEXT NOT NULL,
    owner_category    INTEGER NOT NULL CHECK(owner_category IN (0,1)),
    time_series_type  INTEGER NOT NULL CHECK(time_series_type BETWEEN 0 AND 5),
    name              TEXT NOT NULL,
    initial_timestamp TEXT,
    resolution        TEXT,
    length            INTEGER,
    horizon           TEXT,
    interval          TEXT,
    count             INTEGER,
    timestamps_hash   BLOB,
    units             TEXT,
    quantity_kind     TEXT,
    unit_system       TEXT,
    time_reference    TEXT,
    component_field   TEXT,
    percentiles_json  TEXT,
    element_type      TEXT NOT NULL DEFAULT 'f64',
    element_shape     TEXT,
    application_data  TEXT,
    data_hash         BLOB NOT NULL,
    features_hash     BLOB NOT NULL
);
CREATE TABLE feature_sets (
    key           TEXT NOT NULL,
    value_kind    TEXT NOT NULL CHECK(value_kind IN ('int','float','bool','str')),
    value_int     INTEGER,
    value_float   REAL,
    value_bool    INTEGER,
    value_str     TEXT,
    features_hash BLOB NOT NULL,
    PRIMARY KEY (features_hash, key)
);
CREATE UNIQUE INDEX uq_assoc ON time_series_associations
    (owner_id, owner_category, time_series_type, name, resolution, interval, features_hash);
CREATE UNIQUE INDEX uq_assoc_coalesced ON time_series_associations
    (owner_id, owner_category, time_series_type, name, COALESCE(resolution, ''), COALESCE(interval, ''), features_hash);
CREATE INDEX idx_hash ON time_series_associations (data_hash);
CREATE TABLE schema_version (version INTEGER NOT NULL);
INSERT INTO schema_version (version) VALUES (1);
)sql";

// Opens a plain connection without MetadataStore, so neither the schema check nor the migration
// runs.
Connection raw_open(const fs::path& path) {
  auto conn = Connection::open(path.string(), kOpenWritable);
  VELLUMAR_EXPECT_OK(conn);
  // Only the test's own set-up connection; durability is not what these tests are about.
  VELLUMAR_EXPECT_OK(conn->execute_batch("PRAGMA synchronous=OFF"));
  return std::move(conn).value();
}

// Every row gets owner 11, category 0, resolution PT1H and a features hash of 32 zero bytes. Two
// calls with the same type code and name therefore collide on the unique indexes. The function
// returns the Status instead of asserting, so tests can expect a refusal.
Status insert_row(Connection& conn, int64_t type_code, const std::string& name) {
  const SqlValue params[] = {SqlValue(type_code), SqlValue(name)};
  auto r = conn.execute(
      "INSERT INTO time_series_associations (owner_id, owner_type, owner_category, time_series_type, name, "
      "resolution, length, element_shape, data_hash, features_hash) "
      "VALUES (11, 'Generator', 0, ?1, ?2, 'PT1H', 24, '[]', zeroblob(32), zeroblob(32))",
      params);
  if (!r.ok()) return r.error();
  return {};
}

// A revision-1 catalogue holding ids 1, 2, 4 and 5 with its sequence mark at 7 (ids 3, 6 and 7
// were deleted, 6 and 7 at the top of the range).
void build_revision1(const fs::path& path, bool with_rows = true) {
  Connection conn = raw_open(path);
  VELLUMAR_ASSERT_OK(conn.execute_batch(kRevision1Schema));
  // Without rows the table has never issued an id, so sqlite_sequence holds no row for it.
  if (!with_rows) return;
  for (int i = 1; i <= 7; ++i) VELLUMAR_ASSERT_OK(insert_row(conn, i % 6, "series_" + std::to_string(i)));
  VELLUMAR_ASSERT_OK(conn.execute_batch("DELETE FROM time_series_associations WHERE id IN (3, 6, 7)"));
  VELLUMAR_ASSERT_OK(conn.execute_batch("INSERT INTO feature_sets (key, value_kind, value_str, features_hash) "
                                        "VALUES ('kind', 'str', 'solar', zeroblob(32))"));
  // Revision 1 refuses the newest kind.
  ASSERT_FALSE(insert_row(conn, 6, "persistent").ok());
}

// Reads rows in id order, so rows taken before and after an open compare directly.
std::vector<std::pair<int64_t, std::string>> rows(Connection& conn) {
  std::vector<std::pair<int64_t, std::string>> out;
  auto stmt = conn.prepare("SELECT id, name FROM time_series_associations ORDER BY id");
  while (*stmt->step()) out.emplace_back(*stmt->get_int64(0), *stmt->get_text(1));
  return out;
}

std::optional<int64_t> sequence_mark(Connection& conn) {
  // Returns nullopt when sqlite_sequence has no row for the table.
  return *conn.query_int64("SELECT seq FROM sqlite_sequence WHERE name = 'time_series_associations'");
}

// Reads the whole file as bytes, so a test can show that an open left the catalogue untouched.
std::string file_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Catches any file an open creates beside the catalogue, such as a journal, which a byte
// comparison of the catalogue alone would miss.
std::set<std::string> directory_listing(const fs::path& dir) {
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.insert(e.path().filename().string());
  return names;
}

// Captures the lines the migration logs on this thread.
class LogCapture {
 public:
  // The filter passes only info-level lines from the migrate target, and the callback appends each
  // one to lines_. Members are built in declaration order: lines_ exists before the callback can
  // run, and scope_ installs subscriber_ only after subscriber_ is built.
  LogCapture()
      : subscriber_(log::Filter(*log::parse_directives("vellumar_core::metadata::migrate=info")),
                    log::SubscriberOptions{false, [this](std::string_view line) { lines_.emplace_back(line); }}),
        scope_(subscriber_) {}
  const std::vector<std::string>& lines() const { return lines_; }

 private:
  std::vector<std::string> lines_;
  log::Subscriber subscriber_;
  log::ScopedSubscriber scope_;
};

TEST(CatalogMigration, WritableOpenUpgradesRevision1KeepingIdsAndTheSequenceMark) {
  TempDir dir;
  const fs::path path = dir.path() / "cat.sqlite";
  build_revision1(path);
  std::vector<std::pair<int64_t, std::string>> before;
  {
    Connection conn = raw_open(path);
    before = rows(conn);
    ASSERT_EQ(sequence_mark(conn), 7);
  }
  // Ids 1, 2, 4 and 5 remain.
  ASSERT_EQ(before.size(), 4u);

  LogCapture log;
  {
    auto store = MetadataStore::open_path(path, false);
    VELLUMAR_ASSERT_OK(store);
    Connection& conn = store->connection();
    EXPECT_EQ(rows(conn), before);
    // The mark is still 7, even though the highest surviving id is 5.
    EXPECT_EQ(sequence_mark(conn), 7);
    EXPECT_EQ(*conn.query_int64("SELECT version FROM schema_version"), 2);
    EXPECT_EQ(*conn.query_int64("SELECT COUNT(*) FROM schema_version"), 1);
    EXPECT_EQ(*conn.query_int64("SELECT COUNT(*) FROM feature_sets"), 1);
    EXPECT_EQ(*conn.query_int64("PRAGMA foreign_keys"), 1);
    // The old unique index names and the rebuild's scratch table are gone.
    EXPECT_EQ(*conn.query_int64("SELECT COUNT(*) FROM sqlite_master WHERE name IN ('uq_assoc', 'uq_assoc_coalesced', "
                                "'time_series_associations_new')"),
              0);
    EXPECT_EQ(*conn.query_int64("SELECT COUNT(*) FROM sqlite_master WHERE name IN ('uq_ts_assoc', "
                                "'uq_ts_assoc_coalesced', 'time_series_readable')"),
              3);
    EXPECT_TRUE(store->has_parent_child_associations());
    EXPECT_TRUE(store->has_store_attributes());

    // The next id lies above the old mark, and the newest kind is accepted.
    VELLUMAR_ASSERT_OK(insert_row(conn, 6, "persistent"));
    // AUTOINCREMENT continues above the kept mark of 7, not above the highest surviving id of 5.
    EXPECT_EQ(conn.last_insert_rowid(), 8);
  }
  // A single line for the single step applied.
  ASSERT_EQ(log.lines().size(), 1u);
  const std::string& line = log.lines()[0];
  EXPECT_NE(line.find("INFO"), std::string::npos) << line;
  EXPECT_NE(line.find("vellumar_core::metadata::migrate"), std::string::npos) << line;
  EXPECT_NE(line.find("applying catalog migration"), std::string::npos) << line;
  EXPECT_NE(line.find("revision=2"), std::string::npos) << line;
  EXPECT_NE(line.find("widen the time_series_associations time_series_type CHECK from BETWEEN 0 AND 5 to >= 0"),
            std::string::npos)
      << line;

  // Once current, an open applies nothing.
  auto again = MetadataStore::open_path(path, false);
  VELLUMAR_ASSERT_OK(again);
  // apply returns the number of steps it ran, which is 0 on a catalogue already at revision 2, and
  // no further line is logged.
  EXPECT_EQ(*migrate::apply(again->connection()), 0);
  EXPECT_EQ(log.lines().size(), 1u);
}

// A writable open of a catalogue at this build's revision leaves its stored revision as it is:
// rewriting it would read and then write in one transaction, and SQLite does not wait for a write
// lock that another process (a checkpoint of the log, say) holds in between, which would refuse
// the open. A revision that is missing, stale or stored twice is still rewritten.
TEST(CatalogMigration, AWritableOpenLeavesACurrentRevisionAsItIs) {
  TempDir dir;
  const fs::path path = dir.path() / "cat.sqlite";
  { VELLUMAR_ASSERT_OK(MetadataStore::open_path(path, false)); }
  // total_changes counts the rows this connection has changed, so equal counts before and after
  // apply show that it wrote nothing. The lambda yields -1 on an error or a null.
  const auto changes = [](Connection& conn) {
    auto n = conn.query_int64("SELECT total_changes()");
    VELLUMAR_EXPECT_OK(n);
    return n.ok() ? n->value_or(-1) : -1;
  };
  {
    Connection conn = raw_open(path);
    const int64_t before = changes(conn);
    VELLUMAR_ASSERT_OK(migrate::apply(conn));
    EXPECT_EQ(changes(conn), before);
    // A second revision row makes the revision "stored twice", which the next apply must collapse
    // to a single row.
    VELLUMAR_ASSERT_OK(conn.execute_batch("INSERT INTO schema_version (version) VALUES (2)"));
  }
  Connection conn = raw_open(path);
  const int64_t before = changes(conn);
  VELLUMAR_ASSERT_OK(migrate::apply(conn));
  EXPECT_GT(changes(conn), before);
  const auto rows = conn.query_int64("SELECT COUNT(*) FROM schema_version");
  VELLUMAR_ASSERT_OK(rows);
  EXPECT_EQ(*rows, std::optional<int64_t>(1));
}

TEST(CatalogMigration, ReadOnlyOpenRefusesRevision1AndWritesNothing) {
  TempDir dir;
  const fs::path path = dir.path() / "cat.sqlite";
  build_revision1(path);
  const std::string bytes = file_bytes(path);
  const std::set<std::string> listing = directory_listing(dir.path());

  // The true argument requests a read-only open.
  auto store = MetadataStore::open_path(path, true);
  ASSERT_FALSE(store.ok());
  VELLUMAR_EXPECT_ERROR_KIND(ErrorKind::CatalogMigrationRequired, store);
  // The error carries both revisions, 1 found and 2 expected, as well as the message below.
  EXPECT_EQ(store.error().found_revision(), 1);
  EXPECT_EQ(store.error().expected_revision(), 2);
  EXPECT_EQ(store.error().message(),
            "the store's catalog is at revision 1, but this build writes revision 2; open the store once for writing "
            "(for example with the `vellumar` CLI) to upgrade it in place, then retry this read-only open");
  EXPECT_EQ(file_bytes(path), bytes);
  EXPECT_EQ(directory_listing(dir.path()), listing);
}

TEST(CatalogMigration, NewerRevisionIsRefusedByBothOpensAndNothingIsWritten) {
  TempDir dir;
  const fs::path path = dir.path() / "cat.sqlite";
  build_revision1(path);
  {
    Connection conn = raw_open(path);
    // Revision 3 is above the 2 this build knows.
    VELLUMAR_ASSERT_OK(conn.execute_batch("UPDATE schema_version SET version = 3"));
  }
  const std::string bytes = file_bytes(path);
  const std::set<std::string> listing = directory_listing(dir.path());

  // The writable open must refuse too, since migrating down is not possible.
  for (bool read_only : {true, false}) {
    auto store = MetadataStore::open_path(path, read_only);
    ASSERT_FALSE(store.ok());
    VELLUMAR_EXPECT_ERROR_KIND(ErrorKind::CatalogTooNew, store);
    EXPECT_EQ(store.error().message(),
              "the store's catalog is at revision 3, which is newer than the revision 2 this build understands; it was "
              "written by a newer vellumar and must not be opened by this one");
    EXPECT_EQ(file_bytes(path), bytes) << "read_only=" << read_only;
    EXPECT_EQ(directory_listing(dir.path()), listing) << "read_only=" << read_only;
  }
}

TEST(CatalogMigration, MissingOrEmptyOrZeroRevisionCountsAsOlder) {
  struct Case {
    const char* name;
    const char* tweak;
    // The revision a read-only open reports. An empty or missing schema_version table counts as
    // revision 1, and a stored 0 is reported as found.
    int64_t read_only_found;
  };
  const Case cases[] = {
      {"empty schema_version", "DELETE FROM schema_version", 1},
      {"no schema_version", "DROP TABLE schema_version", 1},
      {"revision 0", "UPDATE schema_version SET version = 0", 0},
  };
  for (const Case& c : cases) {
    TempDir dir;
    const fs::path path = dir.path() / "cat.sqlite";
    build_revision1(path);
    {
      Connection conn = raw_open(path);
      VELLUMAR_ASSERT_OK(conn.execute_batch(c.tweak));
    }
    auto ro = MetadataStore::open_path(path, true);
    ASSERT_FALSE(ro.ok()) << c.name;
    VELLUMAR_EXPECT_ERROR_KIND(ErrorKind::CatalogMigrationRequired, ro) << c.name;
    EXPECT_EQ(ro.error().found_revision(), c.read_only_found) << c.name;

    Connection conn = raw_open(path);
    auto applied = migrate::apply(conn);
    VELLUMAR_ASSERT_OK(applied) << c.name;
    // Even from revision 0, the ladder's single step is the only one applied, and it brings the
    // catalogue to 2 with all four rows kept.
    EXPECT_EQ(*applied, 1) << c.name;
    EXPECT_EQ(*migrate::read_revision(conn), 2) << c.name;
    EXPECT_EQ(rows(conn).size(), 4u) << c.name;
  }
}

// With the with_rows flag false, the table never issued an id. After the upgrade it must still
// have no sqlite_sequence row, so the migration creates no mark.
TEST(CatalogMigration, ACatalogThatNeverIssuedAnIdGainsNoMark) {
  TempDir dir;
  const fs::path path = dir.path() / "cat.sqlite";
  build_revision1(path, /*with_rows=*/false);
  auto store = MetadataStore::open_path(path, false);
  VELLUMAR_ASSERT_OK(store);
  EXPECT_EQ(sequence_mark(store->connection()), std::nullopt);
  EXPECT_EQ(*migrate::read_revision(store->connection()), 2);
}

// The rebuild of the table drops its indexes; those the store does not make (a user's own) are
// made again from their own text, so that each outlives the ladder as it stood.
TEST(CatalogMigration, IndexesTheStoreDoesNotMakeOutliveTheRebuild) {
  TempDir dir;
  const fs::path path = dir.path() / "cat.sqlite";
  build_revision1(path);
  const std::string added[] = {
      "CREATE INDEX mine ON time_series_associations (owner_type, name)",
      "CREATE UNIQUE INDEX \"my unique\" ON time_series_associations (name) WHERE length > 0",
  };
  {
    Connection conn = raw_open(path);
    for (const std::string& sql : added) VELLUMAR_ASSERT_OK(conn.execute_batch(sql));
  }
  auto store = MetadataStore::open_path(path, false);
  VELLUMAR_ASSERT_OK(store);
  Connection& conn = store->connection();
  EXPECT_EQ(*migrate::read_revision(conn), 2);
  for (const std::string& sql : added) {
    const SqlValue text[] = {SqlValue(sql)};
    // Compares the exact stored SQL text. A quoted name and a partial WHERE clause must come back
    // exactly as they were written.
    EXPECT_EQ(*conn.query_int64("SELECT count(*) FROM sqlite_master WHERE type = 'index' AND sql = ?1", text), 1)
        << sql;
  }
  // The unique one still refuses what it refused before.
  EXPECT_FALSE(insert_row(conn, 6, "series_1").ok());
  VELLUMAR_EXPECT_OK(insert_row(conn, 6, "persistent"));
}

TEST(CatalogMigration, AFailedStepLeavesTheCatalogAsItWas) {
  TempDir dir;
  const fs::path path = dir.path() / "cat.sqlite";
  build_revision1(path);
  {
    // The rebuild's scratch table is in the way, so the step fails midway.
    Connection conn = raw_open(path);
    VELLUMAR_ASSERT_OK(conn.execute_batch("CREATE TABLE time_series_associations_new (x)"));
  }
  Connection conn = raw_open(path);
  // Foreign keys are on before apply, so the test can check that the setting is restored after the
  // failure.
  VELLUMAR_ASSERT_OK(conn.execute_batch("PRAGMA foreign_keys = ON"));
  auto applied = migrate::apply(conn);
  ASSERT_FALSE(applied.ok());
  VELLUMAR_EXPECT_ERROR_KIND(ErrorKind::Sqlite, applied);
  // No transaction is left open after the failure.
  EXPECT_TRUE(conn.is_autocommit());
  EXPECT_EQ(*conn.query_int64("PRAGMA foreign_keys"), 1);
  EXPECT_EQ(*migrate::read_revision(conn), 1);
  EXPECT_EQ(rows(conn).size(), 4u);
  EXPECT_EQ(sequence_mark(conn), 7);
  // The script did not run either.
  EXPECT_FALSE(*table_exists(conn, "parent_child_associations"));
}

// Each open checks the catalogue against the forms of the revisions the ladder knows before it
// migrates or reads anything: the revision-1 table is accepted below revision 2 only, and
// anything no revision makes is refused by both opens, which change nothing.
TEST(CatalogMigration, BothOpensRefuseWhatNoRevisionMakesAndChangeNothing) {
  struct Case {
    const char* name;
    const char* tweak;
  };
  // Each tweak produces a schema that no known revision makes. The cases are: the revision-1 table
  // labelled 2, an extra trigger, a store index rebuilt with other columns, and a missing required
  // table.
  const Case cases[] = {
      {"revision-1 table under revision 2", "UPDATE schema_version SET version = 2"},
      {"a trigger", "CREATE TRIGGER t AFTER DELETE ON feature_sets BEGIN SELECT 1; END"},
      {"an index of another form", "DROP INDEX idx_hash; CREATE INDEX idx_hash ON time_series_associations (name)"},
      {"no feature_sets", "DROP TABLE feature_sets"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const fs::path path = dir.path() / "cat.sqlite";
    build_revision1(path);
    {
      Connection conn = raw_open(path);
      VELLUMAR_ASSERT_OK(conn.execute_batch(c.tweak));
    }
    const std::string bytes = file_bytes(path);
    for (bool read_only : {true, false}) {
      auto store = MetadataStore::open_path(path, read_only);
      ASSERT_FALSE(store.ok());
      VELLUMAR_EXPECT_ERROR_KIND(ErrorKind::IntegrityError, store);
      // The message names the catalogue's path.
      EXPECT_NE(store.error().message().find("the catalog " + path.string()), std::string::npos)
          << store.error().message();
      EXPECT_EQ(file_bytes(path), bytes);
    }
  }
}

// Spacing is not part of a form; quoted text is.
TEST(CatalogMigration, FormsCompareWithoutTheirSpacing) {
  // Whitespace next to punctuation is dropped, so line breaks and spaces around parentheses and
  // commas do not matter.
  EXPECT_EQ(normalized_schema_sql("CREATE  INDEX a ON t\n    (x, y)"), normalized_schema_sql("CREATE INDEX a ON t(x,y)"));
  // A space inside a quoted literal is kept.
  EXPECT_NE(normalized_schema_sql("CHECK(k IN ('int','float'))"), normalized_schema_sql("CHECK(k IN ('int ','float'))"));
  // Whitespace between two words is kept, so joining them changes the form.
  EXPECT_NE(normalized_schema_sql("CREATE TABLE t (a INTEGER)"), normalized_schema_sql("CREATE TABLE t (aINTEGER)"));
}

TEST(CatalogMigration, LadderHasOneStepToRevision2) {
  // The ladder has exactly one step. Its description is the same text the upgrade logs.
  const auto steps = migrate::steps();
  ASSERT_EQ(steps.size(), 1u);
  EXPECT_EQ(steps[0].revision, 2);
  EXPECT_STREQ(steps[0].description,
               "widen the time_series_associations time_series_type CHECK from BETWEEN 0 AND 5 to >= 0");
}

}  // namespace
}  // namespace vellumar::metadata
