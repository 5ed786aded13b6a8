// The rules every StorageBackend keeps, stated once and run over each backend: unknown hashes,
// puts of held hashes, batch removal past failures, row plans across removals, and lists of
// unequal length. What only one backend does is tested beside that backend.
#include <gtest/gtest.h>

#include <hdf5.h>

#include <filesystem>
#include <memory>
#include <numeric>
#include <string>
#include <vector>

#include "storage/hdf5/hdf5_backend.h"
#include "storage/memory_backend.h"
#include "support/array_file.h"
#include "support/assert_ok.h"
#include "support/temp_dir.h"
#include "vellumar/hash.h"
#include "vellumar/storage/storage.h"

namespace vellumar::storage {
namespace {

// How the suite makes each backend, and how it makes the removal of a held array fail.
template <typename B>
struct BackendTraits;

template <>
struct BackendTraits<MemoryBackend> {
  static Result<std::unique_ptr<StorageBackend>> make(const std::filesystem::path&) {
    return std::unique_ptr<StorageBackend>(std::make_unique<MemoryBackend>());
  }
  // Removal from memory cannot fail.
  static bool break_removal(std::unique_ptr<StorageBackend>&, const std::filesystem::path&, const ContentHash&) {
    return false;
  }
};

template <>
struct BackendTraits<hdf5::Hdf5Backend> {
  static Result<std::unique_ptr<StorageBackend>> make(const std::filesystem::path& path) {
    VELLUMAR_ASSIGN_OR_RETURN(auto b, hdf5::Hdf5Backend::create(path, Compression::None, 0));
    return std::unique_ptr<StorageBackend>(std::move(b));
  }
  // Opens the file again, so that the backend holds no handle of the array's dataset, then
  // unlinks that dataset behind the backend's back: the index still holds the array, but its
  // dataset cannot be unlinked. `hash` must be a standalone array.
  static bool break_removal(std::unique_ptr<StorageBackend>& backend, const std::filesystem::path& path,
                            const ContentHash& hash) {
    auto where = backend->locate(hash);
    if (!where.ok() || !where->has_value() || (*where)->column.has_value()) return false;
    backend.reset();
    auto reopened = hdf5::Hdf5Backend::open(path, false);
    if (!reopened.ok()) return false;
    backend = std::move(reopened).value();
    hid_t file = test_support::open_array_file(path.string(), H5F_ACC_RDWR);
    if (file < 0) return false;
    const bool unlinked = H5Ldelete(file, (*where)->dataset.c_str(), H5P_DEFAULT) >= 0;
    H5Fclose(file);
    return unlinked;
  }
};

// NotFound exactly: the kind, with no text of the backend's own.
template <typename R>
void expect_not_found(const R& r, const char* what) {
  VELLUMAR_EXPECT_ERROR_KIND(ErrorKind::NotFound, r) << what;
  if (!r.ok()) {
    EXPECT_EQ(r.error(), TimeSeriesError::not_found()) << what;
  }
}

// A plan of no backend's making.
class ForeignPlan final : public RowPlan {};

template <typename B>
class BackendContractTest : public ::testing::Test {
 protected:
  void SetUp() override { VELLUMAR_ASSERT_OK_AND_ASSIGN(backend, BackendTraits<B>::make(path)); }

  // f64 arrays of `rows` rows of two values: first, first + 1, ...
  static TypedArray pairs(size_t rows, double first) {
    std::vector<double> v(rows * 2);
    std::iota(v.begin(), v.end(), first);
    return TypedArray::from_slice(v, {rows, 2}).value();
  }

  // Stores `array` and returns its hash.
  ContentHash put(const TypedArray& array, ArrayLayout layout = ArrayLayout::packed()) {
    ContentHash h = array_hash(array);
    auto written = backend->put_array(h, array, group, layout);
    EXPECT_TRUE(written.ok() && *written) << (written.ok() ? "already held" : written.error().debug());
    return h;
  }

  // Four arrays, packed and standalone in turn.
  std::vector<ContentHash> put_four() {
    std::vector<ContentHash> held;
    for (int i = 0; i < 4; ++i) {
      held.push_back(put(pairs(10, 100.0 * i), i % 2 == 0 ? ArrayLayout::packed() : ArrayLayout::standalone()));
    }
    return held;
  }

