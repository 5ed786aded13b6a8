#include "metadata/schema_check.h"

#include <sqlite3.h>

#include <algorithm>
#include <cctype>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "metadata/migrate.h"
#include "metadata/schema.h"
#include "vellumar/allocation.h"

namespace vellumar::metadata {

namespace {

// The forms of revision 1 that the ladder rebuilds or the script renames: its table of series
// rows, whose type code was bounded to 0..5, and its two unique indexes under their first names.
// Every other object of revision 1 has the form the current script gives it.
constexpr std::string_view kRevision1Forms =
    "CREATE TABLE time_series_associations (\n"
    "    id                INTEGER PRIMARY KEY AUTOINCREMENT,\n"
    "    owner_id          INTEGER NOT NULL,\n"
    "    owner_type        TEXT NOT NULL,\n"
    "    owner_category    INTEGER NOT NULL CHECK(owner_category IN (0,1)),\n"
    "    time_series_type  INTEGER NOT NULL CHECK(time_series_type BETWEEN 0 AND 5),\n"
    "    name              TEXT NOT NULL,\n"
    "    initial_timestamp TEXT,\n"
    "    resolution        TEXT,\n"
    "    length            INTEGER,\n"
    "    horizon           TEXT,\n"
    "    interval          TEXT,\n"
    "    count             INTEGER,\n"
    "    timestamps_hash   BLOB,\n"
    "    units             TEXT,\n"
    "    quantity_kind     TEXT,\n"
    "    unit_system       TEXT,\n"
    "    time_reference    TEXT,\n"
    "    component_field   TEXT,\n"
    "    percentiles_json  TEXT,\n"
    "    element_type      TEXT NOT NULL DEFAULT 'f64',\n"
    "    element_shape     TEXT,\n"
    "    application_data  TEXT,\n"
    "    data_hash         BLOB NOT NULL,\n"
    "    features_hash     BLOB NOT NULL\n"
    ");\n"
    "CREATE UNIQUE INDEX uq_assoc ON time_series_associations\n"
    "    (owner_id, owner_category, time_series_type, name, resolution, interval, features_hash);\n"
    "CREATE UNIQUE INDEX uq_assoc_coalesced ON time_series_associations\n"
    "    (owner_id, owner_category, time_series_type, name, COALESCE(resolution, ''), COALESCE(interval, ''), "
    "features_hash);\n";

// One row of sqlite_master, its text normalised.
struct SchemaObject {
  std::string type;
  std::string name;
  std::string table;
  std::optional<std::string> sql;
  bool operator==(const SchemaObject&) const = default;
};

// SQLite keeps triggers in a name space of their own: a trigger may bear the name of a table,
// index or view, so objects are told apart by type and name together.
using ObjectKey = std::pair<std::string, std::string>;  // (type, name)
using Objects = std::map<ObjectKey, SchemaObject>;

// The statistics tables of ANALYZE and PRAGMA optimize, each in the one form SQLite makes it
// (sqlite_stat2 and sqlite_stat3 are those of old versions, sqlite_stat4 that of builds with it).
// SQLite's other objects in a catalogue, its sequence table and the indexes of the UNIQUE and
// PRIMARY KEY constraints of the store's tables, come with the store's own forms.
constexpr std::pair<std::string_view, std::string_view> kSqliteStatistics[] = {
    {"sqlite_stat1", "CREATE TABLE sqlite_stat1(tbl,idx,stat)"},
    {"sqlite_stat2", "CREATE TABLE sqlite_stat2(tbl,idx,sampleno,sample)"},
    {"sqlite_stat3", "CREATE TABLE sqlite_stat3(tbl,idx,neq,nlt,ndlt,sample)"},
    {"sqlite_stat4", "CREATE TABLE sqlite_stat4(tbl,idx,neq,nlt,ndlt,sample)"},
};

// Whether `name` is in the name space SQLite keeps for itself ("sqlite_", in any case, as SQLite
// compares names): no statement can make an object so named; only SQLite does, in its own forms.
bool is_reserved_name(std::string_view name) {
  constexpr std::string_view prefix = "sqlite_";
  if (name.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(name[i])) != prefix[i]) return false;
  }
  return true;
}

bool holds(const Objects& objects, std::string_view type, std::string_view name) {
  return objects.count(ObjectKey(type, name)) != 0;
}

