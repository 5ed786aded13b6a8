/*
 * Compiles the embedded JSON Schema documents into trees of Node and checks rows against them.
 * parsed parses every document once into a path-keyed map held in a Cell. Compiler walks one
 * document and appends a Node per (sub)schema to a shared deque. It resolves each "$ref" through
 * retrieve into that same map, and registers one placeholder node per reference target so that
 * reference cycles terminate. The Validator keeps the deque alive and hands its root to eval,
 * which collects every violation as a pointer-prefixed message. Cell caches each built value
 * behind a mutex and builds again only when building ran out of memory.
 */
#include "openapi/schema.h"

#include <cmath>
#include <deque>
#include <exception>
#include <mutex>
#include <new>
#include <optional>
#include <utility>

#include "openapi/json_dispose.h"
#include "openapi/schema_documents.h"

namespace vellumar::openapi::schema {

// One compiled (sub)schema: the assertions of the keywords the embedded documents use.
struct Node {
  // The compiler admits only the seven JSON Schema type names, so a non-empty value is always one
  // of them.
  std::string type;  // empty: any type
  std::optional<Json> const_value;
  std::optional<std::vector<Json>> enum_values;
  std::optional<Json> minimum;
  std::optional<uint64_t> min_items;
  std::vector<std::string> required;
  // Kept in the schema object's iteration order; eval looks each one up by name, and the
  // additionalProperties check scans this list to decide which keys are listed.
  std::vector<std::pair<std::string, const Node*>> properties;
  const Node* items = nullptr;
  const Node* additional_properties = nullptr;
  const Node* property_names = nullptr;
  std::vector<const Node*> any_of;
  std::vector<const Node*> one_of;
  const Node* not_node = nullptr;
  // Read only for the "not" failure message; not_node is what eval actually runs.
  Json not_schema;  // as written, for the message
  // Set on a node holding "$ref" and on each placeholder that reference() creates; eval runs the
  // target first, so its errors come before this node's own.
  const Node* ref = nullptr;

  Node() = default;
  Node(const Node&) = delete;
  Node& operator=(const Node&) = delete;
  // Each Json the node holds is passed to dispose before the members' own destructors run.
  ~Node() {
    if (const_value) dispose(*const_value);
    if (enum_values) {
      for (auto& e : *enum_values) dispose(e);
    }
    dispose(not_schema);
  }
};

namespace {

using NodePool = std::deque<Node>;

// Keywords that annotate and assert nothing.
bool is_annotation(const std::string& key) {
  // Skipped by Compiler::node, so a "format": "date-time" string is checked only for its type, and
  // "$defs" entries compile only when a "$ref" reaches them.
  return key == "$schema" || key == "title" || key == "description" || key == "default" || key == "readOnly" ||
         key == "format" || key == "$defs" || key == "discriminator" || key == "$comment" || key == "examples";
}

// "TimeSeries/X.json" + "../Core/common.json" -> "Core/common.json".
TextResult<std::string> resolve_path(const std::string& base, const std::string& ref) {
  // An empty path part, as in "#/$defs/X", resolves within the referring document itself.
  if (ref.empty()) return base;
  std::vector<std::string> parts;
  size_t slash = base.rfind('/');
  std::string dir = slash == std::string::npos ? "" : base.substr(0, slash);
  // Splits the base's directory into segments; a base with no slash leaves parts empty, so a
  // leading ".." then fails below.
  for (size_t i = 0; i < dir.size();) {
    size_t j = dir.find('/', i);
    if (j == std::string::npos) j = dir.size();
    parts.push_back(dir.substr(i, j - i));
    i = j + 1;
  }
  for (size_t i = 0; i < ref.size();) {
    size_t j = ref.find('/', i);
    if (j == std::string::npos) j = ref.size();
    std::string part = ref.substr(i, j - i);
    if (part == "..") {
      // Popping past the root, e.g. "../../x.json" from "TimeSeries/a.json", fails rather than
      // producing a path outside the set.
      if (parts.empty()) return unexpected("reference " + ref + " leaves the schema set");
      parts.pop_back();
    } else if (!part.empty() && part != ".") {
      parts.push_back(std::move(part));
    }
    i = j + 1;
  }
  std::string out;
  for (const auto& p : parts) out += (out.empty() ? "" : "/") + p;
  return out;
}

// One compile pass: the pool it appends to becomes the Validator's, and because done_ lives in
// this object, a reference target is compiled once per Compiler.
class Compiler {
 public:
  explicit Compiler(std::shared_ptr<NodePool> pool) : pool_(std::move(pool)) {}

