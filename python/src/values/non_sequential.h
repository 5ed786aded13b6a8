// NonSequentialTimeSeries, and the members it shares with PersistentTimeSeries: the two classes
// of series that carry an explicit, strictly increasing timestamp vector with one row of `data`
// per timestamp, built, read and written as Arrow tables the same way.
#pragma once

#include "frame/pyref.h"
#include "values/series_common.h"

namespace vellumar::py {

// The class of an explicit-axis kind (NonSequentialTimeSeries or PersistentTimeSeries) with its
// shared members: constructor, from_values, from_arrow, to_arrow, `timestamps`, `length` and
// repr. `timestamps_doc` is the docstring of its `timestamps` attribute.
SeriesClassSpec explicit_axis_class_spec(TimeSeriesData::Kind kind, const char* class_doc,
                                         const char* timestamps_doc);

// Creates NonSequentialTimeSeries, registers it for the conversions and adds it to `module`;
// false with the error set.
bool add_non_sequential_time_series_class(PyObject* module);

}  // namespace vellumar::py
