// The members of `Store` that change which series it holds: adding one or many, copying one
// onto another owner, removing by id, by filter or by owner, and moving an owner's series.
// Every Python-side check runs before the engine is called, and each engine call is all or
// nothing.
#include "convert/filters.h"
#include "convert/results.h"
#include "convert/rows.h"
#include "convert/series_values.h"
#include "frame/args.h"
#include "frame/exceptions.h"
#include "store/store_object.h"

namespace vellumar::py {
namespace {

// `features=`: None for none, a dict through the feature conversion.
bool extract_features_arg(PyObject* o, FeatureSet* out) {
  // An absent or None features argument leaves *out untouched and succeeds.
  if (o == nullptr || o == Py_None) return true;
  if (!PyDict_Check(o)) {
    raise_not_instance(o, "dict");
    // The argument note ties the raised TypeError to the features argument.
    add_argument_note("features");
    return false;
  }
  std::optional<FeatureSet> f = features_from_dict(o);
  // features_from_dict has already set its error; only the argument note is added.
  if (!f) {
    add_argument_note("features");
    return false;
  }
  *out = std::move(*f);
  return true;
}

// Converts the three owner arguments and features, then the series object, and makes one engine
// add. The series is converted only after the plain arguments passed.
PyObject* add_time_series(PyObject* self, PyObject* args, PyObject* kwargs) {
  static const char* const names[] = {"owner_id", "owner_type", "owner_category", "time_series", "features", nullptr};
  PyObject *owner_id_o, *owner_type_o, *category_o, *series_o, *features_o = nullptr;
  if (!bind_arguments(args, kwargs, "OOOO|$O:add_time_series", names, &owner_id_o, &owner_type_o, &category_o,
                      &series_o, &features_o))
    return nullptr;
  // An exclusive borrow is taken because the call writes.
  StoreAccess access(self, BorrowKind::Exclusive);
  if (!access.ok()) return nullptr;
  int64_t owner_id = 0;
  std::string owner_type;
  OwnerCategory category;
  FeatureSet features;
  if (!extract_arg("owner_id", owner_id_o, extract_i64, &owner_id) ||
      !extract_arg("owner_type", owner_type_o, extract_str, &owner_type) ||
      !extract_arg("owner_category", category_o, extract_owner_category, &category) ||
      !extract_features_arg(features_o, &features))
    return nullptr;
  std::optional<TimeSeriesData> series = extract_time_series_data(series_o);
  if (!series) return nullptr;
  store::Store* engine = access.engine();
  if (engine == nullptr) return nullptr;
  // The converted strings, series and features are moved into the request rather than copied.
  return result_to_py(engine->add(store::AddRequest{owner_id, std::move(owner_type), category, std::move(*series),
                                                 std::move(features)}));
}

// The only keys a bulk item may have; bulk_request rejects every other key before converting any
// value.
constexpr const char* kBulkKeys[] = {"owner_id", "owner_type", "owner_category", "time_series", "features"};

// Only checks the type: on success *out receives the same object, borrowed.
bool extract_dict_item(PyObject* o, PyObject** out) {
  if (!PyDict_Check(o)) return raise_not_instance(o, "dict");
  *out = o;
  return true;
}

// The value of `key` in a snapshot of a bulk item's items (see dict_items), borrowed from the
// snapshot, which holds it; null when the item has no such key. Keys are compared as text, so
// no Python code runs.
PyObject* bulk_value(PyObject* pairs, const char* key) {
  // A linear scan of the snapshot. Keys in a dict are unique, so at most one pair matches.
  for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(pairs); ++i) {
    PyObject* pair = PyTuple_GET_ITEM(pairs, i);
    // bulk_request has already refused non-string keys, so every key compared here is a str.
    if (PyUnicode_CompareWithASCIIString(PyTuple_GET_ITEM(pair, 0), key) == 0) return PyTuple_GET_ITEM(pair, 1);
  }
  return nullptr;
}

// One value of a bulk item through `extract`; a failure is reported with the key's name and
// the conversion error's class and message.
template <typename T>
bool bulk_field(PyObject* pairs, const char* key, bool (*extract)(PyObject*, T*), T* out) {
  PyObject* v = bulk_value(pairs, key);
  if (v == nullptr) {
    // For example, an item without owner_type raises "bulk add item is missing 'owner_type'".
    raise_invalid(std::string("bulk add item is missing '") + key + "'");
    return false;
  }
  if (extract(v, out)) return true;
  // The conversion's own error is taken as text and replaced by an invalid-argument error that
  // names the key.
  raise_invalid(std::string("bulk add item key '") + key + "' is invalid: " + take_error_text());
  return false;
}

// Converts bulk item `index` into a request; false with the error set. The item is read through
// a snapshot of its items, so a key or value whose Python code changes the dict cannot free
// what is still to be read.
bool bulk_request(PyObject* item, size_t index, std::vector<store::AddRequest>* out) {
  // dict_items gives the tuple of (key, value) pairs that every later lookup reads from.
  PyRef pairs = dict_items(item);
  if (!pairs) return false;
  // Keys are all checked before any value is converted, so an unknown key is reported even when a
  // value is also bad.
  for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(pairs.get()); ++i) {
    PyObject* key = PyTuple_GET_ITEM(PyTuple_GET_ITEM(pairs.get(), i), 0);
    if (!PyUnicode_Check(key)) {
      std::string text;
      if (!display_text(key, &text)) return false;
      raise_invalid("bulk add item " + std::to_string(index) + " has a non-string key " + text);
      return false;
    }
    bool known = false;
    // known becomes true once the key equals any of the accepted names.
    for (const char* k : kBulkKeys) known = known || PyUnicode_CompareWithASCIIString(key, k) == 0;
    if (!known) {
      std::string name;
      if (!display_text(key, &name)) return false;
      raise_invalid("bulk add item " + std::to_string(index) + " has unknown key '" + name +
                    "'; expected one of owner_id, owner_type, owner_category, time_series, features");
      return false;
    }
  }
  int64_t owner_id = 0;
  std::string owner_type;
  OwnerCategory category;
  // The three required fields are converted in order, and the first missing or invalid one stops
  // the item.
  if (!bulk_field(pairs.get(), "owner_id", extract_i64, &owner_id) ||
      !bulk_field(pairs.get(), "owner_type", extract_str, &owner_type) ||
      !bulk_field(pairs.get(), "owner_category", extract_owner_category, &category))
    return false;
  // time_series is looked up directly because extract_time_series_data returns an optional instead
  // of filling an out-parameter.
  PyObject* series = bulk_value(pairs.get(), "time_series");
  if (series == nullptr) {
    raise_invalid("bulk add item is missing 'time_series'");
    return false;
  }
  PyObject* features = bulk_value(pairs.get(), "features");
  FeatureSet feature_set;
  // A missing or None features leaves feature_set empty; any non-dict value is refused.
  if (features != nullptr && features != Py_None) {
    if (!PyDict_Check(features)) {
      raise_invalid("'features' must be a dict");
      return false;
    }
    std::optional<FeatureSet> f = features_from_dict(features);
    if (!f) return false;
    feature_set = std::move(*f);
  }
  // The series is converted last, after every cheaper field of the item has passed.
  std::optional<TimeSeriesData> data = extract_time_series_data(series);
  if (!data) return false;
  // Requests are appended in item order, so the engine's ids can follow the order of items.
  out->push_back(store::AddRequest{owner_id, std::move(owner_type), category, std::move(*data), std::move(feature_set)});
  return true;
}

