// Store.transform_single_time_series: files a DeterministicSingleTimeSeries view over each stored
// SingleTimeSeries in scope, reading the series' own array as overlapping forecast windows.
#include "convert/filters.h"
#include "convert/instants.h"
#include "convert/results.h"
#include "frame/args.h"
#include "frame/exceptions.h"
#include "store/store_object.h"
#include "values/series_common.h"

namespace vellumar::py {
namespace {

// Binds horizon and interval by position or keyword, with owner_category and resolution
// keyword-only. It converts each one, then asks the engine to file the views.
PyObject* transform_single_time_series(PyObject* self, PyObject* args, PyObject* kwargs) {
  static const char* const names[] = {"horizon", "interval", "owner_category", "resolution", nullptr};
  PyObject *horizon_o = nullptr, *interval_o = nullptr, *category_o = nullptr, *resolution_o = nullptr;
  if (!bind_arguments(args, kwargs, "OO|$OO:transform_single_time_series", names, &horizon_o, &interval_o,
                      &category_o, &resolution_o))
    return nullptr;
  // The borrow is exclusive because the call adds views to the store.
  StoreAccess access(self, BorrowKind::Exclusive);
  if (!access.ok()) return nullptr;
  std::optional<OwnerCategory> category;
  if (!extract_optional_arg("owner_category", category_o, extract_owner_category, &category)) return nullptr;
  // An empty optional means the conversion failed, and its error is already set.
  std::optional<Period> horizon = pyany_to_period(horizon_o);
  if (!horizon) return nullptr;
  std::optional<Period> interval = pyany_to_period(interval_o);
  if (!interval) return nullptr;
  std::optional<Period> resolution;
  // An omitted resolution leaves the optional empty, and the engine receives it that way.
  if (!optional_period(resolution_o, &resolution)) return nullptr;
  store::Store* engine = access.engine();
  if (engine == nullptr) return nullptr;
  // result_to_py raises the engine's error or returns the converted result, which the docstring
  // gives as the number of views added.
  return result_to_py(engine->transform_single_time_series(*horizon, *interval, category, resolution));
}

}  // namespace

std::vector<PyMethodDef> store_transform_methods() {
  return {
      VELLUMAR_PY_KW_METHOD("transform_single_time_series", transform_single_time_series,
                            "transform_single_time_series($self, horizon, interval, *, owner_category=None, "
                            "resolution=None)\n--\n\n"
                            "Gives every stored SingleTimeSeries in scope a DeterministicSingleTimeSeries view of "
                            "windows `horizon` long, issued every `interval`, over its own array; the number of "
                            "views added."),
  };
}

}  // namespace vellumar::py
