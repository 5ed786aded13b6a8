// Writers that run out of space. A forked child works under RLIMIT_FSIZE (SIGXFSZ ignored, so a
// write past the limit fails with EFBIG as on a full disk or a quota): a single add, a bulk add,
// a transaction's commit or a compaction, then one more single add, then it closes the store.
// The parent reopens the store without the limit: every series committed before reads back, a
// call that returned an error left none of its series, verify_integrity finds nothing, and the
// store takes new adds again.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "storage/hdf5/journal_driver.h"
#include "store/open.h"
#include "support/temp_dir.h"
#include "series_fixtures.h"
#include "writer_harness.h"

namespace vellumar::store {
namespace {

using namespace writer_test;

// The child's calls; each reports through `fd` as the kill harness's writer does.
using Call = std::function<void(Store&, int fd)>;

void add_call(Store& s, int fd, const std::string& prefix, int n) {
  std::vector<AddRequest> requests;
  std::string intents;
  for (int i = 0; i < n; ++i) {
    const std::string name = prefix + std::to_string(i);
    const uint64_t seed = std::hash<std::string>{}(name);
    intents += "I " + name + " " + std::to_string(seed) + "\n";
    requests.push_back(request_for(name, seed));
  }
  report(fd, intents);
  report(fd, s.add_time_series_bulk(std::move(requests)).ok() ? "D\n" : "F\n");
}

void commit_call(Store& s, int fd) {
  if (!s.begin_transaction().ok()) ::_exit(3);
  std::string intents;
  bool ok = true;
  for (int i = 0; i < 10 && ok; ++i) {
    const std::string name = "txn" + std::to_string(i);
    const uint64_t seed = std::hash<std::string>{}(name);
    intents += "I " + name + " " + std::to_string(seed) + "\n";
    ok = s.add_time_series_bulk({request_for(name, seed)}).ok();
  }
  report(fd, intents);
  ok = ok && s.commit_transaction().ok();
  if (!ok && s.in_transaction()) (void)s.rollback_transaction();
  report(fd, ok ? "D\n" : "F\n");
}

struct Case {
  const char* name;
  Call call;
};

const std::vector<Case>& cases() {
  static const std::vector<Case> all = {
      {"single add", [](Store& s, int fd) { add_call(s, fd, "one", 1); }},
      {"bulk add", [](Store& s, int fd) { add_call(s, fd, "bulk", 20); }},
      {"commit", commit_call},
      {"compaction", [](Store& s, int fd) { report(fd, s.compact().ok() ? "D\n" : "F\n"); }},
  };
  return all;
}


// Thirty series, five of them removed again so that compaction has columns to reclaim.
std::map<std::string, uint64_t> prepare(const fs::path& p, storage::Compression compression) {
  auto s = Store::create_with_catalog(p, false, compression, CatalogMode::Attached);
  VELLUMAR_EXPECT_OK(s);
  std::map<std::string, uint64_t> held;
  std::vector<TimeSeriesId> ids;
  for (uint64_t i = 0; i < 30; ++i) {
    const std::string name = "base" + std::to_string(i);
    auto id = s->add_time_series_bulk({request_for(name, 500 + i)});
    VELLUMAR_EXPECT_OK(id);
    ids.push_back(id->front());
    held[name] = 500 + i;
  }
  std::vector<TimeSeriesId> gone;
  for (uint64_t i = 0; i < 30; i += 6) {
    gone.push_back(ids[i]);
    held.erase("base" + std::to_string(i));
  }
  VELLUMAR_EXPECT_OK(s->remove_by_ids(gone));
  return held;
}

// A copy of the store at `model` (both files) at `p`.
fs::path copy_store(const fs::path& model, const fs::path& p) {
  fs::copy_file(model, p);
  fs::copy_file(catalog_path(model), catalog_path(p));
  return p;
}

void run_under_limits(storage::Compression compression, const char* label) {
  test_support::TempDir root("fsize");
  const fs::path model = root.file("model.h5");
  const std::map<std::string, uint64_t> held = prepare(model, compression);
  const uint64_t size = fs::file_size(model);
  // Far and just below the file's size (no append fits), just above it, and with some room.
  const std::vector<uint64_t> limits = {65536, size / 2, size + 4096, size + 65536, size + 262144};
  std::string table;
  int run = 0;
  for (const Case& c : cases()) {
    int failures = 0;
    for (uint64_t limit : limits) {
      const std::string what = std::string(label) + " " + c.name + " under a limit of " + std::to_string(limit);
      SCOPED_TRACE(what);
      const fs::path p = copy_store(model, root.file(std::to_string(run++) + ".h5"));
      int fds[2];
      ASSERT_EQ(::pipe(fds), 0);
      const pid_t pid = ::fork();
      if (pid == 0) {
        ::close(fds[0]);
        ::signal(SIGXFSZ, SIG_IGN);
        const rlimit lim{limit, limit};
        if (::setrlimit(RLIMIT_FSIZE, &lim) != 0) ::_exit(4);
        {
          auto s = Store::open_with_catalog(p, false, CatalogMode::Attached);
          if (!s.ok()) ::_exit(2);
          c.call(*s, fds[1]);
          add_call(*s, fds[1], "after", 1);
        }
        ::_exit(0);
      }
      ::close(fds[1]);
      Reports reports;
      reports.present = held;
      const std::string text = read_to_end(fds[0]);
      int status = 0;
      ::waitpid(pid, &status, 0);
      ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
      reports.feed(text);
      std::string outcome;
      for (char ch : text) {
        if (ch == 'D') outcome += "ok,";
        if (ch == 'F') outcome += "failed,";
      }
      if (outcome.rfind("failed", 0) == 0) ++failures;
      check_store(p, reports, what);
      // The store takes new series again once there is room.
      {
        auto s = Store::open_with_catalog(p, false, CatalogMode::Attached);
        VELLUMAR_ASSERT_OK(s);
        VELLUMAR_EXPECT_OK(s->add_time_series_bulk({request_for("later", 3)}));
      }
      reports.present["later"] = 3;
      check_store(p, reports, what + ", then an add without the limit");
      table += std::string("\n  ") + c.name + " at " + std::to_string(limit) + ": " + outcome;
    }
    EXPECT_GT(failures, 0) << c.name << " never ran out of space";
  }
  std::printf("%s (array file %llu bytes), call then one more add:%s\n", label,
              static_cast<unsigned long long>(size), table.c_str());
}

TEST(FileSizeLimit, DeflateStoreKeepsCommittedSeries) { run_under_limits(storage::Compression::deflate(3, true), "deflate"); }

TEST(FileSizeLimit, UncompressedStoreKeepsCommittedSeries) { run_under_limits(storage::Compression::none(), "none"); }

// A transaction whose time axis went to the array file before a later write of it failed there:
// the handle rolls the file back to its last flush, which takes the axis along, so the commit
// refuses until the transaction is rolled back; then the same handle works on.
TEST(FileSizeLimit, ATransactionWhoseWritesTheFileLostRefusesToCommit) {
  test_support::TempDir dir("fsize-txn");
  const fs::path p = dir.path() / "s.h5";
  {
    auto s = Store::create_with_catalog(p, false, storage::Compression::none(), CatalogMode::Attached);
    ASSERT_TRUE(s.ok());
    ASSERT_TRUE(s->add(test::request(test::single("s", 24))).ok());
  }
  const NonSequentialTimeSeries axis = test::nonseq("n", test::hourly(100));
  std::fflush(nullptr);
  const pid_t pid = ::fork();
  if (pid == 0) {
    auto s = Store::open_with_catalog(p, false, CatalogMode::Attached);
    if (!s.ok()) ::_exit(2);
    ::signal(SIGXFSZ, SIG_IGN);
    rlimit old{};
    ::getrlimit(RLIMIT_FSIZE, &old);
    rlimit limit = old;
    limit.rlim_cur = static_cast<rlim_t>(fs::file_size(p) + (1u << 20));
    // Arrays go to the file at once, not into the transaction's buffer.
    if (!s->set_write_buffer_bytes(1).ok()) ::_exit(3);
    if (!s->begin_transaction().ok() || !s->add(test::request(axis, 2)).ok()) ::_exit(3);
    if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) ::_exit(4);
    // 16 MB of values, past the limit: the write fails in the file.
    if (s->add(test::request(test::single("big", 2'000'000, 1.0), 2)).ok()) ::_exit(5);
    ::setrlimit(RLIMIT_FSIZE, &old);
    const Status committed = s->commit_transaction();
    if (committed.ok() || committed.error().kind() != ErrorKind::InvalidParameter ||
        committed.error().message().find("rolled back to its last flush") == std::string::npos) {
      std::fprintf(stderr, "commit: %s\n", committed.ok() ? "succeeded" : committed.error().debug().c_str());
      ::_exit(6);
    }
    if (!s->rollback_transaction().ok()) ::_exit(7);
    auto again = s->add(test::request(axis, 2));
    if (!again.ok()) {
      std::fprintf(stderr, "add after: %s\n", again.error().debug().c_str());
      ::_exit(8);
    }
    auto back = s->read_by_id(*again);
    ::_exit(back.ok() && *back == TimeSeriesData(axis) ? 0 : 9);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0);
  auto s = Store::open_with_catalog(p, false, CatalogMode::Attached);
  ASSERT_TRUE(s.ok());
  auto problems = s->verify_integrity();
  ASSERT_TRUE(problems.ok());
  EXPECT_TRUE(problems->empty());
}

// The limit with room, given back when a write fails for want of it.
rlimit g_room{};
void give_room_back(int) { ::setrlimit(RLIMIT_FSIZE, &g_room); }

// The disk is full for one write of the array file's driver, the `n`-th write to the file or its
// journal from now (0: it only counts them): no write reaches past the first byte of any file
// until the kernel refuses one with EFBIG, whose SIGXFSZ gives the room back at once, so that the
// catalogue's writes after it find room.
class FullDiskAtWrite : public storage::hdf5::JournalSteps {
 public:
  explicit FullDiskAtWrite(long n) : n_(n) {
    ::getrlimit(RLIMIT_FSIZE, &g_room);
    struct sigaction act {};
    act.sa_handler = give_room_back;
    ::sigemptyset(&act.sa_mask);
    ::sigaction(SIGXFSZ, &act, &old_);
    storage::hdf5::set_journal_steps(this);
  }
  ~FullDiskAtWrite() override {
    storage::hdf5::set_journal_steps(nullptr);
    ::setrlimit(RLIMIT_FSIZE, &g_room);
    ::sigaction(SIGXFSZ, &old_, nullptr);
  }
  void before(storage::hdf5::JournalStep step) override {
    using storage::hdf5::JournalStep;
    if (step != JournalStep::FileWrite && step != JournalStep::JournalWrite) return;
    if (++writes_ != n_) return;
    const rlimit full{1, g_room.rlim_max};
    ::setrlimit(RLIMIT_FSIZE, &full);
  }
  long writes() const { return writes_; }

