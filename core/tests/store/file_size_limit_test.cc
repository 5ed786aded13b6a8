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

#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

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
      const fs::path p = root.file(std::to_string(run++) + ".h5");
      fs::copy_file(model, p);
      fs::copy_file(catalog_path(model), catalog_path(p));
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

}  // namespace
}  // namespace vellumar::store