PyObject* add_time_series_bulk(PyObject* self, PyObject* args, PyObject* kwargs) {
  static const char* const names[] = {"items", nullptr};
  PyObject* items_o;
  if (!bind_arguments(args, kwargs, "O:add_time_series_bulk", names, &items_o)) return nullptr;
  StoreAccess access(self, BorrowKind::Exclusive);
  if (!access.ok()) return nullptr;
  // The items are read from a tuple of their own, which holds each of them and which no
  // Python code can empty while a conversion runs (it could empty a list it reached through
  // the garbage collector's referrers).
  PyRef items;
  // The unary + turns the capture-free lambda into the plain function pointer extract_arg takes.
  // Any sequence is copied into a tuple.
  if (!extract_arg("items", items_o, +[](PyObject* o, PyRef* out) {
        if (!check_sequence(o)) return false;
        *out = PyRef::steal(PySequence_Tuple(o));
        return bool(*out);
      }, &items))
    return nullptr;
  const Py_ssize_t count = PyTuple_GET_SIZE(items.get());
  // A first pass checks that every item is a dict before any item is converted, reporting failures
  // under "items".
  for (Py_ssize_t i = 0; i < count; ++i) {
    PyObject* item = PyTuple_GET_ITEM(items.get(), i);
    if (!extract_arg("items", item, extract_dict_item, &item)) return nullptr;
  }
  std::vector<store::AddRequest> requests;
  // One request per item, so the vector never grows past this reservation.
  requests.reserve(static_cast<size_t>(count));
  for (Py_ssize_t i = 0; i < count; ++i) {
    // The second pass stops at the first bad item, before the engine is called, so nothing is
    // written.
    if (!bulk_request(PyTuple_GET_ITEM(items.get(), i), static_cast<size_t>(i), &requests)) return nullptr;
  }
  store::Store* engine = access.engine();
  if (engine == nullptr) return nullptr;
  // The whole vector goes to the engine in one call, which the docstring gives as one commit or
  // none.
  return result_to_py(engine->add_time_series_bulk(std::move(requests)));
}

