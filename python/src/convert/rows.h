// Catalogue rows and feature maps as Python dicts: the 24-key row dict, the feature dict in both
// directions, and the setters of the dict entries that several result dicts share.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "frame/pyref.h"
#include "vellumar/types/metadata.h"

namespace vellumar::py {

// A new dict with the row's 24 entries in their fixed order; null with the error set.
PyRef metadata_to_dict(const TimeSeriesMetadata& row);

// A new dict of the features in key order; null with the error set.
PyRef features_to_dict(const FeatureSet& features);

// A feature map from a dict (null for none, giving the empty map); nothing with the error set.
std::optional<FeatureSet> features_from_dict(PyObject* dict);

// Setters of the shared entries; false with the error set.
bool set_features(PyObject* d, const FeatureSet& features);                              // "features"
bool set_element_shape(PyObject* d, const std::vector<size_t>& shape);                   // "element_shape"
bool set_unit_system(PyObject* d, const std::optional<UnitSystem>& unit_system);         // "unit_system"
bool set_timestamps(PyObject* d, const std::optional<std::vector<Instant>>& timestamps,
                    const std::optional<TimeReference>& reference);                      // "timestamps"
bool set_percentiles(PyObject* d, const std::optional<std::vector<double>>& percentiles);  // "percentiles"
bool set_bytes_reclaimed(PyObject* d, uint64_t bytes);                                   // "bytes_reclaimed"

}  // namespace vellumar::py
