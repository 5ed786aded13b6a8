/*
 * Parses, names and validates element types: a scalar dtype, a fixed-count tuple of one dtype,
 * linear or quadratic functions, and two piecewise layouts. parse turns text into an ElementType,
 * and from_str adds an error that lists the accepted forms. to_string writes the same names back,
 * with tuples written without spaces. validate_array checks an array's dtype, then the element
 * dims that follow its `lead` leading dims through validate_element_dims. For piecewise types it
 * then reads each row's leading count as a little-endian double and checks that it fits the row
 * width.
 */
#include "vellumar/types/element_type.h"

#include <charconv>
#include <cmath>
#include <limits>

namespace vellumar {

namespace {

constexpr std::string_view kTuplePrefix = "tuple(";

// Copies into a vector so that shape_text can be reused for spans.
std::string dims_text(std::span<const size_t> dims) { return shape_text(std::vector<size_t>(dims.begin(), dims.end())); }

// A whole, non-negative float as its exact integer digits.
std::string whole_text(double p) {
  char buf[400];
  // Fixed format with precision 0 writes every integer digit; the largest double has 309, well
  // within the buffer.
  auto r = std::to_chars(buf, buf + sizeof(buf), p, std::chars_format::fixed, 0);
  return std::string(buf, r.ptr);
}

}  // namespace

std::optional<ElementType> ElementType::parse(std::string_view text) {
  // Dtype names are tried first, then the fixed keywords, then the tuple form.
  if (auto d = Dtype::parse(text)) return scalar(*d);
  if (text == "linear_function") return linear();
  if (text == "quadratic_function") return quadratic();
  if (text == "piecewise_linear") return piecewise_linear();
  if (text == "piecewise_step") return piecewise_step();
  // Guarantees the prefix and a closing parenthesis, so the inside length below cannot underflow.
  if (text.size() <= kTuplePrefix.size() || !text.starts_with(kTuplePrefix) || !text.ends_with(")")) {
    return std::nullopt;
  }
  const std::string_view inside = text.substr(kTuplePrefix.size(), text.size() - kTuplePrefix.size() - 1);
  // Splits at the first comma: "tuple( 3 , f32 )" gives count 3 and f32. Any later comma stays in
  // the dtype text and fails to parse.
  const size_t comma = inside.find(',');
  if (comma == std::string_view::npos) return std::nullopt;
  const auto count = parse_decimal(trim_white_space(inside.substr(0, comma)));
  // A tuple needs at least one element.
  if (!count || *count == 0) return std::nullopt;
  const auto dtype = Dtype::parse(trim_white_space(inside.substr(comma + 1)));
  if (!dtype) return std::nullopt;
  return tuple(*count, *dtype);
}

Result<ElementType> ElementType::from_str(std::string_view text) {
  if (auto et = parse(text)) return *et;
  std::string names;
  // Lists the names in Dtype::all order, joined with "/".
  for (Dtype d : Dtype::all()) {
    if (!names.empty()) names += "/";
    names += d.name();
  }
  return TimeSeriesError::invalid_parameter("unknown element_type " + quoted_text(text) + "; expected a dtype (" +
                                            names +
                                            "), tuple(N,dtype), linear_function, quadratic_function, "
                                            "piecewise_linear, or piecewise_step");
}

std::string ElementType::to_string() const {
  switch (kind_) {
    case Kind::Scalar: return dtype_.name();
    case Kind::Tuple: return "tuple(" + std::to_string(count_) + "," + dtype_.name() + ")";
    case Kind::Linear: return "linear_function";
    case Kind::Quadratic: return "quadratic_function";
    case Kind::PiecewiseLinear: return "piecewise_linear";
    case Kind::PiecewiseStep: return "piecewise_step";
  }
  return {};
}

std::ostream& operator<<(std::ostream& os, const ElementType& et) { return os << et.to_string(); }

std::optional<std::vector<size_t>> ElementType::fixed_element_dims() const {
  switch (kind_) {
    // A tuple's single dim is its count; linear and quadratic rows hold 2 and 3 values. Scalar and
    // piecewise kinds have no fixed dims.
    case Kind::Tuple: return std::vector<size_t>{count_};
    case Kind::Linear: return std::vector<size_t>{2};
    case Kind::Quadratic: return std::vector<size_t>{3};
    default: return std::nullopt;
  }
}

Status ElementType::validate_element_dims(std::span<const size_t> dims) const {
  if (auto fixed = fixed_element_dims()) {
    // The four-iterator std::equal also compares lengths, so linear with dims [2, 1] fails.
    if (!std::equal(dims.begin(), dims.end(), fixed->begin(), fixed->end())) {
      return TimeSeriesError::invalid_parameter("element_type " + to_string() + " requires per-step element dims " +
                                                shape_text(*fixed) + ", got " + dims_text(dims));
    }
    return {};
  }
  // Scalars accept any element dims.
  if (!is_piecewise()) return {};
  if (dims.size() != 1) {
    return TimeSeriesError::invalid_parameter("element_type " + to_string() +
                                              " requires exactly one per-step element dim (the row width), got " +
                                              dims_text(dims));
  }
  const size_t w = dims[0];
  if (w < 1) {
    return TimeSeriesError::invalid_parameter("element_type " + to_string() +
                                              " requires a row width of at least 1 (the leading count), got " +
                                              std::to_string(w));
  }
  // Piecewise linear rows hold 1 + 2 * points values, so the width must be odd; width 5 holds up
  // to 2 points.
  if (kind_ == Kind::PiecewiseLinear && w % 2 == 0) {
    return TimeSeriesError::invalid_parameter("element_type " + to_string() + " cannot have row width " +
                                              std::to_string(w) +
                                              ": a row holds 1 + 2*points values, so the width is odd");
  }
  // Piecewise step widths must be 1 or even.
  if (kind_ == Kind::PiecewiseStep && w != 1 && w % 2 != 0) {
    return TimeSeriesError::invalid_parameter("element_type " + to_string() + " cannot have row width " +
                                              std::to_string(w) +
                                              ": a row holds 2*points values, or 1 when every timestep is empty");
  }
  return {};
}

Status ElementType::validate_array(const TypedArray& array, size_t lead) const {
  if (array.dtype != dtype_) {
    return TimeSeriesError::invalid_parameter("element_type " + to_string() + " stores " + dtype_.name() +
                                              " values, but the array's dtype is " + array.dtype.name());
  }
  // The array must have at least the `lead` leading dims before the element dims can be taken.
  if (array.shape.size() < lead) {
    return TimeSeriesError::invalid_parameter("shape " + shape_text(array.shape) + " has fewer than the " +
                                              std::to_string(lead) +
                                              " leading dims its time-series type requires");
  }
  const std::span<const size_t> element_dims(array.shape.data() + lead, array.shape.size() - lead);
  VELLUMAR_RETURN_IF_ERROR(validate_element_dims(element_dims));
  if (!is_piecewise()) return {};

  // Safe to index: validate_element_dims has just required exactly one element dim for piecewise
  // types.
  const size_t w = element_dims[0];
  // An array with no steps may declare a width whose byte size overflows; it has no rows.
  const size_t row_bytes = w > std::numeric_limits<size_t>::max() / 8 ? 0 : w * 8;
  const size_t rows = row_bytes == 0 ? 0 : array.data.size() / row_bytes;
  // Leading counts at or above 2^63 make 2p overflow 64 bits; they can never fit a real row.
  constexpr double kTwoPow63 = 9223372036854775808.0;
  for (size_t r = 0; r < rows; ++r) {
    const double p = detail::load_le<double>(array.data.data() + r * row_bytes);
    // Rejects NaN, infinities, negatives and fractions such as 2.5.
    if (!std::isfinite(p) || p < 0 || std::trunc(p) != p) {
      return TimeSeriesError::invalid_parameter("element_type " + to_string() + ": row " + std::to_string(r) +
                                                " leading count is " + float_text(p) +
                                                ", which is not a non-negative whole number");
    }
    std::string need_text;
    bool too_many = false;
    // Counts this large skip the integer conversion and are reported as too many.
    if (p >= kTwoPow63) {
      need_text = "more than the largest size this platform can hold (" +
                  std::to_string(std::numeric_limits<size_t>::max()) + ")";
      too_many = true;
    } else {
      const uint64_t points = static_cast<uint64_t>(p);
      uint64_t need = 0;
      if (kind_ == Kind::PiecewiseLinear) {
        // For example, 2 points need 5 slots for piecewise linear; a step row with 0 points needs
        // 1 slot, and with 3 points needs 6.
        need = 1 + 2 * points;
      } else {
        need = points == 0 ? 1 : 2 * points;
      }
      need_text = std::to_string(need);
      too_many = need > w;
    }
    if (too_many) {
      return TimeSeriesError::invalid_parameter("element_type " + to_string() + ": row " + std::to_string(r) +
                                                " declares " + whole_text(p) + " points, which needs " + need_text +
                                                " slots but the row width is " + std::to_string(w));
    }
  }
  return {};
}

}  // namespace vellumar
