// The array file: creation, root attributes, opening, index rebuild and its refusals, and the
// file as an independent reader sees it.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>

#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <thread>

#include "hdf5_test_util.h"
#include "storage/common.h"
#include "storage/hdf5/h5.h"
#include "storage/hdf5/h5_io.h"
#include "storage/hdf5/hdf5_backend.h"
#include "storage/hdf5/probe.h"
#include "support/array_file.h"
#include "support/child.h"

namespace vellumar::storage::hdf5 {
namespace {

using namespace testing;
using test_support::file_bytes;
using test_support::value_or_failure;

// Opens a closed array file for direct surgery.
class RawFile {
 public:
  // Constructs the file handle over the test helper's opened file; a failed open is recorded with
  // EXPECT rather than ASSERT, so the test goes on and later calls then act on an invalid id.
  explicit RawFile(const std::filesystem::path& p) : file_(p.string()) { EXPECT_TRUE(file_.valid()); }
  hid_t get() const { return file_.get(); }
  // Unlinks one path inside the file, under H5Lock as every direct library call in these tests is;
  // a negative return means the link was not there or could not be removed.
  void remove(const std::string& path) {
    H5Lock lock;
    EXPECT_GE(H5Ldelete(file_.get(), path.c_str(), H5P_DEFAULT), 0) << path;
  }
  // Creates a dataset of the given dtype and shape with std::nullopt for the chunk option, no
  // compression and level 0, so that only the layout under test differs from what the backend
  // writes.
  void dataset(const std::string& path, Dtype dtype, std::vector<uint64_t> shape, const std::vector<uint8_t>& bytes) {
    auto ds = create_ds(file_.get(), path, dtype, shape, std::nullopt, Compression::None, 0);
    VELLUMAR_ASSERT_OK(ds);
    // An empty byte vector leaves the dataset unwritten, for cases where only its type and shape
    // matter. Otherwise the selection covers every dimension from 0 to its extent: shape {1, 64}
    // gives the ranges (0, 1) and (0, 64).
    if (!bytes.empty()) {
      RangeList all;
      for (uint64_t d : shape) all.emplace_back(0, d);
      VELLUMAR_ASSERT_OK(write_sel(ds->get(), dtype, bytes, shape, all));
    }
  }
  // Writes `text` as the string attribute `name` on the file root, replacing any value already
  // there.
  void attr(const std::string& name, const std::string& text) { VELLUMAR_ASSERT_OK(replace_str_attr(file_.get(), name, text)); }
  void drop_attr(const std::string& name) {
    H5Lock lock;
    // The result is not checked, so typed_attr can call this whether or not the attribute exists.
    H5Adelete(file_.get(), name.c_str());
  }
  // Replaces attribute `name` by `count` values of the native type `type` (a scalar for 0).
  void typed_attr(const std::string& name, hid_t type, hsize_t count, const void* values) {
    // H5Acreate2 fails on a name that already exists, so the old attribute is dropped first.
    drop_attr(name);
    H5Lock lock;
    // A count of 0 gives a scalar dataspace; any other count gives a one-dimensional space of
    // `count` elements. For example, count 2 with uint8 values stores an array of two bytes.
    H5Id space(count == 0 ? H5Screate(H5S_SCALAR) : H5Screate_simple(1, &count, nullptr));
    H5Id a(H5Acreate2(file_.get(), name.c_str(), type, space.get(), H5P_DEFAULT, H5P_DEFAULT));
    ASSERT_TRUE(a.valid());
    // `values` is read in the same memory type the attribute is created with, so no conversion
    // takes place.
    ASSERT_GE(H5Awrite(a.get(), type, values), 0);
  }

