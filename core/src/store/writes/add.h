// The checks of the add path that other writing operations (copying, imports) share.
#pragma once

#include <string_view>

#include "metadata/metadata_store.h"
#include "vellumar/error.h"
#include "vellumar/types/metadata.h"

namespace vellumar::store {

// A Deterministic and a DeterministicSingleTimeSeries of one series (owner, category, name,
// resolution, features) exclude each other: refuses (InvalidParameter) a row of either kind when
// the catalogue holds the other. `verb` names the operation in the message ("add").
Status check_forecast_family_free(const metadata::MetadataStore& metadata, const TimeSeriesMetadata& row,
                                  std::string_view verb);

}  // namespace vellumar::store
