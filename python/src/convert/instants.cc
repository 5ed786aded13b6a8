/*
 * Converts between Python datetimes and engine instants, and reads periods. PyInstant::extract
 * reads a datetime into a UTC Instant plus the TimeReference that records how it was written:
 * zoneless for a naive datetime, a named zone, UTC, or a fixed offset. spell_instant goes the
 * other way. It builds a UTC datetime, then converts it, drops its tzinfo, or leaves it as UTC,
 * according to that reference. vector_reference requires every element to share element 0's
 * reference. The datetime C API table is loaded through datetime_api before the datetime macros
 * are used.
 */
#include "convert/instants.h"

// datetime.h declares its C API table per translation unit, so every use of it is in this file.
#include <datetime.h>

#include <cmath>

#include "frame/args.h"
#include "frame/exceptions.h"
#include "vellumar/text.h"

namespace vellumar::py {
namespace {

// Loads the datetime C API once per process (its table holds the datetime.timezone.utc
// singleton, kept for the life of the process); false with the import error set.
bool datetime_api() {
  // PyDateTime_IMPORT assigns PyDateTimeAPI itself. Checking the pointer afterwards turns a failed
  // import into false instead of a later null dereference.
  if (PyDateTimeAPI == nullptr) PyDateTime_IMPORT;
  return PyDateTimeAPI != nullptr;
}

// `o.method(**{key: value})`; null with the error set.
PyRef call_with_keyword(PyObject* o, const char* method, const char* key, PyObject* value) {
  PyRef callable = get_attr(o, method);
  if (!callable) return {};
  // PyObject_Call needs a real tuple for the positional arguments even when there are none.
  PyRef empty = PyRef::steal(PyTuple_New(0));
  PyRef kwargs = PyRef::steal(PyDict_New());
  if (!empty || !kwargs || PyDict_SetItemString(kwargs.get(), key, value) < 0) return {};
  return PyRef::steal(PyObject_Call(callable.get(), empty.get(), kwargs.get()));
}

// The UTC instant that a datetime's fields show, read as UTC.
std::optional<Instant> fields_as_utc(PyObject* dt) {
  // The tzinfo is ignored, so callers pass a datetime already in UTC. Microseconds become
  // nanoseconds, for example 123456 µs gives 123456000 ns.
  std::optional<Instant> t = Instant::from_civil(
      PyDateTime_GET_YEAR(dt), PyDateTime_GET_MONTH(dt), PyDateTime_GET_DAY(dt), PyDateTime_DATE_GET_HOUR(dt),
      PyDateTime_DATE_GET_MINUTE(dt), PyDateTime_DATE_GET_SECOND(dt),
      static_cast<uint32_t>(PyDateTime_DATE_GET_MICROSECOND(dt)) * 1000);
  // from_civil reports failure without a Python error, so one is set here to keep the
  // nothing-with-error contract.
  if (!t) PyErr_SetString(PyExc_ValueError, "datetime fields do not form a representable instant");
  return t;
}

// The fields of a datetime that `method(...)` returned, read as UTC.
std::optional<Instant> utc_fields_of(PyRef converted) {
  if (!converted) return std::nullopt;
  // A result that is not a datetime is rejected before its fields are read with the unchecked
  // macros.
  if (!PyDateTime_Check(converted.get())) {
    PyErr_SetString(PyExc_TypeError, "expected the conversion to return a datetime");
    return std::nullopt;
  }
  return fields_as_utc(converted.get());
}

// The zone name a tzinfo carries in a string attribute `key`, when it is shaped like one.
std::optional<std::string> zone_key(PyObject* tz) {
  // Any tzinfo with a str `key` that validates as a zone counts. Lookup failures are cleared
  // because a missing key only means extract falls back to UTC or an offset.
  PyRef key = get_attr(tz, "key");
  if (!key || !PyUnicode_Check(key.get())) {
    PyErr_Clear();
    return std::nullopt;
  }
  std::string name;
  if (!extract_str(key.get(), &name)) {
    PyErr_Clear();
    return std::nullopt;
  }
  // An unknown name returns nothing with no error set, so extract takes the UTC or offset path.
  if (!TimeReference::zone(name).validate().ok()) return std::nullopt;
  return name;
}

// The fixed offset in minutes of a `utcoffset()` result; nothing with InvalidParameterError set
// when it is not a whole number of minutes within a day.
std::optional<int32_t> offset_minutes(PyObject* offset) {
  PyRef total = call_method(offset, "total_seconds");
  if (!total) return std::nullopt;
  const double s = PyFloat_AsDouble(total.get());
  if (s == -1.0 && PyErr_Occurred()) return std::nullopt;
  // This rejects NaN, infinity, fractional seconds and non-multiples of 60. For example, 19800 s
  // passes as 330 minutes, while 19800.5 s or 30 s fails.
  if (!std::isfinite(s) || s != std::floor(s) || std::fmod(s, 60.0) != 0.0) {
    raise_invalid("the timestamp's UTC offset is " + float_text(s) +
                  " seconds, which is not a whole number of minutes; the store records an offset in minutes, so "
                  "this spelling cannot be stored faithfully");
    return std::nullopt;
  }
  // The bound is strict, so offsets from -1439 to 1439 minutes pass.
  if (std::fabs(s / 60.0) >= 1440.0) {
    raise_invalid("the timestamp's UTC offset is " + float_text(s) +
                  " seconds, which is not a real UTC offset; it must be strictly within a day of UTC");
    return std::nullopt;
  }
  // The division is exact here because s is a multiple of 60.
  return static_cast<int32_t>(s / 60.0);
}

}  // namespace

// The reference is chosen in priority order: a valid zone key, then the UTC singleton, then the
// fixed offset. A naive datetime (utcoffset None) becomes zoneless.
std::optional<PyInstant> PyInstant::extract(PyObject* o) {
  if (!datetime_api()) return std::nullopt;
  if (!PyDateTime_Check(o)) {
    raise_invalid("expected a datetime, got " + type_name(o));
    return std::nullopt;
  }
  // This is the process-lifetime singleton from the API table; identity with it marks plain UTC.
  PyObject* utc = PyDateTime_TimeZone_UTC;
  PyRef offset = call_method(o, "utcoffset");
  if (!offset) return std::nullopt;
  if (offset.get() == Py_None) {
    // A naive datetime's wall fields are read as UTC by attaching the UTC tzinfo, so naive 12:00
    // stores the instant 12:00 UTC.
    std::optional<Instant> t = utc_fields_of(call_with_keyword(o, "replace", "tzinfo", utc));
    if (!t) return std::nullopt;
    return PyInstant{*t, TimeReference::zoneless()};
  }
  PyRef tz = get_attr(o, "tzinfo");
  if (!tz) return std::nullopt;
  TimeReference reference;
  // The zone key is tested before UTC identity, so a zone object whose key validates keeps its
  // zone name even when its offset is zero.
  if (std::optional<std::string> key = zone_key(tz.get())) {
    reference = TimeReference::zone(std::move(*key));
  } else if (tz.get() == utc) {
    reference = TimeReference::utc();
  } else {
    std::optional<int32_t> minutes = offset_minutes(offset.get());
    if (!minutes) return std::nullopt;
    reference = TimeReference::offset(*minutes);
  }
  // The UTC singleton's fields are already UTC, so astimezone is skipped. Any other tzinfo is
  // converted first, so 09:00 at +02:00 reads as 07:00.
  std::optional<Instant> t =
      tz.get() == utc ? fields_as_utc(o) : utc_fields_of(call_method(o, "astimezone", utc));
  if (!t) return std::nullopt;
  return PyInstant{*t, std::move(reference)};
}

// On failure `out` is left untouched.
bool extract_instant(PyObject* o, PyInstant* out) {
  std::optional<PyInstant> v = PyInstant::extract(o);
  if (!v) return false;
  *out = std::move(*v);
  return true;
}

// Each reference is compared with element 0, so the error names the first mismatch. For example,
// [UTC, UTC, +01:00] fails at element 2.
bool vector_reference(std::span<const PyInstant> instants, std::optional<TimeReference>* out) {
  if (instants.empty()) {
    out->reset();
    return true;
  }
  const TimeReference& first = instants[0].reference;
  for (size_t i = 1; i < instants.size(); ++i) {
    if (instants[i].reference != first) {
      raise_invalid("timestamps disagree about how they are spelled: element 0 is " + first.as_storage_string() +
                    " but element " + std::to_string(i) + " is " + instants[i].reference.as_storage_string() +
                    "; one series records one spelling");
      return false;
    }
  }
  *out = first;
  return true;
}

PyRef zone_info(std::string_view name) {
  // zoneinfo is imported on each call; a name the tz database lacks makes the constructor raise,
  // giving null.
  PyRef cls = import_attr("zoneinfo", "ZoneInfo");
  if (!cls) return {};
  PyRef key = new_str(name);
  if (!key) return {};
  return PyRef::steal(PyObject_CallOneArg(cls.get(), key.get()));
}

bool warn_unknown_zone(std::string_view name) {
  // The module's own Python name is quoted into the message, so the user sees which zone is
  // missing.
  const std::string message = "time_reference names the IANA zone " + quoted_text(name) +
                              ", which this interpreter's tz database does not have; the instants are stored "
                              "either way, but rendering them in that zone needs a database that knows it (try "
                              "installing or updating the tzdata package)";
  // A function of this module has no Python frame of its own, so level 1 is the Python line
  // that called into the module.
  return PyErr_WarnEx(PyExc_UserWarning, message.c_str(), 1) == 0;
}

// The UTC datetime is always built first and then re-expressed. An absent reference and a Utc one
// both return it unchanged.
PyRef spell_instant(Instant t, const std::optional<TimeReference>& reference) {
  if (!datetime_api()) return {};
  const CivilTime c = t.civil();
  // datetime holds only years 1 to 9999, so other instants raise ValueError before construction.
  if (c.year < 1 || c.year > 9999) {
    PyErr_Format(PyExc_ValueError, "year %lld is out of range", static_cast<long long>(c.year));
    return {};
  }
  PyRef utc_dt = PyRef::steal(PyDateTimeAPI->DateTime_FromDateAndTime(
      static_cast<int>(c.year), static_cast<int>(c.month), static_cast<int>(c.day), static_cast<int>(c.hour),
      static_cast<int>(c.minute), static_cast<int>(c.second), static_cast<int>(c.nanosecond / 1000),
      PyDateTime_TimeZone_UTC, PyDateTimeAPI->DateTimeType));
  if (!utc_dt || !reference) return utc_dt;
  switch (reference->kind()) {
    case TimeReference::Kind::Utc:
      return utc_dt;
    case TimeReference::Kind::Offset: {
      // PyDelta_FromDSU normalises the seconds, so -300 minutes (-18000 s) becomes days -1,
      // seconds 68400.
      PyRef delta = PyRef::steal(PyDelta_FromDSU(0, reference->offset_minutes() * 60, 0));
      if (!delta) return {};
      PyRef tz = PyRef::steal(PyTimeZone_FromOffset(delta.get()));
      if (!tz) return {};
      return call_method(utc_dt.get(), "astimezone", tz.get());
    }
    case TimeReference::Kind::Zone: {
      PyRef zone = zone_info(reference->zone_name());
      // For an unknown zone the code warns and falls back to the UTC datetime. The call fails only
      // when the warning was turned into an exception.
      if (!zone) {
        PyErr_Clear();
        if (!warn_unknown_zone(reference->zone_name())) return {};
        return utc_dt;
      }
      return call_method(utc_dt.get(), "astimezone", zone.get());
    }
    case TimeReference::Kind::Zoneless:
      // Dropping the tzinfo gives back the naive wall fields that extract read as UTC.
      return call_with_keyword(utc_dt.get(), "replace", "tzinfo", Py_None);
  }
  // This is reached only for a kind outside the four cases.
  return utc_dt;
}

PyRef spell_instants(std::span<const Instant> instants, const std::optional<TimeReference>& reference) {
  PyRef list = PyRef::steal(PyList_New(0));
  if (!list) return {};
  for (const Instant& t : instants) {
    // The loop stops at the first element that fails, leaving that element's error set.
    if (!list_append(list.get(), spell_instant(t, reference))) return {};
  }
  return list;
}

std::string render_catalog_timestamp(Instant t, const std::optional<TimeReference>& reference) {
  std::string text = timestamps::to_wall_clock_text(t);
  // Only an explicitly zoneless reference omits the suffix; an absent reference is rendered as
  // UTC.
  if (!(reference && reference->is_zoneless())) text += "+00:00";
  return text;
}

std::optional<Period> pyany_to_period(PyObject* o) {
  // Text is tested before datetime_api is called, so ISO-8601 strings work without the datetime
  // API.
  if (PyUnicode_Check(o)) {
    std::string text;
    if (!extract_str(o, &text)) return std::nullopt;
    Result<Period> p = Period::from_iso8601(text);
    if (!p.ok()) {
      // The full message, "invalid parameter: " included.
      raise_invalid(p.error().message());
      return std::nullopt;
    }
    return *p;
  }
  if (!datetime_api()) return std::nullopt;
  if (PyDelta_Check(o)) {
    // timedelta normalises seconds to 0 to 86399 and keeps the sign in days. So -1 s is days -1,
    // seconds 86399, giving -86400 + 86399 = -1.
    const int64_t seconds = static_cast<int64_t>(PyDateTime_DELTA_GET_DAYS(o)) * 86400 +
                            PyDateTime_DELTA_GET_SECONDS(o);
    // Within timedelta's range the milliseconds always fit.
    return Period::fixed(seconds, static_cast<int64_t>(PyDateTime_DELTA_GET_MICROSECONDS(o)) * 1000);
  }
  PyErr_SetString(PyExc_TypeError, "period must be a datetime.timedelta or an ISO-8601 duration string");
  return std::nullopt;
}

bool extract_period(PyObject* o, Period* out) {
  std::optional<Period> p = pyany_to_period(o);
  if (!p) return false;
  *out = *p;
  return true;
}

}  // namespace vellumar::py
