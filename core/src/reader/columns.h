// What the two readers share at build time: the order of their columns or entries, and the one
// spelling of their time axis.
#pragma once

#include <optional>
#include <string_view>
#include <vector>

#include "vellumar/error.h"
#include "vellumar/types/metadata.h"

namespace vellumar::reader {

// Owner id, owner category, name (bytes), then features: the order of columns within a group
// and of forecast entries.
bool owner_order_less(const TimeSeriesMetadata& a, const TimeSeriesMetadata& b);

// The common time reference of the rows when all are equal (absent when all are absent), else
// UTC. Rows that mix zoneless and instant-recording spellings are refused, naming the first of
// each; `reader` names the reader in the message.
Result<std::optional<TimeReference>> one_spelling(const std::vector<const TimeSeriesMetadata*>& rows,
                                                  std::string_view reader);

// "series '{name}' (owner {id})".
std::string series_label(const TimeSeriesMetadata& row);

}  // namespace vellumar::reader
