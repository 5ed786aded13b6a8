/*
 * Turns the store engine's list filter into the catalogue's MetadataFilter, and renders that
 * filter as a WHERE clause with bound values. `from` copies the fields across. Along the way it
 * turns the kind into a Family type filter, and the features into either a subset map or the hash
 * of the exact set. `to_sql` appends one condition per present field, and it pushes each value in
 * the same step as its placeholder, so text and values stay aligned. `push_type_predicate` and
 * `code_list` build single conditions that other statements reuse.
 */
#include "metadata/filter.h"

#include <utility>


namespace vellumar::metadata {

namespace {

// Both codes are computed at compile time from the type enum, so `push_type_predicate` follows any
// change to the codes.
constexpr int64_t kDeterministicCode = TimeSeriesType(TimeSeriesType::Deterministic).code();
constexpr int64_t kDeterministicSingleCode = TimeSeriesType(TimeSeriesType::DeterministicSingleTimeSeries).code();

// Adds the condition and its value together, or neither, so placeholder order always matches the
// order of the values.
void push_text(WhereClause& clause, std::string_view condition, const std::optional<std::string>& value) {
  if (!value) return;
  clause.text += condition;
  clause.values.emplace_back(*value);
}

}  // namespace

// Takes the filter by value so its strings and feature map can be moved rather than copied.
MetadataFilter MetadataFilter::from(store::ListFilter filter) {
  MetadataFilter out;
  out.owner_id = filter.owner_id;
  out.owner_category = filter.owner_category;
  out.owner_type = std::move(filter.owner_type);
  out.name = std::move(filter.name);
  out.name_glob = std::move(filter.name_glob);
  out.component_field = std::move(filter.component_field);
  out.zoneless = filter.zoneless;
  out.resolution = filter.resolution;
  out.interval = filter.interval;
  out.initial_timestamp = filter.initial_timestamp;
  out.length = filter.length;
  // The Family mode makes a Deterministic kind also match single-series forecast rows.
  if (filter.time_series_type) out.time_series_type = TypeFilter{*filter.time_series_type, TypeMode::Family};
  if (filter.features_exact) {
    // Exact matching compares whole sets by their hash; no features given means "no features".
    out.features_hash = ::vellumar::features_hash(filter.features ? *filter.features : FeatureSet{});
  } else {
    // Without the exact flag, the map is kept for the in-memory subset test and adds nothing to
    // the SQL.
    out.features = std::move(filter.features);
  }
  return out;
}

WhereClause MetadataFilter::to_sql() const {
  WhereClause c;
  if (ids) {
    // An empty list becomes " AND 0" rather than the invalid "IN ()", so it matches no row.
    if (ids->empty()) {
      c.text += " AND 0";
    } else {
      c.text += " AND id IN (?";
      // The first "?" is already written, so three ids give " AND id IN (?,?,?)" with three
      // values.
      for (size_t i = 1; i < ids->size(); ++i) c.text += ",?";
      c.text += ")";
      for (TimeSeriesId id : *ids) c.values.emplace_back(id.value);
    }
  }
  if (owner_id) {
    c.text += " AND owner_id = ?";
    c.values.emplace_back(*owner_id);
  }
  if (owner_category) {
    c.text += " AND owner_category = ?";
    c.values.emplace_back(owner_category->code());
  }
  push_text(c, " AND owner_type = ?", owner_type);
  if (time_series_type) {
    // This looks only at fields rendered as SQL conditions; the `features` map is not counted.
    const bool narrowing = name || name_glob || resolution || interval || features_hash;
    push_type_predicate(c, time_series_type->mode, time_series_type->type.code(), narrowing);
  }
  push_text(c, " AND name = ?", name);
  push_text(c, " AND name GLOB ?", name_glob);
  push_text(c, " AND component_field = ?", component_field);
  if (zoneless) {
    // Both branches are constant text with no bound value; a NULL reference counts as not
    // zoneless.
    c.text += *zoneless ? " AND time_reference = 'zoneless'"
                        : " AND (time_reference IS NULL OR time_reference <> 'zoneless')";
  }
  if (resolution) {
    c.text += " AND resolution = ?";
    c.values.emplace_back(resolution->to_iso8601());
  }
  if (initial_timestamp) {
    c.text += " AND initial_timestamp = ?";
    // Stored instants are whole milliseconds. The stored text of a finer instant would be that
    // of the millisecond below it, a different instant; NULL equals nothing, so it matches no
    // row and the statement text stays the same.
    if (initial_timestamp->is_whole_millis()) {
      c.values.emplace_back(timestamps::to_rfc3339(*initial_timestamp));
    } else {
      c.values.emplace_back(std::monostate{});
    }
  }
  if (length) {
    // Stored with the same two's-complement reinterpretation that the insert uses.
    c.text += " AND length = ?";
    // A length above INT64_MAX wraps to a negative value, for example 2^63 becomes -2^63, which
    // matches the stored form.
    c.values.emplace_back(static_cast<int64_t>(*length));
  }
  if (interval) {
    c.text += " AND interval = ?";
    c.values.emplace_back(interval->to_iso8601());
  }
  if (features_hash) {
    c.text += " AND features_hash = ?";
    // The hash bytes are copied into an owned blob for binding.
    c.values.emplace_back(Blob{std::vector<uint8_t>(features_hash->bytes.begin(), features_hash->bytes.end())});
  }
  return c;
}

void push_type_predicate(WhereClause& clause, TypeMode mode, int64_t code, bool narrowing) {
  // Exact mode, or any code other than Deterministic, gives one equality test with one value. Only
  // Family on Deterministic binds two codes.
  if (mode == TypeMode::Exact || code != kDeterministicCode) {
    clause.text += " AND time_series_type = ?";
    clause.values.emplace_back(code);
    return;
  }
  clause.text += narrowing ? " AND time_series_type IN (?, ?)" : " AND time_series_type BETWEEN ? AND ?";
  clause.values.emplace_back(kDeterministicCode);
  clause.values.emplace_back(kDeterministicSingleCode);
}

std::string code_list(std::span<const int64_t> codes) {
  std::string out;
  for (size_t i = 0; i < codes.size(); ++i) {
    if (i > 0) out += ", ";
    out += std::to_string(codes[i]);
  }
  return out;
}

}  // namespace vellumar::metadata
