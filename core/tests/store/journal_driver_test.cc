// The array file's journal driver on plain HDF5 files: a journal is checked whole against its
// file before anything is written back (one of another file, a damaged one, one naming bytes the
// file never held, one of an earlier version, one reached through a symbolic link, one whose last
// batch was damaged after it was written over the file, or one beside a file another program
// changed since is refused and both files stay as they are; junk after its last batch, or a
// last batch torn before any of its overwrites, is ignored; a copy of the pair taken together
// rolls back), memory stays bounded whatever the file or the journal says, and a process forked
// from the opener changes nothing of the opener's file, journal or lock.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "storage/hdf5/hdf5_backend.h"
#include "storage/hdf5/driver/journal_driver.h"
#include "storage/hdf5/h5_io.h"
#include "support/array_file.h"
#include "support/temp_dir.h"

namespace vellumar::storage::hdf5 {
namespace {

namespace fs = std::filesystem;

constexpr int kStopped = 77;
// "a" is larger than the overwrites the driver holds back before a flush, so that its old bytes
// are journaled in a batch of their own before the flush journals those of "s".
constexpr size_t kBig = (32u << 20) + 4096;
constexpr size_t kSmall = 4096;

struct Fill {
  uint8_t big;
  uint8_t small;
};
constexpr Fill kOld{0x11, 0x22};
constexpr Fill kNew{0xA1, 0xA2};

bool write_dataset(hid_t file, const char* name, size_t n, uint8_t byte, bool create) {
  const std::vector<uint8_t> data(n, byte);
  H5Id d;
  if (create) {
    const hsize_t dims[1] = {n};
    H5Id space(H5Screate_simple(1, dims, nullptr));
    d.reset(H5Dcreate2(file, name, H5T_NATIVE_UCHAR, space.get(), H5P_DEFAULT, H5P_DEFAULT, H5P_DEFAULT));
  } else {
    d.reset(H5Dopen2(file, name, H5P_DEFAULT));
  }
  return d.valid() && H5Dwrite(d.get(), H5T_NATIVE_UCHAR, H5S_ALL, H5S_ALL, H5P_DEFAULT, data.data()) >= 0;
}

// Writes "a" then "s" with the bytes of `fill`.
bool write_both(hid_t file, Fill fill, bool create) {
  return write_dataset(file, "a", kBig, fill.big, create) && write_dataset(file, "s", kSmall, fill.small, create);
}

// A plain HDF5 file holding "a" and "s" with the bytes of `fill`; with `user_block`, with the
// user block a store's array file has, which holds its commit mark.
void make_file(const fs::path& p, Fill fill, bool user_block = false) {
  H5Lock lock;
  auto fapl = array_file_access(true);
  ASSERT_TRUE(fapl.ok());
  H5Id fcpl(H5Pcreate(H5P_FILE_CREATE));
  ASSERT_TRUE(fcpl.valid());
  if (user_block) {
    ASSERT_GE(H5Pset_userblock(fcpl.get(), 512), 0);
  }
  H5Id file(H5Fcreate(p.c_str(), H5F_ACC_EXCL, fcpl.get(), fapl->get()));
  ASSERT_TRUE(file.valid());
  ASSERT_TRUE(write_both(file.get(), fill, true));
  ASSERT_GE(flush_array_file(file.get()), 0);
  ASSERT_GE(H5Fclose(file.release()), 0);
}

// Whether every byte of "a" and "s" is as `fill` says.
testing::AssertionResult holds(const fs::path& p, Fill fill) {
  H5Lock lock;
  H5Id file(test_support::open_array_file(p.string(), H5F_ACC_RDONLY));
  if (!file.valid()) return testing::AssertionFailure() << "cannot open " << p << ": " << h5_error_text("?");
  for (const auto& [name, n, byte] : {std::tuple{"a", kBig, fill.big}, std::tuple{"s", kSmall, fill.small}}) {
    H5Id d(H5Dopen2(file.get(), name, H5P_DEFAULT));
    std::vector<uint8_t> data(n);
    if (!d.valid() || H5Dread(d.get(), H5T_NATIVE_UCHAR, H5S_ALL, H5S_ALL, H5P_DEFAULT, data.data()) < 0) {
      return testing::AssertionFailure() << "cannot read " << name;
    }
    // Compared whole (one memcmp), and byte by byte only to name the first that differs.
    const std::vector<uint8_t> want(n, byte);
    if (data != want) {
      const size_t i = static_cast<size_t>(std::mismatch(data.begin(), data.end(), want.begin()).first - data.begin());
      return testing::AssertionFailure() << name << "[" << i << "] is " << int(data[i]);
    }
  }
  return testing::AssertionSuccess();
}

// Ends the process before the first step of `kind` (after `after` was seen, when given).
class StopAt : public JournalSteps {
 public:
  StopAt(JournalStep kind, bool after_sync) : kind_(kind), armed_(!after_sync) { set_journal_steps(this); }
  ~StopAt() override { set_journal_steps(nullptr); }
  void before(JournalStep s) override {
    if (s == JournalStep::JournalSync) armed_ = true;
    if (armed_ && s == kind_) ::_exit(kStopped);
  }

