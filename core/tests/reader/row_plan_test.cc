// Row plans of both backends against the one-row reads they stand in for: packed columns in and
// out of order, standalone arrays, rows per column, bounds, and plans retired by a removal.
#include <gtest/gtest.h>

#include "reader/reader_fixtures.h"
#include "storage/hdf5/handle_cache.h"
#include "storage/hdf5/hdf5_backend.h"
#include "storage/memory_backend.h"

namespace vellumar::storage {
namespace {

using store::test::f64_array;

TypedArray pairs(size_t n, double first) { return f64_array({n, 2}, first); }

class RowPlanTest : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    if (GetParam()) {
      auto b = hdf5::Hdf5Backend::create(dir.path() / "a.h5", Compression::none().kind, 0);
      VELLUMAR_ASSERT_OK(b);
      backend = std::move(*b);
    } else {
      backend = std::make_unique<MemoryBackend>();
    }
    const PackGroup group = PackGroup::regular(Period::fixed_millis(3'600'000));
    for (int k = 0; k < 4; ++k) {
      arrays.push_back(pairs(10, 100.0 * k));
      hashes.push_back(array_hash(arrays.back()));
      VELLUMAR_ASSERT_OK(backend->put_array(hashes.back(), arrays.back(), group,
                                            k == 2 ? ArrayLayout::standalone() : ArrayLayout::packed()));
    }
  }

  // The bytes the plain one-row reads give.
  std::vector<uint8_t> expected(const std::vector<ContentHash>& hs, const std::vector<uint64_t>& rows) {
    std::vector<uint8_t> out;
    Status s = rows.size() == 1 ? backend->read_index_into(hs, Dtype::F64, rows[0], out)
                                : backend->read_indices_into(hs, Dtype::F64, rows, out);
    VELLUMAR_EXPECT_OK(s);
    return out;
  }

  test_support::TempDir dir{"row-plan"};
  std::unique_ptr<StorageBackend> backend;
  std::vector<TypedArray> arrays;
  std::vector<ContentHash> hashes;
};

TEST_P(RowPlanTest, ReadsWhatTheOneRowReadsRead) {
  const std::vector<ContentHash> orders[] = {
      hashes,                                     // side by side
      {hashes[3], hashes[0], hashes[2], hashes[1]},  // out of column order, a standalone one between
      {hashes[1]},
  };
  for (const auto& hs : orders) {
    VELLUMAR_ASSERT_OK_AND_ASSIGN(auto plan, backend->prepare_rows(hs, Dtype::F64, 16));
    std::vector<uint8_t> out(hs.size() * 16);
    for (const std::vector<uint64_t>& rows :
         {std::vector<uint64_t>{0}, std::vector<uint64_t>{9}, std::vector<uint64_t>(hs.size(), 4)}) {
      VELLUMAR_ASSERT_OK_AND_ASSIGN(bool current, backend->read_planned_rows(*plan, rows, out));
      EXPECT_TRUE(current);
      EXPECT_EQ(out, expected(hs, rows));
    }
    std::vector<uint64_t> own(hs.size());
    for (size_t i = 0; i < own.size(); ++i) own[i] = (i * 3) % 10;
    VELLUMAR_ASSERT_OK_AND_ASSIGN(bool current, backend->read_planned_rows(*plan, own, out));
    EXPECT_TRUE(current);
    EXPECT_EQ(out, expected(hs, own));
    VELLUMAR_EXPECT_ERROR_KIND(ErrorKind::InvalidParameter, backend->read_planned_rows(*plan, std::vector<uint64_t>{10}, out));
  }
}

TEST_P(RowPlanTest, RefusalsAndRetirement) {
  EXPECT_EQ(backend->prepare_rows(std::vector<ContentHash>{ContentHash{}}, Dtype::F64, 16).ok(), !GetParam());
  if (GetParam()) {
    VELLUMAR_EXPECT_ERROR_KIND(ErrorKind::IntegrityError, backend->prepare_rows(hashes, Dtype::F64, 8));
    VELLUMAR_EXPECT_ERROR_KIND(ErrorKind::IntegrityError, backend->prepare_rows(hashes, Dtype::I64, 16));
  }
  VELLUMAR_ASSERT_OK_AND_ASSIGN(auto plan, backend->prepare_rows(hashes, Dtype::F64, 16));
  std::vector<uint8_t> out(hashes.size() * 16);
  VELLUMAR_ASSERT_OK(backend->remove_array(hashes[3]));
  auto read = backend->read_planned_rows(*plan, std::vector<uint64_t>{0}, out);
  if (GetParam()) {
    // A removal retires the plan; making it again finds the array gone.
    VELLUMAR_ASSERT_OK(read);
    EXPECT_FALSE(*read);
    VELLUMAR_EXPECT_ERROR_KIND(ErrorKind::NotFound, backend->prepare_rows(hashes, Dtype::F64, 16));
  } else {
    VELLUMAR_EXPECT_ERROR_KIND(ErrorKind::NotFound, read);
  }
}

