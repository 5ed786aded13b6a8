// Single, bulk, row and window-block reads of the HDF5 backend.
#include <fstream>

#include <gtest/gtest.h>

#include <cstring>

#include "hdf5_test_util.h"
#include "storage/hdf5/h5.h"
#include "storage/hdf5/h5_io.h"
#include "storage/hdf5/hdf5_backend.h"
#include "support/array_file.h"

namespace vellumar::storage::hdf5 {
namespace {

using namespace testing;

// A backend holding packed f64 arrays of length 4 in columns 0..7 (values 10 * column + row),
// one standalone [5, 4, 3] array and one standalone boolean array.
class Hdf5ReadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    backend_ = create_backend(dir_.file("r.h5"), 1, 1);
    for (uint32_t c = 0; c < 8; ++c) {
      packed_.push_back(fake_hash(c));
      VELLUMAR_ASSERT_OK(backend_->put_array(packed_.back(), ramp(10.0 * c, {4}), hourly(), ArrayLayout::packed()));
    }
    cube_ = ramp(0, {5, 4, 3});
    VELLUMAR_ASSERT_OK(backend_->put_array(cube_hash_, cube_, hourly(), ArrayLayout::standalone_windowed(1)));
    flags_ = make<uint8_t>({0, 1, 2}, {3});
    flags_.dtype = Dtype::Bool;
    VELLUMAR_ASSERT_OK(backend_->put_array(bool_hash_, flags_, hourly(), ArrayLayout::standalone()));
  }

  TempDir dir_;
  std::unique_ptr<Hdf5Backend> backend_;
  std::vector<ContentHash> packed_;
  TypedArray cube_;
  TypedArray flags_;
  ContentHash cube_hash_ = fake_hash(100);
  ContentHash bool_hash_ = fake_hash(101);
  ContentHash missing_ = fake_hash(999);
};

// Slices are half-open row ranges on the first axis: column 3 of the ramp holds 30, 31, 32, 33, so
// rows 1..3 give {31, 32}.
TEST_F(Hdf5ReadTest, SingleReadsAndSlices) {
  EXPECT_EQ(*backend_->get_array(packed_[3], Dtype::F64), ramp(30, {4}));
  EXPECT_EQ(*backend_->get_array(cube_hash_, Dtype::F64), cube_);
  auto slice = backend_->get_slice(packed_[3], Dtype::F64, 1, 3);
  VELLUMAR_ASSERT_OK(slice);
  EXPECT_EQ(*slice, ramp(31, {2}));
  // A start equal to the end and to the length is accepted and yields a zero-length array of shape
  // {0}, not an error.
  auto end = backend_->get_slice(packed_[3], Dtype::F64, 4, 4);
  VELLUMAR_ASSERT_OK(end);
  EXPECT_EQ(end->shape, (std::vector<size_t>{0}));
  EXPECT_TRUE(end->data.empty());
  // A standalone array is sliced along its first axis: rows 2..4 of the [5, 4, 3] cube must match
  // slice_axis on the in-memory copy.
  EXPECT_EQ(*backend_->get_slice(cube_hash_, Dtype::F64, 2, 4), *slice_axis(cube_, 2, 4));
  // An end past the length and an end before the start are both refused; for the cube the reported
  // length is its first axis, 5.
  expect_error(backend_->get_slice(packed_[3], Dtype::F64, 0, 5), ErrorKind::InvalidParameter,
               "slice 0..5 out of bounds for length 4");
  expect_error(backend_->get_slice(packed_[3], Dtype::F64, 3, 2), ErrorKind::InvalidParameter,
               "slice 3..2 out of bounds for length 4");
  expect_error(backend_->get_slice(cube_hash_, Dtype::F64, 0, 6), ErrorKind::InvalidParameter,
               "slice 0..6 out of bounds for length 5");
  expect_error(backend_->get_array(missing_, Dtype::F64), ErrorKind::NotFound, "");
  // A dtype that differs from the stored one is an IntegrityError rather than a bad parameter, and
  // the message names the stored type first.
  expect_error(backend_->get_array(packed_[0], Dtype::F32), ErrorKind::IntegrityError,
               "array " + hash_hex(packed_[0]) + " is stored as f64 but the catalog says f32");
  expect_error(backend_->get_array(cube_hash_, Dtype::I64), ErrorKind::IntegrityError,
               "array " + hash_hex(cube_hash_) + " is stored as f64 but the catalog says i64");
}

