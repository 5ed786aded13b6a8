/*
 * Tests cover the small value types of time-series metadata: owner category codes, id display, the
 * reserved feature-name list, feature validation, the ordering of feature values and sets, and
 * copying TimeSeriesMetadata. The refusal helper checks that a failed Status is InvalidParameter
 * and returns its text, so the validation tests compare whole messages. The ordering tests fix a
 * total order: kind ranks before value, NaNs equal each other and sort above infinity, and names
 * sort by unsigned bytes.
 */
#include "vellumar/types/metadata.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <sstream>

#include "support/assert_ok.h"

namespace vellumar {
namespace {

using FV = FeatureValue;

// These are the 32 reserved names in sorted order, joined by comma and space, exactly as
// validation appends them to its refusal message.
const std::string kReservedList =
    "application_data, array_shape, association_id, component_field, count, data, data_hash, dtype, "
    "element_shape, element_type, ext, features, horizon, id, initial_timestamp, interval, length, name, "
    "owner_category, owner_id, owner_type, percentiles, quantity_kind, resolution, scenario_count, "
    "time_reference, time_series_type, timestamps, timestamps_uri, unit_system, units, uri";

// If the status is ok, this records a failure and returns an empty string, so a wrong acceptance
// fails the comparison instead of reading error() from a success.
std::string refusal(const Status& s) {
  EXPECT_FALSE(s.ok());
  if (s.ok()) return {};
  VELLUMAR_EXPECT_ERROR_KIND(ErrorKind::InvalidParameter, s);
  return s.error().text();
}

TEST(OwnerCategory, CodesAndNames) {
  EXPECT_EQ(OwnerCategory(OwnerCategory::Component).code(), 0);
  EXPECT_EQ(OwnerCategory(OwnerCategory::SupplementalAttribute).code(), 1);
  EXPECT_EQ(OwnerCategory::from_code(1), OwnerCategory(OwnerCategory::SupplementalAttribute));
  // Only codes 0 and 1 map to a category; any other value, negative ones included, gives an empty
  // optional.
  EXPECT_FALSE(OwnerCategory::from_code(2));
  EXPECT_FALSE(OwnerCategory::from_code(-1));
  EXPECT_STREQ(OwnerCategory(OwnerCategory::SupplementalAttribute).name(), "SupplementalAttribute");
  EXPECT_EQ(owner_debug(42, OwnerCategory::Component), "(42, Component)");
}

TEST(TimeSeriesId, DisplayAndDebug) {
  std::ostringstream os;
  os << TimeSeriesId(42);
  EXPECT_EQ(os.str(), "42");
  EXPECT_EQ(TimeSeriesId(42).to_string(), "42");
  EXPECT_EQ(TimeSeriesId(-3).debug(), "TimeSeriesId(-3)");
  EXPECT_LT(TimeSeriesId(1), TimeSeriesId(2));
}

// Matching is exact. A different case, a trailing space, an added suffix or a near name such as
// "timestamp" is not reserved, and "scenario" is free although scenario_count is reserved.
TEST(Features, ReservedNamesAreSortedAndExact) {
  const auto names = reserved_feature_names();
  ASSERT_EQ(names.size(), 32u);
  EXPECT_TRUE(std::is_sorted(names.begin(), names.end()));
  for (std::string_view n : names) EXPECT_TRUE(is_reserved_feature_name(n)) << n;
  for (const char* n : {"Name", "name ", "", "timestamp", "units_", "scenario", "a"}) {
    EXPECT_FALSE(is_reserved_feature_name(n)) << n;
  }
}

TEST(Features, ValidateAcceptsStorableSets) {
  VELLUMAR_EXPECT_OK(validate_features({}));
  VELLUMAR_EXPECT_OK(validate_features({{"scenario", FV::from_string("high")}}));
  VELLUMAR_EXPECT_OK(validate_features({{"Name", FV::from_int(1)}}));  // case-sensitive
  // Infinities of both signs and positive zero pass, and so does an empty name.
  VELLUMAR_EXPECT_OK(validate_features({{"", FV::from_bool(true)},
                                        {"a", FV::from_float(std::numeric_limits<double>::infinity())},
                                        {"b", FV::from_float(-std::numeric_limits<double>::infinity())},
                                        {"c", FV::from_float(0.0)}}));
}

// NaN and negative zero are refused because the catalog would read them back as other values.
// Checking stops at the first bad entry in name order, not insertion order.
TEST(Features, ValidateRefusesTheFirstBadEntry) {
  EXPECT_EQ(refusal(validate_features({{"name", FV::from_string("x")}})),
            "feature name \"name\" is reserved: it names a field of a time series or of the key that addresses "
            "one; reserved names are " +
                kReservedList);
  EXPECT_EQ(refusal(validate_features({{"a", FV::from_float(1.0)}, {"b", FV::from_float(std::nan(""))}})),
            "feature \"b\" is NaN, which the catalog cannot store faithfully; it would read back as a different "
            "value");
  EXPECT_EQ(refusal(validate_features({{"a", FV::from_float(-0.0)}})),
            "feature \"a\" is negative zero, which the catalog cannot store faithfully; it would read back as a "
            "different value");
  // Entries are walked in name order: "id" comes before "x".
  EXPECT_EQ(refusal(validate_features({{"x", FV::from_float(std::nan(""))}, {"id", FV::from_int(1)}}))
                .rfind("feature name \"id\" is reserved", 0),
            0u);
  // A quote in the name is backslash-escaped when the message quotes it.
  EXPECT_EQ(refusal(validate_features({{"q\"", FV::from_float(-0.0)}})).rfind("feature \"q\\\"\" is negative zero", 0), 0u);
}

// Kinds rank int < float < bool < string whatever the values, so INT64_MAX still sorts below -inf.
// Floats use a total order: -0.0 sorts below 0.0 and is unequal to it, all NaNs are equal whatever
// their sign or payload, and NaN sorts above +inf. Values of different kinds never compare equal.
TEST(Features, ValueOrdering) {
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // Kinds first.
  EXPECT_LT(FV::from_int(1), FV::from_float(1.0));
  EXPECT_LT(FV::from_float(1.0), FV::from_bool(true));
  EXPECT_LT(FV::from_bool(true), FV::from_string("x"));
  EXPECT_LT(FV::from_int(INT64_MAX), FV::from_float(-inf));
  // Within a kind.
  EXPECT_LT(FV::from_int(-5), FV::from_int(3));
  EXPECT_LT(FV::from_bool(false), FV::from_bool(true));
  EXPECT_LT(FV::from_string("B"), FV::from_string("a"));
  EXPECT_LT(FV::from_string("a"), FV::from_string("\xC3\xA9"));  // bytes, unsigned
  EXPECT_LT(FV::from_float(-0.0), FV::from_float(0.0));
  EXPECT_NE(FV::from_float(-0.0), FV::from_float(0.0));
  EXPECT_LT(FV::from_float(-inf), FV::from_float(-1.0));
  EXPECT_EQ(FV::from_float(nan), FV::from_float(-nan));
  EXPECT_EQ(FV::from_float(nan), FV::from_float(std::bit_cast<double>(0x7ff0000000000001ULL)));  // signalling
  EXPECT_GT(FV::from_float(nan), FV::from_float(inf));
  EXPECT_GT(FV::from_float(-nan), FV::from_float(inf));
  EXPECT_NE(FV::from_int(1), FV::from_float(1.0));
  EXPECT_NE(FV::from_int(1), FV::from_bool(true));
}

// Sets compare entry by entry, name first and then value, the way strings compare character by
// character.
TEST(Features, SetOrdering) {
  const FeatureSet a1 = {{"a", FV::from_int(1)}};
  const FeatureSet a1b0 = {{"a", FV::from_int(1)}, {"b", FV::from_int(0)}};
  const FeatureSet a2 = {{"a", FV::from_int(2)}};
  const FeatureSet b0 = {{"b", FV::from_int(0)}};
  EXPECT_LT(FeatureSet{}, a1);
  EXPECT_LT(a1, a1b0);  // a prefix sorts first
  EXPECT_LT(a1b0, a2);  // values decide before length
  EXPECT_LT(a2, b0);    // names decide before values
  // The NaN equality of single values carries over to sets that hold them.
  EXPECT_EQ((FeatureSet{{"a", FV::from_float(std::nan(""))}}), (FeatureSet{{"a", FV::from_float(-std::nan(""))}}));
  // Names are kept in byte order.
  const FeatureSet mixed = {{"b", FV::from_int(0)}, {"B", FV::from_int(0)}, {"\xC3\xA9", FV::from_int(0)}, {"a", FV::from_int(0)}};
  std::vector<std::string> order;
  for (const auto& [name, v] : mixed) order.push_back(name);
  EXPECT_EQ(order, (std::vector<std::string>{"B", "a", "b", "\xC3\xA9"}));
}

// Copies are deep, so changing the copy's percentiles vector or features map leaves the original
// intact. Equality compares every field, including unit_system and the optional time_reference.
TEST(TimeSeriesMetadata, IsAPlainValue) {
  TimeSeriesMetadata m;
  m.owner_id = 7;
  m.owner_type = "Generator";
  m.owner_category = OwnerCategory::SupplementalAttribute;
  m.time_series_type = TimeSeriesType::Probabilistic;
  m.name = "max_active_power";
  m.data_hash[0] = 0xab;
  m.id = TimeSeriesId(3);
  m.initial_timestamp = Instant::from_civil(2024, 1, 1);
  m.resolution = Period::fixed_millis(3'600'000);
  m.horizon = Period::fixed_millis(86'400'000);
  m.interval = Period::fixed_millis(86'400'000);
  m.count = 2;
  m.percentiles = std::vector<double>{0.1, 0.5, 0.9};
  m.features = {{"scenario", FV::from_string("high")}};
  m.unit_system = UnitSystem::ComponentBase;
  m.time_reference = TimeReference::zone("America/Denver");

  TimeSeriesMetadata copy = m;
  EXPECT_EQ(copy, m);
  copy.percentiles->push_back(0.95);
  copy.features["scenario"] = FV::from_string("low");
  EXPECT_EQ(m.percentiles->size(), 3u);
  EXPECT_EQ(m.features.at("scenario"), FV::from_string("high"));
  EXPECT_NE(copy, m);

  TimeSeriesMetadata other = m;
  other.unit_system = UnitSystem::NaturalUnits;
  EXPECT_NE(other, m);
  other = m;
  // Clearing the optional time_reference makes the metadata unequal, just as changing its value
  // would.
  other.time_reference.reset();
  EXPECT_NE(other, m);
}

}  // namespace
}  // namespace vellumar
