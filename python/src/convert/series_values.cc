/*
 * Bridges engine TimeSeriesData values and the six Python series classes. Classes are registered
 * per kind in a process-wide table through set_series_class. Until a kind is registered,
 * extraction skips that kind and conversion raises RuntimeError. A new object has its borrow flag
 * and value constructed in place inside memory from tp_alloc, and series_dealloc destroys the
 * value before freeing it. DescriptorArgs reads the seven str keywords, and resolve turns them
 * into validated descriptors over the constructor's defaults.
 */
#include "convert/series_values.h"

#include <array>

#include "convert/element_values.h"
#include "convert/instants.h"
#include "frame/args.h"
#include "frame/exceptions.h"
#include "values/series_object.h"
#include "vellumar/text.h"

namespace vellumar::py {
namespace {

// The table is indexed by the numeric Kind value; slots stay null until set_series_class fills
// them.
std::array<PyTypeObject*, 6> g_series_classes{};

// The order in which a series argument is tested against the classes.
constexpr std::array<TimeSeriesData::Kind, 6> kExtractOrder = {
    TimeSeriesData::Kind::SingleTimeSeries, TimeSeriesData::Kind::NonSequentialTimeSeries,
    TimeSeriesData::Kind::PersistentTimeSeries, TimeSeriesData::Kind::Deterministic,
    TimeSeriesData::Kind::Probabilistic, TimeSeriesData::Kind::Scenarios};

}  // namespace

PyTypeObject* series_class(TimeSeriesData::Kind kind) { return g_series_classes[static_cast<size_t>(kind)]; }

void set_series_class(TimeSeriesData::Kind kind, PyTypeObject* type) {
  g_series_classes[static_cast<size_t>(kind)] = type;
}

PyRef new_series_object(PyTypeObject* type, TimeSeriesData value) {
  // tp_alloc returns raw object memory without running C++ constructors, so both members are
  // constructed in place below.
  PyRef obj = PyRef::steal(type->tp_alloc(type, 0));
  if (!obj) return {};
  auto* s = reinterpret_cast<SeriesObject*>(obj.get());
  new (&s->borrow) BorrowFlag();
  new (&s->value) TimeSeriesData(std::move(value));
  return obj;
}

void series_dealloc(PyObject* self) {
  auto* s = reinterpret_cast<SeriesObject*>(self);
  PyTypeObject* type = Py_TYPE(self);
  // The value is destroyed before tp_free releases the memory it lives in.
  s->value.~TimeSeriesData();
  type->tp_free(self);
  // Heap types hold a reference from each instance.
  if (type->tp_flags & Py_TPFLAGS_HEAPTYPE) Py_DECREF(type);
}

std::optional<TimeSeriesData> extract_time_series_data(PyObject* o) {
  for (TimeSeriesData::Kind kind : kExtractOrder) {
    PyTypeObject* type = series_class(kind);
    // Unregistered kinds are skipped. PyObject_TypeCheck accepts subclasses, so the first match in
    // kExtractOrder wins.
    if (type == nullptr || !PyObject_TypeCheck(o, type)) continue;
    auto* s = reinterpret_cast<SeriesObject*>(o);
    // The shared borrow is held while the value is copied; if the object is exclusively borrowed,
    // this fails with its error set.
    SharedBorrow borrow(s->borrow);
    if (!borrow.ok()) return std::nullopt;
    // A copy is returned, so the Python object keeps its own value.
    return s->value;
  }
  raise_invalid("time_series must be SingleTimeSeries, NonSequentialTimeSeries, PersistentTimeSeries, Deterministic, "
                "Probabilistic, or Scenarios");
  return std::nullopt;
}

PyRef time_series_data_to_py(TimeSeriesData value) {
  PyTypeObject* type = series_class(value.kind());
  // Null means no class was registered for this kind.
  if (type == nullptr) {
    PyErr_SetString(PyExc_RuntimeError, "the series classes are not set up");
    return {};
  }
  return new_series_object(type, std::move(value));
}

bool DescriptorArgs::extract(PyObject* const objects[std::size(kNames)], DescriptorArgs* out) {
  // The pointers are listed in kNames order, so index i pairs each keyword with its field.
  std::optional<std::string>* fields[std::size(kNames)] = {&out->application_data, &out->element_type,    &out->units,
                                           &out->quantity_kind,    &out->unit_system,     &out->component_field,
                                           &out->time_reference};
  for (size_t i = 0; i < std::size(kNames); ++i) {
    // An absent keyword (null or None) leaves its field empty.
    if (!extract_optional_arg(kNames[i], objects[i], extract_str, fields[i])) return false;
  }
  return true;
}

std::optional<SeriesDescriptors> DescriptorArgs::resolve(ElementType default_element_type,
                                                         std::optional<TimeReference> default_time_reference) && {
  // The method is rvalue-qualified because the string fields are moved out of this object.
  SeriesDescriptors d;
  d.element_type = default_element_type;
  if (element_type) {
    std::optional<ElementType> et = parse_element_type(*element_type);
    if (!et) return std::nullopt;
    d.element_type = *et;
  }
  if (unit_system) {
    std::optional<UnitSystem> us = UnitSystem::parse(*unit_system);
    // The accepted spellings are the two quoted in the message.
    if (!us) {
      raise_invalid("invalid unit_system " + quoted_text(*unit_system) +
                    "; expected 'natural_units' or 'component_base'");
      return std::nullopt;
    }
    d.unit_system = *us;
  }
  // The constructor's default applies unless a time_reference keyword is given, which then
  // replaces it.
  d.time_reference = std::move(default_time_reference);
  if (time_reference) {
    Result<TimeReference> tr = TimeReference::parse(*time_reference);
    if (!tr.ok()) {
      // map_err raises the engine's parse error as the matching Python exception.
      map_err(tr.error());
      return std::nullopt;
    }
    // The interpreter's tz database is consulted only to warn. An unknown zone is still accepted
    // unless the warning becomes an exception.
    if (tr->kind() == TimeReference::Kind::Zone) {
      PyRef zone = zone_info(tr->zone_name());
      if (!zone) {
        PyErr_Clear();
        if (!warn_unknown_zone(tr->zone_name())) return std::nullopt;
      }
    }
    d.time_reference = std::move(tr).value();
  }
  // The remaining fields are free text and pass through unvalidated.
  d.application_data = std::move(application_data);
  d.units = std::move(units);
  d.quantity_kind = std::move(quantity_kind);
  d.component_field = std::move(component_field);
  return d;
}

}  // namespace vellumar::py
