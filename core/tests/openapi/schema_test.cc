// The embedded schema documents and the validator built from them.
#include <gtest/gtest.h>

#include "support/assert_ok.h"

#include "openapi/json_dispose.h"
#include "openapi/json_text.h"
#include "openapi/sample_rows.h"
#include "openapi/schema.h"
#include "openapi/schema_documents.h"

namespace vellumar::openapi {
namespace {

using test::sample_instance;
using test::sample_rows;

// A fault in an embedded document must show here, in the build's tests, and never abort a host.
TEST(SchemaDocuments, EveryEmbeddedDocumentParsesAndCompiles) {
  // parsed() maps each embedded document path to its JSON. Ten are expected, and each must declare
  // draft 2020-12, carry no $id, and compile on its own.
  auto docs = schema::parsed();
  VELLUMAR_ASSERT_OK(docs);
  EXPECT_EQ((*docs)->size(), 10u);
  for (const auto& d : schema::documents()) {
    SCOPED_TRACE(std::string(d.path));
    const Json& doc = (*docs)->at(std::string(d.path));
    EXPECT_EQ(doc.at("$schema"), "https://json-schema.org/draft/2020-12/schema");
    EXPECT_FALSE(doc.contains("$id"));
    auto v = schema::compile(d.path);
    VELLUMAR_EXPECT_OK(v);
  }
  // Six time-series validators are expected, one per TimeSeries kind used in the sample rows. The
  // supplemental-attribute validator is built separately.
  auto ts = schema::time_series_validators();
  VELLUMAR_ASSERT_OK(ts);
  EXPECT_EQ((*ts)->size(), 6u);
  VELLUMAR_EXPECT_OK(schema::supplemental_attribute_validator());
}

TEST(SchemaDocuments, EveryDocumentDescribesItself) {
  for (const auto& d : schema::documents()) {
    SCOPED_TRACE(std::string(d.path));
    const Json doc = Json::parse(d.text);
    // Only Core/common.json is exempt from a top-level title and description. Every $defs entry
    // needs a title equal to its key plus a description, and every top-level property needs a
    // description.
    if (d.path != "Core/common.json") {
      EXPECT_TRUE(doc.contains("title"));
      EXPECT_TRUE(doc.contains("description"));
    }
    // The empty-object default lets documents without $defs or properties skip these loops.
    const Json defs = doc.value("$defs", Json::object());
    for (auto it = defs.begin(); it != defs.end(); ++it) {
      EXPECT_EQ(it.value().at("title"), it.key());
      EXPECT_TRUE(it.value().contains("description"));
    }
    const Json props = doc.value("properties", Json::object());
    for (auto it = props.begin(); it != props.end(); ++it) {
      EXPECT_TRUE(it.value().contains("description")) << it.key();
    }
  }
}

TEST(SchemaDocuments, UnknownPathsAndSchemesAreErrorsNotAborts) {
  // No vendored document exists at this path, so compile returns an IntegrityError naming the
  // path.
  auto v = schema::compile("TimeSeries/Persistent.json");
  ASSERT_FALSE(v.ok());
  VELLUMAR_EXPECT_ERROR_KIND(ErrorKind::IntegrityError, v);
  EXPECT_EQ(v.error().text(), "TimeSeries/Persistent.json is not one of the vendored schemas");

  auto http = schema::retrieve("https://example.com/TimeSeries/common.json");
  ASSERT_FALSE(http.ok());
  EXPECT_EQ(http.error(), "expected a vendored: URI, got https://example.com/TimeSeries/common.json");
  auto missing = schema::retrieve("vendored:///TimeSeries/nothing.json");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(), "no vendored schema at TimeSeries/nothing.json");
  auto found = schema::retrieve("vendored:///Core/common.json");
  VELLUMAR_ASSERT_OK(found);
  EXPECT_TRUE((*found)->at("$defs").contains("UnitSystem"));
}

TEST(SchemaDocuments, ADocumentTheValidatorCannotUseIsAnErrorNotAnAbort) {
  struct Case {
    const char* document;
    const char* reason;
  } cases[] = {
      {R"({"type":"object","patternProperties":{}})", "unsupported keyword \"patternProperties\""},
      {R"({"type":["string","null"]})", "\"type\" must be one type name"},
      {R"({"type":"text"})", "unknown type \"text\""},
      {R"({"$ref":"missing.json"})", "no vendored schema at TimeSeries/missing.json"},
      {R"({"$ref":"common.json#/$defs/Nothing"})", "cannot resolve common.json#/$defs/Nothing: "},
      {R"({"$ref":"../../../x.json"})", "reference ../../../x.json leaves the schema set"},
      {R"({"enum":[]})", "\"enum\" must be a non-empty array"},
      {R"({"minItems":-1})", "\"minItems\" must be a non-negative integer"},
      {R"({"properties":{"a":5}})", "a schema must be an object, got 5"},
  };
  // Each document uses something the validator refuses. Only the prefix is compared because some
  // reasons, such as the unresolved $ref, continue after the colon. References resolve against
  // TimeSeries/Test.json, so missing.json becomes TimeSeries/missing.json and ../../../x.json
  // climbs out of the set.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.document);
    auto v = schema::compile_document(Json::parse(c.document), "TimeSeries/Test.json");
    ASSERT_FALSE(v.ok());
    VELLUMAR_EXPECT_ERROR_KIND(ErrorKind::IntegrityError, v);
    const std::string prefix = std::string("vendored schema TimeSeries/Test.json does not compile: ") + c.reason;
    EXPECT_EQ(v.error().text().substr(0, prefix.size()), prefix);
  }
}

TEST(SchemaValidation, EnumMessagesListTwoOrThreeOptionsAndCountTheRest) {
  struct Case {
    const char* options;
    const char* message;
  } cases[] = {
      {R"(["a"])", R"(: "z" is not one of "a")"},
      {R"(["a","b"])", R"(: "z" is not one of "a" or "b")"},
      {R"(["a","b","c"])", R"(: "z" is not one of "a", "b" or "c")"},
      {R"(["a","b","c","d","e"])", R"(: "z" is not one of "a", "b" or 3 other candidates)"},
      {R"([1,2])", R"(: "z" is not one of 1 or 2)"},
  };
  // The message lists one option alone, joins two with "or", and joins three with a comma and
  // "or". With more than three it names the first two and counts the rest, so five options give 3
  // other candidates. Non-string options print as JSON.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.options);
    auto v = schema::compile_document(Json{{"enum", Json::parse(c.options)}}, "TimeSeries/Test.json");
    VELLUMAR_ASSERT_OK(v);
    EXPECT_EQ(v->errors(Json("z")), std::vector<std::string>{c.message});
  }
  auto one = schema::compile_document(Json::parse(R"({"enum":[1]})"), "TimeSeries/Test.json");
  VELLUMAR_ASSERT_OK(one);
  EXPECT_TRUE(one->valid(Json(1.0)));  // numbers compare by value
}