 private:
  long n_;
  long writes_ = 0;
  struct sigaction old_ {};
};

// How a call that met the full disk ended, as the child's exit code tells it.
enum FullDiskOutcome { kReturned = 0, kIoError = 1, kOtherError = 2 };

template <typename T>
Status status_of(Result<T> r) {
  if (r.ok()) return {};
  return std::move(r).error();
}

// A single add and a transaction's commit, each of a series of its own.
Status full_disk_call(Store& s, bool commit, int fd) {
  const std::string name = commit ? "txn" : "one";
  report(fd, "I " + name + " 77\n");
  if (!commit) return status_of(s.add_time_series_bulk({request_for(name, 77)}));
  VELLUMAR_RETURN_IF_ERROR(s.begin_transaction());
  Status added = status_of(s.add_time_series_bulk({request_for(name, 77)}));
  if (added.ok()) added = s.commit_transaction();
  if (!added.ok() && s.in_transaction()) (void)s.rollback_transaction();
  return added;
}

// The disk fills at each write to the array file or its journal of an add and of a commit in
// turn: the call fails with the Io error of the write (EFBIG), never IntegrityError or running
// out of memory; the same handle takes the next add, and the store, opened afresh, holds what
// returned and verifies clean.
void full_disk_at_each_write(storage::Compression compression, const char* label) {
  test_support::TempDir root("fsize-each");
  const fs::path model = root.file("model.h5");
  const std::map<std::string, uint64_t> held = prepare(model, compression);
  int run = 0;
  for (const bool commit : {false, true}) {
    // The writes of the call when the disk has room, counted on a copy.
    long writes = 0;
    {
      const fs::path p = copy_store(model, root.file("count" + std::to_string(run++) + ".h5"));
      auto s = Store::open_with_catalog(p, false, CatalogMode::Attached);
      VELLUMAR_ASSERT_OK(s);
      int fds[2];
      ASSERT_EQ(::pipe(fds), 0);
      FullDiskAtWrite counting(0);
      VELLUMAR_ASSERT_OK(full_disk_call(*s, commit, fds[1]));
      writes = counting.writes();
      ::close(fds[0]);
      ::close(fds[1]);
    }
    ASSERT_GT(writes, 0);
    // The first writes, where the call's first dataset and its journal begin, then a spread to
    // the last: a commit of an uncompressed store writes a thousand times and more.
    std::set<long> points;
    for (long n = 1; n <= std::min<long>(writes, 6); ++n) points.insert(n);
    for (long k = 1; k <= 10; ++k) points.insert(std::max<long>(1, writes * k / 10));
    for (const long n : points) {
      const std::string what =
          std::string(label) + (commit ? " commit" : " add") + ", disk full at write " + std::to_string(n);
      SCOPED_TRACE(what);
      const fs::path p = copy_store(model, root.file(std::to_string(run++) + ".h5"));
      int fds[2];
      ASSERT_EQ(::pipe(fds), 0);
      std::fflush(nullptr);
      const pid_t pid = ::fork();
      if (pid == 0) {
        ::close(fds[0]);
        int outcome = kReturned;
        {
          auto s = Store::open_with_catalog(p, false, CatalogMode::Attached);
          if (!s.ok()) ::_exit(3);
          Status called;
          {
            FullDiskAtWrite full(n);
            called = full_disk_call(*s, commit, fds[1]);
          }
          report(fds[1], called.ok() ? "D\n" : "F\n");
          if (!called.ok()) {
            const TimeSeriesError& e = called.error();
            outcome = e.is(ErrorKind::Io) && e.code() == EFBIG ? kIoError : kOtherError;
            if (outcome == kOtherError) std::fprintf(stderr, "%s: %s\n", what.c_str(), e.debug().c_str());
          }
          add_call(*s, fds[1], "after", 1);
        }
        ::_exit(outcome);
      }
      ::close(fds[1]);
      Reports reports;
      reports.present = held;
      reports.feed(read_to_end(fds[0]));
      int status = 0;
      ASSERT_EQ(::waitpid(pid, &status, 0), pid);
      ASSERT_TRUE(WIFEXITED(status)) << "status " << status;
      EXPECT_EQ(WEXITSTATUS(status), kIoError) << "the call did not fail with the disk's error";
      EXPECT_TRUE(reports.present.count("after0"))
          << "the handle took no add after the full disk";
      check_store(p, reports, what);
    }
  }
}

TEST(FileSizeLimit, AFullDiskUnderTheArrayFileIsAnIoErrorWithDeflate) {
  full_disk_at_each_write(storage::Compression::deflate(3, true), "deflate");
}

TEST(FileSizeLimit, AFullDiskUnderTheArrayFileIsAnIoErrorUncompressed) {
  full_disk_at_each_write(storage::Compression::none(), "none");
}

}  // namespace
}  // namespace vellumar::store