 private:
  JournalStep kind_;
  bool armed_;
};

// A forked writer makes the changes of `write` to `p` and flushes, and ends before the step
// `kind` (with `after_sync`: the first such step after a journal sync).
void stop_writer(const fs::path& p, const std::function<bool(hid_t)>& write, JournalStep kind, bool after_sync) {
  std::fflush(nullptr);
  const pid_t pid = ::fork();
  if (pid == 0) {
    H5Lock lock;
    H5Id file(test_support::open_array_file(p.string(), H5F_ACC_RDWR));
    if (!file.valid()) ::_exit(2);
    StopAt stop(kind, after_sync);
    if (!write(file.get())) ::_exit(3);
    (void)flush_array_file(file.get());
    ::_exit(0);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == kStopped) << status;
  ASSERT_TRUE(fs::exists(journal_path(p)));
}

// The same writer overwriting both datasets with `fill`.
void stop_writer(const fs::path& p, Fill fill, JournalStep kind, bool after_sync) {
  stop_writer(p, [fill](hid_t file) { return write_both(file, fill, false); }, kind, after_sync);
}

// `p` holding kNew on disk, its journal holding what kOld needs: the writer ended as the flush
// was about to delete the journal, every overwrite done and synced.
void hot_file(const fs::path& p, Fill old_fill = kOld, Fill new_fill = kNew) {
  make_file(p, old_fill);
  stop_writer(p, new_fill, JournalStep::JournalRemove, false);
}

// The first `most` bytes of the file at `p` (all of them by default; none when it cannot be
// read), read in one piece: the files and journals here are over 32 MiB, and a loop over their
// bytes one at a time takes minutes under the sanitizers.
std::string contents(const fs::path& p, size_t most = std::string::npos) {
  std::error_code ec;
  const uintmax_t size = fs::file_size(p, ec);
  std::string out(ec ? 0 : static_cast<size_t>(std::min<uintmax_t>(size, most)), '\0');
  std::ifstream in(p, std::ios::binary);
  in.read(out.data(), static_cast<std::streamsize>(out.size()));
  out.resize(static_cast<size_t>(in.gcount()));
  return out;
}

void put_contents(const fs::path& p, const std::string& bytes) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

void put_u64(std::string& s, size_t at, uint64_t v) {
  for (int i = 0; i < 8; ++i) s[at + i] = static_cast<char>(v >> (8 * i));
}

// The journal's header: magic, committed size, window, two CRCs, then its own CRC at byte 32.
constexpr size_t kHeaderCrcAt = 32;
// Where the first record's length lies: after the header (40), the batch head (32) and the
// record's offset (8).
constexpr size_t kFirstRecordLengthAt = 80;

void flip_journal_byte(const fs::path& p, size_t at) {
  std::string j = contents(journal_path(p));
  j[at] = static_cast<char>(j[at] ^ 0x40);
  put_contents(journal_path(p), j);
}

void reseal_header(std::string& j) {
  const uint32_t c = static_cast<uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(j.data()), kHeaderCrcAt));
  for (int i = 0; i < 4; ++i) j[kHeaderCrcAt + i] = static_cast<char>(c >> (8 * i));
}

// The open refused the journal of `p` with an IntegrityError that names it and says `why`, and
// left the file (`file_before`) and the journal (`journal_before`) as they were.
void expect_refused(const Result<std::unique_ptr<Hdf5Backend>>& opened, const fs::path& p, const char* why,
                    const std::string& file_before, const std::string& journal_before) {
  ASSERT_FALSE(opened.ok());
  EXPECT_EQ(opened.error().kind(), ErrorKind::IntegrityError);
  const std::string text = opened.error().message();
  EXPECT_NE(text.find(journal_path(p).string()), std::string::npos) << text;
  EXPECT_NE(text.find(why), std::string::npos) << text;
  EXPECT_TRUE(contents(p) == file_before);
  EXPECT_EQ(fs::file_size(p), file_before.size());
  EXPECT_TRUE(fs::exists(fs::symlink_status(journal_path(p))));
  EXPECT_TRUE(contents(journal_path(p)) == journal_before);
}

struct DamageCase {
  const char* name;
  // Changes the journal of `p`; `other` is a hot file of other contents with its own journal.
  std::function<void(const fs::path& p, const fs::path& other)> damage;
  const char* refusal;  // nullptr: the journal is rolled back
};

