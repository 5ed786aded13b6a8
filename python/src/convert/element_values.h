// The Python side of the element-value codec: the per-timestep Python forms of composite element
// types (tuples, linear and quadratic functions, piecewise curves), their conversion to and from
// DecodedValues, the inference of an element type from Python values, and element-type text.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "frame/pyref.h"
#include "vellumar/codec.h"
#include "vellumar/types/element_type.h"

namespace vellumar::py {

// ElementType::from_str; nothing with InvalidParameterError set, carrying the engine error's
// full message ("invalid parameter: unknown element_type ...").
std::optional<ElementType> parse_element_type(const std::string& text);

// One Python value per timestep to the DecodedValues of `type`'s kind; nothing with the error set
// at the first value that does not convert. A scalar type is refused.
std::optional<DecodedValues> py_to_decoded(const std::vector<PyRef>& values, const ElementType& type);

// The per-timestep Python values of an array (one list entry per timestep over `lead` leading
// axes), None for a scalar type or a non-f64 array; null with the error set.
PyRef decoded_or_none(const TypedArray& array, const ElementType& type, size_t lead);

// The values of a `from_values` constructor: the kind inferred from the rows (checked against
// `element_type` when given); nothing with the error set.
std::optional<DecodedValues> from_values_payload(PyObject* values, const std::optional<std::string>& element_type);

// Module functions `encode_element_values` and `decode_element_values`, and their docstrings.
PyObject* encode_element_values(PyObject* module, PyObject* args, PyObject* kwargs);
PyObject* decode_element_values(PyObject* module, PyObject* args, PyObject* kwargs);
extern const char kEncodeElementValuesDoc[];
extern const char kDecodeElementValuesDoc[];

}  // namespace vellumar::py