  test_support::TempDir dir{"backend-contract"};
  std::filesystem::path path = dir.path() / "arrays.h5";
  std::unique_ptr<StorageBackend> backend;
  const PackGroup group = PackGroup::regular(Period::fixed_millis(3'600'000));
  const ContentHash missing = array_hash(pairs(7, -1));
};

using Backends = ::testing::Types<MemoryBackend, hdf5::Hdf5Backend>;

class BackendNames {
 public:
  template <typename B>
  static std::string GetName(int) {
    return std::is_same_v<B, MemoryBackend> ? "Memory" : "Hdf5";
  }
};

TYPED_TEST_SUITE(BackendContractTest, Backends, BackendNames);

// A hash the backend does not hold is NotFound from every read, never a text of the backend's
// own; asking whether it is held, or removing it, is no error.
TYPED_TEST(BackendContractTest, UnknownHashesAreNotFound) {
  StorageBackend& b = *this->backend;
  const ContentHash missing = this->missing;
  const ContentHash held = this->put(this->pairs(5, 0));
  const ContentHash removed = this->put(this->pairs(5, 100));
  VELLUMAR_ASSERT_OK(b.remove_array(removed));

  for (const ContentHash& h : {missing, removed}) {
    SCOPED_TRACE(h == missing ? "never held" : "removed");
    std::vector<uint8_t> out;
    const std::vector<ContentHash> with_held{held, h};
    expect_not_found(b.get_array(h, Dtype::F64), "get_array");
    expect_not_found(b.get_slice(h, Dtype::F64, 0, 1), "get_slice");
    expect_not_found(b.array_shape(h), "array_shape");
    expect_not_found(b.locate(h), "locate");
    expect_not_found(b.get_timestamps(h), "get_timestamps");
    expect_not_found(b.read_window_block_into(h, Dtype::F64, 0, 0, 1, out), "read_window_block_into");
    expect_not_found(b.read_index_into(with_held, Dtype::F64, 0, out), "read_index_into");
    expect_not_found(b.read_indices_into(with_held, Dtype::F64, std::vector<uint64_t>{0, 0}, out),
                     "read_indices_into");
    expect_not_found(b.read_arrays(with_held, std::vector<Dtype>(2, Dtype::F64)), "read_arrays");
    VELLUMAR_ASSERT_OK_AND_ASSIGN(bool contained, b.contains(h));
    EXPECT_FALSE(contained);
    VELLUMAR_EXPECT_OK(b.remove_array(h));
    VELLUMAR_EXPECT_OK(b.remove_timestamps(h));
  }
  VELLUMAR_ASSERT_OK_AND_ASSIGN(TypedArray back, b.get_array(held, Dtype::F64));
  EXPECT_EQ(back, this->pairs(5, 0));
}

// A put of a hash already held stores nothing, keeps the first array and says so; in a block,
// so does a hash listed twice.
TYPED_TEST(BackendContractTest, PutsOfHeldHashesAreReported) {
  StorageBackend& b = *this->backend;
  const TypedArray first = this->pairs(24, 0), other = this->pairs(24, 500);
  const ContentHash h = this->put(first);
  for (ArrayLayout layout : {ArrayLayout::packed(), ArrayLayout::standalone()}) {
    VELLUMAR_ASSERT_OK_AND_ASSIGN(bool written, b.put_array(h, other, this->group, layout));
    EXPECT_FALSE(written) << layout.debug();
  }
  VELLUMAR_ASSERT_OK_AND_ASSIGN(TypedArray back, b.get_array(h, Dtype::F64));
  EXPECT_EQ(back, first);

  const TypedArray fresh = this->pairs(24, 1000);
  const ContentHash hf = array_hash(fresh);
  VELLUMAR_ASSERT_OK_AND_ASSIGN(
      std::vector<bool> flags,
      b.put_packed_block(std::vector<ContentHash>{h, hf, hf}, std::vector<TypedArray>{other, fresh, fresh},
                         this->group));
  EXPECT_EQ(flags, (std::vector<bool>{false, true, false}));
  VELLUMAR_ASSERT_OK_AND_ASSIGN(back, b.get_array(h, Dtype::F64));
  EXPECT_EQ(back, first);
  VELLUMAR_ASSERT_OK_AND_ASSIGN(back, b.get_array(hf, Dtype::F64));
  EXPECT_EQ(back, fresh);

  const std::vector<Instant> axis = {Instant::from_millis(0).value(), Instant::from_millis(3'600'000).value()};
  const std::vector<Instant> later = {Instant::from_millis(7'200'000).value()};
  const ContentHash ht = timestamps_hash(axis);
  VELLUMAR_ASSERT_OK_AND_ASSIGN(bool stored, b.put_timestamps(ht, axis));
  EXPECT_TRUE(stored);
  VELLUMAR_ASSERT_OK_AND_ASSIGN(stored, b.put_timestamps(ht, later));
  EXPECT_FALSE(stored);
  VELLUMAR_ASSERT_OK_AND_ASSIGN(std::vector<Instant> times, b.get_timestamps(ht));
  EXPECT_EQ(times, axis);
}

// remove_arrays removes every listed array; unknown and repeated hashes are no error.
TYPED_TEST(BackendContractTest, RemoveArraysTakesUnknownAndRepeatedHashes) {
  const std::vector<ContentHash> held = this->put_four();
  VELLUMAR_ASSERT_OK(this->backend->remove_arrays(std::vector<ContentHash>{this->missing, held[0], held[1], held[0]}));
  for (int i = 0; i < 4; ++i) {
    VELLUMAR_ASSERT_OK_AND_ASSIGN(bool contained, this->backend->contains(held[i]));
    EXPECT_EQ(contained, i > 1) << i;
  }
}

// A failure stops none of the other removals, and is reported.
TYPED_TEST(BackendContractTest, RemoveArraysGoesOnPastFailures) {
  const std::vector<ContentHash> held = this->put_four();
  if (!BackendTraits<TypeParam>::break_removal(this->backend, this->path, held[1])) {
    GTEST_SKIP() << "this backend's removals cannot be made to fail";
  }
  Status st = this->backend->remove_arrays(std::vector<ContentHash>{held[0], held[1], this->missing, held[2], held[3]});
  ASSERT_FALSE(st.ok());
  for (int i : {0, 2, 3}) {
    VELLUMAR_ASSERT_OK_AND_ASSIGN(bool contained, this->backend->contains(held[i]));
    EXPECT_FALSE(contained) << i;
  }
}

// A row plan reads the rows the one-row reads give. A removal retires the plans made before
// it: one that reads by hash may still read the arrays that are held, but no plan reads the
// removed array, not even when a new array takes its place; a retired plan reads nothing and
// says so, and the plan made again reads the rows. A plan the backend did not make reads nothing.
TYPED_TEST(BackendContractTest, RowPlansAreRetiredByARemoval) {
  StorageBackend& b = *this->backend;
  const std::vector<ContentHash> hashes = {this->put(this->pairs(10, 0)), this->put(this->pairs(10, 100)),
                                           this->put(this->pairs(10, 200), ArrayLayout::standalone())};
  const std::vector<ContentHash> kept = {hashes[2], hashes[0]};
  const std::vector<uint64_t> row{3};
  const std::vector<uint8_t> untouched(48, 0xEE);
  std::vector<uint8_t> want;
  VELLUMAR_ASSERT_OK(b.read_index_into(kept, Dtype::F64, 3, want));
  ASSERT_EQ(want.size(), 32u);

  VELLUMAR_ASSERT_OK_AND_ASSIGN(auto plan, b.prepare_rows(kept, Dtype::F64, 16));
  VELLUMAR_ASSERT_OK_AND_ASSIGN(auto plan_of_all, b.prepare_rows(hashes, Dtype::F64, 16));
  std::vector<uint8_t> out(32, 0xEE);
  VELLUMAR_ASSERT_OK_AND_ASSIGN(bool current, b.read_planned_rows(*plan, row, out));
  EXPECT_TRUE(current);
  EXPECT_EQ(out, want);

  // The removed array's place goes to a new array of the same shape.
  VELLUMAR_ASSERT_OK(b.remove_array(hashes[1]));
  this->put(this->pairs(10, 300));

  std::fill(out.begin(), out.end(), 0xEE);
  VELLUMAR_ASSERT_OK_AND_ASSIGN(current, b.read_planned_rows(*plan, row, out));
  EXPECT_EQ(out, current ? want : std::vector<uint8_t>(32, 0xEE));

  std::vector<uint8_t> all(untouched);
  auto read_all = b.read_planned_rows(*plan_of_all, row, all);
  if (read_all.ok()) {
    EXPECT_FALSE(*read_all) << "a plan read an array removed after it was made";
    EXPECT_EQ(all, untouched);
  } else {
    VELLUMAR_EXPECT_ERROR_KIND(ErrorKind::NotFound, read_all);
  }

  VELLUMAR_ASSERT_OK_AND_ASSIGN(plan, b.prepare_rows(kept, Dtype::F64, 16));
  VELLUMAR_ASSERT_OK_AND_ASSIGN(current, b.read_planned_rows(*plan, row, out));
  EXPECT_TRUE(current);
  EXPECT_EQ(out, want);

  ForeignPlan foreign;
  std::fill(out.begin(), out.end(), 0xEE);
  VELLUMAR_ASSERT_OK_AND_ASSIGN(current, b.read_planned_rows(foreign, row, out));
  EXPECT_FALSE(current);
  EXPECT_EQ(out, std::vector<uint8_t>(32, 0xEE));
}

// Lists that pair hashes with arrays, dtypes or indices are refused when their lengths differ,
// before anything is stored or written.
TYPED_TEST(BackendContractTest, ListsOfUnequalLengthAreRefused) {
  StorageBackend& b = *this->backend;
  const TypedArray a = this->pairs(24, 0), c = this->pairs(24, 100);
  const ContentHash ha = array_hash(a), hc = array_hash(c);
  const StorageStats before = b.stats();
  const struct {
    std::vector<ContentHash> hashes;
    std::vector<TypedArray> arrays;
    const char* text;
  } blocks[] = {
      {{ha, hc}, {a}, "put_block got 2 hashes and 1 arrays"},
      {{ha}, {a, c}, "put_block got 1 hashes and 2 arrays"},
  };
  for (const auto& block : blocks) {
    auto flags = b.put_packed_block(block.hashes, block.arrays, this->group);
    VELLUMAR_ASSERT_ERROR_KIND(ErrorKind::IntegrityError, flags);
    EXPECT_EQ(flags.error().text(), block.text);
  }
  for (const ContentHash& h : {ha, hc}) {
    VELLUMAR_ASSERT_OK_AND_ASSIGN(bool contained, b.contains(h));
    EXPECT_FALSE(contained);
  }
  EXPECT_EQ(b.stats(), before);

  const ContentHash held = this->put(a);
  auto short_dtypes = b.read_arrays(std::vector<ContentHash>{held, held, held}, std::vector<Dtype>(2, Dtype::F64));
  VELLUMAR_ASSERT_ERROR_KIND(ErrorKind::InvalidParameter, short_dtypes);
  EXPECT_EQ(short_dtypes.error().text(), "read_arrays: 2 dtypes for 3 hashes");
  auto short_hashes = b.read_arrays(std::vector<ContentHash>{held}, std::vector<Dtype>(2, Dtype::F64));
  VELLUMAR_ASSERT_ERROR_KIND(ErrorKind::InvalidParameter, short_hashes);
  EXPECT_EQ(short_hashes.error().text(), "read_arrays: 2 dtypes for 1 hashes");

  std::vector<uint8_t> out = {7, 7, 7};
  Status st = b.read_indices_into(std::vector<ContentHash>{held, held, held}, Dtype::F64,
                                  std::vector<uint64_t>{0, 1}, out);
  VELLUMAR_ASSERT_ERROR_KIND(ErrorKind::IntegrityError, st);
  EXPECT_EQ(st.error().text(), "read_indices_into got 3 hashes and 2 indices");
  EXPECT_EQ(out, (std::vector<uint8_t>{7, 7, 7}));
}

}  // namespace
}  // namespace vellumar::storage
