#include "metadata/schema_check.h"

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

// Whether `name` is in the name space SQLite keeps for itself ("sqlite_", in any case): no
// statement can make such an object, only SQLite does (its sequence table, the indexes of
// UNIQUE and PRIMARY KEY constraints, the statistics tables of ANALYZE and PRAGMA optimize).
bool is_sqlite_own(std::string_view name) {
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

// An object of another type that `forms` records under `object`'s name, if any.
const SchemaObject* namesake_in(const Objects& forms, const SchemaObject& object) {
  for (const auto& [key, form] : forms) {
    if (key.second == object.name) return &form;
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

  // 1. Every object is one some revision makes, in that revision's form; SQLite's own objects
  // are SQLite's business (its maintenance adds and drops them).
  bool revision1_table = false;
  for (const auto& [key, object] : found) {
    if (is_sqlite_own(object.name)) continue;
    const SchemaObject* const forms[] = {form_of(current, object), form_of(known.migrated, object),
                                         form_of(known.revision1, object)};
    if ((forms[0] && *forms[0] == object) || (forms[1] && *forms[1] == object)) continue;
    if (forms[2] && *forms[2] == object) {
      revision1_table = revision1_table || object.type == "table";
      continue;
    }
    const std::string& name = object.name;
    const SchemaObject* ours = forms[0] ? forms[0] : forms[1] ? forms[1] : forms[2];
    if (ours == nullptr) {
      for (const Objects* all : {&current, &known.migrated, &known.revision1}) {
        if (const SchemaObject* namesake = namesake_in(*all, object)) {
          return refuse(conn, "holds a " + object.type + " named " + quoted_text(name) + " where a store makes a " +
                                  namesake->type + " of that name");
        }
      }
      return refuse(conn, "holds the " + object.type + " " + quoted_text(name) + ", which no store makes");
    }
    return refuse(conn, "holds the " + object.type + " " + quoted_text(name) + " in a form no store writes: " +
                            quoted_text(object.sql.value_or("")));
  }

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

}  // namespace vellumar::metadata
