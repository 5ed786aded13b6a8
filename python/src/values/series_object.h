// SeriesObject: the layout every Python series class shares (a borrow flag and one engine series
// value held by value), and the process-wide table of the six series classes that their setup
// functions fill, so that conversions can test and make series objects of every kind.
#pragma once

#include <new>
#include <utility>

#include "frame/borrow.h"
#include "frame/pyref.h"
#include "vellumar/types/time_series.h"

namespace vellumar::py {

struct SeriesObject {
  PyObject_HEAD
  BorrowFlag borrow;
  TimeSeriesData value;  // constructed in place by new_series_object, destroyed by series_dealloc
};

// The Python class of each TimeSeriesData kind (borrowed), or null before its setup ran.
PyTypeObject* series_class(TimeSeriesData::Kind kind);
// Records the class of a kind; called once by each series class's setup.
void set_series_class(TimeSeriesData::Kind kind, PyTypeObject* type);

// A new instance of `type` (a class of SeriesObject layout) holding `value`, unborrowed; null
// with the allocation error set.
PyRef new_series_object(PyTypeObject* type, TimeSeriesData value);

// tp_dealloc of every series class.
void series_dealloc(PyObject* self);

}  // namespace vellumar::py
