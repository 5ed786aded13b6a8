// ElementType: what one time step of a series holds — a scalar of one dtype, a fixed-size tuple,
// or one of four kinds of function data packed into rows of f64. It ties an array's dtype and
// per-step element dims together and is stored in the catalogue as its canonical text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "vellumar/error.h"
#include "vellumar/text.h"
#include "vellumar/types/array.h"

namespace vellumar {

class ElementType {
 public:
  // Kinds in their fixed order.
  enum class Kind : uint8_t { Scalar = 0, Tuple, Linear, Quadratic, PiecewiseLinear, PiecewiseStep };

  // The default element type, a scalar f64.
  ElementType() = default;

  static ElementType scalar(Dtype dtype) { return ElementType(Kind::Scalar, 0, dtype); }
  // A tuple of `count` values. Parsed tuples always have a count of at least 1; a count of 0
  // describes steps with no values, which `validate_array` and decoding refuse.
  static ElementType tuple(size_t count, Dtype dtype) { return ElementType(Kind::Tuple, count, dtype); }
  static ElementType linear() { return ElementType(Kind::Linear, 0, Dtype::F64); }
  static ElementType quadratic() { return ElementType(Kind::Quadratic, 0, Dtype::F64); }
  static ElementType piecewise_linear() { return ElementType(Kind::PiecewiseLinear, 0, Dtype::F64); }
  static ElementType piecewise_step() { return ElementType(Kind::PiecewiseStep, 0, Dtype::F64); }

  Kind kind() const { return kind_; }
  bool is_piecewise() const { return kind_ == Kind::PiecewiseLinear || kind_ == Kind::PiecewiseStep; }
  // The dtype of the stored bytes: the payload dtype of scalars and tuples, f64 otherwise.
  Dtype stored_dtype() const { return dtype_; }
  // The tuple's count N (0 for other kinds).
  size_t tuple_count() const { return kind_ == Kind::Tuple ? count_ : 0; }

  // Exact parse of the canonical texts (tuples also with blanks around N and the dtype);
  // nothing for anything else.
  static std::optional<ElementType> parse(std::string_view text);
  // `parse`, with InvalidParameter naming the text and the accepted forms.
  static Result<ElementType> from_str(std::string_view text);

  // The canonical text: "f64", "tuple(3,f32)", "linear_function", ...
  std::string to_string() const;

  // The per-step element dims a kind fixes: [N] for tuples, [2] linear, [3] quadratic.
  std::optional<std::vector<size_t>> fixed_element_dims() const;

  // Checks the dims after an array's leading dims against the kind.
  Status validate_element_dims(std::span<const size_t> dims) const;

  // Checks dtype, leading dims, element dims and (piecewise kinds) every row's leading count.
  Status validate_array(const TypedArray& array, size_t lead) const;

  bool operator==(const ElementType&) const = default;

 private:
  ElementType(Kind k, size_t count, Dtype dtype) : kind_(k), count_(count), dtype_(dtype) {}

  Kind kind_ = Kind::Scalar;
  size_t count_ = 0;
  Dtype dtype_ = Dtype::F64;
};

// Writes the canonical text.
std::ostream& operator<<(std::ostream& os, const ElementType& et);

}  // namespace vellumar

template <>
struct std::hash<vellumar::ElementType> {
  size_t operator()(const vellumar::ElementType& et) const noexcept {
    return (static_cast<size_t>(et.kind()) * 31 + et.tuple_count()) * 31 + static_cast<size_t>(et.stored_dtype().code());
  }
};