Result<Objects> read_objects(Connection& conn) {
  VELLUMAR_ASSIGN_OR_RETURN(Statement st, conn.prepare("SELECT type, name, tbl_name, sql FROM sqlite_master"));
  Objects out;
  for (;;) {
    VELLUMAR_ASSIGN_OR_RETURN(const bool row, st.step());
    if (!row) break;
    SchemaObject o;
    VELLUMAR_ASSIGN_OR_RETURN(o.type, st.get_text(0));
    VELLUMAR_ASSIGN_OR_RETURN(o.name, st.get_text(1));
    VELLUMAR_ASSIGN_OR_RETURN(o.table, st.get_text(2));
    VELLUMAR_ASSIGN_OR_RETURN(o.sql, st.get_opt_text(3));
    if (o.sql) o.sql = normalized_schema_sql(*o.sql);
    ObjectKey key(o.type, o.name);
    out.insert_or_assign(std::move(key), std::move(o));
  }
  return out;
}

// The forms of every revision the ladder knows, as SQLite records them: those the script makes
// in an empty database, those of revision 1, and those the ladder leaves when it brings a
// revision-1 catalogue up (its rebuilt table is recorded under a quoted name).
struct KnownForms {
  Objects current;
  Objects revision1;
  Objects migrated;
  // SQLite's statistics tables.
  Objects statistics;
};

Result<KnownForms> known_forms() {
  KnownForms out;
  {
    VELLUMAR_ASSIGN_OR_RETURN(Connection scratch, Connection::open(":memory:", kOpenWritable));
    VELLUMAR_RETURN_IF_ERROR(scratch.execute_batch(DDL));
    VELLUMAR_ASSIGN_OR_RETURN(out.current, read_objects(scratch));
  }
  VELLUMAR_ASSIGN_OR_RETURN(Connection scratch, Connection::open(":memory:", kOpenWritable));
  VELLUMAR_RETURN_IF_ERROR(scratch.execute_batch(kRevision1Forms));
  VELLUMAR_ASSIGN_OR_RETURN(out.revision1, read_objects(scratch));
  // The ladder's own step and the script, as a writable open runs them (without its log line).
  VELLUMAR_RETURN_IF_ERROR(scratch.execute_batch("BEGIN"));
  Status step = migrate::relax_time_series_type_check(scratch);
  if (!step.ok()) {
    (void)scratch.end_transaction();
    return std::move(step).error();
  }
  VELLUMAR_RETURN_IF_ERROR(scratch.execute_batch("COMMIT"));
  VELLUMAR_RETURN_IF_ERROR(scratch.execute_batch(DDL));
  VELLUMAR_ASSIGN_OR_RETURN(out.migrated, read_objects(scratch));
  for (const auto& [name, sql] : kSqliteStatistics) {
    SchemaObject table{"table", std::string(name), std::string(name), normalized_schema_sql(sql)};
    out.statistics.insert_or_assign(ObjectKey(table.type, table.name), std::move(table));
  }
  return out;
}

// The known forms, made once per process (they depend on nothing but this build).
Result<const KnownForms*> cached_known_forms() {
  static std::mutex guard;
  static std::optional<KnownForms> forms;
  const std::lock_guard<std::mutex> lock(guard);
  if (!forms) {
    VELLUMAR_ASSIGN_OR_RETURN(KnownForms made, known_forms());
    forms = std::move(made);
  }
  return &*forms;
}

// The form `forms` records for `object`'s type and name, if any.
const SchemaObject* form_of(const Objects& forms, const SchemaObject& object) {
  const auto it = forms.find(ObjectKey(object.type, object.name));
  return it == forms.end() ? nullptr : &it->second;
}