const DamageCase kDamageCases[] = {
    {"intact", [](const fs::path&, const fs::path&) {}, nullptr},
    {"junk after the last batch",
     [](const fs::path& p, const fs::path&) {
       std::ofstream(journal_path(p), std::ios::binary | std::ios::app) << std::string(100, 'Z');
     },
     nullptr},
    {"a byte flipped in the first batch", [](const fs::path& p, const fs::path&) { flip_journal_byte(p, 4096); },
     "damaged"},
    {"a byte flipped in the header", [](const fs::path& p, const fs::path&) { flip_journal_byte(p, 12); },
     "header is damaged"},
    {"the journal of another file",
     [](const fs::path& p, const fs::path& other) { fs::copy_file(journal_path(other), journal_path(p), fs::copy_options::overwrite_existing); },
     "not made for this file (a journal belongs to the array file beside which it was written, at the same "
     "moment). If the journal was copied, moved or restored here apart from its own array file, move it away and "
     "open the store again"},
    {"the bare header of another file's journal",
     [](const fs::path& p, const fs::path& other) {
       put_contents(journal_path(p), contents(journal_path(other), 40));
     },
     "not made for this file (a journal belongs to the array file beside which it was written, at the same "
     "moment). If the journal was copied, moved or restored here apart from its own array file, move it away and "
     "open the store again"},
    {"a header naming 2^40 bytes",
     [](const fs::path& p, const fs::path&) {
       std::string j = contents(journal_path(p));
       put_u64(j, 8, uint64_t{1} << 40);
       put_u64(j, 16, 4096);
       reseal_header(j);
       put_contents(journal_path(p), j);
     },
     "more than the"},
    {"a journal of an earlier version",
     [](const fs::path& p, const fs::path&) {
       std::string j = "VLMJRNL1" + std::string(16, '\0');
       put_u64(j, 8, fs::file_size(p) * 2);
       put_contents(journal_path(p), j);
     },
     "earlier version"},
    {"a symbolic link",
     [](const fs::path& p, const fs::path&) {
       fs::rename(journal_path(p), p.string() + ".aside");
       fs::create_symlink(p.string() + ".aside", journal_path(p));
     },
     "symbolic links"},
};

TEST(JournalCheck, AJournalIsRolledBackOnlyWhenItIsWholeAndThisFilesOwn) {
  test_support::TempDir dir("journal-check");
  const fs::path other = dir.file("other.h5");
  hot_file(other, {0x33, 0x44}, {0x55, 0x66});
  for (const DamageCase& c : kDamageCases) {
    SCOPED_TRACE(c.name);
    const fs::path p = dir.file(std::string(c.name) + ".h5");
    hot_file(p);
    c.damage(p, other);
    const std::string file_before = contents(p);
    const std::string journal_before = contents(journal_path(p));
    auto opened = Hdf5Backend::open(p, false);
    if (c.refusal == nullptr) {
      // A plain HDF5 file is not a store: the backend refuses it after the driver opened it.
      EXPECT_FALSE(fs::exists(journal_path(p)));
      EXPECT_TRUE(holds(p, kOld));
      continue;
    }
    expect_refused(opened, p, c.refusal, file_before, journal_before);
  }
}

