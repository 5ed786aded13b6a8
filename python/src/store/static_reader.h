// StaticReader: the Python face of a prepared columnar reader over static series that share one
// timeline. Store.build_static_reader makes one, Store.static_read fills it at an instant, and
// its own members describe the timeline and the column groups and hand out the last read.
#pragma once

#include "frame/pyref.h"
#include "store/reader_object.h"
#include "vellumar/reader/static_reader.h"

namespace vellumar::py {

using StaticReaderObject = ReaderObject<reader::StaticReader>;

// The class (borrowed), or null before its set-up ran.
PyTypeObject* static_reader_class();

// A new StaticReader owning `engine`, bound to the calling thread; null with the error set.
PyObject* new_static_reader(reader::StaticReader engine);

// Creates the class once per process and adds it to `module`; false with the error set.
bool add_static_reader_class(PyObject* module);

}  // namespace vellumar::py
