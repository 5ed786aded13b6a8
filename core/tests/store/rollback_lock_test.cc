// A handle whose write to the array file failed drops the file and rolls it back to its last
// flush through the journal before it opens it again, at once or, when that open runs out of
// memory, at its next call. The store stays locked all along: another process that tries to take
// the store's exclusive lock in between is refused; the handle then reads, adds, removes and
// compacts, and a fresh open finds the store sound.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/resource.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <new>
#include <string>
#include <vector>

#include "forked_peer.h"
#include "series_fixtures.h"
#include "storage/hdf5/driver/journal_driver.h"
#include "support/child.h"
#include "support/temp_dir.h"
#include "vellumar/store/store.h"

namespace vellumar::store {
namespace {

namespace fs = std::filesystem;
using storage::hdf5::JournalStep;
using test_support::LockingPeer;

// How the write fails.
enum class Failure {
  FileSize,            // an append past the file-size limit (EFBIG, as on a full disk)
  MemoryAfterJournal,  // the flush runs out of memory after it journaled and overwrote committed bytes
};

// When the handle opens its file again after the failed write.
enum class Reopen {
  AtOnce,  // within the failing call
  Later,   // every open of that call runs out of memory: at the next call
};

// Watches the driver's steps while armed. Failures of memory are those of an allocation in the
// driver. MemoryAfterJournal: the second write to the file after a journal sync fails. AtOnce:
// another process tries the store's lock at the first open, the reopen, after the handle closed
// its file. Later: each open fails, so the handle waits with its file closed.
class ReopenWatch : public storage::hdf5::JournalSteps {
 public:
  ReopenWatch(Failure failure, Reopen reopen, fs::path p) : failure_(failure), reopen_(reopen), p_(std::move(p)) {
    storage::hdf5::set_journal_steps(this);
  }
  ~ReopenWatch() override { storage::hdf5::set_journal_steps(nullptr); }
  void before(JournalStep s) override {
    if (!armed_) return;
    if (s == JournalStep::JournalSync) writes_after_sync_ = 0;
    if (s == JournalStep::FileWrite && failure_ == Failure::MemoryAfterJournal && writes_after_sync_ >= 0 &&
        ++writes_after_sync_ == 2) {
      throw std::bad_alloc();
    }
    if (s != JournalStep::Open) return;
    ++opens_;
    if (reopen_ == Reopen::Later) throw std::bad_alloc();
    if (opens_ == 1) peer_locked_ = LockingPeer(p_, LOCK_EX).locked();
  }
  void disarm() { armed_ = false; }
  int opens() const { return opens_; }
  bool peer_locked() const { return peer_locked_; }

