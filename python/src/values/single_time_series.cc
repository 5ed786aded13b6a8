// SingleTimeSeries: the Python class of a series on a regular grid (a first instant, a
// resolution and one row of `data` per step), with its four ways of being built and its grid
// attributes. The members every series class shares come from series_common.
#include "values/single_time_series.h"

#include "convert/arrays.h"
#include "convert/arrow_grid.h"
#include "convert/element_values.h"
#include "convert/instants.h"
#include "frame/args.h"
#include "frame/boundary.h"
#include "frame/exceptions.h"
#include "values/series_common.h"
#include "vellumar/text.h"

namespace vellumar::py {
namespace {

constexpr const char kClassDoc[] =
    "SingleTimeSeries(initial_timestamp, resolution, data, name, *" VELLUMAR_DESCRIPTOR_SIGNATURE ")\n--\n\n"
    "A series on a regular grid: `data` holds one row per step from `initial_timestamp`, `resolution` apart.";

// This is null until add_single_time_series_class has run.
PyTypeObject* single_class() { return series_class(TimeSeriesData::Kind::SingleTimeSeries); }

// This reads the seven descriptive keyword slots that start at `objects`.
bool extract_descriptors(PyObject* const* objects, DescriptorArgs* out) { return DescriptorArgs::extract(objects, out); }
std::optional<TypedArray> data_arg(PyObject* o) { return typed_array_from_numpy(o); }

// The assembled grid value, with the descriptive keywords applied.
PyRef finish(SingleTimeSeries value, DescriptorArgs descriptors, std::optional<TimeReference> reference) {
  // The element type is read before `value` is moved into the TimeSeriesData.
  const ElementType default_type = value.element_type;
  return finish_series(single_class(), TimeSeriesData(std::move(value)), std::move(descriptors), default_type,
                       std::move(reference));
}

// The arguments the constructor and from_values share: the anchor, the resolution and the name
// at positions 0, 1 and 3 and the descriptive keywords after them, converted in the
// constructor's order (the anchor, the name and the keywords, then the resolution).
struct GridArgs {
  // The anchor instant together with how it was spelled; that spelling's reference becomes the
  // default time_reference.
  PyInstant start;
  Period resolution;
  std::string name;
  DescriptorArgs descriptors;
};

// o[2] (data or values) is left to the caller, since the two paths read it differently. The
// resolution is converted last, so errors in the anchor, the name or the keywords are reported
// before its own.
bool extract_grid_args(PyObject* const o[11], GridArgs* out) {
  if (!extract_arg("initial_timestamp", o[0], extract_instant, &out->start) ||
      !extract_arg("name", o[3], extract_str, &out->name) || !extract_descriptors(&o[4], &out->descriptors))
    return false;
  // pyany_to_period returns nothing, with the error set, when the object is not a period.
  std::optional<Period> resolution = pyany_to_period(o[1]);
  if (!resolution) return false;
  out->resolution = *resolution;
  return true;
}

PyObject* single_new(PyTypeObject*, PyObject* args, PyObject* kwargs) {
  static const char* const names[] = {"initial_timestamp", "resolution", "data", "name",
                                      "application_data", "element_type", "units", "quantity_kind",
                                      "unit_system", "component_field", "time_reference", nullptr};
  // Zero-filled, so optional keywords that were not passed stay null.
  PyObject* o[11] = {};
  // The four names are required and may be passed by position or keyword; the seven after `$` are
  // optional and keyword-only.
  if (!bind_arguments(args, kwargs, "OOOO|$OOOOOOO:SingleTimeSeries", names, &o[0], &o[1], &o[2], &o[3], &o[4],
                      &o[5], &o[6], &o[7], &o[8], &o[9], &o[10]))
    return nullptr;
  GridArgs grid;
  if (!extract_grid_args(o, &grid)) return nullptr;
  std::optional<TypedArray> data = data_arg(o[2]);
  if (!data) return nullptr;
  SingleTimeSeries value =
      SingleTimeSeries::create(grid.start.instant, grid.resolution, std::move(*data), std::move(grid.name));
  // The anchor's spelling supplies the default time_reference unless the keyword overrides it.
  return finish(std::move(value), std::move(grid.descriptors), grid.start.reference).release();
}

PyObject* single_from_values(PyObject*, PyObject* args, PyObject* kwargs) {
  static const char* const names[] = {"initial_timestamp", "resolution", "values", "name",
                                      "application_data", "element_type", "units", "quantity_kind",
                                      "unit_system", "component_field", "time_reference", nullptr};
  PyObject* o[11] = {};
  if (!bind_arguments(args, kwargs, "OOOO|$OOOOOOO:from_values", names, &o[0], &o[1], &o[2], &o[3], &o[4], &o[5],
                      &o[6], &o[7], &o[8], &o[9], &o[10]))
    return nullptr;
  GridArgs grid;
  if (!extract_grid_args(o, &grid)) return nullptr;
  // The element_type keyword, if given, guides how the values are read; the encoded result carries
  // the type that was used.
  std::optional<EncodedValues> encoded = encode_from_values(o[2], grid.descriptors.element_type);
  if (!encoded) return nullptr;
  SingleTimeSeries value =
      SingleTimeSeries::create(grid.start.instant, grid.resolution, std::move(encoded->array), std::move(grid.name));
  // This replaces the element type that create set with the encoded one, so finish uses it as the
  // default.
  value.element_type = encoded->element_type;
  return finish(std::move(value), std::move(grid.descriptors), grid.start.reference).release();
}

PyObject* single_from_timestamps(PyObject*, PyObject* args, PyObject* kwargs) {
  static const char* const names[] = {"timestamps", "data", "name", "application_data", "element_type", "units",
                                      "quantity_kind", "unit_system", "component_field", "time_reference", nullptr};
  PyObject* o[10] = {};
  if (!bind_arguments(args, kwargs, "OOO|$OOOOOOO:from_timestamps", names, &o[0], &o[1], &o[2], &o[3], &o[4], &o[5],
                      &o[6], &o[7], &o[8], &o[9]))
    return nullptr;
  std::vector<PyInstant> stamps;
  std::string name;
  DescriptorArgs descriptors;
  // The unary + turns the captureless lambda into a plain function pointer for extract_arg.
  if (!extract_arg("timestamps", o[0], +[](PyObject* v, std::vector<PyInstant>* out) {
        return extract_sequence(v, extract_instant, out);
      }, &stamps) ||
      !extract_arg("name", o[2], extract_str, &name) || !extract_descriptors(&o[3], &descriptors))
    return nullptr;
  std::optional<TimeReference> reference;
  // This derives one reference for the whole vector from the stamps' spellings; false means the
  // error is set.
  if (!vector_reference(stamps, &reference)) return nullptr;
  std::optional<TypedArray> data = data_arg(o[1]);
  if (!data) return nullptr;
  // Only the bare instants reach the engine, since the references were taken above.
  std::vector<Instant> instants;
  instants.reserve(stamps.size());
  for (const PyInstant& s : stamps) instants.push_back(s.instant);
  TextResult<SingleTimeSeries> value = SingleTimeSeries::from_timestamps(std::move(instants), std::move(*data), std::move(name));
  // raise_invalid sets the error and returns null.
  if (!value.ok()) return raise_invalid(value.error());
  return finish(std::move(value).value(), std::move(descriptors), std::move(reference)).release();
}

// Runs `body` on the value under a shared borrow.
template <typename F>
PyObject* with_single(PyObject* self, F body) {
  SharedBorrow borrow(series_borrow(self));
  if (!borrow.ok()) return nullptr;
  return body(series_value<SingleTimeSeries>(self)).release();
}

PyObject* get_initial_timestamp(PyObject* self, void*) {
  return with_single(self, [](const SingleTimeSeries& s) { return spell_instant(s.initial_timestamp, s.time_reference); });
}
PyObject* get_length(PyObject* self, void*) {
  return with_single(self, [](const SingleTimeSeries& s) { return to_py(s.length); });
}
PyObject* get_resolution(PyObject* self, void*) {
  return with_single(self, [](const SingleTimeSeries& s) { return new_str(s.resolution.to_iso8601()); });
}
PyObject* get_timestamps(PyObject* self, void*) {
  return with_single(self, [](const SingleTimeSeries& s) -> PyRef {
    std::optional<std::vector<Instant>> grid = single_grid_instants(s);
    // An empty PyRef from a failed grid computation is passed on as the getter's null return.
    if (!grid) return {};
    return spell_instants(*grid, s.time_reference);
  });
}

PyObject* single_repr(PyObject* self) {
  return with_single(self, [](const SingleTimeSeries& s) {
    // The time_reference part reads "unspecified" when the series has none.
    return new_str("SingleTimeSeries(name=" + repr_name(s.name) + ", initial_timestamp=" +
                   repr_instant(s.initial_timestamp) + ", length=" + std::to_string(s.length) +
                   ", resolution=" + s.resolution.to_iso8601() + ", shape=" + shape_text(s.data.shape) +
                   ", time_reference=" + repr_reference(s.time_reference) + ")");
  });
}

}  // namespace

bool add_single_time_series_class(PyObject* module) {
  SeriesClassSpec spec{
      "vellumar.SingleTimeSeries",
      kClassDoc,
      TimeSeriesData::Kind::SingleTimeSeries,
      VELLUMAR_GUARDED(single_new),
      VELLUMAR_GUARDED(single_repr),
      {
          {"initial_timestamp", VELLUMAR_GUARDED(get_initial_timestamp), nullptr,
           "The first grid instant, spelled as the series' time_reference.", nullptr},
          {"length", VELLUMAR_GUARDED(get_length), nullptr, "The number of grid steps.", nullptr},
          {"resolution", VELLUMAR_GUARDED(get_resolution), nullptr, "The grid step as ISO-8601 duration text.", nullptr},
          {"timestamps", VELLUMAR_GUARDED(get_timestamps), nullptr, "Every grid instant, spelled as initial_timestamp is.", nullptr},
      },
      {
          {"from_values", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(VELLUMAR_GUARDED(single_from_values))),
           METH_VARARGS | METH_KEYWORDS | METH_CLASS,
           "from_values($cls, initial_timestamp, resolution, values, name, *" VELLUMAR_DESCRIPTOR_SIGNATURE
           ")\n--\n\nA series of composite per-step values (functions, curves, tuples), encoded into its array."},
          {"from_timestamps", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(VELLUMAR_GUARDED(single_from_timestamps))),
           METH_VARARGS | METH_KEYWORDS | METH_CLASS,
           "from_timestamps($cls, timestamps, data, name, *" VELLUMAR_DESCRIPTOR_SIGNATURE
           ")\n--\n\nA series whose grid is inferred from, and proved against, one instant per step."},
      },
  };
  // The spec is moved in, and add_series_class appends the common members and any registered
  // extras.
  return add_series_class(module, std::move(spec));
}

}  // namespace vellumar::py
