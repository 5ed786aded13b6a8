// Schema validation of wire-contract rows: the embedded documents parsed once per process, a
// small validator compiled from them for the keywords they use, and `validate`, which turns
// every violation of one row into a single InvalidParameter error.
//
// A document that does not parse or compile is a fault of the build; it is reported as an
// IntegrityError naming the document, never by stopping the process. Running out of memory
// while a document is parsed or compiled is the out-of-memory error, and is not kept: the next
// call parses and compiles again.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "openapi/json_text.h"
#include "vellumar/error.h"

namespace vellumar::openapi::schema {

// The scheme under which documents name each other: "vendored:///TimeSeries/common.json".
inline constexpr std::string_view kScheme = "vendored:";

struct Node;

// A compiled document. Cheap to copy; shares its nodes. Safe to use from several threads.
class Validator {
 public:
  Validator() = default;
  // Every violation of `instance`, each as "{JSON pointer}: {message}", in the order found.
  std::vector<std::string> errors(const Json& instance) const;
  bool valid(const Json& instance) const { return errors(instance).empty(); }

 private:
  friend Result<Validator> compile_document(const Json& document, std::string_view path);
  std::shared_ptr<const void> pool_;  // owns the nodes
  const Node* root_ = nullptr;
};

// Every document by path, parsed on first use. Fails (IntegrityError "vendored schema {} is not
// valid JSON: {}") when an embedded text does not parse.
Result<const std::map<std::string, Json>*> parsed();

// The document a "vendored:///..." URI names, as parsed once for the process (a copy would be a
// JSON value to destroy, which allocates). Fails with "expected a vendored: URI, got {}" or
// "no vendored schema at {}".
TextResult<const Json*> retrieve(std::string_view uri);

// Compiles one document. IntegrityError "{} is not one of the vendored schemas" for an unknown
// path, "vendored schema {} does not compile: {}" for a document the validator cannot use.
Result<Validator> compile(std::string_view path);

// Compiles a document given as a value, as though it were embedded at `path` (its references
// resolve among the embedded documents). The same errors as `compile`.
Result<Validator> compile_document(const Json& document, std::string_view path);

// The six row documents by kind name, compiled together on first use.
Result<const std::map<std::string, Validator>*> time_series_validators();
// The supplemental-attribute row document, compiled on first use.
Result<const Validator*> supplemental_attribute_validator();

// InvalidParameter "{row_kind} row {index} does not match the CorvaneSchemas wire contract: {}"
// listing every violation, joined by "; ".
Status validate(const Validator& validator, const Json& row, uint64_t index, std::string_view row_kind);

}  // namespace vellumar::openapi::schema