 private:
  Failure failure_;
  Reopen reopen_;
  fs::path p_;
  bool armed_ = true;
  int writes_after_sync_ = -1;  // none since a journal sync yet
  int opens_ = 0;
  bool peer_locked_ = false;
};

constexpr int kSeries = 3;

SingleTimeSeries series(int i) { return test::single("s" + std::to_string(i), 24, i * 100.0); }

// Reads series 1..kSeries (those not in `gone`) back equal; the failing step's text otherwise.
std::string read_back(const Store& s, const std::vector<int>& gone, const char* when) {
  for (int i = 0; i < kSeries; ++i) {
    const bool removed = std::find(gone.begin(), gone.end(), i) != gone.end();
    auto got = s.read_by_id(TimeSeriesId(i + 1));
    if (removed ? got.ok() : !got.ok() || *got != TimeSeriesData(series(i))) {
      return std::string(when) + ": series " + std::to_string(i + 1) +
             (removed ? " reads after its removal" : got.ok() ? " reads wrong" : " does not read: " + got.error().debug());
    }
  }
  return {};
}

// The bytes of the file at `p`.
std::string bytes_of(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// In a child (the file-size limit is the process's): the failed write and what follows; 0 when
// every check passed, else the failing step on standard error.
int fail_a_write_then_work_on(const fs::path& p, Failure failure, Reopen reopen) {
  auto fail = [](const std::string& what) {
    std::fprintf(stderr, "%s\n", what.c_str());
    return 1;
  };
  auto opened = Store::open_with_catalog(p, false, CatalogMode::Attached);
  if (!opened.ok()) return fail("open: " + opened.error().debug());
  Store& s = *opened;
  const std::string flushed = bytes_of(p);
  {
    ReopenWatch watch(failure, reopen, p);
    Result<TimeSeriesId> failed = TimeSeriesId(0);
    if (failure == Failure::FileSize) {
      // 16 MB of values past a limit of 1 MiB above the file.
      ::signal(SIGXFSZ, SIG_IGN);
      rlimit old{};
      ::getrlimit(RLIMIT_FSIZE, &old);
      rlimit limit = old;
      limit.rlim_cur = static_cast<rlim_t>(fs::file_size(p) + (1u << 20));
      if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) return fail("setrlimit");
      failed = s.add(test::request(test::single("big", 2'000'000, 1.0), 2));
      ::setrlimit(RLIMIT_FSIZE, &old);
    } else {
      failed = s.add(test::request(test::single("small", 24, 5.0), 2));
    }
    if (failed.ok()) return fail("the add succeeded");
    if (watch.opens() == 0) return fail("the handle did not open its file again: " + failed.error().debug());
    // Between the handle's close of its file and its open.
    const bool peer_locked = reopen == Reopen::AtOnce ? watch.peer_locked() : LockingPeer(p, LOCK_EX).locked();
    if (peer_locked) return fail("another process took the store's lock while the handle had its file closed");
    watch.disarm();
  }
  if (std::string e = read_back(s, {}, "after the failed add"); !e.empty()) return fail(e);
  // By then the file was opened again, rolled back through its journal to its last flush.
  if (fs::exists(storage::hdf5::journal_path(p))) return fail("the journal was not rolled back");
  // All but the commit mark at its start, which the rollback renews.
  constexpr size_t kMark = 64;
  if (bytes_of(p).substr(kMark, flushed.size() - kMark) != flushed.substr(kMark)) {
    return fail("the file was not rolled back to its last flush");
  }
  auto added = s.add(test::request(test::single("after", 48, 7.0), 3));
  if (!added.ok()) return fail("add after: " + added.error().debug());
  auto back = s.read_by_id(*added);
  if (!back.ok() || *back != TimeSeriesData(test::single("after", 48, 7.0))) return fail("the new series reads wrong");
  const TimeSeriesId first[] = {TimeSeriesId(1)};
  if (auto removed = s.remove_by_ids(first); !removed.ok()) return fail("remove after: " + removed.error().debug());
  if (auto compacted = s.compact(); !compacted.ok()) return fail("compact after: " + compacted.error().debug());
  if (std::string e = read_back(s, {0}, "after the compaction"); !e.empty()) return fail(e);
  return 0;
}

TEST(RollbackLock, TheStoreStaysLockedWhileTheHandleRollsItsFileBackAfterAFailedWrite) {
  struct Case {
    const char* name;
    Failure failure;
    Reopen reopen;
  };
  const Case cases[] = {
      {"past the file-size limit, reopened at once", Failure::FileSize, Reopen::AtOnce},
      {"past the file-size limit, reopened at the next call", Failure::FileSize, Reopen::Later},
      {"out of memory after the journal, reopened at once", Failure::MemoryAfterJournal, Reopen::AtOnce},
      {"out of memory after the journal, reopened at the next call", Failure::MemoryAfterJournal, Reopen::Later},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test_support::TempDir dir("rollback-lock");
    const fs::path p = dir.file("s.h5");
    {
      auto s = Store::create_with_catalog(p, false, storage::Compression::none(), CatalogMode::Attached);
      VELLUMAR_ASSERT_OK(s);
      for (int i = 0; i < kSeries; ++i) VELLUMAR_ASSERT_OK(s->add(test::request(series(i))));
    }
    EXPECT_EQ(test_support::in_child([&] { return fail_a_write_then_work_on(p, c.failure, c.reopen); }, 60), "exit 0");

    auto s = Store::open_with_catalog(p, false, CatalogMode::Attached);
    VELLUMAR_ASSERT_OK(s);
    auto problems = s->verify_integrity();
    VELLUMAR_ASSERT_OK(problems);
    EXPECT_TRUE(problems->empty()) << problems->front();
    EXPECT_EQ(read_back(*s, {0}, "in a fresh open"), "");
    auto rows = s->list_metadata(ListFilter{});
    VELLUMAR_ASSERT_OK(rows);
    EXPECT_EQ(rows->size(), static_cast<size_t>(kSeries));  // two of the first, and the one added after
  }
}

}  // namespace
}  // namespace vellumar::store