PyObject* copy_time_series(PyObject* self, PyObject* args, PyObject* kwargs) {
  static const char* const names[] = {"src", "dst_owner_id", "dst_owner_type", "new_name", nullptr};
  PyObject *src_o, *dst_id_o, *dst_type_o, *new_name_o = nullptr;
  if (!bind_arguments(args, kwargs, "OOO|$O:copy_time_series", names, &src_o, &dst_id_o, &dst_type_o, &new_name_o))
    return nullptr;
  StoreAccess access(self, BorrowKind::Exclusive);
  if (!access.ok()) return nullptr;
  int64_t src = 0, dst_owner_id = 0;
  std::string dst_owner_type;
  std::optional<std::string> new_name;
  // new_name is keyword-only; when omitted, its optional stays empty and is passed on that way.
  if (!extract_arg("src", src_o, extract_i64, &src) || !extract_arg("dst_owner_id", dst_id_o, extract_i64, &dst_owner_id) ||
      !extract_arg("dst_owner_type", dst_type_o, extract_str, &dst_owner_type) ||
      !extract_optional_arg("new_name", new_name_o, extract_str, &new_name))
    return nullptr;
  store::Store* engine = access.engine();
  if (engine == nullptr) return nullptr;
  // The source id is wrapped as a TimeSeriesId; the destination owner is passed as plain id and
  // type.
  return result_to_py(engine->copy_time_series(TimeSeriesId(src), dst_owner_id, dst_owner_type, new_name));
}

// The optional owner pair of remove_by_ids and clear_time_series.
bool extract_owner(PyObject* id_o, PyObject* category_o, std::optional<int64_t>* owner_id,
                   std::optional<OwnerCategory>* category) {
  // Both parts are optional here; the callers check them together with check_owner_pair right
  // after.
  return extract_optional_arg("owner_id", id_o, extract_i64, owner_id) &&
         extract_optional_arg("owner_category", category_o, extract_owner_category, category);
}

PyObject* remove_by_ids(PyObject* self, PyObject* args, PyObject* kwargs) {
  static const char* const names[] = {"ids", "owner_id", "owner_category", nullptr};
  PyObject *ids_o, *owner_id_o = nullptr, *category_o = nullptr;
  if (!bind_arguments(args, kwargs, "O|$OO:remove_by_ids", names, &ids_o, &owner_id_o, &category_o)) return nullptr;
  StoreAccess access(self, BorrowKind::Exclusive);
  if (!access.ok()) return nullptr;
  std::vector<TimeSeriesId> ids;
  std::optional<int64_t> owner_id;
  std::optional<OwnerCategory> category;
  // The pair check runs after conversion, so the guarded call below may dereference category
  // whenever owner_id is set.
  if (!extract_arg("ids", ids_o, extract_ids, &ids) || !extract_owner(owner_id_o, category_o, &owner_id, &category) ||
      !check_owner_pair("remove_by_ids", owner_id, category))
    return nullptr;
  store::Store* engine = access.engine();
  if (engine == nullptr) return nullptr;
  // With an owner, removal goes through the owner-guarded engine call; without one, the ids alone
  // decide.
  return result_to_py(owner_id ? engine->remove_by_ids_for_owner(ids, *owner_id, *category)
                               : engine->remove_by_ids(ids));
}

PyObject* remove_by_filter(PyObject* self, PyObject* args, PyObject* kwargs) {
  // filter_member binds and converts the filter keywords under an exclusive borrow and hands the
  // lambda the resulting ListFilter.
  return filter_member(self, args, kwargs, "remove_by_filter", BorrowKind::Exclusive,
                       [](store::Store& e, store::ListFilter f) { return result_to_py(e.remove_by_filter(f)); });
}