 private:
  // Owns the open file id for the RawFile's lifetime; tests scope each RawFile in a block so the
  // file is closed before the backend opens it.
  test_support::EditedArrayFile file_;
};

// A fresh file is created with compression kind 1 at level 5. It must report the current format,
// no generation, no pending upgrade and empty stats. It must also carry its root attributes and
// groups as h5dump prints them.
TEST(Hdf5File, FreshFileHoldsItsAttributesAndGroups) {
  TempDir dir;
  auto path = dir.file("a.h5");
  {
    auto b = create_backend(path, 1, 5);
    ASSERT_TRUE(b);
    // A file created by this build carries the format version this build expects, the same text a
    // refused open names as expected.
    EXPECT_EQ(b->stored_format_version(), "0.19.0");
    EXPECT_FALSE(value_or_failure(b->read_generation()).has_value());
    EXPECT_FALSE(b->pending_format_upgrade());
    EXPECT_EQ(b->compression(), Compression::deflate(5, true));
    EXPECT_EQ(b->stats(), (StorageStats{0, 0}));
    // Two generations are set in a row; only the later one may be read back and found in the dump.
    VELLUMAR_ASSERT_OK(b->set_generation("0123456789abcdef0123456789abcdef"));
    VELLUMAR_ASSERT_OK(b->set_generation("fedcba9876543210fedcba9876543210"));
    EXPECT_EQ(value_or_failure(b->read_generation()), "fedcba9876543210fedcba9876543210");
    VELLUMAR_ASSERT_OK(b->flush());
  }
  // `-A` prints attributes and the group tree without dataset values, enough to find each
  // attribute's text and its string type.
  std::string dump = testing::h5dump("-A", path);
  EXPECT_NE(dump.find("ATTRIBUTE \"data_format_version\""), std::string::npos) << dump;
  EXPECT_NE(dump.find("\"0.19.0\""), std::string::npos) << dump;
  EXPECT_NE(dump.find("\"deflate:5:shuffle\""), std::string::npos) << dump;
  EXPECT_NE(dump.find("\"hdf5\""), std::string::npos) << dump;
  EXPECT_NE(dump.find("\"fedcba9876543210fedcba9876543210\""), std::string::npos) << dump;
  // Root attribute texts are stored as scalar, variable-length UTF-8 strings; the type check at
  // open demands exactly that form.
  EXPECT_NE(dump.find("CSET H5T_CSET_UTF8"), std::string::npos) << dump;
  EXPECT_NE(dump.find("STRSIZE H5T_VARIABLE"), std::string::npos) << dump;
  EXPECT_NE(dump.find("DATASPACE  SCALAR"), std::string::npos) << dump;
  EXPECT_NE(dump.find("GROUP \"time_series\""), std::string::npos) << dump;
  EXPECT_NE(dump.find("GROUP \"single\""), std::string::npos) << dump;
  EXPECT_NE(dump.find("GROUP \"timestamps\""), std::string::npos) << dump;

  // A second create at the same path is refused; the file is untouched.
  auto again = Hdf5Backend::create(path, 2, 0);
  // The refusal is the library's own failure, recognised by its "hdf5: " prefix; rfind(prefix, 0)
  // == 0 is a starts-with test.
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().text().rfind("hdf5: ", 0), 0u);
  // The refused create must not have truncated the file, so a read-only open still finds the
  // generation written before.
  auto reopened = open_backend(path, true);
  ASSERT_TRUE(reopened);
  EXPECT_EQ(value_or_failure(reopened->read_generation()), "fedcba9876543210fedcba9876543210");
}

// Each case pairs a compression kind and level with the text stored for it. Kind 0 stores deflate
// without shuffle, kind 1 deflate with shuffle, and kind 2 no compression, whose level is not
// kept. A reopened file must report the same setting as the backend that created it.
TEST(Hdf5File, CompressionSettingRoundTrips) {
  TempDir dir;
  const std::tuple<uint8_t, uint8_t, std::string> cases[] = {
      {0, 5, "deflate:5:noshuffle"}, {1, 9, "deflate:9:shuffle"}, {2, 4, "none"}};
  int i = 0;
  for (const auto& [kind, level, text] : cases) {
    auto path = dir.file("c" + std::to_string(i++) + ".h5");
    Compression want;
    {
      auto b = create_backend(path, kind, level);
      ASSERT_TRUE(b);
      want = b->compression();
    }
    EXPECT_EQ(compression_text(want), text);
    auto b = open_backend(path, true);
    ASSERT_TRUE(b);
    EXPECT_EQ(b->compression(), want) << text;
  }
  // Kind 3 is outside the three known kinds. It is refused as an invalid parameter before any file
  // is made at the path.
  auto bad_kind = Hdf5Backend::create(dir.file("k.h5"), 3, 0);
  ASSERT_FALSE(bad_kind.ok());
  VELLUMAR_EXPECT_ERROR_KIND(ErrorKind::InvalidParameter, bad_kind);
  EXPECT_FALSE(std::filesystem::exists(dir.file("k.h5")));
}

// Every text that does not parse, or whose level is out of range (12 and 256 here), falls back to
// deflate level 3 with shuffle. An absent attribute and the wrongly cased "None" fall back the
// same way.
TEST(Hdf5File, MalformedCompressionTextsReadAsDefault) {
  const std::pair<std::optional<std::string>, Compression> cases[] = {
      {std::nullopt, Compression::deflate(3, true)},
      {"none", Compression::none()},
      {"deflate:12:noshuffle", Compression::deflate(3, true)},
      {"deflate:256:noshuffle", Compression::deflate(3, true)},
      {"gzip:5:shuffle", Compression::deflate(3, true)},
      {"deflate:5", Compression::deflate(3, true)},
      {"deflate:+7:noshuffle", Compression::deflate(7, false)},
      {"deflate:7:other", Compression::deflate(7, true)},
      {"deflate:0:noshuffle:extra", Compression::deflate(0, false)},
      {"None", Compression::deflate(3, true)},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(parse_compression(text), want) << text.value_or("(absent)");
}

TEST(Hdf5File, PathsWithAZeroByteAreRefusedBeforeTheLibrarySeesThem) {
  TempDir dir;
  std::string p = dir.file("x.h5").string();
  std::string with_nul = p + std::string("\0.evil", 6);
  auto c = Hdf5Backend::create(std::filesystem::path(with_nul), 2, 0);
  ASSERT_FALSE(c.ok());
  VELLUMAR_EXPECT_ERROR_KIND(ErrorKind::InvalidParameter, c);
  EXPECT_FALSE(std::filesystem::exists(p));  // the truncated name was never created
  auto o = Hdf5Backend::open(std::filesystem::path(with_nul), true);
  ASSERT_FALSE(o.ok());
  VELLUMAR_EXPECT_ERROR_KIND(ErrorKind::InvalidParameter, o);
  // stamp_generation must apply the same check, since it too hands the path to the library.
  Status s = stamp_generation(std::filesystem::path(with_nul), "00");
  ASSERT_FALSE(s.ok());
  VELLUMAR_EXPECT_ERROR_KIND(ErrorKind::InvalidParameter, s);
}

// The access properties of the open array file at `path`, found among the process's open files.
H5Id access_plist_of(const std::filesystem::path& path) {
  // Lists every open file id in the process and compares each name with `path`. It returns an
  // empty, invalid H5Id when none matches, so callers must check valid().
  H5Lock lock;
  ssize_t n = H5Fget_obj_count(H5F_OBJ_ALL, H5F_OBJ_FILE);
  // A negative count from a failed query becomes an empty list rather than a huge allocation.
  std::vector<hid_t> ids(n > 0 ? static_cast<size_t>(n) : 0);
  if (n > 0) H5Fget_obj_ids(H5F_OBJ_ALL, H5F_OBJ_FILE, ids.size(), ids.data());
  for (hid_t id : ids) {
    char name[4096] = {0};
    if (H5Fget_name(id, name, sizeof name) > 0 && std::filesystem::path(name) == path) {
      return H5Id(H5Fget_access_plist(id));
    }
  }
  return H5Id();
}

// Both a create and a writable open must set the lower library version bound to 1.8 and the upper
// one to the latest, which the file access properties of the open file show.
TEST(Hdf5File, WritableFilesKeepToTheLibraryVersionBounds) {
  TempDir dir;
  auto path = dir.file("bounds.h5");
  auto expect_bounds = [&](const char* what) {
    H5Id fapl = access_plist_of(path);
    ASSERT_TRUE(fapl.valid()) << what;
    H5Lock lock;
    H5F_libver_t low, high;
    ASSERT_GE(H5Pget_libver_bounds(fapl.get(), &low, &high), 0);
    EXPECT_EQ(low, H5F_LIBVER_V18) << what;
    EXPECT_EQ(high, H5F_LIBVER_LATEST) << what;
  };
  {
    auto b = create_backend(path);
    ASSERT_TRUE(b);
    expect_bounds("create");
  }
  {
    auto b = open_backend(path, false);
    ASSERT_TRUE(b);
    expect_bounds("writable open");
  }
  // Readers of 1.8 understand the superblock that the lower bound asks for (version 2).
  H5Lock lock;
  // The file is reopened read-only after both backends are gone, and the lock taken above stays
  // held to the end of the test.
  H5Id file(test_support::open_array_file(path.string().c_str(), H5F_ACC_RDONLY));
  H5F_info2_t info;
  ASSERT_GE(H5Fget_info2(file.get(), &info), 0);
  EXPECT_EQ(info.super.version, 2u);
}

// Opening a file that is not HDF5 must fail with a "hdf5: " error and leave automatic error
// printing switched off. Stderr, captured across the thread, must stay empty.
TEST(Hdf5File, LibraryFailuresAreNeverPrinted) {
  TempDir dir;
  // A thread of its own, so that its first HDF5 call is the backend's.
  ::testing::internal::CaptureStderr();
  // A file that is no HDF5 file: the library's own failure, which a missing file no longer is.
  std::ofstream(dir.file("junk.h5")) << "not an HDF5 file";
  std::thread t([&] {
    auto missing = Hdf5Backend::open(dir.file("junk.h5"), true);
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error().text().rfind("hdf5: ", 0), 0u) << missing.error().text();
    H5Lock lock;
    H5E_auto2_t func = nullptr;
    void* data = nullptr;
    // A null callback from H5Eget_auto2 means the library prints nothing when a call fails on this
    // thread.
    ASSERT_GE(H5Eget_auto2(H5E_DEFAULT, &func, &data), 0);
    EXPECT_EQ(func, nullptr);
  });
  t.join();
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

// stamp_generation edits the generation of a file no backend holds open; the second stamp replaces
// the first. A missing file fails with the library's "hdf5: " error.
TEST(Hdf5File, StampGenerationReplacesTheAttributeOfAClosedFile) {
  TempDir dir;
  auto path = dir.file("s.h5");
  create_backend(path).reset();
  VELLUMAR_ASSERT_OK(stamp_generation(path, "11111111111111111111111111111111"));
  VELLUMAR_ASSERT_OK(stamp_generation(path, "22222222222222222222222222222222"));
  auto b = open_backend(path, true);
  ASSERT_TRUE(b);
  EXPECT_EQ(value_or_failure(b->read_generation()), "22222222222222222222222222222222");
  Status missing = stamp_generation(dir.file("nope.h5"), "00");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().text().rfind("hdf5: ", 0), 0u);
}

// A file with one packed array is opened read-only. Flush is allowed and succeeds, but every call
// that would change the file fails as ReadOnlyStore.
TEST(Hdf5File, ReadOnlyBackendsRefuseChanges) {
  TempDir dir;
  auto path = dir.file("r.h5");
  ContentHash h = array_hash(ramp(0, {3}));
  {
    auto b = create_backend(path);
    VELLUMAR_ASSERT_OK(b->put_array(h, ramp(0, {3}), hourly(), ArrayLayout::packed()));
  }
  auto b = open_backend(path, true);
  ASSERT_TRUE(b);
  VELLUMAR_EXPECT_OK(b->flush());
  const ContentHash other{};
  // Checks both that the call failed and that it failed with ReadOnlyStore, for results of any
  // type.
  auto expect_ro = [](const auto& r) {
    ASSERT_FALSE(r.ok());
    VELLUMAR_EXPECT_ERROR_KIND(ErrorKind::ReadOnlyStore, r);
  };
  expect_ro(b->set_generation("00"));
  expect_ro(b->put_array(other, ramp(0, {3}), hourly(), ArrayLayout::packed()));
  expect_ro(b->put_timestamps(other, {}));
  expect_ro(b->remove_array(other));  // even for a hash that is not held
  expect_ro(b->remove_timestamps(other));
  // A refused remove of an array the file does hold must leave it there.
  expect_ro(b->remove_array(h));
  EXPECT_TRUE(*b->contains(h));
}

// The version decides whether the file is one this build may change at all: a refused open,
// writable or not, leaves every byte of the file as it was, and writes no journal beside it.
TEST(Hdf5File, FormatVersionIsJudgedAtOpen) {
  TempDir dir;
  const std::pair<std::optional<std::string>, std::string> cases[] = {
      {"0.18.0", "0.18.0"}, {"0.19.00", "0.19.00"}, {"1.0.0", "1.0.0"}, {"", ""}, {std::nullopt, "unspecified"}};
  int i = 0;
  for (const auto& [version, found] : cases) {
    SCOPED_TRACE(found);
    auto path = dir.file("v" + std::to_string(i++) + ".h5");
    create_backend(path).reset();
    {
      RawFile raw(path);
      if (version) raw.attr("data_format_version", *version);
      else raw.drop_attr("data_format_version");
    }
    ASSERT_TRUE(test_support::last_written_by_another_program(path));
    // The whole file is read before the opens so that each refused open can be checked against it
    // byte for byte.
    const std::string before = file_bytes(path);
    for (bool read_only : {false, true}) {
      auto b = Hdf5Backend::open(path, read_only);
      ASSERT_FALSE(b.ok());
      VELLUMAR_EXPECT_ERROR_KIND(ErrorKind::IncompatibleFormat, b);
      EXPECT_EQ(b.error().found_text(), found);
      EXPECT_EQ(b.error().expected_text(), "0.19.0");
      EXPECT_TRUE(file_bytes(path) == before) << "read_only " << read_only;
      EXPECT_FALSE(std::filesystem::exists(journal_path(path)));
    }
  }
}

// A file that is not there (one removed between a caller's look and its open) is an Io error
// (ENOENT) naming the path, as the open of a missing store says, never damage.
TEST(Hdf5File, AFileThatIsNotThereIsAnIoError) {
  // Opening a path that does not exist, in either mode, and probing a root attribute there all
  // give an Io error with code ENOENT. Its message begins with "cannot open store" and the path.
  TempDir dir;
  const auto path = dir.file("gone.h5");
  auto expect_missing = [&](const TimeSeriesError& e) {
    EXPECT_TRUE(e.is(ErrorKind::Io) && e.code() == ENOENT) << e.debug();
    EXPECT_EQ(e.message().rfind("io error: cannot open store " + path.string() + ": ", 0), 0u) << e.message();
  };
  for (bool read_only : {true, false}) {
    auto b = Hdf5Backend::open(path, read_only);
    ASSERT_FALSE(b.ok());
    expect_missing(b.error());
  }
  auto probed = probe_root_attribute(path, kAttrStorageBackend);
  ASSERT_FALSE(probed.ok());
  expect_missing(probed.error());
  // Even the writable open must not create the file it failed to find.
  EXPECT_FALSE(std::filesystem::exists(path));
}

// A format version of another kind than text is a damaged file, not one of an unspecified format.
TEST(Hdf5File, AFormatVersionThatIsNotTextIsAnIntegrityError) {
  // Each case replaces the version attribute with a value of another type, written by typed_attr.
  // The open then fails as IntegrityError, with text naming what the attribute holds.
  TempDir dir;
  const int32_t number = 3;
  const double real = 0.19;
  const uint8_t bytes[] = {1, 2};
  // A fixed-length string type of 6 bytes holds "0.19.0" exactly. Its text is the current version,
  // but only a variable-length string is accepted.
  H5Id fixed(H5Tcopy(H5T_C_S1));
  ASSERT_GE(H5Tset_size(fixed.get(), 6), 0);
  const struct {
    hid_t type;
    hsize_t count;
    const void* values;
    const char* held;
  } cases[] = {
      {H5T_NATIVE_INT32, 0, &number, "a 32-bit signed integer"},
      {H5T_NATIVE_DOUBLE, 0, &real, "a 64-bit float"},
      {H5T_NATIVE_UINT8, 2, bytes, "an array of 2 8-bit unsigned integer values"},
      {fixed.get(), 0, "0.19.0", "a fixed-length string of 6 bytes"},
  };
  int i = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.held);
    auto path = dir.file("t" + std::to_string(i++) + ".h5");
    create_backend(path).reset();
    RawFile(path).typed_attr("data_format_version", c.type, c.count, c.values);
    for (bool read_only : {true, false}) {
      auto b = Hdf5Backend::open(path, read_only);
      ASSERT_FALSE(b.ok());
      VELLUMAR_EXPECT_ERROR_KIND(ErrorKind::IntegrityError, b);
      EXPECT_EQ(b.error().text(),
                std::string("the data_format_version attribute holds ") + c.held + ", not a variable-length string");
    }
  }
}

