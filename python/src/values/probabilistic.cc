/*
 * Defines the Probabilistic class on top of the members all forecast classes share. The
 * constructor and from_values both go through the forecast helpers with
 * ForecastExtra::Percentiles, so the percentiles are read as one of the forecast arguments; the
 * helpers then call `make` to build the engine value. repr adds the percentile list to the common
 * forecast repr, writing each value with shortest_float. The `percentiles` getter returns a fresh
 * list on every call.
 */
#include "values/probabilistic.h"

#include <charconv>
#include <cmath>

#include "convert/arrays.h"
#include "frame/boundary.h"
#include "values/forecast.h"
#include "vellumar/text.h"

namespace vellumar::py {
namespace {

constexpr TimeSeriesData::Kind kKind = TimeSeriesData::Kind::Probabilistic;

// Both construction paths share this callback. A failure in create is returned as text, and the
// helper raises it.
TextResult<Probabilistic> make(const ForecastArgs& a, TypedArray data) {
  return Probabilistic::create(a.start.instant, a.resolution, a.horizon, a.interval, a.count, a.percentiles,
                               std::move(data), a.name);
}

PyObject* probabilistic_new(PyTypeObject*, PyObject* args, PyObject* kwargs) {
  return new_forecast(args, kwargs, "Probabilistic", ForecastExtra::Percentiles, make);
}

PyObject* probabilistic_from_values(PyObject*, PyObject* args, PyObject* kwargs) {
  return forecast_from_values(args, kwargs, ForecastExtra::Percentiles, make);
}

// A float as the shortest text that reads back exactly: positional with at least one fraction
// digit ("50.0"), or with an exponent for magnitudes below 1e-4 or from 1e16 on ("1e-7").
std::string shortest_float(double v) {
  const double magnitude = std::fabs(v);
  // Zero, infinities and NaN never take the exponent branch, and neither do magnitudes from 1e-4
  // up to, but not including, 1e16.
  if (std::isfinite(v) && magnitude != 0 && (magnitude < 1e-4 || magnitude >= 1e16)) {
    char buf[64];
    const std::to_chars_result r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
    // to_chars gives the shortest text that reads back exactly, but with a padded, signed
    // exponent, which the steps below trim.
    const std::string text(buf, r.ptr);  // "1e-07", "1.5e+16"
    const size_t e = text.find('e');
    size_t digits = e + 1;
    const bool negative = text[digits] == '-';
    if (text[digits] == '-' || text[digits] == '+') ++digits;
    while (digits + 1 < text.size() && text[digits] == '0') ++digits;
    return text.substr(0, e) + "e" + (negative ? "-" : "") + text.substr(digits);
  }
  std::string text = float_text(v);
  // Only finite values gain ".0", so text with no point such as "50" reads "50.0"; the text of
  // infinities and NaN is left as float_text wrote it.
  if (std::isfinite(v) && text.find('.') == std::string::npos) text += ".0";
  return text;
}

PyObject* probabilistic_repr(PyObject* self) {
  SharedBorrow borrow(series_borrow(self));
  if (!borrow.ok()) return nullptr;
  const Probabilistic& p = series_value<Probabilistic>(self);
  // The percentiles appear in stored order; with no percentiles the list reads "[]".
  std::string listed = ", percentiles=[";
  for (size_t i = 0; i < p.percentiles.size(); ++i) {
    if (i > 0) listed += ", ";
    listed += shortest_float(p.percentiles[i]);
  }
  listed += "]";
  return new_str(forecast_repr("Probabilistic", p, listed)).release();
}

PyObject* get_percentiles(PyObject* self, void*) {
  SharedBorrow borrow(series_borrow(self));
  if (!borrow.ok()) return nullptr;
  const std::vector<double>& percentiles = series_value<Probabilistic>(self).percentiles;
  PyRef list = PyRef::steal(PyList_New(0));
  if (!list) return nullptr;
  for (double p : percentiles) {
    // list_append takes the stolen new float; on failure the PyRef releases the partly built list.
    if (!list_append(list.get(), PyRef::steal(PyFloat_FromDouble(p)))) return nullptr;
  }
  return list.release();
}

constexpr const char kClassDoc[] =
    "Probabilistic(initial_timestamp, resolution, horizon, interval, count, percentiles, data, name, *"
    VELLUMAR_DESCRIPTOR_SIGNATURE ")\n--\n\n"
    "A forecast at several percentiles; `data` has the shape [P, H, count, element axes...].";
constexpr const char kFromValuesDoc[] =
    "from_values($cls, initial_timestamp, resolution, horizon, interval, count, percentiles, values, name, *"
    VELLUMAR_DESCRIPTOR_SIGNATURE ")\n--\n\n"
    "A forecast of composite per-step values; entry (p * H + i) * count + j is percentile p's window j, step i.";

}  // namespace

bool add_probabilistic_class(PyObject* module) {
  SeriesClassSpec spec = forecast_class_spec(kKind, "vellumar.Probabilistic", kClassDoc,
                                             VELLUMAR_GUARDED(probabilistic_new), VELLUMAR_GUARDED(probabilistic_repr),
                                             VELLUMAR_GUARDED(probabilistic_from_values), kFromValuesDoc);
  // A null setter makes the attribute read-only.
  spec.getset.push_back({"percentiles", VELLUMAR_GUARDED(get_percentiles), nullptr, "The percentiles, as a new list of floats.", nullptr});
  return add_series_class(module, std::move(spec));
}

}  // namespace vellumar::py
