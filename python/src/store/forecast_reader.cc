/*
 * Exposes the engine's prepared forecast reader to Python as the ForecastReader class. Every
 * member first takes shared access through ForecastAccess and returns null when that access or its
 * reader() fails. It then reads fields of the engine reader and converts them to new Python
 * objects. entry_member gathers the steps shared by the members that take an index: argument
 * binding, index extraction and a range check before the body sees an entry.
 * add_forecast_reader_class creates the class object once and keeps it in g_forecast_reader_class,
 * which new_forecast_reader uses to wrap engine readers.
 */
#include "store/forecast_reader.h"

#include <string>

#include "convert/instants.h"
#include "frame/args.h"
#include "frame/boundary.h"
#include "frame/exceptions.h"
#include "values/series_common.h"

namespace vellumar::py {
namespace {

using ForecastAccess = ReaderAccess<reader::ForecastReader>;
constexpr const char* kClassName = "ForecastReader";
constexpr const char* kBindingName = "PyForecastReader";

// Set by add_forecast_reader_class during the module's exec step; read by forecast_reader_class
// and new_forecast_reader.
PyTypeObject* g_forecast_reader_class = nullptr;

PyObject* entries(PyObject* self, PyObject*) {
  ForecastAccess access(self, kBindingName, BorrowKind::Shared);
  if (!access.ok()) return nullptr;
  const auto* found = access.reader();
  if (found == nullptr) return nullptr;
  const std::vector<reader::ForecastEntry>& all = found->entries;
  // The list is made at full length and each cell is filled by PyList_SET_ITEM, which takes the
  // new id's reference. If an id cannot be made, dropping the PyRef frees the partly filled list,
  // whose unfilled cells are still null.
  PyRef list = PyRef::steal(PyList_New(static_cast<Py_ssize_t>(all.size())));
  if (!list) return nullptr;
  for (size_t i = 0; i < all.size(); ++i) {
    PyObject* id = PyLong_FromLongLong(all[i].id.value);
    if (id == nullptr) return nullptr;
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), id);
  }
  return list.release();
}

PyObject* timeline(PyObject* self, PyObject*) {
  ForecastAccess access(self, kBindingName, BorrowKind::Shared);
  if (!access.ok()) return nullptr;
  const reader::ForecastReader* found = access.reader();
  if (found == nullptr) return nullptr;
  const reader::ForecastReader& r = *found;
  PyRef d = PyRef::steal(PyDict_New());
  // Each value is made before dict_set, which returns false on a null value. The first failed
  // conversion or insertion therefore ends the chain with its error, and the dict is freed.
  // time_reference becomes None when the reader has none, and initial_timestamp is rendered with
  // that same reference.
  if (!d ||
      !dict_set(d.get(), "initial_timestamp", new_str(render_catalog_timestamp(r.initial_timestamp, r.time_reference))) ||
      !dict_set(d.get(), "resolution", new_str(r.resolution.to_iso8601())) ||
      !dict_set(d.get(), "interval", new_str(r.interval.to_iso8601())) ||
      !dict_set(d.get(), "count", to_py(r.count)) ||
      !dict_set(d.get(), "time_series_type", new_str(r.time_series_type.name())) ||
      !dict_set(d.get(), "time_reference",
                r.time_reference ? new_str(r.time_reference->as_storage_string()) : none()))
    return nullptr;
  return d.release();
}

PyObject* num_slots(PyObject* self, PyObject*) {
  ForecastAccess access(self, kBindingName, BorrowKind::Shared);
  if (!access.ok()) return nullptr;
  const reader::ForecastReader* r = access.reader();
  if (r == nullptr) return nullptr;
  // Counts windows, not entries: entry_slot maps each entry to one of these slots.
  return to_py(r->slots.size()).release();
}

// The members of one entry index: bind, borrow, extract, range check, then `body` on the entry.
template <typename F>
PyObject* entry_member(PyObject* self, PyObject* args, PyObject* kwargs, const char* format, F body) {
  static const char* const names[] = {"index", nullptr};
  PyObject* index_o = nullptr;
  if (!bind_arguments(args, kwargs, format, names, &index_o)) return nullptr;
  ForecastAccess access(self, kBindingName, BorrowKind::Shared);
  if (!access.ok()) return nullptr;
  uint64_t index = 0;
  if (!extract_arg("index", index_o, extract_u64, &index)) return nullptr;
  const reader::ForecastReader* found = access.reader();
  if (found == nullptr) return nullptr;
  const reader::ForecastReader& r = *found;
  // Rejects any index not below the entry count; with 4 entries, index 3 passes and index 4
  // raises.
  if (!check_index("entry", index, r.entries.size())) return nullptr;
  // `access` lives until `body` returns, so the reader stays borrowed while the entry is
  // converted.
  return body(r, r.entries[index]);
}