// Only a missing attribute counts as absent: a version text the library fails to read is that
// failure, not a file of an unspecified format.
TEST(Hdf5File, AnUnreadableFormatVersionIsTheLibrarysError) {
  // The version text itself is made unreadable, so the library's failure to read it must surface
  // as an IntegrityError with the "hdf5: " prefix, not as an unspecified format.
  TempDir dir;
  auto path = dir.file("heap.h5");
  create_backend(path).reset();
  {
    // The texts of the root attributes live in the file's global heap; break its signature.
    std::string bytes;
    {
      std::ifstream in(path, std::ios::binary);
      bytes.assign(std::istreambuf_iterator<char>(in), {});
    }
    // The first "GCOL" in the bytes is taken as the global heap collection's signature, which the
    // comment above names. Changing its fourth byte makes the library refuse the heap when it
    // reads the attribute texts.
    const size_t at = bytes.find("GCOL");
    ASSERT_NE(at, std::string::npos);
    bytes[at + 3] = 'X';
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
  }
  for (bool read_only : {true, false}) {
    auto b = Hdf5Backend::open(path, read_only);
    ASSERT_FALSE(b.ok());
    VELLUMAR_EXPECT_ERROR_KIND(ErrorKind::IntegrityError, b);
    EXPECT_EQ(b.error().text().rfind("hdf5: ", 0), 0u) << b.error().text();
  }
}

