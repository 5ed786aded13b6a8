/*
 * Describes the element types of typed arrays and checks that an array's raw bytes match its
 * shape. Dtype takes its text name, debug name and byte width from one table indexed by its code,
 * so the table must follow the code order. TypedArray holds a dtype, a shape and raw bytes, read
 * little-endian by to_f64_vec. create and step validate through check_bytes, which compares the
 * byte count with the product of the dims times the width and reports overflow as an error.
 */
#include "vellumar/types/array.h"

#include <limits>

namespace vellumar {

namespace {

struct DtypeInfo {
  const char* name;
  const char* debug;
  size_t size;
};

// Indexed by code.
constexpr DtypeInfo kDtypes[Dtype::kCount] = {
    {"f64", "F64", 8}, {"f32", "F32", 4}, {"i64", "I64", 8}, {"i32", "I32", 4},
    {"u64", "U64", 8}, {"bool", "Bool", 1}, {"i16", "I16", 2}, {"i8", "I8", 1},
    {"u32", "U32", 4}, {"u16", "U16", 2}, {"u8", "U8", 1},
};

}  // namespace

// Exact, case-sensitive match on the lower-case names: "f64" is accepted but the debug name "F64"
// is not.
std::optional<Dtype> Dtype::parse(std::string_view text) {
  for (int c = 0; c < kCount; ++c) {
    if (text == kDtypes[c].name) return Dtype(static_cast<Kind>(c));
  }
  return std::nullopt;
}

std::optional<Dtype> Dtype::from_code(int code) {
  // Rejects codes outside the table rather than indexing past it.
  if (code < 0 || code >= kCount) return std::nullopt;
  return Dtype(static_cast<Kind>(code));
}

const std::vector<Dtype>& Dtype::all() {
  // Built once on first use and returned by reference.
  static const std::vector<Dtype> all = {F64, F32, I64, I32, U64, Bool, I16, I8, U32, U16, U8};
  return all;
}

const char* Dtype::name() const { return kDtypes[code()].name; }
const char* Dtype::debug_name() const { return kDtypes[code()].debug; }
size_t Dtype::size() const { return kDtypes[code()].size; }

std::ostream& operator<<(std::ostream& os, Dtype d) { return os << d.debug_name(); }

std::string debug_dtypes(const std::vector<Dtype>& dtypes) {
  std::string out = "[";
  for (size_t i = 0; i < dtypes.size(); ++i) {
    if (i > 0) out += ", ";
    out += dtypes[i].debug_name();
  }
  out += "]";
  return out;
}

// An empty shape gives 1 and any zero dim gives 0; a product past size_t is an error rather than a
// wrapped count.
TextResult<size_t> element_count(const std::vector<size_t>& shape) {
  size_t n = 1;
  for (size_t d : shape) {
    if (__builtin_mul_overflow(n, d, &n)) {
      return unexpected("TypedArray: shape " + shape_text(shape) +
                        " has more elements than the largest size this platform can hold (" +
                        std::to_string(std::numeric_limits<size_t>::max()) + ")");
    }
  }
  return n;
}

// Shape [2, 3] of f32 gives 6 elements times 4 bytes, or 24.
TextResult<size_t> expected_bytes(const std::vector<size_t>& shape, Dtype dtype) {
  VELLUMAR_ASSIGN_OR_RETURN(size_t n, element_count(shape));
  size_t bytes = 0;
  if (__builtin_mul_overflow(n, dtype.size(), &bytes)) {
    return unexpected("TypedArray: shape " + shape_text(shape) + " of " + dtype.name() +
                      " needs more bytes than the largest size this platform can hold (" +
                      std::to_string(std::numeric_limits<size_t>::max()) + ")");
  }
  return bytes;
}

TextStatus TypedArray::check_bytes(const TypedArray& a) {
  VELLUMAR_ASSIGN_OR_RETURN(size_t expected, expected_bytes(a.shape, a.dtype));
  // The count must match exactly, so surplus bytes are rejected as well as missing ones.
  if (a.data.size() != expected) {
    return unexpected("TypedArray: " + std::to_string(a.data.size()) + " bytes does not match shape " +
                      shape_text(a.shape) + " dtype " + a.dtype.name() + " (" + std::to_string(expected) +
                      " expected)");
  }
  return {};
}

// Takes shape and data by value and moves them in, so the caller can hand over buffers without
// copying.
TextResult<TypedArray> TypedArray::create(Dtype dtype, std::vector<size_t> shape, std::vector<uint8_t> data) {
  TypedArray a;
  a.shape = std::move(shape);
  a.data = std::move(data);
  a.dtype = dtype;
  VELLUMAR_RETURN_IF_ERROR(check_bytes(a));
  return a;
}

// Returns the i-th slice along the first dim as a new array. For shape [4, 3] of f64, e is 24 and
// step 2 copies bytes 48 to 72 with shape [3]. An empty shape has no steps, so every index fails.
TextResult<TypedArray> TypedArray::step(size_t i) const {
  const size_t n = shape.empty() ? 0 : shape[0];
  if (i >= n) {
    return unexpected("step index " + std::to_string(i) + " is past the array's " + std::to_string(n) + " steps");
  }
  std::vector<size_t> rest(shape.begin() + 1, shape.end());
  VELLUMAR_ASSIGN_OR_RETURN(size_t e, expected_bytes(rest, dtype));
  // i < n and the whole array passed its check, so (i + 1) * e cannot overflow for a checked
  // array; guard anyway so that a hand-built array with short data cannot read out of bounds.
  size_t begin = 0, end = 0;
  if (__builtin_mul_overflow(i, e, &begin) || __builtin_add_overflow(begin, e, &end) || end > data.size()) {
    VELLUMAR_RETURN_IF_ERROR(check_bytes());
    return unexpected("step index " + std::to_string(i) + " is past the array's data");
  }
  std::vector<uint8_t> bytes(data.begin() + static_cast<std::ptrdiff_t>(begin),
                             data.begin() + static_cast<std::ptrdiff_t>(end));
  return create(dtype, std::move(rest), std::move(bytes));
}

TextResult<std::vector<double>> TypedArray::to_f64_vec() const {
  if (dtype != Dtype::F64) {
    return unexpected(std::string("expected f64, got ") + dtype.name());
  }
  // One double per 8 bytes; a remainder smaller than 8 bytes is not read.
  std::vector<double> out(data.size() / 8);
  for (size_t i = 0; i < out.size(); ++i) out[i] = detail::load_le<double>(data.data() + i * 8);
  return out;
}

size_t TypedArray::len() const {
  size_t n = 1;
  // The product of the dims, 1 for an empty shape.
  for (size_t d : shape) n *= d;
  return n;
}

std::ostream& operator<<(std::ostream& os, const TypedArray& a) {
  // Prints the byte count, not the values.
  return os << "TypedArray { shape: " << shape_text(a.shape) << ", dtype: " << a.dtype << ", " << a.data.size()
            << " bytes }";
}

}  // namespace vellumar
