// The filter keywords of the store's listing and reading calls turned into the engine's
// ListFilter, and the other small arguments those calls share: the series kind given as a
// TimeSeriesType member or its name, an OwnerCategory member, and the catalogue option.
#pragma once

#include <optional>
#include <string>

#include "frame/pyref.h"
#include "vellumar/store/list_filter.h"
#include "vellumar/store/store.h"
#include "vellumar/types/id.h"
#include "vellumar/types/metadata.h"
#include "vellumar/types/time_series_type.h"

namespace vellumar::py {

// The fourteen filter keywords after argument extraction: the plain-typed ones converted, the
// kind and the two periods still as the objects given (borrowed from the call's arguments;
// null when absent or None).
struct FilterKeywords {
  std::optional<int64_t> owner_id;
  std::optional<OwnerCategory> owner_category;
  std::optional<std::string> owner_type;
  PyObject* time_series_type = nullptr;
  std::optional<std::string> name;
  std::optional<std::string> name_glob;
  std::optional<std::string> component_field;
  std::optional<bool> zoneless;
  PyObject* resolution = nullptr;
  PyObject* interval = nullptr;
  std::optional<Instant> initial_timestamp;  // the UTC instant; its spelling is dropped
  std::optional<uint64_t> length;
  PyObject* features = nullptr;  // a dict, checked by extraction
  bool features_exact = false;

  // The keyword names in signature order, and their text-signature fragment.
  static const char* const kNames[14];
  static const char kSignature[];

  // Extracts the bound objects (null when not given) in signature order; false with the error
  // (naming the keyword) set.
  static bool extract(PyObject* const objects[14], FilterKeywords* out);
};

// Converts the kind, the periods and the features; nothing with the first error set.
std::optional<store::ListFilter> build_list_filter(const FilterKeywords& keywords);

// A TimeSeriesType member or one of the seven names; nothing with the error set.
std::optional<TimeSeriesType> pyany_to_requested_type(PyObject* o);

// An optional period or kind argument: null (not given) and None leave `out` empty; otherwise
// converted as above. False with the error set.
bool optional_period(PyObject* o, std::optional<Period>* out);
bool optional_requested_type(PyObject* o, std::optional<TimeSeriesType>* out);

// An OwnerCategory member and nothing else (TypeError naming the expected class otherwise).
bool extract_owner_category(PyObject* o, OwnerCategory* out);

// "attached" or "memory"; an absent text gives Memory when `default_to_memory` is set and
// Attached otherwise. Nothing with InvalidParameterError set for any other text.
std::optional<store::CatalogMode> parse_catalog(const std::optional<std::string>& value, bool default_to_memory);

}  // namespace vellumar::py