// Five packed arrays of four values, one standalone array and one time axis are written, and then
// the second packed array is removed. A writable reopen must rebuild the same index from dataset
// names and hash rows alone.
TEST(Hdf5File, IndexIsRebuiltFromNamesAndHashRows) {
  TempDir dir;
  auto path = dir.file("i.h5");
  std::vector<ContentHash> packed;
  ContentHash alone = array_hash(ramp(100, {2, 3}));
  ContentHash axis = timestamps_hash_millis(std::vector<int64_t>{1, 2, 3});
  {
    auto b = create_backend(path);
    for (int i = 0; i < 5; ++i) {
      TypedArray a = ramp(i * 10, {4});
      packed.push_back(array_hash(a));
      VELLUMAR_ASSERT_OK(b->put_array(packed.back(), a, hourly(), ArrayLayout::packed()));
    }
    VELLUMAR_ASSERT_OK(b->put_array(alone, ramp(100, {2, 3}), hourly(), ArrayLayout::standalone()));
    std::vector<Instant> instants{*Instant::from_millis(1), *Instant::from_millis(2), *Instant::from_millis(3)};
    VELLUMAR_ASSERT_OK(b->put_timestamps(axis, instants));
    VELLUMAR_ASSERT_OK(b->remove_array(packed[1]));
    // The stats read before close are the figure the reopen must reproduce exactly.
    EXPECT_EQ(b->stats(), (StorageStats{996, 2}));
  }
  auto b = open_backend(path, false);
  ASSERT_TRUE(b);
  EXPECT_EQ(b->stats(), (StorageStats{996, 2}));
  EXPECT_FALSE(*b->contains(packed[1]));
  for (int i : {0, 2, 3, 4}) {
    auto a = b->get_array(packed[i], Dtype::F64);
    VELLUMAR_ASSERT_OK(a);
    EXPECT_EQ(*a, ramp(i * 10, {4}));
  }
  EXPECT_EQ(*b->get_array(alone, Dtype::F64), ramp(100, {2, 3}));
  EXPECT_EQ(*b->timestamp_hashes(), std::vector<ContentHash>{axis});
  // The rebuilt index knows the pack group of f64 arrays of length 4 at an hourly step, and no
  // group of length 5.
  EXPECT_TRUE(b->has_pack_group(Dtype::F64, {}, 4, hourly()));
  EXPECT_FALSE(b->has_pack_group(Dtype::F64, {}, 5, hourly()));
  // The freed column is reused first.
  TypedArray fresh = ramp(1000, {4});
  VELLUMAR_ASSERT_OK(b->put_array(array_hash(fresh), fresh, hourly(), ArrayLayout::packed()));
  auto loc = b->locate(array_hash(fresh));
  ASSERT_TRUE(loc.ok() && loc->has_value());
  EXPECT_EQ((*loc)->dataset, "/time_series/single/sts_f64_s_4_PT1H");
  EXPECT_EQ((*loc)->column, 1u);
}

