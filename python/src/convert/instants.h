// Conversions of instants, zones and periods: Python datetimes read into a UTC instant plus the
// time reference that records how they were spelled, instants written back as datetimes in
// that spelling, the catalogue's text of an instant, and periods from timedeltas or ISO-8601.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "frame/pyref.h"
#include "vellumar/timestamps.h"
#include "vellumar/types/period.h"
#include "vellumar/types/time_reference.h"

namespace vellumar::py {

// One Python datetime as read: the UTC instant (to the microsecond) and its spelling.
struct PyInstant {
  Instant instant;
  TimeReference reference;

  // Reads a datetime.datetime (or subclass); nothing with the error set otherwise.
  static std::optional<PyInstant> extract(PyObject* o);
};

// Extractor form of PyInstant::extract for argument binding.
bool extract_instant(PyObject* o, PyInstant* out);

// The one spelling of a vector of instants (none for an empty one); false with
// InvalidParameterError set at the first element spelled unlike element 0.
bool vector_reference(std::span<const PyInstant> instants, std::optional<TimeReference>* out);

// A datetime showing `t` as `reference` spells it (UTC when absent); null with the error set.
PyRef spell_instant(Instant t, const std::optional<TimeReference>& reference);
// A list of such datetimes, each spelled independently; null with the first error set.
PyRef spell_instants(std::span<const Instant> instants, const std::optional<TimeReference>& reference);

// zoneinfo.ZoneInfo(name), or null with the import or construction error set.
PyRef zone_info(std::string_view name);
// Issues the UserWarning for a zone the interpreter does not know; false when the warning was
// turned into an exception (which is then set).
bool warn_unknown_zone(std::string_view name);

// The catalogue text of an instant: the UTC wall clock alone for a zoneless reference, otherwise
// RFC 3339 of the UTC instant with "+00:00"; fractions in 3, 6 or 9 digits only when not zero.
std::string render_catalog_timestamp(Instant t, const std::optional<TimeReference>& reference);

// A period from ISO-8601 text or a datetime.timedelta; nothing with the error set otherwise.
std::optional<Period> pyany_to_period(PyObject* o);
// Extractor form for argument binding.
bool extract_period(PyObject* o, Period* out);

}  // namespace vellumar::py
