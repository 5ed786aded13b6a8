// Array writes, block writes, time axes and removals of the HDF5 backend.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <set>
#include <thread>

#include "hdf5_test_util.h"
#include "storage/hdf5/h5.h"
#include "storage/hdf5/h5_io.h"
#include "storage/hdf5/hdf5_backend.h"
#include "storage/memory_backend.h"
#include "storage/write_buffer.h"
#include "support/array_file.h"

namespace vellumar::storage::hdf5 {
namespace {

using namespace testing;

// Returns where the backend keeps `h` and fails the test if locate itself errs. Callers
// dereference the result at once, so they call it only for hashes they know are held.
std::optional<ArrayLocation> where(const Hdf5Backend& b, const ContentHash& h) {
  auto loc = b.locate(h);
  VELLUMAR_EXPECT_OK(loc);
  return loc.ok() ? *loc : std::nullopt;
}

// Path of the first packed dataset for hourly f64 arrays of length 3 with scalar elements. Later
// datasets of that key take the suffixes "__1", "__2" and so on, and each keeps its hash rows in a
// sibling whose name ends in "_h".
std::string base() { return "/time_series/single/sts_f64_s_3_PT1H"; }

// Reads a dataset of a closed file directly.
std::vector<uint8_t> raw_read(const std::filesystem::path& p, const std::string& ds_path, Dtype dtype) {
  // The raw calls run under H5Lock. `file` and `ds` are declared after it, so they are destroyed
  // before the lock is released.
  H5Lock lock;
  H5Id file(test_support::open_array_file(p.string().c_str(), H5F_ACC_RDONLY));
  H5Id ds(H5Dopen2(file.get(), ds_path.c_str(), H5P_DEFAULT));
  // On failure the test is marked failed and an empty vector comes back. The callers' size
  // assertions then stop the test instead of indexing past the end.
  auto bytes = read_all(ds.get(), dtype);
  VELLUMAR_EXPECT_OK(bytes);
  return bytes.ok() ? *bytes : std::vector<uint8_t>{};
}

// n arrays of element shape [512] of f64 (4 KiB per step, so 256 columns per dataset) and
// length 2, under made-up hashes.
std::pair<std::vector<ContentHash>, std::vector<TypedArray>> wide_block(uint32_t n) {
  // Hashes and arrays stay aligned by index: array i is ramp(i, {2, 512}) under fake_hash(i), so
  // any array can be checked back by its number. That is why the key's dataset name reads "512_2".
  std::pair<std::vector<ContentHash>, std::vector<TypedArray>> block;
  for (uint32_t i = 0; i < n; ++i) {
    block.first.push_back(fake_hash(i));
    block.second.push_back(ramp(i, {2, 512}));
  }
  return block;
}

// The first put stores the array and reports true. Later puts report false even with another
// layout or pack group, so the hash alone decides. The stats stay at one packed dataset of 1000
// columns with 999 free, and the array keeps column 0.
TEST(Hdf5Write, PutArrayIsIdempotentWhateverTheLayout) {
  TempDir dir;
  auto b = create_backend(dir.file("w.h5"));
  TypedArray a = ramp(0, {3});
  ContentHash h = array_hash(a);
  EXPECT_TRUE(*b->put_array(h, a, hourly(), ArrayLayout::packed()));
  EXPECT_FALSE(*b->put_array(h, a, hourly(), ArrayLayout::standalone()));
  EXPECT_FALSE(*b->put_array(h, a, PackGroup::regular(Period::months(1)), ArrayLayout::standalone_windowed(0)));
  EXPECT_EQ(b->stats(), (StorageStats{999, 1}));
  EXPECT_EQ(where(*b, h)->column, 0u);
}

TEST(Hdf5Write, PackedArraysFillColumnsThenNewDatasets) {
  TempDir dir;
  auto path = dir.file("p.h5");
  std::vector<ContentHash> hashes;
  {
    auto b = create_backend(path);
    // Of 1001 arrays of one key, the first 1000 fill columns 0 to 999 of base(), and the 1001st
    // opens base() + "__1" at its column 0.
    for (uint32_t i = 0; i < 1001; ++i) {
      hashes.push_back(fake_hash(i));
      VELLUMAR_ASSERT_OK(b->put_array(hashes.back(), ramp(i, {3}), hourly(), ArrayLayout::packed()));
    }
    EXPECT_EQ(where(*b, hashes[999])->dataset, base());
    EXPECT_EQ(where(*b, hashes[999])->column, 999u);
    EXPECT_EQ(where(*b, hashes[1000])->dataset, base() + "__1");
    EXPECT_EQ(where(*b, hashes[1000])->column, 0u);
    // A freed column of the first dataset is reused before later datasets' free columns.
    VELLUMAR_ASSERT_OK(b->remove_array(hashes[7]));
    ContentHash next = fake_hash(5000);
    // Column 7, freed just above, wins over the 999 free columns of "__1".
    VELLUMAR_ASSERT_OK(b->put_array(next, ramp(-1, {3}), hourly(), ArrayLayout::packed()));
    EXPECT_EQ(where(*b, next)->dataset, base());
    EXPECT_EQ(where(*b, next)->column, 7u);
    EXPECT_EQ(*b->get_array(next, Dtype::F64), ramp(-1, {3}));
    // Freeing and reusing a column adds no dataset: the key still has exactly two.
    EXPECT_EQ(b->packed_dataset_count(PackKey{Dtype::F64, {}, 3, hourly()}), 2u);
  }
  // The writing backend closed at the end of the block. A read-only reopen must find arrays in
  // both datasets.
  auto b = open_backend(path, true);
  EXPECT_EQ(*b->get_array(hashes[1000], Dtype::F64), ramp(1000, {3}));
  EXPECT_EQ(*b->get_array(hashes[500], Dtype::F64), ramp(500, {3}));
}

TEST(Hdf5Write, PackListsAreSearchedInByteOrder) {
  TempDir dir;
  auto b = create_backend(dir.file("o.h5"));
  // Eleven datasets of one key, each with one column.
  const PackGroup g = hourly();
  // All eleven single-column datasets exist before any put, so each put must choose among them in
  // the backend's search order.
  for (int k = 0; k < 11; ++k) {
    std::string name = "sts_f64_s_3_PT1H" + (k == 0 ? std::string() : "__" + std::to_string(k));
    auto got = b->create_packed_dataset(name, Dtype::F64, {}, 3, g, 1);
    VELLUMAR_ASSERT_OK(got);
    // create_packed_dataset reports the number of columns it made, here the 1 requested.
    ASSERT_EQ(*got, 1u);
  }
  std::vector<std::string> order;
  for (uint32_t i = 0; i < 11; ++i) {
    VELLUMAR_ASSERT_OK(b->put_array(fake_hash(i), ramp(i, {3}), g, ArrayLayout::packed()));
    // Keeps only the dataset's own name, without the group path, to compare with `want`.
    order.push_back(where(*b, fake_hash(i))->dataset.substr(std::string("/time_series/single/").size()));
  }
  // In byte order "__10" comes between "__1" and "__2", because '0' sorts before '2'. Numeric
  // order would instead put the last put into "__10".
  const std::vector<std::string> want = {"sts_f64_s_3_PT1H",     "sts_f64_s_3_PT1H__1", "sts_f64_s_3_PT1H__10",
                                         "sts_f64_s_3_PT1H__2",  "sts_f64_s_3_PT1H__3", "sts_f64_s_3_PT1H__4",
                                         "sts_f64_s_3_PT1H__5",  "sts_f64_s_3_PT1H__6", "sts_f64_s_3_PT1H__7",
                                         "sts_f64_s_3_PT1H__8",  "sts_f64_s_3_PT1H__9"};
  EXPECT_EQ(order, want);
}

TEST(Hdf5Write, CreatePackedDatasetCapsColumns) {
  TempDir dir;
  auto b = create_backend(dir.file("cap.h5"));
  const PackGroup g = hourly();
  // Each case is an element shape, a requested column count and the count expected back, for
  // series of length 2. The counts keep one row within 1 MiB. For example, 4096 f64 take 32 KiB
  // per step, giving 32 columns; [200, 1000] takes 1.6 MB and still gets 1; a request for 0 gets
  // 1; 300000 scalar columns are cut to 1 MiB / 8 = 131072; with no request, scalars get 1000.
  const std::tuple<std::vector<size_t>, std::optional<uint64_t>, uint64_t> cases[] = {
      {{}, std::nullopt, 1000}, {{4096}, std::nullopt, 32}, {{200, 1000}, std::nullopt, 1},
      {{}, 0, 1},               {{}, 300000, 131072},     {{3}, 5, 5},
      {{0, 2}, 10, 0},  // a zero element dimension cannot be chunked: no packed dataset
  };
  int i = 0;
  for (const auto& [elem, cols, want] : cases) {
    // Each case gets its own dataset name so that no case collides with another.
    auto got = b->create_packed_dataset("sts_f64_x_" + std::to_string(i++) + "_PT1H", Dtype::F64, elem, 2, g, cols);
    VELLUMAR_ASSERT_OK(got);
    EXPECT_EQ(*got, want);
  }
  // The zero-dimension case made nothing, so its key counts no dataset.
  EXPECT_EQ(b->packed_dataset_count(PackKey{Dtype::F64, {0, 2}, 2, g}), 0u);
}

TEST(Hdf5Write, BlocksSkipHeldAndRepeatedHashes) {
  TempDir dir;
  auto b = create_backend(dir.file("b.h5"));
  TypedArray a = ramp(0, {24}), bb = ramp(100, {24}), c = ramp(200, {24});
  ContentHash ha = array_hash(a), hb = array_hash(bb), hc = array_hash(c);
  // Storing hc standalone first means the block below must treat it as already held.
  VELLUMAR_ASSERT_OK(b->put_array(hc, c, hourly(), ArrayLayout::standalone()));
  std::vector<ContentHash> hashes{ha, hb, ha, hc};
  std::vector<TypedArray> arrays{a, bb, a, c};
  // Flags follow the input order: ha and hb are new, the second ha repeats one within the block,
  // and hc was held before.
  auto flags = b->put_packed_block(hashes, arrays, hourly());
  VELLUMAR_ASSERT_OK(flags);
  EXPECT_EQ(*flags, (std::vector<bool>{true, true, false, false}));
  EXPECT_EQ(where(*b, ha)->dataset, "/time_series/single/sts_f64_s_24_PT1H");
  EXPECT_EQ(where(*b, ha)->column, 0u);
  EXPECT_EQ(where(*b, hb)->column, 1u);
  // No column is free because the block's dataset is sized to its two new arrays. The two datasets
  // are that packed one and hc's standalone one.
  EXPECT_EQ(b->stats(), (StorageStats{0, 2}));  // a dataset of exactly two columns
  EXPECT_EQ(*b->get_array(hb, Dtype::F64), bb);
  // A second block goes into a new dataset, never into free columns.
  VELLUMAR_ASSERT_OK(b->remove_array(ha));
  TypedArray d = ramp(300, {24}), e = ramp(400, {24});
  std::vector<ContentHash> more{array_hash(d), array_hash(e)};
  VELLUMAR_ASSERT_OK(b->put_packed_block(more, std::vector<TypedArray>{d, e}, hourly()));
  EXPECT_EQ(where(*b, more[0])->dataset, "/time_series/single/sts_f64_s_24_PT1H__1");
}

TEST(Hdf5Write, BlocksOfUnequalListsAreRefused) {
  TempDir dir;
  auto b = create_backend(dir.file("b.h5"));
  TypedArray a = ramp(0, {24}), c = ramp(100, {24});
  ContentHash ha = array_hash(a), hc = array_hash(c);
  // A length mismatch is refused in either direction before anything is written, so ha stays
  // unknown and no dataset appears.
  expect_error(b->put_packed_block(std::vector<ContentHash>{ha, hc}, std::vector<TypedArray>{a}, hourly()),
               ErrorKind::IntegrityError, "put_block got 2 hashes and 1 arrays");
  expect_error(b->put_packed_block(std::vector<ContentHash>{ha}, std::vector<TypedArray>{a, c}, hourly()),
               ErrorKind::IntegrityError, "put_block got 1 hashes and 2 arrays");
  EXPECT_FALSE(*b->contains(ha));
  EXPECT_EQ(b->stats(), (StorageStats{0, 0}));
}

// A scalar and an empty one-dimensional array share a pack key, so the write buffer keeps them
// in one block; both backends take that block whole.
TEST(Hdf5Write, ScalarsAndEmptyArraysShareABlockInBothBackends) {
  TempDir dir;
  auto file = create_backend(dir.file("b.h5"));
  MemoryBackend memory;
  // Two scalars and an empty one-dimensional array. The first two are asserted below to share a
  // pack key.
  TypedArray scalar = make<double>({1.5}, {}), empty = make<double>({}, {0}), other = make<double>({-2}, {});
  ContentHash hs = array_hash(scalar), he = array_hash(empty), ho = array_hash(other);
  ASSERT_EQ(PackKey::of(scalar, hourly()), PackKey::of(empty, hourly()));
  // Both backends are driven through the StorageBackend interface, each with a fresh buffer. A
  // difference in how they take the shared block shows up as a failed read.
  for (StorageBackend* b : {static_cast<StorageBackend*>(file.get()), static_cast<StorageBackend*>(&memory)}) {
    WriteBuffer buffer;
    VELLUMAR_ASSERT_OK(buffer.append(hs, scalar, hourly()));
    VELLUMAR_ASSERT_OK(buffer.append(he, empty, hourly()));
    VELLUMAR_ASSERT_OK(buffer.append(ho, other, hourly()));
    // Flushes the buffer into b. Afterwards the buffer must be empty, and each array must read
    // back with its own shape.
    auto st = buffer.write_all_except({}, *b);
    VELLUMAR_ASSERT_OK(st);
    EXPECT_TRUE(buffer.empty());
    EXPECT_EQ(*b->get_array(hs, Dtype::F64), scalar);
    EXPECT_EQ(*b->get_array(he, Dtype::F64), empty);
    EXPECT_EQ(*b->get_array(ho, Dtype::F64), other);
  }
  // The same block handed to the backend directly, in the other order.
  auto again = create_backend(dir.file("c.h5"));
  // With the empty array first, both are still stored, and each keeps its shape: [] for the scalar
  // and [0] for the empty one.
  auto flags = again->put_packed_block(std::vector<ContentHash>{he, hs}, std::vector<TypedArray>{empty, scalar}, hourly());
  VELLUMAR_ASSERT_OK(flags);
  EXPECT_EQ(*flags, (std::vector<bool>{true, true}));
  EXPECT_EQ(*again->array_shape(hs), (std::vector<size_t>{}));
  EXPECT_EQ(*again->array_shape(he), (std::vector<size_t>{0}));
}

TEST(Hdf5Write, LargeBlocksSplitAtTheColumnCap) {
  TempDir dir;
  auto b = create_backend(dir.file("big.h5"));
  auto [hashes, arrays] = wide_block(600);
  // At 256 columns per dataset, 600 arrays split into 256, 256 and 88. Every flag is true and no
  // column is left free, so the last dataset holds exactly the 88 remaining arrays.
  auto flags = b->put_packed_block(hashes, arrays, hourly());
  VELLUMAR_ASSERT_OK(flags);
  EXPECT_EQ(std::count(flags->begin(), flags->end(), true), 600);
  EXPECT_EQ(b->stats(), (StorageStats{0, 3}));
  EXPECT_EQ(where(*b, hashes[599])->dataset, "/time_series/single/sts_f64_512_2_PT1H__2");
  // hashes[599] is the 88th array of the third dataset: 599 − 2 × 256 = 87.
  EXPECT_EQ(where(*b, hashes[599])->column, 599u - 512u);
  EXPECT_EQ(*b->get_array(hashes[300], Dtype::F64), arrays[300]);
}

TEST(Hdf5Write, AFailingPassUndoesTheEarlierPasses) {
  TempDir dir;
  auto path = dir.file("undo.h5");
  auto b = create_backend(path);
  {
    // A foreign object already holds the name the second pass will choose.
    H5Lock lock;
    // The file is edited while the backend still holds it open, so the backend does not know about
    // the U8 dataset.
    test_support::EditedArrayFile file(path.string().c_str());
    VELLUMAR_ASSERT_OK(create_ds(file.get(), "/time_series/single/sts_f64_512_2_PT1H__1", Dtype::U8, {1}, std::nullopt,
                                 Compression::None, 0));
  }
  // The first pass fills the 256 columns of the key's first dataset. The second pass, for the
  // other 44, wants the name "__1" and runs into the U8 dataset.
  auto [hashes, arrays] = wide_block(300);
  auto flags = b->put_packed_block(hashes, arrays, hourly());
  ASSERT_FALSE(flags.ok());
  // rfind from position 0 can only match at the start, so this checks that the text begins with
  // "hdf5: ".
  EXPECT_EQ(flags.error().text().rfind("hdf5: ", 0), 0u) << flags.error().text();
  // None of the 300 is held, not even the 256 whose first pass had succeeded.
  for (const ContentHash& h : hashes) EXPECT_FALSE(*b->contains(h));
  // The first pass's dataset stays, with every column free again.
  EXPECT_EQ(b->stats(), (StorageStats{256, 1}));
  // The kept dataset still takes writes: a single packed put succeeds and reads back.
  EXPECT_TRUE(*b->put_array(hashes[0], arrays[0], hourly(), ArrayLayout::packed()));
  EXPECT_EQ(*b->get_array(hashes[0], Dtype::F64), arrays[0]);
}

TEST(Hdf5Write, BackendsOnSeveralThreadsShareTheLibrarySafely) {
  TempDir dir;
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      // Each thread has its own file and backend (kind 1, level 1), so the threads share only the
      // HDF5 library.
      auto b = Hdf5Backend::create(dir.file("t" + std::to_string(t) + ".h5"), 1, 1);
      if (!b.ok()) {
        ++failures;
        return;
      }
      for (uint32_t i = 0; i < 50; ++i) {
        // Values differ per thread (t × 1000 + i), so a read that reached another thread's data
        // would not compare equal.
        TypedArray a = ramp(t * 1000 + i, {48});
        if (!(*b)->put_array(fake_hash(i), a, hourly(), ArrayLayout::packed()).ok()) ++failures;
        auto back = (*b)->get_array(fake_hash(i), Dtype::F64);
        if (!back.ok() || !(*back == a)) ++failures;
      }
      // A failing call on this thread reports its error as a value.
      if ((*b)->get_slice(fake_hash(0), Dtype::F64, 0, 49).ok()) ++failures;
    });
  }
  // `failures` is atomic because every thread adds to it. It is read only after all threads have
  // joined.
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
}