// A journal far longer than any journal of its file could be (64 GiB, sparse) is refused as the
// file's own checks refuse it, without being read through: one of zeros for a damaged header,
// and the file's own journal stretched by zeros as one not made for it.
TEST(JournalCheck, AJournalLongerThanItsFileCouldNeedIsRefused) {
  test_support::TempDir dir("journal-check");
  constexpr off_t kApparent = off_t{64} << 30;
  const struct {
    const char* name;
    bool hot;  // the file's own journal, stretched; else a journal of zeros only
    const char* refusal;
  } cases[] = {{"zeros", false, "header is damaged"}, {"stretched", true, "not made for this file"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path p = dir.file(std::string(c.name) + ".h5");
    if (c.hot) {
      hot_file(p);
    } else {
      make_file(p, kOld);
    }
    const int fd = ::open(journal_path(p).c_str(), O_RDWR | O_CREAT, 0644);
    ASSERT_GE(fd, 0);
    const bool stretched = ::ftruncate(fd, kApparent) == 0;
    ::close(fd);
    if (!stretched) GTEST_SKIP() << "the file system takes no sparse file of 64 GiB";
    const std::string file_before = contents(p);
    auto opened = Hdf5Backend::open(p, false);
    ASSERT_FALSE(opened.ok());
    EXPECT_EQ(opened.error().kind(), ErrorKind::IntegrityError);
    const std::string text = opened.error().message();
    EXPECT_NE(text.find(journal_path(p).string()), std::string::npos) << text;
    EXPECT_NE(text.find(c.refusal), std::string::npos) << text;
    EXPECT_EQ(contents(p), file_before);
    EXPECT_EQ(fs::file_size(journal_path(p)), static_cast<uintmax_t>(kApparent));
  }
}

TEST(JournalCheck, ALastBatchTornAtAPageBoundaryIsIgnored) {
  test_support::TempDir dir("journal-check");
  const fs::path p = dir.file("s.h5");
  make_file(p, kOld);
  // The writer ended after its batch was synced, before any overwrite; then the batch loses
  // its end, as an unsynced one may.
  stop_writer(p, kNew, JournalStep::FileWrite, true);
  fs::resize_file(journal_path(p), 4096);
  EXPECT_TRUE(holds(p, kOld));
  EXPECT_FALSE(fs::exists(journal_path(p)));
}

TEST(JournalCheck, ACopyOfThePairTakenTogetherRollsBack) {
  test_support::TempDir dir("journal-check");
  const fs::path p = dir.file("s.h5");
  hot_file(p);
  const fs::path copy = dir.file("copy.h5");
  fs::copy_file(p, copy);
  fs::copy_file(journal_path(p), journal_path(copy));
  EXPECT_TRUE(holds(copy, kOld));
  EXPECT_FALSE(fs::exists(journal_path(copy)));
  EXPECT_TRUE(fs::exists(journal_path(p)));
  EXPECT_TRUE(holds(p, kOld));
}

// ---- The commit mark -----------------------------------------------------------------------------

// The commit mark of the file at `p` (its first 64 bytes).
std::string mark_of(const fs::path& p) { return contents(p, 64); }

// A file with a commit mark whose writer wrote kNew and ended as its commit was about to sync the
// file: its journal is hot, and the file still carries the mark the journal was begun under.
void hot_marked_file(const fs::path& p) {
  make_file(p, kOld, true);
  ASSERT_EQ(mark_of(p).substr(0, 8), "VLMMARK1");
  stop_writer(p, kNew, JournalStep::FileSync, true);
}

// Ends the process before the journal's removal of the first commit: the commit's mark is
// written and synced.
void committed_but_not_removed(const fs::path& p, Fill fill) {
  stop_writer(p, fill, JournalStep::JournalRemove, false);
}

// Makes a file of kOld (with a user block when `user_block`) and puts beside it the hot journal
// of another file with a commit mark, made at `aside`.
std::function<void(const fs::path&, const fs::path&)> beside_another_files_journal(bool user_block) {
  return [user_block](const fs::path& p, const fs::path& aside) {
    hot_marked_file(aside);
    make_file(p, kOld, user_block);
    fs::copy_file(journal_path(aside), journal_path(p));
  };
}

// In a file with a commit mark a journal is written back only while the file carries the mark the
// journal was begun under; a file whose mark closes the journal committed it, and the journal is
// only removed; anything else is refused naming the journal, with both files left as they are.
// The mark is renewed by every commit with a journal and by every rollback, and never saved in
// a journal, so no journal from another moment of the file fits it.
TEST(JournalMark, AJournalFitsItsFileOnlyWhileTheFileCarriesTheMarkItWasBegunUnder) {
  test_support::TempDir dir("journal-mark");
  const std::string refused = "not made for this file (a journal belongs to the array file beside which it was written";
  struct Case {
    const char* name;
    // Makes the file at `p` and its journal; `aside` is a place for a file of its own.
    std::function<void(const fs::path& p, const fs::path& aside)> make;
    const char* refusal;  // nullptr: opened
    Fill holds;           // after the open (or as it was, when refused)
  };
  const Case cases[] = {
      {"its own hot journal", [](const fs::path& p, const fs::path&) { hot_marked_file(p); }, nullptr, kOld},
      {"a copy of the pair taken together",
       [](const fs::path& p, const fs::path& aside) {
         hot_marked_file(aside);
         fs::copy_file(aside, p);
         fs::copy_file(journal_path(aside), journal_path(p));
       },
       nullptr, kOld},
      {"the journal of its commit, left over",
       [](const fs::path& p, const fs::path&) {
         make_file(p, kOld, true);
         committed_but_not_removed(p, kNew);
       },
       nullptr, kNew},
      {"its own journal from before its rollback",
       [](const fs::path& p, const fs::path& aside) {
         hot_marked_file(p);
         fs::copy_file(journal_path(p), aside);
         EXPECT_TRUE(holds(p, kOld));  // rolled back, with a fresh mark
         // A later commit of other bytes, then the old journal put back.
         committed_but_not_removed(p, {0x31, 0x32});
         fs::remove(journal_path(p));
         fs::copy_file(aside, journal_path(p));
       },
       refused.c_str(), {0x31, 0x32}},
      {"the journal of its commit, after a later commit",
       [](const fs::path& p, const fs::path& aside) {
         make_file(p, kOld, true);
         committed_but_not_removed(p, kNew);
         fs::copy_file(journal_path(p), aside);
         fs::remove(journal_path(p));
         committed_but_not_removed(p, {0x31, 0x32});
         fs::remove(journal_path(p));
         fs::copy_file(aside, journal_path(p));
       },
       refused.c_str(), {0x31, 0x32}},
      {"another marked file's journal", beside_another_files_journal(true), refused.c_str(), kOld},
      {"a marked file's journal beside a file without a mark", beside_another_files_journal(false), refused.c_str(),
       kOld},
      {"a damaged mark",
       [](const fs::path& p, const fs::path&) {
         hot_marked_file(p);
         std::fstream f(p, std::ios::in | std::ios::out | std::ios::binary);
         f.seekp(20);
         f.put('\x7f');
       },
       "commit mark at the start of the file is damaged", kNew},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path p = dir.file("m" + std::to_string(n) + ".h5");
    const fs::path aside = dir.file("aside" + std::to_string(n++));
    c.make(p, aside);
    ASSERT_TRUE(fs::exists(journal_path(p)));
    const std::string file_before = contents(p);
    const std::string journal_before = contents(journal_path(p));
    auto opened = Hdf5Backend::open(p, false);
    if (c.refusal == nullptr) {
      // A plain HDF5 file is not a store: the backend refuses it after the driver opened it.
      EXPECT_FALSE(fs::exists(journal_path(p)));
      EXPECT_TRUE(holds(p, c.holds));
      if (c.holds.big == kOld.big) {
        EXPECT_NE(mark_of(p), file_before.substr(0, 64)) << "a rollback renews the mark";
      }
      continue;
    }
    expect_refused(opened, p, c.refusal, file_before, journal_before);
    fs::remove(journal_path(p));
    EXPECT_TRUE(holds(p, c.holds));
  }
}

// ---- The last batch ----------------------------------------------------------------------------

// A batch of a journal: where it starts and ends, and its record heads.
struct BatchAt {
  size_t start = 0;
  size_t end = 0;
  std::vector<size_t> records;
};

uint64_t get_u64(const std::string& s, size_t at) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | static_cast<uint8_t>(s[at + i]);
  return v;
}

