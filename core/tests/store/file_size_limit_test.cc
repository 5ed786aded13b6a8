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
#include <map>
#include <set>
#include <string>
#include <vector>

#include "storage/hdf5/driver/journal_driver.h"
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

// What a child reported until it exited, its exit status, and its calls' outcomes in order
// ("ok," or "failed," each).
struct ChildRun {
  std::string text;
  int status = 0;
  std::string outcome;
};

ChildRun collect(pid_t pid, int fd) {
  ChildRun run;
  run.text = read_to_end(fd);
  ::waitpid(pid, &run.status, 0);
  for (char ch : run.text) {
    if (ch == 'D') run.outcome += "ok,";
    if (ch == 'F') run.outcome += "failed,";
  }
  return run;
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


// `count` series, every `every`-th of them removed again so that compaction has columns to reclaim.
std::map<std::string, uint64_t> prepare(const fs::path& p, storage::Compression compression, uint64_t count = 30,
                                        uint64_t every = 6) {
  auto s = Store::create_with_catalog(p, false, compression, CatalogMode::Attached);
  VELLUMAR_EXPECT_OK(s);
  std::map<std::string, uint64_t> held;
  std::vector<TimeSeriesId> ids;
  for (uint64_t i = 0; i < count; ++i) {
    const std::string name = "base" + std::to_string(i);
    auto id = s->add_time_series_bulk({request_for(name, 500 + i)});
    VELLUMAR_EXPECT_OK(id);
    ids.push_back(id->front());
    held[name] = 500 + i;
  }
  std::vector<TimeSeriesId> gone;
  for (uint64_t i = 0; i < count; i += every) {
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
      const ChildRun child = collect(pid, fds[0]);
      ASSERT_TRUE(WIFEXITED(child.status) && WEXITSTATUS(child.status) == 0) << "status " << child.status;
      reports.feed(child.text);
      const std::string& outcome = child.outcome;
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

// The sweep below: one writing call under a file-size limit on a store already open, then more
// calls on the same handle with the limit lifted; a fresh process must then find exactly what
// returned, and verify_integrity nothing.

// The soft file-size limit, set around the call under test only.
class SizeLimit {
 public:
  explicit SizeLimit(uint64_t bytes) : bytes_(bytes) {}
  void on() {
    if (::getrlimit(RLIMIT_FSIZE, &old_) != 0) ::_exit(4);
    rlimit lim = old_;
    lim.rlim_cur = static_cast<rlim_t>(bytes_);
    if (::setrlimit(RLIMIT_FSIZE, &lim) != 0) ::_exit(4);
  }
  void off() {
    if (::setrlimit(RLIMIT_FSIZE, &old_) != 0) ::_exit(4);
  }

 private:
  uint64_t bytes_;
  rlimit old_{};
};

// The series the child's handle lists, by name.
std::map<std::string, TimeSeriesId> listed(Store& s) {
  std::map<std::string, TimeSeriesId> out;
  auto rows = engine_of(s).metadata().list(metadata::MetadataFilter{}, nullptr);
  if (!rows.ok()) ::_exit(6);
  for (const TimeSeriesMetadata& row : *rows) out[row.name] = *row.id;
  return out;
}

std::string intents_for(const std::string& prefix, int n) {
  std::string text;
  for (int i = 0; i < n; ++i) {
    const std::string name = prefix + std::to_string(i);
    text += "I " + name + " " + std::to_string(std::hash<std::string>{}(name)) + "\n";
  }
  return text;
}

std::vector<AddRequest> requests_for(const std::string& prefix, int n) {
  std::vector<AddRequest> out;
  for (int i = 0; i < n; ++i) {
    const std::string name = prefix + std::to_string(i);
    out.push_back(request_for(name, std::hash<std::string>{}(name)));
  }
  return out;
}

void add_at(Store& s, int fd, SizeLimit* limit, const std::string& prefix, int n) {
  report(fd, intents_for(prefix, n));
  if (limit) limit->on();
  const bool ok = s.add_time_series_bulk(requests_for(prefix, n)).ok();
  if (limit) limit->off();
  report(fd, ok ? "D\n" : "F\n");
}

// Removes `count` of the listed series (all of them when 0), by ids or by clearing the store.
void remove_at(Store& s, int fd, SizeLimit* limit, size_t count, bool clear) {
  std::vector<TimeSeriesId> ids;
  std::string text;
  for (const auto& [name, id] : listed(s)) {
    if (count != 0 && ids.size() == count) break;
    ids.push_back(id);
    text += "X " + name + "\n";
  }
  report(fd, text);
  if (limit) limit->on();
  const bool ok = clear ? s.clear_time_series(std::nullopt).ok() : s.remove_by_ids(ids).ok();
  if (limit) limit->off();
  report(fd, ok ? "D\n" : "F\n");
}

void compact_at(Store& s, int fd, SizeLimit* limit) {
  if (limit) limit->on();
  const bool ok = s.compact().ok();
  if (limit) limit->off();
  report(fd, ok ? "D\n" : "F\n");
}

// A transaction of five adds, made without the limit, then committed or rolled back under it.
// A transaction left open is committed once the limit is gone: its series must then be there
// exactly when that commit returns.
void end_transaction_at(Store& s, int fd, SizeLimit& limit, bool commit) {
  if (!s.begin_transaction().ok()) ::_exit(3);
  const std::string intents = intents_for("txn", 5);
  for (AddRequest& r : requests_for("txn", 5)) {
    if (!s.add(std::move(r)).ok()) ::_exit(3);
  }
  report(fd, intents);
  limit.on();
  const bool ok = commit ? s.commit_transaction().ok() : s.rollback_transaction().ok();
  limit.off();
  // A rolled-back transaction leaves none of its series, whatever the rollback returned.
  report(fd, commit && ok ? "D\n" : "F\n");
  if (!s.in_transaction()) return;
  report(fd, intents);
  report(fd, s.commit_transaction().ok() ? "D\n" : "F\n");
  if (s.in_transaction() && !s.rollback_transaction().ok()) ::_exit(7);
}

using LimitedCall = std::function<void(Store&, int fd, SizeLimit&)>;

struct LimitedCase {
  const char* name;
  LimitedCall call;
};

const std::vector<LimitedCase>& limited_cases() {
  static const std::vector<LimitedCase> all = {
      {"add", [](Store& s, int fd, SizeLimit& l) { add_at(s, fd, &l, "one", 1); }},
      {"bulk add", [](Store& s, int fd, SizeLimit& l) { add_at(s, fd, &l, "bulk", 20); }},
      {"remove", [](Store& s, int fd, SizeLimit& l) { remove_at(s, fd, &l, 3, false); }},
      {"clear", [](Store& s, int fd, SizeLimit& l) { remove_at(s, fd, &l, 0, true); }},
      {"commit", [](Store& s, int fd, SizeLimit& l) { end_transaction_at(s, fd, l, true); }},
      {"rollback", [](Store& s, int fd, SizeLimit& l) { end_transaction_at(s, fd, l, false); }},
      {"compact", [](Store& s, int fd, SizeLimit& l) { compact_at(s, fd, &l); }},
  };
  return all;
}

// One point: the call under `limit` on a copy of the model store, then an add, a removal, a
// compaction and another add on the same handle, then the check in this process. The outcomes
// of the child's calls, in order.
std::string run_limited_point(const fs::path& model, const fs::path& p, const std::map<std::string, uint64_t>& held,
                              const LimitedCase& c, uint64_t limit, const std::string& what) {
  fs::copy_file(model, p);
  fs::copy_file(catalog_path(model), catalog_path(p));
  int fds[2];
  if (::pipe(fds) != 0) return "no pipe";
  std::fflush(nullptr);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    ::signal(SIGXFSZ, SIG_IGN);
    {
      auto s = Store::open_with_catalog(p, false, CatalogMode::Attached);
      if (!s.ok()) ::_exit(2);
      SizeLimit size_limit(limit);
      c.call(*s, fds[1], size_limit);
      add_at(*s, fds[1], nullptr, "after", 1);
      remove_at(*s, fds[1], nullptr, 1, false);
      compact_at(*s, fds[1], nullptr);
      add_at(*s, fds[1], nullptr, "later", 1);
      if (s->in_transaction()) ::_exit(8);
    }
    ::_exit(0);
  }
  ::close(fds[1]);
  Reports reports;
  reports.present = held;
  const ChildRun child = collect(pid, fds[0]);
  EXPECT_TRUE(WIFEXITED(child.status) && WEXITSTATUS(child.status) == 0) << what << ": status " << child.status;
  reports.feed(child.text);
  check_store(p, reports, what);
  return child.outcome;
}

void sweep_limits(storage::Compression compression, const char* label) {
  test_support::TempDir root("fsize-sweep");
  const fs::path model = root.file("model.h5");
  const std::map<std::string, uint64_t> held = prepare(model, compression, 40, 4);
  const uint64_t array = fs::file_size(model);
  const uint64_t catalog = fs::file_size(catalog_path(model));
  // Every file of the store grows past some of these: the catalogue's log from nothing, the
  // catalogue, the array file's journal and the array file, so that each call's writes fail in
  // turn, from its first one to none.
  const std::set<uint64_t> limits = {4096,      8192,          16384,     32768,         65536,
                                     98304,     catalog,       catalog + 16384, array / 4, array / 2,
                                     array - 4096, array,      array + 16384,   array + 262144};
  std::string table;
  int run = 0;
  for (const LimitedCase& c : limited_cases()) {
    int failures = 0;
    for (const uint64_t limit : limits) {
      const std::string what = std::string(label) + " " + c.name + " under a limit of " + std::to_string(limit);
      SCOPED_TRACE(what);
      const std::string outcome =
          run_limited_point(model, root.file(std::to_string(run++) + ".h5"), held, c, limit, what);
      if (outcome.find("failed") != std::string::npos) ++failures;
      table += std::string("\n  ") + c.name + " at " + std::to_string(limit) + ": " + outcome;
    }
    EXPECT_GT(failures, 0) << c.name << " never ran out of space";
  }
  std::printf("%s (array file %llu bytes, catalog %llu), call then add, removal, compaction, add:%s\n", label,
              static_cast<unsigned long long>(array), static_cast<unsigned long long>(catalog), table.c_str());
}

TEST(FileSizeLimit, DeflateStoreCallsThenTheSameHandleKeepExactlyWhatReturned) {
  sweep_limits(storage::Compression::deflate(3, true), "deflate");
}

TEST(FileSizeLimit, UncompressedStoreCallsThenTheSameHandleKeepExactlyWhatReturned) {
  sweep_limits(storage::Compression::none(), "none");
}

// An add that fails with every file of the store at its limit, catalogue rollback included;
// then an add, a removal and a compaction on the same handle return, and a fresh process finds
// exactly those: the add, not the removed series, every array still there.
TEST(FileSizeLimit, AFailedAddLeavesNothingForTheNextCallsToCommitOrCompactAway) {
  for (const auto& [compression, label] : {std::pair{storage::Compression::deflate(3, true), "deflate"},
                                           std::pair{storage::Compression::none(), "none"}}) {
    test_support::TempDir root("fsize-add");
    const fs::path model = root.file("model.h5");
    const std::map<std::string, uint64_t> held = prepare(model, compression, 40, 4);
    const std::string what = std::string(label) + " add at the limit";
    const std::string outcome =
        run_limited_point(model, root.file("s.h5"), held, limited_cases().front(), 4096, what);
    EXPECT_EQ(outcome.rfind("failed,", 0), 0u) << what << ": " << outcome;
  }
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
