// The check of a journal's last batch on files and journals written byte by byte: a last batch
// whose writing never completed (the journal ends inside it, or a power loss left zeros where
// some of its writes were lost) is dropped and the batches before it are rolled back, since
// nothing was written over the file after it; a last batch damaged after its overwrites were
// made is refused, whichever of its bytes is damaged, and so is a journal whose file no longer
// has the first and last bytes the journal was begun on. Each for the three headers a journal
// can have: a marked file's with its CRCs, the one earlier builds wrote for marked files, and a
// file's without a mark.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "storage/hdf5/driver/journal_format.h"
#include "support/assert_ok.h"
#include "support/temp_dir.h"

namespace vellumar::storage::hdf5 {
namespace {

namespace fs = std::filesystem;

using Ranges = std::vector<std::pair<uint64_t, uint64_t>>;

constexpr uint64_t kCommitted = 64 * 1024;
constexpr uint64_t kSectorBytes = 512;
constexpr size_t kBatchHeadBytes = 32;
constexpr size_t kRecordHeadBytes = 24;
constexpr size_t kTrailerBytes = 32;

enum class Format {
  Marked,    // a file with a commit mark, the journal with CRCs of its first and last bytes
  MarkOnly,  // a file with a commit mark, the journal as earlier builds wrote it: no CRCs
  Windows,   // a file without room for a mark
};

const char* name_of(Format f) {
  switch (f) {
    case Format::Marked: return "marked";
    case Format::MarkOnly: return "marked, earlier header";
    case Format::Windows: return "without a mark";
  }
  return "?";
}

std::string read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void write_all(const fs::path& p, const std::string& bytes) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

void put_le(std::string& s, size_t at, uint64_t v, int n) {
  for (int i = 0; i < n; ++i) s[at + i] = static_cast<char>(v >> (8 * i));
}

struct Fd {
  int fd;
  explicit Fd(const fs::path& p, int flags = O_RDWR) : fd(::open(p.c_str(), flags | O_CLOEXEC, 0644)) {}
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// Where the parts of a batch lie in its journal.
struct BatchPlace {
  uint64_t start = 0;
  uint64_t end = 0;
  std::vector<uint64_t> records;  // each record head
  Ranges ranges;
};

// An array file of kCommitted random bytes (with room for a commit mark, or without) and the
// journal of an interval of it: batches of its ranges, each followed (when told) by its
// overwrites, and bytes added past the committed end.
class Interval {
 public:
  Interval(const test_support::TempDir& dir, Format format, uint32_t seed)
      : format_(format), file_(dir.file("f.h5")), journal_(dir.file("f.h5-journal")) {
    std::mt19937 rng(seed);
    committed_.resize(kCommitted);
    for (char& c : committed_) c = static_cast<char>(rng());
    if (format != Format::Windows) {
      std::memset(committed_.data(), 0, kUserBlockBytes);
      const char signature[8] = {'\x89', 'H', 'D', 'F', '\r', '\n', '\x1a', '\n'};
      std::memcpy(committed_.data() + kUserBlockBytes, signature, 8);
    }
    write_all(file_, committed_);
    Fd fd(file_);
    if (format != Format::Windows) {
      CommitMark mark;
      EXPECT_TRUE(random_mark_bytes(&mark.nonce));
      EXPECT_TRUE(write_file_mark(fd.fd, mark));
    }
    committed_ = read_all(file_);
  }