// The batches of the whole journal `j` (its header `header` bytes long), read by their heads.
std::vector<BatchAt> batches_of(const std::string& j, size_t header) {
  std::vector<BatchAt> out;
  for (size_t p = header; p + 64 <= j.size();) {
    BatchAt b;
    b.start = p;
    const size_t body_end = p + 32 + get_u64(j, p + 16);
    for (size_t q = p + 32; q < body_end; q += 24 + get_u64(j, q + 8)) b.records.push_back(q);
    b.end = body_end + 32;
    out.push_back(b);
    p = b.end;
  }
  return out;
}

// A marked file whose writer died after the overwrites of its journal's last batch were made
// (before its commit synced the file), the last batch then damaged at one byte: the open, a
// read-only one too, refuses the journal naming it, and leaves both files as they are; no byte
// of the batch is taken for the end of a write that never completed. Without the damage the
// same journal rolls back.
TEST(JournalLastBatch, ADamagedLastBatchWhoseOverwritesWereMadeIsRefusedByTheOpen) {
  test_support::TempDir dir("journal-last");
  const fs::path hot = dir.file("hot.h5");
  hot_marked_file(hot);
  const std::string journal = contents(journal_path(hot));
  const std::vector<BatchAt> batches = batches_of(journal, 64);
  ASSERT_GE(batches.size(), 2u) << "the batch of \"a\" and the flush's";
  const BatchAt& last = batches.back();
  ASSERT_EQ(last.end, journal.size());
  ASSERT_GE(last.records.size(), 1u);
  const struct {
    const char* name;
    size_t at;
  } cases[] = {
      {"the batch's magic", last.start},
      {"the batch's place", last.start + 9},
      {"the batch's length", last.start + 16},
      {"the batch head's CRC", last.start + 25},
      {"the first record's offset", last.records[0] + 1},
      {"the first record's length", last.records[0] + 8},
      {"the first record's CRC", last.records[0] + 17},
      {"the first record's padding", last.records[0] + 21},
      {"the first record's data", last.records[0] + 24},
      {"the last record's length", last.records.back() + 9},
      {"the last record's data", last.end - 40},
      {"the trailer's magic", last.end - 32},
      {"the trailer's length", last.end - 16},
      {"the trailer's CRC", last.end - 2},
  };
  const std::string hot_file_bytes = contents(hot);
  int n = 0;
  for (const bool read_only : {false, true}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (read_only ? ", read-only" : ""));
      const fs::path p = dir.file("d" + std::to_string(n++) + ".h5");
      fs::copy_file(hot, p);
      std::string j = journal;
      j[c.at] = static_cast<char>(j[c.at] ^ 0x01);
      put_contents(journal_path(p), j);
      auto opened = Hdf5Backend::open(p, read_only);
      expect_refused(opened, p, "its last batch", hot_file_bytes, j);
      fs::remove(p);
      fs::remove(journal_path(p));
    }
  }
  EXPECT_TRUE(holds(hot, kOld));
}

// A marked file whose writer died after its last batch was synced and before any overwrite of
// it, the batch then torn as a killed writer or a power loss leaves it: the open rolls the
// batches before it back and drops it.
TEST(JournalLastBatch, ALastBatchTornBeforeItsOverwritesIsDroppedByTheOpen) {
  test_support::TempDir dir("journal-last");
  const fs::path hot = dir.file("hot.h5");
  make_file(hot, kOld, true);
  // The batch of "a" is synced; the writer ends before its first overwrite.
  stop_writer(hot, kNew, JournalStep::FileWrite, true);
  const std::string journal = contents(journal_path(hot));
  const std::vector<BatchAt> batches = batches_of(journal, 64);
  ASSERT_FALSE(batches.empty());
  const BatchAt& last = batches.back();
  ASSERT_GE(last.records.size(), 3u) << "the batch of \"a\", in records of 1 MiB";
  const struct {
    const char* name;
    std::function<void(std::string&)> tear;
  } cases[] = {
      {"ends inside the batch head", [&](std::string& j) { j.resize(last.start + 20); }},
      {"ends inside a record head", [&](std::string& j) { j.resize(last.records[1] + 12); }},
      {"ends inside a record's data", [&](std::string& j) { j.resize(last.records[1] + 4096); }},
      {"ends inside the trailer", [&](std::string& j) { j.resize(last.end - 5); }},
      {"a write of it lost, later ones kept",
       [&](std::string& j) { std::fill(j.begin() + last.records[1], j.begin() + last.records[2], '\0'); }},
      {"zeros from a page's boundary on",
       [&](std::string& j) { std::fill(j.begin() + (last.records[2] / 4096 + 1) * 4096, j.end(), '\0'); }},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path p = dir.file("t" + std::to_string(n++) + ".h5");
    fs::copy_file(hot, p);
    std::string j = journal;
    c.tear(j);
    put_contents(journal_path(p), j);
    EXPECT_TRUE(holds(p, kOld));
    EXPECT_FALSE(fs::exists(journal_path(p)));
    fs::remove(p);
  }
}