  // Whether a failure came from running out of memory rather than from a document.
  bool out_of_memory() const { return out_of_memory_; }

  // Compiles one schema value and returns its node; on any error it returns at once, and nodes
  // already appended stay in the pool until the pool is freed.
  TextResult<const Node*> node(const Json& schema, const std::string& doc) {
    if (schema.is_boolean()) {
      // true yields an empty node, which accepts every value.
      if (schema.get<bool>()) return &pool_->emplace_back();
      return unexpected(std::string("boolean schema false is not supported"));
    }
    if (!schema.is_object()) return unexpected("a schema must be an object, got " + json_text(schema));
    // The pool is a deque, so this reference stays valid while recursive calls below append more
    // nodes.
    Node& n = pool_->emplace_back();
    for (auto it = schema.begin(); it != schema.end(); ++it) {
      const std::string& key = it.key();
      const Json& v = it.value();
      if (is_annotation(key)) continue;
      if (key == "type") {
        if (!v.is_string()) return unexpected(std::string("\"type\" must be one type name"));
        const auto& t = v.get_ref<const std::string&>();
        if (t != "integer" && t != "number" && t != "string" && t != "boolean" && t != "array" && t != "object" &&
            t != "null") {
          return unexpected("unknown type " + json_text(v));
        }
        n.type = t;
      } else if (key == "const") {
        n.const_value = v;
      } else if (key == "enum") {
        // Being non-empty is also what lets enum_message read options[0] without a check.
        if (!v.is_array() || v.empty()) return unexpected(std::string("\"enum\" must be a non-empty array"));
        n.enum_values = std::vector<Json>(v.begin(), v.end());
      } else if (key == "minimum") {
        if (!v.is_number()) return unexpected(std::string("\"minimum\" must be a number"));
        n.minimum = v;
      } else if (key == "minItems") {
        // Accepts an integer token of 0 or more; 2.0 or -1 is rejected.
        if (!v.is_number_unsigned() && !(v.is_number_integer() && v.get<int64_t>() >= 0)) {
          return unexpected(std::string("\"minItems\" must be a non-negative integer"));
        }
        n.min_items = v.get<uint64_t>();
      } else if (key == "required") {
        if (!v.is_array()) return unexpected(std::string("\"required\" must be an array"));
        for (const auto& r : v) {
          if (!r.is_string()) return unexpected(std::string("\"required\" must list strings"));
          n.required.push_back(r.get<std::string>());
        }
      } else if (key == "properties") {
        if (!v.is_object()) return unexpected(std::string("\"properties\" must be an object"));
        for (auto p = v.begin(); p != v.end(); ++p) {
          // Subschemas compile with the same doc, so their relative references resolve from this
          // document.
          auto sub = node(p.value(), doc);
          if (!sub.ok()) return unexpected(std::move(sub).error());
          n.properties.emplace_back(p.key(), *sub);
        }
      } else if (key == "items" || key == "additionalProperties" || key == "propertyNames" || key == "not") {
        auto sub = node(v, doc);
        if (!sub.ok()) return unexpected(std::move(sub).error());
        if (key == "items") n.items = *sub;
        else if (key == "additionalProperties") n.additional_properties = *sub;
        else if (key == "propertyNames") n.property_names = *sub;
        else {
          n.not_node = *sub;
          n.not_schema = v;
        }
      } else if (key == "anyOf" || key == "oneOf") {
        if (!v.is_array() || v.empty()) return unexpected("\"" + key + "\" must be a non-empty array");
        for (const auto& s : v) {
          auto sub = node(s, doc);
          if (!sub.ok()) return unexpected(std::move(sub).error());
          (key == "anyOf" ? n.any_of : n.one_of).push_back(*sub);
        }
      } else if (key == "$ref") {
        if (!v.is_string()) return unexpected(std::string("\"$ref\" must be a string"));
        // reference returns either a node registered earlier in this pass or a freshly compiled
        // target.
        auto target = reference(v.get<std::string>(), doc);
        if (!target.ok()) return unexpected(std::move(target).error());
        n.ref = *target;
      } else {
        return unexpected("unsupported keyword \"" + key + "\"");
      }
    }
    return &n;
  }