// Whether two names are one to SQLite, which folds ASCII letters alone.
bool same_name(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// An object of another type that `forms` records under `object`'s name, if any.
const SchemaObject* namesake_in(const Objects& forms, const SchemaObject& object) {
  for (const auto& [key, form] : forms) {
    if (key.second == object.name) return &form;
  }
  return nullptr;
}

// An object of the store's, of any type, whose name is `name` to SQLite, if any.
const SchemaObject* store_object_named(const KnownForms& known, std::string_view name) {
  for (const Objects* all : {&known.current, &known.migrated, &known.revision1}) {
    for (const auto& [key, form] : *all) {
      if (same_name(key.second, name)) return &form;
    }
  }
  return nullptr;
}

bool is_word_char(char c) {
  const auto u = static_cast<unsigned char>(c);
  return std::isalnum(u) != 0 || c == '_' || c == '$' || u >= 0x80;
}

std::string where(Connection& conn) {
  const std::string file = conn.file_name();
  return "the catalog" + (file.empty() ? std::string() : " " + lossy_utf8(file));
}

TimeSeriesError refuse(Connection& conn, const std::string& what) {
  return TimeSeriesError::integrity(where(conn) + " " + what +
                                    "; it is not a catalog this store wrote as it stands, and is neither opened nor "
                                    "changed. Restore it from a copy, or rebuild the store from its series");
}

// `name` as an SQL identifier, in double quotes.
std::string sql_identifier(std::string_view name) {
  std::string out = "\"";
  for (const char c : name) {
    out += c;
    if (c == '"') out += '"';
  }
  return out + "\"";
}

// The refusal of the indexes the store does not make `names` (those of one table), for `why`.
TimeSeriesError refuse_added_indexes(Connection& conn, const std::vector<std::string>& names, const std::string& why) {
  std::string listed;
  for (const std::string& name : names) listed += (listed.empty() ? "" : ", ") + quoted_text(name);
  const bool one = names.size() == 1;
  return TimeSeriesError::integrity(where(conn) + " holds the " + (one ? "index " : "indexes ") + listed + ", which " +
                                    (one ? "the store does not make, " : "the store does not make, one of them ") +
                                    why + "; the catalog is neither opened nor changed. Drop " +
                                    (one ? "that index" : "it") + " with SQLite's shell (DROP INDEX " +
                                    (one ? sql_identifier(names.front()) : "name") + ";) to open the store");
}

// An index the store does not make changes no result, so it passes where it stands on one of the
// store's tables as SQLite reads it, and every write of that table still compiles beside it (its
// expressions, conditions and collations are ones this program's SQLite has). A unique one may
// turn a write down: see refusal_by_added_unique_index.
Status check_added_indexes(Connection& conn, const KnownForms& known, const std::vector<const SchemaObject*>& indexes) {
  std::vector<std::string> tables;
  for (const SchemaObject* index : indexes) {
    const SchemaObject* table = store_object_named(known, index->table);
    if (table == nullptr || table->type != "table" || is_reserved_name(index->table)) {
      return refuse_added_indexes(conn, {index->name},
                                  "on " + quoted_text(index->table) + ", which is no table of the store's");
    }
    // SQLite builds the index from its text, which could name another table than the one recorded.
    VELLUMAR_ASSIGN_OR_RETURN(Statement listed, conn.prepare("SELECT 1 FROM pragma_index_list(?1) WHERE name = ?2"));
    VELLUMAR_RETURN_IF_ERROR(listed.bind_text(1, index->table));
    VELLUMAR_RETURN_IF_ERROR(listed.bind_text(2, index->name));
    VELLUMAR_ASSIGN_OR_RETURN(const bool listed_there, listed.step());
    if (!listed_there) {
      return refuse_added_indexes(conn, {index->name},
                                  "recorded on the table " + index->table + " but not an index of that table");
    }
    if (std::find(tables.begin(), tables.end(), index->table) == tables.end()) tables.push_back(index->table);
  }
  for (const std::string& table : tables) {
    // Compiled, never run: building an insert resolves every expression, partial-index condition
    // and collation of the table's indexes, as each write of the store's would.
    Result<Statement> insert = conn.prepare("INSERT INTO " + sql_identifier(table) + " DEFAULT VALUES");
    if (insert.ok()) continue;
    if (is_out_of_memory(insert.error()) || is_lock_wait(insert.error())) return std::move(insert).error();
    const std::string said = sqlite3_errmsg(conn.handle());
    std::vector<std::string> names;
    for (const SchemaObject* index : indexes) {
      if (index->table == table) names.push_back(index->name);
    }
    return refuse_added_indexes(conn, names, "beside which SQLite cannot write the table " + table + " (" + said + ")");
  }
  return {};
}

Result<bool> carries_stamp(Connection& conn, const Objects& objects) {
  if (!holds(objects, "table", "catalog_identity")) return false;
  VELLUMAR_ASSIGN_OR_RETURN(const std::optional<int64_t> stamps,
                            conn.query_int64("SELECT count(*) FROM catalog_identity"));
  return stamps.value_or(0) != 0;
}

}  // namespace

std::string normalized_schema_sql(std::string_view sql) {
  std::string out;
  out.reserve(sql.size());
  bool space = false;
  for (size_t i = 0; i < sql.size(); ++i) {
    const char c = sql[i];
    if (std::isspace(static_cast<unsigned char>(c)) != 0) {
      space = true;
      continue;
    }
    if (space && !out.empty() && is_word_char(out.back()) && is_word_char(c)) out += ' ';
    space = false;
    const char close = c == '\'' || c == '"' || c == '`' ? c : c == '[' ? ']' : '\0';
    if (close == '\0') {
      out += c;
      continue;
    }
    // Quoted text is copied as it stands (a doubled quote closes and reopens it).
    const size_t end = sql.find(close, i + 1);
    const size_t stop = end == std::string_view::npos ? sql.size() : end + 1;
    out.append(sql.substr(i, stop - i));
    i = stop - 1;
  }
  return out;
}

