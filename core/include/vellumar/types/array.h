// Dtype and TypedArray: the eleven primitive element types and the n-dimensional array of one
// of them, held as little-endian row-major bytes. Every stored array is a TypedArray.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "vellumar/error.h"
#include "vellumar/text.h"

namespace vellumar {

// A primitive element type. Wraps an unscoped enumeration so that `Dtype::F64` reads like a
// scoped constant while the type can still carry `parse`, `name` and `size`; it converts to
// its `Kind` so that it works in `switch` and compares with `==` and `<`.
class Dtype {
 public:
  // Codes in their fixed order; the code is also the index into the name table.
  enum Kind : uint8_t { F64 = 0, F32, I64, I32, U64, Bool, I16, I8, U32, U16, U8 };
  static constexpr int kCount = 11;

  constexpr Dtype() : kind_(F64) {}
  constexpr Dtype(Kind k) : kind_(k) {}  // NOLINT: implicit by design
  constexpr operator Kind() const { return kind_; }  // NOLINT: implicit by design
  constexpr Kind kind() const { return kind_; }
  constexpr int code() const { return static_cast<int>(kind_); }

  // Exact, case-sensitive match of the names ("f64", "bool", ...); nothing otherwise.
  static std::optional<Dtype> parse(std::string_view text);
  // The dtype with this code (0 to 10); nothing otherwise.
  static std::optional<Dtype> from_code(int code);
  // Every dtype in code order.
  static const std::vector<Dtype>& all();

  // The display text and canonical text ("f64").
  const char* name() const;
  // The debug text, the kind's name ("F64").
  const char* debug_name() const;
  // Size of one element in bytes.
  size_t size() const;

 private:
  Kind kind_;
};

// Writes the debug form (the kind, "F64"), which is what test failures show.
std::ostream& operator<<(std::ostream& os, Dtype d);
// The debug form of a list of dtypes: "[F64, Bool]".
std::string debug_dtypes(const std::vector<Dtype>& dtypes);

// The number of elements of a shape (1 for an empty shape), or the overflow message.
TextResult<size_t> element_count(const std::vector<size_t>& shape);
// The byte length of an array of this shape and dtype, or an overflow message.
TextResult<size_t> expected_bytes(const std::vector<size_t>& shape, Dtype dtype);

// The C++ element type that holds one element of a dtype ("bool" is one byte, read as uint8_t).
template <typename T>
struct DtypeOf;
template <> struct DtypeOf<double> { static constexpr Dtype::Kind value = Dtype::F64; };
template <> struct DtypeOf<float> { static constexpr Dtype::Kind value = Dtype::F32; };
template <> struct DtypeOf<int64_t> { static constexpr Dtype::Kind value = Dtype::I64; };
template <> struct DtypeOf<int32_t> { static constexpr Dtype::Kind value = Dtype::I32; };
template <> struct DtypeOf<uint64_t> { static constexpr Dtype::Kind value = Dtype::U64; };
template <> struct DtypeOf<bool> { static constexpr Dtype::Kind value = Dtype::Bool; };
template <> struct DtypeOf<int16_t> { static constexpr Dtype::Kind value = Dtype::I16; };
template <> struct DtypeOf<int8_t> { static constexpr Dtype::Kind value = Dtype::I8; };
template <> struct DtypeOf<uint32_t> { static constexpr Dtype::Kind value = Dtype::U32; };
template <> struct DtypeOf<uint16_t> { static constexpr Dtype::Kind value = Dtype::U16; };
template <> struct DtypeOf<uint8_t> { static constexpr Dtype::Kind value = Dtype::U8; };

// An n-dimensional array of one dtype. The fields are public so that a value can be moved
// apart cheaply; `create` (and `check_bytes` for an array assembled by hand) keeps the
// invariant data.size() == product(shape) * dtype.size().
struct TypedArray {
  std::vector<size_t> shape;  // outermost first; empty means a single element
  std::vector<uint8_t> data;  // little-endian, row-major
  Dtype dtype;

  // Takes ownership of shape and data; returns the array only when the bytes fit the shape.
  static TextResult<TypedArray> create(Dtype dtype, std::vector<size_t> shape, std::vector<uint8_t> data);

  // Builds an array of T's dtype from element values, writing them little-endian.
  template <typename T>
  static TextResult<TypedArray> from_slice(std::span<const T> values, std::vector<size_t> shape);
  template <typename T>
  static TextResult<TypedArray> from_slice(const std::vector<T>& values, std::vector<size_t> shape) {
    static_assert(!std::is_same_v<T, bool>, "std::vector<bool> is packed: pass a std::span<const bool>");
    return from_slice(std::span<const T>(values.data(), values.size()), std::move(shape));
  }

  // Nothing when data length matches shape and dtype, else the mismatch message.
  static TextStatus check_bytes(const TypedArray& a);
  TextStatus check_bytes() const { return check_bytes(*this); }

  // The sub-array at index i of the first dimension.
  TextResult<TypedArray> step(size_t i) const;

  // The elements as 64-bit floats; only for F64 arrays.
  TextResult<std::vector<double>> to_f64_vec() const;

  // Number of elements (product of the shape; 1 for an empty shape). Only meaningful for
  // an array that passed the check, whose count therefore cannot overflow.
  size_t len() const;

  bool operator==(const TypedArray&) const = default;
};

std::ostream& operator<<(std::ostream& os, const TypedArray& a);

namespace detail {

// Little-endian load and store of one element, whatever the host's byte order.
template <typename T>
inline void store_le(uint8_t* out, T v) {
  if constexpr (std::is_same_v<T, bool>) {
    *out = v ? 1 : 0;
  } else {
    std::memcpy(out, &v, sizeof(T));
    if constexpr (std::endian::native == std::endian::big && sizeof(T) > 1) {
      for (size_t i = 0; i < sizeof(T) / 2; ++i) std::swap(out[i], out[sizeof(T) - 1 - i]);
    }
  }
}

template <typename T>
inline T load_le(const uint8_t* in) {
  if constexpr (std::is_same_v<T, bool>) {
    return *in != 0;
  } else {
    uint8_t tmp[sizeof(T)];
    std::memcpy(tmp, in, sizeof(T));
    if constexpr (std::endian::native == std::endian::big && sizeof(T) > 1) {
      for (size_t i = 0; i < sizeof(T) / 2; ++i) std::swap(tmp[i], tmp[sizeof(T) - 1 - i]);
    }
    T v;
    std::memcpy(&v, tmp, sizeof(T));
    return v;
  }
}

}  // namespace detail

template <typename T>
TextResult<TypedArray> TypedArray::from_slice(std::span<const T> values, std::vector<size_t> shape) {
  auto n = element_count(shape);
  if (!n.ok()) return unexpected(std::move(n).error());
  if (*n != values.size()) {
    return unexpected("TypedArray::from_slice: " + std::to_string(values.size()) + " values does not match shape " +
                      shape_text(shape) + " (" + std::to_string(*n) + " expected)");
  }
  constexpr size_t width = std::is_same_v<T, bool> ? 1 : sizeof(T);
  std::vector<uint8_t> bytes(values.size() * width);
  for (size_t i = 0; i < values.size(); ++i) detail::store_le<T>(bytes.data() + i * width, values[i]);
  return create(Dtype(DtypeOf<T>::value), std::move(shape), std::move(bytes));
}

}  // namespace vellumar

template <>
struct std::hash<vellumar::Dtype> {
  size_t operator()(vellumar::Dtype d) const noexcept { return std::hash<int>()(d.code()); }
};