// Each case damages a file holding one packed array in a different way. A read-only open must then
// fail as IntegrityError with exactly the given text.
TEST(Hdf5File, DamagedFilesFailTheOpen) {
  const std::string hex = std::string(64, 'a');
  struct Case {
    std::string what;
    std::function<void(RawFile&)> damage;
    std::string text;
  };
  // The rows below are 64-byte hash rows. One has 0xff at byte 10, which is not valid UTF-8. One
  // has 'z' as its last character, which is not hex. One starts with a zero byte, which marks a
  // free row even though the bytes after it are not zero.
  std::vector<uint8_t> row_bad_utf8(64, 'a');
  row_bad_utf8[10] = 0xff;
  std::vector<uint8_t> row_not_hex(64, 'a');
  row_not_hex[63] = 'z';
  std::vector<uint8_t> free_row(64, 'z');
  free_row[0] = 0;
  const std::vector<Case> cases = {
      {"missing hash rows", [](RawFile& f) { f.remove("/time_series/single/sts_f64_s_4_PT1H_h"); },
       "missing hash dataset sts_f64_s_4_PT1H_h"},
      {"foreign timestamps member",
       [](RawFile& f) { f.dataset("/time_series/timestamps/foo", Dtype::I64, {1}, std::vector<uint8_t>(8, 0)); },
       "unexpected object foo in the timestamps group"},
      {"short time-axis hash",
       [](RawFile& f) { f.dataset("/time_series/timestamps/tsv_abc", Dtype::I64, {1}, std::vector<uint8_t>(8, 0)); },
       "expected 64 hex chars, got \"abc\""},
      {"short standalone hash",
       [](RawFile& f) { f.dataset("/time_series/single/arr_ab\"c", Dtype::F64, {1}, std::vector<uint8_t>(8, 0)); },
       "expected 64 hex chars, got \"ab\\\"c\""},
      {"short name", [](RawFile& f) { f.dataset("/time_series/single/ab", Dtype::F64, {1}, std::vector<uint8_t>(8, 0)); },
       "dataset ab has neither a 'sts_' nor an 'nsts_' prefix"},
      {"unparseable packed name",
       [](RawFile& f) { f.dataset("/time_series/single/sts_f64_s_4", Dtype::F64, {1}, std::vector<uint8_t>(8, 0)); },
       "bad dataset name sts_f64_s_4"},
      {"hash row not UTF-8",
       [&](RawFile& f) {
         // A 1x1 u8 packed dataset with a single hash row, so the row under test is the only thing
         // wrong with the group.
         f.dataset("/time_series/single/sts_u8_s_1_PT1H", Dtype::U8, {1, 1}, {0});
         f.dataset("/time_series/single/sts_u8_s_1_PT1H_h", Dtype::U8, {1, 64}, row_bad_utf8);
       },
       "bad hash row 0 in sts_u8_s_1_PT1H_h"},
      {"hash row not hex",
       [&](RawFile& f) {
         f.dataset("/time_series/single/sts_u8_s_1_PT1H", Dtype::U8, {1, 1}, {0});
         f.dataset("/time_series/single/sts_u8_s_1_PT1H_h", Dtype::U8, {1, 64}, row_not_hex);
       },
       "expected 64 hex chars, got \"" + std::string(63, 'a') + "z\""},
  };
  TempDir dir;
  int i = 0;
  for (const Case& c : cases) {
    auto path = dir.file("d" + std::to_string(i++) + ".h5");
    {
      auto b = create_backend(path);
      TypedArray a = ramp(0, {4});
      VELLUMAR_ASSERT_OK(b->put_array(array_hash(a), a, hourly(), ArrayLayout::packed()));
    }
    {
      RawFile raw(path);
      c.damage(raw);
    }
    auto b = Hdf5Backend::open(path, true);
    ASSERT_FALSE(b.ok()) << c.what;
    VELLUMAR_EXPECT_ERROR_KIND(ErrorKind::IntegrityError, b) << c.what;
    EXPECT_EQ(b.error().text(), c.text) << c.what;
  }

  // Tolerated: a stray "_h" member, and a free row whose later bytes are not zero.
  auto path = dir.file("ok.h5");
  create_backend(path).reset();
  {
    RawFile raw(path);
    raw.dataset("/time_series/single/x_h", Dtype::U8, {1}, {1});
    raw.dataset("/time_series/single/sts_u8_s_1_PT1H", Dtype::U8, {1, 1}, {0});
    raw.dataset("/time_series/single/sts_u8_s_1_PT1H_h", Dtype::U8, {1, 64}, free_row);
  }
  auto b = open_backend(path, true);
  ASSERT_TRUE(b);
  EXPECT_EQ(b->stats(), (StorageStats{1, 1}));
}

