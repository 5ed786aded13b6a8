/*
 * Adds from_arrow and to_arrow to the SingleTimeSeries class. from_arrow reads a table's parts,
 * name, instants and values through read_arrow_series, then settles a resolution from the keyword
 * or the table metadata. With a resolution it checks every row against the grid anchored at the
 * first row; without one, SingleTimeSeries::from_timestamps infers the grid. Either way the
 * descriptors are merged with the metadata and the series is built through finish_series. to_arrow
 * materialises the grid checked by single_grid_instants, writes the resolution into the metadata
 * next to the common keys, and builds the table through arrow_table.
 */
#include "convert/arrow_single.h"

#include "convert/arrow_grid.h"
#include "convert/arrow_tables.h"
#include "convert/instants.h"
#include "frame/args.h"
#include "frame/boundary.h"
#include "frame/exceptions.h"
#include "values/non_sequential.h"
#include "values/series_common.h"

namespace vellumar::py {
namespace {

// The resolution of a table read: the keyword, else the metadata's "resolution"; nothing (no
// error) when neither is there, and `failed` set with the error when one does not convert.
std::optional<Period> settled_resolution(PyObject* keyword, const ArrowMetadata& metadata, bool* failed) {
  *failed = false;
  // An explicit resolution keyword wins over the metadata, and Py_None counts as not given.
  if (keyword != nullptr && keyword != Py_None) {
    std::optional<Period> p = pyany_to_period(keyword);
    *failed = !p;
    return p;
  }
  auto it = metadata.find("resolution");
  if (it == metadata.end()) return std::nullopt;
  // The metadata keeps the resolution as ISO 8601 text, the same text that to_arrow writes into
  // the metadata.
  Result<Period> p = Period::from_iso8601(it->second);
  if (!p.ok()) {
    raise_invalid(p.error().message());
    *failed = true;
    return std::nullopt;
  }
  return *p;
}

// The series over a given resolution, anchored at the first row, whose grid the rows must walk.
std::optional<SingleTimeSeries> on_grid(ArrowSeriesInput& input, const Period& resolution) {
  // Without rows there is no first timestamp to anchor the grid, so an empty table is refused on
  // this path.
  if (input.instants.empty()) {
    raise_invalid(
        "a SingleTimeSeries is anchored at its first timestamp, and this table has no rows; give the anchor another "
        "way, or read it as a NonSequentialTimeSeries");
    return std::nullopt;
  }
  const Instant anchor = input.instants.front();
  // Every row is one grid point, computed from the anchor; a point past the representable range
  // cannot be a row's instant, so it fails the same way.
  for (size_t k = 1; k < input.instants.size(); ++k) {
    // Row k must equal anchor plus k resolutions. For PT1H anchored at 00:00, row 2 must be
    // exactly 02:00. An overflowing step yields nothing and is reported as off the grid.
    std::optional<Instant> point = resolution.add_to(anchor, static_cast<int64_t>(k));
    if (!point || *point != input.instants[k]) {
      raise_invalid("the timestamps do not sit on a " + resolution.to_iso8601() + " grid anchored at " +
                    anchor.display());
      return std::nullopt;
    }
  }
  // The values are moved out of `input`, so `input.values` must not be read after this. Its parts
  // and name are still used later.
  SingleTimeSeries s = SingleTimeSeries::create(anchor, resolution, std::move(input.values), input.name);
  return s;
}

PyObject* single_from_arrow(PyObject*, PyObject* args, PyObject* kwargs) {
  FromArrowArgs a;
  if (!bind_from_arrow_args(args, kwargs, true, &a)) return nullptr;
  std::optional<ArrowSeriesInput> input = read_arrow_series(a.table, std::move(a.name));
  if (!input) return nullptr;
  // Taken before the values can be moved out by on_grid or from_timestamps.
  const ElementType default_type = ElementType::scalar(input->values.dtype);
  bool failed = false;
  std::optional<Period> resolution = settled_resolution(a.resolution, input->parts.metadata, &failed);
  // With no resolution and no error, `failed` stays false and the grid is inferred below.
  if (failed) return nullptr;
  std::optional<SingleTimeSeries> value;
  if (resolution) {
    value = on_grid(*input, *resolution);
    if (!value) return nullptr;
  } else {
    TextResult<SingleTimeSeries> inferred =
        SingleTimeSeries::from_timestamps(input->instants, std::move(input->values), input->name);
    if (!inferred.ok()) return raise_invalid(inferred.error());
    value = std::move(inferred).value();
  }
  // This reads `input->parts`, which survives the values having been moved out.
  std::optional<DescriptorArgs> merged = arrow_descriptor_args(input->parts, std::move(a.keywords));
  if (!merged) return nullptr;
  return finish_series(series_class(TimeSeriesData::Kind::SingleTimeSeries), TimeSeriesData(std::move(*value)),
                       std::move(*merged), default_type, std::nullopt)
      .release();
}

PyObject* single_to_arrow(PyObject* self, PyObject*) {
  // The borrow stays held while the series value is read and the table is built. If it cannot be
  // taken, the error is already set.
  SharedBorrow borrow(series_borrow(self));
  if (!borrow.ok()) return nullptr;
  const SingleTimeSeries& s = series_value<SingleTimeSeries>(self);
  std::optional<std::vector<Instant>> grid = single_grid_instants(s);
  if (!grid) return nullptr;
  // The row axis is dropped from the metadata shape. Shape {24, 3} is recorded as "[3]", and a
  // zero-dimensional array is recorded as "[]".
  const std::span<const size_t> element_shape =
      s.data.shape.empty() ? std::span<const size_t>() : std::span<const size_t>(s.data.shape).subspan(1);
  ArrowMetadata metadata = series_metadata("SingleTimeSeries", s.name, s, element_shape);
  metadata["resolution"] = s.resolution.to_iso8601();
  return arrow_table(*grid, s.time_reference, s.data, metadata).release();
}

constexpr const char kFromArrowDoc[] =
    "from_arrow($cls, table, *, name=None, resolution=None" VELLUMAR_DESCRIPTOR_SIGNATURE
    ")\n--\n\nA series read from a pyarrow.Table with a `timestamp` and a `value` column. The rows must walk the "
    "grid of the given or recorded resolution; without one the grid is inferred from them. Keywords override the "
    "table's metadata, and element_type must agree with it.";
constexpr const char kToArrowDoc[] =
    "to_arrow($self)\n--\n\nThe series as a pyarrow.Table: one row per grid step, the descriptive fields and the "
    "resolution in the schema metadata.";

}  // namespace

void add_single_time_series_arrow_methods() {
  // This guard is what lets a second call add nothing.
  static bool added = false;
  if (added) return;
  added = true;
  add_series_methods(TimeSeriesData::Kind::SingleTimeSeries,
                     {
                         {"from_arrow", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(VELLUMAR_GUARDED(single_from_arrow))),
                          METH_VARARGS | METH_KEYWORDS | METH_CLASS, kFromArrowDoc},
                         {"to_arrow", VELLUMAR_GUARDED(single_to_arrow), METH_NOARGS, kToArrowDoc},
                     });
}

}  // namespace vellumar::py
