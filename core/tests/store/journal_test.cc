// The array file's journal seen from the store: a journal left by a writer that died between two
// flushes is rolled back by the next open (a read-only one too, when the file can be written, and
// refused with an error naming the journal when it cannot), also when it was left after the open
// looked for one and before its lock; a live writer's journal is its own, and an open beside it
// meets the writer's lock whoever opens; a torn last record is ignored, a copy
// taken meanwhile holds the committed state, and rewrites through symbolic links replace the
// files the links name.
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "storage/hdf5/hdf5_backend.h"
#include "storage/hdf5/driver/journal_driver.h"
#include "forked_peer.h"
#include "in_the_middle_of_an_add.h"
#include "store/open.h"
#include "support/temp_dir.h"
#include "writer_harness.h"

namespace vellumar::store {
namespace {

using namespace writer_test;
using storage::hdf5::JournalStep;
using test_support::InTheMiddleOfAnAdd;
using test_support::file_bytes;

constexpr int kStopped = 77;

// Ends the process at the first write to the array file after the journal was synced: the file
// is then part-way between two flushes, with its journal beside it.
class StopAfterJournal : public storage::hdf5::JournalSteps {
 public:
  StopAfterJournal() { storage::hdf5::set_journal_steps(this); }
  ~StopAfterJournal() override { storage::hdf5::set_journal_steps(nullptr); }
  void before(JournalStep s) override {
    if (s == JournalStep::JournalSync) synced_ = true;
    if (synced_ && s == JournalStep::FileWrite) ::_exit(kStopped);
  }