namespace {

Status check_objects(Connection& conn) {
  VELLUMAR_ASSIGN_OR_RETURN(const Objects found, read_objects(conn));
  VELLUMAR_ASSIGN_OR_RETURN(const KnownForms* forms, cached_known_forms());
  const KnownForms& known = *forms;
  const Objects& current = known.current;

  // 1. Every object is one some revision makes, in that revision's form, or one of SQLite's own
  // in the form SQLite makes it, or an index on a table of the store's that the store does not
  // make (a user's own, or a later build's).
  bool revision1_table = false;
  std::vector<const SchemaObject*> added_indexes;
  for (const auto& [key, object] : found) {
    const SchemaObject* const forms[] = {form_of(current, object), form_of(known.migrated, object),
                                         form_of(known.revision1, object), form_of(known.statistics, object)};
    if ((forms[0] && *forms[0] == object) || (forms[1] && *forms[1] == object) ||
        (forms[3] && *forms[3] == object)) {
      continue;
    }
    if (forms[2] && *forms[2] == object) {
      revision1_table = revision1_table || object.type == "table";
      continue;
    }
    const std::string& name = object.name;
    if (is_reserved_name(name)) {
      // SQLite makes objects of these names only as tables and indexes of its own forms.
      if (forms[0] || forms[3]) {
        return refuse(conn, "holds the " + object.type + " " + quoted_text(name) + " in a form SQLite never writes: " +
                                quoted_text(object.sql.value_or("")));
      }
      return refuse(conn, "holds the " + object.type + " " + quoted_text(name) +
                              ", which SQLite never makes: names beginning with sqlite_ are kept for SQLite's own "
                              "tables and the indexes of constraints, and no statement can make an object so named");
    }
    if (object.type == "index" && object.sql && store_object_named(known, name) == nullptr) {
      added_indexes.push_back(&object);
      continue;
    }
    const SchemaObject* ours = forms[0] ? forms[0] : forms[1] ? forms[1] : forms[2];
    if (ours == nullptr) {
      for (const Objects* all : {&current, &known.migrated, &known.revision1}) {
        if (const SchemaObject* namesake = namesake_in(*all, object)) {
          return refuse(conn, "holds a " + object.type + " named " + quoted_text(name) + " where a store makes a " +
                                  namesake->type + " of that name");
        }
      }
      if (const SchemaObject* namesake = store_object_named(known, name)) {
        return refuse(conn, "holds a " + object.type + " named " + quoted_text(name) + ", which SQLite takes for the " +
                                namesake->type + " " + namesake->name + " a store makes");
      }
      return refuse(conn, "holds the " + object.type + " " + quoted_text(name) + ", which no store makes");
    }
    return refuse(conn, "holds the " + object.type + " " + quoted_text(name) + " in a form no store writes: " +
                            quoted_text(object.sql.value_or("")));
  }
  VELLUMAR_RETURN_IF_ERROR(check_added_indexes(conn, known, added_indexes));

  // 2. The revision, read from a table now known to be the store's own. A newer catalogue may
  // hold what this build does not know; the opens refuse it by its revision.
  VELLUMAR_ASSIGN_OR_RETURN(const int64_t revision, migrate::read_revision(conn));
  if (revision > CATALOG_SCHEMA_REVISION) return {};
  if (revision1_table && revision == CATALOG_SCHEMA_REVISION) {
    return refuse(conn, "is stamped revision " + std::to_string(revision) +
                            " but holds the table time_series_associations of revision 1");
  }

  // 3. Nothing the store writes is missing.
  VELLUMAR_ASSIGN_OR_RETURN(const bool stamped, carries_stamp(conn, found));
  if (stamped) {
    for (const auto& [key, object] : current) {
      const std::string& name = object.name;
      // The view is dropped and made again by every writable open, in two steps a crash can part.
      const bool optional = object.type == "view" ||
                            std::find(OPTIONAL_INDEXES.begin(), OPTIONAL_INDEXES.end(), name) != OPTIONAL_INDEXES.end();
      if (optional || found.count(key)) continue;
      return TimeSeriesError::integrity(where(conn) + " carries a generation stamp, so a store wrote it with every "
                                        "table and index of its revision, but it lacks the " + object.type +
                                        " " + name + "; it is damaged, and is neither opened nor changed");
    }
    return {};
  }
  if (!holds(found, "table", "time_series_associations")) return {};  // an empty catalogue
  for (const ObjectKey& key : {ObjectKey("table", "feature_sets"), ObjectKey("index", "sqlite_autoindex_feature_sets_1")}) {
    if (found.count(key)) continue;
    return refuse(conn, "holds series rows but lacks the " + key.first + " " + key.second);
  }
  return {};
}

}  // namespace

