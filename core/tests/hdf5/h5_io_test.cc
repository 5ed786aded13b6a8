// Dataset creation, block writes and block reads, checked through the library and from the
// outside with h5dump.
#include "storage/hdf5/h5_io.h"

#include <gtest/gtest.h>

#include <cstring>

#include "hdf5_test_util.h"
#include "storage/hdf5/h5.h"

namespace vellumar::storage::hdf5 {
namespace {

using testing::TempDir;

// Each test gets its own file in a temporary directory, and every direct call into the library
// below is made while holding an H5Lock.
class H5IoTest : public ::testing::Test {
 protected:
  void SetUp() override {
    H5Lock lock;
    path_ = dir_.file("io.h5").string();
    // H5F_ACC_EXCL makes creation fail if the file already exists. The ASSERT then stops the test
    // before it can use an invalid handle.
    file_.reset(H5Fcreate(path_.c_str(), H5F_ACC_EXCL, H5P_DEFAULT, H5P_DEFAULT));
    ASSERT_TRUE(file_.valid());
  }
  void TearDown() override {
    H5Lock lock;
    // The handle is released under the lock. A test may already have reset it before running
    // h5dump.
    file_.reset();
  }
  // Reads the layout from the dataset's creation property list, so the checks see what the library
  // stored rather than what was requested.
  H5D_layout_t layout(hid_t ds) {
    H5Lock lock;
    H5Id dcpl(H5Dget_create_plist(ds));
    return H5Pget_layout(dcpl.get());
  }
  // Counts the filters in the creation pipeline: shuffle plus deflate counts 2, deflate alone 1,
  // and no compression 0.
  int filters(hid_t ds) {
    H5Lock lock;
    H5Id dcpl(H5Dget_create_plist(ds));
    return H5Pget_nfilters(dcpl.get());
  }
  // Copies each double's native bytes, 8 per value, so an image of 6 values is 48 bytes.
  std::vector<uint8_t> f64_bytes(std::vector<double> v) {
    std::vector<uint8_t> out(v.size() * 8);
    std::memcpy(out.data(), v.data(), out.size());
    return out;
  }

