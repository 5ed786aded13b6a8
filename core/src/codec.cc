/*
 * Converts between decoded per-timestep values (tuples, linear and quadratic functions, piecewise
 * curves) and an F64 TypedArray whose last dimension holds one fixed-width row per timestep.
 * Encoding flattens the values into Rows through build_rows. It then checks that the row count
 * equals the product of the leading dims and appends the row width as the last dim. Ragged kinds
 * are padded with zeros to their widest row, with the row's point count in its first slot.
 * Decoding first validates the array against its ElementType, then slices the F64 values back into
 * rows of the same layouts.
 */
#include "vellumar/codec.h"

#include <algorithm>
#include <string>

#include "vellumar/allocation.h"

namespace vellumar::codec {

namespace {

// Rows of one width, appended in step order.
struct Rows {
  // Number of rows, one per decoded timestep.
  size_t steps = 0;
  // Values per row, the same for every row. It becomes the array's last dimension.
  size_t width = 0;
  // Row-major values: row i occupies flat[i * width] to flat[i * width + width - 1].
  std::vector<double> flat;
};

// Sizes every row of a ragged kind takes, checked so that a huge width times many steps reports
// an overflow instead of wrapping around to a small allocation.
TextStatus reserve_rows(Rows& rows) {
  VELLUMAR_ASSIGN_OR_RETURN(size_t total, element_count({rows.steps, rows.width}));
  // Padding every row to the longest can ask for far more than the values hold.
  rows.flat.assign(checked_buffer_bytes({total, sizeof(double)}) / sizeof(double), 0.0);
  return {};
}

// Layouts: Linear rows are (proportional, constant), Quadratic (quadratic, proportional,
// constant), PiecewiseLinear (count, x0, y0, x1, y1, ...) and PiecewiseStep (count, x..., y...),
// with unused tail slots left at 0.
TextResult<Rows> build_rows(const DecodedValues& values) {
  Rows rows;
  switch (values.kind()) {
    case DecodedValues::Kind::Raw:
      return unexpected(std::string("DecodedValues::Raw carries no values to encode: build the TypedArray directly"));

    case DecodedValues::Kind::Tuples: {
      const auto& tuples = *values.as_tuples();
      // An empty list, or an empty first row, gives no arity to take the width from. encode_as
      // accepts the empty list when a tuple arity is declared.
      if (tuples.empty() || tuples.front().empty()) {
        return unexpected(std::string(
            "an empty tuple carries no arity, and tuple(0,\xe2\x80\xa6) is not a valid element type: use encode_as "
            "to declare the arity, or build the TypedArray directly"));
      }
      rows.width = tuples.front().size();
      rows.steps = tuples.size();
      // Every row is checked before any value is copied, so a ragged input builds nothing.
      for (size_t i = 0; i < tuples.size(); ++i) {
        if (tuples[i].size() != rows.width) {
          return unexpected("tuple rows must all have the same arity: row " + std::to_string(i) + " has " +
                            std::to_string(tuples[i].size()) + " values, expected " + std::to_string(rows.width));
        }
      }
      // Each row was checked to hold width values, so this product equals the number of values
      // already held.
      rows.flat.reserve(rows.steps * rows.width);
      for (const auto& t : tuples) rows.flat.insert(rows.flat.end(), t.begin(), t.end());
      return rows;
    }

    case DecodedValues::Kind::Linear: {
      const auto& fs = *values.as_linear();
      rows.width = 2;
      rows.steps = fs.size();
      // Two values per step fill every row, so Linear needs no padding or size check.
      for (const auto& f : fs) rows.flat.insert(rows.flat.end(), {f.proportional, f.constant});
      return rows;
    }

    case DecodedValues::Kind::Quadratic: {
      const auto& fs = *values.as_quadratic();
      rows.width = 3;
      rows.steps = fs.size();
      for (const auto& f : fs) rows.flat.insert(rows.flat.end(), {f.quadratic, f.proportional, f.constant});
      return rows;
    }

    case DecodedValues::Kind::PiecewiseLinear: {
      const auto& curves = *values.as_piecewise_linear();
      size_t max_points = 0;
      for (const auto& c : curves) max_points = std::max(max_points, c.size());
      // Example: curves of 2 and 3 points give width 1 + 2*3 = 7, and the 2-point row is [2, x0,
      // y0, x1, y1, 0, 0]. With no curves, or only empty ones, the width is 1.
      rows.width = 1 + 2 * max_points;
      rows.steps = curves.size();
      VELLUMAR_RETURN_IF_ERROR(reserve_rows(rows));
      for (size_t i = 0; i < curves.size(); ++i) {
        double* row = rows.flat.data() + i * rows.width;
        // The point count is stored as a double in slot 0, which decode reads back to know how
        // many pairs are real.
        row[0] = static_cast<double>(curves[i].size());
        for (size_t k = 0; k < curves[i].size(); ++k) {
          row[1 + 2 * k] = curves[i][k].x;
          row[2 + 2 * k] = curves[i][k].y;
        }
      }
      return rows;
    }

    case DecodedValues::Kind::PiecewiseStep: {
      const auto& fns = *values.as_piecewise_step();
      size_t max_n = 0;
      for (size_t i = 0; i < fns.size(); ++i) {
        const size_t n = fns[i].x.size();
        // A step function with n x-coords has n - 1 intervals and so n - 1 y-values. With no
        // x-coords it needs none.
        const size_t needed = n == 0 ? 0 : n - 1;
        if (fns[i].y.size() != needed) {
          return unexpected("piecewise_step row " + std::to_string(i) + " has " + std::to_string(n) +
                            " x-coords, so it needs " + std::to_string(needed) + " y-values, but has " +
                            std::to_string(fns[i].y.size()));
        }
        max_n = std::max(max_n, n);
      }
      // Example: rows with 3 and 2 x-coords give width 6, so the rows are [3, x0, x1, x2, y0, y1]
      // and [2, x0, x1, y0, 0, 0]. With no x-coords anywhere the width is 1, room for the zero
      // count.
      rows.width = max_n == 0 ? 1 : 2 * max_n;
      rows.steps = fns.size();
      VELLUMAR_RETURN_IF_ERROR(reserve_rows(rows));
      for (size_t i = 0; i < fns.size(); ++i) {
        double* row = rows.flat.data() + i * rows.width;
        const auto& f = fns[i];
        row[0] = static_cast<double>(f.x.size());
        std::copy(f.x.begin(), f.x.end(), row + 1);
        // The y-values start right after this row's own x-coords, not at a fixed column, so
        // padding comes only at the row's end.
        std::copy(f.y.begin(), f.y.end(), row + 1 + f.x.size());
      }
      return rows;
    }
  }
  // Reached only for a kind value outside the enumeration.
  return unexpected(std::string("unknown DecodedValues kind"));
}

TextResult<TypedArray> encode_text(const DecodedValues& values, std::span<const size_t> lead) {
  VELLUMAR_ASSIGN_OR_RETURN(Rows rows, build_rows(values));
  std::vector<size_t> lead_dims(lead.begin(), lead.end());
  VELLUMAR_ASSIGN_OR_RETURN(size_t expected_steps, element_count(lead_dims));
  // Example: lead dims {4, 6} expect 24 rows, so 20 decoded timesteps are refused.
  if (rows.steps != expected_steps) {
    return unexpected(std::to_string(rows.steps) + " decoded timesteps do not fill leading dims " +
                      shape_text(lead_dims) + " (" + std::to_string(expected_steps) + " expected)");
  }
  std::vector<size_t> shape = std::move(lead_dims);
  shape.push_back(rows.width);
  // The shape is the leading dims followed by the row width, e.g. {4, 6, 7} for 24
  // piecewise-linear rows of width 7.
  return TypedArray::from_slice(rows.flat, std::move(shape));
}

}  // namespace

Result<TypedArray> encode(const DecodedValues& values, std::span<const size_t> lead) {
  // Carries encode_text's message through as_invalid, so callers get a Result rather than bare
  // text.
  return as_invalid(encode_text(values, lead));
}

Result<TypedArray> encode_as(const DecodedValues& values, std::span<const size_t> lead, const ElementType& declared) {
  TypedArray array;
  const auto* tuples = values.as_tuples();
  // An empty tuple list has no arity of its own, so the declared tuple count supplies the width.
  // It is accepted only when the leading dims hold zero steps, e.g. lead {0, 5}.
  if (tuples != nullptr && tuples->empty() && declared.kind() == ElementType::Kind::Tuple) {
    std::vector<size_t> shape(lead.begin(), lead.end());
    VELLUMAR_ASSIGN_OR_RETURN(size_t product, as_invalid(element_count(shape)));
    if (product != 0) {
      return TimeSeriesError::invalid_parameter("0 decoded timesteps do not fill leading dims " + shape_text(shape) +
                                                " (" + std::to_string(product) + " expected)");
    }
    shape.push_back(declared.tuple_count());
    // Builds an empty F64 array of shape lead plus tuple_count, with no values.
    VELLUMAR_ASSIGN_OR_RETURN(array, as_invalid(TypedArray::create(Dtype::F64, std::move(shape), {})));
  } else {
    VELLUMAR_ASSIGN_OR_RETURN(array, encode(values, lead));
  }
  // Both paths end in the declared type's check, so an encoded width that differs from the
  // declared one is refused here.
  VELLUMAR_RETURN_IF_ERROR(declared.validate_array(array, lead.size()));
  return array;
}

// Non-F64 arrays and Scalar types come back as Raw, leaving the caller to read the TypedArray
// itself.
Result<DecodedValues> decode(const TypedArray& array, const ElementType& et, size_t lead) {
  VELLUMAR_RETURN_IF_ERROR(et.validate_array(array, lead));
  if (array.dtype != Dtype::F64 || et.kind() == ElementType::Kind::Scalar) return DecodedValues::raw();

  size_t width = 0;
  switch (et.kind()) {
    case ElementType::Kind::Tuple: width = et.tuple_count(); break;
    case ElementType::Kind::Linear: width = 2; break;
    case ElementType::Kind::Quadratic: width = 3; break;
    default: width = array.shape[lead]; break;  // piecewise: validate_array ensured one element dim
  }
  // A declared zero-width tuple, or a zero-length element dim, would make the division below
  // divide by zero.
  if (width == 0) {
    return TimeSeriesError::invalid_parameter("element_type " + et.to_string() +
                                              " has no values per timestep, so there is nothing to decode");
  }
  VELLUMAR_ASSIGN_OR_RETURN(std::vector<double> floats, as_invalid(array.to_f64_vec()));
  // validate_array has already checked the shape against the type, so the division is taken as
  // exact.
  const size_t steps = floats.size() / width;
  auto row = [&](size_t i) { return floats.data() + i * width; };

  switch (et.kind()) {
    case ElementType::Kind::Tuple: {
      std::vector<std::vector<double>> out(steps);
      for (size_t i = 0; i < steps; ++i) out[i].assign(row(i), row(i) + width);
      return DecodedValues::tuples(std::move(out));
    }
    case ElementType::Kind::Linear: {
      std::vector<LinearFunction> out(steps);
      for (size_t i = 0; i < steps; ++i) out[i] = {row(i)[0], row(i)[1]};
      return DecodedValues::linear(std::move(out));
    }
    case ElementType::Kind::Quadratic: {
      std::vector<QuadraticFunction> out(steps);
      for (size_t i = 0; i < steps; ++i) out[i] = {row(i)[0], row(i)[1], row(i)[2]};
      return DecodedValues::quadratic(std::move(out));
    }
    case ElementType::Kind::PiecewiseLinear: {
      std::vector<std::vector<XyPoint>> out(steps);
      for (size_t i = 0; i < steps; ++i) {
        const double* r = row(i);
        // validate_array proved 1 + 2p <= width, so p is a small whole number here.
        const size_t p = static_cast<size_t>(r[0]);
        out[i].reserve(p);
        for (size_t k = 0; k < p; ++k) out[i].push_back({r[1 + 2 * k], r[2 + 2 * k]});
      }
      return DecodedValues::piecewise_linear(std::move(out));
    }
    case ElementType::Kind::PiecewiseStep: {
      std::vector<StepFunction> out(steps);
      for (size_t i = 0; i < steps; ++i) {
        const double* r = row(i);
        const size_t p = static_cast<size_t>(r[0]);  // 2p <= width (or p = 0), see validate_array
        // A zero-count row stays an empty StepFunction, with no x- or y-values.
        if (p == 0) continue;
        out[i].x.assign(r + 1, r + 1 + p);
        // The y-values sit right after the p x-coords and number p - 1, ending before r + 2p.
        out[i].y.assign(r + 1 + p, r + 2 * p);
      }
      return DecodedValues::piecewise_step(std::move(out));
    }
    case ElementType::Kind::Scalar:
      break;
  }
  // Reached only for Scalar, which already returned Raw above, or for a kind outside the
  // enumeration.
  return DecodedValues::raw();
}

}  // namespace vellumar::codec