 private:
  // Resolves a reference against the document it appears in and compiles its target once.
  TextResult<const Node*> reference(const std::string& ref, const std::string& doc) {
    // Splits "common.json#/$defs/Period" into the path "common.json" and the fragment
    // "/$defs/Period"; with no '#', the fragment is empty and the whole document is the target.
    const size_t hash = ref.find('#');
    const std::string path_part = ref.substr(0, hash);
    const std::string fragment = hash == std::string::npos ? "" : ref.substr(hash + 1);
    auto path = resolve_path(doc, path_part);
    if (!path.ok()) return unexpected(std::move(path).error());
    // From "TimeSeries/X.json", both "common.json#/$defs/Period" and
    // "../TimeSeries/common.json#/$defs/Period" give the key
    // "TimeSeries/common.json#/$defs/Period", so they share one node.
    const std::string key = *path + "#" + fragment;
    if (auto it = done_.find(key); it != done_.end()) return it->second;
    // retrieve reports failures only as text, so an out-of-memory failure of parsed is detected
    // here first, to set the flag that compile_document checks.
    if (auto docs = parsed(); !docs.ok() && is_out_of_memory(docs.error())) {
      out_of_memory_ = true;
      return unexpected(docs.error().text());
    }
    auto document = retrieve(std::string(kScheme) + "///" + *path);
    if (!document.ok()) return unexpected(std::move(document).error());
    const Json* target = *document;
    if (!fragment.empty()) {
      try {
        // A fragment that does not resolve, such as a missing member or a malformed pointer,
        // throws; bad_alloc is caught first so that it is not reported as a document error.
        target = &target->at(Json::json_pointer(fragment));
      } catch (const std::bad_alloc& e) {
        out_of_memory_ = true;
        return unexpected(std::string(e.what()));
      } catch (const std::exception& e) {
        return unexpected("cannot resolve " + ref + ": " + e.what());
      }
    }
    // A placeholder that forwards to the target lets a reference cycle compile.
    Node& forward = pool_->emplace_back();
    // Registered before compiling, so a reference back to this key met during the recursion
    // returns the placeholder instead of recursing without end.
    done_[key] = &forward;
    // The target compiles with its own path as doc, so references inside it resolve from its own
    // document.
    auto compiled = node(*target, *path);
    if (!compiled.ok()) return unexpected(std::move(compiled).error());
    forward.ref = *compiled;
    return &forward;
  }

  std::shared_ptr<NodePool> pool_;
  // Maps "path#fragment" to its placeholder node; the entry is reused for every later reference to
  // the same target.
  std::map<std::string, const Node*> done_;
  bool out_of_memory_ = false;
};

// A value built on first use and kept for the life of the process, unless building it ran out
// of memory: then the next use builds it again.
template <typename T>
class Cell {
 public:
  // Holds the lock while building, so concurrent first callers wait for one build rather than
  // racing.
  template <typename Build>
  Result<const T*> get(Build build) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!value_) {
      auto built = catch_alloc_failure("building the interchange's schemas", build);
      // An out-of-memory result is returned but not stored, which leaves value_ empty so the next
      // call retries.
      if (!built.ok() && is_out_of_memory(built.error())) return std::move(built).error();
      // Any other result is kept, including a document error; every later call then returns that
      // same error.
      value_.emplace(std::move(built));
    }
    if (!value_->ok()) return value_->error();
    // value_ is never cleared once set, so the returned pointer stays valid for the rest of the
    // process.
    return &value_->value();
  }

 private:
  std::mutex mutex_;
  std::optional<Result<T>> value_;
};