TEST(SchemaValidation, SampleRowsGetTheirVerdictAndMessage) {
  // Each sample is validated as row 4 of a table chosen by whether the path contains
  // "Supplemental". A valid row must pass. Any other row must fail with InvalidParameter, and the
  // text must put the table name and row number before the joined violations.
  for (const auto& s : sample_rows()) {
    const Json row = sample_instance(s);
    SCOPED_TRACE(std::string(s.path) + " " + (s.patch ? s.patch : "null") + " " + json_text(row));
    auto v = schema::compile(s.path);
    VELLUMAR_ASSERT_OK(v);
    const bool sa = std::string(s.path).find("Supplemental") != std::string::npos;
    const char* kind = sa ? "supplemental_attribute_associations" : "time_series_associations";
    const Status st = schema::validate(*v, row, 4, kind);
    if (s.errors.empty()) {
      VELLUMAR_EXPECT_OK(st);
    } else {
      ASSERT_FALSE(st.ok());
      VELLUMAR_EXPECT_ERROR_KIND(ErrorKind::InvalidParameter, st);
      EXPECT_EQ(st.error().text(), std::string(kind) + " row 4 does not match the CorvaneSchemas wire contract: " +
                                       s.errors);
    }
  }
}

// Keywords report independently: a float where a unit-system name belongs fails both the type
// and the enum.
TEST(SchemaValidation, EveryViolationOfOneValueIsReported) {
  auto unit = schema::compile("TimeSeries/SingleTimeSeries.json");
  VELLUMAR_ASSERT_OK(unit);
  Json row = test::base_row("TimeSeries/SingleTimeSeries.json");
  row["unit_system"] = 1.0;
  const auto errs = unit->errors(row);
  // The type violation is reported before the enum violation. The float keeps its ".0" in both
  // messages.
  ASSERT_EQ(errs.size(), 2u);
  EXPECT_EQ(errs[0], R"(/unit_system: 1.0 is not of type "string")");
  EXPECT_EQ(errs[1], R"(/unit_system: 1.0 is not one of "COMPONENT_BASE" or "NATURAL_UNITS")");
}

