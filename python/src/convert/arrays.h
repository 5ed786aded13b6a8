// Conversions between numpy arrays and TypedArray. numpy is not linked: arrays are read through
// the methods of the object handed in, and made through the `numpy` module imported at run time.
// Both directions copy, so no array handed in or out shares memory with a stored value.
#pragma once

#include <optional>
#include <span>
#include <vector>

#include "frame/pyref.h"
#include "vellumar/types/array.h"

namespace vellumar::py {

// Reads any object with `shape` and `dtype` (an array, a numpy scalar) into a TypedArray in
// little-endian row-major order; nothing with the error set.
std::optional<TypedArray> typed_array_from_numpy(PyObject* o);
// Extractor form for argument binding.
bool extract_typed_array(PyObject* o, TypedArray* out);

// A new, writable, C-contiguous numpy array that owns a copy of the bytes; null with the error set.
PyRef numpy_from_typed(const TypedArray& a);
// The same from little-endian row-major bytes of `shape` and `dtype`, copied once; null with the
// error set (ValueError when the bytes do not fill the shape).
PyRef numpy_from_bytes(std::span<const uint8_t> bytes, const std::vector<size_t>& shape, Dtype dtype);

}  // namespace vellumar::py