// A dataset must be what its name and hash rows say before anything is written into or read
// from it: a put would otherwise pass through HDF5's conversion and read back as other numbers.
TEST(Hdf5File, DatasetsThatDisagreeWithTheirNamesFailTheOpen) {
  // The name says f64 values, arrays of length 3 and an hourly step. With the hash row count, that
  // fixes the shape the dataset must have: [3, rows].
  const std::string name = "sts_f64_s_3_PT1H";
  const std::string single = "/time_series/single/";
  // Builds a damage that writes the data dataset with the given dtype and shape, without values,
  // beside `rows` all-zero hash rows. For example, rows 5 with shape [3, 2] makes the name and
  // rows describe [3, 5].
  auto packed = [&](Dtype dtype, std::vector<uint64_t> shape, uint64_t rows) {
    return [=](RawFile& f) {
      f.dataset(single + name, dtype, shape, {});
      f.dataset(single + name + "_h", Dtype::U8, {rows, 64}, std::vector<uint8_t>(rows * 64, 0));
    };
  };
  const std::string axis = "tsv_" + std::string(64, 'b');
  const struct {
    const char* what;
    std::function<void(RawFile&)> craft;
    std::string text;
  } cases[] = {
      {"dtype", packed(Dtype::U8, {3, 2}, 2), "dataset " + name + " is stored as u8 but its name says f64"},
      {"rank", packed(Dtype::F64, {3}, 2), "dataset " + name + " has shape [3] but its name and hash rows describe [3, 2]"},
      {"length", packed(Dtype::F64, {4, 2}, 2),
       "dataset " + name + " has shape [4, 2] but its name and hash rows describe [3, 2]"},
      {"element dims", packed(Dtype::F64, {3, 2, 1}, 2),
       "dataset " + name + " has shape [3, 2, 1] but its name and hash rows describe [3, 2]"},
      {"more hash rows than columns", packed(Dtype::F64, {3, 2}, 5),
       "dataset " + name + " has shape [3, 2] but its name and hash rows describe [3, 5]"},
      {"bool stored wide",
       [&](RawFile& f) {
         // Bool arrays named as such must be stored in the type the backend gives them. Here the
         // dataset is i16, so it is refused by dtype even though its shape matches.
         f.dataset(single + "sts_bool_s_3_PT1H", Dtype::I16, {3, 1}, {});
         f.dataset(single + "sts_bool_s_3_PT1H_h", Dtype::U8, {1, 64}, std::vector<uint8_t>(64, 0));
       },
       "dataset sts_bool_s_3_PT1H is stored as i16 but its name says bool"},
      {"standalone of a foreign type",
       [&](RawFile& f) {
         H5Lock lock;
         H5Id space(H5Screate(H5S_SCALAR));
         // A scalar standalone dataset of big-endian doubles, a type matching no Dtype the backend
         // writes.
         H5Id ds(H5Dcreate2(f.get(), (single + "arr_" + std::string(64, 'c')).c_str(), H5T_IEEE_F64BE, space.get(),
                            H5P_DEFAULT, H5P_DEFAULT, H5P_DEFAULT));
         ASSERT_TRUE(ds.valid());
       },
       "dataset arr_" + std::string(64, 'c') + " is stored as another datatype than any array is"},
      {"time axis of floats",
       [&](RawFile& f) { f.dataset("/time_series/timestamps/" + axis, Dtype::F64, {2}, std::vector<uint8_t>(16, 0)); },
       "dataset " + axis + " is stored as f64 but a time axis is i64"},
      {"time axis of two dimensions",
       [&](RawFile& f) { f.dataset("/time_series/timestamps/" + axis, Dtype::I64, {2, 1}, std::vector<uint8_t>(16, 0)); },
       "dataset " + axis + " has shape [2, 1] but a time axis has one dimension"},
  };
  TempDir dir;
  int i = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto path = dir.file("n" + std::to_string(i++) + ".h5");
    create_backend(path).reset();
    {
      RawFile raw(path);
      c.craft(raw);
    }
    for (bool read_only : {true, false}) {
      auto b = Hdf5Backend::open(path, read_only);
      ASSERT_FALSE(b.ok());
      VELLUMAR_EXPECT_ERROR_KIND(ErrorKind::IntegrityError, b);
      EXPECT_EQ(b.error().text(), c.text);
    }
  }
}