TEST(Hdf5Write, BlocksWithMismatchedArraysWriteNothing) {
  TempDir dir;
  auto path = dir.file("mm.h5");
  auto b = create_backend(path);
  // Each block pairs a 24-step f64 array with one that differs in length, dtype or element shape.
  // Each block must be refused whole with IntegrityError.
  const std::vector<std::vector<TypedArray>> blocks = {
      {ramp(0, {24}), ramp(1, {25})},                           // a longer second array
      {ramp(0, {24}), ramp(1, {12})},                           // a shorter one
      {ramp(0, {24}), make<float>(std::vector<float>(24, 1.f), {24})},  // another dtype
      {ramp(0, {4, 2}), ramp(1, {4, 3})},                       // another element shape
  };
  uint32_t n = 0;
  for (const auto& arrays : blocks) {
    std::vector<ContentHash> hashes;
    // n keeps counting across blocks, so no hash is reused from one block to the next.
    for (size_t i = 0; i < arrays.size(); ++i) hashes.push_back(fake_hash(n++));
    auto flags = b->put_packed_block(hashes, arrays, hourly());
    ASSERT_FALSE(flags.ok());
    VELLUMAR_EXPECT_ERROR_KIND(ErrorKind::IntegrityError, flags);
    for (const ContentHash& h : hashes) EXPECT_FALSE(*b->contains(h));
  }
  EXPECT_EQ(b->stats(), (StorageStats{0, 0}));
  // An array whose bytes do not fit its own shape is refused too.
  TypedArray broken = ramp(0, {24});
  // 24 f64 need 24 × 8 = 192 bytes. Cutting the data to 8 bytes leaves the shape [24], which gives
  // the exact message below.
  broken.data.resize(8);
  std::vector<ContentHash> hs{fake_hash(90), fake_hash(91)};
  expect_error(b->put_packed_block(hs, std::vector<TypedArray>{ramp(0, {24}), broken}, hourly()),
               ErrorKind::IntegrityError, "array holds 8 bytes but its shape [24] describes 192 bytes");
  TypedArray overlong = ramp(0, {24});
  overlong.data.resize(200);
  // Too many bytes (200 where the shape describes 192) is refused too. put_array refuses the short
  // array even for the standalone layout, and the stats show nothing was created along the way.
  EXPECT_FALSE(b->put_packed_block(hs, std::vector<TypedArray>{overlong, overlong}, hourly()).ok());
  EXPECT_FALSE(b->put_array(fake_hash(92), broken, hourly(), ArrayLayout::standalone()).ok());
  EXPECT_EQ(b->stats(), (StorageStats{0, 0}));
}

