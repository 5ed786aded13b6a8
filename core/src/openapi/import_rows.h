// Import of series rows, step by step: reading one element into a row record, decoding it into
// a catalogue record, and checking the record against the array it names as an add would.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "openapi/json_text.h"
#include "store/engine.h"
#include "vellumar/hash.h"
#include "vellumar/types/metadata.h"

namespace vellumar::openapi {

// One decoded row: its catalogue record (timestamps not yet loaded) and, for a
// NonSequentialTimeSeries, the content hash of its time axis.
struct DecodedTsRow {
  TimeSeriesMetadata record;
  std::optional<ContentHash> axis;
};

// Reads and decodes the element at `index` of an import document: the kind, the schema, the
// record and its decoding, in that order, each failure an error with its own message.
Result<DecodedTsRow> decode_ts_row(const Json& element, uint64_t index);

// An ISO-8601 period of the named field; InvalidParameter "{field} {text} is not an ISO-8601
// duration: {reason}".
Result<Period> parse_period(std::string_view text, std::string_view field);

// Checks a decoded record against the array the store holds under its data hash, as an add
// checks a request: the array's geometry against the kind, the element type against the
// array, the periods, the time reference and the features. A row without a length takes its
// geometry from the held array. Rows whose array is not held, or is held with another shape
// than the row declares, are left for the store's import to refuse.
Status check_against_array(const store::Engine& engine, TimeSeriesMetadata& record);

}  // namespace vellumar::openapi