TEST_F(Hdf5ReadTest, BooleansAreUnsignedBytes) {
  // The stored byte 2 survives the round trip: Bool data is compared byte for byte, not normalised
  // to 0 or 1.
  EXPECT_EQ(*backend_->get_array(bool_hash_, Dtype::Bool), flags_);
  // U8 is accepted for data stored as Bool, while I8 is refused with the stored type reported as
  // u8.
  auto as_u8 = backend_->get_array(bool_hash_, Dtype::U8);
  VELLUMAR_ASSERT_OK(as_u8);
  EXPECT_EQ(as_u8->data, (std::vector<uint8_t>{0, 1, 2}));
  expect_error(backend_->get_array(bool_hash_, Dtype::I8), ErrorKind::IntegrityError,
               "array " + hash_hex(bool_hash_) + " is stored as u8 but the catalog says i8");
}

TEST_F(Hdf5ReadTest, ShapesLocationsAndDefaults) {
  EXPECT_EQ(*backend_->array_shape(packed_[0]), (std::vector<size_t>{4}));
  EXPECT_EQ(*backend_->array_shape(cube_hash_), (std::vector<size_t>{5, 4, 3}));
  expect_error(backend_->array_shape(missing_), ErrorKind::NotFound, "");
  // A packed array is found by its shared dataset name plus its column, here 5; a standalone array
  // has its own arr_ dataset and no column.
  auto loc = backend_->locate(packed_[5]);
  VELLUMAR_ASSERT_OK(loc);
  EXPECT_EQ(**loc, (ArrayLocation{"/time_series/single/sts_f64_s_4_PT1H", 5}));
  EXPECT_EQ(**backend_->locate(cube_hash_), (ArrayLocation{"/time_series/single/arr_" + hash_hex(cube_hash_), std::nullopt}));
  expect_error(backend_->locate(missing_), ErrorKind::NotFound, "");
  expect_error(backend_->get_timestamps(missing_), ErrorKind::NotFound, "");
  expect_error(backend_->compact(), ErrorKind::InvalidParameter,
               "this backend cannot compact in place; compact through Store::compact");
  EXPECT_EQ(backend_->stats(), (StorageStats{992, 3}));
}

TEST_F(Hdf5ReadTest, ReadArraysKeepsRequestOrder) {
  // An empty request with no dtypes succeeds and returns no arrays.
  EXPECT_TRUE(backend_->read_arrays({}, {})->empty());
  std::vector<ContentHash> two{packed_[0], packed_[1]};
  std::vector<Dtype> three{Dtype::F64, Dtype::F64, Dtype::F64};
  // The hash and dtype lists must have equal lengths; the counts are named in the message.
  expect_error(backend_->read_arrays(two, three), ErrorKind::InvalidParameter, "read_arrays: 3 dtypes for 2 hashes");
  // Dense ({0, 5}: one block) and sparse ({0, 6}: column by column) selections, duplicates,
  // and standalone arrays in between.
  for (const std::vector<uint32_t>& cols : {std::vector<uint32_t>{5, 0}, std::vector<uint32_t>{6, 0, 6}}) {
    // The cube comes first and the Bool array last, so the packed reads sit between standalone
    // ones; the dtype list is F64 throughout except for its last entry.
    std::vector<ContentHash> hashes{cube_hash_};
    for (uint32_t c : cols) hashes.push_back(packed_[c]);
    hashes.push_back(bool_hash_);
    std::vector<Dtype> dtypes(hashes.size(), Dtype::F64);
    dtypes.back() = Dtype::Bool;
    auto got = backend_->read_arrays(hashes, dtypes);
    VELLUMAR_ASSERT_OK(got);
    // Results come back one per requested hash in request order, so the repeated column 6 appears
    // twice.
    ASSERT_EQ(got->size(), hashes.size());
    EXPECT_EQ((*got)[0], cube_);
    for (size_t i = 0; i < cols.size(); ++i) EXPECT_EQ((*got)[i + 1], ramp(10.0 * cols[i], {4}));
    EXPECT_EQ(got->back(), flags_);
  }
  std::vector<ContentHash> with_missing{packed_[0], missing_};
  // A single unknown hash fails the whole call with NotFound.
  expect_error(backend_->read_arrays(with_missing, std::vector<Dtype>(2, Dtype::F64)), ErrorKind::NotFound, "");
  std::vector<ContentHash> one{packed_[0]};
  // A dtype mismatch inside a bulk read is reported as an IntegrityError, as for single reads.
  expect_error(backend_->read_arrays(one, std::vector<Dtype>{Dtype::I32}), ErrorKind::IntegrityError, "");
}

