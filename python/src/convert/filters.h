// The filter keywords of the store's listing and reading calls turned into the engine's
// ListFilter, and the other small arguments those calls share: the series kind given as a
// TimeSeriesType member or its name, an OwnerCategory member, and the catalogue option.
#pragma once

#include <cstddef>
#include <iterator>
#include <optional>
#include <string>

#include "frame/args.h"
#include "frame/pyref.h"
#include "vellumar/store/list_filter.h"
#include "vellumar/store/store.h"
#include "vellumar/types/id.h"
#include "vellumar/types/metadata.h"
#include "vellumar/types/time_series_type.h"

// The filter keywords, in signature order, as one table that the argument binding and the
// docstrings' text signatures both read: X(name, default) with the default as a signature writes
// it. They come in groups, because the reader builders take the owner, name and tail groups
// only (the kind and the resolution are arguments of their own there, the interval no filter).
#define VELLUMAR_FILTER_OWNER_KEYWORDS(X) X(owner_id, None) X(owner_category, None) X(owner_type, None)
#define VELLUMAR_FILTER_KIND_KEYWORD(X) X(time_series_type, None)
#define VELLUMAR_FILTER_NAME_KEYWORDS(X) X(name, None) X(name_glob, None) X(component_field, None) X(zoneless, None)
#define VELLUMAR_FILTER_PERIOD_KEYWORDS(X) X(resolution, None) X(interval, None)
#define VELLUMAR_FILTER_TAIL_KEYWORDS(X) \
  X(initial_timestamp, None) X(length, None) X(features, None) X(features_exact, False)

// All fourteen, and the eleven the reader builders take.
#define VELLUMAR_FILTER_KEYWORD_TABLE(X)                                                              \
  VELLUMAR_FILTER_OWNER_KEYWORDS(X) VELLUMAR_FILTER_KIND_KEYWORD(X) VELLUMAR_FILTER_NAME_KEYWORDS(X) \
  VELLUMAR_FILTER_PERIOD_KEYWORDS(X) VELLUMAR_FILTER_TAIL_KEYWORDS(X)
#define VELLUMAR_READER_FILTER_KEYWORD_TABLE(X) \
  VELLUMAR_FILTER_OWNER_KEYWORDS(X) VELLUMAR_FILTER_NAME_KEYWORDS(X) VELLUMAR_FILTER_TAIL_KEYWORDS(X)

#define VELLUMAR_FILTER_KEYWORD_INDEX_(name, dflt) FilterKeyword::name,

// The text-signature fragments of the two sets for docstrings, each starting with ", ":
//   "list_names($self, *" VELLUMAR_FILTER_SIGNATURE ")\n--\n\n..."
#define VELLUMAR_FILTER_SIGNATURE VELLUMAR_FILTER_KEYWORD_TABLE(VELLUMAR_KEYWORD_SIGNATURE_)
#define VELLUMAR_READER_FILTER_SIGNATURE VELLUMAR_READER_FILTER_KEYWORD_TABLE(VELLUMAR_KEYWORD_SIGNATURE_)

namespace vellumar::py {

// The position of each filter keyword in signature order: FilterKeyword::owner_id is 0.
struct FilterKeyword {
#define VELLUMAR_KEYWORD_ENUM_(name, dflt) name,
  enum : size_t { VELLUMAR_FILTER_KEYWORD_TABLE(VELLUMAR_KEYWORD_ENUM_) };
#undef VELLUMAR_KEYWORD_ENUM_
};
constexpr size_t kFilterKeywordCount = FilterKeyword::features_exact + 1;
// The keywords the reader builders take, in their signature order.
constexpr size_t kReaderFilterKeywords[] = {VELLUMAR_READER_FILTER_KEYWORD_TABLE(VELLUMAR_FILTER_KEYWORD_INDEX_)};
constexpr size_t kReaderFilterKeywordCount = std::size(kReaderFilterKeywords);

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

  // The keyword names in signature order, null-terminated.
  static constexpr const char* kNames[kFilterKeywordCount + 1] = {
      VELLUMAR_FILTER_KEYWORD_TABLE(VELLUMAR_KEYWORD_NAME_) nullptr};

  // Binds a call whose arguments are only the filter keywords (keyword-only), in signature
  // order, into `objects`; `function` names the callable in the interpreter's messages.
  static bool bind(PyObject* args, PyObject* kwargs, const char* function, PyObject* objects[kFilterKeywordCount]);

  // Extracts the bound objects (null when not given) in signature order; false with the error
  // (naming the keyword) set.
  static bool extract(PyObject* const objects[kFilterKeywordCount], FilterKeywords* out);
  // The same for the objects of the reader builders' keywords, in their order.
  static bool extract_reader(PyObject* const objects[kReaderFilterKeywordCount], FilterKeywords* out);
};

// A keyword kept as the object given (borrowed): null when absent or None.
inline PyObject* given_object(PyObject* o) { return o == Py_None ? nullptr : o; }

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