PyObject* clear_time_series(PyObject* self, PyObject* args, PyObject* kwargs) {
  static const char* const names[] = {"owner_id", "owner_category", nullptr};
  PyObject *owner_id_o = nullptr, *category_o = nullptr;
  if (!bind_arguments(args, kwargs, "|$OO:clear_time_series", names, &owner_id_o, &category_o)) return nullptr;
  StoreAccess access(self, BorrowKind::Exclusive);
  if (!access.ok()) return nullptr;
  std::optional<int64_t> owner_id;
  std::optional<OwnerCategory> category;
  if (!extract_owner(owner_id_o, category_o, &owner_id, &category) ||
      !check_owner_pair("clear_time_series", owner_id, category))
    return nullptr;
  store::Store* engine = access.engine();
  if (engine == nullptr) return nullptr;
  // The pair is built only when owner_id was given; an empty optional asks the engine to clear
  // every series of the store.
  std::optional<std::pair<int64_t, OwnerCategory>> owner;
  if (owner_id) owner.emplace(*owner_id, *category);
  return result_to_py(engine->clear_time_series(owner));
}

PyObject* replace_owner(PyObject* self, PyObject* args, PyObject* kwargs) {
  static const char* const names[] = {"old_owner", "new_owner", "owner_category", nullptr};
  PyObject *old_o, *new_o, *category_o;
  // All three arguments are required, with no keyword-only part.
  if (!bind_arguments(args, kwargs, "OOO:replace_owner", names, &old_o, &new_o, &category_o)) return nullptr;
  StoreAccess access(self, BorrowKind::Exclusive);
  if (!access.ok()) return nullptr;
  int64_t old_owner = 0, new_owner = 0;
  OwnerCategory category;
  if (!extract_arg("old_owner", old_o, extract_i64, &old_owner) ||
      !extract_arg("new_owner", new_o, extract_i64, &new_owner) ||
      !extract_arg("owner_category", category_o, extract_owner_category, &category))
    return nullptr;
  store::Store* engine = access.engine();
  if (engine == nullptr) return nullptr;
  // The owner category goes with both owner ids to the engine, whose result is converted or
  // raised.
  return result_to_py(engine->replace_owner(old_owner, new_owner, category));
}

}  // namespace

// The method table for the seven write members, with the filter keywords spliced into
// remove_by_filter's signature.
std::vector<PyMethodDef> store_write_methods() {
  return {
      VELLUMAR_PY_KW_METHOD("add_time_series", add_time_series,
                            "add_time_series($self, owner_id, owner_type, owner_category, time_series, *, "
                            "features=None)\n--\n\nAdds one series for an owner; its new association id."),
      VELLUMAR_PY_KW_METHOD("add_time_series_bulk", add_time_series_bulk,
                            "add_time_series_bulk($self, items)\n--\n\nAdds many series in one commit, or none; the "
                            "new ids in the order of `items`.\n\nEach item is a dict with the keys \"owner_id\" "
                            "(int), \"owner_type\" (str), \"owner_category\" (OwnerCategory) and \"time_series\" "
                            "(a series object), all required, and optionally \"features\" (a dict or None); no "
                            "other key is accepted. Every item is checked before anything is written."),
      VELLUMAR_PY_KW_METHOD("copy_time_series", copy_time_series,
                            "copy_time_series($self, src, dst_owner_id, dst_owner_type, *, new_name=None)\n--\n\n"
                            "Files the series `src` under another owner, sharing its stored array; the new id."),
      VELLUMAR_PY_KW_METHOD("remove_by_ids", remove_by_ids,
                            "remove_by_ids($self, ids, *, owner_id=None, owner_category=None)\n--\n\n"
                            "Removes the series of `ids`, all or none; the number removed."),
      VELLUMAR_PY_KW_METHOD("remove_by_filter", remove_by_filter,
                            "remove_by_filter($self, *" VELLUMAR_FILTER_SIGNATURE ")\n--\n\n"
                            "Removes every series that matches the filter; the number removed."),
      VELLUMAR_PY_KW_METHOD("clear_time_series", clear_time_series,
                            "clear_time_series($self, *, owner_id=None, owner_category=None)\n--\n\n"
                            "Removes every series of one owner, or of the store; the number removed."),
      VELLUMAR_PY_KW_METHOD("replace_owner", replace_owner,
                            "replace_owner($self, old_owner, new_owner, owner_category)\n--\n\n"
                            "Moves every series of one owner to another owner id; the number moved."),
  };
}

}  // namespace vellumar::py