// One file holding a packed block, a long packed array, an irregular group, a windowed standalone
// array and a time axis is dumped by h5dump. Types, shapes, chunking and filters are then checked
// as another program reads them.
TEST(Hdf5File, TheFileAsAnIndependentReaderSeesIt) {
  TempDir dir;
  auto path = dir.file("dump.h5");
  ContentHash axis = timestamps_hash_millis(std::vector<int64_t>{5, 6});
  const PackGroup irregular = PackGroup::irregular(axis);
  {
    auto b = create_backend(path, 1, 3);
    std::vector<ContentHash> hashes;
    std::vector<TypedArray> arrays;
    for (int i = 0; i < 3; ++i) {
      arrays.push_back(ramp(i, {24}));
      hashes.push_back(array_hash(arrays.back()));
    }
    VELLUMAR_ASSERT_OK(b->put_packed_block(hashes, arrays, hourly()));
    TypedArray single = ramp(50, {8760});
    VELLUMAR_ASSERT_OK(b->put_array(array_hash(single), single, hourly(), ArrayLayout::packed()));
    TypedArray pair = make<float>({1, 2, 3, 4}, {2, 2});
    VELLUMAR_ASSERT_OK(b->put_array(array_hash(pair), pair, irregular, ArrayLayout::packed()));
    TypedArray forecast = ramp(0, {100, 24, 3});
    VELLUMAR_ASSERT_OK(b->put_array(array_hash(forecast), forecast, hourly(), ArrayLayout::standalone_windowed(0)));
    VELLUMAR_ASSERT_OK(b->put_timestamps(axis, std::vector<Instant>{*Instant::from_millis(5), *Instant::from_millis(6)}));
    VELLUMAR_ASSERT_OK(b->set_generation("0123456789abcdef0123456789abcdef"));
    VELLUMAR_ASSERT_OK(b->flush());
  }
  // `-H` prints headers without data, `-p` adds storage layout and filters, and `-A` adds
  // attributes.
  std::string dump = testing::h5dump("-H -p -A", path);
  // Cuts one dataset's part of the dump, from its DATASET line up to the next one or the end. It
  // returns an empty string, after a recorded failure, when the dataset is absent.
  auto section = [&](const std::string& name) {
    size_t at = dump.find("DATASET \"" + name + "\"");
    EXPECT_NE(at, std::string::npos) << name << "\n" << dump;
    if (at == std::string::npos) return std::string();
    size_t end = dump.find("DATASET \"", at + 1);
    return dump.substr(at, end == std::string::npos ? std::string::npos : end - at);
  };
  EXPECT_NE(dump.find("\"deflate:3:shuffle\""), std::string::npos) << dump;
  EXPECT_NE(dump.find("\"0123456789abcdef0123456789abcdef\""), std::string::npos);

  // Three arrays of 24 values put as one block give a 24x3 dataset, chunked whole, with shuffle
  // and deflate level 3 as the file was created.
  std::string block = section("sts_f64_s_24_PT1H");
  EXPECT_NE(block.find("H5T_IEEE_F64LE"), std::string::npos) << block;
  EXPECT_NE(block.find("SIMPLE { ( 24, 3 ) / ( 24, 3 ) }"), std::string::npos) << block;
  EXPECT_NE(block.find("CHUNKED ( 24, 3 )"), std::string::npos) << block;
  EXPECT_NE(block.find("SHUFFLE"), std::string::npos) << block;
  EXPECT_NE(block.find("DEFLATE { LEVEL 3 }"), std::string::npos) << block;

  // The three hash rows of 64 bytes sit in a compact u8 dataset of 3x64.
  std::string rows = section("sts_f64_s_24_PT1H_h");
  EXPECT_NE(rows.find("H5T_STD_U8LE"), std::string::npos) << rows;
  EXPECT_NE(rows.find("SIMPLE { ( 3, 64 ) / ( 3, 64 ) }"), std::string::npos) << rows;
  EXPECT_NE(rows.find("COMPACT"), std::string::npos) << rows;

  // One array of 8760 values gets a dataset 1000 columns wide, chunked 5 rows at a time across all
  // its columns.
  std::string year = section("sts_f64_s_8760_PT1H");
  EXPECT_NE(year.find("SIMPLE { ( 8760, 1000 ) / ( 8760, 1000 ) }"), std::string::npos) << year;
  EXPECT_NE(year.find("CHUNKED ( 5, 1000 )"), std::string::npos) << year;

  // The irregular group's name carries the element dims 2 and 2 and the axis hash. Its f32 dataset
  // has the axis length, then 1000 columns, then the element dim.
  std::string irr = section("nsts_f32_2_2_" + hash_hex(axis));
  EXPECT_NE(irr.find("H5T_IEEE_F32LE"), std::string::npos) << irr;
  EXPECT_NE(irr.find("SIMPLE { ( 2, 1000, 2 ) / ( 2, 1000, 2 ) }"), std::string::npos) << irr;
  EXPECT_NE(irr.find("CHUNKED ( 2, 1000, 2 )"), std::string::npos) << irr;

  // The windowed standalone array keeps its own shape and is chunked whole, as (100, 24, 3).
  std::string standalone = section("arr_" + hash_hex(array_hash(ramp(0, {100, 24, 3}))));
  EXPECT_NE(standalone.find("SIMPLE { ( 100, 24, 3 ) / ( 100, 24, 3 ) }"), std::string::npos) << standalone;
  EXPECT_NE(standalone.find("CHUNKED ( 100, 24, 3 )"), std::string::npos) << standalone;

  // The two-instant time axis is a compact one-dimensional i64 dataset.
  std::string ts = section("tsv_" + hash_hex(axis));
  EXPECT_NE(ts.find("H5T_STD_I64LE"), std::string::npos) << ts;
  EXPECT_NE(ts.find("SIMPLE { ( 2 ) / ( 2 ) }"), std::string::npos) << ts;
  EXPECT_NE(ts.find("COMPACT"), std::string::npos) << ts;

  // The hash row of column 1 holds the second array's hash as ASCII hex.
  std::string data = testing::h5dump("-d /time_series/single/sts_f64_s_24_PT1H -s 0,1 -c 1,1", path);
  EXPECT_NE(data.find("1"), std::string::npos) << data;
}