TEST(Hdf5Write, ArraysAPackedColumnCannotHoldAreStoredStandalone) {
  TempDir dir;
  auto path = dir.file("z.h5");
  // Shape [5, 0] has a zero element dimension, which the packed-dataset cases above show cannot be
  // chunked into columns.
  TypedArray empty_elems = make<double>({}, {5, 0});
  TypedArray scalar = make<double>({42.0}, {});
  ContentHash he = array_hash(empty_elems), hs = array_hash(scalar);
  std::vector<ContentHash> block{fake_hash(1), fake_hash(2)};
  {
    auto b = create_backend(path);
    VELLUMAR_ASSERT_OK(b->put_array(he, empty_elems, hourly(), ArrayLayout::packed()));
    VELLUMAR_ASSERT_OK(b->put_array(hs, scalar, hourly(), ArrayLayout::packed()));
    // Two [3, 0] arrays handed over as a packed block are still stored and reported new.
    auto flags = b->put_packed_block(block, std::vector<TypedArray>{make<double>({}, {3, 0}), make<double>({}, {3, 0})},
                                     hourly());
    VELLUMAR_ASSERT_OK(flags);
    EXPECT_EQ(*flags, (std::vector<bool>{true, true}));
    // An array with no column has a dataset of its own.
    EXPECT_FALSE(where(*b, he)->column.has_value());
    EXPECT_FALSE(where(*b, block[1])->column.has_value());
  }
  // After the writer closes, a read-only reopen reads all three back with their shapes.
  auto b = open_backend(path, true);
  EXPECT_EQ(*b->get_array(he, Dtype::F64), empty_elems);
  EXPECT_EQ(*b->get_array(hs, Dtype::F64), scalar);
  EXPECT_EQ(*b->array_shape(block[0]), (std::vector<size_t>{3, 0}));
}