  // Appends a batch of `ranges` and, when `overwrite`, writes other bytes over them.
  BatchPlace batch(const Ranges& ranges, bool overwrite) {
    Fd fd(file_);
    Fd jfd(journal_, O_RDWR | O_CREAT);
    BatchPlace place;
    JournalIdentity identity;
    const JournalIdentity* header = nullptr;
    if (jsize_ == 0) {
      EXPECT_TRUE(file_identity(fd.fd, kCommitted, &identity));
      if (format_ != Format::Windows) {
        FileMark found;
        EXPECT_TRUE(read_file_mark(fd.fd, &found));
        EXPECT_TRUE(found.room);
        identity.marked = true;
        identity.nonce = found.mark.nonce;
        EXPECT_TRUE(random_mark_bytes(&identity.token));
      }
      if (format_ == Format::MarkOnly) {
        // The header earlier builds wrote: magic, committed size, nonce, token, CRC of the 48
        // bytes before, 12 zero bytes; the first batch follows at once.
        std::string h(64, '\0');
        std::memcpy(h.data(), "VLMJRNL3", 8);
        put_le(h, 8, kCommitted, 8);
        std::memcpy(h.data() + 16, identity.nonce.data(), 16);
        std::memcpy(h.data() + 32, identity.token.data(), 16);
        put_le(h, 48, crc(0, reinterpret_cast<const uint8_t*>(h.data()), 48), 4);
        EXPECT_TRUE(pwrite_all(jfd.fd, reinterpret_cast<const uint8_t*>(h.data()), h.size(), 0));
        jsize_ = h.size();
      } else {
        header = &identity;
      }
    }
    JournalWriteError error;
    const uint64_t before = jsize_;
    EXPECT_TRUE(append_batch(jfd.fd, &jsize_, header, fd.fd, ranges, &error)) << error.what;
    place.end = jsize_;
    place.start = place.end - kTrailerBytes;
    for (const auto& [a, b] : ranges) place.start -= kRecordHeadBytes + (b - a);
    place.start -= kBatchHeadBytes;
    EXPECT_GE(place.start, before);
    uint64_t at = place.start + kBatchHeadBytes;
    for (const auto& [a, b] : ranges) {
      place.records.push_back(at);
      at += kRecordHeadBytes + (b - a);
    }
    place.ranges = ranges;
    if (overwrite) {
      for (const auto& [a, b] : ranges) {
        std::string other(b - a, '\0');
        for (uint64_t i = a; i < b; ++i) other[i - a] = static_cast<char>(committed_[i] ^ 0x5a);
        EXPECT_TRUE(pwrite_all(fd.fd, reinterpret_cast<const uint8_t*>(other.data()), other.size(), a));
      }
    }
    return place;
  }

  // Bytes a writer added past the committed end.
  void append_past_end() {
    std::ofstream out(file_, std::ios::binary | std::ios::app);
    out << std::string(3000, 'x');
  }

  Result<JournalPlan> check() const {
    Fd fd(file_);
    Fd jfd(journal_, O_RDONLY);
    return check_journal(jfd.fd, fd.fd, journal_.string(), file_.string());
  }

  // Checks the journal and writes it back; the error of the check, if any.
  Status roll_back() const {
    Fd fd(file_);
    Fd jfd(journal_, O_RDONLY);
    VELLUMAR_ASSIGN_OR_RETURN(JournalPlan plan, check_journal(jfd.fd, fd.fd, journal_.string(), file_.string()));
    if (!plan.restore) return TimeSeriesError::integrity("nothing to roll back");
    return apply_journal(jfd.fd, fd.fd, plan, journal_.string(), file_.string());
  }

