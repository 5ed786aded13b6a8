// Killed writers. A child process runs single adds, bulk adds, transaction commits, removals and
// flushes on one store and reports each call before it starts and when it returned; the parent
// kills it with SIGKILL at a random moment, reopens the store and checks it against the reports
// (see writer_harness.h). VELLUMAR_KILLS sets the kills per case (tools/kill-harness.sh).
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "store/engine.h"
#include "support/temp_dir.h"
#include "writer_harness.h"

namespace vellumar::store {
namespace {

using namespace writer_test;

#if defined(__SANITIZE_ADDRESS__)
constexpr int kDefaultKills = 8;
#else
constexpr int kDefaultKills = 50;
#endif

int kills_per_case() {
  const char* env = std::getenv("VELLUMAR_KILLS");
  return env != nullptr ? std::atoi(env) : kDefaultKills;
}

// The child: random calls on the store until it is killed.
[[noreturn]] void writer(const fs::path& p, int fd, uint64_t seed, int run) {
  auto s = Store::open_with_catalog(p, false, CatalogMode::Attached);
  if (!s.ok()) ::_exit(2);
  std::vector<std::pair<TimeSeriesId, std::string>> rows;
  auto listed = engine_of(*s).metadata().list(metadata::MetadataFilter{}, nullptr);
  if (!listed.ok()) ::_exit(2);
  for (const TimeSeriesMetadata& row : *listed) rows.emplace_back(*row.id, row.name);
  report(fd, "O\n");
  std::mt19937_64 g(seed);
  int next = 0;
  auto add = [&](int n) {
    std::vector<AddRequest> requests;
    std::string intents;
    std::vector<std::string> names;
    for (int i = 0; i < n; ++i) {
      const std::string name = "r" + std::to_string(run) + "_" + std::to_string(next++);
      const uint64_t value_seed = g();
      intents += "I " + name + " " + std::to_string(value_seed) + "\n";
      requests.push_back(request_for(name, value_seed));
      names.push_back(name);
    }
    report(fd, intents);
    auto ids = s->add_time_series_bulk(std::move(requests));
    if (!ids.ok()) ::_exit(3);
    for (size_t i = 0; i < names.size(); ++i) rows.emplace_back((*ids)[i], names[i]);
  };
  for (;;) {
    const unsigned op = g() % 10;
    if (op < 4) {
      add(1);
    } else if (op < 6) {
      add(2 + static_cast<int>(g() % 6));
    } else if (op < 8) {
      if (!s->begin_transaction().ok()) ::_exit(3);
      for (int i = 0; i < 3; ++i) add(1);
      // The adds inside returned, but their series are only promised by the commit.
      if (!s->commit_transaction().ok()) ::_exit(3);
    } else if (op < 9) {
      if (rows.empty()) continue;
      const size_t at = g() % rows.size();
      report(fd, "X " + rows[at].second + "\n");
      const TimeSeriesId ids[] = {rows[at].first};
      if (!s->remove_by_ids(ids).ok()) ::_exit(3);
      rows.erase(rows.begin() + static_cast<ptrdiff_t>(at));
    } else {
      if (!s->flush().ok()) ::_exit(3);
    }
    report(fd, "D\n");
  }
}

std::string read_some(int fd) {
  char buf[4096];
  const ssize_t n = ::read(fd, buf, sizeof buf);
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

void kill_repeatedly(storage::Compression compression, const char* label) {
  test_support::TempDir dir("kill");
  const fs::path p = dir.file("s.h5");
  VELLUMAR_ASSERT_OK(Store::create_with_catalog(p, false, compression, CatalogMode::Attached));
  Reports reports;
  std::mt19937_64 g(0x5eed + compression.kind);
  const int kills = kills_per_case();
  int killed = 0;
  size_t checked = 0;
  const auto start = std::chrono::steady_clock::now();
  for (int run = 0; run < kills && !::testing::Test::HasFailure(); ++run) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    const uint64_t seed = g();
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::close(fds[0]);
      writer(p, fds[1], seed, run);
    }
    ::close(fds[1]);
    // Wait until the child has the store open, then let it work for up to 150 ms.
    std::string first;
    while (first.find('\n') == std::string::npos) {
      std::string more = read_some(fds[0]);
      if (more.empty()) break;
      first += more;
    }
    std::this_thread::sleep_for(std::chrono::microseconds(g() % 150'000));
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    for (std::string more = first; !more.empty(); more = read_some(fds[0])) reports.feed(more);
    ::close(fds[0]);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL)
        << label << " run " << run << ": the writer ended by itself, status " << status;
    ++killed;
    checked += check_store(p, reports, std::string(label) + " after kill " + std::to_string(run));
  }
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf("%s: %d kills, %llu calls returned, %zu series reads checked, %zu series held at the end, %.1f s\n",
              label, killed, static_cast<unsigned long long>(reports.returned_calls), checked,
              reports.present.size(), secs);
}

TEST(Kill, DeflateWriterKilledAtRandomKeepsEveryReturnedSeries) {
  kill_repeatedly(storage::Compression::deflate(3, true), "deflate");
}

TEST(Kill, UncompressedWriterKilledAtRandomKeepsEveryReturnedSeries) {
  kill_repeatedly(storage::Compression::none(), "none");
}

}  // namespace
}  // namespace vellumar::store
