// The disk fills under the catalogue or under the array file at every growing write of a
// transaction's commit, and stays full until the commit returns. A failed commit leaves one of
// two states and says which: the transaction open and whole, so that the retry with room back
// returns and its series are in the store; or rolled back, no transaction open, the failure
// saying so and none of its series in the store. A single add outside a transaction (its own
// commit, with the array file's flush) under the same disk returns with its series in the store
// or fails with nothing of it there. The end of a block's level under the same disk commits, or
// fails with its level rolled back, saying so: no level is left open to take the later adds. Each
// point runs in a forked child on a copy of the store; another child then opens the copy afresh
// and finds the add made after the call.
#include "support/full_disk.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <tuple>

#include "series_fixtures.h"
#include "support/child.h"
#include "support/temp_dir.h"
#include "vellumar/store/store.h"

namespace vellumar::store {
namespace {

namespace fs = std::filesystem;
using namespace test;
using full_disk::FullDisk;
using full_disk::Under;
using test_support::in_child;
using test_support::TempDir;

constexpr int kBase = 3;
constexpr size_t kLength = 2000;
const char* const kMade[] = {"t1", "t2"};

SingleTimeSeries base(int i) { return single("s" + std::to_string(i), kLength, i * 10000.0); }
SingleTimeSeries made(int i) { return single(kMade[i], kLength, 50000.0 + i * 10000.0); }

// How a point ended, as the child's exit code tells it.
enum Outcome : int {
  kRolledBack = 0,  // the commit failed, said so, and none of its series remain
  kReturned = 1,    // the commit returned success
  kRetried = 2,     // the commit failed with the transaction whole, and the retry returned
  kSetupFailed = 10,
  kRetryFailed = 11,   // the transaction was left open, and the retry with room back failed
  kNotSaid = 12,       // no transaction open, and the failure does not say it was rolled back
  kStillListed = 13,   // no transaction open, and a series of it is listed
  kNotUsable = 14,     // the same handle does not read or add afterwards
  kRanThrough = 15,    // the disk never filled
  kAfterReturn = 16,   // a series of a commit that returned (or was retried) is not listed
  kLeftOpen = 17,      // a failed add outside a transaction, or a failed block's end, left a level open
};

std::set<std::string> listed(Store& s) {
  std::set<std::string> names;
  auto rows = s.list_metadata(ListFilter{});
  if (rows.ok()) {
    for (const auto& row : *rows) names.insert(row.name);
  }
  return names;
}

// A commit by hand, a single add, or the end of a level begun for a block (end_transaction_level
// with a commit).
enum class Call { Commit, Add, Block };

// How many of kMade the call adds.
size_t made_by(Call call) { return call == Call::Add ? 1 : 2; }

// The call under a disk that fills at its n-th growing write (0: never, counting them into
// `*counted`), then, with room back, the settling and the same handle's next calls.
int run_point(const fs::path& p, Call call, Under under, long n, long* counted) {
  auto s = Store::open_with_catalog(p, false, CatalogMode::Attached);
  if (!s.ok()) return kSetupFailed;
  TransactionLevel level;
  if (call != Call::Add) {
    if (call == Call::Block) {
      auto begun = s->begin_transaction_level();
      if (!begun.ok()) return kSetupFailed;
      level = *begun;
    } else if (!s->begin_transaction().ok()) {
      return kSetupFailed;
    }
    for (int i = 0; i < 2; ++i) {
      if (!s->add(request(made(i), 7)).ok()) return kSetupFailed;
    }
  }
  Status st;
  {
    FullDisk disk(under, n);
    if (call == Call::Commit) {
      st = s->commit_transaction();
    } else if (call == Call::Block) {
      st = s->end_transaction_level(level, true);
    } else if (auto added = s->add(request(made(0), 7)); !added.ok()) {
      st = Status(added.error());
    }
    if (counted != nullptr) *counted = disk.growing_writes();
    if (!disk.room() && n > 0) return kRanThrough;
  }
  int outcome = kReturned;
  if (!st.ok() && call != Call::Commit) {
    // A failed add or block leaves no level open: the block's level was rolled back.
    if (s->in_transaction()) return kLeftOpen;
    if (call == Call::Block && st.error().text().find("rolled back") == std::string::npos) {
      std::fprintf(stderr, "no transaction open after: %s\n", st.error().debug().c_str());
      return kNotSaid;
    }
    if (listed(*s).count(kMade[0]) != 0) return kStillListed;
    outcome = kRolledBack;
  } else if (!st.ok()) {
    if (s->in_transaction()) {
      if (st.error().text().find("still open") == std::string::npos) {
        std::fprintf(stderr, "transaction open after: %s\n", st.error().debug().c_str());
        return kNotSaid;
      }
      if (Status again = s->commit_transaction(); !again.ok()) {
        std::fprintf(stderr, "retry after \"%s\": %s\n", st.error().text().c_str(), again.error().debug().c_str());
        return kRetryFailed;
      }
      outcome = kRetried;
    } else {
      if (st.error().text().find("none of its series remain") == std::string::npos) {
        std::fprintf(stderr, "no transaction open after: %s\n", st.error().debug().c_str());
        return kNotSaid;
      }
      const auto names = listed(*s);
      if (names.count(kMade[0]) + names.count(kMade[1]) != 0) return kStillListed;
      outcome = kRolledBack;
    }
  }
  if (outcome != kRolledBack) {
    const auto names = listed(*s);
    if (names.count(kMade[0]) + names.count(kMade[1]) != made_by(call)) return kAfterReturn;
  }
  for (int i = 0; i < kBase; ++i) {
    auto got = s->read_by_id(TimeSeriesId(i + 1));
    if (!got.ok() || *got != TimeSeriesData(base(i))) return kNotUsable;
  }
  if (!s->add(request(single("after", kLength - 1, 0.5), 2)).ok()) return kNotUsable;
  return outcome;
}

// A fresh open reads every series with its values, lists the `kept` series the call made (none
// or all) and the add after it, and verifies clean.
bool sound(const fs::path& p, size_t kept) {
  auto s = Store::open_with_catalog(p, false, CatalogMode::Attached);
  if (!s.ok()) {
    std::fprintf(stderr, "fresh open: %s\n", s.error().debug().c_str());
    return false;
  }
  auto rows = s->list_metadata(ListFilter{});
  if (!rows.ok()) return false;
  size_t mine = 0;
  bool after = false;
  for (const auto& row : *rows) {
    after = after || row.name == "after";
    auto got = s->read_by_id(*row.id);
    if (!got.ok()) {
      std::fprintf(stderr, "fresh read of %s: %s\n", row.name.c_str(), got.error().debug().c_str());
      return false;
    }
    for (int i = 0; i < 2; ++i) {
      if (row.name == kMade[i]) {
        ++mine;
        if (*got != TimeSeriesData(made(i))) return false;
      }
    }
  }
  if (mine != kept || !after) {
    std::fprintf(stderr, "fresh open lists %zu of the transaction's series, %s the add after it\n", mine,
                 after ? "with" : "without");
    return false;
  }
  return verifies_clean(*s);
}

const char* call_name(Call call) {
  switch (call) {
    case Call::Commit: return "commit";
    case Call::Add: return "add";
    case Call::Block: return "block";
  }
  return "?";
}

class CommitFullDisk : public ::testing::TestWithParam<std::tuple<Call, Under, bool>> {
 protected:
  void SetUp() override {
    const storage::Compression compression =
        std::get<2>(GetParam()) ? storage::Compression::deflate(3, true) : storage::Compression::none();
    auto s = Store::create_with_catalog(dir_.path() / "s.h5", false, compression, CatalogMode::Attached);
    VELLUMAR_ASSERT_OK(s);
    std::vector<AddRequest> requests;
    for (int i = 0; i < kBase; ++i) requests.push_back(request(base(i)));
    VELLUMAR_ASSERT_OK(s->add_time_series_bulk(std::move(requests)));
  }
  fs::path copy() const { return dir_.fresh_run_copy("s.h5"); }