// Overwrites 8 KiB in the middle of "a" and the whole of "s" with the bytes of kNew: few enough
// for the flush to journal them in one batch.
bool write_slice_and_small(hid_t file) {
  constexpr hsize_t kSlice = 8192;
  const hsize_t start[1] = {kBig / 2};
  const hsize_t count[1] = {kSlice};
  const std::vector<uint8_t> data(kSlice, kNew.big);
  H5Id a(H5Dopen2(file, "a", H5P_DEFAULT));
  if (!a.valid()) return false;
  H5Id space(H5Dget_space(a.get()));
  H5Id memory(H5Screate_simple(1, count, nullptr));
  return space.valid() && memory.valid() &&
         H5Sselect_hyperslab(space.get(), H5S_SELECT_SET, start, nullptr, count, nullptr) >= 0 &&
         H5Dwrite(a.get(), H5T_NATIVE_UCHAR, memory.get(), space.get(), H5P_DEFAULT, data.data()) >= 0 &&
         write_dataset(file, "s", kSmall, kNew.small, false);
}

// A marked file whose writer died after the one batch of its journal was synced, its overwrites
// made or not, then the journal's first 512 bytes or 4 KiB lost to zeros: its header and the
// batch head with it. Where the records after the zeros show the overwrites, the open, a
// read-only one too, refuses the journal naming it and changes neither file; where they do not,
// the journal is one never completed for all the open can tell, and the open drops it and finds
// the file as its last commit left it.
TEST(JournalLastBatch, AJournalWhoseFirstSectorsAreLostIsRefusedWhereTheFileWasWrittenOver) {
  test_support::TempDir dir("journal-last");
  const struct {
    const char* name;
    JournalStep stop;  // the step the writer ended before, after its batch was synced
    bool made;
  } writers[] = {{"overwrites made", JournalStep::FileSync, true}, {"overwrites not made", JournalStep::FileWrite, false}};
  int n = 0;
  for (const auto& w : writers) {
    const fs::path hot = dir.file(std::string(w.name) + ".h5");
    make_file(hot, kOld, true);
    stop_writer(hot, write_slice_and_small, w.stop, true);
    const std::string journal = contents(journal_path(hot));
    const std::vector<BatchAt> batches = batches_of(journal, 64);
    ASSERT_EQ(batches.size(), 2u) << "the empty batch after the header, and the flush's";
    ASSERT_EQ(batches.back().end, journal.size());
    ASSERT_GT(batches.back().records.back(), 4096u) << "a record head after the first 4 KiB";
    const std::string hot_file_bytes = contents(hot);
    for (const size_t lost : {size_t{512}, size_t{4096}}) {
      for (const bool read_only : {false, true}) {
        SCOPED_TRACE(std::string(w.name) + ", the first " + std::to_string(lost) + " bytes lost" +
                     (read_only ? ", read-only" : ""));
        const fs::path p = dir.file("z" + std::to_string(n++) + ".h5");
        fs::copy_file(hot, p);
        std::string j = journal;
        std::fill(j.begin(), j.begin() + static_cast<std::ptrdiff_t>(lost), '\0');
        put_contents(journal_path(p), j);
        auto opened = Hdf5Backend::open(p, read_only);
        if (w.made) {
          expect_refused(opened, p, "its header is damaged (lost to zeros", hot_file_bytes, j);
        } else {
          EXPECT_FALSE(fs::exists(journal_path(p)));
          EXPECT_TRUE(holds(p, kOld));
        }
      }
    }
  }
}

// After the writer died, another program added an attribute to the marked file with its own
// HDF5 file driver (which keeps the user block, and so the mark): the open refuses the journal,
// whose saved bytes would be laid over the file's new layout, and changes neither file.
TEST(JournalLastBatch, AJournalIsRefusedOverAFileAnotherProgramChangedSince) {
  test_support::TempDir dir("journal-last");
  const fs::path p = dir.file("s.h5");
  hot_marked_file(p);
  {
    H5Lock lock;
    H5Id file(H5Fopen(p.c_str(), H5F_ACC_RDWR, H5P_DEFAULT));
    ASSERT_TRUE(file.valid());
    ASSERT_TRUE(write_str_attr(file.get(), "added_by_another_program", "yes").ok());
    ASSERT_GE(H5Fclose(file.release()), 0);
  }
  const std::string file_before = contents(p);
  const std::string journal_before = contents(journal_path(p));
  for (const bool read_only : {true, false}) {
    SCOPED_TRACE(read_only ? "read-only" : "writable");
    auto opened = Hdf5Backend::open(p, read_only);
    expect_refused(opened, p, "the file is not as it was when the journal was begun", file_before, journal_before);
  }
}

// ---- Bounded memory ----------------------------------------------------------------------------

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kAddressSpaceLimitWorks = false;  // the sanitizers reserve terabytes
#else
constexpr bool kAddressSpaceLimitWorks = true;
#endif
constexpr rlim_t kAddressSpace = rlim_t{1} << 30;

