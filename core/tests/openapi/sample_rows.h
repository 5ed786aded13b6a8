// Sample rows for the schema documents: a valid base row per document and a table of changes
// to it, each with the verdict and message our validator must give. The schema tests run the
// table; the schema dump writes it out so that an independent validator can check the same
// verdicts.
#pragma once

#include <string>
#include <vector>

#include "openapi/json_text.h"
#include "vellumar/types/metadata.h"

namespace vellumar::openapi::test {

inline constexpr const char* kHashA = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";

// A valid row of each document, by document path.
inline Json base_row(const std::string& path) {
  Json row = {{"association_id", 1},   {"owner_id", 7},        {"owner_type", "Generator"},
              {"owner_category", "Component"},                   {"name", "load"},
              {"features", Json::object()}, {"uri", kHashA},   {"element_type", "f64"},
              {"element_shape", Json::array()}};
  const std::string kind = path.substr(path.rfind('/') + 1, path.rfind('.') - path.rfind('/') - 1);
  row["time_series_type"] = kind;
  if (kind == "SingleTimeSeries") {
    row["initial_timestamp"] = "2024-01-01T00:00:00Z";
    row["resolution"] = "PT1H";
    row["length"] = 24;
  } else if (kind == "NonSequentialTimeSeries") {
    row["length"] = 3;
  } else if (kind == "SupplementalAttributeAssociation") {
    return {{"component_id", 3}, {"component_type", "Generator"}, {"attribute_id", 7},
            {"attribute_type", "GeographicInfo"}};
  } else {
    row["initial_timestamp"] = "2024-01-01T00:00:00Z";
    row["resolution"] = "PT1H";
    row["horizon"] = "PT24H";
    row["interval"] = "PT24H";
    row["count"] = 5;
    if (kind == "Probabilistic") row["percentiles"] = {0.1, 0.5, 0.9};
    if (kind == "Scenarios") row["scenario_count"] = 3;
  }
  return row;
}

struct SampleRow {
  const char* path;   // the document
  const char* patch;  // JSON merge patch applied to the base row (null removes a member)
  // The violations joined by "; ", or empty when the row is valid.
  std::string errors;
};

// The reserved-name assertion as the message writes it.
inline std::string reserved_names_not_schema() {
  Json names = Json::array();
  for (const auto n : reserved_feature_names()) names.push_back(std::string(n));
  return json_text(Json{{"enum", names}});
}

inline std::vector<SampleRow> sample_rows() {
  const std::string single = "TimeSeries/SingleTimeSeries.json";
  return {
      {"TimeSeries/SingleTimeSeries.json", R"({})", ""},
      {"TimeSeries/NonSequentialTimeSeries.json", R"({})", ""},
      {"TimeSeries/Deterministic.json", R"({})", ""},
      {"TimeSeries/DeterministicSingleTimeSeries.json", R"({})", ""},
      {"TimeSeries/Probabilistic.json", R"({})", ""},
      {"TimeSeries/Scenarios.json", R"({})", ""},
      {"Core/Associations/SupplementalAttributeAssociation.json", R"({})", ""},
      // required
      {"TimeSeries/SingleTimeSeries.json", R"({"association_id":null})", R"(: "association_id" is a required property)"},
      {"TimeSeries/Probabilistic.json", R"({"percentiles":null})", R"(: "percentiles" is a required property)"},
      {"TimeSeries/NonSequentialTimeSeries.json", R"({"length":null})", R"(: "length" is a required property)"},
      // two faults in one message
      {"TimeSeries/SingleTimeSeries.json", R"({"owner_id":"7","uri":null})",
       R"(: "uri" is a required property; /owner_id: "7" is not of type "integer")"},
      // type
      {"TimeSeries/SingleTimeSeries.json", R"({"name":5})", R"(/name: 5 is not of type "string")"},
      {"TimeSeries/SingleTimeSeries.json", R"({"features":[]})", R"(/features: [] is not of type "object")"},
      {"TimeSeries/SingleTimeSeries.json", R"({"owner_id":1.5})", R"(/owner_id: 1.5 is not of type "integer")"},
      {"TimeSeries/SingleTimeSeries.json", R"({"owner_id":1.0})", ""},
      {"TimeSeries/SingleTimeSeries.json", R"({"owner_id":9223372036854775808})", ""},
      {"TimeSeries/SingleTimeSeries.json", R"({"element_shape":["a"]})",
       R"(/element_shape/0: "a" is not of type "integer")"},
      {"TimeSeries/Probabilistic.json", R"({"percentiles":[0.5,"x"]})",
       R"(/percentiles/1: "x" is not of type "number")"},
      {"TimeSeries/Probabilistic.json", R"({"percentiles":[1,2]})", ""},
      // const
      {"TimeSeries/Deterministic.json", R"({"time_series_type":"Scenarios"})",
       R"(/time_series_type: "Deterministic" was expected)"},
      // enum
      {"TimeSeries/SingleTimeSeries.json", R"({"owner_category":"component"})",
       R"(/owner_category: "component" is not one of "Component" or "SupplementalAttribute")"},
      {"TimeSeries/SingleTimeSeries.json", R"({"owner_category":5})",
       R"(/owner_category: 5 is not of type "string"; /owner_category: 5 is not one of "Component" or "SupplementalAttribute")"},
      {"TimeSeries/SingleTimeSeries.json", R"({"unit_system":"natural_units"})",
       R"(/unit_system: "natural_units" is not one of "COMPONENT_BASE" or "NATURAL_UNITS")"},
      {"TimeSeries/SingleTimeSeries.json", R"({"unit_system":"NATURAL_UNITS"})", ""},
      // minimum
      {"TimeSeries/Scenarios.json", R"({"scenario_count":0})", R"(/scenario_count: 0 is less than the minimum of 1)"},
      {"TimeSeries/Deterministic.json", R"({"count":0})", ""},
      {"TimeSeries/Deterministic.json", R"({"count":-1})", R"(/count: -1 is less than the minimum of 0)"},
      {"TimeSeries/SingleTimeSeries.json", R"({"element_shape":[2,-1]})",
       R"(/element_shape/1: -1 is less than the minimum of 0)"},
      // minItems
      {"TimeSeries/Probabilistic.json", R"({"percentiles":[]})", R"(/percentiles: [] has less than 1 item)"},
      {"TimeSeries/SingleTimeSeries.json", R"({"array_shape":[]})", R"(/array_shape: [] has less than 1 item)"},
      // anyOf over the feature values
      {"TimeSeries/SingleTimeSeries.json", R"({"features":{"a":[1]}})",
       R"(/features/a: [1] is not valid under any of the schemas listed in the 'anyOf' keyword)"},
      {"TimeSeries/SingleTimeSeries.json", R"({"features":{"a":{"b":1}}})",
       R"(/features/a: {"b":1} is not valid under any of the schemas listed in the 'anyOf' keyword)"},
      {"TimeSeries/SingleTimeSeries.json", R"({"features":{"a":1,"b":1.5,"c":true,"d":"x"}})", ""},
      // reserved feature names
      {"TimeSeries/SingleTimeSeries.json", R"({"features":{"resolution":1}})",
       "/features: " + reserved_names_not_schema() + R"( is not allowed for "resolution")"},
      {"TimeSeries/SingleTimeSeries.json", R"({"features":{"Resolution":1}})", ""},
      // what the schemas leave to the importers
      {"TimeSeries/SingleTimeSeries.json", R"({"initial_timestamp":"yesterday"})", ""},
      {"TimeSeries/SingleTimeSeries.json", R"({"colour":"red"})", ""},
      {"TimeSeries/Deterministic.json", R"({"length":"x"})", ""},
      {"TimeSeries/NonSequentialTimeSeries.json", R"({"resolution":5})", ""},
      {"TimeSeries/SingleTimeSeries.json", R"({"element_type":"no such type"})", ""},
      // the row itself
      {"TimeSeries/SingleTimeSeries.json", nullptr, R"(: [1,2] is not of type "object")"},
      // supplemental-attribute rows
      {"Core/Associations/SupplementalAttributeAssociation.json", R"({"attribute_id":"7"})",
       R"(/attribute_id: "7" is not of type "integer")"},
      {"Core/Associations/SupplementalAttributeAssociation.json", R"({"component_type":null})",
       R"(: "component_type" is a required property)"},
      {"Core/Associations/SupplementalAttributeAssociation.json", R"({"colour":"red"})", ""},
  };
}

// The row a sample describes; a null patch stands for a row that is not an object at all.
inline Json sample_instance(const SampleRow& s) {
  if (s.patch == nullptr) return Json::array({1, 2});
  Json row = base_row(s.path);
  row.merge_patch(Json::parse(s.patch));
  return row;
}

}  // namespace vellumar::openapi::test
