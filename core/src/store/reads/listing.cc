// Listings, counts and summaries: the store's read-only questions about its catalogue. They
// run on the store's own connection, so they work on a read-only store and see the rows of an
// open transaction.
#include <algorithm>
#include <array>
#include <span>
#include <string>

#include "metadata/listing.h"
#include "metadata/rows.h"
#include "store/engine.h"

namespace vellumar::store {

namespace {

using metadata::MetadataFilter;
using metadata::Statement;

// Raw time_series_type codes for the SQL IN lists of the summaries. The TimeSeriesType arrays
// below serve the typed calls and is_forecast.
constexpr std::array<int64_t, 3> kStaticCodes{0, 1, 6};
constexpr std::array<int64_t, 4> kForecastCodes{2, 3, 4, 5};
constexpr std::array<TimeSeriesType, 3> kStaticTypes{TimeSeriesType::SingleTimeSeries,
                                                     TimeSeriesType::NonSequentialTimeSeries,
                                                     TimeSeriesType::PersistentTimeSeries};
constexpr std::array<TimeSeriesType, 4> kForecastTypes{TimeSeriesType::Deterministic,
                                                       TimeSeriesType::DeterministicSingleTimeSeries,
                                                       TimeSeriesType::Probabilistic, TimeSeriesType::Scenarios};

// A linear search over the four forecast kinds; every other kind counts as static in
// get_time_series_counts.
bool is_forecast(TimeSeriesType t) {
  return std::find(kForecastTypes.begin(), kForecastTypes.end(), t) != kForecastTypes.end();
}

// The distinct values of one text field over the rows `filter` selects, ascending by bytes.
Result<std::vector<std::string>> distinct_texts(const metadata::MetadataStore& md, const ListFilter& filter,
                                                std::string TimeSeriesMetadata::*field) {
  // Every matching row is fetched whole and only one field is kept. Sorting followed by unique
  // leaves each value once, and no match gives an empty vector.
  VELLUMAR_ASSIGN_OR_RETURN(auto rows, md.list(MetadataFilter::from(filter), nullptr));
  std::vector<std::string> v;
  v.reserve(rows.size());
  for (auto& r : rows) v.push_back(std::move(r.*field));
  std::sort(v.begin(), v.end());
  v.erase(std::unique(v.begin(), v.end()), v.end());
  return v;
}

// A period column of a summary row: one of `Row`'s fields and the column it is read from.
template <typename Row>
struct PeriodField {
  // A pointer to member, so one table of fields drives period parsing for either summary row type.
  std::optional<Period> Row::*field;
  std::string_view column;
};

// A NULL column gives an empty optional. Otherwise the text is parsed by metadata::stored_period,
// which receives the column name for its error.
Result<std::optional<Period>> stored_period(std::string_view column, const std::optional<std::string>& text) {
  if (!text) return std::optional<Period>();
  VELLUMAR_ASSIGN_OR_RETURN(Period p, metadata::stored_period(column, *text));
  return std::optional<Period>(p);
}

// The four leading columns every summary row starts with, as read.
struct SummaryHead {
  std::string owner_type;
  int64_t category = 0;
  int64_t code = 0;
  std::string name;
};

// Columns 0 to 3 in the order summary_sql selects them: owner_type, owner_category,
// time_series_type, name.
Result<SummaryHead> read_head(const Statement& st) {
  SummaryHead h;
  VELLUMAR_ASSIGN_OR_RETURN(h.owner_type, st.get_text(0));
  VELLUMAR_ASSIGN_OR_RETURN(h.category, st.get_int64(1));
  VELLUMAR_ASSIGN_OR_RETURN(h.code, st.get_int64(2));
  VELLUMAR_ASSIGN_OR_RETURN(h.name, st.get_text(3));
  return h;
}

// Checks the category and kind codes and moves the head into `row`.
template <typename Row>
Status apply_head(SummaryHead h, Row& row) {
  // Both codes are checked before anything is moved, so a failing head leaves `row` untouched.
  auto c = OwnerCategory::from_code(h.category);
  if (!c) return TimeSeriesError::integrity("bad owner_category code " + std::to_string(h.category));
  auto t = TimeSeriesType::from_code(h.code);
  if (!t) return TimeSeriesError::integrity("bad time_series_type code " + std::to_string(h.code));
  row.owner_type = std::move(h.owner_type);
  row.owner_category = *c;
  row.time_series_type = *t;
  row.name = std::move(h.name);
  return {};
}

// Prepares `sql` and hands each result row to `row`, stopping at the first failure.
template <typename F>
Status for_each_row(const metadata::MetadataStore& md, const std::string& sql, F&& row) {
  VELLUMAR_ASSIGN_OR_RETURN(Statement st, const_cast<metadata::MetadataStore&>(md).connection().prepare(sql));
  for (;;) {
    VELLUMAR_ASSIGN_OR_RETURN(const bool has_row, st.step());
    // Running out of rows ends the walk with success. The first failure of step or of the callback
    // ends it with that failure.
    if (!has_row) return {};
    VELLUMAR_RETURN_IF_ERROR(row(st));
  }
}

// The rows of a grouped summary statement whose columns are the head, the initial timestamp,
// the period texts that `periods` names (in check order), then what `tail` reads. Every column
// is read before anything is checked; then the checks run in the order category, kind, initial
// timestamp, periods.
template <typename Row, typename Tail>
Result<std::vector<Row>> summarise(const metadata::MetadataStore& md, const std::string& sql,
                                   std::span<const PeriodField<Row>> periods, Tail&& tail) {
  std::vector<Row> out;
  // Column layout: 0 to 3 are the head, 4 is initial_timestamp, 5 onward are the period texts, and
  // `tail` reads the rest. For the forecast summary that is periods at 5 to 7, count at 8 and
  // COUNT(*) at 9.
  VELLUMAR_RETURN_IF_ERROR(for_each_row(md, sql, [&](const Statement& st) -> Status {
    Row r;
    VELLUMAR_ASSIGN_OR_RETURN(SummaryHead h, read_head(st));
    VELLUMAR_ASSIGN_OR_RETURN(auto initial, st.get_opt_text(4));
    std::vector<std::optional<std::string>> texts;
    for (size_t i = 0; i < periods.size(); ++i) {
      VELLUMAR_ASSIGN_OR_RETURN(auto text, st.get_opt_text(static_cast<int>(5 + i)));
      texts.push_back(std::move(text));
    }
    // `tail` reads its columns before any check runs, so a read failure there is reported ahead of
    // a bad code or an unparsable period.
    VELLUMAR_RETURN_IF_ERROR(tail(st, r));
    VELLUMAR_RETURN_IF_ERROR(apply_head(std::move(h), r));
    VELLUMAR_ASSIGN_OR_RETURN(r.initial_timestamp, metadata::parse_opt_rfc3339(initial));
    for (size_t i = 0; i < periods.size(); ++i) {
      // Each period is parsed with the name of its own column, so a parse error names the right
      // field.
      VELLUMAR_ASSIGN_OR_RETURN(r.*(periods[i].field), stored_period(periods[i].column, texts[i]));
    }
    out.push_back(std::move(r));
    return {};
  }));
  return out;
}

// The grouped summary statement over the series whose kinds are `codes`: the head, the initial
// timestamp and `columns` (fixed texts), then how many rows each group holds.
std::string summary_sql(std::span<const int64_t> codes, const std::string& columns) {
  // Grouping by every selected column makes each summary row one distinct combination of them.
  // COUNT(*) then counts the associations sharing it.
  const std::string group = "owner_type, owner_category, time_series_type, name, initial_timestamp, " + columns;
  return "SELECT " + group + ", COUNT(*) FROM time_series_associations WHERE time_series_type IN (" +
         metadata::code_list(codes) + ") GROUP BY " + group;
}

// A NULL result counts as zero.
Result<uint64_t> count_of(const metadata::MetadataStore& md, std::string_view sql) {
  VELLUMAR_ASSIGN_OR_RETURN(auto n, const_cast<metadata::MetadataStore&>(md).connection().query_int64(sql));
  return static_cast<uint64_t>(n.value_or(0));
}

}  // namespace

Result<std::vector<std::string>> Engine::list_names(const ListFilter& filter) const {
  return distinct_texts(metadata_, filter, &TimeSeriesMetadata::name);
}

Result<std::vector<std::string>> Engine::list_owner_types(const ListFilter& filter) const {
  return distinct_texts(metadata_, filter, &TimeSeriesMetadata::owner_type);
}

Result<std::vector<int64_t>> Engine::list_owner_ids(OwnerCategory category, std::optional<TimeSeriesType> type,
                                                    const std::optional<Period>& resolution) const {
  return metadata_.list_owner_ids(category, type, resolution);
}

Result<std::vector<StaticSummaryRow>> Engine::static_summary() const {
  // The columns are resolution at 5 and length at 6, followed by COUNT(*) at 7, which matches the
  // indices the tail reads.
  const std::string sql = summary_sql(kStaticCodes, "resolution, length");
  static constexpr PeriodField<StaticSummaryRow> kPeriods[] = {{&StaticSummaryRow::resolution, "resolution"}};
  return summarise<StaticSummaryRow>(metadata_, sql, kPeriods, [](const Statement& st, StaticSummaryRow& r) -> Status {
    VELLUMAR_ASSIGN_OR_RETURN(r.length, st.get_opt_int64(6));
    VELLUMAR_ASSIGN_OR_RETURN(r.association_count, st.get_int64(7));
    return {};
  });
}

Result<std::vector<ForecastSummaryRow>> Engine::forecast_summary() const {
  const std::string sql = summary_sql(kForecastCodes, "resolution, horizon, interval, count");
  static constexpr PeriodField<ForecastSummaryRow> kPeriods[] = {{&ForecastSummaryRow::resolution, "resolution"},
                                                                  {&ForecastSummaryRow::horizon, "horizon"},
                                                                  {&ForecastSummaryRow::interval, "interval"}};
  return summarise<ForecastSummaryRow>(metadata_, sql, kPeriods, [](const Statement& st, ForecastSummaryRow& r) -> Status {
    VELLUMAR_ASSIGN_OR_RETURN(r.count, st.get_opt_int64(8));
    VELLUMAR_ASSIGN_OR_RETURN(r.association_count, st.get_int64(9));
    return {};
  });
}

Result<ForecastParameters> Engine::get_forecast_parameters(const std::optional<Period>& resolution,
                                                           const std::optional<Period>& interval) const {
  // Kinds are tried in kForecastTypes order. The first kind with any matching row supplies every
  // parameter from the first row list returns. No match at all gives a default ForecastParameters.
  for (TimeSeriesType type : kForecastTypes) {
    MetadataFilter filter;
    filter.time_series_type = metadata::TypeFilter{type, metadata::TypeMode::Exact};
    filter.resolution = resolution;
    filter.interval = interval;
    VELLUMAR_ASSIGN_OR_RETURN(auto rows, metadata_.list(filter, nullptr));
    if (rows.empty()) continue;
    const TimeSeriesMetadata& r = rows.front();
    return ForecastParameters{r.count, r.horizon, r.interval, r.resolution, r.initial_timestamp};
  }
  return ForecastParameters{};
}

Result<TimeSeriesCounts> Engine::get_time_series_counts() const {
  VELLUMAR_ASSIGN_OR_RETURN(auto per_type, metadata_.counts_by_type());
  TimeSeriesCounts out;
  for (const auto& [type, n] : per_type) {
    (is_forecast(type) ? out.forecasts : out.static_time_series) += static_cast<uint64_t>(n);
  }
  // Counts distinct (owner_id, owner_category) pairs over every owner category.
  VELLUMAR_ASSIGN_OR_RETURN(out.components_with_time_series,
                            count_of(metadata_,
                                     "SELECT COUNT(*) FROM\n"
                                     "             (SELECT DISTINCT owner_id, owner_category FROM "
                                     "time_series_associations)"));
  return out;
}

Result<DetailedTimeSeriesCounts> Engine::time_series_counts_detailed() const {
  DetailedTimeSeriesCounts out;
  // Counts owners per category separately, and distinct arrays per group of kinds rather than
  // rows.
  VELLUMAR_ASSIGN_OR_RETURN(const int64_t components, metadata_.count_distinct_owners_in_category(OwnerCategory::Component));
  VELLUMAR_ASSIGN_OR_RETURN(const int64_t attributes,
                            metadata_.count_distinct_owners_in_category(OwnerCategory::SupplementalAttribute));
  VELLUMAR_ASSIGN_OR_RETURN(const int64_t statics, metadata_.count_distinct_arrays_for_types(kStaticTypes));
  VELLUMAR_ASSIGN_OR_RETURN(const int64_t forecasts, metadata_.count_distinct_arrays_for_types(kForecastTypes));
  out.components_with_time_series = static_cast<uint64_t>(components);
  out.supplemental_attributes_with_time_series = static_cast<uint64_t>(attributes);
  out.static_time_series_count = static_cast<uint64_t>(statics);
  out.forecast_count = static_cast<uint64_t>(forecasts);
  return out;
}

Result<uint64_t> Engine::num_distinct_arrays() const {
  // Rows sharing a data_hash count once, and COUNT(DISTINCT) leaves NULL hashes out.
  return count_of(metadata_, "SELECT COUNT(DISTINCT data_hash) FROM time_series_associations");
}

Result<bool> Engine::association_exists(TimeSeriesId id) const {
  VELLUMAR_ASSIGN_OR_RETURN(auto st, const_cast<metadata::MetadataStore&>(metadata_).connection().prepare_cached(
                                         "SELECT 1 FROM time_series_associations WHERE id = ?1 LIMIT 1"));
  VELLUMAR_RETURN_IF_ERROR(st->bind_int64(1, id.value));
  // True exactly when the statement yields a row for this id.
  return st->step();
}

Result<bool> Engine::is_empty() const {
  // The checks stop at the first thing found, in this order: associations, supplemental attribute
  // attachments, parent-child edges, then store attributes.
  VELLUMAR_ASSIGN_OR_RETURN(const bool any_row, metadata_.exists(MetadataFilter{}));
  if (any_row) return false;
  VELLUMAR_ASSIGN_OR_RETURN(const bool any_attachment,
                            metadata_.assoc_has(metadata::SUPPLEMENTAL_ATTRIBUTE_TABLE, metadata::EndpointFilter{}));
  if (any_attachment) return false;
  VELLUMAR_ASSIGN_OR_RETURN(const bool any_edge,
                            metadata_.assoc_has(metadata::PARENT_CHILD_TABLE, metadata::EndpointFilter{}));
  if (any_edge) return false;
  // When has_store_attributes reports false, store_attributes is not queried and the store counts
  // as empty.
  if (!metadata_.has_store_attributes()) return true;
  VELLUMAR_ASSIGN_OR_RETURN(auto one, const_cast<metadata::MetadataStore&>(metadata_).connection().query_int64(
                                          "SELECT 1 FROM store_attributes LIMIT 1"));
  return !one.has_value();
}

Result<std::vector<std::pair<TimeSeriesType, int64_t>>> Engine::counts_by_type() const {
  return metadata_.counts_by_type();
}

Result<std::vector<Period>> Engine::distinct_periods(metadata::PeriodColumn column,
                                                     std::optional<TimeSeriesType> type) const {
  return metadata_.distinct_periods(column, type);
}

Result<std::vector<TimeSeriesMetadata>> Engine::list_metadata(const ListFilter& filter) const {
  return metadata_.list(MetadataFilter::from(filter), nullptr);
}

Result<bool> Engine::has_any(const ListFilter& filter) const {
  return metadata_.exists(MetadataFilter::from(filter));
}

Result<std::optional<TimeSeriesMetadata>> Engine::get_metadata_by_id(TimeSeriesId id) const {
  return metadata_.get_by_id(id, backend_.get());
}

Result<ElementType> Engine::element_type_for_hash(const ContentHash& hash) const {
  return metadata_.element_type_for_hash(hash);
}

}  // namespace vellumar::store
