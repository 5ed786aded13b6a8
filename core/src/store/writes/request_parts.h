// RequestParts: what the store makes of an AddRequest once it passed the checks: the catalogue
// row, the array's content hash and where the array is to be stored.
#pragma once

#include <cstddef>

#include "vellumar/error.h"
#include "vellumar/hash.h"
#include "vellumar/storage/pack_group.h"
#include "vellumar/store/add_request.h"
#include "vellumar/types/metadata.h"
#include "vellumar/types/time_series.h"
#include "vellumar/types/time_series_type.h"

namespace vellumar::store {

// What the checks make of one request. The array is not copied: callers walk requests and parts
// side by side, by position.
struct RequestParts {
  // The row to insert; its id is absent (the catalogue assigns one).
  TimeSeriesMetadata row;
  storage::ArrayLayout layout;
  storage::PackGroup group;
  // The content hash of the series' array, equal to row.data_hash.
  ContentHash data_hash;
};

// How each storable kind keeps its array: the catalogue type, the leading axes of the array that
// the kind's own structure takes (time axis; horizon steps and windows; percentile or scenario
// first) and the layout. DeterministicSingleTimeSeries has no array of its own and no entry.
struct KindLayout {
  TimeSeriesType type;
  size_t layout_axes;
  storage::ArrayLayout layout;
};
KindLayout kind_layout(TimeSeriesData::Kind kind);

// Checks one request against the store's rules and derives its parts. Reads and writes nothing;
// a calendar period on a series spelled at a fixed offset is accepted with a WARN event. Every
// refusal is InvalidParameter.
Result<RequestParts> build_request_parts(const AddRequest& request);

}  // namespace vellumar::store