TEST_F(Hdf5ReadTest, RowReads) {
  // out starts with stale bytes; the empty read must leave it empty, so the call replaces the
  // buffer rather than appending.
  std::vector<uint8_t> out{9, 9};
  VELLUMAR_ASSERT_OK(backend_->read_index_into({}, Dtype::F64, 0, out));
  EXPECT_TRUE(out.empty());
  std::vector<ContentHash> hashes{packed_[2], packed_[0], packed_[1]};
  // Row 3 of columns 2, 0 and 1 is written in hash order as three raw doubles (24 bytes): 23, 3,
  // 13.
  VELLUMAR_ASSERT_OK(backend_->read_index_into(hashes, Dtype::F64, 3, out));
  std::vector<double> vals(3);
  ASSERT_EQ(out.size(), 24u);
  std::memcpy(vals.data(), out.data(), 24);
  EXPECT_EQ(vals, (std::vector<double>{23, 3, 13}));
  // The bounds message names the packed dataset, not the array hash.
  expect_error(backend_->read_index_into(hashes, Dtype::F64, 4, out), ErrorKind::InvalidParameter,
               "index 4 out of bounds for dataset sts_f64_s_4_PT1H length 4");

  // Each hash has its own index; for the cube, index 4 selects its whole [4, 3] plane at position
  // 4 of the first axis.
  std::vector<ContentHash> mixed{packed_[7], cube_hash_, packed_[7]};
  std::vector<uint64_t> idx{1, 4, 0};
  VELLUMAR_ASSERT_OK(backend_->read_indices_into(mixed, Dtype::F64, idx, out));
  std::vector<uint8_t> want;
  // The expected bytes are the three parts concatenated in request order.
  for (const auto& part : {ramp(71, {1}).data, slice_axis(cube_, 4, 5)->data, ramp(70, {1}).data}) {
    want.insert(want.end(), part.begin(), part.end());
  }
  EXPECT_EQ(out, want);
  std::vector<uint64_t> short_idx{1, 2};
  std::vector<uint8_t> kept{1, 2, 3};
  // Mismatched hash and index counts fail before anything is written: kept keeps its previous
  // contents.
  expect_error(backend_->read_indices_into(mixed, Dtype::F64, short_idx, kept), ErrorKind::IntegrityError,
               "read_indices_into got 3 hashes and 2 indices");
  EXPECT_EQ(kept, (std::vector<uint8_t>{1, 2, 3}));
  std::vector<uint64_t> past{0, 5, 0};
  // Index 5 on the cube is checked as the one-row slice 5..6 against length 5.
  expect_error(backend_->read_indices_into(mixed, Dtype::F64, past, out), ErrorKind::InvalidParameter,
               "slice 5..6 out of bounds for length 5");
  // The last possible index has no 64-bit end row; the message still names the array's length.
  std::vector<ContentHash> cube{cube_hash_};
  // The end row is printed as UINT64_MAX + 1, so it is formed without wrapping to 0.
  expect_error(backend_->read_index_into(cube, Dtype::F64, UINT64_MAX, out), ErrorKind::InvalidParameter,
               "slice 18446744073709551615..18446744073709551616 out of bounds for length 5");
  // With a wrong dtype the type check is reported ahead of the out-of-range index.
  expect_error(backend_->read_index_into(cube, Dtype::I32, UINT64_MAX, out), ErrorKind::IntegrityError,
               "array " + hash_hex(cube_hash_) + " is stored as f64 but the catalog says i32");
}

