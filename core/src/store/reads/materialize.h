// Helpers of the read path shared by windows, materialisation and the by-id reads: required row
// fields, the dtype a row's array is stored as, and the descriptors a read value carries.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vellumar/error.h"
#include "vellumar/types/array.h"
#include "vellumar/types/metadata.h"
#include "vellumar/types/time_series.h"

namespace vellumar::store {

// The value of a row field the kind must carry, or IntegrityError "{kind} missing {field}".
template <typename T>
Result<T> required(const std::optional<T>& field, std::string_view kind, std::string_view field_name) {
  if (!field) return TimeSeriesError::integrity(std::string(kind) + " missing " + std::string(field_name));
  return *field;
}

// The dtype of a row's stored array: the element type's stored dtype (f64 for the function kinds).
inline Dtype storage_dtype(const TimeSeriesMetadata& row) { return row.element_type.stored_dtype(); }

// A static row (single, non-sequential or persistent) against the shape of its stored array,
// which is its length followed by its element shape: IntegrityError naming the series, the
// row's length or element shape and the array's shape when they differ.
Status check_stored_shape(const TimeSeriesMetadata& row, uint64_t length, const std::vector<size_t>& stored_shape);

// Copies of the row's descriptive fields, for TimeSeriesData::set_descriptors.
SeriesDescriptors descriptors_of(const TimeSeriesMetadata& row);
// The other way: a series' descriptive fields into its row.
void put_descriptors(const SeriesDescriptors& d, TimeSeriesMetadata& row);

}  // namespace vellumar::store
