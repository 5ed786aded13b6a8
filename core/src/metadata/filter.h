// MetadataFilter: the catalogue's filter over series rows, rendered into a WHERE clause whose
// every caller-supplied value is a bound parameter; and the small clause builders that other
// catalogue statements share.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "metadata/sqlite.h"
#include "vellumar/hash.h"
#include "vellumar/store/list_filter.h"
#include "vellumar/timestamps.h"
#include "vellumar/types/id.h"
#include "vellumar/types/metadata.h"
#include "vellumar/types/period.h"
#include "vellumar/types/time_series_type.h"

namespace vellumar::metadata {

// A WHERE clause and the values bound to its "?" placeholders, in placeholder order. The text
// is built only from constants of this layer; values never enter it.
struct WhereClause {
  std::string text = "WHERE 1=1";
  std::vector<SqlValue> values;
};

// How a series-type condition matches. Exact: the code alone. Family: Deterministic also
// matches DeterministicSingleTimeSeries, the forecast view derived from a stored single series.
enum class TypeMode { Exact, Family };

struct TypeFilter {
  TimeSeriesType type;
  TypeMode mode = TypeMode::Family;

  bool operator==(const TypeFilter&) const = default;
};

// Every field is optional; an absent field adds no condition.
struct MetadataFilter {
  // The row's id is one of these; an empty list matches nothing.
  std::optional<std::vector<TimeSeriesId>> ids;
  std::optional<int64_t> owner_id;
  std::optional<OwnerCategory> owner_category;
  std::optional<std::string> owner_type;
  std::optional<TypeFilter> time_series_type;
  std::optional<std::string> name;
  // SQLite GLOB pattern, bound as a value: its wildcards act, nothing else in it does.
  std::optional<std::string> name_glob;
  std::optional<std::string> component_field;
  // true: only zoneless rows; false: every other row, including rows without a reference.
  std::optional<bool> zoneless;
  std::optional<Period> resolution;
  std::optional<Instant> initial_timestamp;
  std::optional<uint64_t> length;
  std::optional<Period> interval;
  // The row's feature set is exactly the set with this hash.
  std::optional<ContentHash> features_hash;
  // The row's features include every entry of this map. Not part of the SQL: listings test it
  // on the fetched rows and the existence test renders it as subqueries.
  std::optional<FeatureSet> features;

  // The catalogue form of the store engine's filter: the kind becomes a family filter, and the
  // features either a subset map or, with the exact flag, the hash of the whole set (of the
  // empty set when none is given).
  static MetadataFilter from(store::ListFilter filter);

  // "WHERE 1=1" followed by one " AND ..." condition per present field, in a fixed order, and
  // the bound values.
  WhereClause to_sql() const;

  bool operator==(const MetadataFilter&) const = default;
};

// Appends the series-type condition. Family mode on Deterministic matches codes 2 and 3: as
// "IN (?, ?)" when `narrowing` (the other conditions already narrow the rows, and the planner
// then does better with a list), else as "BETWEEN ? AND ?". Both match the same rows.
void push_type_predicate(WhereClause& clause, TypeMode mode, int64_t code, bool narrowing);

// Type codes in decimal joined by ", " ("0, 1, 6"), for inline IN lists of fixed codes.
std::string code_list(std::span<const int64_t> codes);

}  // namespace vellumar::metadata
