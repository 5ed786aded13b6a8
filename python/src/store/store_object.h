// StoreObject: the Python `Store` (an optional engine store, empty once closed, with its path
// text, read-only flag, borrow flag and owning thread), and StoreAccess, the checks every member
// runs after binding its arguments (see frame/access.h). The members live in store_*.cc by
// concern; each file hands its method table to the class set-up in store_lifecycle.cc.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "convert/filters.h"
#include "frame/access.h"
#include "frame/pyref.h"
#include "vellumar/store/store.h"

namespace vellumar::py {

struct StoreObject {
  PyObject_HEAD
  std::string path;                    // the path text, or "in-memory"
  std::optional<store::Store> engine;  // empty once closed
  bool read_only;
  BorrowFlag borrow;
  OwnerThread owner;
};

// The `Store` class (borrowed), or null before its set-up ran.
PyTypeObject* store_class();

// The engine store of a Store object, or null once closed.
inline store::Store* open_engine(StoreObject& s) { return s.engine ? &*s.engine : nullptr; }

// The checks of one member of `Store` (see Access); `engine()` raises "store is closed".
class StoreAccess : public Access<StoreObject> {
 public:
  StoreAccess(PyObject* self, BorrowKind kind) : Access<StoreObject>(self, "PyStore", kind) {}
};

// Runs `body(engine)` under the member's borrow after the closed check, for members without
// arguments.
template <typename F>
PyObject* no_argument_member(PyObject* self, BorrowKind kind, F body) {
  StoreAccess access(self, kind);
  if (!access.ok()) return nullptr;
  store::Store* engine = access.engine();
  if (engine == nullptr) return nullptr;
  return body(*engine);
}

// Converters shared by the store's members; each returns false with the error set.
// A path argument: a str or an os.PathLike giving a str. `text` gets its display form.
bool extract_path(PyObject* o, std::filesystem::path* out);
std::string path_text(const std::filesystem::path& path);
// A sequence (not a str) of ids.
bool extract_ids(PyObject* o, std::vector<TimeSeriesId>* out);
// A `data_hash` argument: a str of 64 hexadecimal digits, either case, decoded (with the
// argument's note on a non-str; InvalidParameterError for other text).
bool extract_data_hash_arg(PyObject* o, ContentHash* out);

// Refuses one of owner_id and owner_category given without the other:
// "<member> requires both owner_id and owner_category, or neither".
bool check_owner_pair(const char* member, const std::optional<int64_t>& owner_id,
                      const std::optional<OwnerCategory>& owner_category);

// Extracts bound filter keywords and converts them into the engine's filter.
std::optional<store::ListFilter> filter_from_objects(PyObject* const objects[kFilterKeywordCount]);

// The pending exception as "<class name>: <message>", cleared.
std::string take_error_text();

// The method tables of the member files, each ending before the sentinel.
std::vector<PyMethodDef> store_lifecycle_methods();
std::vector<PyGetSetDef> store_lifecycle_getset();
std::vector<PyMethodDef> store_write_methods();
std::vector<PyMethodDef> store_read_methods();
std::vector<PyMethodDef> store_listing_methods();
std::vector<PyMethodDef> store_transaction_methods();
std::vector<PyGetSetDef> store_transaction_getset();
std::vector<PyMethodDef> store_transform_methods();
std::vector<PyMethodDef> store_reader_methods();
std::vector<PyMethodDef> store_count_methods();
std::vector<PyMethodDef> store_show_methods();
std::vector<PyMethodDef> store_attribute_methods();
std::vector<PyMethodDef> store_association_methods();
std::vector<PyMethodDef> store_interchange_methods();

// Creates the `Store` class from the member tables and adds it to `module`.
bool add_store_class(PyObject* module);

}  // namespace vellumar::py

namespace vellumar::py {

// The calling sequence of a member whose arguments are only the filter keywords: bind, borrow,
// build the filter, check the store, then run `query` on the engine and the filter.
template <typename F>
PyObject* filter_member(PyObject* self, PyObject* args, PyObject* kwargs, const char* function, BorrowKind kind,
                        F query) {
  PyObject* o[kFilterKeywordCount] = {};
  if (!FilterKeywords::bind(args, kwargs, function, o)) return nullptr;
  StoreAccess access(self, kind);
  if (!access.ok()) return nullptr;
  std::optional<store::ListFilter> filter = filter_from_objects(o);
  if (!filter) return nullptr;
  store::Store* engine = access.engine();
  if (engine == nullptr) return nullptr;
  return query(*engine, std::move(*filter));
}

// The same for a shared-borrow member whose one argument is `ids`, a sequence of ids; `format`
// is its argument format ("O:<member>").
PyObject* ids_member(PyObject* self, PyObject* args, PyObject* kwargs, const char* format,
                     PyObject* (*query)(store::Store& engine, const std::vector<TimeSeriesId>& ids));
// The same for a shared-borrow member whose one argument is `data_hash`.
PyObject* hash_member(PyObject* self, PyObject* args, PyObject* kwargs, const char* format,
                      PyObject* (*query)(store::Store& engine, const ContentHash& hash));

}  // namespace vellumar::py