TEST(Hdf5Write, StandaloneChunking) {
  TempDir dir;
  auto path = dir.file("s.h5");
  ContentHash small = fake_hash(1), big = fake_hash(2), windowed = fake_hash(3), ignored_axis = fake_hash(4);
  {
    // Kind 1 with level 3 is why the chunked dataset must show DEFLATE level 3 in the dump.
    auto b = create_backend(path, 1, 3);
    // 57344 bytes of u8 are stored COMPACT. One byte more, below, switches to CHUNKED with a
    // single chunk of the whole length.
    VELLUMAR_ASSERT_OK(b->put_array(small, make<uint8_t>(std::vector<uint8_t>(57344, 7), {57344}), hourly(),
                                    ArrayLayout::standalone()));
    VELLUMAR_ASSERT_OK(b->put_array(big, make<uint8_t>(std::vector<uint8_t>(57345, 7), {57345}), hourly(),
                                    ArrayLayout::standalone()));
    VELLUMAR_ASSERT_OK(b->put_array(windowed, ramp(0, {50, 168, 20}), hourly(), ArrayLayout::standalone_windowed(0)));
    // A two-dimensional array has no axis 2, so the window axis is ignored and one chunk covers
    // all of [10, 900].
    VELLUMAR_ASSERT_OK(b->put_array(ignored_axis, ramp(0, {10, 900}), hourly(), ArrayLayout::standalone_windowed(2)));
  }
  std::string dump = testing::h5dump("-H -p", path);
  // Cuts the dump from this dataset's header to the next dataset header, or to the end for the
  // last one. Standalone datasets are named "arr_" followed by the hash's hex.
  auto section = [&](const ContentHash& h) {
    size_t at = dump.find("DATASET \"arr_" + hash_hex(h) + "\"");
    EXPECT_NE(at, std::string::npos);
    size_t end = dump.find("DATASET \"", at + 1);
    return at == std::string::npos ? std::string() : dump.substr(at, end - at);
  };
  EXPECT_NE(section(small).find("COMPACT"), std::string::npos);
  std::string b = section(big);
  EXPECT_NE(b.find("CHUNKED ( 57345 )"), std::string::npos) << b;
  EXPECT_NE(b.find("DEFLATE { LEVEL 3 }"), std::string::npos) << b;
  // 168 x 20 f64 = 26,880 bytes per window: 39 windows fit in 1 MiB.
  EXPECT_NE(section(windowed).find("CHUNKED ( 39, 168, 20 )"), std::string::npos) << section(windowed);
  EXPECT_NE(section(ignored_axis).find("CHUNKED ( 10, 900 )"), std::string::npos);
}

