// The members of `Store` that answer identity questions about the catalogue: which series
// match a filter (as row dicts, names or owner types), the rows of given ids, whether an id
// exists, the owners of a category, and how many rows name one array.
#include "convert/filters.h"
#include "convert/instants.h"
#include "convert/results.h"
#include "convert/rows.h"
#include "frame/args.h"
#include "frame/exceptions.h"
#include "store/store_object.h"

namespace vellumar::py {
namespace {

// The four filter-keyword queries, under the shared borrow.
template <typename F>
PyObject* filter_query(PyObject* self, PyObject* args, PyObject* kwargs, const char* function, F query) {
  // Fixes the borrow at Shared so that each of the four filter members below only passes its name
  // and a lambda. `function` names the member when binding errors are reported.
  return filter_member(self, args, kwargs, function, BorrowKind::Shared, query);
}

PyObject* list_metadata(PyObject* self, PyObject* args, PyObject* kwargs) {
  // filter_member moves the built filter into the lambda, so the engine call receives its own
  // `ListFilter` by value.
  return filter_query(self, args, kwargs, "list_metadata", [](store::Store& e, store::ListFilter f) {
    return result_to_py(e.list_metadata(f));
  });
}

PyObject* has_any_time_series(PyObject* self, PyObject* args, PyObject* kwargs) {
  // The engine answers through has_any rather than by listing rows, so the Python result is a
  // single value however many series match.
  return filter_query(self, args, kwargs, "has_any_time_series", [](store::Store& e, store::ListFilter f) -> PyObject* {
    return result_to_py(e.has_any(f));
  });
}

PyObject* list_names(PyObject* self, PyObject* args, PyObject* kwargs) {
  return filter_query(self, args, kwargs, "list_names",
                      [](store::Store& e, store::ListFilter f) { return result_to_py(e.list_names(f)); });
}

PyObject* list_owner_types(PyObject* self, PyObject* args, PyObject* kwargs) {
  return filter_query(self, args, kwargs, "list_owner_types",
                      [](store::Store& e, store::ListFilter f) { return result_to_py(e.list_owner_types(f)); });
}

PyObject* list_metadata_by_ids(PyObject* self, PyObject* args, PyObject* kwargs) {
  // The lambda has no captures so that it converts to the plain function pointer ids_member takes.
  // Adding a capture would stop this from compiling.
  return ids_member(self, args, kwargs, "O:list_metadata_by_ids",
                    [](store::Store& e, const std::vector<TimeSeriesId>& ids) -> PyObject* {
                      // An empty sequence skips the engine and returns a new empty list. So `[]`
                      // and `()` both give `[]`.
                      if (ids.empty()) return PyList_New(0);
                      return result_to_py(e.list_metadata_by_ids(ids));
                    });
}

// The members that take one id.
template <typename F>
PyObject* id_query(PyObject* self, PyObject* args, PyObject* kwargs, const char* format, F query) {
  // The null-terminated keyword list lets `id` be passed by position or as `id=`. The `O:<member>`
  // format makes it required.
  static const char* const names[] = {"id", nullptr};
  PyObject* id_o;
  // Arguments are bound before StoreAccess runs its checks, following the order shared by every
  // Store member.
  if (!bind_arguments(args, kwargs, format, names, &id_o)) return nullptr;
  StoreAccess access(self, BorrowKind::Shared);
  if (!access.ok()) return nullptr;
  int64_t id = 0;
  // The id is converted before the closed check. So calling get_metadata_by_id("x") on a closed
  // store raises the conversion error, not "store is closed".
  if (!extract_arg("id", id_o, extract_i64, &id)) return nullptr;
  store::Store* engine = access.engine();
  if (engine == nullptr) return nullptr;
  // The raw int64 is wrapped as a TimeSeriesId only after the checks pass, and the engine receives
  // it by value.
  return query(*engine, TimeSeriesId(id));
}

PyObject* get_metadata_by_id(PyObject* self, PyObject* args, PyObject* kwargs) {
  return id_query(self, args, kwargs, "O:get_metadata_by_id", [](store::Store& e, TimeSeriesId id) -> PyObject* {
    return result_to_py(e.get_metadata_by_id(id));
  });
}

PyObject* association_exists(PyObject* self, PyObject* args, PyObject* kwargs) {
  return id_query(self, args, kwargs, "O:association_exists", [](store::Store& e, TimeSeriesId id) -> PyObject* {
    return result_to_py(e.association_exists(id));
  });
}

PyObject* list_owner_ids(PyObject* self, PyObject* args, PyObject* kwargs) {
  // In the format, `|` makes the last two arguments optional and `$` makes them keyword-only. This
  // matches the `*` in the method table's signature.
  static const char* const names[] = {"owner_category", "time_series_type", "resolution", nullptr};
  // The two optional objects start as null so that an omitted keyword can be detected. Both null
  // and None then leave the engine filter unset.
  PyObject *category_o, *type_o = nullptr, *resolution_o = nullptr;
  if (!bind_arguments(args, kwargs, "O|$OO:list_owner_ids", names, &category_o, &type_o, &resolution_o))
    return nullptr;
  StoreAccess access(self, BorrowKind::Shared);
  if (!access.ok()) return nullptr;
  OwnerCategory category;
  // owner_category is converted before the optional arguments, so its error is raised first.
  if (!extract_arg("owner_category", category_o, extract_owner_category, &category)) return nullptr;
  std::optional<Period> resolution;
  // Resolution is converted before type. If both are bad, the resolution error is the one raised.
  if (resolution_o != nullptr && resolution_o != Py_None) {
    resolution = pyany_to_period(resolution_o);
    if (!resolution) return nullptr;
  }
  // A filter left empty reaches the engine as std::nullopt, meaning no constraint on that field.
  std::optional<TimeSeriesType> type;
  if (type_o != nullptr && type_o != Py_None) {
    type = pyany_to_requested_type(type_o);
    if (!type) return nullptr;
  }
  store::Store* engine = access.engine();
  if (engine == nullptr) return nullptr;
  return result_to_py(engine->list_owner_ids(category, type, resolution));
}

PyObject* count_array_references(PyObject* self, PyObject* args, PyObject* kwargs) {
  return hash_member(self, args, kwargs, "O:count_array_references",
                     [](store::Store& e, const ContentHash& hash) -> PyObject* {
                       // counts is a pair: `first` is the SingleTimeSeries count and `second` is
                       // the DeterministicSingleTimeSeries count.
                       VELLUMAR_PY_ASSIGN_OR_RAISE(const auto counts, e.count_array_references(hash));
                       // PyRef owns the new dict. On any failure it is released when d goes out of
                       // scope, and release() gives the reference to the caller only on success.
                       PyRef d = PyRef::steal(PyDict_New());
                       // The `||` chain stops at the first failure, so a failed PyDict_New or
                       // first insert skips the second. For example, counts (3, 0) gives {"sts":
                       // 3, "dst": 0}.
                       if (!d || !dict_set(d.get(), "sts", to_py(counts.first)) ||
                           !dict_set(d.get(), "dst", to_py(counts.second)))
                         return nullptr;
                       return d.release();
                     });
}

}  // namespace

// The table has no sentinel entry. Each docstring opens with `name(signature)\n--\n\n` so that
// CPython can read a text signature from it. The `*` placed before VELLUMAR_FILTER_SIGNATURE makes
// every filter keyword keyword-only.
std::vector<PyMethodDef> store_listing_methods() {
  return {
      VELLUMAR_PY_KW_METHOD("list_metadata", list_metadata,
                            "list_metadata($self, *" VELLUMAR_FILTER_SIGNATURE ")\n--\n\n"
                            "The catalogue rows that match the filter, as dicts, in no promised order."),
      VELLUMAR_PY_KW_METHOD("has_any_time_series", has_any_time_series,
                            "has_any_time_series($self, *" VELLUMAR_FILTER_SIGNATURE ")\n--\n\n"
                            "Whether any series matches the filter."),
      VELLUMAR_PY_KW_METHOD("list_names", list_names,
                            "list_names($self, *" VELLUMAR_FILTER_SIGNATURE ")\n--\n\n"
                            "The distinct names of the matching series, ascending."),
      VELLUMAR_PY_KW_METHOD("list_owner_types", list_owner_types,
                            "list_owner_types($self, *" VELLUMAR_FILTER_SIGNATURE ")\n--\n\n"
                            "The distinct owner types of the matching series, ascending."),
      VELLUMAR_PY_KW_METHOD("list_metadata_by_ids", list_metadata_by_ids,
                            "list_metadata_by_ids($self, ids)\n--\n\nThe rows of `ids` as dicts, in their order."),
      VELLUMAR_PY_KW_METHOD("get_metadata_by_id", get_metadata_by_id,
                            "get_metadata_by_id($self, id)\n--\n\n"
                            "The row of one id as a dict with its time axis, or None."),
      VELLUMAR_PY_KW_METHOD("association_exists", association_exists,
                            "association_exists($self, id)\n--\n\nWhether a series has this id."),
      VELLUMAR_PY_KW_METHOD("list_owner_ids", list_owner_ids,
                            "list_owner_ids($self, owner_category, *, time_series_type=None, resolution=None)\n--\n\n"
                            "The distinct owner ids of a category that hold matching series."),
      VELLUMAR_PY_KW_METHOD("count_array_references", count_array_references,
                            "count_array_references($self, data_hash)\n--\n\n"
                            "How many SingleTimeSeries ('sts') and DeterministicSingleTimeSeries ('dst') rows name "
                            "the array."),
  };
}

}  // namespace vellumar::py