PyObject* entry_slot(PyObject* self, PyObject* args, PyObject* kwargs) {
  return entry_member(self, args, kwargs, "O:entry_slot", [](const reader::ForecastReader&,
                                                             const reader::ForecastEntry& e) {
    return to_py(e.slot).release();
  });
}

PyObject* entry_values(PyObject* self, PyObject* args, PyObject* kwargs) {
  return entry_member(self, args, kwargs, "O:entry_values",
                      [](const reader::ForecastReader& r, const reader::ForecastEntry& e) {
                        // Entries with the same slot read the same window, so they give arrays of
                        // equal contents.
                        const reader::WindowSlot& slot = r.slots[e.slot];
                        return filled_values_to_numpy(slot.values, slot.filled, slot.window_shape, slot.dtype())
                            .release();
                      });
}

PyObject* timestamps(PyObject* self, PyObject*) {
  ForecastAccess access(self, kBindingName, BorrowKind::Shared);
  if (!access.ok()) return nullptr;
  const reader::ForecastReader* found = access.reader();
  if (found == nullptr) return nullptr;
  const reader::ForecastReader& r = *found;
  std::vector<Instant> starts;
  starts.reserve(r.count);
  // Window k starts at initial_timestamp plus k intervals; an initial 00:00 with interval PT6H and
  // count 3 gives 00:00, 06:00 and 12:00.
  for (uint64_t k = 0; k < r.count; ++k) {
    std::optional<Instant> t = r.interval.add_to(r.initial_timestamp, static_cast<int64_t>(k));
    // An add past the instant range gives no value; this raises InvalidParameterError and discards
    // the starts made so far.
    if (!t) return raise_invalid("timestamp at index " + std::to_string(k) + " on the forecast window grid is out of range");
    starts.push_back(*t);
  }
  return spell_instants(starts, r.time_reference).release();
}

PyObject* forecast_reader_repr(PyObject* self) {
  ForecastAccess access(self, kBindingName, BorrowKind::Shared);
  if (!access.ok()) return nullptr;
  const reader::ForecastReader* found = access.reader();
  if (found == nullptr) return nullptr;
  const reader::ForecastReader& r = *found;
  // Shows the type, first issue time, grid and counts; the time reference is left out.
  return new_str(std::string(kClassName) + "(time_series_type=" + r.time_series_type.name() +
                 ", initial_timestamp=" + repr_instant(r.initial_timestamp) +
                 ", resolution=" + r.resolution.to_iso8601() + ", interval=" + r.interval.to_iso8601() +
                 ", count=" + std::to_string(r.count) + ", entries=" + std::to_string(r.entries.size()) + ")")
      .release();
}

// Only entry_slot and entry_values take arguments, through keyword binding; the rest take none.
PyMethodDef forecast_reader_methods[] = {
    {"entries", VELLUMAR_GUARDED(entries), METH_NOARGS, "entries($self)\n--\n\nThe association id of every entry, in entry order."},
    {"timeline", VELLUMAR_GUARDED(timeline), METH_NOARGS,
     "timeline($self)\n--\n\nThe window timeline: first issue time, resolution, interval, window count, kind and "
     "time reference."},
    {"num_slots", VELLUMAR_GUARDED(num_slots), METH_NOARGS,
     "num_slots($self)\n--\n\nThe number of distinct windows one read fills."},
    VELLUMAR_PY_KW_METHOD("entry_slot", entry_slot,
                          "entry_slot($self, index)\n--\n\n"
                          "The slot of entry `index`; entries with equal slots share one window."),
    {"timestamps", VELLUMAR_GUARDED(timestamps), METH_NOARGS, "timestamps($self)\n--\n\nEvery window's issue time, in order."},
    VELLUMAR_PY_KW_METHOD("entry_values", entry_values,
                          "entry_values($self, index)\n--\n\n"
                          "The last window read for entry `index`, as a new numpy array."),
    {nullptr, nullptr, 0, nullptr},
};

constexpr const char kDoc[] =
    "A prepared per-entry window reader over dense forecasts of one type that share one window timeline. Build it "
    "with Store.build_forecast_reader, fill it at an issue time with Store.forecast_read, and take each entry's "
    "window with entry_values.";

}  // namespace

PyTypeObject* forecast_reader_class() { return g_forecast_reader_class; }

// Takes the engine reader by value and moves it into the new Python object.
PyObject* new_forecast_reader(reader::ForecastReader engine) {
  return new_reader_object(g_forecast_reader_class, std::move(engine));
}

bool add_forecast_reader_class(PyObject* module) {
  // Creates the class with the reader's dealloc, the repr and the method table, and stores it in
  // g_forecast_reader_class; false with the error set if the module refuses it.
  return add_reader_class(module, &g_forecast_reader_class, "vellumar.ForecastReader", sizeof(ForecastReaderObject),
                          reader_dealloc<reader::ForecastReader>, VELLUMAR_GUARDED(forecast_reader_repr), kDoc,
                          forecast_reader_methods);
}

}  // namespace vellumar::py
