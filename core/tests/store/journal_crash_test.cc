// Writers stopped at every file step of the array file's driver. For every step k of a single
// add and of a transaction's commit, a forked child ends at once (_exit) before step k, as a
// crash would; the parent reopens the store: every series added before reads back exactly, the
// interrupted call's series are there whole or not at all, and verify_integrity finds nothing.
// The same runs count the driver's syncs.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "storage/hdf5/driver/journal_driver.h"
#include "store/open.h"
#include "support/temp_dir.h"
#include "writer_harness.h"

namespace vellumar::store {
namespace {

using namespace writer_test;
using storage::hdf5::JournalStep;

constexpr int kStopped = 77;
// Short series keep the steps of one add few enough to stop at each.
constexpr size_t kShort = 48;

// Counts the driver's steps and syncs; ends the process before step `stop_at`.
class StopAtStep : public storage::hdf5::JournalSteps {
 public:
  explicit StopAtStep(int stop_at) : stop_at_(stop_at) { storage::hdf5::set_journal_steps(this); }
  ~StopAtStep() override { storage::hdf5::set_journal_steps(nullptr); }
  void before(JournalStep s) override {
    if (steps++ == stop_at_) ::_exit(kStopped);
    if (s == JournalStep::FileSync || s == JournalStep::JournalSync || s == JournalStep::DirSync) ++syncs;
  }
  int steps = 0;
  int syncs = 0;

 private:
  int stop_at_;
};

// A store of six series from single adds, two of them removed again, so that the packed dataset
// has free columns and freed space for the next add to reuse.
std::map<std::string, uint64_t> prepare(const fs::path& p, storage::Compression compression) {
  auto s = Store::create_with_catalog(p, false, compression, CatalogMode::Attached);
  VELLUMAR_EXPECT_OK(s);
  std::map<std::string, uint64_t> held;
  std::vector<TimeSeriesId> ids;
  for (uint64_t i = 0; i < 6; ++i) {
    const std::string name = "old" + std::to_string(i);
    auto id = s->add_time_series_bulk({request_for(name, 1000 + i, kShort)});
    VELLUMAR_EXPECT_OK(id);
    ids.push_back(id->front());
    held[name] = 1000 + i;
  }
  const TimeSeriesId gone[] = {ids[1], ids[4]};
  VELLUMAR_EXPECT_OK(s->remove_by_ids(gone));
  held.erase("old1");
  held.erase("old4");
  return held;
}

struct Op {
  const char* name;
  std::map<std::string, uint64_t> series;  // what it adds
  std::function<bool(Store&)> run;
};

Op single_add() {
  return {"single add", {{"new", 7}}, [](Store& s) { return s.add_time_series_bulk({request_for("new", 7, kShort)}).ok(); }};
}

Op commit() {
  return {"commit", {{"t0", 20}, {"t1", 21}, {"t2", 22}}, [](Store& s) {
            if (!s.begin_transaction().ok()) return false;
            for (uint64_t i = 0; i < 3; ++i) {
              if (!s.add_time_series_bulk({request_for("t" + std::to_string(i), 20 + i, kShort)}).ok()) return false;
            }
            return s.commit_transaction().ok();
          }};
}

void stop_at_every_step(const Op& op, storage::Compression compression, const char* label) {
  test_support::TempDir root("journal-crash");
  const std::string what = std::string(op.name) + " (" + label + ")";
  int steps = 0, syncs = 0;
  const fs::path model = root.file("model.h5");
  const std::map<std::string, uint64_t> held = prepare(model, compression);
  // Each run starts from a copy of the prepared pair.
  auto copy_of_model = [&](const fs::path& p) {
    fs::copy_file(model, p);
    fs::copy_file(catalog_path(model), catalog_path(p));
  };
  {
    const fs::path p = root.file("count.h5");
    copy_of_model(p);
    auto s = Store::open_with_catalog(p, false, CatalogMode::Attached);
    VELLUMAR_ASSERT_OK(s);
    StopAtStep counter(-1);
    ASSERT_TRUE(op.run(*s));
    steps = counter.steps;
    syncs = counter.syncs;
  }
  std::string table;
  for (int k = 0; k <= steps; ++k) {
    SCOPED_TRACE(what + " stopped before step " + std::to_string(k));
    const fs::path p = root.file(std::to_string(k) + ".h5");
    Reports reports;
    copy_of_model(p);
    reports.present = held;
    reports.adding = op.series;
    const pid_t pid = ::fork();
    if (pid == 0) {
      auto s = Store::open_with_catalog(p, false, CatalogMode::Attached);
      if (!s.ok()) ::_exit(2);
      StopAtStep stop(k);
      ::_exit(op.run(*s) ? 0 : 1);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_EQ(WEXITSTATUS(status), k < steps ? kStopped : 0);
    const size_t before = reports.present.size();
    check_store(p, reports, what + " stopped before step " + std::to_string(k), kShort);
    const bool added = reports.present.size() > before;
    table += " " + std::to_string(k) + (added ? ":new" : ":old");
    // Every step of the driver comes before the catalogue's commit.
    EXPECT_EQ(added, k == steps);
  }
  std::printf("%s: %d driver steps, %d syncs; outcome by stop:%s\n", what.c_str(), steps, syncs, table.c_str());
  // One journal interval: the journal and its folder, the file, the folder after the deletion.
  EXPECT_LE(syncs, 4);
}

TEST(JournalCrash, SingleAddStoppedAtEveryStepDeflate) {
  stop_at_every_step(single_add(), storage::Compression::deflate(3, true), "deflate");
}
TEST(JournalCrash, SingleAddStoppedAtEveryStepNone) {
  stop_at_every_step(single_add(), storage::Compression::none(), "none");
}
TEST(JournalCrash, CommitStoppedAtEveryStepDeflate) {
  stop_at_every_step(commit(), storage::Compression::deflate(3, true), "deflate");
}
TEST(JournalCrash, CommitStoppedAtEveryStepNone) {
  stop_at_every_step(commit(), storage::Compression::none(), "none");
}

}  // namespace
}  // namespace vellumar::store