  std::string journal() const { return read_all(journal_); }
  void set_journal(const std::string& bytes) const { write_all(journal_, bytes); }
  std::string file() const { return read_all(file_); }
  void set_file(const std::string& bytes) const { write_all(file_, bytes); }
  void set_file_byte(uint64_t at, char c) const {
    std::fstream f(file_, std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(static_cast<std::streamoff>(at));
    f.put(c);
  }
  const std::string& committed() const { return committed_; }
  const fs::path& journal_path() const { return journal_; }

 private:
  Format format_;
  fs::path file_, journal_;
  std::string committed_;
  uint64_t jsize_ = 0;
};

constexpr Format kFormats[] = {Format::Marked, Format::MarkOnly, Format::Windows};

// The ranges of a batch: in the file's first and last 4 KiB, in the middle, one of several
// sectors; the second record's head lies across a sector's boundary of the journal (10 bytes
// before it), so that a power loss can lose either part of it.
Ranges ranges_across_a_sector(uint64_t batch_start) {
  const uint64_t first_head = batch_start + kBatchHeadBytes;
  const uint64_t boundary = (first_head + kRecordHeadBytes + 100 + kSectorBytes - 1) / kSectorBytes * kSectorBytes;
  const uint64_t first_len = boundary - 10 - first_head - kRecordHeadBytes;
  return {{600, 600 + first_len}, {20000, 20100}, {30000, 33000}, {kCommitted - 300, kCommitted - 100}};
}

// Where a batch would start: after the header (and the empty batch of a marked header).
uint64_t first_batch_at(Format f) {
  switch (f) {
    case Format::Marked: return 64 + kBatchHeadBytes + kTrailerBytes;
    case Format::MarkOnly: return 64;
    case Format::Windows: return 40;
  }
  return 0;
}

// A last batch whose writing never completed, as a killed writer or a power loss leaves it: the
// journal ends inside it, or holds zeros where its writes were lost (from a write's start, a
// record head's, or from a sector's boundary, up to a sector's boundary or the batch's end).
struct TearCase {
  const char* name;
  std::function<void(std::string& j, const BatchPlace& b)> tear;
};

uint64_t sector_in(uint64_t head) { return (head / kSectorBytes + 1) * kSectorBytes; }

void zero(std::string& j, uint64_t from, uint64_t to) {
  to = std::min<uint64_t>(to, j.size());
  if (from < to) std::memset(j.data() + from, 0, to - from);
}

const TearCase kTears[] = {
    {"ends inside the batch head", [](std::string& j, const BatchPlace& b) { j.resize(b.start + 10); }},
    {"ends after the batch head", [](std::string& j, const BatchPlace& b) { j.resize(b.start + kBatchHeadBytes); }},
    {"ends inside a record's offset", [](std::string& j, const BatchPlace& b) { j.resize(b.records[1] + 5); }},
    {"ends inside a record's CRC", [](std::string& j, const BatchPlace& b) { j.resize(b.records[1] + 18); }},
    {"ends inside a record head's padding", [](std::string& j, const BatchPlace& b) { j.resize(b.records[1] + 22); }},
    {"ends inside a record's data", [](std::string& j, const BatchPlace& b) { j.resize(b.records[2] + 1000); }},
    {"ends inside the trailer", [](std::string& j, const BatchPlace& b) { j.resize(b.end - 10); }},
    {"ends before the trailer", [](std::string& j, const BatchPlace& b) { j.resize(b.end - kTrailerBytes); }},
    {"zeros from a record head on", [](std::string& j, const BatchPlace& b) { zero(j, b.records[2], b.end); }},
    {"zeros from a record head to a sector's boundary, later bytes kept",
     [](std::string& j, const BatchPlace& b) { zero(j, b.records[2], sector_in(b.records[2])); }},
    {"a lost write, later writes kept",
     [](std::string& j, const BatchPlace& b) { zero(j, b.records[1], b.records[3]); }},
    {"zeros from a sector's boundary inside a record head on",
     [](std::string& j, const BatchPlace& b) { zero(j, sector_in(b.records[1]), b.end); }},
    {"a lost sector from a boundary inside a record head, later bytes kept",
     [](std::string& j, const BatchPlace& b) { zero(j, sector_in(b.records[1]), sector_in(b.records[1]) + 512); }},
    {"a lost sector ending inside a record head",
     [](std::string& j, const BatchPlace& b) {
       zero(j, std::max(b.start, sector_in(b.records[1]) - 512), sector_in(b.records[1]));
     }},
    {"zeros from the batch's start to a sector's boundary",
     [](std::string& j, const BatchPlace& b) { zero(j, b.start, sector_in(b.start)); }},
    {"the batch head lost, its records kept",
     [](std::string& j, const BatchPlace& b) { zero(j, b.start, b.start + kBatchHeadBytes); }},
    {"the trailer lost", [](std::string& j, const BatchPlace& b) { zero(j, b.end - kTrailerBytes, b.end); }},
    {"the whole batch lost", [](std::string& j, const BatchPlace& b) { zero(j, b.start, b.end); }},
    {"the whole batch lost, the journal cut at a sector",
     [](std::string& j, const BatchPlace& b) {
       zero(j, b.start, b.end);
       j.resize(sector_in(b.start));
     }},
};

// Every torn shape of the last batch, alone or after a complete batch whose overwrites were made:
// the check drops the torn batch, and the rollback gives back the committed file.
TEST(JournalTear, ALastBatchWhoseWritingNeverCompletedIsDroppedAndTheRestRolledBack) {
  for (const Format format : kFormats) {
    for (const bool earlier : {false, true}) {
      for (const TearCase& c : kTears) {
        SCOPED_TRACE(std::string(name_of(format)) + (earlier ? ", after a complete batch, " : ", ") + c.name);
        test_support::TempDir dir("journal-tear");
        Interval interval(dir, format, 7);
        if (earlier) interval.batch({{1000, 1500}, {40000, 41000}}, true);
        const uint64_t start = earlier ? interval.journal().size() : first_batch_at(format);
        const BatchPlace last = interval.batch(ranges_across_a_sector(start), false);
        ASSERT_EQ(last.start, start);
        ASSERT_LT(last.records[1], sector_in(last.records[1]));
        ASSERT_GT(last.records[1] + 20, sector_in(last.records[1])) << "the second record head crosses a sector";
        interval.append_past_end();
        std::string j = interval.journal();
        c.tear(j, last);
        interval.set_journal(j);
        auto plan = interval.check();
        VELLUMAR_ASSERT_OK(plan);
        EXPECT_TRUE(plan->restore);
        EXPECT_EQ(plan->end, last.start);
        VELLUMAR_ASSERT_OK(interval.roll_back());
        EXPECT_TRUE(interval.file() == interval.committed());
      }
    }
  }
}

// A last batch whose overwrites were made (all of them, or the first half), then damaged at any
// one of its bytes (each of its heads' and trailer's, and a sample of its saved bytes), is refused naming the journal: its records, read where they are whole, show
// ranges of the file that no longer hold the bytes they saved, or are records no writer makes.
// The journal and the file stay as they are.
TEST(JournalTear, ALastBatchDamagedAfterItsOverwritesIsRefusedWhicheverByteIsDamaged) {
  for (const Format format : kFormats) {
    for (const bool half : {false, true}) {
      SCOPED_TRACE(std::string(name_of(format)) + (half ? ", half the overwrites made" : ", every overwrite made"));
      test_support::TempDir dir("journal-tear");
      Interval interval(dir, format, 11);
      const Ranges ranges = ranges_across_a_sector(first_batch_at(format));
      const BatchPlace last = interval.batch(ranges, !half);
      if (half) {
        // The overwrites of the first two ranges only.
        const std::string committed = interval.committed();
        for (size_t r = 0; r < 2; ++r) {
          for (uint64_t i = ranges[r].first; i < ranges[r].second; ++i) {
            interval.set_file_byte(i, static_cast<char>(committed[i] ^ 0x5a));
          }
        }
      }
      interval.append_past_end();
      const std::string journal = interval.journal();
      const std::string file = interval.file();
      // Every byte of the heads and the trailer, and every 61st of the saved bytes.
      std::vector<uint64_t> bytes;
      for (uint64_t at = last.start; at < last.start + kBatchHeadBytes; ++at) bytes.push_back(at);
      for (size_t r = 0; r < last.records.size(); ++r) {
        const uint64_t head = last.records[r];
        const uint64_t data_end = head + kRecordHeadBytes + (ranges[r].second - ranges[r].first);
        for (uint64_t at = head; at < head + kRecordHeadBytes; ++at) bytes.push_back(at);
        for (uint64_t at = head + kRecordHeadBytes; at < data_end; at += 61) bytes.push_back(at);
      }
      for (uint64_t at = last.end - kTrailerBytes; at < last.end; ++at) bytes.push_back(at);
      for (const uint64_t at : bytes) {
        std::string j = journal;
        j[at] = static_cast<char>(j[at] ^ 0x10);
        interval.set_journal(j);
        auto plan = interval.check();
        ASSERT_FALSE(plan.ok()) << "byte " << at << " of the batch at " << last.start;
        EXPECT_TRUE(plan.error().is(ErrorKind::IntegrityError)) << plan.error().debug();
        EXPECT_NE(plan.error().message().find(interval.journal_path().string()), std::string::npos);
      }
      EXPECT_TRUE(interval.file() == file);
    }
  }
}

// The journal cut inside a batch whose overwrites were made, where its first record still shows
// them; and where no record is left but the overwrites changed the file's first bytes, which a
// journal with CRCs of them shows (a journal of the earlier marked header cannot tell).
TEST(JournalTear, ACutBatchWhoseOverwritesTheFileShowsIsRefused) {
  const struct {
    const char* name;
    uint64_t keep;  // bytes of the batch kept
    bool refused_without_crcs;
  } cases[] = {
      {"after its first record head", kBatchHeadBytes + kRecordHeadBytes, true},
      {"after its batch head", kBatchHeadBytes, false},
  };
  for (const Format format : kFormats) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(name_of(format)) + ", cut " + c.name);
      test_support::TempDir dir("journal-tear");
      Interval interval(dir, format, 13);
      const BatchPlace last = interval.batch(ranges_across_a_sector(first_batch_at(format)), true);
      std::string j = interval.journal();
      j.resize(last.start + c.keep);
      interval.set_journal(j);
      auto plan = interval.check();
      if (format == Format::MarkOnly && !c.refused_without_crcs) {
        VELLUMAR_EXPECT_OK(plan);
        continue;
      }
      ASSERT_FALSE(plan.ok());
      EXPECT_TRUE(plan.error().is(ErrorKind::IntegrityError)) << plan.error().debug();
    }
  }
}

// Damage that garbles the records after a batch head that still begins with its magic and its
// place (bytes of it lost, or bytes added, or overwritten across its end) is refused whether or
// not the overwrites were made, for every header: records no writer makes are never the torn
// end of a batch. The ranges lie outside the file's first and last 4 KiB, which would show the
// overwrites otherwise.
TEST(JournalTear, RecordsGarbledAfterABatchHeadAreRefused) {
  const struct {
    const char* name;
    std::function<void(std::string& j, uint64_t start)> damage;
  } cases[] = {
      {"40 bytes lost from the head's length on", [](std::string& j, uint64_t s) { j.erase(s + 16, 40); }},
      {"15 bytes added in the head", [](std::string& j, uint64_t s) { j.insert(s + 20, std::string(15, '\x5c')); }},
      {"50 bytes overwritten from the head's length on",
       [](std::string& j, uint64_t s) {
         for (uint64_t i = s + 21; i < s + 71; ++i) j[i] = static_cast<char>(i * 37 + 11);
       }},
  };
  for (const Format format : kFormats) {
    for (const bool overwritten : {false, true}) {
      for (const auto& c : cases) {
        SCOPED_TRACE(std::string(name_of(format)) + ", " + c.name + (overwritten ? ", overwrites made" : ""));
        test_support::TempDir dir("journal-tear");
        Interval interval(dir, format, 23);
        const BatchPlace last = interval.batch({{9000, 9100}, {20000, 20100}, {30000, 31000}}, overwritten);
        std::string j = interval.journal();
        c.damage(j, last.start);
        interval.set_journal(j);
        auto plan = interval.check();
        ASSERT_FALSE(plan.ok());
        EXPECT_TRUE(plan.error().is(ErrorKind::IntegrityError)) << plan.error().debug();
        EXPECT_NE(plan.error().message().find("its last batch"), std::string::npos) << plan.error().message();
      }
    }
  }
}

// After the writer died, another program changed the file (a byte of its first or last 4 KiB,
// as an HDF5 library adding an attribute rewrites the superblock and the end): a marked journal
// whose CRCs no longer match is refused, though the file still carries the mark it was begun
// under, and nothing is written. The same journal without a change rolls back.
TEST(JournalTear, AJournalIsRefusedWhenTheFileWasChangedSinceItWasBegun) {
  const struct {
    const char* name;
    uint64_t at;  // the byte changed; kCommitted: none
    const char* refusal;
  } cases[] = {
      {"unchanged", kCommitted, nullptr},
      {"a byte of the first 4 KiB", 700, "the file is not as it was when the journal was begun"},
      {"a byte of the last 4 KiB", kCommitted - 50, "the file is not as it was when the journal was begun"},
  };
  for (const bool overwritten : {false, true}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (overwritten ? ", overwrites made" : ""));
      test_support::TempDir dir("journal-tear");
      Interval interval(dir, Format::Marked, 17);
      interval.batch({{1000, 1500}, {40000, 41000}}, overwritten);
      if (c.at < kCommitted) interval.set_file_byte(c.at, '\x42');
      const std::string file = interval.file();
      const std::string journal = interval.journal();
      auto plan = interval.check();
      if (c.refusal == nullptr) {
        VELLUMAR_ASSERT_OK(interval.roll_back());
        EXPECT_TRUE(interval.file() == interval.committed());
        continue;
      }
      ASSERT_FALSE(plan.ok());
      EXPECT_TRUE(plan.error().is(ErrorKind::IntegrityError)) << plan.error().debug();
      EXPECT_NE(plan.error().message().find(c.refusal), std::string::npos) << plan.error().message();
      EXPECT_TRUE(interval.file() == file);
      EXPECT_TRUE(interval.journal() == journal);
    }
  }
}

