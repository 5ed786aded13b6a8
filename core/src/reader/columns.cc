/*
 * Holds what both readers share at build time: a strict ordering of catalogue rows, the choice of
 * one time reference for a group of rows, and a label for messages. None of these functions keeps
 * state.
 */
#include "reader/columns.h"

#include <tuple>

namespace vellumar::reader {

bool owner_order_less(const TimeSeriesMetadata& a, const TimeSeriesMetadata& b) {
  // Ties fall through field by field. Rows equal in all four fields compare as not less either
  // way, so a stable sort keeps them in listing order.
  if (a.owner_id != b.owner_id) return a.owner_id < b.owner_id;
  if (a.owner_category.code() != b.owner_category.code()) return a.owner_category.code() < b.owner_category.code();
  if (a.name != b.name) return a.name < b.name;
  return a.features < b.features;
}

Result<std::optional<TimeReference>> one_spelling(const std::vector<const TimeSeriesMetadata*>& rows,
                                                  std::string_view reader) {
  const TimeSeriesMetadata* zoneless = nullptr;
  const TimeSeriesMetadata* zoned = nullptr;
  for (const TimeSeriesMetadata* r : rows) {
    // A row with no time reference counts as zoned, so absent references and instant-recording
    // references may mix without refusal.
    const bool z = r->time_reference && r->time_reference->is_zoneless();
    if (z && zoneless == nullptr) zoneless = r;
    if (!z && zoned == nullptr) zoned = r;
  }
  if (zoneless != nullptr && zoned != nullptr) {
    return TimeSeriesError::invalid_parameter(
        std::string(reader) + " requires one spelling for its timestamp axis, and the matched series disagree: '" +
        zoneless->name + "' (owner " + std::to_string(zoneless->owner_id) + ") is zoneless while '" + zoned->name +
        "' (owner " + std::to_string(zoned->owner_id) + ") records instants. Narrow the filter with ListFilter::zoneless.");
  }
  // This check follows the loop because an empty list finds neither spelling and cannot be
  // refused.
  if (rows.empty()) return std::optional<TimeReference>();
  for (const TimeSeriesMetadata* r : rows) {
    // Any disagreement among the rows that were not refused falls back to UTC. Examples are two
    // different zones, or one reference that is present and one that is absent.
    if (r->time_reference != rows.front()->time_reference) return std::optional<TimeReference>(TimeReference::utc());
  }
  return rows.front()->time_reference;
}

std::string series_label(const TimeSeriesMetadata& row) {
  return "series '" + row.name + "' (owner " + std::to_string(row.owner_id) + ")";
}

}  // namespace vellumar::reader
