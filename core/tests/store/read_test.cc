// Reading series by id: single reads with windows and owner guards, list reads in request order
// with the bulk path and pending arrays, range reads, and catalogue rows by id.
#include <gtest/gtest.h>

#include "series_fixtures.h"
#include "store/engine.h"
#include "vellumar/store/store.h"

namespace vellumar::store {
namespace {

using namespace test;

// Adds one series for the given owner and returns its id. A failed add is recorded as a non-fatal
// expectation, and a default-constructed id is returned so the test runs on; any later read with
// that id then fails.
TimeSeriesId add(Store& s, TimeSeriesData value, int64_t owner = 1) {
  auto id = s.add(request(std::move(value), owner));
  VELLUMAR_EXPECT_OK(id);
  return id.ok() ? *id : TimeSeriesId();
}

// A list read returns one value per requested id, in request order, with repeats kept. One unknown
// id fails the whole call with NotFound instead of returning a partial list.
TEST(ReadTest, ListReadKeepsRequestOrderAndRepeats) {
  WatchedStore s;
  const TimeSeriesId a = add(*s, single("a", 24, 0));
  const TimeSeriesId b = add(*s, single("b", 12, 100));
  const TimeSeriesId n = add(*s, nonseq("n", hourly(3)));
  // a appears twice, first and last, so index 3 must equal index 0.
  const TimeSeriesId ids[] = {a, n, b, a};
  auto values = s->read_by_ids(ids);
  VELLUMAR_ASSERT_OK(values);
  ASSERT_EQ(values->size(), 4u);
  EXPECT_EQ((*values)[0], TimeSeriesData(single("a", 24, 0)));
  EXPECT_EQ((*values)[1], TimeSeriesData(nonseq("n", hourly(3))));
  EXPECT_EQ((*values)[2], TimeSeriesData(single("b", 12, 100)));
  EXPECT_EQ((*values)[3], (*values)[0]);

  // The unknown id sits between two valid ones.
  const TimeSeriesId unknown[] = {a, TimeSeriesId(999), b};
  auto missing = s->read_by_ids(unknown);
  ASSERT_FALSE(missing.ok());
  VELLUMAR_EXPECT_ERROR_KIND(ErrorKind::NotFound, missing);

  // The catalogue listing follows the same order and repeats: row 1 is "n" and row 3 is a again.
  auto rows = s->list_metadata_by_ids(ids);
  VELLUMAR_ASSERT_OK(rows);
  ASSERT_EQ(rows->size(), 4u);
  EXPECT_EQ((*rows)[1].name, "n");
  EXPECT_EQ((*rows)[3].id, a);
  // A listing reads no time axis; the reads above needed the irregular series' one.
  for (const TimeSeriesMetadata& row : *rows) EXPECT_FALSE(row.timestamps.has_value()) << row.name;
}

// A single read must equal a one-id list read. The units and component_field descriptors must come
// back unchanged, whole or windowed.
TEST(ReadTest, SingleReadMatchesTheListReadAndCarriesDescriptors) {
  WatchedStore s;
  SingleTimeSeries v = single("load", 24, 5);
  v.units = "MW";
  v.component_field = "max_active_power";
  const TimeSeriesId id = add(*s, v);
  auto one = s->read_by_id(id);
  VELLUMAR_ASSERT_OK(one);
  EXPECT_EQ(*one, TimeSeriesData(v));
  const TimeSeriesId ids[] = {id};
  auto list = s->read_by_ids(ids);
  VELLUMAR_ASSERT_OK(list);
  EXPECT_EQ(list->front(), *one);

  // The cut takes the window start as its initial timestamp and len as its length. The expected
  // data starts at 11, which is the series' first value 5 plus the six steps the window skips.
  auto window = s->read_by_id(id, ReadWindow{.start = at(2024, 1, 1, 6), .len = 4});
  VELLUMAR_ASSERT_OK(window);
  const auto* cut = window->get_if<SingleTimeSeries>();
  ASSERT_NE(cut, nullptr);
  EXPECT_EQ(cut->initial_timestamp, at(2024, 1, 1, 6));
  EXPECT_EQ(cut->length, 4u);
  EXPECT_EQ(cut->data, f64_array({4}, 11));
  EXPECT_EQ(cut->units, "MW");

  // An id never added reads as NotFound.
  auto missing = s->read_by_id(TimeSeriesId(77));
  ASSERT_FALSE(missing.ok());
  VELLUMAR_EXPECT_ERROR_KIND(ErrorKind::NotFound, missing);
}

// The guard compares both the owner number and the owner category. The same number 42 under the
// wrong category is refused, as is a different owner, 7, under the right category.
TEST(ReadTest, OwnerGuard) {
  WatchedStore s;
  const TimeSeriesId id = add(*s, single("a"), 42);
  VELLUMAR_EXPECT_OK(s->read_by_id_for_owner(id, 42, OwnerCategory::Component));
  auto wrong = s->read_by_id_for_owner(id, 42, OwnerCategory::SupplementalAttribute);
  ASSERT_FALSE(wrong.ok());
  VELLUMAR_EXPECT_ERROR_KIND(ErrorKind::OwnerMismatch, wrong);
  // The message names the association id and both owner/category pairs, the stored one first.
  EXPECT_EQ(wrong.error().message(),
            "association " + id.to_string() +
                " belongs to owner 42 (Component), not to the expected owner 42 (SupplementalAttribute)");
  auto other = s->read_by_id_for_owner(id, 7, OwnerCategory::Component);
  ASSERT_FALSE(other.ok());
  VELLUMAR_EXPECT_ERROR_KIND(ErrorKind::OwnerMismatch, other);
}

// Inside an open transaction a new array stays in the engine's write buffer. A list read must
// still serve it alongside committed arrays, in request order.
TEST(ReadTest, PendingArraysAreReadWithCommittedOnes) {
  WatchedStore s;
  const TimeSeriesId committed = add(*s, single("a", 24, 0));
  VELLUMAR_ASSERT_OK(s->begin_transaction());
  const TimeSeriesId pending = add(*s, single("b", 24, 500), 2);
  // One buffered array: the pending add of "b".
  ASSERT_EQ(engine_of(*s).write_buffer().size(), 1u);
  const TimeSeriesId ids[] = {pending, committed, pending};
  auto values = s->read_by_ids(ids);
  VELLUMAR_ASSERT_OK(values);
  EXPECT_EQ((*values)[0], TimeSeriesData(single("b", 24, 500)));
  EXPECT_EQ((*values)[1], TimeSeriesData(single("a", 24, 0)));
  EXPECT_EQ((*values)[2], (*values)[0]);
  // Slices of a pending array come from the buffer too.
  auto cut = s->read_by_id(pending, ReadWindow{.len = 2});
  VELLUMAR_ASSERT_OK(cut);
  EXPECT_EQ(cut->data(), f64_array({2}, 500));
  // Rolling back drops the pending add, so the store is left as before.
  VELLUMAR_ASSERT_OK(s->rollback_transaction());
}

// Zoneless series and series that record instants cannot be read against one shared time bound.
// Both the range read and a windowed read with a start fail with the same text, prefixed by the
// method's name.
TEST(ReadTest, MixedSpellingsCannotShareOneBound) {
  WatchedStore s;
  SingleTimeSeries wall = single("wall", 24);
  wall.time_reference = TimeReference::zoneless();
  const TimeSeriesId zoneless = add(*s, wall, 3);
  const TimeSeriesId utc = add(*s, single("utc", 24), 4);
  const TimeSeriesId ids[] = {utc, zoneless};
  // The shared error tail names each series by its name and owner.
  const std::string tail =
      ": the selection mixes zoneless series with series that record instants, and the two cannot share one time "
      "bound. \"wall\" on owner 3 is zoneless; \"utc\" on owner 4 is not. Split the call, or narrow it with "
      "ListFilter::zoneless.";
  auto range = s->read_by_ids_range(ids, TimeRange{at(2024, 1, 1), at(2024, 1, 2)});
  ASSERT_FALSE(range.ok());
  EXPECT_EQ(error_text(range.error(), ErrorKind::InvalidParameter), "read_by_ids_range" + tail);
  auto windowed = s->read_by_ids(ids, ReadWindow{.start = at(2024, 1, 1)});
  ASSERT_FALSE(windowed.ok());
  EXPECT_EQ(error_text(windowed.error(), ErrorKind::InvalidParameter), "read_by_ids" + tail);
  // Without a start the window fits each series on its own.
  auto lens = s->read_by_ids(ids, ReadWindow{.len = 3});
  VELLUMAR_ASSERT_OK(lens);
  EXPECT_EQ((*lens)[1].get_if<SingleTimeSeries>()->length, 3u);
}

// Each series is clipped on its own to the range from 02:00 to 04:00. The end is excluded: two
// values starting at 2, and two timestamps at 02:00 and 03:00.
TEST(ReadTest, RangeReadClipsEachSeries) {
  WatchedStore s;
  const TimeSeriesId a = add(*s, single("a", 24, 0));
  const TimeSeriesId n = add(*s, nonseq("n", hourly(5)), 2);
  const TimeSeriesId ids[] = {a, n};
  auto values = s->read_by_ids_range(ids, TimeRange{at(2024, 1, 1, 2), at(2024, 1, 1, 4)});
  VELLUMAR_ASSERT_OK(values);
  EXPECT_EQ((*values)[0].data(), f64_array({2}, 2));
  EXPECT_EQ((*values)[1].get_if<NonSequentialTimeSeries>()->timestamps, hourly(2, at(2024, 1, 1, 2)));
  // A wall-clock range on series that record instants is refused by the spelling check.
  auto naive = s->read_by_ids_range(ids, TimeRange{at(2024, 1, 1, 2), at(2024, 1, 1, 4), true});
  ASSERT_FALSE(naive.ok());
  EXPECT_EQ(error_text(naive.error(), ErrorKind::InvalidParameter),
            "the query bounds carry no zone, but \"a\" on owner 1 records instants (time_reference unspecified); a "
            "wall clock does not name one, and the store will not guess a zone for it");
}

}  // namespace
}  // namespace vellumar::store
