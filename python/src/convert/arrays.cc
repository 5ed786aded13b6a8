#include "convert/arrays.h"

#include <array>
#include <cstring>
#include <string>

#include "frame/args.h"
#include "frame/exceptions.h"

namespace vellumar::py {
namespace {

// numpy's dtype.name of each Dtype, indexed by code.
constexpr std::array<const char*, Dtype::kCount> kNumpyNames = {
    "float64", "float32", "int64", "int32", "uint64", "bool", "int16", "int8", "uint32", "uint16", "uint8"};
// The type text handed to numpy for each Dtype, indexed by code: explicit little-endian for the
// multi-byte types, "not applicable" for the one-byte ones.
constexpr std::array<const char*, Dtype::kCount> kNumpyTypeTexts = {
    "<f8", "<f4", "<i8", "<i4", "<u8", "|b1", "<i2", "|i1", "<u4", "<u2", "|u1"};

std::optional<Dtype> dtype_of_numpy_name(std::string_view name) {
  for (int c = 0; c < Dtype::kCount; ++c) {
    if (name == kNumpyNames[c]) return Dtype::from_code(c);
  }
  return std::nullopt;
}

bool extract_shape(PyObject* o, std::vector<size_t>* out) {
  PyRef shape = get_attr(o, "shape");
  if (!shape) return false;
  PyRef fast = PyRef::steal(PySequence_Fast(shape.get(), "shape must be a sequence of non-negative integers"));
  if (!fast) return false;
  // A tuple copy of a list: an item's __index__ cannot change it while the items are read, as
  // it could change the list.
  PyRef items = PyList_Check(fast.get()) ? PyRef::steal(PyList_AsTuple(fast.get())) : fast;
  if (!items) return false;
  const Py_ssize_t n = PyTuple_GET_SIZE(items.get());
  std::vector<size_t> dims(static_cast<size_t>(n));
  for (Py_ssize_t i = 0; i < n; ++i) {
    if (!extract_size(PyTuple_GET_ITEM(items.get(), i), &dims[static_cast<size_t>(i)])) return false;
  }
  *out = std::move(dims);
  return true;
}

}  // namespace

std::optional<TypedArray> typed_array_from_numpy(PyObject* o) {
  std::vector<size_t> shape;
  if (!extract_shape(o, &shape)) return std::nullopt;
  PyRef dtype = get_attr(o, "dtype");
  if (!dtype) return std::nullopt;
  PyRef name_obj = get_attr(dtype.get(), "name");
  std::string name;
  if (!name_obj || !extract_str(name_obj.get(), &name)) return std::nullopt;
  std::optional<Dtype> dt = dtype_of_numpy_name(name);
  if (!dt) {
    raise_invalid("unsupported numpy dtype '" + name +
                  "' (expected float64/float32/int64/int32/int16/int8/uint64/uint32/uint16/uint8/bool)");
    return std::nullopt;
  }
  PyRef order = new_str("<");
  if (!order) return std::nullopt;
  PyRef little = call_method(dtype.get(), "newbyteorder", order.get());
  if (!little) return std::nullopt;
  // astype(little, copy=False): no copy when the array is already little-endian.
  PyRef astype = get_attr(o, "astype");
  PyRef args = PyRef::steal(PyTuple_Pack(1, little.get()));
  PyRef kwargs = PyRef::steal(PyDict_New());
  if (!astype || !args || !kwargs || PyDict_SetItemString(kwargs.get(), "copy", Py_False) < 0) return std::nullopt;
  PyRef converted = PyRef::steal(PyObject_Call(astype.get(), args.get(), kwargs.get()));
  if (!converted) return std::nullopt;
  // tobytes writes row-major order whatever the memory layout.
  PyRef bytes = call_method(converted.get(), "tobytes");
  if (!bytes) return std::nullopt;
  char* data = nullptr;
  Py_ssize_t size = 0;
  if (PyBytes_AsStringAndSize(bytes.get(), &data, &size) < 0) return std::nullopt;
  std::vector<uint8_t> copy(reinterpret_cast<const uint8_t*>(data), reinterpret_cast<const uint8_t*>(data) + size);
  TextResult<TypedArray> a = TypedArray::create(*dt, std::move(shape), std::move(copy));
  if (!a.ok()) {
    raise_invalid(a.error());
    return std::nullopt;
  }
  return std::move(a).value();
}

bool extract_typed_array(PyObject* o, TypedArray* out) {
  std::optional<TypedArray> a = typed_array_from_numpy(o);
  if (!a) return false;
  *out = std::move(*a);
  return true;
}

PyRef numpy_from_bytes(std::span<const uint8_t> bytes, const std::vector<size_t>& shape, Dtype dtype) {
  // numpy.empty gives an array that owns its memory; the bytes are copied into it once. The
  // function is looked up once per process (the module supports one interpreter only).
  static PyObject* empty = nullptr;
  if (empty == nullptr) {
    empty = import_attr("numpy", "empty").release();
    if (empty == nullptr) return {};
  }
  PyRef dims = PyRef::steal(PyTuple_New(static_cast<Py_ssize_t>(shape.size())));
  if (!dims) return {};
  for (size_t i = 0; i < shape.size(); ++i) {
    PyObject* d = PyLong_FromSize_t(shape[i]);
    if (d == nullptr) return {};
    PyTuple_SET_ITEM(dims.get(), static_cast<Py_ssize_t>(i), d);
  }
  PyRef type_text = new_str(kNumpyTypeTexts[dtype.code()]);
  if (!type_text) return {};
  PyRef out = PyRef::steal(PyObject_CallFunctionObjArgs(empty, dims.get(), type_text.get(), nullptr));
  if (!out) return {};
  Py_buffer view;
  if (PyObject_GetBuffer(out.get(), &view, PyBUF_WRITABLE | PyBUF_C_CONTIGUOUS) < 0) return {};
  const bool sized = static_cast<size_t>(view.len) == bytes.size();
  if (sized && !bytes.empty()) std::memcpy(view.buf, bytes.data(), bytes.size());
  PyBuffer_Release(&view);
  if (!sized) {
    PyErr_Format(PyExc_ValueError, "%zu bytes do not fill an array of %zd bytes", bytes.size(), view.len);
    return {};
  }
  return out;
}

PyRef numpy_from_typed(const TypedArray& a) { return numpy_from_bytes(a.data, a.shape, a.dtype); }

}  // namespace vellumar::py
