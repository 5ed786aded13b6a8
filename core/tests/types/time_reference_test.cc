/*
 * Checks TimeReference, which says how a series' timestamps relate to UTC: the utc kind, zoneless
 * wall clocks, a fixed offset in minutes, or an IANA-shaped zone name. The tests cover parsing
 * each kind and writing its storage string back, the offset grammar, the shape and length rules
 * for zone names and the offset range, all refused with InvalidParameter. The last test covers
 * TimeRange::check_against, which refuses naive query bounds against instant-based series and
 * instant bounds against a zoneless one.
 */
#include "vellumar/types/time_reference.h"

#include <gtest/gtest.h>

#include "support/assert_ok.h"

namespace vellumar {
namespace {

// Returns the error text of a failed status after requiring the InvalidParameter kind. A wrongly
// successful status yields an empty string, so the caller's comparison fails too.
std::string refusal(const Status& s) {
  EXPECT_FALSE(s.ok());
  if (s.ok()) return {};
  VELLUMAR_EXPECT_ERROR_KIND(ErrorKind::InvalidParameter, s);
  return s.error().text();
}

// Same as refusal but for parse; when the text wrongly parses, the failure shows the storage
// string it produced.
std::string parse_refusal(const std::string& text) {
  Result<TimeReference> r = TimeReference::parse(text);
  EXPECT_FALSE(r.ok()) << text << " parsed as " << (r.ok() ? r->as_storage_string() : "");
  if (r.ok()) return {};
  VELLUMAR_EXPECT_ERROR_KIND(ErrorKind::InvalidParameter, r);
  return r.error().text();
}

// Shared tail of the shape-rule message, appended after the quoted name.
const std::string kShapeTail =
    " is not shaped like an IANA name (slash-separated components of letters, digits, '_', '+' or '-', each "
    "starting with a letter), e.g. \"America/Denver\"";

TEST(TimeReference, ParsesEveryKindAndWritesItsStorageString) {
  struct Case {
    const char* text;
    TimeReference expected;
    const char* storage;
  };
  // Offsets accept +hh:mm, +hhmm or +hh and are stored as ±hh:mm, with -00:00 stored as +00:00.
  // Any other text that is not utc or zoneless is kept as written, as a zone name.
  const Case cases[] = {
      {"utc", TimeReference::utc(), "utc"},
      {"zoneless", TimeReference::zoneless(), "zoneless"},
      {"+05:30", TimeReference::offset(330), "+05:30"},
      {"-0730", TimeReference::offset(-450), "-07:30"},
      {"+05", TimeReference::offset(300), "+05:00"},
      {"-00:00", TimeReference::offset(0), "+00:00"},
      {"+23:59", TimeReference::offset(1439), "+23:59"},
      {"America/Denver", TimeReference::zone("America/Denver"), "America/Denver"},
      {"Etc/GMT+5", TimeReference::zone("Etc/GMT+5"), "Etc/GMT+5"},
      {"America/Argentina/Buenos_Aires", TimeReference::zone("America/Argentina/Buenos_Aires"),
       "America/Argentina/Buenos_Aires"},
      {"UTC", TimeReference::zone("UTC"), "UTC"},  // the IANA zone, not the Utc kind
  };
  for (const Case& c : cases) {
    Result<TimeReference> r = TimeReference::parse(c.text);
    VELLUMAR_ASSERT_OK(r) << c.text;
    EXPECT_EQ(*r, c.expected) << c.text;
    EXPECT_EQ(r->as_storage_string(), c.storage) << c.text;
    // The storage string reads back to the same reference.
    EXPECT_EQ(TimeReference::parse(r->as_storage_string()).value_or(TimeReference::zoneless()), *r) << c.text;
  }
  // An offset of zero is a different reference from utc.
  EXPECT_NE(TimeReference::offset(0), TimeReference::utc());
}

TEST(TimeReference, ParseOffset) {
  EXPECT_EQ(parse_offset("+05:30"), 330);
  EXPECT_EQ(parse_offset("-0730"), -450);
  EXPECT_EQ(parse_offset("+00"), 0);
  EXPECT_EQ(parse_offset("-00:00"), 0);
  // These are refused: a missing sign, a single-digit hour, hour 24, minute 60, a short or long
  // minute field, a trailing or wrong separator, a space, and a Unicode minus in place of '-'.
  const char* not_offsets[] = {"05:00", "+5:00", "+24:00", "+05:60", "+05:3", "+0530:", "+05-30", "+05:300",
                               "+",     "",      "+0:",    "+:5",    "+05 30", "−05:00", "+1:30"};
  for (const char* text : not_offsets) EXPECT_FALSE(parse_offset(text)) << text;
}

TEST(TimeReference, NearOffsetsFailTheShapeRuleAsZones) {
  // These near misses fail parse_offset and then fall through to the zone-name rules, so the
  // reported error is the shape message rather than an offset error.
  for (const char* text : {"05:00", "+5:00", "+24:00", "+05:60", "+05:3"}) {
    EXPECT_EQ(parse_refusal(text), "time reference zone name \"" + std::string(text) + "\"" + kShapeTail) << text;
  }
}

TEST(TimeReference, ZoneNameRules) {
  EXPECT_EQ(refusal(TimeReference::zone("").validate()), "time reference zone name is empty");
  EXPECT_EQ(parse_refusal(""), "time reference zone name is empty");
  // Lowercase utc and zoneless are reserved storage spellings and cannot be zone names, while UTC
  // is accepted as a zone.
  EXPECT_EQ(refusal(TimeReference::zone("utc").validate()),
            "\"utc\" is the storage spelling of a non-zone time reference, so it cannot also be a zone name; the "
            "IANA zone is spelled \"UTC\"");
  EXPECT_EQ(refusal(TimeReference::zone("zoneless").validate()).rfind("\"zoneless\" is the storage spelling", 0), 0u);
  // A name that parses as an offset is refused as a zone instead of being treated as one.
  EXPECT_EQ(refusal(TimeReference::zone("+05:30").validate()),
            "time reference zone name \"+05:30\" reads as a fixed UTC offset; declare it as one instead");
  // Shape failures: more than three components (a/b/c passes below), an empty component, a
  // component starting with a digit or '_', a space, and a non-ASCII letter.
  for (const char* name : {"a/b/c/d", "America//Denver", "/America", "America/", "1Zone", "Amer ica", "Zone/_x",
                           "Europe/Zürich"}) {
    EXPECT_EQ(refusal(TimeReference::zone(name).validate()),
              "time reference zone name \"" + std::string(name) + "\"" + kShapeTail)
        << name;
  }
  // Control characters are escaped in the quoted name.
  EXPECT_EQ(refusal(TimeReference::zone("a\"b\n").validate()),
            "time reference zone name \"a\\\"b\\n\"" + kShapeTail);

  // A name of exactly 64 bytes passes, and one more byte is refused with the byte count in the
  // message.
  const std::string well_shaped_64 = "A" + std::string(63, 'b');
  VELLUMAR_EXPECT_OK(TimeReference::zone(well_shaped_64).validate());
  EXPECT_EQ(refusal(TimeReference::zone(well_shaped_64 + "c").validate()),
            "time reference zone name is 65 bytes, over the 64-byte limit; no IANA name is anywhere near that long");
  // Length is judged before the other rules.
  EXPECT_EQ(refusal(TimeReference::zone(std::string(70, '/')).validate()).rfind("time reference zone name is 70 bytes", 0),
            0u);
  VELLUMAR_EXPECT_OK(TimeReference::zone("a/b/c").validate());
  VELLUMAR_EXPECT_OK(TimeReference::zone("Etc/GMT-14").validate());
}

TEST(TimeReference, OffsetRange) {
  // Offsets must lie strictly between -1440 and 1440 minutes, so ±24:00 is refused, and -1439
  // stores as -23:59.
  EXPECT_EQ(refusal(TimeReference::offset(1440).validate()),
            "time reference offset 1440 minutes is not a real UTC offset; it must be strictly within a day of UTC");
  EXPECT_EQ(refusal(TimeReference::offset(-1440).validate()),
            "time reference offset -1440 minutes is not a real UTC offset; it must be strictly within a day of UTC");
  VELLUMAR_EXPECT_OK(TimeReference::offset(-1439).validate());
  EXPECT_EQ(TimeReference::offset(-1439).as_storage_string(), "-23:59");
  VELLUMAR_EXPECT_OK(TimeReference::utc().validate());
  VELLUMAR_EXPECT_OK(TimeReference::zoneless().validate());
}

TEST(TimeRange, CheckAgainstTheSeriesSpelling) {
  // The third field marks the bounds as naive wall-clock times; only that flag matters to these
  // checks.
  const TimeRange instant{Instant(), Instant(), false};
  const TimeRange naive{Instant(), Instant(), true};
  const std::string label = "\"load\" on owner 7";

  // Naive bounds are refused against utc, a zone and an unspecified reference, and the message
  // spells each reference its own way.
  EXPECT_EQ(refusal(naive.check_against(TimeReference::utc(), label)),
            "the query bounds carry no zone, but \"load\" on owner 7 records instants (time_reference \"utc\"); a "
            "wall clock does not name one, and the store will not guess a zone for it");
  EXPECT_EQ(refusal(naive.check_against(TimeReference::zone("America/Denver"), label)),
            "the query bounds carry no zone, but \"load\" on owner 7 records instants (time_reference "
            "\"America/Denver\"); a wall clock does not name one, and the store will not guess a zone for it");
  EXPECT_EQ(refusal(naive.check_against(std::nullopt, label)),
            "the query bounds carry no zone, but \"load\" on owner 7 records instants (time_reference unspecified); "
            "a wall clock does not name one, and the store will not guess a zone for it");
  // Instant bounds fail against zoneless but pass against utc, an offset or an unspecified
  // reference, and naive bounds pass against zoneless.
  EXPECT_EQ(refusal(instant.check_against(TimeReference::zoneless(), label)),
            "the query bounds name an instant, but \"load\" on owner 7 is zoneless (time_reference \"zoneless\"); "
            "its timestamps are wall clocks, so there is no defined mapping from an instant onto them");

  VELLUMAR_EXPECT_OK(naive.check_against(TimeReference::zoneless(), label));
  VELLUMAR_EXPECT_OK(instant.check_against(TimeReference::utc(), label));
  VELLUMAR_EXPECT_OK(instant.check_against(TimeReference::offset(-420), label));
  VELLUMAR_EXPECT_OK(instant.check_against(std::nullopt, label));
}

}  // namespace
}  // namespace vellumar