TEST(Hdf5Write, TimeAxes) {
  TempDir dir;
  auto path = dir.file("t.h5");
  auto axis = [](size_t n) {
    std::vector<Instant> v;
    // Hourly instants shifted by −5 ms, so the first is negative. Every call with the same n
    // builds the same list, so reads after reopening can be compared with axis(n).
    for (size_t i = 0; i < n; ++i) v.push_back(*Instant::from_millis(static_cast<int64_t>(i) * 3600000 - 5));
    return v;
  };
  // 0 gives an empty axis, 7168 and 7169 sit on either side of the compact limit, and 200000 is
  // long enough to be split into chunks.
  const std::vector<size_t> sizes{0, 3, 7168, 7169, 200000};
  std::vector<ContentHash> hashes;
  {
    auto b = create_backend(path, 1, 3);
    for (size_t n : sizes) {
      auto v = axis(n);
      hashes.push_back(timestamps_hash(v));
      // A second put of the same hash reports false, as for arrays.
      EXPECT_TRUE(*b->put_timestamps(hashes.back(), v));
      EXPECT_FALSE(*b->put_timestamps(hashes.back(), v));
    }
    EXPECT_FALSE(*b->contains(hashes[1]));  // a time axis is no array
  }
  std::string dump = testing::h5dump("-H -p", path);
  auto section = [&](const ContentHash& h) {
    size_t at = dump.find("DATASET \"tsv_" + hash_hex(h) + "\"");
    // This lambda lacks the found-check of the array one, so a missing section shows up as a
    // failed find below.
    size_t end = dump.find("DATASET \"", at + 1);
    return at == std::string::npos ? std::string() : dump.substr(at, end - at);
  };
  EXPECT_NE(section(hashes[2]).find("COMPACT"), std::string::npos);
  EXPECT_NE(section(hashes[3]).find("CHUNKED ( 7169 )"), std::string::npos);
  // 200000 instants are split into chunks of 131072, while 7169 above stay in one chunk of their
  // whole length.
  EXPECT_NE(section(hashes[4]).find("CHUNKED ( 131072 )"), std::string::npos);
  // The empty axis is a dataset with a zero-length dataspace, and it still reads back below as an
  // empty list.
  EXPECT_NE(section(hashes[0]).find("SIMPLE { ( 0 ) / ( 0 ) }"), std::string::npos);

  auto b = open_backend(path, false);
  for (size_t i = 0; i < sizes.size(); ++i) {
    auto got = b->get_timestamps(hashes[i]);
    VELLUMAR_ASSERT_OK(got);
    EXPECT_EQ(*got, axis(sizes[i]));
  }
  auto listed = *b->timestamp_hashes();
  // The order of the listed hashes is not fixed, so both sides are sorted before comparing.
  std::sort(listed.begin(), listed.end());
  auto want = hashes;
  std::sort(want.begin(), want.end());
  EXPECT_EQ(listed, want);
  VELLUMAR_ASSERT_OK(b->remove_timestamps(hashes[1]));
  VELLUMAR_ASSERT_OK(b->remove_timestamps(hashes[1]));  // no longer held: no error
  // Once removed, the axis is NotFound.
  VELLUMAR_EXPECT_ERROR_KIND(ErrorKind::NotFound, b->get_timestamps(hashes[1]));
}

TEST(Hdf5Write, TimeAxesStayListedUntilTheirDatasetIsGone) {
  TempDir dir;
  auto path = dir.file("tr.h5");
  std::vector<Instant> v{*Instant::from_millis(1)};
  ContentHash h = timestamps_hash(v);
  auto b = create_backend(path);
  VELLUMAR_ASSERT_OK(b->put_timestamps(h, v));
  {
    // Someone else deleted the dataset: the unlink fails, and the axis is not forgotten
    // silently; it is reported.
    H5Lock lock;
    test_support::EditedArrayFile file(path.string().c_str());
    // The result is not checked. The backend's failing unlink below shows that the dataset is
    // gone.
    H5Ldelete(file.get(), ("/time_series/timestamps/tsv_" + hash_hex(h)).c_str(), H5P_DEFAULT);
  }
  Status st = b->remove_timestamps(h);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().text().rfind("hdf5: ", 0), 0u);
  EXPECT_EQ(*b->timestamp_hashes(), std::vector<ContentHash>{h});
}

