// The members of `Store` that carry the catalogue across as JSON documents: the series rows
// and the supplemental-attribute associations, exported as text and imported from it. With
// `Store.open_without_catalog` they rebuild a store's catalogue from its array file.
#include "convert/results.h"
#include "frame/args.h"
#include "frame/boundary.h"
#include "frame/exceptions.h"
#include "store/store_object.h"
#include "vellumar/openapi/interchange.h"

namespace vellumar::py {
namespace {

// filter_member binds the filter keywords under the given method name, takes the shared borrow and
// hands the built filter by value to the lambda, which turns the export's result into a Python
// value.
PyObject* export_time_series_associations(PyObject* self, PyObject* args, PyObject* kwargs) {
  return filter_member(self, args, kwargs, "export_time_series_associations_openapi", BorrowKind::Shared,
                       [](store::Store& e, store::ListFilter f) { return result_to_py(openapi::export_ts_rows(e, f)); });
}

// The two imports: bind `json`, take the exclusive borrow, convert, check the store, then run
// `import` on the engine and the document text.
template <typename F>
PyObject* import_document(PyObject* self, PyObject* args, PyObject* kwargs, const char* format, F import) {
  // The single `json` argument is required, so json_o is always set once bind_arguments succeeds.
  static const char* const names[] = {"json", nullptr};
  PyObject* json_o;
  if (!bind_arguments(args, kwargs, format, names, &json_o)) return nullptr;
  // Imports write to the catalogue, so the exclusive borrow is taken, and taken before the text is
  // converted.
  StoreAccess access(self, BorrowKind::Exclusive);
  if (!access.ok()) return nullptr;
  std::string json;
  if (!extract_arg("json", json_o, extract_str, &json)) return nullptr;
  store::Store* engine = access.engine();
  if (engine == nullptr) return nullptr;
  // The view points into the local `json`, which outlives the import call; the import's result, or
  // its error, becomes the return value.
  return result_to_py(import(*engine, std::string_view(json)));
}

// Series rows come in through import_ts_rows, under the method name in the format.
PyObject* import_time_series_associations(PyObject* self, PyObject* args, PyObject* kwargs) {
  return import_document(self, args, kwargs, "O:import_time_series_associations_openapi", openapi::import_ts_rows);
}

// Takes no arguments; the whole association table is exported under the shared borrow.
PyObject* export_supplemental_attribute_associations(PyObject* self, PyObject*) {
  return no_argument_member(self, BorrowKind::Shared, [](store::Store& e) {
    return result_to_py(openapi::export_supplemental_attribute_associations(e));
  });
}

// The same import path as the series rows, with the supplemental-attribute importer.
PyObject* import_supplemental_attribute_associations(PyObject* self, PyObject* args, PyObject* kwargs) {
  return import_document(self, args, kwargs, "O:import_supplemental_attribute_associations_openapi",
                         openapi::import_supplemental_attribute_associations);
}

}  // namespace

// The four interchange members, gathered into the Store class by add_store_class.
std::vector<PyMethodDef> store_interchange_methods() {
  return {
      VELLUMAR_PY_KW_METHOD("export_time_series_associations_openapi", export_time_series_associations,
                            "export_time_series_associations_openapi($self, *" VELLUMAR_FILTER_SIGNATURE
                            ")\n--\n\n"
                            "The series rows that match the filter as one JSON array under the wire contract, "
                            "sorted by owner, kind, name, periods and features. PersistentTimeSeries rows are "
                            "left out. Rows name their arrays and time axes by content hash and carry no values."),
      VELLUMAR_PY_KW_METHOD("import_time_series_associations_openapi", import_time_series_associations,
                            "import_time_series_associations_openapi($self, json)\n--\n\n"
                            "Adds the series rows of a JSON array under the wire contract, all or none, each with "
                            "the association id it carries; the number of rows added. Every array and time axis "
                            "a row names must already be in the store."),
      {"export_supplemental_attribute_associations_openapi", VELLUMAR_GUARDED(export_supplemental_attribute_associations), METH_NOARGS,
       "export_supplemental_attribute_associations_openapi($self)\n--\n\n"
       "Every supplemental-attribute association as one JSON array of {component_id, component_type, attribute_id, "
       "attribute_type}, sorted by (component_id, attribute_id)."},
      VELLUMAR_PY_KW_METHOD("import_supplemental_attribute_associations_openapi",
                            import_supplemental_attribute_associations,
                            "import_supplemental_attribute_associations_openapi($self, json)\n--\n\n"
                            "Adds the supplemental-attribute associations of a JSON array, all or none, each with "
                            "a new id; the number added."),
  };
}

}  // namespace vellumar::py
