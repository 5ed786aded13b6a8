/*
 * Tests that pin the fixed numeric codes and exact spellings of TimeSeriesType and UnitSystem.
 * Each TimeSeriesType code from 0 to 6 has one name, and from_code, code(), name() and parse agree
 * on it. Any code outside that table, and any text that is not an exact spelling, gives an empty
 * optional.
 */
#include "vellumar/types/time_series_type.h"

#include <gtest/gtest.h>

#include <sstream>

namespace vellumar {
namespace {

TEST(TimeSeriesType, CodesAndNamesAreFixed) {
  const char* names[] = {"SingleTimeSeries", "NonSequentialTimeSeries", "Deterministic",
                         "DeterministicSingleTimeSeries", "Probabilistic", "Scenarios", "PersistentTimeSeries"};
  // The loop relies on names[] being listed in code order, so names[code] is the spelling expected
  // for that code and parse of it must give back the same value.
  for (int64_t code = 0; code < 7; ++code) {
    auto t = TimeSeriesType::from_code(code);
    ASSERT_TRUE(t.has_value());
    EXPECT_EQ(t->code(), code);
    EXPECT_STREQ(t->name(), names[code]);
    EXPECT_EQ(TimeSeriesType::parse(names[code]), t);
  }
  EXPECT_EQ(TimeSeriesType(TimeSeriesType::Deterministic).code(), 2);
  EXPECT_EQ(TimeSeriesType(TimeSeriesType::PersistentTimeSeries).code(), 6);
  // Besides the neighbours -1 and 7, a code far past the table (2^40) must be refused too.
  for (int64_t bad : {int64_t{-1}, int64_t{7}, int64_t{1} << 40}) {
    EXPECT_FALSE(TimeSeriesType::from_code(bad).has_value()) << bad;
  }
}

TEST(TimeSeriesType, ParseIsExactAndCaseSensitive) {
  EXPECT_EQ(TimeSeriesType::parse("Deterministic")->code(), 2);
  // Lowercase, a leading or trailing space, the empty string and a prefix ("Scenario") are all
  // refused, so parse does no trimming, case folding or prefix matching.
  for (const char* bad : {"deterministic", "SingleTimeSeries ", " SingleTimeSeries", "", "Scenario"}) {
    EXPECT_FALSE(TimeSeriesType::parse(bad).has_value()) << bad;
  }
  std::ostringstream os;
  os << TimeSeriesType(TimeSeriesType::Scenarios);
  EXPECT_EQ(os.str(), "Scenarios");
}

TEST(UnitSystem, SpellingsRoundTripExactly) {
  EXPECT_STREQ(UnitSystem(UnitSystem::NaturalUnits).as_str(), "natural_units");
  EXPECT_STREQ(UnitSystem(UnitSystem::ComponentBase).as_str(), "component_base");
  EXPECT_EQ(UnitSystem::parse("natural_units"), UnitSystem(UnitSystem::NaturalUnits));
  EXPECT_EQ(UnitSystem::parse("component_base"), UnitSystem(UnitSystem::ComponentBase));
  // UnitSystem::parse is just as strict: capitals, a trailing space, empty text and a prefix are
  // all refused.
  for (const char* bad : {"Natural_Units", "natural_units ", "", "natural"}) {
    EXPECT_FALSE(UnitSystem::parse(bad).has_value()) << bad;
  }
}

}  // namespace
}  // namespace vellumar
