// Copying a series to another owner and re-owning every series of an owner: catalogue rows only,
// the identity key kept unique and a Deterministic never beside a view of the same series.
#include <gtest/gtest.h>

#include <vector>

#include "maintenance_fixtures.h"
#include "store/engine.h"

namespace vellumar::store {
namespace {

using namespace test;  // NOLINT

TEST(CopySeriesTest, CopySharesTheArrayAndKeepsTheIdentityUnique) {
  TempDir dir;
  Store s = new_file_store(dir.file("s.h5"));
  const TimeSeriesId src = add_one(s, single("a", 24, 3));
  const auto stats_before = engine_of(s).backend().stats();

  // With the same owner and no new name the copy's key equals the source's own key, so it is
  // refused before any row is written.
  auto same = s.copy_time_series(src, 1, "Generator", std::nullopt);
  ASSERT_FALSE(same.ok());
  EXPECT_EQ(same.error().message(), "a time series with the same key already exists");

  // A new name alone makes the key differ, so the same owner can hold the copy.
  auto renamed = s.copy_time_series(src, 1, "Generator", std::string("a2"));
  VELLUMAR_ASSERT_OK(renamed);
  // Another owner id and type make the key differ while the name "a" is kept.
  auto moved = s.copy_time_series(src, 5, "Bus", std::nullopt);
  VELLUMAR_ASSERT_OK(moved);
  // The backend's stats are unchanged from the snapshot, so the two successful copies wrote only
  // catalogue rows and no array data.
  EXPECT_EQ(engine_of(s).backend().stats(), stats_before);
  // Three rows reference the one array: the source and the two successful copies, while the
  // refused copy added none.
  EXPECT_EQ(*s.count_array_references(array_hash(single("a", 24, 3).data)), std::make_pair(uint64_t{3}, uint64_t{0}));

  // The copy's row is read straight from the catalogue, so the owner fields can be checked as
  // written.
  auto row = engine_of(s).metadata().get_by_id(*moved, nullptr);
  ASSERT_TRUE(row.ok() && row->has_value());
  EXPECT_EQ((*row)->owner_id, 5);
  EXPECT_EQ((*row)->owner_type, "Bus");
  EXPECT_EQ((*row)->name, "a");
  EXPECT_EQ(s.read_by_id(*moved)->data(), single("a", 24, 3).data);
}

// A copied irregular series must keep naming its time axis, or it could never be read back.
TEST(CopySeriesTest, CopyOfAnIrregularSeriesKeepsItsTimeAxis) {
  TempDir dir;
  Store s = new_file_store(dir.file("s.h5"));
  const TimeSeriesId src = add_one(s, nonseq("n", hourly(4), 2));
  // The read compares the whole data, time axis included, so a copy that lost its axis fails here.
  auto copy = s.copy_time_series(src, 9, "Load", std::nullopt);
  VELLUMAR_ASSERT_OK(copy);
  auto read = s.read_by_id(*copy);
  VELLUMAR_ASSERT_OK(read);
  EXPECT_EQ(*read, TimeSeriesData(nonseq("n", hourly(4), 2)));
}

TEST(CopySeriesTest, CopyRefusals) {
  TempDir dir;
  TimeSeriesId det;
  {
    Store s = new_file_store(dir.file("s.h5"));
    det = add_one(s, deterministic("load"), 1);
    const TimeSeriesId src = add_one(s, single("load"), 2);
    // A view row over the single series is added beside the Deterministic of the same name "load".
    insert_row(s, view_row_of(s, src, "PT6H", "P1D", 1));

    auto clash = s.copy_time_series(det, 2, "Generator", std::nullopt);
    ASSERT_FALSE(clash.ok());
    EXPECT_EQ(error_text(clash.error(), ErrorKind::InvalidParameter),
              "cannot copy Deterministic 'load': a DeterministicSingleTimeSeries of the same series already exists; "
              "they are mutually exclusive");
    // Three rows remain (the Deterministic, the single series and its view), so the refused copy
    // left no row behind.
    EXPECT_EQ(row_count(s), 3);

    auto missing = s.copy_time_series(TimeSeriesId(77), 2, "Generator", std::nullopt);
    ASSERT_FALSE(missing.ok());
    EXPECT_TRUE(missing.error().is(ErrorKind::NotFound));
  }
  Store ro = open_store(dir.file("s.h5"), CatalogMode::Attached, /*read_only=*/true);
  // The read-only refusal comes even for an id that does not exist, so the read-only check
  // precedes the lookup.
  auto refused = ro.copy_time_series(TimeSeriesId(77), 2, "Generator", std::nullopt);
  ASSERT_FALSE(refused.ok());
  EXPECT_TRUE(refused.error().is(ErrorKind::ReadOnlyStore));
}

TEST(CopySeriesTest, ReplaceOwnerMovesOneCategoryAndRefusesClashes) {
  TempDir dir;
  Store s = new_file_store(dir.file("s.h5"));
  add_one(s, single("a"), 1);
  add_one(s, single("b", 24, 10), 1);
  auto attr = s.add(AddRequest{1, "Attr", OwnerCategory::SupplementalAttribute, single("c", 24, 20), {}});
  VELLUMAR_ASSERT_OK(attr);

  // An owner with no series moves nothing and reports 0, not an error.
  auto nobody = s.replace_owner(42, 43, OwnerCategory::Component);
  VELLUMAR_ASSERT_OK(nobody);
  EXPECT_EQ(*nobody, 0u);

  // The new owner already has "a": nothing moves.
  add_one(s, single("a", 24, 99), 2);
  auto dup = s.replace_owner(1, 2, OwnerCategory::Component);
  ASSERT_FALSE(dup.ok());
  EXPECT_TRUE(dup.error().is(ErrorKind::DuplicateTimeSeries)) << dup.error().debug();
  // Owners 1 and 2 are both still listed, so the clash on "a" also kept "b" from moving.
  EXPECT_EQ(s.list_owner_ids(OwnerCategory::Component, std::nullopt, std::nullopt)->size(), 2u);

  auto moved = s.replace_owner(1, 3, OwnerCategory::Component);
  VELLUMAR_ASSERT_OK(moved);
  // Both component series "a" and "b" move, so 2 is reported.
  EXPECT_EQ(*moved, 2u);
  // The supplemental attribute with the same owner id stays.
  EXPECT_EQ(*s.list_owner_ids(OwnerCategory::SupplementalAttribute, std::nullopt, std::nullopt),
            std::vector<int64_t>{1});
}

TEST(CopySeriesTest, ReplaceOwnerRefusesAForecastFamilyClash) {
  TempDir dir;
  Store s = new_file_store(dir.file("s.h5"));
  add_one(s, deterministic("load"), 1);
  const TimeSeriesId src = add_one(s, single("load"), 2);
  insert_row(s, view_row_of(s, src, "PT6H", "P1D", 1));
  auto refused = s.replace_owner(1, 2, OwnerCategory::Component);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(error_text(refused.error(), ErrorKind::InvalidParameter),
            "cannot move owner 1 to 2: 'load' would put a Deterministic and a DeterministicSingleTimeSeries in the "
            "same series family; they are mutually exclusive");
  // The refused move left all three rows in place.
  EXPECT_EQ(row_count(s), 3);
}

}  // namespace
}  // namespace vellumar::store
