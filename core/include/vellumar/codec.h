// The element-value codec: converts per-step composite values (tuples, linear and quadratic
// cost functions, piecewise-linear curves, step functions) to and from rows of f64, the form in
// which such series are stored. The row layouts are part of the on-disk contract.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <variant>
#include <vector>

#include "vellumar/error.h"
#include "vellumar/types/array.h"
#include "vellumar/types/element_type.h"

namespace vellumar {

struct LinearFunction {
  double proportional = 0.0;
  double constant = 0.0;
  bool operator==(const LinearFunction&) const = default;
};

struct QuadraticFunction {
  double quadratic = 0.0;
  double proportional = 0.0;
  double constant = 0.0;
  bool operator==(const QuadraticFunction&) const = default;
};

struct XyPoint {
  double x = 0.0;
  double y = 0.0;
  bool operator==(const XyPoint&) const = default;
};

// A step function: n breakpoints `x` and n - 1 levels `y` (none for the empty function).
struct StepFunction {
  std::vector<double> x;
  std::vector<double> y;
  bool operator==(const StepFunction&) const = default;
};

// The per-step values of a whole series, one entry per step in the array's row order.
struct DecodedValues {
  enum class Kind : uint8_t { Raw = 0, Tuples, Linear, Quadratic, PiecewiseLinear, PiecewiseStep };

  // Alternatives in Kind order; Raw (scalar element types, non-f64 arrays) carries nothing.
  using Value = std::variant<std::monostate, std::vector<std::vector<double>>, std::vector<LinearFunction>,
                             std::vector<QuadraticFunction>, std::vector<std::vector<XyPoint>>,
                             std::vector<StepFunction>>;
  Value value;

  static DecodedValues raw() { return {}; }
  static DecodedValues tuples(std::vector<std::vector<double>> v) { return {Value(std::in_place_index<1>, std::move(v))}; }
  static DecodedValues linear(std::vector<LinearFunction> v) { return {Value(std::in_place_index<2>, std::move(v))}; }
  static DecodedValues quadratic(std::vector<QuadraticFunction> v) {
    return {Value(std::in_place_index<3>, std::move(v))};
  }
  static DecodedValues piecewise_linear(std::vector<std::vector<XyPoint>> v) {
    return {Value(std::in_place_index<4>, std::move(v))};
  }
  static DecodedValues piecewise_step(std::vector<StepFunction> v) {
    return {Value(std::in_place_index<5>, std::move(v))};
  }

  Kind kind() const { return static_cast<Kind>(value.index()); }

  // The payload of one kind, or null when the value is of another kind.
  const std::vector<std::vector<double>>* as_tuples() const { return std::get_if<1>(&value); }
  const std::vector<LinearFunction>* as_linear() const { return std::get_if<2>(&value); }
  const std::vector<QuadraticFunction>* as_quadratic() const { return std::get_if<3>(&value); }
  const std::vector<std::vector<XyPoint>>* as_piecewise_linear() const { return std::get_if<4>(&value); }
  const std::vector<StepFunction>* as_piecewise_step() const { return std::get_if<5>(&value); }

  bool operator==(const DecodedValues&) const = default;
};

namespace codec {

// Packs the values into an f64 array of shape [lead..., row width]; InvalidParameter when the
// values carry nothing to encode, are ragged where they must not be, or do not fill `lead`.
Result<TypedArray> encode(const DecodedValues& values, std::span<const size_t> lead);

// `encode`, then checks the array against the declared element type. An empty list of tuples
// is accepted for an empty series, taking its arity from the declared type.
Result<TypedArray> encode_as(const DecodedValues& values, std::span<const size_t> lead, const ElementType& declared);

// Unpacks a stored array (after `ElementType::validate_array`) into its per-step values.
Result<DecodedValues> decode(const TypedArray& array, const ElementType& element_type, size_t lead);

}  // namespace codec
}  // namespace vellumar
