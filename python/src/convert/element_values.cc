/*
 * Converts between the Python per-timestep values of composite element types and DecodedValues,
 * and provides the encode and decode module functions. On the way in, the rows are first collected
 * into a vector of references, and py_to_decoded then runs a reader chosen by the element type's
 * kind over every row. On the way out, the decoded rows are rebuilt as lists and dicts of floats.
 * from_values_payload infers the kind from the first non-empty row through row_kind and
 * type_of_kind, converts the rows, and checks any declared element_type against the type the
 * converted values imply. Every failure returns an empty optional, a null reference or nullptr
 * with the Python error already set, so callers only pass it on.
 */
#include "convert/element_values.h"

#include "convert/arrays.h"
#include "frame/args.h"
#include "frame/exceptions.h"

namespace vellumar::py {
namespace {

// Appended to both scalar refusals, the one in row_kind and the one in from_values_payload.
constexpr const char kPlainNumbersHint[] =
    "A series of plain numbers is `data=` on the constructor, which needs no encoding.";

// Every item of an iterable, in order; false with the iteration's error set.
bool collect(PyObject* iterable, std::vector<PyRef>* out) {
  // If iteration cannot even start, the error from PyObject_GetIter is left set.
  PyRef it = PyRef::steal(PyObject_GetIter(iterable));
  if (!it) return false;
  while (PyRef item = PyRef::steal(PyIter_Next(it.get()))) out->push_back(std::move(item));
  // PyIter_Next returns null both at exhaustion and on error, so the error indicator tells the two
  // apart. Items gathered before a failure stay in `out`, but the call still reports failure.
  return !PyErr_Occurred();
}

// row[key] as a float; false with the lookup's or the conversion's error set.
bool item_f64(PyObject* row, const char* key, double* out) {
  PyRef value = PyRef::steal(PyMapping_GetItemString(row, key));
  // The float conversion runs only when the lookup succeeded, so just one of the two errors is
  // ever set.
  return value && extract_f64(value.get(), out);
}

// The list form of item_f64, used for a step function's "x" and "y".
bool item_f64_list(PyObject* row, const char* key, std::vector<double>* out) {
  PyRef value = PyRef::steal(PyMapping_GetItemString(row, key));
  return value && extract_f64_list(value.get(), out);
}

// Whether `row[key]` succeeds; any failure means "no" and is cleared.
bool answers(PyObject* row, const char* key) {
  // The error must be cleared because row_kind probes several keys on one row and goes on; a list
  // row asked for "x" raises here and simply answers no.
  PyRef value = PyRef::steal(PyMapping_GetItemString(row, key));
  if (!value) PyErr_Clear();
  return bool(value);
}

// A piecewise-linear row is an iterable of mappings, each with "x" and "y". An empty iterable
// gives no points. The first point that lacks a key or holds a non-float fails the whole row.
bool to_point_list(PyObject* row, std::vector<XyPoint>* out) {
  std::vector<PyRef> points;
  if (!collect(row, &points)) return false;
  for (const PyRef& p : points) {
    XyPoint xy;
    if (!item_f64(p.get(), "x", &xy.x) || !item_f64(p.get(), "y", &xy.y)) return false;
    out->push_back(xy);
  }
  return true;
}

// Rows are pre-sized with default-constructed T and filled in place. The first failing row returns
// nothing with the converter's error set, and `make` wraps the finished vector. An empty `values`
// hands `make` an empty vector.
template <typename T, typename F>
std::optional<DecodedValues> convert_rows(const std::vector<PyRef>& values, F convert_one,
                                          DecodedValues (*make)(std::vector<T>)) {
  std::vector<T> rows(values.size());
  for (size_t i = 0; i < values.size(); ++i) {
    if (!convert_one(values[i].get(), &rows[i])) return std::nullopt;
  }
  return make(std::move(rows));
}

// Builders of the produced Python forms.
PyRef float_list(const std::vector<double>& xs) {
  // Any failed allocation or append drops the partial list and returns an empty reference.
  PyRef list = PyRef::steal(PyList_New(0));
  if (!list) return {};
  for (double x : xs) {
    if (!list_append(list.get(), PyRef::steal(PyFloat_FromDouble(x)))) return {};
  }
  return list;
}

PyRef new_dict() { return PyRef::steal(PyDict_New()); }

// The keys match those py_to_decoded reads for a linear row, so a decoded value can be passed back
// to encoding as it is.
PyRef linear_dict(const LinearFunction& f) {
  PyRef d = new_dict();
  if (!d || !dict_set(d.get(), "proportional", PyRef::steal(PyFloat_FromDouble(f.proportional))) ||
      !dict_set(d.get(), "constant", PyRef::steal(PyFloat_FromDouble(f.constant))))
    return {};
  return d;
}

// Uses the same three keys that py_to_decoded reads for a quadratic row.
PyRef quadratic_dict(const QuadraticFunction& f) {
  PyRef d = new_dict();
  if (!d || !dict_set(d.get(), "quadratic", PyRef::steal(PyFloat_FromDouble(f.quadratic))) ||
      !dict_set(d.get(), "proportional", PyRef::steal(PyFloat_FromDouble(f.proportional))) ||
      !dict_set(d.get(), "constant", PyRef::steal(PyFloat_FromDouble(f.constant))))
    return {};
  return d;
}

// Each point becomes its own {"x", "y"} dict, which is the same form to_point_list accepts.
PyRef point_list(const std::vector<XyPoint>& points) {
  PyRef list = PyRef::steal(PyList_New(0));
  if (!list) return {};
  for (const XyPoint& p : points) {
    PyRef d = new_dict();
    if (!d || !dict_set(d.get(), "x", PyRef::steal(PyFloat_FromDouble(p.x))) ||
        !dict_set(d.get(), "y", PyRef::steal(PyFloat_FromDouble(p.y))) || !list_append(list.get(), std::move(d)))
      return {};
  }
  return list;
}

// A step function stays as two parallel float lists; their lengths are copied and not checked
// here.
PyRef step_dict(const StepFunction& f) {
  PyRef d = new_dict();
  if (!d || !dict_set(d.get(), "x", float_list(f.x)) || !dict_set(d.get(), "y", float_list(f.y))) return {};
  return d;
}

// The outer list for decoded rows; one failed entry abandons the whole list.
template <typename T, typename F>
PyRef list_of(const std::vector<T>& rows, F make) {
  PyRef list = PyRef::steal(PyList_New(0));
  if (!list) return {};
  for (const T& r : rows) {
    if (!list_append(list.get(), make(r))) return {};
  }
  return list;
}

// The kind a row decides in `from_values`, or nothing when the row is an empty iterable; the
// error is set when the row cannot be iterated (with the row message) or iterating it fails.
enum class RowKind { Quadratic, Linear, Step, PiecewiseLinear, Tuple, Empty };

// The probe order decides ties: a row answering both "quadratic" and "proportional" reads as
// quadratic, and a row answering "x" and "y" itself is a step function. Only then is the row
// iterated. Examples: {"x": [0, 1], "y": [5]} gives Step, [{"x": 0, "y": 1}] gives
// PiecewiseLinear, [1.0, 2.0] gives Tuple, and [] gives Empty.
std::optional<RowKind> row_kind(PyObject* row, size_t index) {
  if (answers(row, "quadratic")) return RowKind::Quadratic;
  if (answers(row, "proportional")) return RowKind::Linear;
  if (answers(row, "x") && answers(row, "y")) return RowKind::Step;
  PyRef it = PyRef::steal(PyObject_GetIter(row));
  if (!it) {
    // The iteration error is replaced by a message naming the row's index and type.
    PyErr_Clear();
    raise_invalid(
        "from_values takes per-timestep composite values (a cost curve, a linear function, a tuple), and row " +
        std::to_string(index) + " is " + type_name(row) + ". " + kPlainNumbersHint);
    return std::nullopt;
  }
  PyRef first = PyRef::steal(PyIter_Next(it.get()));
  if (!first) {
    // A failed iteration is told apart from an empty row by the error indicator.
    if (PyErr_Occurred()) return std::nullopt;
    return RowKind::Empty;
  }
  // Only the first element is inspected; it decides the kind for the whole row.
  if (answers(first.get(), "x") && answers(first.get(), "y")) return RowKind::PiecewiseLinear;
  return RowKind::Tuple;
}

// Empty maps to piecewise_linear so that every kind has a type. from_values_payload still replaces
// that type with a declared one, or refuses.
ElementType type_of_kind(RowKind k) {
  switch (k) {
    case RowKind::Quadratic: return ElementType::quadratic();
    case RowKind::Linear: return ElementType::linear();
    case RowKind::Step: return ElementType::piecewise_step();
    case RowKind::PiecewiseLinear:
    case RowKind::Empty: return ElementType::piecewise_linear();
    case RowKind::Tuple: break;
  }
  // py_to_decoded dispatches on the kind alone, so this zero arity does not restrict conversion.
  return ElementType::tuple(0, Dtype::F64);  // the arity is read from the converted rows
}

// The type the converted values imply: tuples take their arity from the first row.
ElementType type_of_values(const DecodedValues& v, const ElementType& kind_type) {
  // Rows [[1, 2], [3, 4]] imply tuple(2,f64). Only the first row's length counts, and no rows
  // imply an arity of 0.
  if (const auto* t = v.as_tuples()) return ElementType::tuple(t->empty() ? 0 : t->front().size(), Dtype::F64);
  return kind_type;
}

}  // namespace

// The engine's own error message is raised unchanged.
std::optional<ElementType> parse_element_type(const std::string& text) {
  Result<ElementType> et = ElementType::from_str(text);
  if (!et.ok()) {
    raise_invalid(et.error().message());
    return std::nullopt;
  }
  return *et;
}

std::optional<DecodedValues> py_to_decoded(const std::vector<PyRef>& values, const ElementType& type) {
  // Only the kind is used, so a tuple type of any count accepts rows of any length at this stage.
  switch (type.kind()) {
    case ElementType::Kind::Scalar:
      raise_invalid("a scalar element_type has no values to encode: pass the numpy array to add_time_series directly");
      return std::nullopt;
    case ElementType::Kind::Tuple:
      // Each row must convert as a sequence of floats.
      return convert_rows<std::vector<double>>(values, extract_f64_list, DecodedValues::tuples);
    case ElementType::Kind::Linear:
      return convert_rows<LinearFunction>(
          values,
          [](PyObject* row, LinearFunction* f) {
            // Stops at the first key that is missing or not a float; extra keys in the row are
            // ignored.
            return item_f64(row, "proportional", &f->proportional) && item_f64(row, "constant", &f->constant);
          },
          DecodedValues::linear);
    case ElementType::Kind::Quadratic:
      return convert_rows<QuadraticFunction>(
          values,
          [](PyObject* row, QuadraticFunction* f) {
            return item_f64(row, "quadratic", &f->quadratic) && item_f64(row, "proportional", &f->proportional) &&
                   item_f64(row, "constant", &f->constant);
          },
          DecodedValues::quadratic);
    case ElementType::Kind::PiecewiseLinear:
      return convert_rows<std::vector<XyPoint>>(values, to_point_list, DecodedValues::piecewise_linear);
    case ElementType::Kind::PiecewiseStep:
      return convert_rows<StepFunction>(
          values,
          [](PyObject* row, StepFunction* f) { return item_f64_list(row, "x", &f->x) && item_f64_list(row, "y", &f->y); },
          DecodedValues::piecewise_step);
  }
  return std::nullopt;
}

// A decoding failure is turned into the result of map_err instead of a list.
PyRef decoded_or_none(const TypedArray& array, const ElementType& type, size_t lead) {
  Result<DecodedValues> decoded = codec::decode(array, type, lead);
  if (!decoded.ok()) return PyRef::steal(map_err(decoded.error()));
  const DecodedValues& v = *decoded;
  switch (v.kind()) {
    // A Raw decoding gives None and no list.
    case DecodedValues::Kind::Raw: return none();
    case DecodedValues::Kind::Tuples: return list_of(*v.as_tuples(), float_list);
    case DecodedValues::Kind::Linear: return list_of(*v.as_linear(), linear_dict);
    case DecodedValues::Kind::Quadratic: return list_of(*v.as_quadratic(), quadratic_dict);
    case DecodedValues::Kind::PiecewiseLinear: return list_of(*v.as_piecewise_linear(), point_list);
    case DecodedValues::Kind::PiecewiseStep: return list_of(*v.as_piecewise_step(), step_dict);
  }
  return none();
}

// The declared type is parsed before `values` is iterated, so a bad element_type is reported
// before a bad iterable. The scalar refusal comes after collection.
std::optional<DecodedValues> from_values_payload(PyObject* values, const std::optional<std::string>& element_type) {
  std::optional<ElementType> given;
  if (element_type) {
    given = parse_element_type(*element_type);
    if (!given) return std::nullopt;
  }
  std::vector<PyRef> rows;
  if (!collect(values, &rows)) return std::nullopt;
  if (given && given->kind() == ElementType::Kind::Scalar) {
    raise_invalid(
        "from_values encodes composite per-timestep values (a cost curve, a linear function, a tuple), and "
        "element_type \"" + given->to_string() + "\" is a scalar. " + kPlainNumbersHint);
    return std::nullopt;
  }
  // With no rows there is nothing to infer from, so the declared type alone decides. A declared
  // tuple is still refused, because its arity cannot be written without rows.
  if (rows.empty()) {
    if (!given) {
      raise_invalid("cannot infer an element_type from an empty `values`: declare element_type= to say what the "
                    "series holds.");
      return std::nullopt;
    }
    if (given->kind() == ElementType::Kind::Tuple) {
      raise_invalid(
          "an empty tuple series cannot be built from values, because a tuple's arity lives in its rows and there "
          "are none. Encode it with encode_element_values([], \"tuple(" + std::to_string(given->tuple_count()) + "," +
          given->stored_dtype().name() + ")\") and pass the array to the constructor with the same element_type=.");
      return std::nullopt;
    }
    // Gives an empty DecodedValues of the declared kind; the scalar kind was already refused
    // above.
    return py_to_decoded(rows, *given);
  }
  RowKind kind = RowKind::Empty;
  // The loop stops at the first non-empty row. For [[], [{"x": 0, "y": 1}]], row 0 reads as Empty
  // and row 1 as PiecewiseLinear, which becomes the kind for every row.
  for (size_t i = 0; i < rows.size() && kind == RowKind::Empty; ++i) {
    std::optional<RowKind> k = row_kind(rows[i].get(), i);
    if (!k) return std::nullopt;
    kind = *k;
  }
  ElementType kind_type = type_of_kind(kind);
  // Every row was empty, so only a declared tuple or piecewise_linear can decide what the rows
  // are.
  if (kind == RowKind::Empty) {
    if (!given) {
      raise_invalid("cannot tell what these values are: every row is empty, which reads equally as a "
                    "`piecewise_linear` curve with no points or a tuple with no fields. Declare `element_type=` to say "
                    "which.");
      return std::nullopt;
    }
    if (given->kind() != ElementType::Kind::Tuple && given->kind() != ElementType::Kind::PiecewiseLinear) {
      const std::string g = given->to_string();
      raise_invalid("element_type \"" + g +
                    "\" disagrees with the values, whose rows are all empty sequences -- which read as "
                    "`piecewise_linear` curves with no points, not as \"" + g + "\".");
      return std::nullopt;
    }
    // The declared type replaces the placeholder from type_of_kind.
    kind_type = *given;
  }
  // Every row is converted by the inferred kind, including rows that are empty.
  std::optional<DecodedValues> decoded = py_to_decoded(rows, kind_type);
  if (!decoded) return std::nullopt;
  if (given) {
    const ElementType implied = type_of_values(*decoded, kind_type);
    // Tuples are compared as whole types, arity included; other kinds are compared by kind only.
    // For example, a declared "tuple(3,f64)" with rows [[1, 2], [3, 4]] implies tuple(2,f64), so
    // the call fails.
    const bool same = implied.kind() == ElementType::Kind::Tuple ? implied == *given : implied.kind() == given->kind();
    if (!same) {
      raise_invalid("element_type \"" + given->to_string() + "\" disagrees with the values, which are \"" +
                    implied.to_string() + "\". Drop the declaration -- from_values derives it.");
      return std::nullopt;
    }
  }
  return decoded;
}

// The lines before "--" form the text signature that CPython reads from a docstring.
const char kEncodeElementValuesDoc[] =
    "encode_element_values(values, element_type, leading_dims=None)\n--\n\n"
    "Encode per-timestep composite values into the float64 rows a series stores.\n\n"
    "values: an iterable with one value per timestep, in row-major order over the leading\n"
    "    dimensions.\n"
    "element_type: the element-type text, such as \"tuple(2,f64)\" or \"linear_function\".\n"
    "leading_dims: the leading dimensions as a sequence of non-negative integers; by default\n"
    "    the single dimension len(values).\n\n"
    "Returns a float64 numpy array of shape (*leading_dims, width).\n\n"
    "Per-timestep forms:\n"
    "    tuple(N,dtype): a sequence of N numbers\n"
    "    linear_function: {\"proportional\": p, \"constant\": c}\n"
    "    quadratic_function: {\"quadratic\": q, \"proportional\": p, \"constant\": c}\n"
    "    piecewise_linear: a list of points {\"x\": x, \"y\": y}\n"
    "    piecewise_step: {\"x\": [x0, ...], \"y\": [y0, ...]} with one y fewer than x\n"
    "A scalar element type has no per-timestep form: pass the numpy array itself.";

const char kDecodeElementValuesDoc[] =
    "decode_element_values(data, element_type, leading_dims=1)\n--\n\n"
    "Decode the float64 rows of a composite series into per-timestep values.\n\n"
    "data: the stored numpy array.\n"
    "element_type: the element-type text, such as \"tuple(2,f64)\" or \"piecewise_linear\".\n"
    "leading_dims: the number of leading axes: 1 for a static series, 2 for Deterministic,\n"
    "    3 for Probabilistic and Scenarios.\n\n"
    "Returns a list with one value per timestep in row-major order over the leading axes, or\n"
    "None for a scalar element type or an array that is not float64.\n\n"
    "Per-timestep forms:\n"
    "    tuple(N,dtype): a list of N floats\n"
    "    linear_function: {\"proportional\": p, \"constant\": c}\n"
    "    quadratic_function: {\"quadratic\": q, \"proportional\": p, \"constant\": c}\n"
    "    piecewise_linear: a list of points {\"x\": x, \"y\": y}\n"
    "    piecewise_step: {\"x\": [x0, ...], \"y\": [y0, ...]}";

// Binds the arguments, converts element_type and the optional leading_dims, collects and converts
// the rows, then hands them to codec::encode_as together with the leading dimensions.
PyObject* encode_element_values(PyObject*, PyObject* args, PyObject* kwargs) {
  static const char* const names[] = {"values", "element_type", "leading_dims", nullptr};
  PyObject* values = nullptr;
  PyObject* element_type_obj = nullptr;
  PyObject* leading_obj = nullptr;
  if (!bind_arguments(args, kwargs, "OO|O:encode_element_values", names, &values, &element_type_obj, &leading_obj))
    return nullptr;
  std::string element_type_text;
  std::optional<std::vector<size_t>> leading;
  if (!extract_arg("element_type", element_type_obj, extract_str, &element_type_text)) return nullptr;
  // An explicit None is treated the same as an absent leading_dims.
  if (leading_obj != nullptr && leading_obj != Py_None) {
    std::vector<size_t> dims;
    if (!extract_sequence<size_t>(leading_obj, extract_size, &dims)) {
      add_argument_note("leading_dims");
      return nullptr;
    }
    leading = std::move(dims);
  }
  std::optional<ElementType> type = parse_element_type(element_type_text);
  if (!type) return nullptr;
  std::vector<PyRef> rows;
  if (!collect(values, &rows)) return nullptr;
  std::optional<DecodedValues> decoded = py_to_decoded(rows, *type);
  if (!decoded) return nullptr;
  // By default there is one leading dimension, the row count: three rows give {3}. A given
  // leading_dims is passed on without being checked against the row count here.
  const std::vector<size_t> lead = leading ? *leading : std::vector<size_t>{rows.size()};
  VELLUMAR_PY_ASSIGN_OR_RAISE(TypedArray encoded, codec::encode_as(*decoded, lead, *type));
  return numpy_from_typed(encoded).release();
}

// Here leading_dims is a count of axes, not a list of sizes as in encode_element_values. The data
// array is converted before element_type is parsed, so a bad array is reported first.
PyObject* decode_element_values(PyObject*, PyObject* args, PyObject* kwargs) {
  static const char* const names[] = {"data", "element_type", "leading_dims", nullptr};
  PyObject* data = nullptr;
  PyObject* element_type_obj = nullptr;
  PyObject* leading_obj = nullptr;
  if (!bind_arguments(args, kwargs, "OO|O:decode_element_values", names, &data, &element_type_obj, &leading_obj))
    return nullptr;
  std::string element_type_text;
  size_t lead = 1;
  if (!extract_arg("element_type", element_type_obj, extract_str, &element_type_text)) return nullptr;
  // Only an absent argument keeps the default of 1; a None passed here goes to extract_size.
  if (leading_obj != nullptr && !extract_arg("leading_dims", leading_obj, extract_size, &lead)) return nullptr;
  std::optional<TypedArray> array = typed_array_from_numpy(data);
  if (!array) return nullptr;
  std::optional<ElementType> type = parse_element_type(element_type_text);
  if (!type) return nullptr;
  return decoded_or_none(*array, *type, lead).release();
}

}  // namespace vellumar::py
