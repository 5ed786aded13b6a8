/*
 * Serves the explicit-axis classes NonSequentialTimeSeries and PersistentTimeSeries from one set
 * of templates parameterised by the kind, with AxisValue selecting the engine type. The
 * constructor and from_values bind three positional arguments and seven keyword-only ones, then
 * convert the timestamps and the payload. They derive one time reference from how the stamps were
 * written, build the engine value (a refusal becomes InvalidParameterError), and finish it as a
 * series object. from_arrow builds from a table and merges the keywords over the table's metadata.
 * Every reader takes a shared borrow through with_axis, and explicit_axis_class_spec builds either
 * kind's class, used here for NonSequentialTimeSeries.
 */
#include "values/non_sequential.h"

#include <type_traits>

#include "convert/arrays.h"
#include "convert/arrow_tables.h"
#include "convert/element_values.h"
#include "convert/instants.h"
#include "frame/args.h"
#include "frame/boundary.h"
#include "frame/exceptions.h"
#include "vellumar/text.h"

namespace vellumar::py {
namespace {

// The engine value of an explicit-axis kind.
template <TimeSeriesData::Kind K>
using AxisValue = std::conditional_t<K == TimeSeriesData::Kind::PersistentTimeSeries, PersistentTimeSeries,
                                     NonSequentialTimeSeries>;

// The name appears in the qualified class name, the repr and the Arrow metadata.
template <TimeSeriesData::Kind K>
constexpr const char* kind_name() {
  return K == TimeSeriesData::Kind::PersistentTimeSeries ? "PersistentTimeSeries" : "NonSequentialTimeSeries";
}

// Each stamp keeps the reference it was written in, which vector_reference later reads.
bool extract_instants(PyObject* o, std::vector<PyInstant>* out) { return extract_sequence(o, extract_instant, out); }

// The engine takes bare instants; the written references are kept apart through vector_reference.
std::vector<Instant> utc_instants(const std::vector<PyInstant>& stamps) {
  std::vector<Instant> out;
  out.reserve(stamps.size());
  for (const PyInstant& s : stamps) out.push_back(s.instant);
  return out;
}

// The value over the instants and the array, or nothing with InvalidParameterError set.
template <TimeSeriesData::Kind K>
std::optional<AxisValue<K>> build(std::vector<Instant> instants, TypedArray data, std::string name) {
  TextResult<AxisValue<K>> value = AxisValue<K>::create(std::move(instants), std::move(data), std::move(name));
  if (!value.ok()) {
    raise_invalid(value.error());
    return std::nullopt;
  }
  return std::move(value).value();
}

template <TimeSeriesData::Kind K>
PyObject* finish(AxisValue<K> value, DescriptorArgs descriptors, std::optional<TimeReference> reference) {
  // The element type is read before `value` is moved into TimeSeriesData, where it can no longer
  // be read from here.
  const ElementType default_type = value.element_type;
  return finish_series(series_class(K), TimeSeriesData(std::move(value)), std::move(descriptors), default_type,
                       std::move(reference))
      .release();
}

// The positional arguments every constructor shares: timestamps, a data or values object and a
// name, then the seven descriptive keywords.
struct AxisArgs {
  // Stamps as written, each with its own time reference.
  std::vector<PyInstant> stamps;
  PyObject* payload = nullptr;  // borrowed
  std::string name;
  DescriptorArgs descriptors;
};

bool bind_axis_args(PyObject* args, PyObject* kwargs, const char* format, const char* payload_name, AxisArgs* out) {
  // The order must match the format's slots: timestamps, payload and name are positional, and the
  // seven descriptive keywords follow.
  const char* const names[] = {"timestamps",      payload_name,    "name",          "application_data",
                               "element_type",    "units",         "quantity_kind", "unit_system",
                               "component_field", "time_reference", nullptr};
  PyObject* o[10] = {};
  if (!bind_arguments(args, kwargs, format, names, &o[0], &o[1], &o[2], &o[3], &o[4], &o[5], &o[6], &o[7], &o[8],
                      &o[9]))
    return false;
  out->payload = o[1];
  // The && chain stops at the first failing conversion; the descriptors are read from the seven
  // slots starting at o[3].
  return extract_arg("timestamps", o[0], extract_instants, &out->stamps) &&
         extract_arg("name", o[2], extract_str, &out->name) && DescriptorArgs::extract(&o[3], &out->descriptors);
}

template <TimeSeriesData::Kind K>
PyObject* axis_new(PyTypeObject*, PyObject* args, PyObject* kwargs) {
  AxisArgs a;
  // Three positional objects, then seven keyword-only ones; the text after the colon names the
  // call in binding errors.
  if (!bind_axis_args(args, kwargs, K == TimeSeriesData::Kind::PersistentTimeSeries ? "OOO|$OOOOOOO:PersistentTimeSeries"
                                                                                     : "OOO|$OOOOOOO:NonSequentialTimeSeries",
                      "data", &a))
    return nullptr;
  // The data is converted before the timestamps' reference is checked, so a bad data object is
  // reported first.
  std::optional<TypedArray> data = typed_array_from_numpy(a.payload);
  if (!data) return nullptr;
  std::optional<TimeReference> reference;
  // Fills `reference` from the stamps; false means an error is already set.
  if (!vector_reference(a.stamps, &reference)) return nullptr;
  std::optional<AxisValue<K>> value = build<K>(utc_instants(a.stamps), std::move(*data), std::move(a.name));
  if (!value) return nullptr;
  return finish<K>(std::move(*value), std::move(a.descriptors), std::move(reference));
}

template <TimeSeriesData::Kind K>
PyObject* axis_from_values(PyObject*, PyObject* args, PyObject* kwargs) {
  AxisArgs a;
  if (!bind_axis_args(args, kwargs, "OOO|$OOOOOOO:from_values", "values", &a)) return nullptr;
  std::optional<TimeReference> reference;
  if (!vector_reference(a.stamps, &reference)) return nullptr;
  // The element_type keyword is given to the encoder, which returns the element type it settled
  // on.
  std::optional<EncodedValues> encoded = encode_from_values(a.payload, a.descriptors.element_type);
  if (!encoded) return nullptr;
  std::optional<AxisValue<K>> value = build<K>(utc_instants(a.stamps), std::move(encoded->array), std::move(a.name));
  if (!value) return nullptr;
  // The encoder's element type replaces the one create set. It is set before finish so that finish
  // records it as the default.
  value->element_type = encoded->element_type;
  return finish<K>(std::move(*value), std::move(a.descriptors), std::move(reference));
}

template <TimeSeriesData::Kind K>
PyObject* axis_from_arrow(PyObject*, PyObject* args, PyObject* kwargs) {
  FromArrowArgs a;
  if (!bind_from_arrow_args(args, kwargs, false, &a)) return nullptr;
  std::optional<ArrowSeriesInput> input = read_arrow_series(a.table, std::move(a.name));
  if (!input) return nullptr;
  // The default element type is a scalar of the table's value column dtype.
  const ElementType default_type = ElementType::scalar(input->values.dtype);
  std::optional<AxisValue<K>> value = build<K>(input->instants, std::move(input->values), input->name);
  if (!value) return nullptr;
  // The keywords are merged over the table's metadata only after the value is built, so a refused
  // value errors first.
  std::optional<DescriptorArgs> merged = arrow_descriptor_args(input->parts, std::move(a.keywords));
  if (!merged) return nullptr;
  return finish_series(series_class(K), TimeSeriesData(std::move(*value)), std::move(*merged), default_type,
                       std::nullopt)
      .release();
}

// Runs `body` on the value under a shared borrow.
template <TimeSeriesData::Kind K, typename F>
PyObject* with_axis(PyObject* self, F body) {
  SharedBorrow borrow(series_borrow(self));
  if (!borrow.ok()) return nullptr;
  return body(series_value<AxisValue<K>>(self)).release();
}

template <TimeSeriesData::Kind K>
PyObject* axis_to_arrow(PyObject* self, PyObject*) {
  return with_axis<K>(self, [](const AxisValue<K>& s) {
    // The element axes are those after the time axis; for example, shape [5, 3] gives [3], and an
    // empty shape gives an empty span.
    const std::vector<size_t>& shape = s.data.shape;
    const std::span<const size_t> element_shape =
        shape.empty() ? std::span<const size_t>() : std::span<const size_t>(shape).subspan(1);
    return arrow_table(s.timestamps, s.time_reference, s.data,
                       series_metadata(kind_name<K>(), s.name, s, element_shape));
  });
}

template <TimeSeriesData::Kind K>
PyObject* get_timestamps(PyObject* self, void*) {
  // The timestamps come back spelled in the series' time reference.
  return with_axis<K>(self, [](const AxisValue<K>& s) { return spell_instants(s.timestamps, s.time_reference); });
}

template <TimeSeriesData::Kind K>
PyObject* get_length(PyObject* self, void*) {
  return with_axis<K>(self, [](const AxisValue<K>& s) { return to_py(s.length()); });
}

template <TimeSeriesData::Kind K>
PyObject* axis_repr(PyObject* self) {
  return with_axis<K>(self, [](const AxisValue<K>& s) {
    return new_str(std::string(kind_name<K>()) + "(name=" + repr_name(s.name) +
                   ", length=" + std::to_string(s.length()) + ", shape=" + shape_text(s.data.shape) +
                   ", time_reference=" + repr_reference(s.time_reference) + ")");
  });
}

constexpr const char kFromValuesDoc[] =
    "from_values($cls, timestamps, values, name, *" VELLUMAR_DESCRIPTOR_SIGNATURE
    ")\n--\n\nA series of composite per-step values (functions, curves, tuples), encoded into its array.";
constexpr const char kFromArrowDoc[] =
    "from_arrow($cls, table, *, name=None" VELLUMAR_DESCRIPTOR_SIGNATURE
    ")\n--\n\nA series read from a pyarrow.Table with a `timestamp` and a `value` column; keywords override the "
    "table's metadata, and element_type must agree with it.";
constexpr const char kToArrowDoc[] =
    "to_arrow($self)\n--\n\nThe series as a pyarrow.Table: one row per timestamp, the descriptive fields in the "
    "schema metadata.";
constexpr const char kNonSequentialDoc[] =
    "NonSequentialTimeSeries(timestamps, data, name, *" VELLUMAR_DESCRIPTOR_SIGNATURE
    ")\n--\n\nA series with values at explicit, strictly increasing timestamps and nowhere else.";

template <TimeSeriesData::Kind K>
SeriesClassSpec spec_of(const char* class_doc, const char* timestamps_doc) {
  const std::string qualified = std::string("vellumar.") + kind_name<K>();
  // A function-local static exists once per template instance, so each kind keeps one string. Its
  // c_str() stays valid as long as the class that holds the pointer.
  static const std::string kept = qualified;  // one per kind, alive as long as the class
  // Method order matters: explicit_axis_class_spec marks entries 0 and 1 (from_values and
  // from_arrow) as class methods, while to_arrow at index 2 stays an instance method.
  return SeriesClassSpec{
      kept.c_str(),
      class_doc,
      K,
      VELLUMAR_GUARDED(axis_new<K>),
      VELLUMAR_GUARDED(axis_repr<K>),
      {
          {"timestamps", VELLUMAR_GUARDED(get_timestamps<K>), nullptr, timestamps_doc, nullptr},
          {"length", VELLUMAR_GUARDED(get_length<K>), nullptr, "The number of timestamps.", nullptr},
      },
      {
          VELLUMAR_PY_KW_METHOD("from_values", axis_from_values<K>, kFromValuesDoc),
          VELLUMAR_PY_KW_METHOD("from_arrow", axis_from_arrow<K>, kFromArrowDoc),
          {"to_arrow", VELLUMAR_GUARDED(axis_to_arrow<K>), METH_NOARGS, kToArrowDoc},
      },
  };
}

}  // namespace

SeriesClassSpec explicit_axis_class_spec(TimeSeriesData::Kind kind, const char* class_doc,
                                         const char* timestamps_doc) {
  // The kind is chosen at run time; any kind other than PersistentTimeSeries gets the
  // NonSequentialTimeSeries instance.
  SeriesClassSpec spec = kind == TimeSeriesData::Kind::PersistentTimeSeries
                             ? spec_of<TimeSeriesData::Kind::PersistentTimeSeries>(class_doc, timestamps_doc)
                             : spec_of<TimeSeriesData::Kind::NonSequentialTimeSeries>(class_doc, timestamps_doc);
  // The two class methods.
  spec.methods[0].ml_flags |= METH_CLASS;
  spec.methods[1].ml_flags |= METH_CLASS;
  return spec;
}

bool add_non_sequential_time_series_class(PyObject* module) {
  return add_series_class(module, explicit_axis_class_spec(TimeSeriesData::Kind::NonSequentialTimeSeries,
                                                           kNonSequentialDoc,
                                                           "The explicit timestamp vector, spelled the way it was "
                                                           "written."));
}

}  // namespace vellumar::py
