/*
 * Provides what the three forecast classes share. Argument binding first builds the keyword list
 * and format string for the class's extra argument, then converts each object in a fixed order.
 * from_values payloads are encoded over the leading axes [extra, H, count]. Refusal texts from
 * validation are sorted into parameter errors and plain ones. forecast_fields picks the shared
 * fields out of whichever forecast kind a series holds. The shared getters read through
 * with_forecast under a shared borrow, and forecast_class_spec assembles them with the class's own
 * constructor, repr and from_values.
 */
#include "values/forecast.h"

#include "convert/element_values.h"
#include "frame/args.h"
#include "frame/boundary.h"
#include "vellumar/text.h"

namespace vellumar::py {
namespace {

// On failure it returns false and leaves *out untouched.
bool extract_period_into(PyObject* o, Period* out) {
  std::optional<Period> p = pyany_to_period(o);
  if (!p) return false;
  *out = *p;
  return true;
}

// The fields reference is only valid while the borrow lives, so `body` must build its result
// inside. Its PyRef is released to the caller as a new reference.
template <typename F>
PyObject* with_forecast(PyObject* self, F body) {
  SharedBorrow borrow(series_borrow(self));
  if (!borrow.ok()) return nullptr;
  return body(forecast_fields(self)).release();
}

PyObject* get_initial_timestamp(PyObject* self, void*) {
  return with_forecast(self, [](const ForecastFields& f) { return spell_instant(f.initial_timestamp, f.time_reference); });
}
PyObject* get_resolution(PyObject* self, void*) {
  return with_forecast(self, [](const ForecastFields& f) { return new_str(f.resolution.to_iso8601()); });
}
PyObject* get_horizon(PyObject* self, void*) {
  return with_forecast(self, [](const ForecastFields& f) { return new_str(f.horizon.to_iso8601()); });
}
PyObject* get_interval(PyObject* self, void*) {
  return with_forecast(self, [](const ForecastFields& f) { return new_str(f.interval.to_iso8601()); });
}
PyObject* get_count(PyObject* self, void*) {
  return with_forecast(self, [](const ForecastFields& f) { return to_py(f.count); });
}

}  // namespace

bool bind_forecast_args(PyObject* args, PyObject* kwargs, const char* function, const char* payload_name,
                        ForecastExtra extra, ForecastArgs* out) {
  std::vector<const char*> names = {"initial_timestamp", "resolution", "horizon", "interval", "count"};
  if (extra == ForecastExtra::Percentiles) names.push_back("percentiles");
  if (extra == ForecastExtra::ScenarioCount) names.push_back("scenario_count");
  // The positional count is the five fixed names, the extra argument if any, the payload and the
  // name. For example, None gives 7 and Percentiles gives 8.
  const size_t positional = names.size() + 2;
  names.push_back(payload_name);
  names.push_back("name");
  names.insert(names.end(), std::begin(DescriptorArgs::kNames), std::end(DescriptorArgs::kNames));
  names.push_back(nullptr);
  // With no extra argument this yields "OOOOOOO|$OOOOOOO:Deterministic": seven positional slots,
  // then seven keyword-only ones.
  const std::string format = std::string(positional, 'O') + "|$OOOOOOO:" + function;
  // The format decides how many of these the binding fills.
  PyObject* o[15] = {};
  // Fifteen slots fit the longest case, 8 positional plus 7 keyword-only. With 7 positionals the
  // last slot stays null.
  if (!bind_arguments(args, kwargs, format.c_str(), names.data(), &o[0], &o[1], &o[2], &o[3], &o[4], &o[5], &o[6],
                      &o[7], &o[8], &o[9], &o[10], &o[11], &o[12], &o[13], &o[14]))
    return false;
  // `next` walks the slots after the five fixed ones. With no extra argument o[5] is the payload,
  // o[6] the name, and the descriptors start at o[7].
  size_t next = 5;
  // Conversion stops at the first failing argument. The periods are converted last, so a bad count
  // is reported before a bad resolution.
  if (!extract_arg("initial_timestamp", o[0], extract_instant, &out->start) ||
      !extract_arg("count", o[4], extract_u64, &out->count))
    return false;
  if (extra == ForecastExtra::Percentiles && !extract_arg("percentiles", o[next++], extract_f64_list, &out->percentiles)) {
    return false;
  }
  if (extra == ForecastExtra::ScenarioCount && !extract_arg("scenario_count", o[next++], extract_u64, &out->scenario_count)) {
    return false;
  }
  // The payload is kept borrowed and unconverted; the constructor or from_values decides how to
  // read it.
  out->payload = o[next++];
  if (!extract_arg("name", o[next++], extract_str, &out->name) || !DescriptorArgs::extract(&o[next], &out->descriptors)) {
    return false;
  }
  return extract_period_into(o[1], &out->resolution) && extract_period_into(o[2], &out->horizon) &&
         extract_period_into(o[3], &out->interval);
}

std::optional<EncodedValues> encode_forecast_values(const ForecastArgs& a, ForecastExtra extra) {
  std::optional<DecodedValues> decoded = from_values_payload(a.payload, a.descriptors.element_type);
  if (!decoded) return std::nullopt;
  // Without a valid H the leading axes cannot be formed, so the step-count refusal is raised with
  // the engine's parameter prefix.
  TextResult<uint64_t> h = compute_h(a.horizon, a.resolution);
  if (!h.ok()) {
    raise_invalid("invalid parameter: " + h.error());
    return std::nullopt;
  }
  std::vector<size_t> lead;
  if (extra == ForecastExtra::Percentiles) lead.push_back(a.percentiles.size());
  if (extra == ForecastExtra::ScenarioCount) lead.push_back(static_cast<size_t>(a.scenario_count));
  // Axis order is [extra, H, count]. For example, 3 percentiles, H 24 and count 2 give [3, 24, 2],
  // so 144 entries are expected.
  lead.push_back(static_cast<size_t>(*h));
  lead.push_back(static_cast<size_t>(a.count));
  // The encoder checks the product of the leading axes against the number of entries.
  TextResult<std::pair<TypedArray, ElementType>> encoded = encode_with_type(*decoded, lead);
  if (!encoded.ok()) {
    raise_invalid(encoded.error());
    return std::nullopt;
  }
  auto [array, type] = std::move(encoded).value();
  return EncodedValues{std::move(array), type, decoded_count(*decoded)};
}

std::nullptr_t raise_forecast_refusal(const std::string& text, const ForecastArgs& a) {
  // Validation runs the period checks, then the step count, then the shape; a refusal with the
  // step count's own text is that check's, which the engine reports as a parameter error.
  TextResult<uint64_t> h = compute_h(a.horizon, a.resolution);
  // If compute_h fails with exactly the refusal's text, the text is wrapped as "invalid parameter:
  // T". If compute_h succeeds, or fails with other text, the refusal is raised as it is.
  if (!h.ok() && h.error() == text) return raise_invalid("invalid parameter: " + text);
  return raise_invalid(text);
}

// Any kind other than Deterministic or Probabilistic reaches std::get<Scenarios>, which throws
// std::bad_variant_access for a non-forecast kind.
const ForecastFields& forecast_fields(PyObject* self) {
  const TimeSeriesData& v = series_data(self);
  if (const auto* d = v.get_if<Deterministic>()) return *d;
  if (const auto* p = v.get_if<Probabilistic>()) return *p;
  return std::get<Scenarios>(v.value);
}

std::string forecast_repr(const char* class_name, const ForecastFields& f, const std::string& extra) {
  return std::string(class_name) + "(name=" + repr_name(f.name) + ", initial_timestamp=" +
         repr_instant(f.initial_timestamp) + ", count=" + std::to_string(f.count) +
         ", horizon=" + f.horizon.to_iso8601() + ", interval=" + f.interval.to_iso8601() +
         ", resolution=" + f.resolution.to_iso8601() + extra + ", shape=" + shape_text(f.data.shape) +
         ", time_reference=" + repr_reference(f.time_reference) + ")";
}

SeriesClassSpec forecast_class_spec(TimeSeriesData::Kind kind, const char* qualified_name, const char* class_doc,
                                    newfunc tp_new, reprfunc repr, PyCFunctionWithKeywords from_values,
                                    const char* from_values_doc) {
  // from_values passes through void (*)() to become a PyCFunction without a direct cast between
  // unrelated function types. METH_CLASS makes it a class method.
  return SeriesClassSpec{
      qualified_name,
      class_doc,
      kind,
      tp_new,
      repr,
      {
          {"initial_timestamp", VELLUMAR_GUARDED(get_initial_timestamp), nullptr,
           "The first window's timestamp, spelled the way it was written.", nullptr},
          {"resolution", VELLUMAR_GUARDED(get_resolution), nullptr, "The step within a window, as ISO-8601 duration text.", nullptr},
          {"horizon", VELLUMAR_GUARDED(get_horizon), nullptr, "The span one window covers, as ISO-8601 duration text.", nullptr},
          {"interval", VELLUMAR_GUARDED(get_interval), nullptr, "The time between two windows' issue times, as ISO-8601 duration text.",
           nullptr},
          {"count", VELLUMAR_GUARDED(get_count), nullptr, "The number of windows.", nullptr},
      },
      {
          {"from_values", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(from_values)),
           METH_VARARGS | METH_KEYWORDS | METH_CLASS, from_values_doc},
      },
  };
}

}  // namespace vellumar::py
