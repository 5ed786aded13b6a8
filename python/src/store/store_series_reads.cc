// The members of `Store` that bring stored data back: one series by id (whole or a window,
// optionally guarded by its owner), many whole series, many series clipped to a time range,
// and one stored array by its content hash.
#include "convert/arrays.h"
#include "convert/filters.h"
#include "convert/instants.h"
#include "convert/series_values.h"
#include "frame/args.h"
#include "frame/exceptions.h"
#include "store/store_object.h"

namespace vellumar::py {
namespace {

// The engine's values as a list of new series objects; null with the error set.
PyObject* series_list(Result<std::vector<TimeSeriesData>> values) {
  // An engine error is raised here, before any list is allocated, so a failed read returns null
  // with the Python error set.
  VELLUMAR_PY_RAISE_IF_ERROR(values);
  PyRef list = PyRef::steal(PyList_New(0));
  if (!list) return nullptr;
  for (TimeSeriesData& v : *values) {
    // Each engine value is moved into its new Python object. On the first failed append this
    // returns null, and the partly filled list is dropped with its PyRef.
    if (!list_append(list.get(), time_series_data_to_py(std::move(v)))) return nullptr;
  }
  // release hands the list's reference to the caller instead of letting the PyRef drop it.
  return list.release();
}

// Binds the id and the keyword-only window and owner arguments, converts them into a ReadWindow
// and optional owner pair, then makes one engine read. The read is the owner-guarded one only when
// owner_id was given.
PyObject* read_by_id(PyObject* self, PyObject* args, PyObject* kwargs) {
  // The names follow the "O|$OOOOO" format: id may be given by position or keyword, and the other
  // five are keyword-only and default to null.
  static const char* const names[] = {"id", "start_time", "len", "count", "owner_id", "owner_category", nullptr};
  PyObject *id_o, *start_o = nullptr, *len_o = nullptr, *count_o = nullptr, *owner_id_o = nullptr,
                  *category_o = nullptr;
  if (!bind_arguments(args, kwargs, "O|$OOOOO:read_by_id", names, &id_o, &start_o, &len_o, &count_o, &owner_id_o,
                      &category_o))
    return nullptr;
  // The shared borrow is taken before any conversion runs; when access is refused, the call
  // returns null at once.
  StoreAccess access(self, BorrowKind::Shared);
  if (!access.ok()) return nullptr;
  int64_t id = 0;
  std::optional<PyInstant> start;
  store::ReadWindow window;
  std::optional<int64_t> owner_id;
  std::optional<OwnerCategory> category;
  // Conversions run in argument order and stop at the first failure, so the raised error concerns
  // the first bad argument.
  if (!extract_arg("id", id_o, extract_i64, &id) ||
      !extract_optional_arg("start_time", start_o, extract_instant, &start) ||
      !extract_optional_arg("len", len_o, extract_u64, &window.len) ||
      !extract_optional_arg("count", count_o, extract_u64, &window.count) ||
      !extract_optional_arg("owner_id", owner_id_o, extract_i64, &owner_id) ||
      !extract_optional_arg("owner_category", category_o, extract_owner_category, &category))
    return nullptr;
  // Without start_time the window's start fields keep their ReadWindow defaults; len and count are
  // filled independently of it.
  if (start) {
    window.start = start->instant;
    // zoneless records that start_time was a naive datetime (a Zoneless time reference) rather
    // than a timezone-aware one.
    window.zoneless = start->reference.kind() == TimeReference::Kind::Zoneless;
  }
  store::Store* engine = access.engine();
  // A null engine means the store is closed, and the "store is closed" error is already set.
  if (engine == nullptr) return nullptr;
  // The guarded branch below dereferences category whenever owner_id is set, so this pair check
  // has to pass before that call.
  if (!check_owner_pair("read_by_id", owner_id, category)) return nullptr;
  VELLUMAR_PY_ASSIGN_OR_RAISE(TimeSeriesData value,
                              owner_id ? engine->read_by_id_for_owner(TimeSeriesId(id), *owner_id, *category, window)
                                       : engine->read_by_id(TimeSeriesId(id), window));
  // The converted series object's reference passes to the caller.
  return time_series_data_to_py(std::move(value)).release();
}

PyObject* read_by_ids(PyObject* self, PyObject* args, PyObject* kwargs) {
  // ids_member hands the lambda the engine and the converted id list; series_list raises the
  // engine's error or builds one series object per result.
  return ids_member(self, args, kwargs, "O:read_by_ids", [](store::Store& e, const std::vector<TimeSeriesId>& ids) {
    return series_list(e.read_by_ids(ids));
  });
}

// A tuple of exactly two datetimes: (start, end).
bool extract_time_range(PyObject* o, std::pair<PyInstant, PyInstant>* out) {
  // raise_not_instance's return value is what this bool function returns on a non-tuple.
  if (!PyTuple_Check(o)) return raise_not_instance(o, "tuple");
  // Only an exact pair passes: a 3-tuple, for example, raises ValueError "expected a tuple of 2
  // items, got 3".
  if (PyTuple_GET_SIZE(o) != 2) {
    PyErr_Format(PyExc_ValueError, "expected a tuple of 2 items, got %zd", PyTuple_GET_SIZE(o));
    return false;
  }
  // The end bound is read only when the start bound converted, because && short-circuits.
  return extract_instant(PyTuple_GET_ITEM(o, 0), &out->first) && extract_instant(PyTuple_GET_ITEM(o, 1), &out->second);
}

PyObject* read_by_ids_range(PyObject* self, PyObject* args, PyObject* kwargs) {
  static const char* const names[] = {"ids", "time_range", nullptr};
  PyObject *ids_o, *range_o;
  if (!bind_arguments(args, kwargs, "OO:read_by_ids_range", names, &ids_o, &range_o)) return nullptr;
  StoreAccess access(self, BorrowKind::Shared);
  if (!access.ok()) return nullptr;
  std::vector<TimeSeriesId> ids;
  std::pair<PyInstant, PyInstant> bounds;
  if (!extract_arg("ids", ids_o, extract_ids, &ids) || !extract_arg("time_range", range_o, extract_time_range, &bounds))
    return nullptr;
  // The start bound decides whether the range is naive, and the end bound must agree with it.
  const bool naive = bounds.first.reference.kind() == TimeReference::Kind::Zoneless;
  // For example, (naive start, aware end) is refused here, before the engine is asked for
  // anything.
  if (naive != (bounds.second.reference.kind() == TimeReference::Kind::Zoneless)) {
    return raise_invalid(
        "the two time_range bounds are spelled differently: one is timezone-aware and the other is naive. A range "
        "is one request; spell both bounds the way the series is.");
  }
  store::Store* engine = access.engine();
  if (engine == nullptr) return nullptr;
  // Both instants travel with the single shared naive flag, checked above to hold for both bounds.
  return series_list(engine->read_by_ids_range(ids, TimeRange{bounds.first.instant, bounds.second.instant, naive}));
}

PyObject* get_array_by_hash(PyObject* self, PyObject* args, PyObject* kwargs) {
  return hash_member(self, args, kwargs, "O:get_array_by_hash",
                     [](store::Store& e, const ContentHash& hash) -> PyObject* {
                       // The dtype a row records for the array: that of a scalar or tuple element; composite
                       // elements are stored as f64 rows, and so is an array no row names.
                       Dtype dtype = Dtype::F64;
                       Result<ElementType> element_type = e.element_type_for_hash(hash);
                       // A found element type supplies the dtype it is stored as.
                       if (element_type.ok()) {
                         dtype = element_type->stored_dtype();
                       } else if (element_type.error().kind() != ErrorKind::NotFound) {
                         return map_err(element_type.error());
                       }
                       // The array is fetched with the dtype chosen above and then turned into a
                       // numpy array.
                       VELLUMAR_PY_ASSIGN_OR_RAISE(TypedArray array, e.get_array(hash, dtype));
                       return numpy_from_typed(array).release();
                     });
}

}  // namespace

// The method table for the four read members, each registered through VELLUMAR_PY_KW_METHOD with
// its text signature.
std::vector<PyMethodDef> store_read_methods() {
  return {
      VELLUMAR_PY_KW_METHOD("read_by_id", read_by_id,
                            "read_by_id($self, id, *, start_time=None, len=None, count=None, owner_id=None, "
                            "owner_category=None)\n--\n\nOne series by id, whole or a window of it."),
      VELLUMAR_PY_KW_METHOD("read_by_ids", read_by_ids,
                            "read_by_ids($self, ids)\n--\n\nWhole series by id, in the order of `ids`."),
      VELLUMAR_PY_KW_METHOD("read_by_ids_range", read_by_ids_range,
                            "read_by_ids_range($self, ids, time_range)\n--\n\n"
                            "Series by id, each cut to the part within time_range = (start, end)."),
      VELLUMAR_PY_KW_METHOD("get_array_by_hash", get_array_by_hash,
                            "get_array_by_hash($self, data_hash)\n--\n\nThe stored array with this content hash."),
  };
}

}  // namespace vellumar::py