// Appends one JSON Pointer token with its escapes, so the key "a/b" under "/features" gives
// "/features/a~1b". Escaping character by character keeps a literal "~1" already in a key from
// being read as a slash.
std::string pointer_append(const std::string& ptr, std::string_view token) {
  std::string out = ptr + "/";
  for (const char c : token) {
    if (c == '~') out += "~0";
    else if (c == '/') out += "~1";
    else out += c;
  }
  return out;
}

// The compiler lets only seven names through, so the final branch serves "null".
bool is_type(const Json& v, const std::string& type) {
  if (type == "integer") {
    if (v.is_number_integer()) return true;
    if (!v.is_number_float()) return false;
    const double d = v.get<double>();
    // A float token counts as an integer when it is finite and whole: 3.0 passes, while 3.5, NaN
    // and infinity do not.
    return std::isfinite(d) && d == std::trunc(d);
  }
  if (type == "number") return v.is_number();
  if (type == "string") return v.is_string();
  if (type == "boolean") return v.is_boolean();
  if (type == "array") return v.is_array();
  if (type == "object") return v.is_object();
  return v.is_null();
}

// Unsigned is tested first because an unsigned token also reports is_number_integer.
long double as_long_double(const Json& v) {
  if (v.is_number_unsigned()) return static_cast<long double>(v.get<uint64_t>());
  if (v.is_number_integer()) return static_cast<long double>(v.get<int64_t>());
  return static_cast<long double>(v.get<double>());
}

// JSON Schema equality: numbers by value, whatever their token.
bool json_equal(const Json& a, const Json& b) {
  // Numbers compare by value across token kinds, so 1 equals 1.0 and "const": 0 accepts 0.0.
  if (a.is_number() && b.is_number()) return as_long_double(a) == as_long_double(b);
  // Non-numbers of different JSON types are never equal, so "1" does not match 1.
  if (a.type() != b.type()) return false;
  if (a.is_array()) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
      if (!json_equal(a[i], b[i])) return false;
    }
    return true;
  }
  if (a.is_object()) {
    if (a.size() != b.size()) return false;
    for (auto it = a.begin(); it != a.end(); ++it) {
      auto other = b.find(it.key());
      if (other == b.end() || !json_equal(it.value(), *other)) return false;
    }
    return true;
  }
  return a == b;
}

// Names up to three options in full ("a, b or c"); five options give "a, b or 3 other candidates".
std::string enum_message(const Json& v, const std::vector<Json>& options) {
  std::string out = json_text(v) + " is not one of ";
  if (options.size() == 1) return out + json_text(options[0]);
  if (options.size() <= 3) {
    for (size_t i = 0; i + 1 < options.size(); ++i) out += (i == 0 ? "" : ", ") + json_text(options[i]);
    return out + " or " + json_text(options.back());
  }
  return out + json_text(options[0]) + ", " + json_text(options[1]) + " or " + std::to_string(options.size() - 2) +
         " other candidates";
}