TEST_F(Hdf5ReadTest, WindowBlocksMatchTheInMemoryLayout) {
  std::vector<uint8_t> out{1, 2, 3};
  // A NotFound read still clears out, which held {1, 2, 3}.
  expect_error(backend_->read_window_block_into(missing_, Dtype::F64, 0, 0, 1, out), ErrorKind::NotFound, "");
  EXPECT_TRUE(out.empty());
  // On every axis four windows are tried: the whole axis, rows 1..3, the last row, and an empty
  // window at the end; for axis 0 (length 5) that is (0, 5), (1, 2), (4, 1), (5, 0).
  for (size_t axis : {0u, 1u, 2u}) {
    uint64_t len = cube_.shape[axis];
    for (auto [s, k] : std::vector<std::pair<uint64_t, uint64_t>>{{0, len}, {1, 2}, {len - 1, 1}, {len, 0}}) {
      std::vector<uint8_t> want;
      // write_window_block builds the reference bytes from the in-memory array, and the backend
      // read must match them exactly.
      VELLUMAR_ASSERT_OK(write_window_block(cube_, axis, s, k, want));
      VELLUMAR_ASSERT_OK(backend_->read_window_block_into(cube_hash_, Dtype::F64, axis, s, k, out));
      EXPECT_EQ(out, want) << axis << " " << s << " " << k;
    }
  }
  // A packed one-dimensional array takes windows on axis 0: rows 1..3 of column 4 are 41 and 42.
  VELLUMAR_ASSERT_OK(backend_->read_window_block_into(packed_[4], Dtype::F64, 0, 1, 2, out));
  EXPECT_EQ(out, ramp(41, {2}).data);
  // An axis at or beyond the array's rank is an IntegrityError, for the cube and for the packed
  // array alike.
  expect_error(backend_->read_window_block_into(cube_hash_, Dtype::F64, 3, 0, 1, out), ErrorKind::IntegrityError,
               "count axis 3 out of bounds for shape [5, 4, 3]");
  expect_error(backend_->read_window_block_into(packed_[4], Dtype::F64, 1, 0, 1, out), ErrorKind::IntegrityError,
               "count axis 1 out of bounds for shape [4]");
  // Start 3 with count 2 reaches row 5 on an axis of length 4 and is refused as a bad parameter.
  expect_error(backend_->read_window_block_into(cube_hash_, Dtype::F64, 1, 3, 2, out), ErrorKind::InvalidParameter,
               "window block 3..5 out of bounds for axis length 4");
  // A start of UINT64_MAX plus a count of 2 would overflow; it is still refused as a bad
  // parameter, with the message left unchecked.
  expect_error(backend_->read_window_block_into(cube_hash_, Dtype::F64, 1, UINT64_MAX, 2, out),
               ErrorKind::InvalidParameter, "");
}

TEST_F(Hdf5ReadTest, PackedWindowBlocksOfElementArrays) {
  // A three-dimensional array stored with the packed layout; a window of one row at position 1 on
  // each axis must equal the in-memory block.
  TypedArray a = ramp(0, {6, 2, 3});
  ContentHash h = fake_hash(200);
  VELLUMAR_ASSERT_OK(backend_->put_array(h, a, hourly(), ArrayLayout::packed()));
  std::vector<uint8_t> out;
  for (size_t axis : {0u, 1u, 2u}) {
    std::vector<uint8_t> want;
    VELLUMAR_ASSERT_OK(write_window_block(a, axis, 1, 1, want));
    VELLUMAR_ASSERT_OK(backend_->read_window_block_into(h, Dtype::F64, axis, 1, 1, out));
    EXPECT_EQ(out, want) << axis;
  }
}

TEST_F(Hdf5ReadTest, VerifyReportsMissingAndAlteredArrays) {
  TypedArray a = ramp(500, {4});
  ContentHash wrong = array_hash(ramp(501, {4}));  // stored under another array's hash
  VELLUMAR_ASSERT_OK(backend_->put_array(wrong, a, hourly(), ArrayLayout::packed()));
  ContentHash good = array_hash(a);
  VELLUMAR_ASSERT_OK(backend_->put_array(good, a, hourly(), ArrayLayout::packed()));
  // Four references: one sound, one never stored, one filed under another array's hash, and the
  // sound one asked for as I8.
  std::vector<VerifyRef> refs{{good, Dtype::F64}, {missing_, Dtype::F64}, {wrong, Dtype::F64}, {good, Dtype::I8}};
  auto problems = backend_->verify(refs);
  VELLUMAR_ASSERT_OK(problems);
  // The sound reference adds no entry, so three problems remain, in the order of the references.
  ASSERT_EQ(problems->size(), 3u);
  EXPECT_EQ((*problems)[0], "dangling reference: the catalog references array " + hash_hex(missing_) +
                                " but the array file does not hold it");
  EXPECT_EQ((*problems)[1], "hash mismatch: stored=" + hash_hex(wrong) + " computed=" + hash_hex(good));
  // Only the prefix of the read-error message is fixed; rfind from position 0 returning 0 checks
  // that prefix.
  EXPECT_EQ((*problems)[2].rfind("read error for array " + hash_hex(good) + ": ", 0), 0u);
}