Status check_catalog_schema(Connection& conn) {
  return catch_alloc_failure("cannot check the catalog's schema", [&]() -> Status { return check_objects(conn); });
}

namespace {

// The unique indexes that SQLite's UNIQUE constraint failure `failed` (the text after "UNIQUE
// constraint failed: ") can name: an index over expressions by its name ("index 'x'", quotes
// doubled), any other by its table and key columns ("t.a, t.b"), which every unique index of
// that table with exactly those key columns, in that order, answers to.
Result<std::vector<std::string>> unique_indexes_named_by(Connection& conn, std::string_view failed) {
  std::vector<std::string> names;
  constexpr std::string_view kIndex = "index '";
  if (failed.substr(0, kIndex.size()) == kIndex) {
    std::string name;
    for (size_t i = kIndex.size(); i < failed.size(); ++i) {
      if (failed[i] != '\'') {
        name += failed[i];
      } else if (i + 1 < failed.size() && failed[i + 1] == '\'') {
        name += failed[++i];
      } else {
        names.push_back(std::move(name));
        break;
      }
    }
    return names;
  }
  const size_t dot = failed.find('.');
  if (dot == std::string_view::npos) return names;
  const std::string table(failed.substr(0, dot));
  VELLUMAR_ASSIGN_OR_RETURN(Statement unique,
                            conn.prepare("SELECT name FROM pragma_index_list(?1) WHERE \"unique\" = 1"));
  VELLUMAR_RETURN_IF_ERROR(unique.bind_text(1, table));
  for (;;) {
    VELLUMAR_ASSIGN_OR_RETURN(const bool row, unique.step());
    if (!row) break;
    VELLUMAR_ASSIGN_OR_RETURN(std::string index, unique.get_text(0));
    VELLUMAR_ASSIGN_OR_RETURN(Statement columns,
                              conn.prepare("SELECT name FROM pragma_index_info(?1) ORDER BY seqno"));
    VELLUMAR_RETURN_IF_ERROR(columns.bind_text(1, index));
    std::string said;
    for (;;) {
      VELLUMAR_ASSIGN_OR_RETURN(const bool column, columns.step());
      if (!column) break;
      VELLUMAR_ASSIGN_OR_RETURN(const std::optional<std::string> name, columns.get_opt_text(0));
      if (!name) {  // an expression: SQLite names such an index by its name
        said.clear();
        break;
      }
      said += (said.empty() ? "" : ", ") + table + "." + *name;
    }
    if (!said.empty() && said == failed) names.push_back(std::move(index));
  }
  return names;
}

}  // namespace

Result<std::optional<TimeSeriesError>> refusal_by_added_unique_index(Connection& conn, const TimeSeriesError& error) {
  if (!error.is(ErrorKind::Sqlite) || error.code() != SQLITE_CONSTRAINT_UNIQUE) return std::nullopt;
  using Refusal = std::optional<TimeSeriesError>;
  return catch_alloc_failure("cannot tell which index refused a write", [&]() -> Result<Refusal> {
    constexpr std::string_view kFailed = "UNIQUE constraint failed: ";
    const std::string_view text = error.text();
    const size_t at = text.find(kFailed);
    if (at == std::string_view::npos) return std::nullopt;
    const std::string_view failed = text.substr(at + kFailed.size());
    VELLUMAR_ASSIGN_OR_RETURN(const std::vector<std::string> names, unique_indexes_named_by(conn, failed));
    VELLUMAR_ASSIGN_OR_RETURN(const KnownForms* known, cached_known_forms());
    std::string listed;
    for (const std::string& name : names) {
      // One of the store's own rules refused the row, whatever else would have: a duplicate.
      if (is_reserved_name(name) || store_object_named(*known, name) != nullptr) return std::nullopt;
      listed += (listed.empty() ? "" : " or ") + quoted_text(name);
    }
    if (listed.empty()) return std::nullopt;
    return Refusal(sqlite_error(
        error.code(),
        "the unique index " + listed + ", which the store does not make, refuses the row (UNIQUE constraint failed: " +
            std::string(failed) + "), which the store's own rules allow; nothing is written. Drop that index with "
            "SQLite's shell to lift its rule",
        conn.file_name()));
  });
}

}  // namespace vellumar::metadata
