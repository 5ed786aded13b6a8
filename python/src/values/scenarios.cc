/*
 * Defines the Scenarios class on top of the members all forecast classes share, adding a
 * scenario_count attribute and showing it in repr. The constructor takes the scenario count from
 * the first axis of `data`. from_values instead asks for it as an argument through
 * ForecastExtra::ScenarioCount, because its per-step values do not carry that axis. Both paths
 * hand their arguments to Scenarios::create, and the forecast helpers wrap the result or raise its
 * error.
 */
#include "values/scenarios.h"

#include "convert/arrays.h"
#include "frame/boundary.h"
#include "values/forecast.h"

namespace vellumar::py {
namespace {

constexpr TimeSeriesData::Kind kKind = TimeSeriesData::Kind::Scenarios;

PyObject* scenarios_new(PyTypeObject*, PyObject* args, PyObject* kwargs) {
  return new_forecast(args, kwargs, "Scenarios", ForecastExtra::None,
                      [](const ForecastArgs& a, TypedArray data) -> TextResult<Scenarios> {
                        // The scenario count is the array's first axis.
                        if (data.shape.empty()) {
                          return unexpected(std::string("Scenarios: data must have at least one axis"));
                        }
                        // For data shaped [5, 24, 1], this gives 5 scenarios.
                        const uint64_t scenario_count = data.shape[0];
                        return Scenarios::create(a.start.instant, a.resolution, a.horizon, a.interval, a.count,
                                                 scenario_count, std::move(data), a.name);
                      });
}

PyObject* scenarios_from_values(PyObject*, PyObject* args, PyObject* kwargs) {
  return forecast_from_values(args, kwargs, ForecastExtra::ScenarioCount,
                              [](const ForecastArgs& a, TypedArray array) {
                                // Here the count comes from the scenario_count argument that the
                                // helper read, not from the encoded array.
                                return Scenarios::create(a.start.instant, a.resolution, a.horizon, a.interval,
                                                         a.count, a.scenario_count, std::move(array), a.name);
                              });
}

PyObject* scenarios_repr(PyObject* self) {
  SharedBorrow borrow(series_borrow(self));
  if (!borrow.ok()) return nullptr;
  const Scenarios& s = series_value<Scenarios>(self);
  // The repr ends with, for example, ", scenario_count=5" before the closing parenthesis that
  // forecast_repr adds.
  return new_str(forecast_repr("Scenarios", s, ", scenario_count=" + std::to_string(s.scenario_count))).release();
}

PyObject* get_scenario_count(PyObject* self, void*) {
  SharedBorrow borrow(series_borrow(self));
  if (!borrow.ok()) return nullptr;
  return to_py(series_value<Scenarios>(self).scenario_count).release();
}

constexpr const char kClassDoc[] =
    "Scenarios(initial_timestamp, resolution, horizon, interval, count, data, name, *"
    VELLUMAR_DESCRIPTOR_SIGNATURE ")\n--\n\n"
    "A forecast for several scenarios; `data` has the shape [S, H, count, element axes...], S the scenario "
    "count.";
constexpr const char kFromValuesDoc[] =
    "from_values($cls, initial_timestamp, resolution, horizon, interval, count, scenario_count, values, name, *"
    VELLUMAR_DESCRIPTOR_SIGNATURE ")\n--\n\n"
    "A forecast of composite per-step values; entry (s * H + i) * count + j is scenario s's window j, step i.";

}  // namespace

bool add_scenarios_class(PyObject* module) {
  SeriesClassSpec spec = forecast_class_spec(kKind, "vellumar.Scenarios", kClassDoc,
                                             VELLUMAR_GUARDED(scenarios_new), VELLUMAR_GUARDED(scenarios_repr),
                                             VELLUMAR_GUARDED(scenarios_from_values), kFromValuesDoc);
  // A null setter makes the attribute read-only.
  spec.getset.push_back({"scenario_count", VELLUMAR_GUARDED(get_scenario_count), nullptr, "The number of scenarios.", nullptr});
  return add_series_class(module, std::move(spec));
}

}  // namespace vellumar::py