TEST(Hdf5DamagedRead, BulkReadsOfDamagedFilesEndInIntegrityErrors) {
  // Packed datasets whose names promise more than they hold: a zero element dimension over a
  // dataset that stores one value per cell, and a length past the stored rows.
  TempDir dir;
  auto path = dir.file("d.h5");
  // The file is created through the backend, which is closed before the file is edited with HDF5
  // directly.
  create_backend(path).reset();
  ContentHash h0 = fake_hash(1), h1 = fake_hash(2);
  {
    // The lock is held for as long as the file is edited directly.
    H5Lock lock;
    test_support::EditedArrayFile file(path.string().c_str());
    // add creates a data dataset together with a companion "_h" dataset of hash rows, writing each
    // hash's hex text as one 64-byte row.
    auto add = [&](const std::string& name, std::vector<uint64_t> shape, std::vector<ContentHash> hashes) {
      auto ds = create_ds(file.get(), "/time_series/single/" + name, Dtype::F64, shape, std::nullopt, Compression::None, 0);
      VELLUMAR_ASSERT_OK(ds);
      std::vector<uint8_t> rows;
      for (const auto& h : hashes) {
        std::string hex = hash_hex(h);
        rows.insert(rows.end(), hex.begin(), hex.end());
      }
      auto hr = create_ds(file.get(), "/time_series/single/" + name + "_h", Dtype::Bool, {hashes.size(), 64},
                          std::nullopt, Compression::None, 0);
      VELLUMAR_ASSERT_OK(hr);
      VELLUMAR_ASSERT_OK(write_sel(hr->get(), Dtype::Bool, rows, {hashes.size(), 64}, {{0, hashes.size()}, {0, 64}}));
    };
    // Two hash rows over a dataset of shape [3, 2, 1]; opening must report the mismatch with the
    // shape [3, 2, 0] that the name and rows describe.
    add("sts_f64_0_3_PT1H", {3, 2, 1}, {h0, h1});
  }
  // Such a file is refused when it is opened, before any read can cut its blocks up.
  expect_error(Hdf5Backend::open(path, true), ErrorKind::IntegrityError,
               "dataset sts_f64_0_3_PT1H has shape [3, 2, 1] but its name and hash rows describe [3, 2, 0]");
  auto other = dir.file("e.h5");
  create_backend(other).reset();
  {
    H5Lock lock;
    test_support::EditedArrayFile file(other.string().c_str());
    // The data dataset holds 3 rows while its name describes 9, and its single hash row is left
    // unwritten.
    VELLUMAR_ASSERT_OK(create_ds(file.get(), "/time_series/single/sts_f64_s_9_PT1H", Dtype::F64, {3, 1}, std::nullopt,
                                 Compression::None, 0));
    VELLUMAR_ASSERT_OK(create_ds(file.get(), "/time_series/single/sts_f64_s_9_PT1H_h", Dtype::Bool, {1, 64}, std::nullopt,
                                 Compression::None, 0));
  }
  expect_error(Hdf5Backend::open(other, true), ErrorKind::IntegrityError,
               "dataset sts_f64_s_9_PT1H has shape [3, 1] but its name and hash rows describe [9, 1]");
}

