// Supplemental-attribute associations as wire rows: export of the whole table and import of a
// document, all rows or none.
#include <algorithm>
#include <array>
#include <string>
#include <vector>

#include "openapi/json_text.h"
#include "openapi/json_dispose.h"
#include "openapi/member_reader.h"
#include "openapi/schema.h"
#include "vellumar/openapi/interchange.h"

namespace vellumar::openapi {
namespace {

// The four members a row must have and the only ones it may have; unknown_field names them in its
// message, and the check after the loop walks them to find one that is absent.
constexpr std::array<std::string_view, 4> kSaFields = {"component_id", "component_type", "attribute_id",
                                                       "attribute_type"};

// One row object read into an association; the text says what is wrong.
TextResult<metadata::SupplementalAttributeAssociation> read_sa_row(const Json& obj) {
  metadata::SupplementalAttributeAssociation a;
  // Members are taken in whatever order the object lists them; each one that is read overwrites
  // the field it names.
  for (auto it = obj.begin(); it != obj.end(); ++it) {
    const std::string& key = it.key();
    const Json& v = it.value();
    // Both ids go through read_i64, and the conditional picks which field takes the value, so the
    // two keys share one path; a failed read returns its text unchanged.
    if (key == "component_id" || key == "attribute_id") {
      auto id = read_i64(v, key);
      if (!id.ok()) return unexpected(std::move(id).error());
      (key == "component_id" ? a.component_id : a.attribute_id) = *id;
    } else if (key == "component_type" || key == "attribute_type") {
      auto text = read_string(v, key);
      if (!text.ok()) return unexpected(std::move(text).error());
      (key == "component_type" ? a.component_type : a.attribute_type) = std::move(text).value();
    } else {
      // Any other key fails the row at once, before completeness is checked, so a row with both an
      // unknown and a missing member reports the unknown one.
      return unexpected(unknown_field(key, kSaFields));
    }
  }
  // A row lacking attribute_type, for example, fails with "missing field `attribute_type`"; the
  // fields of a partly read row are never returned.
  for (const auto f : kSaFields) {
    if (!obj.contains(f)) return unexpected("missing field `" + std::string(f) + "`");
  }
  return a;
}

}  // namespace

Result<std::string> export_supplemental_attribute_associations(const store::Store& store) {
  VELLUMAR_ASSIGN_OR_RETURN(auto rows, store.list_supplemental_attribute_associations(metadata::ParentChildFilter{}));
  // Ordered by the pair (component_id, attribute_id); stable_sort keeps the listing's order among
  // rows that share both ids but differ in their types.
  std::stable_sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) {
    return std::pair(a.component_id, a.attribute_id) < std::pair(b.component_id, b.attribute_id);
  });
  // Members are always written in the same fixed order, ids as plain decimal and the type texts
  // through append_string.
  std::string out = "[";
  for (size_t i = 0; i < rows.size(); ++i) {
    const auto& a = rows[i];
    if (i > 0) out += ',';
    out += "{\"component_id\":" + std::to_string(a.component_id) + ",\"component_type\":";
    append_string(out, a.component_type);
    out += ",\"attribute_id\":" + std::to_string(a.attribute_id) + ",\"attribute_type\":";
    append_string(out, a.attribute_type);
    out += '}';
  }
  out += ']';
  return out;
}

Result<uint64_t> import_supplemental_attribute_associations(store::Store& store, std::string_view json) {
  VELLUMAR_ASSIGN_OR_RETURN(Json document, parse_json(json));
  const DisposeOnExit dispose_document(document);
  if (!document.is_array()) {
    return TimeSeriesError::serialization("expected a JSON array of rows, got " + std::string(document.type_name()));
  }
  std::vector<metadata::SupplementalAttributeAssociation> rows;
  rows.reserve(document.size());
  // An empty array skips the validator lookup entirely and hands the store an empty list, so the
  // count returned is then the size of whatever ids it answers.
  if (!document.empty()) {
    VELLUMAR_ASSIGN_OR_RETURN(const schema::Validator* validator, schema::supplemental_attribute_validator());
    for (size_t i = 0; i < document.size(); ++i) {
      // Each row is checked against the schema with its index first, then read; a read failure
      // becomes InvalidParameter with the text prefixed, e.g. "row 3: missing field
      // `component_type`".
      VELLUMAR_RETURN_IF_ERROR(schema::validate(*validator, document[i], i, "supplemental_attribute_associations"));
      auto row = read_sa_row(document[i]);
      if (!row.ok()) return TimeSeriesError::invalid_parameter("row " + std::to_string(i) + ": " + row.error());
      rows.push_back(std::move(row).value());
    }
  }
  // The store is called only after every row has been read, so a bad row anywhere adds nothing;
  // the result counts the ids the store returns.
  VELLUMAR_ASSIGN_OR_RETURN(const auto ids, store.add_supplemental_attribute_associations(rows));
  return ids.size();
}

}  // namespace vellumar::openapi