// Runs `body` in a forked child under a 1 GiB address-space limit, or one of `above_in_use`
// bytes above what the child has in use (none under the sanitizers); its exit status.
int run_limited(const std::function<int()>& body, rlim_t above_in_use = 0) {
  std::fflush(nullptr);
  const pid_t pid = ::fork();
  if (pid == 0) {
    rlim_t bytes = kAddressSpace;
    if (above_in_use != 0) {
      std::ifstream statm("/proc/self/statm");
      uint64_t pages = 0;
      statm >> pages;
      bytes = pages * static_cast<rlim_t>(::sysconf(_SC_PAGE_SIZE)) + above_in_use;
    }
    const rlimit limit{bytes, bytes};
    if (kAddressSpaceLimitWorks && ::setrlimit(RLIMIT_AS, &limit) != 0) ::_exit(90);
    ::_exit(body());
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return status;
}

TEST(JournalMemory, ATailPastTheEndOfAllocationIsCutWithoutAJournal) {
  test_support::TempDir dir("journal-memory");
  const fs::path p = dir.file("s.h5");
  make_file(p, kOld);
  const uintmax_t size = fs::file_size(p);
  // 2 GiB of bytes that belong to no state (sparse: no disk space).
  fs::resize_file(p, size + (uintmax_t{2} << 30));
  const int status = run_limited([&] {
    H5Lock lock;
    H5Id file(test_support::open_array_file(p.string(), H5F_ACC_RDWR));
    if (!file.valid()) return 2;
    if (!write_both(file.get(), kNew, false)) return 3;
    return flush_array_file(file.get()) >= 0 && H5Fclose(file.release()) >= 0 ? 0 : 4;
  });
  ASSERT_TRUE(WIFEXITED(status)) << "the writer died with status " << status;
  ASSERT_EQ(WEXITSTATUS(status), 0);
  EXPECT_FALSE(fs::exists(journal_path(p)));
  EXPECT_EQ(fs::file_size(p), size);
  EXPECT_TRUE(holds(p, kNew));
}

// A record claiming 4 GiB is no record a writer makes (a writer's records hold 1 MiB at most):
// the open refuses the journal, and does so in bounded memory, reading none of what it claims.
TEST(JournalMemory, ATinyJournalClaimingAHugeRecordIsRefusedInBoundedMemory) {
  test_support::TempDir dir("journal-memory");
  const fs::path p = dir.file("s.h5");
  make_file(p, kOld);
  // A file of more than 4 GiB (a sparse tail of no state), so that a record of 4 GiB fits in it.
  fs::resize_file(p, fs::file_size(p) + (uintmax_t{4} << 30));
  // A writer that ended after its first batch was synced, before any overwrite.
  stop_writer(p, kNew, JournalStep::FileWrite, true);
  std::string j = contents(journal_path(p), kFirstRecordLengthAt + 16);
  put_u64(j, kFirstRecordLengthAt, uint64_t{1} << 32);
  put_contents(journal_path(p), j);
  const std::string file_before = contents(p, 1 << 20);
  const int status = run_limited([&] {
    auto opened = Hdf5Backend::open(p, false);
    return !opened.ok() && opened.error().kind() == ErrorKind::IntegrityError &&
                   opened.error().message().find("is damaged at byte " + std::to_string(kFirstRecordLengthAt - 8)) !=
                       std::string::npos
               ? 0
               : 1;
  });
  ASSERT_TRUE(WIFEXITED(status)) << "the reader died with status " << status;
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(contents(journal_path(p)), j);
  EXPECT_TRUE(contents(p, 1 << 20) == file_before);
  fs::remove(journal_path(p));
  EXPECT_TRUE(holds(p, kOld));
}

// Overwrites one byte of every row of a committed chunked dataset of 64-byte rows: without a
// chunk cache HDF5 hands each to the driver alone, a million overwrites of one byte that are
// neither adjacent nor few, as a column of a long packed dataset is. They wait and are journaled
// within a bounded memory: under a limit of 112 MiB above what the writer has in use before it
// opens the file, which a map node per waiting overwrite and per journaled range would exceed.
TEST(JournalMemory, AMillionSmallOverwritesAreJournaledInBoundedMemory) {
  test_support::TempDir dir("journal-memory");
  const fs::path p = dir.file("s.h5");
  constexpr hsize_t kRows = 1u << 20;
  constexpr hsize_t kWidth = 64;
  auto column = [&](hid_t file, bool create, uint8_t byte) {
    H5Id d;
    if (create) {
      const hsize_t dims[2] = {kRows, kWidth};
      const hsize_t chunk[2] = {1024, kWidth};
      H5Id space(H5Screate_simple(2, dims, nullptr));
      H5Id dcpl(H5Pcreate(H5P_DATASET_CREATE));
      if (H5Pset_chunk(dcpl.get(), 2, chunk) < 0) return false;
      d.reset(H5Dcreate2(file, "c", H5T_NATIVE_UCHAR, space.get(), H5P_DEFAULT, dcpl.get(), H5P_DEFAULT));
      const std::vector<uint8_t> zeros(kRows * kWidth, 0);
      if (!d.valid() || H5Dwrite(d.get(), H5T_NATIVE_UCHAR, H5S_ALL, H5S_ALL, H5P_DEFAULT, zeros.data()) < 0) {
        return false;
      }
      return true;
    }
    H5Id dapl(H5Pcreate(H5P_DATASET_ACCESS));
    if (H5Pset_chunk_cache(dapl.get(), 0, 0, 0.75) < 0) return false;
    d.reset(H5Dopen2(file, "c", dapl.get()));
    H5Id space(H5Dget_space(d.get()));
    const hsize_t start[2] = {0, 7};
    const hsize_t count[2] = {kRows, 1};
    H5Id mem(H5Screate_simple(2, count, nullptr));
    if (H5Sselect_hyperslab(space.get(), H5S_SELECT_SET, start, nullptr, count, nullptr) < 0) return false;
    const std::vector<uint8_t> values(kRows, byte);
    return d.valid() &&
           H5Dwrite(d.get(), H5T_NATIVE_UCHAR, mem.get(), space.get(), H5P_DEFAULT, values.data()) >= 0;
  };
  {
    H5Lock lock;
    auto fapl = array_file_access(true);
    ASSERT_TRUE(fapl.ok());
    H5Id file(H5Fcreate(p.c_str(), H5F_ACC_EXCL, H5P_DEFAULT, fapl->get()));
    ASSERT_TRUE(file.valid());
    ASSERT_TRUE(column(file.get(), true, 0));
    ASSERT_GE(flush_array_file(file.get()), 0);
  ASSERT_GE(H5Fclose(file.release()), 0);
  }
  const int status = run_limited(
      [&] {
        H5Lock lock;
        H5Id file(test_support::open_array_file(p.string(), H5F_ACC_RDWR));
        if (!file.valid()) return 2;
        if (!column(file.get(), false, 0x5a)) return 3;
        return flush_array_file(file.get()) >= 0 && H5Fclose(file.release()) >= 0 ? 0 : 4;
      },
      rlim_t{112} << 20);
  ASSERT_TRUE(WIFEXITED(status)) << "the writer died with status " << status;
  ASSERT_EQ(WEXITSTATUS(status), 0);
  EXPECT_FALSE(fs::exists(journal_path(p)));
  H5Lock lock;
  H5Id file(test_support::open_array_file(p.string(), H5F_ACC_RDONLY));
  H5Id d(H5Dopen2(file.get(), "c", H5P_DEFAULT));
  std::vector<uint8_t> data(kRows * kWidth);
  ASSERT_GE(H5Dread(d.get(), H5T_NATIVE_UCHAR, H5S_ALL, H5S_ALL, H5P_DEFAULT, data.data()), 0);
  for (hsize_t r = 0; r < kRows; r += 4099) {
    ASSERT_EQ(data[r * kWidth + 7], 0x5a) << r;
    ASSERT_EQ(data[r * kWidth + 8], 0) << r;
  }
}

// ---- Forked processes ----------------------------------------------------------------------------

// What a child forked from the file's opener does with the file it inherited.
struct ForkCase {
  const char* name;
  bool mid_interval;  // the parent forks with changes since its last flush and a journal
  int (*child)(hid_t file);  // its exit status: 0 when all went as it should
};

const ForkCase kForkCases[] = {
    {"flush", true, [](hid_t file) { return flush_array_file(file) >= 0 ? 1 : 0; }},
    {"close", true, [](hid_t file) { return H5Fclose(file) >= 0 ? 0 : 2; }},
    // The library's exit handler closes the file.
    {"exit with the file open", true, [](hid_t) -> int { std::exit(0); }},
    {"exit between flushes", false, [](hid_t) -> int { std::exit(0); }},
};

TEST(JournalFork, AForkedChildChangesNothingOfTheOpenersFileJournalOrLock) {
  for (const ForkCase& c : kForkCases) {
    SCOPED_TRACE(c.name);
    test_support::TempDir dir("journal-fork");
    const fs::path p = dir.file("s.h5");
    make_file(p, kOld);
    H5Id file(test_support::open_array_file(p.string(), H5F_ACC_RDWR));
    ASSERT_TRUE(file.valid());
    // "a" is journaled and overwritten at once, "s" waits for the flush.
    ASSERT_TRUE(write_both(file.get(), kNew, false));
    if (!c.mid_interval) {
      ASSERT_GE(flush_array_file(file.get()), 0);
    }
    ASSERT_EQ(fs::exists(journal_path(p)), c.mid_interval);
    const std::string file_before = contents(p);
    const std::string journal_before = c.mid_interval ? contents(journal_path(p)) : "";
    std::fflush(nullptr);
    const pid_t pid = ::fork();
    if (pid == 0) ::_exit(c.child(file.get()));
    int status = 0;
    ::waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(contents(p), file_before);
    ASSERT_EQ(fs::exists(journal_path(p)), c.mid_interval);
    if (c.mid_interval) {
      EXPECT_EQ(contents(journal_path(p)), journal_before);
    }
    // The parent's lock still holds against another open.
    const int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    EXPECT_NE(::flock(fd, LOCK_EX | LOCK_NB), 0);
    ::close(fd);
    ASSERT_GE(flush_array_file(file.get()), 0);
  ASSERT_GE(H5Fclose(file.release()), 0);
    EXPECT_FALSE(fs::exists(journal_path(p)));
    EXPECT_TRUE(holds(p, kNew));
  }
}

}  // namespace
}  // namespace vellumar::storage::hdf5