// A plan reads through the handles it resolved at later calls, however many other datasets
// were opened (and closed again) in between, and adds do not retire it.
TEST_P(RowPlanTest, APlanOutlastsTheDatasetsOtherCallsOpen) {
  const PackGroup group = PackGroup::regular(Period::fixed_millis(3'600'000));
  std::vector<ContentHash> planned, others;
  for (int k = 0; k < 300; ++k) {
    TypedArray a = pairs(10, 1000.0 * (k + 1));
    (k < 100 ? planned : others).push_back(array_hash(a));
    VELLUMAR_ASSERT_OK(backend->put_array(array_hash(a), a, group, ArrayLayout::standalone()));
  }
  VELLUMAR_ASSERT_OK(backend->flush());
  VELLUMAR_ASSERT_OK_AND_ASSIGN(auto plan, backend->prepare_rows(planned, Dtype::F64, 16));
  for (const ContentHash& h : others) VELLUMAR_ASSERT_OK(backend->get_array(h, Dtype::F64));
  const TypedArray late = pairs(10, -5.0);
  VELLUMAR_ASSERT_OK(backend->put_array(array_hash(late), late, group, ArrayLayout::standalone()));
  VELLUMAR_ASSERT_OK(backend->flush());
  std::vector<uint8_t> out(planned.size() * 16);
  const std::vector<uint64_t> rows{7};
  VELLUMAR_ASSERT_OK_AND_ASSIGN(bool current, backend->read_planned_rows(*plan, rows, out));
  EXPECT_TRUE(current);
  EXPECT_EQ(out, expected(planned, rows));
}

// The HDF5 backend lets go of the handles a plan borrows once flushes have visited them unread
// about as often as opening them again costs: the plan is then retired, never read through
// handles closed under it; a plan read now and then stays current over any number of flushes.
TEST_P(RowPlanTest, APlanUnreadThroughManyFlushesIsRetired) {
  constexpr uint64_t kFlushes = hdf5::HandleCache::kFlushesPerReopen;
  VELLUMAR_ASSERT_OK_AND_ASSIGN(auto plan, backend->prepare_rows(hashes, Dtype::F64, 16));
  std::vector<uint8_t> out(hashes.size() * 16);
  const std::vector<uint64_t> rows{5};
  for (uint64_t f = 0; f < 3 * kFlushes; ++f) {
    if (f % (kFlushes / 2) == 0) {
      VELLUMAR_ASSERT_OK_AND_ASSIGN(bool current, backend->read_planned_rows(*plan, rows, out));
      ASSERT_TRUE(current) << f;
      EXPECT_EQ(out, expected(hashes, rows));
    }
    VELLUMAR_ASSERT_OK(backend->flush());
  }
  VELLUMAR_ASSERT_OK(backend->read_planned_rows(*plan, rows, out));
  for (uint64_t f = 0; f <= kFlushes; ++f) VELLUMAR_ASSERT_OK(backend->flush());
  VELLUMAR_ASSERT_OK_AND_ASSIGN(bool current, backend->read_planned_rows(*plan, rows, out));
  EXPECT_EQ(current, !GetParam());
  VELLUMAR_ASSERT_OK_AND_ASSIGN(plan, backend->prepare_rows(hashes, Dtype::F64, 16));
  VELLUMAR_ASSERT_OK_AND_ASSIGN(current, backend->read_planned_rows(*plan, rows, out));
  EXPECT_TRUE(current);
  EXPECT_EQ(out, expected(hashes, rows));
}

INSTANTIATE_TEST_SUITE_P(Backends, RowPlanTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Hdf5" : "Memory"; });

}  // namespace
}  // namespace vellumar::storage
