/*
 * Builds each series class from its spec: the nine common getters, decoded_values, len and
 * equality, then the class's own getters and methods, then any methods other files registered for
 * its kind. It makes a heap type with PyType_FromSpec and records it per kind. Every getter and
 * slot here takes a shared borrow before reading the value in the SeriesObject. Methods registered
 * through add_series_methods are only picked up if they arrive before add_series_class runs for
 * that kind. When a class of that kind already exists, the module just gets a reference to it.
 */
#include "values/series_common.h"

#include <array>
#include <cstring>
#include <memory>

#include "convert/arrays.h"
#include "convert/element_values.h"
#include "frame/args.h"
#include "frame/boundary.h"
#include "frame/exceptions.h"
#include "vellumar/text.h"

namespace vellumar::py {
namespace {

// Runs `body` on the object's value under a shared borrow (which only an exclusive borrow
// refuses, and no member takes one).
template <typename F>
PyObject* with_value(PyObject* self, F body) {
  SharedBorrow borrow(series_borrow(self));
  if (!borrow.ok()) return nullptr;
  // body returns a PyRef; releasing it hands back a new reference, or null with the error set.
  return body(series_data(self)).release();
}

// An absent optional descriptor reads as None, never as an empty string.
PyRef optional_str(const std::optional<std::string>& s) { return s ? new_str(*s) : none(); }

PyObject* get_data(PyObject* self, void*) {
  return with_value(self, [](const TimeSeriesData& v) { return numpy_from_typed(v.data()); });
}
PyObject* get_name(PyObject* self, void*) {
  return with_value(self, [](const TimeSeriesData& v) { return new_str(v.name()); });
}
PyObject* get_application_data(PyObject* self, void*) {
  return with_value(self, [](const TimeSeriesData& v) { return optional_str(v.descriptors().application_data); });
}
PyObject* get_element_type(PyObject* self, void*) {
  return with_value(self, [](const TimeSeriesData& v) { return new_str(v.descriptors().element_type.to_string()); });
}
PyObject* get_units(PyObject* self, void*) {
  return with_value(self, [](const TimeSeriesData& v) { return optional_str(v.descriptors().units); });
}
PyObject* get_quantity_kind(PyObject* self, void*) {
  return with_value(self, [](const TimeSeriesData& v) { return optional_str(v.descriptors().quantity_kind); });
}
PyObject* get_unit_system(PyObject* self, void*) {
  return with_value(self, [](const TimeSeriesData& v) {
    const std::optional<UnitSystem>& u = v.descriptors().unit_system;
    return u ? new_str(u->as_str()) : none();
  });
}
PyObject* get_component_field(PyObject* self, void*) {
  return with_value(self, [](const TimeSeriesData& v) { return optional_str(v.descriptors().component_field); });
}
PyObject* get_time_reference(PyObject* self, void*) {
  return with_value(self, [](const TimeSeriesData& v) {
    const std::optional<TimeReference>& r = v.descriptors().time_reference;
    return r ? new_str(r->as_storage_string()) : none();
  });
}

PyObject* decoded_values(PyObject* self, PyObject*) {
  return with_value(self, [](const TimeSeriesData& v) {
    // leading_axes tells the decoder how many time axes come before the element axes;
    // Probabilistic, for example, has 3.
    return decoded_or_none(v.data(), v.descriptors().element_type, leading_axes(v.kind()));
  });
}

// Grid steps, timestamps, breakpoints or forecast windows.
uint64_t series_count(const TimeSeriesData& v) {
  return std::visit(
      [](const auto& s) -> uint64_t {
        using T = std::decay_t<decltype(s)>;
        if constexpr (std::is_same_v<T, SingleTimeSeries>) {
          return s.length;
        } else if constexpr (std::is_same_v<T, NonSequentialTimeSeries> || std::is_same_v<T, PersistentTimeSeries>) {
          return s.length();
        } else {
          // Every kind not named above takes the `count` branch, which per the comment above is
          // the number of forecast windows.
          return s.count;
        }
      },
      v.value);
}

Py_ssize_t series_len(PyObject* self) {
  SharedBorrow borrow(series_borrow(self));
  if (!borrow.ok()) return -1;
  const uint64_t n = series_count(series_data(self));
  // sq_length returns a signed Py_ssize_t, so a count past PY_SSIZE_T_MAX is raised as an error
  // instead of wrapping; -1 is the error signal.
  if (n > static_cast<uint64_t>(PY_SSIZE_T_MAX)) {
    PyErr_SetString(PyExc_OverflowError, "the series is longer than the largest Python index");
    return -1;
  }
  return static_cast<Py_ssize_t>(n);
}

// Equality of two objects of one class is equality of every field of their values; `!=` is the
// negation of the interpreter's full `==`, so the reflected path applies to it too.
PyObject* series_richcompare(PyObject* self, PyObject* other, int op) {
  if (op == Py_NE) {
    // Going through the interpreter's `==` also runs the reflected comparison, and its truth is
    // then negated.
    PyRef eq = PyRef::steal(PyObject_RichCompare(self, other, Py_EQ));
    if (!eq) return nullptr;
    const int truth = PyObject_IsTrue(eq.get());
    if (truth < 0) return nullptr;
    return PyBool_FromLong(!truth);
  }
  // Only objects of exactly the same class compare; anything else returns NotImplemented, so
  // Python falls back to its own handling.
  if (op != Py_EQ || Py_TYPE(other) != Py_TYPE(self)) Py_RETURN_NOTIMPLEMENTED;
  SharedBorrow a(series_borrow(self));
  if (!a.ok()) return nullptr;
  SharedBorrow b(series_borrow(other));
  if (!b.ok()) return nullptr;
  // Both borrows are held while TimeSeriesData's operator== compares the two values.
  return PyBool_FromLong(series_data(self) == series_data(other));
}

const PyGetSetDef kCommonGetSet[] = {
    {"data", VELLUMAR_GUARDED(get_data), nullptr, "The values as a new numpy array.", nullptr},
    {"name", VELLUMAR_GUARDED(get_name), nullptr, "The series' name.", nullptr},
    {"application_data", VELLUMAR_GUARDED(get_application_data), nullptr, "The opaque application payload, or None.", nullptr},
    {"element_type", VELLUMAR_GUARDED(get_element_type), nullptr, "What one step's element is, as its canonical text.", nullptr},
    {"units", VELLUMAR_GUARDED(get_units), nullptr, "The units label, or None.", nullptr},
    {"quantity_kind", VELLUMAR_GUARDED(get_quantity_kind), nullptr, "The kind of physical quantity, or None.", nullptr},
    {"unit_system", VELLUMAR_GUARDED(get_unit_system), nullptr, "'natural_units', 'component_base', or None.", nullptr},
    {"component_field", VELLUMAR_GUARDED(get_component_field), nullptr, "The owning component's field, or None.", nullptr},
    {"time_reference", VELLUMAR_GUARDED(get_time_reference), nullptr,
     "How the series' instants are spelled ('utc', 'zoneless', an offset such as '-07:00', or a zone name), or None.",
     nullptr},
};

const PyMethodDef kDecodedValues = {
    "decoded_values", VELLUMAR_GUARDED(decoded_values), METH_NOARGS,
    "decoded_values($self)\n--\n\nThe per-step values of a composite element type as Python objects; None for a "
    "scalar element type or a non-f64 array."};

// One slot per kind, indexed by the kind's numeric value. add_series_methods fills it, and
// add_series_class reads it when it builds that kind's class.
std::array<std::vector<PyMethodDef>, 6> g_extra_methods;

}  // namespace

void add_series_methods(TimeSeriesData::Kind kind, std::vector<PyMethodDef> methods) {
  // Once the class exists its method table is fixed, so later additions are dropped.
  if (series_class(kind) != nullptr) return;  // the class was made by an earlier import
  std::vector<PyMethodDef>& extra = g_extra_methods[static_cast<size_t>(kind)];
  extra.insert(extra.end(), methods.begin(), methods.end());
}

size_t decoded_count(const DecodedValues& values) {
  return std::visit(
      [](const auto& v) -> size_t {
        if constexpr (std::is_same_v<std::decay_t<decltype(v)>, std::monostate>) {
          // An empty payload counts as zero steps.
          return 0;
        } else {
          return v.size();
        }
      },
      values.value);
}

std::optional<EncodedValues> encode_from_values(PyObject* values, const std::optional<std::string>& element_type) {
  std::optional<DecodedValues> decoded = from_values_payload(values, element_type);
  if (!decoded) return std::nullopt;
  const size_t steps = decoded_count(*decoded);
  // The encoded array has a single leading axis, of `steps` rows.
  const std::array<size_t, 1> lead = {steps};
  TextResult<std::pair<TypedArray, ElementType>> encoded = encode_with_type(*decoded, lead);
  if (!encoded.ok()) {
    raise_invalid(encoded.error());
    return std::nullopt;
  }
  auto [array, type] = std::move(encoded).value();
  return EncodedValues{std::move(array), type, steps};
}

size_t leading_axes(TimeSeriesData::Kind kind) {
  switch (kind) {
    case TimeSeriesData::Kind::Deterministic:
      return 2;
    case TimeSeriesData::Kind::Probabilistic:
    case TimeSeriesData::Kind::Scenarios:
      return 3;
    default:
      return 1;
  }
}

bool add_series_class(PyObject* module, SeriesClassSpec spec) {
  // For "vellumar.SingleTimeSeries" the bare name is "SingleTimeSeries"; with no dot, the whole
  // name is used.
  const char* dot = std::strrchr(spec.qualified_name, '.');
  const char* bare = dot != nullptr ? dot + 1 : spec.qualified_name;
  // A second import of the module in this process shows the classes the first one made, so
  // that objects of either import are instances of the registered class.
  if (PyTypeObject* existing = series_class(spec.kind)) {
    return add_object_ref(module, bare, reinterpret_cast<PyObject*>(existing));
  }
  // The tables a type refers to must outlive it; the classes live as long as the process.
  auto* getset = new std::vector<PyGetSetDef>(std::begin(kCommonGetSet), std::end(kCommonGetSet));
  getset->insert(getset->end(), spec.getset.begin(), spec.getset.end());
  // The all-null entry ends the table, as CPython expects of getset and method tables.
  getset->push_back({nullptr, nullptr, nullptr, nullptr, nullptr});
  // decoded_values comes first, then the class's own methods, then the registered extras.
  auto* methods = new std::vector<PyMethodDef>{kDecodedValues};
  methods->insert(methods->end(), spec.methods.begin(), spec.methods.end());
  const std::vector<PyMethodDef>& extra = g_extra_methods[static_cast<size_t>(spec.kind)];
  methods->insert(methods->end(), extra.begin(), extra.end());
  methods->push_back({nullptr, nullptr, 0, nullptr});
  auto* slots = new std::vector<PyType_Slot>{
      {Py_tp_doc, const_cast<char*>(spec.doc)},
      {Py_tp_new, reinterpret_cast<void*>(spec.tp_new)},
      {Py_tp_dealloc, reinterpret_cast<void*>(series_dealloc)},
      {Py_tp_repr, reinterpret_cast<void*>(spec.repr)},
      {Py_tp_richcompare, reinterpret_cast<void*>(VELLUMAR_GUARDED(series_richcompare))},
      {Py_sq_length, reinterpret_cast<void*>(VELLUMAR_GUARDED(series_len))},
      {Py_tp_getset, getset->data()},
      {Py_tp_methods, methods->data()},
      {0, nullptr},
  };
  // Instances are sizeof(SeriesObject). Without Py_TPFLAGS_BASETYPE the class cannot be
  // subclassed, so the exact-type test in richcompare covers every instance.
  auto* type_spec = new PyType_Spec{spec.qualified_name, sizeof(SeriesObject), 0, Py_TPFLAGS_DEFAULT, slots->data()};
  PyRef type = PyRef::steal(PyType_FromSpec(type_spec));
  if (!type) return false;
  // If this step fails, the type's PyRef drops it and no class is recorded for the kind.
  if (!add_object_ref(module, bare, type.get())) return false;
  // The released reference now belongs to the class table, which keeps the type alive.
  set_series_class(spec.kind, reinterpret_cast<PyTypeObject*>(type.release()));
  return true;
}

PyRef finish_series(PyTypeObject* type, TimeSeriesData value, DescriptorArgs descriptors,
                    ElementType default_element_type, std::optional<TimeReference> default_reference) {
  // resolve sets the error when a keyword is refused, and an empty PyRef passes that failure on.
  std::optional<SeriesDescriptors> d = std::move(descriptors).resolve(default_element_type, std::move(default_reference));
  if (!d) return {};
  value.set_descriptors(std::move(*d));
  return new_series_object(type, std::move(value));
}

std::string repr_name(const std::string& name) { return quoted_text(name); }
std::string repr_instant(Instant t) { return t.display(); }
std::string repr_reference(const std::optional<TimeReference>& reference) {
  // An unset reference shows as "unspecified" rather than None.
  return reference ? reference->as_storage_string() : "unspecified";
}

}  // namespace vellumar::py