  TempDir dir_;
  std::string path_;
  // file_ is declared after dir_, so it is destroyed before the directory.
  H5Id file_;
};

TEST_F(H5IoTest, LayoutFollowsSizeAndChunkShape) {
  // 7168 eight-byte elements are 57344 bytes and stay compact, while 7169 (57352 bytes) become
  // contiguous. The requested compression disappears in both, since filters need a chunked layout.
  auto compact = create_ds(file_.get(), "compact", Dtype::I64, {7168}, std::nullopt, Compression::DeflateShuffle, 3);
  auto contiguous = create_ds(file_.get(), "contiguous", Dtype::I64, {7169}, std::nullopt, Compression::DeflateShuffle, 3);
  // An extent of 0 still comes out chunked, with no filters.
  auto empty = create_ds(file_.get(), "empty", Dtype::F64, {0, 4}, std::nullopt, Compression::DeflateShuffle, 3);
  auto chunked = create_ds(file_.get(), "chunked", Dtype::F64, {10, 4}, std::vector<uint64_t>{5, 4}, Compression::DeflateShuffle, 7);
  auto plain = create_ds(file_.get(), "plain", Dtype::F64, {10, 4}, std::vector<uint64_t>{5, 4}, Compression::None, 0);
  auto deflate = create_ds(file_.get(), "deflate", Dtype::F64, {10, 4}, std::vector<uint64_t>{5, 4}, Compression::DeflateNoShuffle, 1);
  // The name has slashes, so the intermediate groups a and b must be created for the dataset.
  auto nested = create_ds(file_.get(), "a/b/nested", Dtype::U8, {3}, std::nullopt, Compression::None, 0);
  for (auto* r : {&compact, &contiguous, &empty, &chunked, &plain, &deflate, &nested}) {
    ASSERT_TRUE(r->ok()) << r->error().message();
  }
  EXPECT_EQ(layout(compact->get()), H5D_COMPACT);
  EXPECT_EQ(filters(compact->get()), 0);
  EXPECT_EQ(layout(contiguous->get()), H5D_CONTIGUOUS);
  EXPECT_EQ(filters(contiguous->get()), 0);
  EXPECT_EQ(layout(empty->get()), H5D_CHUNKED);
  EXPECT_EQ(filters(empty->get()), 0);
  EXPECT_EQ(filters(plain->get()), 0);
  EXPECT_EQ(filters(deflate->get()), 1);
  EXPECT_EQ(filters(chunked->get()), 2);
  // An empty block write to a dataset without elements succeeds and writes nothing.
  VELLUMAR_EXPECT_OK(write_sel(empty->get(), Dtype::F64, {}, {0, 4}, {{0, 0}, {0, 4}}));

  // The same facts from an independent reader, once the file is closed.
  {
    H5Lock lock;
    // Every dataset and the file are closed before h5dump runs, so the outside reader sees a
    // finished file.
    for (auto* r : {&compact, &contiguous, &empty, &chunked, &plain, &deflate, &nested}) (*r)->reset();
    file_.reset();
  }
  // -H prints headers only, and -p adds the storage layout and filters of each dataset.
  std::string dump = testing::h5dump("-H -p", path_);
  EXPECT_NE(dump.find("DATASET \"chunked\""), std::string::npos) << dump;
  // Takes the text from a dataset's header up to the next DATASET header, or to the end. A missing
  // dataset gives an empty string, so the finds on it return npos and the checks fail.
  auto section = [&](const std::string& name) {
    size_t at = dump.find("DATASET \"" + name + "\"");
    if (at == std::string::npos) return std::string();
    size_t end = dump.find("DATASET \"", at + 1);
    return dump.substr(at, end == std::string::npos ? std::string::npos : end - at);
  };
  std::string chunked_text = section("chunked");
  EXPECT_NE(chunked_text.find("CHUNKED ( 5, 4 )"), std::string::npos) << chunked_text;
  EXPECT_NE(chunked_text.find("SHUFFLE"), std::string::npos) << chunked_text;
  EXPECT_NE(chunked_text.find("COMPRESSION DEFLATE { LEVEL 7 }"), std::string::npos) << chunked_text;
  // Shuffle must come before deflate in the pipeline, so it is listed first.
  EXPECT_LT(chunked_text.find("SHUFFLE"), chunked_text.find("DEFLATE"));
  EXPECT_NE(section("compact").find("COMPACT"), std::string::npos);
  EXPECT_NE(section("contiguous").find("CONTIGUOUS"), std::string::npos);
  EXPECT_NE(section("plain").find("NONE"), std::string::npos);
  EXPECT_NE(section("nested").find("H5T_STD_U8LE"), std::string::npos);
}

TEST_F(H5IoTest, ChunkShapesThatBreakTheRulesAreHdf5Errors) {
  const std::pair<std::vector<uint64_t>, std::vector<uint64_t>> cases[] = {
      {{10, 4}, {5}},      // too few entries
      {{10, 4}, {0, 4}},   // zero entry
      {{10, 4}, {11, 4}},  // larger than a non-zero extent
  };
  // The counter gives each attempt its own name, so a failure cannot come from a duplicate name.
  int i = 0;
  for (const auto& [shape, chunk] : cases) {
    auto r = create_ds(file_.get(), "bad" + std::to_string(i++), Dtype::F64, shape, chunk, Compression::None, 0);
    ASSERT_FALSE(r.ok());
    VELLUMAR_EXPECT_ERROR_KIND(ErrorKind::IntegrityError, r);
    EXPECT_EQ(r.error().text().rfind("hdf5: ", 0), 0u) << r.error().text();
  }
  // A chunk entry may exceed an extent of 0.
  VELLUMAR_EXPECT_OK(create_ds(file_.get(), "zero", Dtype::F64, {0, 4}, std::vector<uint64_t>{3, 4}, Compression::None, 0));
  // A name that exists already is the library's own failure, with its description.
  auto dup = create_ds(file_.get(), "zero", Dtype::F64, {1}, std::nullopt, Compression::None, 0);
  ASSERT_FALSE(dup.ok());
  EXPECT_EQ(dup.error().text().rfind("hdf5: ", 0), 0u);
  // Beyond the prefix, the text carries the library's own description.
  EXPECT_GT(dup.error().text().size(), std::string("hdf5: ").size());
}

TEST_F(H5IoTest, BlockWritesChangeOnlyTheirBlockAndReadBackByteForByte) {
  // One chunk covers the whole 3x4x2 dataset, so the partial writes below rewrite that single
  // compressed chunk.
  auto ds = create_ds(file_.get(), "packed", Dtype::F64, {3, 4, 2}, std::vector<uint64_t>{3, 4, 2}, Compression::DeflateShuffle, 3);
  VELLUMAR_ASSERT_OK(ds);
  // 3*4*2 elements of 8 bytes make 192 zero bytes.
  std::vector<uint8_t> zeros(3 * 4 * 2 * 8, 0);
  VELLUMAR_ASSERT_OK(write_sel(ds->get(), Dtype::F64, zeros, {3, 4, 2}, {{0, 3}, {0, 4}, {0, 2}}));
  // The block {3,1,2} holds 6 values, 48 bytes. Byte 40 is the first byte of the sixth value, the
  // NaN.
  std::vector<uint8_t> col = f64_bytes({1, 2, 3, 4, 5, std::numeric_limits<double>::quiet_NaN()});
  col[40] = 0x5a;  // a NaN payload bit that must survive
  // Only column c=1 is written. The loop below checks that the other columns are still zero.
  VELLUMAR_ASSERT_OK(write_sel(ds->get(), Dtype::F64, col, {3, 1, 2}, {{0, 3}, {1, 2}, {0, 2}}));
  auto back = read_sel(ds->get(), Dtype::F64, {{0, 3}, {1, 2}, {0, 2}});
  VELLUMAR_ASSERT_OK(back);
  EXPECT_EQ(*back, col);
  auto all = read_all(ds->get(), Dtype::F64);
  auto whole = read_sel(ds->get(), Dtype::F64, {{0, 3}, {0, 4}, {0, 2}});
  ASSERT_TRUE(all.ok() && whole.ok());
  EXPECT_EQ(*all, *whole);
  for (size_t t = 0; t < 3; ++t) {
    for (size_t c = 0; c < 4; ++c) {
      for (size_t e = 0; e < 2; ++e) {
        // Row-major offset: for t=2, c=1, e=1 it is ((2*4+1)*2+1)*8 = 152, which matches col
        // offset (2*2+1)*8 = 40, the altered NaN.
        size_t at = ((t * 4 + c) * 2 + e) * 8;
        std::vector<uint8_t> v(all->begin() + at, all->begin() + at + 8);
        if (c == 1) {
          EXPECT_EQ(v, std::vector<uint8_t>(col.begin() + (t * 2 + e) * 8, col.begin() + (t * 2 + e) * 8 + 8));
        } else {
          EXPECT_EQ(v, std::vector<uint8_t>(8, 0)) << t << " " << c << " " << e;
        }
      }
    }
  }
  // Empty and reversed ranges read nothing.
  EXPECT_TRUE(read_sel(ds->get(), Dtype::F64, {{2, 2}, {0, 4}, {0, 2}})->empty());
  // A reversed range, end before start, also reads as empty rather than failing.
  EXPECT_TRUE(read_sel(ds->get(), Dtype::F64, {{2, 1}, {0, 4}, {0, 2}})->empty());
}

TEST_F(H5IoTest, UnalignedImagesAndBytesPassUnchanged) {
  auto ds = create_ds(file_.get(), "f", Dtype::F64, {2}, std::nullopt, Compression::None, 0);
  auto b = create_ds(file_.get(), "b", Dtype::Bool, {3}, std::nullopt, Compression::None, 0);
  ASSERT_TRUE(ds.ok() && b.ok());
  std::vector<uint8_t> raw = f64_bytes({1.5, -2.25});
  std::vector<uint8_t> shifted(raw.size() + 1);
  std::memcpy(shifted.data() + 1, raw.data(), raw.size());
  // The span starts one byte into the buffer, so the doubles are not aligned. The read back must
  // still match byte for byte.
  VELLUMAR_ASSERT_OK(write_sel(ds->get(), Dtype::F64, std::span<const uint8_t>(shifted.data() + 1, raw.size()), {2}, {{0, 2}}));
  EXPECT_EQ(*read_all(ds->get(), Dtype::F64), raw);

  // The value 2 is not a canonical bool, yet it is stored and read back unchanged.
  std::vector<uint8_t> bools{0, 1, 2};
  VELLUMAR_ASSERT_OK(write_sel(b->get(), Dtype::Bool, bools, {3}, {{0, 3}}));
  EXPECT_EQ(*read_all(b->get(), Dtype::Bool), bools);
  {
    H5Lock lock;
    H5Id t(H5Dget_type(b->get()));
    // Bool is stored as an unsigned 8-bit little-endian integer.
    EXPECT_GT(H5Tequal(t.get(), H5T_STD_U8LE), 0);
  }
}

TEST_F(H5IoTest, ImagesMustHoldExactlyTheirShapesBytes) {
  auto ds = create_ds(file_.get(), "f", Dtype::F64, {4}, std::nullopt, Compression::None, 0);
  VELLUMAR_ASSERT_OK(ds);
  std::vector<uint8_t> good = f64_bytes({1, 2, 3, 4});
  VELLUMAR_ASSERT_OK(write_sel(ds->get(), Dtype::F64, good, {4}, {{0, 4}}));
  // Four doubles need exactly 32 bytes. Each size here is 8 or 1 byte short or over, and each is
  // refused before any write.
  for (size_t size : {24u, 31u, 33u, 40u}) {
    std::vector<uint8_t> image(size, 0xff);
    Status st = write_sel(ds->get(), Dtype::F64, image, {4}, {{0, 4}});
    ASSERT_FALSE(st.ok()) << size;
    VELLUMAR_EXPECT_ERROR_KIND(ErrorKind::IntegrityError, st);
    EXPECT_EQ(st.error().text().rfind("shape error: ", 0), 0u) << st.error().text();
  }
  EXPECT_EQ(*read_all(ds->get(), Dtype::F64), good);  // nothing was written

  // Out-of-extent ranges, wrong range counts and an image shape other than the block's.
  Status past = write_sel(ds->get(), Dtype::F64, f64_bytes({1}), {1}, {{4, 5}});
  // Two ranges for a one-dimensional dataset.
  Status count = write_sel(ds->get(), Dtype::F64, f64_bytes({1}), {1, 1}, {{0, 1}, {0, 1}});
  // A two-element image for a one-element block.
  Status shape = write_sel(ds->get(), Dtype::F64, f64_bytes({1, 2}), {2}, {{0, 1}});
  for (Status* st : {&past, &count, &shape}) {
    ASSERT_FALSE(st->ok());
    EXPECT_EQ(st->error().text().rfind("hdf5: ", 0), 0u) << st->error().text();
  }
  // The range end 5 is past the extent 4.
  auto bad_read = read_sel(ds->get(), Dtype::F64, {{0, 5}});
  ASSERT_FALSE(bad_read.ok());
  EXPECT_EQ(bad_read.error().text().rfind("hdf5: ", 0), 0u);
  // An empty list of ranges does not match the dataset's single dimension.
  ASSERT_FALSE(read_sel(ds->get(), Dtype::F64, {}).ok());
}

TEST_F(H5IoTest, ReadsConvertToTheRequestedDtype) {
  auto ds = create_ds(file_.get(), "i32", Dtype::I32, {2}, std::nullopt, Compression::None, 0);
  VELLUMAR_ASSERT_OK(ds);
  std::vector<uint8_t> v(8);
  int32_t vals[2] = {-5, 7};
  std::memcpy(v.data(), vals, 8);
  VELLUMAR_ASSERT_OK(write_sel(ds->get(), Dtype::I32, v, {2}, {{0, 2}}));
  // The stored I32 values are converted on read to I64, so 2 values come back as 16 bytes with
  // their signs kept.
  auto wide = read_all(ds->get(), Dtype::I64);
  VELLUMAR_ASSERT_OK(wide);
  ASSERT_EQ(wide->size(), 16u);
  int64_t out[2];
  std::memcpy(out, wide->data(), 16);
  EXPECT_EQ(out[0], -5);
  EXPECT_EQ(out[1], 7);
}

TEST_F(H5IoTest, StringAttributes) {
  // A missing attribute gives an empty optional, not an error.
  EXPECT_FALSE(read_str_attr(file_.get(), "missing")->has_value());
  VELLUMAR_ASSERT_OK(write_str_attr(file_.get(), "a", "first"));
  EXPECT_EQ(*read_str_attr(file_.get(), "a"), "first");
  // write_str_attr refuses a name that exists; replace_str_attr is the way to overwrite.
  EXPECT_FALSE(write_str_attr(file_.get(), "a", "again").ok());  // exists already
  VELLUMAR_ASSERT_OK(replace_str_attr(file_.get(), "a", "second \xc3\xa9"));
  EXPECT_EQ(*read_str_attr(file_.get(), "a"), "second \xc3\xa9");
  // A string with an embedded NUL is rejected with an "attr encode: " error.
  Status nul = replace_str_attr(file_.get(), "a", std::string("x\0y", 3));
  ASSERT_FALSE(nul.ok());
  EXPECT_EQ(nul.error().text().rfind("attr encode: ", 0), 0u);
  EXPECT_EQ(*read_str_attr(file_.get(), "a"), "second \xc3\xa9");  // the old value survives
  {
    // A non-string attribute reads as absent.
    H5Lock lock;
    H5Id space(H5Screate(H5S_SCALAR));
    // Created straight through the library with an integer type, to show that the string reader
    // skips non-string attributes.
    H5Id attr(H5Acreate2(file_.get(), "num", H5T_STD_I32LE, space.get(), H5P_DEFAULT, H5P_DEFAULT));
    int v = 3;
    H5Awrite(attr.get(), H5T_NATIVE_INT, &v);
  }
  EXPECT_FALSE(read_str_attr(file_.get(), "num")->has_value());
}

}  // namespace
}  // namespace vellumar::storage::hdf5
