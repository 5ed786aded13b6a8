// ForecastReader: the Python face of a prepared window reader over forecasts of one kind that
// share one window timeline. Store.build_forecast_reader makes one, Store.forecast_read fills it
// with the windows issued at an instant, and its own members describe the timeline and the
// entries and hand out each entry's last window.
#pragma once

#include "frame/pyref.h"
#include "store/reader_object.h"
#include "vellumar/reader/forecast_reader.h"

namespace vellumar::py {

using ForecastReaderObject = ReaderObject<reader::ForecastReader>;

// The class (borrowed), or null before its set-up ran.
PyTypeObject* forecast_reader_class();

// A new ForecastReader owning `engine`, bound to the calling thread; null with the error set.
PyObject* new_forecast_reader(reader::ForecastReader engine);

// Creates the class once per process and adds it to `module`; false with the error set.
bool add_forecast_reader_class(PyObject* module);

}  // namespace vellumar::py