TEST(Hdf5Write, RemovalZeroesPackedColumnsAndDeletesStandaloneDatasets) {
  TempDir dir;
  auto path = dir.file("r.h5");
  std::vector<ContentHash> hashes{fake_hash(0), fake_hash(1), fake_hash(2)};
  ContentHash alone = fake_hash(9);
  {
    auto b = create_backend(path);
    // The three packed arrays take columns 0, 1 and 2 of a 1000-column dataset. `alone` gets a
    // dataset of its own.
    for (uint32_t i = 0; i < 3; ++i) VELLUMAR_ASSERT_OK(b->put_array(hashes[i], ramp(i + 1, {3}), hourly(), ArrayLayout::packed()));
    VELLUMAR_ASSERT_OK(b->put_array(alone, ramp(7, {3}), hourly(), ArrayLayout::standalone()));
    VELLUMAR_ASSERT_OK(b->get_array(alone, Dtype::F64));  // caches its handle
    VELLUMAR_ASSERT_OK(b->remove_array(hashes[1]));
    VELLUMAR_ASSERT_OK(b->remove_array(alone));
    // Removing a hash that is no longer held is no error.
    VELLUMAR_ASSERT_OK(b->remove_array(alone));
    VELLUMAR_EXPECT_ERROR_KIND(ErrorKind::NotFound, b->get_array(alone, Dtype::F64));
    // 1000 − 3 + 1 = 998 free columns, and only the packed dataset is left now that alone's
    // dataset is deleted.
    EXPECT_EQ(b->stats(), (StorageStats{998, 1}));
    // The standalone name can be written again.
    ASSERT_TRUE(*b->put_array(alone, ramp(7, {3}), hourly(), ArrayLayout::standalone()));
    VELLUMAR_ASSERT_OK(b->remove_array(alone));
  }
  // One 64-byte hash row per column holds the hex of the held hash, or zeros when the column is
  // free: 1000 × 64 bytes in all.
  auto rows = raw_read(path, base() + "_h", Dtype::U8);
  ASSERT_EQ(rows.size(), 1000u * 64u);
  EXPECT_TRUE(std::all_of(rows.begin() + 64, rows.begin() + 128, [](uint8_t c) { return c == 0; }));
  EXPECT_EQ(std::string(rows.begin(), rows.begin() + 64), hash_hex(hashes[0]));
  // Values are laid out step by step: step t of column c starts at byte (t × 1000 + c) × 8. Column
  // 1 is therefore checked at each of its three steps.
  auto data = raw_read(path, base(), Dtype::F64);
  for (size_t t = 0; t < 3; ++t) {
    EXPECT_EQ(std::vector<uint8_t>(data.begin() + (t * 1000 + 1) * 8, data.begin() + (t * 1000 + 2) * 8),
              std::vector<uint8_t>(8, 0));
  }
  // "-H" prints headers only. No "arr_" name means both of alone's datasets are gone from the
  // file.
  std::string dump = testing::h5dump("-H", path);
  EXPECT_EQ(dump.find("arr_"), std::string::npos);
  auto b = open_backend(path, true);
  // A reopened backend derives the same counts and membership from the file alone.
  EXPECT_EQ(b->stats(), (StorageStats{998, 1}));
  EXPECT_FALSE(*b->contains(hashes[1]));
  EXPECT_EQ(*b->get_array(hashes[2], Dtype::F64), ramp(3, {3}));
}

}  // namespace
}  // namespace vellumar::storage::hdf5

namespace vellumar::storage::hdf5 {
namespace {

using namespace testing;

// Once a removal has freed the column's hash row in the file, the index lets the array go
// too, even when zeroing the column then fails: the failure is reported, and the array can be
// put again instead of being answered "already held" with nothing behind it.
TEST(Hdf5Write, ARemovalWhoseZeroingFailsStillFreesTheColumn) {
  TempDir dir;
  auto path = dir.file("z.h5");
  const TypedArray a = ramp(1, {3}), other = ramp(10, {3});
  const ContentHash h = array_hash(a), ho = array_hash(other);
  {
    auto b = create_backend(path);
    VELLUMAR_ASSERT_OK(b->put_array(h, a, hourly(), ArrayLayout::packed()));
    VELLUMAR_ASSERT_OK(b->put_array(ho, other, hourly(), ArrayLayout::packed()));
  }
  // The file was written and closed; this backend reopens it and stays open while the file is
  // edited below.
  auto b = open_backend(path);
  {
    // Behind the backend's back, the packed dataset becomes one its column write cannot fit.
    H5Lock lock;
    test_support::EditedArrayFile file(path.string().c_str());
    ASSERT_GE(H5Ldelete(file.get(), base().c_str(), H5P_DEFAULT), 0);
    // The new dataset has a single f64 element, so zeroing column 0 over three steps cannot fit.
    VELLUMAR_ASSERT_OK(create_ds(file.get(), base(), Dtype::F64, {1}, std::nullopt, Compression::None, 0));
  }
  auto st = b->remove_array(h);
  ASSERT_FALSE(st.ok());
  VELLUMAR_EXPECT_ERROR_KIND(ErrorKind::IntegrityError, st);
  EXPECT_FALSE(*b->contains(h));
  EXPECT_TRUE(*b->contains(ho));
  // 1000 − 2 + 1 = 999: the freed column counts as free even though its values were not zeroed.
  EXPECT_EQ(b->stats(), (StorageStats{999, 1}));
  // Closes the backend before the file is read directly.
  b.reset();
  auto rows = raw_read(path, base() + "_h", Dtype::U8);
  ASSERT_EQ(rows.size(), 1000u * 64u);
  // Row 0, which held h, is zero in the file; row 1 still holds ho's hex.
  EXPECT_TRUE(std::all_of(rows.begin(), rows.begin() + 64, [](uint8_t c) { return c == 0; }));
  EXPECT_EQ(std::string(rows.begin() + 64, rows.begin() + 128), hash_hex(ho));
}

}  // namespace
}  // namespace vellumar::storage::hdf5

