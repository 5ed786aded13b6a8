/*
 * Tests the naming of packed datasets: a base name is built from dtype, element shape, length and
 * pack group; parsing gives back the same key whether or not a numbering suffix follows; a few
 * lenient spellings are accepted; and every malformed name is refused as an integrity error whose
 * text is checked word for word.
 */
#include "storage/common.h"

#include <gtest/gtest.h>

#include <string>

#include "support/assert_ok.h"

#include "vellumar/hash.h"

namespace vellumar::storage::common {
namespace {

// Sixty-four hex digits, used as the timestamps hash that irregular names end with.
const std::string kHex = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";

ContentHash hash_of(const std::string& hex) { return *ContentHash::from_hex(hex); }

// A regular group of 3600000 ms, spelled PT1H in names.
PackGroup hourly() { return PackGroup::regular(Period::fixed_millis(3600000)); }

TEST(DatasetNames, BaseNamesFollowTheGrammar) {
  // Regular names read sts_, dtype, "s" for a scalar element or the dimensions joined by "x" (so
  // {2, 3} gives "2x3"), then length, then resolution.
  EXPECT_EQ(dataset_base_name(Dtype::F64, {}, 24, hourly()), "sts_f64_s_24_PT1H");
  EXPECT_EQ(dataset_base_name(Dtype::F64, {2, 3}, 24, hourly()), "sts_f64_2x3_24_PT1H");
  EXPECT_EQ(dataset_base_name(Dtype::F64, {}, 8760, hourly()), "sts_f64_s_8760_PT1H");
  EXPECT_EQ(dataset_base_name(Dtype::Bool, {}, 12, PackGroup::regular(Period::months(1))), "sts_bool_s_12_P1M");
  // An irregular group takes the "nsts_" prefix and ends with the hash's hex in place of the
  // resolution.
  EXPECT_EQ(dataset_base_name(Dtype::F32, {3}, 12, PackGroup::irregular(hash_of(kHex))), "nsts_f32_3_12_" + kHex);
}

TEST(DatasetNames, BaseNamesParseBackToTheirKey) {
  struct Case {
    Dtype dtype;
    std::vector<size_t> shape;
    uint64_t length;
    PackGroup group;
  };
  const Case cases[] = {
      {Dtype::F64, {}, 24, hourly()},
      {Dtype::U16, {2, 4}, 0, PackGroup::regular(Period::months(3))},
      {Dtype::I8, {1}, 1, PackGroup::regular(Period())},
      {Dtype::F32, {3}, 12, PackGroup::irregular(hash_of(kHex))},
  };
  for (const Case& c : cases) {
    std::string name = dataset_base_name(c.dtype, c.shape, c.length, c.group);
    // Everything from the first "__" on is a numbering suffix, so all three forms must parse to
    // the same key.
    for (const std::string& n : {name, name + "__1", name + "__17"}) {
      auto key = parse_dataset_name(n);
      VELLUMAR_ASSERT_OK(key) << n;
      EXPECT_EQ(*key, (PackKey{c.dtype, c.shape, c.length, c.group})) << n;
    }
  }
}

TEST(DatasetNames, LenientForms) {
  // A plus sign before the length is accepted, and an upper-case hash parses to the same hash as
  // its lower-case form.
  auto plus = parse_dataset_name("sts_f64_s_+24_PT1H");
  VELLUMAR_ASSERT_OK(plus);
  EXPECT_EQ(plus->length, 24u);
  std::string upper = kHex;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  auto irr = parse_dataset_name("nsts_f64_s_5_" + upper);
  VELLUMAR_ASSERT_OK(irr);
  EXPECT_EQ(irr->group, PackGroup::irregular(hash_of(kHex)));
}

TEST(DatasetNames, RefusedNamesNameTheWholeName) {
  const std::pair<std::string, std::string> cases[] = {
      {"abc_f64_s_24_PT1H", "dataset abc_f64_s_24_PT1H has neither a 'sts_' nor an 'nsts_' prefix"},
      {"nsts", "dataset nsts has neither a 'sts_' nor an 'nsts_' prefix"},
      {"sts_f64_s_24", "bad dataset name sts_f64_s_24"},
      {"sts_f64_s_24_PT1H_x", "bad dataset name sts_f64_s_24_PT1H_x"},
      {"sts_f128_s_24_PT1H", "bad dtype in sts_f128_s_24_PT1H"},
      {"sts_f64_2xx3_24_PT1H", "bad element shape '2xx3'"},
      {"sts_f64_2x-3_24_PT1H", "bad element shape '2x-3'"},
      {"sts_f64_s_-1_PT1H", "bad length in sts_f64_s_-1_PT1H"},
      {"sts_f64_s_+_PT1H", "bad length in sts_f64_s_+_PT1H"},
      // The numbering suffix is cut at the first "__", which leaves three pieces here.
      {"sts_f64_s__PT1H", "bad dataset name sts_f64_s__PT1H"},
      {"sts_f64_s_18446744073709551616_PT1H", "bad length in sts_f64_s_18446744073709551616_PT1H"},
      {"sts_f64_s_24_1H", "bad resolution in sts_f64_s_24_1H"},
      {"nsts_f64_s_24_" + kHex.substr(1), "bad timestamps hash in nsts_f64_s_24_" + kHex.substr(1)},
      {"nsts_f64_s_24_" + kHex.substr(1) + "g", "bad timestamps hash in nsts_f64_s_24_" + kHex.substr(1) + "g"},
  };
  // Shape errors quote only the shape piece; the other refusals quote the whole dataset name.
  for (const auto& [name, text] : cases) {
    auto key = parse_dataset_name(name);
    ASSERT_FALSE(key.ok()) << name;
    VELLUMAR_EXPECT_ERROR_KIND(ErrorKind::IntegrityError, key) << name;
    EXPECT_EQ(key.error().text(), text) << name;
  }
}

TEST(DatasetNames, DecodeShape) {
  EXPECT_EQ(*decode_shape("3"), (std::vector<size_t>{3}));
  EXPECT_EQ(*decode_shape("2x+4x0"), (std::vector<size_t>{2, 4, 0}));
  // Refused: empty input, a dangling "x", a sign with no digits, a space, and a value too large
  // for size_t.
  for (const char* bad : {"", "x", "2x", "+", "-", "2x 3", "99999999999999999999"}) {
    auto r = decode_shape(bad);
    ASSERT_FALSE(r.ok()) << bad;
    EXPECT_EQ(r.error().text(), std::string("bad element shape '") + bad + "'");
  }
}

}  // namespace
}  // namespace vellumar::storage::common