// Appends each violation of v against n as "ptr: message", where ptr is v's JSON Pointer in the
// instance ("" for the root). It keeps going after a failure, so all violations are collected.
void eval(const Node& n, const Json& v, const std::string& ptr, std::vector<std::string>& errs) {
  auto fail = [&](const std::string& at, std::string message) { errs.push_back(at + ": " + std::move(message)); };
  if (n.ref != nullptr) eval(*n.ref, v, ptr, errs);
  if (!n.type.empty() && !is_type(v, n.type)) fail(ptr, json_text(v) + " is not of type \"" + n.type + "\"");
  if (n.const_value && !json_equal(v, *n.const_value)) fail(ptr, json_text(*n.const_value) + " was expected");
  if (n.enum_values) {
    bool found = false;
    // The found || skips json_equal once a match has been seen.
    for (const auto& o : *n.enum_values) found = found || json_equal(v, o);
    if (!found) fail(ptr, enum_message(v, *n.enum_values));
  }
  // minimum and minItems constrain only values of their own kind; a string under "minimum" passes
  // here and is left to "type".
  if (n.minimum && v.is_number() && as_long_double(v) < as_long_double(*n.minimum)) {
    fail(ptr, json_text(v) + " is less than the minimum of " + json_text(*n.minimum));
  }
  if (n.min_items && v.is_array() && v.size() < *n.min_items) {
    fail(ptr, json_text(v) + " has less than " + std::to_string(*n.min_items) + (*n.min_items == 1 ? " item" : " items"));
  }
  // The object keywords apply only to objects, so a non-object fails here only through "type".
  if (v.is_object()) {
    for (const auto& r : n.required) {
      if (!v.contains(r)) fail(ptr, json_text(Json(r)) + " is a required property");
    }
    for (const auto& [name, sub] : n.properties) {
      // Absent properties are skipped here; "required" is what reports them.
      if (auto it = v.find(name); it != v.end()) eval(*sub, *it, pointer_append(ptr, name), errs);
    }
    if (n.property_names != nullptr) {
      for (auto it = v.begin(); it != v.end(); ++it) {
        // Each key is checked as a string value, and any failure carries the object's pointer, not
        // the key's.
        eval(*n.property_names, Json(it.key()), ptr, errs);
      }
    }
    if (n.additional_properties != nullptr) {
      for (auto it = v.begin(); it != v.end(); ++it) {
        bool listed = false;
        // A key is additional when no properties entry names it; with no properties at all, every
        // member is checked.
        for (const auto& p : n.properties) listed = listed || p.first == it.key();
        if (!listed) eval(*n.additional_properties, it.value(), pointer_append(ptr, it.key()), errs);
      }
    }
  }
  if (n.items != nullptr && v.is_array()) {
    for (size_t i = 0; i < v.size(); ++i) eval(*n.items, v[i], pointer_append(ptr, std::to_string(i)), errs);
  }
  if (!n.any_of.empty()) {
    bool any = false;
    for (const Node* s : n.any_of) {
      std::vector<std::string> scratch;
      // Branch errors go to a scratch list and are dropped; only whether some branch passed
      // matters, and the loop stops at the first branch that does.
      eval(*s, v, ptr, scratch);
      if (scratch.empty()) {
        any = true;
        break;
      }
    }
    if (!any) fail(ptr, json_text(v) + " is not valid under any of the schemas listed in the 'anyOf' keyword");
  }
  if (!n.one_of.empty()) {
    size_t matched = 0;
    for (const Node* s : n.one_of) {
      std::vector<std::string> scratch;
      eval(*s, v, ptr, scratch);
      // Every branch runs, since a second match is also a failure.
      if (scratch.empty()) ++matched;
    }
    if (matched == 0) fail(ptr, json_text(v) + " is not valid under any of the schemas listed in the 'oneOf' keyword");
    if (matched > 1) fail(ptr, json_text(v) + " is valid under more than one of the schemas listed in the 'oneOf' keyword");
  }
  if (n.not_node != nullptr) {
    std::vector<std::string> scratch;
    eval(*n.not_node, v, ptr, scratch);
    // An empty scratch means v matched the inner schema, which is the failure; the message shows
    // the "not" schema as written.
    if (scratch.empty()) fail(ptr, json_text(n.not_schema) + " is not allowed for " + json_text(v));
  }
}

// Parses every embedded document, in documents() order, into a map keyed by its path.
Result<std::map<std::string, Json>> build_parsed() {
  std::map<std::string, Json> out;
  // Empties what a failure (an error or a std::bad_alloc) leaves; a returned map has moved out.
  const DisposeValuesOnExit dispose_out(out);
  for (const SchemaDocument& d : documents()) {
    auto doc = parse_json(d.text);
    // Out-of-memory errors pass through unchanged so that Cell does not keep them; any other parse
    // failure becomes an integrity error naming the document.
    if (!doc.ok() && is_out_of_memory(doc.error())) return std::move(doc).error();
    if (!doc.ok()) {
      return TimeSeriesError::integrity("vendored schema " + std::string(d.path) +
                                        " is not valid JSON: " + doc.error().text());
    }
    Json parsed_doc = std::move(doc).value();
    const DisposeOnExit dispose_doc(parsed_doc);
    // std::map::emplace keeps the first entry for a path, so a repeated path would keep its first
    // text.
    out.emplace(std::string(d.path), std::move(parsed_doc));
  }
  return out;
}

}  // namespace