namespace vellumar::storage::hdf5 {
namespace {

using namespace testing;

// A file holding arrays in several places: six columns of one small packed dataset, three of
// another, 70 wide arrays over two packed datasets whose rows span several zeroing passes, and
// two standalone arrays. Arrays are numbered in that order.
struct Layout {
  // Three lists aligned by array number. `places` records where each array sits once the whole
  // layout is written.
  std::vector<ContentHash> hashes;
  std::vector<TypedArray> arrays;
  std::vector<std::optional<ArrayLocation>> places;

  void add(std::vector<TypedArray> block, Hdf5Backend& b) {
    std::vector<ContentHash> hs;
    // Each array's hash is fake_hash of its number, so hashes stay unique across calls and match
    // the indices kSmall to kLone.
    for (size_t i = 0; i < block.size(); ++i) hs.push_back(fake_hash(static_cast<uint32_t>(hashes.size() + i)));
    VELLUMAR_ASSERT_OK(b.put_packed_block(hs, block, hourly()));
    hashes.insert(hashes.end(), hs.begin(), hs.end());
    arrays.insert(arrays.end(), block.begin(), block.end());
  }

  void fill(Hdf5Backend& b) {
    std::vector<TypedArray> small, other, wide;
    // Every ramp starts at a non-zero value, so a zeroed column cannot be mistaken for a kept one.
    for (int i = 0; i < 6; ++i) small.push_back(ramp(10 * i + 1, {3}));
    for (int i = 0; i < 3; ++i) other.push_back(ramp(100 * i + 1, {4}));
    // 16 KiB per step: 64 columns per dataset, 1 MiB per row.
    for (int i = 0; i < 70; ++i) wide.push_back(ramp(1000 * i + 1, {12, 2048}));
    add(small, b);
    add(other, b);
    // At 64 columns per dataset, the 70 wide arrays split into 64 and 6. Wide arrays 0 to 63 go in
    // the first dataset and 64 to 69 in the second.
    add(wide, b);
    for (int i = 0; i < 2; ++i) {
      TypedArray a = ramp(7000 + i, {5});
      ContentHash h = fake_hash(static_cast<uint32_t>(hashes.size()));
      VELLUMAR_ASSERT_OK(b.put_array(h, a, hourly(), ArrayLayout::standalone()));
      hashes.push_back(h);
      arrays.push_back(a);
    }
    // Located only after every write, so each recorded place is final.
    for (const ContentHash& h : hashes) places.push_back(*b.locate(h));
  }
};

// Start index of each group: 6 small (0–5), 3 other (6–8), 70 wide (9–78) and 2 standalone
// (79–80). kAll is the total and also stands for a hash not held.
constexpr size_t kSmall = 0, kOther = 6, kWide = 9, kLone = 79, kAll = 81;

// Expects the arrays `removed` gone (their hash rows and packed columns zero in the file) and
// every other array of the layout intact, through `b` and again through a reopened backend.
void expect_removed(const std::filesystem::path& path, std::unique_ptr<Hdf5Backend> b, const Layout& layout,
                    const std::set<size_t>& removed) {
  // Round 0 checks the backend that did the removal; round 1 checks a reopened one. b is dropped
  // after each round, so the file is closed before the raw reads below.
  for (int round = 0; round < 2; ++round) {
    for (size_t i = 0; i < kAll; ++i) {
      ASSERT_EQ(*b->contains(layout.hashes[i]), removed.count(i) == 0) << "array " << i << " round " << round;
      if (removed.count(i) == 0) {
        EXPECT_EQ(*b->get_array(layout.hashes[i], Dtype::F64), layout.arrays[i]) << i;
      }
    }
    b = nullptr;
    if (round == 0) b = open_backend(path);
  }
  for (size_t i : removed) {
    const ArrayLocation& at = *layout.places[i];
    // Standalone arrays have no column. That they are gone is shown by contains above.
    if (!at.column) continue;
    auto rows = raw_read(path, at.dataset + "_h", Dtype::U8);
    // m is the dataset's column count, at 64 hash bytes per column.
    const size_t m = rows.size() / 64;
    EXPECT_TRUE(std::all_of(rows.begin() + *at.column * 64, rows.begin() + *at.column * 64 + 64,
                            [](uint8_t c) { return c == 0; }))
        << i;
    auto data = raw_read(path, at.dataset, Dtype::F64);
    // step is one column's bytes per time step. For a small array that is 24 bytes / 3 steps = 8;
    // for a wide one it is 12 × 2048 × 8 / 12 = 16384.
    const size_t step = layout.arrays[i].data.size() / layout.arrays[i].shape[0];
    for (size_t t = 0; t < layout.arrays[i].shape[0]; ++t) {
      // Step t of column c starts at (t × m + c) × step. For example, small column 2 at step 1
      // starts at (6 + 2) × 8 = 64.
      const auto from = data.begin() + static_cast<ptrdiff_t>((t * m + *at.column) * step);
      EXPECT_TRUE(std::all_of(from, from + static_cast<ptrdiff_t>(step), [](uint8_t c) { return c == 0; }))
          << "array " << i << " step " << t;
    }
  }
}

TEST(Hdf5Write, RemoveArraysFreesColumnsAndDatasetsInOneCall) {
  struct Case {
    const char* name;
    std::vector<size_t> remove;  // kAll stands for a hash that is not held
  };
  const std::vector<Case> cases = {
      {"nothing", {}},
      {"one column", {kSmall + 4}},
      {"several columns of one dataset, with a run", {kSmall + 0, kSmall + 2, kSmall + 3}},
      {"columns across datasets", {kSmall + 1, kOther + 0, kWide + 0, kWide + 5, kWide + 63, kWide + 64}},
      {"every column of a dataset", {kOther + 2, kOther + 1, kOther + 0}},
      {"standalone arrays", {kLone + 0, kLone + 1}},
      {"unknown and repeated hashes", {kAll, kSmall + 5, kSmall + 5, kLone + 1, kAll}},
  };
  // Every case runs once per kind, with kind 1 labelled deflated. Each run uses a fresh file at
  // level 4.
  for (uint8_t kind : {uint8_t{2}, uint8_t{1}}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (kind == 2 ? "" : ", deflated"));
      TempDir dir;
      auto path = dir.file("batch.h5");
      auto b = create_backend(path, kind, 4);
      Layout layout;
      layout.fill(*b);
      std::vector<ContentHash> hashes;
      std::set<size_t> removed;
      for (size_t i : c.remove) {
        // 999999 lies outside the layout's numbers 0 to 80, so that hash is never held. A repeated
        // index enters `removed` only once.
        hashes.push_back(i == kAll ? fake_hash(999999) : layout.hashes[i]);
        if (i != kAll) removed.insert(i);
      }
      const StorageStats before = b->stats();
      VELLUMAR_ASSERT_OK(b->remove_arrays(hashes));
      // Arrays before kLone are packed, and each removal frees one column. Each standalone removal
      // takes one dataset away. A packed dataset with every column freed still counts, as the
      // "every column of a dataset" case shows.
      const uint64_t packed = std::count_if(removed.begin(), removed.end(), [](size_t i) { return i < kLone; });
      EXPECT_EQ(b->stats(), (StorageStats{before.free_packed_columns + packed, before.array_datasets - (removed.size() - packed)}));
      expect_removed(path, std::move(b), layout, removed);
    }
  }
}

