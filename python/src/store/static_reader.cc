/*
 * The Python StaticReader class. Each member takes a shared borrow through StaticAccess and stops
 * if the checks fail. It then takes the engine reader, which can be null in a forked process, and
 * turns the engine's timeline, column groups or last read into new Python objects. grid and the
 * repr both read the first instant and the resolution through first_instant and resolution_of,
 * which look at the timeline's variant kind. group_values checks the group index before it copies
 * the values out as numpy. add_static_reader_class must run first, because the class pointer stays
 * null until it does.
 */
#include "store/static_reader.h"

#include <string>

#include "convert/instants.h"
#include "convert/rows.h"
#include "frame/args.h"
#include "frame/boundary.h"
#include "frame/exceptions.h"
#include "values/series_common.h"

namespace vellumar::py {
namespace {

using StaticAccess = ReaderAccess<reader::StaticReader>;
// The class name starts the repr text. The binding name ("Py" before the class name) goes to every
// access check.
constexpr const char* kClassName = "StaticReader";
constexpr const char* kBindingName = "PyStaticReader";

// add_static_reader_class sets this through add_reader_class, and it is kept for the life of the
// process. It is null until that call.
PyTypeObject* g_static_reader_class = nullptr;

// The first instant of the timeline; nothing for one without instants.
std::optional<Instant> first_instant(const reader::Timeline& t) {
  // A regular grid gives its start even when its extent is zero.
  if (const auto* grid = std::get_if<reader::RegularTimeline>(&t.kind)) return grid->start;
  // Any kind that is neither regular nor explicit is read as a breakpoint timeline, and its union
  // of instants stands in as the list.
  const std::vector<Instant>& instants = std::holds_alternative<reader::ExplicitTimeline>(t.kind)
                                             ? std::get<reader::ExplicitTimeline>(t.kind).instants
                                             : std::get<reader::BreakpointTimeline>(t.kind).union_instants;
  // An empty list gives nothing, so grid writes None for initial_timestamp and the repr writes
  // "None".
  if (instants.empty()) return std::nullopt;
  return instants.front();
}

// Only a regular grid has a resolution. Explicit and breakpoint timelines give nothing here, which
// is shown as None.
std::optional<Period> resolution_of(const reader::Timeline& t) {
  if (const auto* grid = std::get_if<reader::RegularTimeline>(&t.kind)) return grid->resolution;
  return std::nullopt;
}

PyObject* grid(PyObject* self, PyObject*) {
  StaticAccess access(self, kBindingName, BorrowKind::Shared);
  if (!access.ok()) return nullptr;
  // The reader is taken only after access.ok(). A null reader means the owner check has already
  // raised.
  const reader::StaticReader* found = access.reader();
  if (found == nullptr) return nullptr;
  const reader::StaticReader& r = *found;
  const std::optional<Instant> first = first_instant(r.timeline);
  const std::optional<Period> resolution = resolution_of(r.timeline);
  // The chain stops at the first failure, whether PyDict_New or any dict_set, and returns null
  // with the error set. Absent values become None, and the first instant is rendered against the
  // reader's time reference.
  PyRef d = PyRef::steal(PyDict_New());
  if (!d || !dict_set(d.get(), "time_series_type", new_str(r.timeline.series_type().name())) ||
      !dict_set(d.get(), "initial_timestamp",
                first ? new_str(render_catalog_timestamp(*first, r.time_reference)) : none()) ||
      !dict_set(d.get(), "resolution", resolution ? new_str(resolution->to_iso8601()) : none()) ||
      !dict_set(d.get(), "length", to_py(r.timeline.extent())) ||
      !dict_set(d.get(), "time_reference",
                r.time_reference ? new_str(r.time_reference->as_storage_string()) : none()))
    return nullptr;
  return d.release();
}

PyObject* groups(PyObject* self, PyObject*) {
  StaticAccess access(self, kBindingName, BorrowKind::Shared);
  if (!access.ok()) return nullptr;
  const reader::StaticReader* r = access.reader();
  if (r == nullptr) return nullptr;
  PyRef list = PyRef::steal(PyList_New(0));
  if (!list) return nullptr;
  for (const reader::StaticGroup& g : r->groups) {
    // The ids list is sized up front and filled with PyList_SET_ITEM, which takes over each new
    // int's reference. A failed conversion returns before the group's dict is made.
    PyRef ids = PyRef::steal(PyList_New(static_cast<Py_ssize_t>(g.ids.size())));
    if (!ids) return nullptr;
    for (size_t i = 0; i < g.ids.size(); ++i) {
      PyObject* id = PyLong_FromLongLong(g.ids[i].value);
      if (id == nullptr) return nullptr;
      PyList_SET_ITEM(ids.get(), static_cast<Py_ssize_t>(i), id);
    }
    PyRef d = PyRef::steal(PyDict_New());
    // Each group becomes one dict, appended in group order.
    if (!d || !dict_set(d.get(), "dtype", new_str(g.dtype().name())) ||
        !dict_set(d.get(), "element_type", new_str(g.element_type.to_string())) ||
        !set_element_shape(d.get(), g.element_shape) || !dict_set(d.get(), "ids", std::move(ids)) ||
        !list_append(list.get(), std::move(d)))
      return nullptr;
  }
  return list.release();
}

PyObject* timestamps(PyObject* self, PyObject*) {
  StaticAccess access(self, kBindingName, BorrowKind::Shared);
  if (!access.ok()) return nullptr;
  const reader::StaticReader* found = access.reader();
  if (found == nullptr) return nullptr;
  const reader::StaticReader& r = *found;
  // The loop asks timestamp_at for each index below the extent. The first index that fails ends
  // the member with its error set.
  std::vector<Instant> instants;
  instants.reserve(r.timeline.extent());
  for (uint64_t i = 0; i < r.timeline.extent(); ++i) {
    VELLUMAR_PY_ASSIGN_OR_RAISE(Instant t, r.timestamp_at(i));
    instants.push_back(t);
  }
  return spell_instants(instants, r.time_reference).release();
}

PyObject* group_values(PyObject* self, PyObject* args, PyObject* kwargs) {
  // index may be given by position or by keyword.
  static const char* const names[] = {"index", nullptr};
  PyObject* index_o = nullptr;
  if (!bind_arguments(args, kwargs, "O:group_values", names, &index_o)) return nullptr;
  StaticAccess access(self, kBindingName, BorrowKind::Shared);
  if (!access.ok()) return nullptr;
  uint64_t index = 0;
  if (!extract_arg("index", index_o, extract_u64, &index)) return nullptr;
  // The reader is taken only after the conversion, since Python code run by the conversion may
  // have forked.
  const auto* found = access.reader();
  if (found == nullptr) return nullptr;
  const std::vector<reader::StaticGroup>& all = found->groups;
  // An index at or past the group count is refused with InvalidParameterError. For example, index
  // 3 is refused when there are three groups.
  if (!check_index("group", index, all.size())) return nullptr;
  const reader::StaticGroup& g = all[index];
  // The column count comes first, then the element shape. A group of 4 ids with element shape [2,
  // 3] gives [4, 2, 3]; scalar elements give [4].
  std::vector<size_t> shape{g.ids.size()};
  shape.insert(shape.end(), g.element_shape.begin(), g.element_shape.end());
  // An unread group yields an empty array only when its shape holds no element, such as a group
  // with no ids. Otherwise it raises.
  return filled_values_to_numpy(g.values, g.filled, std::move(shape), g.dtype()).release();
}

PyObject* static_reader_repr(PyObject* self) {
  StaticAccess access(self, kBindingName, BorrowKind::Shared);
  if (!access.ok()) return nullptr;
  const reader::StaticReader* found = access.reader();
  if (found == nullptr) return nullptr;
  const reader::StaticReader& r = *found;
  const std::optional<Instant> first = first_instant(r.timeline);
  const std::optional<Period> resolution = resolution_of(r.timeline);
  size_t columns = 0;
  // The total ids over all groups. For example, groups of 2 and 3 ids give columns=5.
  for (const reader::StaticGroup& g : r.groups) columns += g.ids.size();
  return new_str(std::string(kClassName) + "(" + r.timeline.series_type().name() +
                 ", initial_timestamp=" + (first ? repr_instant(*first) : "None") +
                 ", resolution=" + (resolution ? resolution->to_iso8601() : "None") +
                 ", length=" + std::to_string(r.timeline.extent()) + ", groups=" + std::to_string(r.groups.size()) +
                 ", columns=" + std::to_string(columns) + ")")
      .release();
}

// group_values takes an argument, so it goes through the keyword-method macro. The other members
// take none.
PyMethodDef static_reader_methods[] = {
    {"grid", VELLUMAR_GUARDED(grid), METH_NOARGS,
     "grid($self)\n--\n\nThe timeline: its kind, first instant, resolution, length and time reference."},
    {"groups", VELLUMAR_GUARDED(groups), METH_NOARGS,
     "groups($self)\n--\n\nThe column groups in order: dtype, element type, element shape and column ids."},
    {"timestamps", VELLUMAR_GUARDED(timestamps), METH_NOARGS, "timestamps($self)\n--\n\nEvery instant of the timeline, in order."},
    VELLUMAR_PY_KW_METHOD("group_values", group_values,
                          "group_values($self, index)\n--\n\n"
                          "The last read of group `index`: one row per column, as a new numpy array."),
    {nullptr, nullptr, 0, nullptr},
};

constexpr const char kDoc[] =
    "A prepared columnar reader over the static series that share one timeline. Build it with "
    "Store.build_static_reader, fill it at an instant with Store.static_read, and take each column group's "
    "values with group_values.";

}  // namespace

// Borrowed, so callers must not release it.
PyTypeObject* static_reader_class() { return g_static_reader_class; }

// The new object owns the moved engine reader, with a fresh borrow flag and owner.
PyObject* new_static_reader(reader::StaticReader engine) {
  return new_reader_object(g_static_reader_class, std::move(engine));
}

// The repr is guarded like the members. The dealloc destroys the engine reader only in the owner
// process.
bool add_static_reader_class(PyObject* module) {
  return add_reader_class(module, &g_static_reader_class, "vellumar.StaticReader", sizeof(StaticReaderObject),
                          reader_dealloc<reader::StaticReader>, VELLUMAR_GUARDED(static_reader_repr), kDoc,
                          static_reader_methods);
}

}  // namespace vellumar::py
