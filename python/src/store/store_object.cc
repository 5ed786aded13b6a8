/*
 * Converts Python arguments into engine values for the Store's member files, and runs the shared
 * sequence for members whose only argument is a list of ids or a content hash. Each converter
 * returns false with a Python exception set, so a caller can simply return null. The two wrappers
 * keep the same order as the other members. They bind the arguments, run the StoreAccess checks,
 * convert the argument, check that the store is open, and then call `query`. Because of that
 * order, a bad argument is reported before a closed store.
 */
#include "store/store_object.h"

#include "convert/filters.h"
#include "frame/args.h"
#include "frame/exceptions.h"
#include "vellumar/text.h"

namespace vellumar::py {

bool extract_path(PyObject* o, std::filesystem::path* out) {
  // PyOS_FSPath accepts a str, a bytes object or an os.PathLike, and returns a str or bytes. A
  // bytes result is refused on the next line, so b"/tmp/x" raises an error naming str.
  PyRef fspath = PyRef::steal(PyOS_FSPath(o));
  if (!fspath) return false;
  if (!PyUnicode_Check(fspath.get())) return raise_not_instance(fspath.get(), "str");
  // The file-system encoding gives back the bytes a str path stands for (undecodable bytes
  // included, through their surrogate escapes).
  PyRef bytes = PyRef::steal(PyUnicode_EncodeFSDefault(fspath.get()));
  if (!bytes) return false;
  *out = std::filesystem::path(std::string(PyBytes_AS_STRING(bytes.get()), PyBytes_GET_SIZE(bytes.get())));
  return true;
}

std::string path_text(const std::filesystem::path& path) { return lossy_utf8(path.native()); }

bool extract_ids(PyObject* o, std::vector<TimeSeriesId>* out) {
  std::vector<int64_t> raw;
  // All items are converted into `raw` first, so `out` is left unchanged when any item fails to
  // convert.
  if (!extract_sequence(o, extract_i64, &raw)) return false;
  out->clear();
  out->reserve(raw.size());
  for (int64_t v : raw) out->push_back(TimeSeriesId(v));
  return true;
}

bool extract_data_hash_arg(PyObject* o, ContentHash* out) {
  std::string text;
  if (!extract_arg("data_hash", o, extract_str, &text)) return false;
  std::optional<ContentHash> h = ContentHash::from_hex(text);
  if (!h) {
    raise_invalid("data_hash must be a 64-character hex string");
    return false;
  }
  *out = *h;
  return true;
}

bool check_owner_pair(const char* member, const std::optional<int64_t>& owner_id,
                      const std::optional<OwnerCategory>& owner_category) {
  // Passes when both values are present or both are absent. For example, owner_id=5 with no
  // owner_category raises.
  if (owner_id.has_value() == owner_category.has_value()) return true;
  raise_invalid(std::string(member) + " requires both owner_id and owner_category, or neither");
  return false;
}

std::optional<store::ListFilter> filter_from_objects(PyObject* const o[kFilterKeywordCount]) {
  FilterKeywords keywords;
  if (!FilterKeywords::extract(o, &keywords)) return std::nullopt;
  return build_list_filter(keywords);
}

std::string take_error_text() {
  std::string text;
  {
    SavedError pending;
    PyObject* e = pending.value();
    if (e != nullptr) {
      PyRef message = PyRef::steal(PyObject_Str(e));
      // If str() or the UTF-8 conversion fails, the text falls back to "?". Any new error from
      // that failure is also cleared below. With no pending error, the text is empty.
      const char* m = message ? PyUnicode_AsUTF8(message.get()) : nullptr;
      text = type_name(e) + ": " + (m != nullptr ? m : "?");
    }
  }
  PyErr_Clear();
  return text;
}

PyObject* ids_member(PyObject* self, PyObject* args, PyObject* kwargs, const char* format,
                     PyObject* (*query)(store::Store& engine, const std::vector<TimeSeriesId>& ids)) {
  static const char* const names[] = {"ids", nullptr};
  PyObject* ids_o;
  if (!bind_arguments(args, kwargs, format, names, &ids_o)) return nullptr;
  StoreAccess access(self, BorrowKind::Shared);
  if (!access.ok()) return nullptr;
  std::vector<TimeSeriesId> ids;
  // As in id_query, the ids are converted after the access checks and before the closed check.
  if (!extract_arg("ids", ids_o, extract_ids, &ids)) return nullptr;
  store::Store* engine = access.engine();
  if (engine == nullptr) return nullptr;
  return query(*engine, ids);
}

PyObject* hash_member(PyObject* self, PyObject* args, PyObject* kwargs, const char* format,
                      PyObject* (*query)(store::Store& engine, const ContentHash& hash)) {
  static const char* const names[] = {"data_hash", nullptr};
  PyObject* hash_o;
  if (!bind_arguments(args, kwargs, format, names, &hash_o)) return nullptr;
  StoreAccess access(self, BorrowKind::Shared);
  if (!access.ok()) return nullptr;
  ContentHash hash;
  // A non-str or malformed hash is refused here, before the store is checked for being open.
  if (!extract_data_hash_arg(hash_o, &hash)) return nullptr;
  store::Store* engine = access.engine();
  if (engine == nullptr) return nullptr;
  return query(*engine, hash);
}

}  // namespace vellumar::py
