// The members of `Store` that keep free-form store attributes: text values under text keys,
// read one at a time or all at once, set (replacing) and removed.
#include "convert/results.h"
#include "frame/args.h"
#include "frame/boundary.h"
#include "frame/exceptions.h"
#include "store/store_object.h"

namespace vellumar::py {
namespace {

// Binds and extracts the text arguments of one attribute member (`names` null-terminated, all
// required), takes the borrow, and runs `body` on the engine after the closed check.
template <size_t N, typename F>
PyObject* attribute_member(PyObject* self, PyObject* args, PyObject* kwargs, const char* format,
                           const char* const (&names)[N + 1], BorrowKind kind, F body) {
  // One slot per name. The two branches cover the key-only members (N of 1) and the key-and-value
  // member (N of 2).
  PyObject* objects[N] = {};
  bool bound = false;
  if constexpr (N == 1) {
    bound = bind_arguments(args, kwargs, format, names, &objects[0]);
  } else {
    bound = bind_arguments(args, kwargs, format, names, &objects[0], &objects[1]);
  }
  if (!bound) return nullptr;
  // The borrow is taken before conversion. It is shared for reads and exclusive for set and
  // remove.
  StoreAccess access(self, kind);
  if (!access.ok()) return nullptr;
  std::string texts[N];
  // Arguments are converted in order. The first one that is not str fails with its keyword named.
  for (size_t i = 0; i < N; ++i) {
    if (!extract_arg(names[i], objects[i], extract_str, &texts[i])) return nullptr;
  }
  // The engine is taken only after conversion. A null engine means the error is already set.
  store::Store* engine = access.engine();
  if (engine == nullptr) return nullptr;
  // body gets the converted texts: t[0] is the key and t[1], when present, is the value.
  return body(*engine, texts);
}

// Name lists for the one-key members and the key-and-value member.
constexpr const char* const kKey[] = {"key", nullptr};
constexpr const char* const kKeyValue[] = {"key", "value", nullptr};

PyObject* get_store_attribute(PyObject* self, PyObject* args, PyObject* kwargs) {
  return attribute_member<1>(self, args, kwargs, "O:get_store_attribute", kKey, BorrowKind::Shared,
                             [](store::Store& e, const std::string* t) -> PyObject* {
                               return result_to_py(e.get_store_attribute(t[0]));
                             });
}

PyObject* set_store_attribute(PyObject* self, PyObject* args, PyObject* kwargs) {
  return attribute_member<2>(self, args, kwargs, "OO:set_store_attribute", kKeyValue, BorrowKind::Exclusive,
                             [](store::Store& e, const std::string* t) -> PyObject* {
                               return result_to_py(e.set_store_attribute(t[0], t[1]));
                             });
}

PyObject* remove_store_attribute(PyObject* self, PyObject* args, PyObject* kwargs) {
  return attribute_member<1>(self, args, kwargs, "O:remove_store_attribute", kKey, BorrowKind::Exclusive,
                             [](store::Store& e, const std::string* t) -> PyObject* {
                               return result_to_py(e.remove_store_attribute(t[0]));
                             });
}

// Read-only, so it uses the shared borrow.
PyObject* list_store_attributes(PyObject* self, PyObject*) {
  return no_argument_member(self, BorrowKind::Shared, [](store::Store& e) -> PyObject* {
    VELLUMAR_PY_ASSIGN_OR_RAISE(const auto all, e.list_store_attributes());
    PyRef d = PyRef::steal(PyDict_New());
    if (!d) return nullptr;
    for (const auto& [key, value] : all) {
      PyRef k = new_str(key);
      PyRef v = new_str(value);
      // PyDict_SetItem adds its own references, so k and v still drop theirs. A repeated key would
      // keep the later value.
      if (!k || !v || PyDict_SetItem(d.get(), k.get(), v.get()) < 0) return nullptr;
    }
    return d.release();
  });
}

}  // namespace

// get and list take the shared borrow; set and remove take the exclusive borrow.
std::vector<PyMethodDef> store_attribute_methods() {
  return {
      VELLUMAR_PY_KW_METHOD("get_store_attribute", get_store_attribute,
                            "get_store_attribute($self, key)\n--\n\nThe value stored under `key`, or None."),
      VELLUMAR_PY_KW_METHOD("set_store_attribute", set_store_attribute,
                            "set_store_attribute($self, key, value)\n--\n\n"
                            "Stores `value` under `key`, replacing any value it had."),
      {"list_store_attributes", VELLUMAR_GUARDED(list_store_attributes), METH_NOARGS,
       "list_store_attributes($self)\n--\n\nEvery store attribute as a dict, keys ascending."},
      VELLUMAR_PY_KW_METHOD("remove_store_attribute", remove_store_attribute,
                            "remove_store_attribute($self, key)\n--\n\n"
                            "Removes `key`; whether it held a value."),
  };
}

}  // namespace vellumar::py
