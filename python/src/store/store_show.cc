// Store.show: a short summary of what a store holds, built from catalogue aggregates only and
// handed to Python's own print().
#include <algorithm>
#include <array>
#include <string>

#include "frame/args.h"
#include "frame/exceptions.h"
#include "store/store_object.h"

namespace vellumar::py {
namespace {

// The kinds in the order of their TimeSeriesType values, the order the printout lists them.
constexpr std::array<TimeSeriesType::Kind, TimeSeriesType::kCount> kPrintOrder = {
    TimeSeriesType::SingleTimeSeries, TimeSeriesType::NonSequentialTimeSeries, TimeSeriesType::PersistentTimeSeries,
    TimeSeriesType::Deterministic,    TimeSeriesType::DeterministicSingleTimeSeries,
    TimeSeriesType::Probabilistic,    TimeSeriesType::Scenarios};

// The suffix for a count: 1 gives "", and 0 or 2 give "s", as in "1 association" and "0
// associations".
std::string plural(uint64_t n) { return n == 1 ? "" : "s"; }

// The catalogue's figures, gathered before anything is printed.
struct Figures {
  // Per-type counts in the order the engine returns them; render reorders them by kPrintOrder.
  std::vector<std::pair<TimeSeriesType, int64_t>> per_kind;
  store::DetailedTimeSeriesCounts owners;
  uint64_t arrays = 0;
  int64_t attachments = 0;
  int64_t edges = 0;
};

// Fills the figures in order. The first query that fails returns its error and leaves the later
// fields at their defaults, so show prints nothing.
Status gather(const store::Store& e, Figures* f) {
  VELLUMAR_ASSIGN_OR_RETURN(f->per_kind, e.counts_by_type());
  VELLUMAR_ASSIGN_OR_RETURN(f->owners, e.time_series_counts_detailed());
  VELLUMAR_ASSIGN_OR_RETURN(f->arrays, e.num_distinct_arrays());
  // The empty filter {} asks for the count over every association.
  VELLUMAR_ASSIGN_OR_RETURN(f->attachments, e.count_supplemental_attribute_associations({}));
  VELLUMAR_ASSIGN_OR_RETURN(f->edges, e.count_parent_child_associations({}));
  return {};
}

std::string render(const StoreObject& s, const Figures& f) {
  std::string text = "Store: " + s.path + " (" + (s.read_only ? "read-only" : "read-write") + ")\n";
  std::vector<std::pair<std::string, std::string>> lines;  // kind name, count
  uint64_t total = 0;
  // Walking kPrintOrder outside fixes the listing order whatever order per_kind came in. Several
  // entries of one kind keep their per_kind order.
  for (TimeSeriesType::Kind kind : kPrintOrder) {
    for (const auto& [type, n] : f.per_kind) {
      // Zero or negative counts are skipped, so a store holding no series prints "Time series:
      // none".
      if (type.kind() != kind || n <= 0) continue;
      lines.emplace_back(type.name(), std::to_string(n));
      total += static_cast<uint64_t>(n);
    }
  }
  if (lines.empty()) {
    text += "Time series: none\n";
  } else {
    // For example, 3 associations over 1 array print "Time series: 3 associations over 1 distinct
    // array".
    text += "Time series: " + std::to_string(total) + " association" + plural(total) + " over " +
            std::to_string(f.arrays) + " distinct array" + plural(f.arrays) + "\n";
    // Names are left-aligned and counts right-aligned to the widest of each. With counts "12" and
    // "3", the "3" gets one leading space.
    size_t name_width = 0, count_width = 0;
    for (const auto& [name, count] : lines) {
      name_width = std::max(name_width, name.size());
      count_width = std::max(count_width, count.size());
    }
    for (const auto& [name, count] : lines) {
      text += "  " + name + std::string(name_width - name.size(), ' ') + "  " +
              std::string(count_width - count.size(), ' ') + count + "\n";
    }
  }
  const uint64_t components = f.owners.components_with_time_series;
  const uint64_t attributes = f.owners.supplemental_attributes_with_time_series;
  text += "Owners with time series: " + std::to_string(components) + " component" + plural(components) + ", " +
          std::to_string(attributes) + " supplemental attribute" + plural(attributes) + "\n";
  text += "Supplemental attribute attachments: " + std::to_string(f.attachments) + "\n";
  // No trailing newline is added, since print() ends the text with one.
  text += "Parent/child edges: " + std::to_string(f.edges);
  return text;
}

PyObject* show(PyObject* self, PyObject* args, PyObject* kwargs) {
  static const char* const names[] = {"file", nullptr};
  PyObject* file = nullptr;
  // file is keyword-only and optional.
  if (!bind_arguments(args, kwargs, "|$O:show", names, &file)) return nullptr;
  StoreAccess access(self, BorrowKind::Shared);
  if (!access.ok()) return nullptr;
  store::Store* engine = access.engine();
  if (engine == nullptr) return nullptr;
  Figures figures;
  // All figures are gathered before anything is rendered, so a failed query raises without
  // printing.
  VELLUMAR_PY_RAISE_IF_ERROR(gather(*engine, &figures));
  PyRef text = new_str(render(*access.object(), figures));
  if (!text) return nullptr;
  // Python's builtin print is used, so file= behaves exactly as it does for print.
  PyRef print = import_attr("builtins", "print");
  if (!print) return nullptr;
  PyRef call_args = PyRef::steal(PyTuple_Pack(1, text.get()));
  if (!call_args) return nullptr;
  PyRef call_kwargs;
  // With file omitted or None, no kwargs are passed and print writes to sys.stdout.
  if (file != nullptr && file != Py_None) {
    call_kwargs = PyRef::steal(PyDict_New());
    if (!call_kwargs || PyDict_SetItemString(call_kwargs.get(), "file", file) < 0) return nullptr;
  }
  // A null kwargs is accepted by PyObject_Call and means no keyword arguments.
  PyRef result = PyRef::steal(PyObject_Call(print.get(), call_args.get(), call_kwargs.get()));
  if (!result) return nullptr;
  Py_RETURN_NONE;
}

}  // namespace

// The one-entry method table for show.
std::vector<PyMethodDef> store_show_methods() {
  return {
      VELLUMAR_PY_KW_METHOD("show", show,
                            "show($self, *, file=None)\n--\n\n"
                            "Prints a summary of the store: its series by kind, arrays, owners and associations."),
  };
}

}  // namespace vellumar::py