TEST(JsonText, FloatsAreShortestWithAFractionOrAnExponent) {
  struct Case {
    double v;
    const char* text;
  } cases[] = {{1.0, "1.0"},   {0.25, "0.25"}, {1e21, "1e21"}, {1.5e-7, "1.5e-7"}, {2.0, "2.0"},
               {-0.5, "-0.5"}, {0.1, "0.1"},   {-0.0, "-0.0"}, {123456789.0, "123456789.0"},
               {5e-324, "5e-324"}, {1.7976931348623157e308, "1.7976931348623157e308"}};
  // append_double must print the shortest text that parses back to the same double. It keeps ".0"
  // on whole numbers, switches to exponent form for extremes such as 1e21 and 5e-324, and keeps
  // the sign of -0.0.
  for (const auto& c : cases) {
    std::string out;
    append_double(out, c.v);
    EXPECT_EQ(out, c.text);
    EXPECT_EQ(Json::parse(out).get<double>(), c.v) << out;
  }
}

TEST(JsonText, StringsEscapeOnlyWhatJsonRequires) {
  std::string out;
  append_string(out, std::string("a\"b\\c\n\t\x01\x1f/\xc3\xa9\x7f", 13));
  EXPECT_EQ(out, "\"a\\\"b\\\\c\\n\\t\\u0001\\u001f/\xc3\xa9\x7f\"");
}

TEST(JsonText, ParseKeepsIntegerAndFloatTokensApartAndRefusesDeepNesting) {
  // Integer, float and unsigned tokens keep distinct kinds. 18446744073709551615 fits only as
  // unsigned. The duplicate key keeps its last value, 2.
  auto v = parse_json(R"([1, 1.0, 18446744073709551615, -3, {"a":1,"a":2}])");
  VELLUMAR_ASSERT_OK(v);
  EXPECT_TRUE((*v)[0].is_number_integer());
  EXPECT_TRUE((*v)[1].is_number_float());
  EXPECT_TRUE((*v)[2].is_number_unsigned());
  EXPECT_EQ((*v)[4]["a"], 2);
  // The nesting limit is 256. Exactly 256 brackets parse, while 257 fail with the stated message,
  // and 100000 open brackets fail as Serialization.
  const std::string deep(100000, '[');
  auto d = parse_json(deep);
  ASSERT_FALSE(d.ok());
  VELLUMAR_EXPECT_ERROR_KIND(ErrorKind::Serialization, d);
  auto at_limit = parse_json(std::string(256, '[') + std::string(256, ']'));
  VELLUMAR_ASSERT_OK(at_limit);
  dispose(*at_limit);
  auto over = parse_json(std::string(257, '[') + std::string(257, ']'));
  ASSERT_FALSE(over.ok());
  EXPECT_EQ(over.error().text(), "JSON nesting deeper than 256 levels");
  // A truncated array, trailing text, empty input, and a 0xff byte inside a string all fail as
  // Serialization.
  for (const char* bad : {"[1,", "[1] x", "", "[\"\xff\"]"}) {
    auto r = parse_json(bad);
    ASSERT_FALSE(r.ok()) << bad;
    VELLUMAR_EXPECT_ERROR_KIND(ErrorKind::Serialization, r);
  }
}

}  // namespace
}  // namespace vellumar::openapi