// A header this build does not know (a later format, or a damaged magic) is refused, never taken
// for a torn one: with the empty batch that follows a marked header, a build that knows no such
// header finds a complete batch and refuses it too, even when the journal's own batch is damaged.
// A header cut short or lost to zeros is torn, and the journal is dropped.
TEST(JournalTear, AHeaderIsTornOnlyWhenCutShortOrLost) {
  const struct {
    const char* name;
    std::function<void(std::string& j)> change;
    bool refused;
  } cases[] = {
      {"an unknown magic", [](std::string& j) { j[7] = 'X'; }, true},
      {"an unknown magic and a damaged batch",
       [](std::string& j) {
         j[7] = 'X';
         j[first_batch_at(Format::Marked) + 40] ^= 1;
       },
       true},
      {"a damaged CRC", [](std::string& j) { j[56] ^= 1; }, true},
      {"cut inside the header", [](std::string& j) { j.resize(50); }, false},
      {"cut inside the magic", [](std::string& j) { j.resize(5); }, false},
      {"the first sector lost, the journal cut there",
       [](std::string& j) {
         j.resize(512);
         zero(j, 0, 512);
       },
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test_support::TempDir dir("journal-tear");
    Interval interval(dir, Format::Marked, 19);
    interval.batch({{1000, 1500}}, false);
    std::string j = interval.journal();
    c.change(j);
    interval.set_journal(j);
    auto plan = interval.check();
    if (!c.refused) {
      VELLUMAR_ASSERT_OK(plan);
      EXPECT_FALSE(plan->restore);
      continue;
    }
    ASSERT_FALSE(plan.ok());
    EXPECT_NE(plan.error().message().find("its header is damaged"), std::string::npos) << plan.error().message();
  }
}

// Every refusal of a journal as damaged says what the owner can do, and that reading the file
// without its journal may fail too, a copy of one moment being then the only way back.
TEST(JournalTear, EveryDamagedJournalRefusalSaysWhatCanBeDone) {
  const struct {
    const char* name;
    const char* refusal;
    std::function<void(std::string& j, const BatchPlace& first, const BatchPlace& second)> damage;
  } cases[] = {
      {"an unknown magic", "its header is damaged", [](std::string& j, const BatchPlace&, const BatchPlace&) {
         j[7] = 'X';
       }},
      {"a damaged CRC of the header", "its header is damaged",
       [](std::string& j, const BatchPlace&, const BatchPlace&) { j[56] ^= 1; }},
      {"the header lost to zeros", "its header is damaged",
       [](std::string& j, const BatchPlace&, const BatchPlace&) { zero(j, 0, 512); }},
      {"a damaged first batch before a complete one", "before a complete batch",
       [](std::string& j, const BatchPlace& first, const BatchPlace&) { j[first.records[0] + 2] ^= 1; }},
      {"a damaged last batch", "its last batch",
       [](std::string& j, const BatchPlace&, const BatchPlace& second) { j[second.records[0] + 2] ^= 1; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test_support::TempDir dir("journal-tear");
    Interval interval(dir, Format::Marked, 31);
    const BatchPlace first = interval.batch({{8000, 13000}, {20000, 20100}}, true);
    const BatchPlace second = interval.batch({{30000, 31000}, {40000, 40300}}, true);
    std::string j = interval.journal();
    c.damage(j, first, second);
    interval.set_journal(j);
    auto plan = interval.check();
    ASSERT_FALSE(plan.ok());
    EXPECT_TRUE(plan.error().is(ErrorKind::IntegrityError)) << plan.error().debug();
    const std::string text = plan.error().message();
    EXPECT_NE(text.find(c.refusal), std::string::npos) << text;
    for (const char* advice : {"both files are left as they are", "from a copy of one moment",
                               "move the journal away", "verify_integrity", "That open may fail as well",
                               "a copy of one moment (a backup) is then the only way back"}) {
      EXPECT_NE(text.find(advice), std::string::npos) << advice << " in " << text;
    }
  }
}

// The journal's first sectors lost to zeros (its header and the batch head with it, or the batch
// head and first record after a header that was kept), after its batch was synced: records after
// the zeros, found by their own CRCs, tell whether the overwrites were made. Made: the journal is
// refused, as the file can neither be rolled back nor kept. Not made: a lost header is that of a
// journal never completed, which is dropped, and a lost batch head that of a torn last batch.
// The ranges lie outside the file's first and last 4 KiB, whose CRCs would show the overwrites
// otherwise; the first record reaches past the journal's first 4 KiB.
TEST(JournalTear, RecordsAfterLostHeadSectorsTellWhetherTheFileWasWrittenOver) {
  const struct {
    const char* name;
    uint64_t from;  // the zeros; kCommitted: from the first batch
    uint64_t to;
    const char* refusal;
  } cases[] = {
      {"the first 512 bytes lost", 0, 512, "its header is damaged (lost to zeros"},
      {"the first 4 KiB lost", 0, 4096, "its header is damaged (lost to zeros"},
      {"the first batch's head lost to a sector's boundary", kCommitted, 512, "its last batch"},
      {"the first batch's head lost to the end of the first 4 KiB", kCommitted, 4096, "its last batch"},
  };
  const Ranges ranges = {{8000, 13000}, {20000, 20100}, {30000, 31000}, {40000, 40300}};
  for (const Format format : kFormats) {
    for (const bool overwritten : {true, false}) {
      for (const auto& c : cases) {
        SCOPED_TRACE(std::string(name_of(format)) + ", " + c.name + (overwritten ? ", overwrites made" : ""));
        test_support::TempDir dir("journal-tear");
        Interval interval(dir, format, 29);
        const BatchPlace batch = interval.batch(ranges, overwritten);
        ASSERT_LT(batch.records[1], 4096u + 1500);
        ASSERT_GT(batch.records[1], 4096u);
        std::string j = interval.journal();
        zero(j, c.from == kCommitted ? batch.start : c.from, c.to);
        interval.set_journal(j);
        const std::string file = interval.file();
        auto plan = interval.check();
        if (overwritten) {
          ASSERT_FALSE(plan.ok());
          EXPECT_TRUE(plan.error().is(ErrorKind::IntegrityError)) << plan.error().debug();
          EXPECT_NE(plan.error().message().find(interval.journal_path().string()), std::string::npos);
          EXPECT_NE(plan.error().message().find(c.refusal), std::string::npos) << plan.error().message();
          // It says what the owner can do.
          EXPECT_NE(plan.error().message().find("from a copy of one moment"), std::string::npos);
          EXPECT_NE(plan.error().message().find("move the journal away"), std::string::npos);
          EXPECT_TRUE(interval.file() == file);
          EXPECT_TRUE(interval.journal() == j);
          continue;
        }
        VELLUMAR_ASSERT_OK(plan);
        if (c.from == kCommitted) {
          EXPECT_TRUE(plan->restore);
          EXPECT_EQ(plan->end, batch.start);
          VELLUMAR_ASSERT_OK(interval.roll_back());
        } else {
          EXPECT_FALSE(plan->restore);
        }
        EXPECT_TRUE(interval.file() == interval.committed());
      }
    }
  }
}

// The bytes a process has read through read(2) and its kin, from /proc/self/io.
uint64_t bytes_read_so_far() {
  std::ifstream io("/proc/self/io");
  std::string key;
  uint64_t value = 0;
  while (io >> key >> value) {
    if (key == "rchar:") return value;
  }
  ADD_FAILURE() << "no rchar in /proc/self/io";
  return 0;
}

// A power loss before the last batch's sync keeps any of the sectors of its write, in no order
// (write-back and disk caches keep none), and the file was not written over after it. Every
// subset of those sectors lost to zeros, for a batch of one record (whose trailer may be kept
// while its head and record head are lost) and of three, first in the journal (its header
// with it) or after a complete batch, is checked as never completed: what the open then makes of
// the file is the committed file.
TEST(JournalTear, EverySubsetOfALastBatchsSectorsLostBeforeItsSyncGivesTheCommittedFile) {
  const Ranges shapes[] = {{{8000, 10500}}, {{8000, 8900}, {20000, 20300}, {30000, 30700}}};
  for (const Format format : kFormats) {
    for (const bool earlier : {false, true}) {
      for (const Ranges& ranges : shapes) {
        test_support::TempDir dir("journal-tear");
        Interval interval(dir, format, 37);
        if (earlier) interval.batch({{1000, 1500}, {40000, 41000}}, true);
        const uint64_t synced = earlier ? interval.journal().size() : 0;
        const BatchPlace last = interval.batch(ranges, false);
        const std::string journal = interval.journal();
        const std::string file = interval.file();
        // The sectors the unsynced write touched, the first one shared with what was synced.
        const uint64_t first = synced / kSectorBytes;
        const uint64_t sectors = (journal.size() + kSectorBytes - 1) / kSectorBytes - first;
        ASSERT_LE(sectors, 12u);
        for (uint64_t lost = 1; lost < (uint64_t{1} << sectors); ++lost) {
          SCOPED_TRACE(std::string(name_of(format)) + (earlier ? ", after a complete batch" : "") + ", " +
                       std::to_string(ranges.size()) + " records, lost sectors (bits from " + std::to_string(first) +
                       "): " + std::to_string(lost));
          std::string j = journal;
          for (uint64_t k = 0; k < sectors; ++k) {
            if ((lost >> k & 1) != 0) zero(j, std::max(synced, (first + k) * kSectorBytes), (first + k + 1) * kSectorBytes);
          }
          interval.set_file(file);
          interval.set_journal(j);
          auto plan = interval.check();
          VELLUMAR_ASSERT_OK(plan);
          if (plan->restore) {
            EXPECT_LE(plan->end, last.start);
            VELLUMAR_ASSERT_OK(interval.roll_back());
          }
          EXPECT_TRUE(interval.file() == interval.committed());
        }
      }
    }
  }
}

// A journal whose header is lost and whose bytes are batch heads and trailers throughout, each
// trailer naming a head far before it whose first record claims a long body: the check of each
// such batch would read that body. The search for complete batches, and the search for records
// after it, read a bounded multiple of the journal's size (counted in bytes read, not time); the
// journal shows no complete batch and no record whose bytes the file no longer holds, and is
// dropped as a header lost before its first sync would be.
TEST(JournalTear, ASearchForCompleteBatchesReadsABoundedMultipleOfTheJournal) {
  constexpr uint64_t kUnit = 96;     // a batch head, a record head with 8 bytes, a trailer
  constexpr uint64_t kSpan = 11000;  // units between a trailer and the head it names
  constexpr uint64_t kUnits = 13000;
  constexpr uint64_t kBody = kSpan * kUnit + 64 - kBatchHeadBytes;
  std::string j(kUnits * kUnit, '\0');
  for (uint64_t k = 1; k < kUnits; ++k) {
    const uint64_t at = k * kUnit;
    auto crc_of = [&](uint64_t from, size_t n) { return crc(0, reinterpret_cast<const uint8_t*>(j.data()) + from, n); };
    std::memcpy(j.data() + at, "VLMJBAT2", 8);
    put_le(j, at + 8, at, 8);
    put_le(j, at + 16, kBody, 8);
    put_le(j, at + 24, crc_of(at, 24), 4);
    put_le(j, at + 32, 0, 8);                                // a record of the file's first byte on,
    put_le(j, at + 40, kBody - kRecordHeadBytes - 64, 8);    // long enough to reach the next heads
    if (k < kSpan) continue;
    const uint64_t t = at + 64;
    std::memcpy(j.data() + t, "VLMJEND2", 8);
    put_le(j, t + 8, (k - kSpan) * kUnit, 8);
    put_le(j, t + 16, kBody, 8);
    put_le(j, t + 28, crc_of(t, 28), 4);
  }
  test_support::TempDir dir("journal-tear");
  Interval interval(dir, Format::Marked, 41);
  // A file long enough for a journal of that size, and for its records' ranges.
  std::string file = interval.file();
  file.resize(kSpan * kUnit * 2, 'f');
  interval.set_file(file);
  interval.set_journal(j);
  const uint64_t before = bytes_read_so_far();
  auto plan = interval.check();
  const uint64_t read = bytes_read_so_far() - before;
  VELLUMAR_ASSERT_OK(plan);
  EXPECT_FALSE(plan->restore);
  // Each search's allowance (256 MiB and 16 bytes for each byte searched) and a few passes over
  // the journal.
  EXPECT_LE(read, 2 * (uint64_t{256} << 20) + 40 * j.size()) << "bytes read for a journal of " << j.size();
  std::printf("a hostile journal of %zu bytes: %llu bytes read\n", j.size(), static_cast<unsigned long long>(read));
}

}  // namespace
}  // namespace vellumar::storage::hdf5