// A dataset whose zeroing fails and a standalone array whose dataset cannot be unlinked stop
// neither each other nor the rest: the first failure is reported, the arrays whose hash rows
// were freed are gone, the one whose dataset could not be unlinked stays held.
TEST(Hdf5Write, RemoveArraysGoesOnPastAFailureAndKeepsIndexAndFileInStep) {
  TempDir dir;
  auto path = dir.file("fail.h5");
  Layout layout;
  {
    auto b = create_backend(path);
    layout.fill(*b);
  }
  auto b = open_backend(path);
  // `other` is the dataset of the three length-4 arrays.
  const std::string other = layout.places[kOther]->dataset;
  {
    H5Lock lock;
    test_support::EditedArrayFile file(path.string().c_str());
    ASSERT_GE(H5Ldelete(file.get(), other.c_str(), H5P_DEFAULT), 0);
    // A one-element f64 dataset under that name makes zeroing its columns fail. Deleting kLone +
    // 1's dataset makes its unlink fail.
    VELLUMAR_ASSERT_OK(create_ds(file.get(), other, Dtype::F64, {1}, std::nullopt, Compression::None, 0));
    ASSERT_GE(H5Ldelete(file.get(), layout.places[kLone + 1]->dataset.c_str(), H5P_DEFAULT), 0);
  }
  // Healthy small, wide and standalone removals sit before and after the failing ones, so the call
  // must keep going past each failure.
  const std::vector<ContentHash> hashes{layout.hashes[kSmall + 0], layout.hashes[kOther + 0], layout.hashes[kOther + 1],
                                        layout.hashes[kLone + 1],  layout.hashes[kLone + 0],  layout.hashes[kWide + 3],
                                        layout.hashes[kSmall + 1]};
  Status st = b->remove_arrays(hashes);
  ASSERT_FALSE(st.ok());
  VELLUMAR_EXPECT_ERROR_KIND(ErrorKind::IntegrityError, st);
  for (size_t i : {kSmall + 0, kSmall + 1, kOther + 0, kOther + 1, kLone + 0, kWide + 3}) {
    EXPECT_FALSE(*b->contains(layout.hashes[i])) << i;
  }
  EXPECT_TRUE(*b->contains(layout.hashes[kLone + 1]));
  EXPECT_TRUE(*b->contains(layout.hashes[kOther + 2]));
  EXPECT_EQ(*b->get_array(layout.hashes[kSmall + 2], Dtype::F64), layout.arrays[kSmall + 2]);
  EXPECT_EQ(*b->get_array(layout.hashes[kWide + 4], Dtype::F64), layout.arrays[kWide + 4]);
  b.reset();
  // In the file: the freed hash rows are zero, the kept one is not.
  auto rows = raw_read(path, other + "_h", Dtype::U8);
  // Three columns of 64 bytes: columns 0 and 1 (kOther + 0 and + 1) were freed, and column 2 is
  // kept.
  ASSERT_EQ(rows.size(), 3u * 64u);
  EXPECT_TRUE(std::all_of(rows.begin(), rows.begin() + 128, [](uint8_t c) { return c == 0; }));
  EXPECT_EQ(std::string(rows.begin() + 128, rows.end()), hash_hex(layout.hashes[kOther + 2]));
  auto small = raw_read(path, layout.places[kSmall]->dataset, Dtype::F64);
  // 3 steps × 6 columns × 8 bytes. In each 48-byte step, columns 0 and 1 (16 bytes) must be zero
  // and column 2 must not.
  ASSERT_EQ(small.size(), 3u * 6u * 8u);
  for (size_t t = 0; t < 3; ++t) {
    EXPECT_TRUE(std::all_of(small.begin() + t * 48, small.begin() + t * 48 + 16, [](uint8_t c) { return c == 0; }));
    EXPECT_FALSE(std::all_of(small.begin() + t * 48 + 16, small.begin() + t * 48 + 24, [](uint8_t c) { return c == 0; }));
  }
}

}  // namespace
}  // namespace vellumar::storage::hdf5