 private:
  bool synced_ = false;
};

const std::map<std::string, uint64_t> kHeld = {{"a", 1}, {"b", 2}, {"c", 3}};

// A deflate store holding kHeld whose writer died during the add of "d", leaving a journal.
fs::path hot_store(const test_support::TempDir& dir) {
  const fs::path p = dir.file("s.h5");
  {
    auto s = Store::create_with_catalog(p, false, storage::Compression::deflate(3, true), CatalogMode::Attached);
    VELLUMAR_EXPECT_OK(s);
    for (const auto& [name, seed] : kHeld) VELLUMAR_EXPECT_OK(s->add_time_series_bulk({request_for(name, seed)}));
  }
  const pid_t pid = ::fork();
  if (pid == 0) {
    auto s = Store::open_with_catalog(p, false, CatalogMode::Attached);
    if (!s.ok()) ::_exit(2);
    StopAfterJournal stop;
    (void)s->add_time_series_bulk({request_for("d", 4)});
    ::_exit(0);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == kStopped);
  EXPECT_TRUE(fs::exists(storage::hdf5::journal_path(p)));
  return p;
}

Reports held_reports() {
  Reports r;
  r.present = kHeld;
  r.adding = {{"d", 4}};
  return r;
}

// The store at `p` holds kHeld, and "d" whole or not at all.
void expect_held(const fs::path& p, const std::string& what) {
  Reports r = held_reports();
  check_store(p, r, what);
}

TEST(Journal, OpenRollsBackAJournalLeftByADeadWriter) {
  test_support::TempDir dir("journal");
  const fs::path p = hot_store(dir);
  Reports r = held_reports();
  check_store(p, r, "reopened");
  EXPECT_FALSE(fs::exists(storage::hdf5::journal_path(p)));
  EXPECT_EQ(r.present.size(), 3u);
}

TEST(Journal, TornLastRecordIsIgnored) {
  test_support::TempDir dir("journal");
  const fs::path p = hot_store(dir);
  {
    std::ofstream j(storage::hdf5::journal_path(p), std::ios::binary | std::ios::app);
    const char torn[40] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18};
    j.write(torn, sizeof torn);
  }
  expect_held(p, "reopened after a torn record");
}

TEST(Journal, ReadOnlyOpenRollsBackWhenTheFileIsWritable) {
  test_support::TempDir dir("journal");
  const fs::path p = hot_store(dir);
  {
    auto ro = Store::open_with_catalog(p, true, CatalogMode::Attached);
    VELLUMAR_ASSERT_OK(ro);
    EXPECT_FALSE(fs::exists(storage::hdf5::journal_path(p)));
  }
  expect_held(p, "after the read-only open");
}

// A folder for a test in which, as root, a child becomes another user, who must reach the store:
// it is made under the system's temporary directory, since the build folder may sit in a private
// one.
std::unique_ptr<test_support::TempDir> folder_another_user_reaches() {
  const char* set = std::getenv("VELLUMAR_TEST_TMP");
  const std::string saved = set != nullptr ? set : "";
  if (::geteuid() == 0) ::unsetenv("VELLUMAR_TEST_TMP");
  auto made = std::make_unique<test_support::TempDir>("journal");
  if (set != nullptr) ::setenv("VELLUMAR_TEST_TMP", saved.c_str(), 1);
  return made;
}

TEST(Journal, ReadOnlyOpenOfAFileItCannotWriteRefusesNamingTheJournal) {
  const std::unique_ptr<test_support::TempDir> made = folder_another_user_reaches();
  const test_support::TempDir& dir = *made;
  const fs::path p = hot_store(dir);
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    // Without the right to write the array file: another user's file, or a write-protected one.
    if (::geteuid() == 0) {
      // Readable by everyone, writable by its owner only; then become another user.
      fs::permissions(p.parent_path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                           fs::perms::others_read | fs::perms::others_exec);
      fs::permissions(p, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                             fs::perms::others_read);
      fs::permissions(storage::hdf5::journal_path(p), fs::perms::owner_read | fs::perms::owner_write |
                                                          fs::perms::group_read | fs::perms::others_read);
      if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(4);
      if (::access(p.c_str(), R_OK) != 0) {
        report(fds[1], "unreachable");
        ::_exit(0);
      }
    } else if (::chmod(p.c_str(), 0444) != 0) {
      ::_exit(4);
    }
    auto backend = storage::hdf5::Hdf5Backend::open(p, true);
    const std::string text = backend.ok() ? "opened" : backend.error().message();
    report(fds[1], text);
    ::_exit(0);
  }
  ::close(fds[1]);
  const std::string text = read_to_end(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  if (text == "unreachable") GTEST_SKIP() << "another user cannot reach " << p << " here";
  EXPECT_NE(text.find(storage::hdf5::journal_path(p).string()), std::string::npos) << text;
  EXPECT_NE(text.find("cannot be opened for writing"), std::string::npos) << text;
  // The journal stays for an open that can roll it back.
  EXPECT_TRUE(fs::exists(storage::hdf5::journal_path(p)));
  expect_held(p, "reopened writable");
}

// A read-only open beside a live writer in the middle of an add, whose journal is beside the
// file: that journal is the writer's own, not an interrupted write's. The open meets the writer's
// lock (the lock conflict, which a caller tries again later) whoever opens, including another user
// who may not write the file and could never roll a journal back.
TEST(Journal, AReadOnlyOpenBesideALiveWritersJournalGetsTheLockConflictWhoeverOpens) {
  const std::unique_ptr<test_support::TempDir> made = folder_another_user_reaches();
  const test_support::TempDir& dir = *made;
  const fs::path p = dir.file("s.h5");
  {
    auto s = Store::create_with_catalog(p, false, storage::Compression::deflate(3, true), CatalogMode::Attached);
    VELLUMAR_ASSERT_OK(s);
    for (const auto& [name, seed] : kHeld) VELLUMAR_ASSERT_OK(s->add_time_series_bulk({request_for(name, seed)}));
  }
  // The owner's files, readable by everyone, in a folder everyone may enter.
  fs::permissions(dir.path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                  fs::perms::others_read | fs::perms::others_exec);
  for (const fs::path& f : {p, fs::path(p.string() + ".sqlite")}) {
    fs::permissions(f, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
  }
  for (const bool another_user : {false, true}) {
    SCOPED_TRACE(another_user ? "another user" : "the owner");
    if (another_user && ::geteuid() != 0) continue;  // only root can become another user
    // Forked before the writer opens the store, so that it holds nothing of the writer's.
    test_support::LinePeer reader([&](int in, int out) {
      if (another_user && (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(4);
      while (test_support::read_line(in) == "open") {
        if (::access(p.c_str(), R_OK) != 0) {
          test_support::write_line(out, "unreachable");
          continue;
        }
        auto s = Store::open_with_catalog(p, true, CatalogMode::Attached);
        test_support::write_line(out, s.ok() ? "opened" : s.error().message());
      }
      ::_exit(0);
    });
    auto w = Store::open_with_catalog(p, false, CatalogMode::Attached);
    VELLUMAR_ASSERT_OK(w);
    std::string outcome = "(not run)";
    {
      InTheMiddleOfAnAdd middle([&] {
        EXPECT_TRUE(fs::exists(storage::hdf5::journal_path(p)));
        outcome = reader.ask("open");
      });
      VELLUMAR_ASSERT_OK(w->add_time_series_bulk({request_for(another_user ? "e" : "d", another_user ? 5 : 4)}));
      ASSERT_TRUE(middle.ran());
    }
    if (outcome == "unreachable") GTEST_SKIP() << "another user cannot reach " << p << " here";
    const std::string head = "invalid parameter: " + p.string() + " is open in another process";
    const std::string named = " (process " + std::to_string(::getpid()) + ")";
    const std::string rest = ", which must close it first: that process holds the exclusive lock of a writer";
    EXPECT_TRUE(outcome.rfind(head + named + rest, 0) == 0 || outcome.rfind(head + rest, 0) == 0) << outcome;
    EXPECT_EQ(outcome.find("interrupted write"), std::string::npos) << outcome;
  }
  Reports r;
  r.present = kHeld;
  r.present.insert({{"d", 4}, {"e", 5}});
  if (::geteuid() != 0) r.present.erase("e");
  check_store(p, r, "after the writer closed");
}

// Hides the journal beside the array file from the looks for one of a store open's opens, and
// puts it back as the `nth` of them (1: the probe, 2: the real open) takes its lock: the journal of
// a writer that held the file at that open's look and died before its lock.
class JournalBackAtTheLock : public storage::hdf5::JournalSteps {
 public:
  JournalBackAtTheLock(int nth, fs::path journal, fs::path aside)
      : nth_(nth), journal_(std::move(journal)), aside_(std::move(aside)) {
    storage::hdf5::set_journal_steps(this);
  }
  ~JournalBackAtTheLock() override { storage::hdf5::set_journal_steps(nullptr); }
  void before(JournalStep s) override {
    if (s == JournalStep::Open && !hidden_) {
      hidden_ = ::rename(journal_.c_str(), aside_.c_str()) == 0;
    } else if (s == JournalStep::Lock && hidden_ && ++locks_ == nth_) {
      back_ = ::rename(aside_.c_str(), journal_.c_str()) == 0;
    }
  }
  bool done() const { return back_; }

 private:
  int nth_;
  fs::path journal_, aside_;
  int locks_ = 0;
  bool hidden_ = false;
  bool back_ = false;
}; 

// A journal that is there when an open takes its lock but was not when it looked (its writer held
// the file at the look and died before the lock) is rolled back under that lock before anything
// reads the file, by a read-only open too, at the probe or at the real open.
TEST(Journal, AJournalLeftBetweenAnOpensLookAndItsLockIsRolledBackUnderTheLock) {
  for (const bool read_only : {true, false}) {
    for (const int nth : {1, 2}) {
      SCOPED_TRACE(std::string(read_only ? "read-only" : "writable") + (nth == 1 ? ", the probe" : ", the real open"));
      test_support::TempDir dir("journal-at-lock");
      const fs::path p = hot_store(dir);
      const fs::path journal = storage::hdf5::journal_path(p);
      {
        JournalBackAtTheLock back(nth, journal, dir.file("aside"));
        auto s = Store::open_with_catalog(p, read_only, CatalogMode::Attached);
        ASSERT_TRUE(back.done());
        VELLUMAR_ASSERT_OK(s);
        EXPECT_FALSE(fs::exists(journal));
      }
      expect_held(p, "after the open");
    }
  }
}

// Keeps a copy of the array file's journal as it is just before a commit removes it.
class CopyJournalAtRemoval : public storage::hdf5::JournalSteps {
 public:
  CopyJournalAtRemoval(fs::path p, fs::path copy) : p_(std::move(p)), copy_(std::move(copy)) {
    storage::hdf5::set_journal_steps(this);
  }
  ~CopyJournalAtRemoval() override { storage::hdf5::set_journal_steps(nullptr); }
  void before(JournalStep s) override {
    if (s != JournalStep::JournalRemove || fs::exists(copy_)) return;
    fs::copy_file(storage::hdf5::journal_path(p_), copy_);
  }

 private:
  fs::path p_, copy_;
};

// A journal from another moment of the same array file, put beside it, is never written back
// into it. The journal of an add that committed, copied just before the commit removed it, and
// the journal of a dead writer, copied before an open rolled it back, are left over while the
// file is still the state that commit or that rollback made: the open removes them and changes
// nothing else. After a later add such a copy no longer fits the file as it is: the open refuses
// it naming it, and nothing is changed.
TEST(Journal, AJournalFromAnotherMomentOfTheFileIsNeverWrittenBack) {
  struct Case {
    const char* what;
    bool dead_writer;  // the copy is of the journal a writer that died left, else of an add's
    bool later_add;    // another add returns after the copy was taken
    bool refused;
  };
  const Case cases[] = {
      {"an add's journal, the add's state", false, false, false},
      {"an add's journal, after another add", false, true, true},
      {"a dead writer's journal, after its rollback", true, false, false},
      {"a dead writer's journal, after another add", true, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    test_support::TempDir dir("journal-moment");
    const fs::path saved = dir.file("saved-journal");
    fs::path p;
    Reports r = held_reports();
    if (c.dead_writer) {
      p = hot_store(dir);
      fs::copy_file(storage::hdf5::journal_path(p), saved);
      check_store(p, r, "rolled back");
    } else {
      p = dir.file("s.h5");
      auto s = Store::create_with_catalog(p, false, storage::Compression::deflate(3, true), CatalogMode::Attached);
      VELLUMAR_ASSERT_OK(s);
      for (const auto& [name, seed] : kHeld) VELLUMAR_ASSERT_OK(s->add_time_series_bulk({request_for(name, seed)}));
      CopyJournalAtRemoval copy(p, saved);
      VELLUMAR_ASSERT_OK(s->add_time_series_bulk({request_for("d", 4)}));
      r.present["d"] = 4;
    }
    ASSERT_TRUE(fs::exists(saved));
    if (c.later_add) {
      auto s = Store::open_with_catalog(p, false, CatalogMode::Attached);
      VELLUMAR_ASSERT_OK(s);
      VELLUMAR_ASSERT_OK(s->add_time_series_bulk({request_for("e", 5)}));
      r.present["e"] = 5;
    }
    r.adding.clear();
    const fs::path journal = storage::hdf5::journal_path(p);
    ASSERT_FALSE(fs::exists(journal));
    fs::copy_file(saved, journal);
    const std::string before = file_bytes(p);
    for (const bool read_only : {true, false}) {
      auto s = Store::open_with_catalog(p, read_only, CatalogMode::Attached);
      if (!c.refused) {
        VELLUMAR_EXPECT_OK(s);
        EXPECT_FALSE(fs::exists(journal));
        break;
      }
      ASSERT_FALSE(s.ok());
      EXPECT_TRUE(s.error().is(ErrorKind::IntegrityError)) << s.error().debug();
      const std::string m = s.error().message();
      EXPECT_NE(m.find("the journal " + journal.string() + " cannot be rolled back"), std::string::npos) << m;
      EXPECT_NE(m.find("it was not made for this file"), std::string::npos) << m;
      EXPECT_EQ(file_bytes(journal), file_bytes(saved));
    }
    EXPECT_TRUE(file_bytes(p) == before);
    fs::remove(journal);
    EXPECT_EQ(check_store(p, r, "after the journal went"), r.present.size());
  }
}

TEST(Journal, CopyOfASourceBetweenFlushesHoldsItsCommittedState) {
  test_support::TempDir dir("journal");
  const fs::path p = hot_store(dir);
  const fs::path copy = dir.file("copy.h5");
  VELLUMAR_ASSERT_OK(Store::open_copy(p, copy, CatalogMode::Attached));
  // The source's journal is the source's: the copy leaves it.
  EXPECT_TRUE(fs::exists(storage::hdf5::journal_path(p)));
  EXPECT_FALSE(fs::exists(storage::hdf5::journal_path(copy)));
  Reports r = held_reports();
  r.adding.clear();
  check_store(copy, r, "copy");
  expect_held(p, "source");
}

TEST(Journal, ACreateDoesNotInheritAStaleJournal) {
  test_support::TempDir dir("journal");
  const fs::path p = hot_store(dir);
  // The store is gone but its journal stays behind; a new store at the name must not get it.
  fs::remove(p);
  fs::remove(catalog_path(p));
  VELLUMAR_ASSERT_OK(Store::create_with_catalog(p, false, storage::Compression::deflate(3, true), CatalogMode::Attached));
  EXPECT_FALSE(fs::exists(storage::hdf5::journal_path(p)));
  Reports r;
  check_store(p, r, "new store");
}

// ---- Symbolic links ---------------------------------------------------------------------------

struct LinkedStore {
  fs::path real;  // real/s.h5
  fs::path link;  // link.h5 -> real/s.h5, link.h5.sqlite -> real/s.h5.sqlite
};

LinkedStore linked_store(const test_support::TempDir& dir) {
  LinkedStore l{dir.file("real") / "s.h5", dir.file("link.h5")};
  fs::create_directory(dir.file("real"));
  {
    auto s = Store::create_with_catalog(l.real, false, storage::Compression::deflate(3, true), CatalogMode::Attached);
    VELLUMAR_EXPECT_OK(s);
  }
  fs::create_symlink(l.real, l.link);
  fs::create_symlink(catalog_path(l.real), catalog_path(l.link));
  return l;
}

// Both names are still links, and the real pair holds `r`, each series readable.
void expect_pair_through_links(const LinkedStore& l, Reports& r, const std::string& what) {
  EXPECT_TRUE(fs::is_symlink(l.link)) << what;
  EXPECT_TRUE(fs::is_symlink(catalog_path(l.link))) << what;
  check_store(l.real, r, what + ", through the real path");
}

TEST(Journal, CompactionThroughLinksReplacesTheFilesTheyName) {
  test_support::TempDir dir("links");
  const LinkedStore l = linked_store(dir);
  Reports r;
  {
    auto s = Store::open_with_catalog(l.link, false, CatalogMode::Attached);
    VELLUMAR_ASSERT_OK(s);
    std::vector<TimeSeriesId> ids;
    for (uint64_t i = 0; i < 4; ++i) {
      auto id = s->add_time_series_bulk({request_for("s" + std::to_string(i), i)});
      VELLUMAR_ASSERT_OK(id);
      ids.push_back(id->front());
      r.present["s" + std::to_string(i)] = i;
    }
    const TimeSeriesId gone[] = {ids[0]};
    VELLUMAR_ASSERT_OK(s->remove_by_ids(gone));
    r.present.erase("s0");
    VELLUMAR_ASSERT_OK(s->compact());
    // Later adds reach the same pair.
    VELLUMAR_ASSERT_OK(s->add_time_series_bulk({request_for("after", 9)}));
    r.present["after"] = 9;
  }
  expect_pair_through_links(l, r, "compaction");
}

TEST(Journal, PersistOntoItsOwnPathThroughLinksKeepsTheLinks) {
  test_support::TempDir dir("links");
  const LinkedStore l = linked_store(dir);
  Reports r;
  {
    auto s = Store::open_with_catalog(l.link, false, CatalogMode::Memory);
    VELLUMAR_ASSERT_OK(s);
    VELLUMAR_ASSERT_OK(s->add_time_series_bulk({request_for("m", 5)}));
    r.present["m"] = 5;
    VELLUMAR_ASSERT_OK(s->persist_to(l.link));
  }
  expect_pair_through_links(l, r, "persist_to");
}

TEST(Journal, ReplaceThroughLinksReplacesTheFilesTheyName) {
  test_support::TempDir dir("links");
  const LinkedStore l = linked_store(dir);
  {
    auto s = Store::open_with_catalog(l.link, false, CatalogMode::Attached);
    VELLUMAR_ASSERT_OK(s);
    VELLUMAR_ASSERT_OK(s->add_time_series_bulk({request_for("old", 1)}));
  }
  Reports r;
  {
    auto s = Store::create_replacing(l.link, storage::Compression::none(), CatalogMode::Attached);
    VELLUMAR_ASSERT_OK(s);
    VELLUMAR_ASSERT_OK(s->add_time_series_bulk({request_for("new", 2)}));
    r.present["new"] = 2;
  }
  expect_pair_through_links(l, r, "create_replacing");
}

}  // namespace
}  // namespace vellumar::store