 private:
  TempDir dir_{"commit_full"};
};

// Every growing write of the call in turn is where the disk fills.
TEST_P(CommitFullDisk, AFailedCallIsWholeOrRolledBackAndSaysWhich) {
  const Call call = std::get<0>(GetParam());
  const Under under = std::get<1>(GetParam());
  long total = 0;
  const std::string counted = test_support::in_child_counting(
      [&](long* n) { return run_point(copy(), call, under, 0, n); }, &total, 120);
  ASSERT_EQ(counted, "exit " + std::to_string(kReturned));
  ASSERT_GT(total, 0);
  std::map<std::string, int> counts;
  for (long n = 1; n <= total; ++n) {
    SCOPED_TRACE("growing write " + std::to_string(n) + " of " + std::to_string(total));
    const fs::path p = copy();
    // The child leaves without the exit handlers: after a failed write HDF5 1.10 keeps the state
    // of the file it abandoned, which a leak check at exit would report.
    const std::string how = in_child(
        [&] {
          const int outcome = run_point(p, call, under, n, nullptr);
          std::fflush(nullptr);
          ::_exit(outcome);
          return outcome;
        },
        120);
    ++counts[how];
    const bool rolled_back = how == "exit " + std::to_string(kRolledBack);
    if (!rolled_back && how != "exit " + std::to_string(kReturned) && how != "exit " + std::to_string(kRetried)) {
      ADD_FAILURE() << how;
      continue;
    }
    EXPECT_EQ(in_child([&] { return sound(p, rolled_back ? 0 : made_by(call)) ? 0 : 1; }, 120), "exit 0");
  }
  std::string summary;
  for (const auto& [how, k] : counts) summary += " " + how + ": " + std::to_string(k) + ";";
  std::fprintf(stderr, "%s, full disk under the %s: %ld growing writes:%s\n", call_name(call),
               under == Under::Catalog ? "catalog" : "array file", total, summary.c_str());
}

INSTANTIATE_TEST_SUITE_P(Files, CommitFullDisk,
                         ::testing::Combine(::testing::Values(Call::Commit, Call::Add, Call::Block),
                                            ::testing::Values(Under::Catalog, Under::ArrayFile), ::testing::Bool()),
                         [](const auto& info) {
                           return std::string(call_name(std::get<0>(info.param))) + "_" +
                                  (std::get<1>(info.param) == Under::Catalog ? "catalog" : "array_file") +
                                  (std::get<2>(info.param) ? "_deflate" : "_none");
                         });

}  // namespace
}  // namespace vellumar::store