TEST(Hdf5DamagedRead, DatasetsLargerThanMemoryEndInIntegrityErrors) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the sanitizer's allocator aborts on oversized requests instead of failing them";
#else
  {
    // With overcommit set to "always" an 8 TiB request succeeds and the first touch gets the
    // process killed instead; the failure path cannot be shown there.
    std::ifstream overcommit("/proc/sys/vm/overcommit_memory");
    int mode = 0;
    // Mode 1 is the kernel's "always overcommit" setting; if the file cannot be read, mode stays 0
    // and the test runs.
    if (overcommit >> mode && mode == 1) GTEST_SKIP() << "memory overcommit is unlimited here";
  }
  // A standalone dataset whose extent (2^40 values, never written) no reader can hold.
  TempDir dir;
  auto path = dir.file("huge.h5");
  ContentHash h = fake_hash(7);
  create_backend(path).reset();
  {
    H5Lock lock;
    test_support::EditedArrayFile file(path.string().c_str());
    // 2^40 f64 values (8 TiB) in chunks of 1024, none written: 2^40 / 1024 = 1073741824 chunks are
    // due but 0 exist.
    VELLUMAR_ASSERT_OK(create_ds(file.get(), "/time_series/single/arr_" + hash_hex(h), Dtype::F64, {uint64_t{1} << 40},
                                 std::vector<uint64_t>{1024}, Compression::None, 0));
  }
  auto b = open_backend(path, true);
  ASSERT_TRUE(b);
  // The shape comes from metadata alone, so it is reported even though the data cannot be held.
  EXPECT_EQ(*b->array_shape(h), (std::vector<size_t>{size_t{1} << 40}));
  // A full read of the huge dataset must fail as an IntegrityError rather than crash in
  // allocation.
  expect_error(b->get_array(h, Dtype::F64), ErrorKind::IntegrityError, "");
  // Its chunks were never written: a slice of it is damage too, never a run of fill values.
  expect_error(b->get_slice(h, Dtype::F64, 5, 7), ErrorKind::IntegrityError,
               "dataset arr_" + hash_hex(h) + " holds 0 chunks where its extent covers 1073741824");
#endif
}

}  // namespace
}  // namespace vellumar::storage::hdf5

namespace vellumar::storage::hdf5 {
namespace {

using namespace testing;

// A time axis is read only when the file stores what its extent describes, and returned only
// when its instants hash to the name it is filed under.
TEST(Hdf5DamagedRead, TimeAxesAreCheckedAgainstTheirHash) {
  // h hashes the two instants, and the dataset is filed under the name built from it.
  const std::vector<int64_t> two{1000, 2000};
  const ContentHash h = timestamps_hash_millis(two);
  const std::string name = "/time_series/timestamps/tsv_" + hash_hex(h);
  // Two little-endian int64 values, 5000 and 5001, that differ from the instants h names.
  std::vector<uint8_t> other(16);
  for (int64_t i = 0; i < 2; ++i) vellumar::detail::store_le<int64_t>(other.data() + i * 8, 5000 + i);
  // Each case pairs a dataset extent, an optional chunk shape and the bytes to write with the
  // expected error text.
  const struct {
    const char* what;
    std::vector<uint64_t> shape;
    std::optional<std::vector<uint64_t>> chunk;
    std::vector<uint8_t> bytes;
    std::string text;
  } cases[] = {
      // 134,217,728 instants in a file of a few KiB: chunks that were never written.
      {"extent never written", {uint64_t{1} << 27}, std::vector<uint64_t>{131072}, {},
       "dataset tsv_" + hash_hex(h) + " describes 1073741824 bytes but the file stores 0 for it"},
      {"other instants", {2}, std::nullopt, other,
       "time axis tsv_" + hash_hex(h) + " does not hold the instants its hash names"},
  };
  TempDir dir;
  int i = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto path = dir.file("t" + std::to_string(i++) + ".h5");
    create_backend(path).reset();
    {
      H5Lock lock;
      test_support::EditedArrayFile file(path.string().c_str());
      auto ds = create_ds(file.get(), name, Dtype::I64, c.shape, c.chunk, Compression::None, 0);
      VELLUMAR_ASSERT_OK(ds);
      // The unwritten-extent case has no bytes, so nothing is written and its chunks stay absent.
      if (!c.bytes.empty()) {
        VELLUMAR_ASSERT_OK(write_sel(ds->get(), Dtype::I64, c.bytes, c.shape, {{0, c.shape[0]}}));
      }
    }
    // The file stays under 16 KiB, so the 2^27 × 8 = 1073741824-byte extent of the first case was
    // never stored.
    EXPECT_LT(std::filesystem::file_size(path), 16384u);
    auto b = open_backend(path, true);
    ASSERT_TRUE(b);
    expect_error(b->get_timestamps(h), ErrorKind::IntegrityError, c.text);
  }
  // The axis it names reads back.
  auto path = dir.file("good.h5");
  // Stored through the backend, instants of 1000 and 2000 ms match the values h was computed from
  // and read back unchanged.
  auto b = create_backend(path);
  std::vector<Instant> instants{*Instant::from_millis(1000), *Instant::from_millis(2000)};
  VELLUMAR_ASSERT_OK(b->put_timestamps(h, instants));
  EXPECT_EQ(*b->get_timestamps(h), instants);
}

}  // namespace
}  // namespace vellumar::storage::hdf5