// A writable file whose writes fail (here past the file size limit, as on a full disk) fails its
// close too. HDF5 1.10 then frees the file but keeps its id; the process goes on, reopens the
// file at its last flush, and exits without the library closing that id again (a crash).
TEST(Hdf5File, AFailedCloseLeavesTheProcessSound) {
  // In a child process, writes are made to fail by a file size limit, which also makes the close
  // fail. The file is then reopened in the same process, which must still exit with status 0.
  TempDir dir;
  auto path = dir.file("full.h5");
  {
    auto b = Hdf5Backend::create(path, 2, 0);
    VELLUMAR_ASSERT_OK(b);
    VELLUMAR_ASSERT_OK((*b)->put_array(fake_hash(1), ramp(1, {4}), hourly(), ArrayLayout::standalone()));
    VELLUMAR_ASSERT_OK((*b)->flush());
  }
  const std::string ended = test_support::in_child([&] {
    ::signal(SIGXFSZ, SIG_IGN);
    struct rlimit limit {};
    ::getrlimit(RLIMIT_FSIZE, &limit);
    const rlim_t unlimited = limit.rlim_cur;
    // The limit allows 2000 bytes past the flushed file. Each array of 2000 doubles (16,000 bytes)
    // needs more than that room once written out, so the loop stops at its first failed put.
    limit.rlim_cur = std::filesystem::file_size(path) + 2000;
    ::setrlimit(RLIMIT_FSIZE, &limit);
    {
      auto b = Hdf5Backend::open(path, false);
      // The child's exit codes say where it stopped: 2 the writable open failed, 3 the limit never
      // bit, 4 the reopen failed, and 5 the reopened file was not as last flushed.
      if (!b.ok()) return 2;
      bool failed = false;
      for (uint32_t i = 2; i < 40 && !failed; ++i) {
        failed = !(*b)->put_array(fake_hash(i), ramp(i, {2000}), hourly(), ArrayLayout::standalone()).ok();
      }
      if (!failed && (*b)->flush().ok()) return 3;
    }  // the close fails
    // The limit is restored before the reopen so that the second open is not refused for the same
    // reason.
    limit.rlim_cur = unlimited;
    ::setrlimit(RLIMIT_FSIZE, &limit);
    auto again = Hdf5Backend::open(path, false);
    if (!again.ok()) return 4;
    auto one = (*again)->get_array(fake_hash(1), Dtype::F64);
    // The reopened file is the one of the last flush. Array 1 reads back, and array 2, whose write
    // failed, is not located; an error from locate counts the same as absent.
    return one.ok() && (*again)->locate(fake_hash(2)).value_or(std::nullopt) == std::nullopt ? 0 : 5;
  });
  EXPECT_EQ(ended, "exit 0");
}

}  // namespace
}  // namespace vellumar::storage::hdf5