// A default-constructed Validator has no root and reports no errors, so it accepts every instance.
std::vector<std::string> Validator::errors(const Json& instance) const {
  std::vector<std::string> errs;
  if (root_ != nullptr) eval(*root_, instance, "", errs);
  return errs;
}

// A function-local static, so the Cell is created once; its lock serializes the first parse.
Result<const std::map<std::string, Json>*> parsed() {
  static Cell<std::map<std::string, Json>> cell;
  return cell.get(build_parsed);
}

TextResult<const Json*> retrieve(std::string_view uri) {
  if (uri.substr(0, kScheme.size()) != kScheme) return unexpected("expected a vendored: URI, got " + std::string(uri));
  std::string_view path = uri.substr(kScheme.size());
  while (!path.empty() && path.front() == '/') path.remove_prefix(1);
  auto docs = parsed();
  if (!docs.ok()) return unexpected(docs.error().text());
  auto it = (*docs)->find(std::string(path));
  if (it == (*docs)->end()) return unexpected("no vendored schema at " + std::string(path));
  // Points into the cached map, which Cell never replaces after a successful parse.
  return &it->second;
}

Result<Validator> compile_document(const Json& document, std::string_view path) {
  // Nodes from this document and from every reference it reaches go into this one pool, which the
  // Validator owns afterwards.
  auto pool = std::make_shared<NodePool>();
  Compiler compiler(pool);
  auto root = compiler.node(document, std::string(path));
  // The compiler's flag, not the message text, decides between out-of-memory and a document fault.
  if (!root.ok() && compiler.out_of_memory()) return out_of_memory("compiling a schema: " + root.error());
  if (!root.ok()) {
    return TimeSeriesError::integrity("vendored schema " + std::string(path) + " does not compile: " + root.error());
  }
  Validator v;
  v.root_ = *root;
  // The shared_ptr<const void> keeps the deque's own deleter, so the deque and every node root_
  // reaches live as long as any copy of the Validator.
  v.pool_ = std::move(pool);
  return v;
}

Result<Validator> compile(std::string_view path) {
  VELLUMAR_ASSIGN_OR_RETURN(const auto* docs, parsed());
  const auto it = docs->find(std::string(path));
  if (it == docs->end()) return TimeSeriesError::integrity(std::string(path) + " is not one of the vendored schemas");
  // Passes the map's own key as path, so references resolve exactly as they do for an embedded
  // document.
  return compile_document(it->second, it->first);
}

// Compiles all six kinds in one build: the first failure abandons the rest and is cached like any
// other error that is not out-of-memory.
Result<const std::map<std::string, Validator>*> time_series_validators() {
  static Cell<std::map<std::string, Validator>> cell;
  return cell.get([]() -> Result<std::map<std::string, Validator>> {
    std::map<std::string, Validator> out;
    for (const char* kind : {"SingleTimeSeries", "NonSequentialTimeSeries", "Deterministic",
                             "DeterministicSingleTimeSeries", "Probabilistic", "Scenarios"}) {
      VELLUMAR_ASSIGN_OR_RETURN(Validator v, compile(std::string("TimeSeries/") + kind + ".json"));
      out.emplace(kind, std::move(v));
    }
    return out;
  });
}

// The document compiles alone; it holds no "$ref", so no other document is needed.
Result<const Validator*> supplemental_attribute_validator() {
  static Cell<Validator> cell;
  return cell.get([] { return compile("Core/Associations/SupplementalAttributeAssociation.json"); });
}

// index and row_kind only label the message. Two violations give e.g. "... contract: /owner_id:
// \"x\" is not of type \"integer\"; : \"name\" is a required property".
Status validate(const Validator& validator, const Json& row, uint64_t index, std::string_view row_kind) {
  const std::vector<std::string> errs = validator.errors(row);
  if (errs.empty()) return {};
  std::string joined;
  for (const auto& e : errs) joined += (joined.empty() ? "" : "; ") + e;
  return TimeSeriesError::invalid_parameter(std::string(row_kind) + " row " + std::to_string(index) +
                                            " does not match the CorvaneSchemas wire contract: " + joined);
}

}  // namespace vellumar::openapi::schema
