// Saves onto a path where nothing was when they began, against another process that puts a
// store there meanwhile. Before every file step of the save, a process forked before the test
// opened anything creates a store at the destination, adds a series and keeps it open (or runs
// a whole save of its own onto it). Exactly one of the two calls returns: the save, when its
// array file took the name first (the other create then meets the store in place), or the other
// process's call, and then the save is refused and replaces nothing. The store left is whole:
// every series of the call that returned, nothing of the other, and a holder's later add works.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <utility>

#include "crash_harness.h"
#include "forked_peer.h"
#include "store/saves/create.h"
#include "store/engine.h"
#include "store/saves/maintenance.h"
#include "store_files.h"
#include "support/assert_ok.h"
#include "support/temp_dir.h"
#include "vellumar/store/store.h"

namespace vellumar::store {
namespace {

namespace fs = std::filesystem;
using files_test::put_series;
using files_test::read_all;
using test_support::read_line;
using test_support::write_line;

// "ok", "conflict" (the lock conflict of a store another process holds), "exists" (StoreExists)
// or the error.
std::string outcome_of(const Status& st) {
  if (st.ok()) return "ok";
  const TimeSeriesError& e = st.error();
  if (e.is(ErrorKind::InvalidParameter) && e.message().find("open in another process") != std::string::npos) {
    return "conflict";
  }
  if (e.is(ErrorKind::StoreExists)) return "exists";
  return "error " + e.debug();
}

// An in-memory store holding one series.
Store memory_store_with(const std::string& name, double seed) {
  auto s = Store::create_with_catalog(std::nullopt, true, files_test::none(), CatalogMode::Memory);
  EXPECT_TRUE(s.ok());
  VELLUMAR_EXPECT_OK(put_series(*s, name, seed));
  return std::move(s).value();
}

// The other process, forked before the test opens anything. On "create" it creates a store at
// the path, adds "peer" and keeps the handle; on "add" it adds "peer2" to it; on "save" it saves
// an in-memory store holding "other" onto the path; on "close" it drops the handle. It answers
// each with outcome_of.
class Peer {
 public:
  explicit Peer(const fs::path& p) : peer_([&](int in, int out) { serve(p, in, out); }) {}
  std::string ask(const std::string& what) { return peer_.ask(what); }

 private:
  [[noreturn]] static void serve(const fs::path& p, int in, int out) {
    std::optional<Store> held;
    for (;;) {
      const std::string command = read_line(in);
      Status st;
      if (command == "create") {
        auto s = Store::create_with_catalog(p, false, files_test::none(), CatalogMode::Attached);
        if (s.ok()) {
          held.emplace(std::move(s).value());
          st = put_series(*held, "peer", 50);
        } else {
          st = std::move(s).error();
        }
      } else if (command == "add") {
        st = held ? put_series(*held, "peer2", 60) : Status(TimeSeriesError::not_found());
      } else if (command == "save") {
        Store other = memory_store_with("other", 70);
        st = engine_of(other).persist_to(p);
      } else if (command == "close") {
        held.reset();
      } else {
        ::_exit(0);
      }
      write_line(out, outcome_of(st));
    }
  }

  test_support::LinePeer peer_;
};

// One save onto an empty destination: it runs through `ops`, and what the destination holds
// when it was the call that returned.
struct SaveKind {
  const char* id;
  bool array_file_alone;  // the save writes the array file alone
  std::function<Status(FileOps&, const fs::path&)> run;
  std::map<std::string, double> saved;
};

const SaveKind kSaves[] = {
    {"PersistTo", false,
     [](FileOps& ops, const fs::path& p) {
       Store s = memory_store_with("saved", 30);
       return StoreMaintenance::persist_to(engine_of(s), ops, p);
     },
     {{"saved", 30}}},
    {"PersistArraysTo", true,
     [](FileOps& ops, const fs::path& p) {
       Store s = memory_store_with("saved", 30);
       return StoreMaintenance::persist_arrays_to(engine_of(s), ops, p);
     },
     {}},
    {"ReplacingCreate", false,
     [](FileOps& ops, const fs::path& p) -> Status {
       VELLUMAR_ASSIGN_OR_RETURN(Engine e, create_file_store(ops, p, files_test::none(), CatalogMode::Attached, true));
       return {};
     },
     {}},
};

void PrintTo(const SaveKind& save, std::ostream* os) { *os << save.id; }

// What the destination holds, opened as the call that returned left it: a pair, or (after
// persist_arrays_to) an array file alone.
std::map<std::string, double> held_at(const fs::path& p, bool array_file_alone) {
  if (array_file_alone) {
    auto s = Store::open_without_catalog(p, CatalogMode::Memory);
    VELLUMAR_EXPECT_OK(s);
    return {};
  }
  auto s = Store::open_with_catalog(p, true, CatalogMode::Attached);
  VELLUMAR_EXPECT_OK(s);
  return s.ok() ? read_all(*s) : std::map<std::string, double>{{"(does not open)", 0}};
}

// The number of file steps of the save, from a run onto a path of its own.
int steps_of(const SaveKind& save, const fs::path& p) {
  crash_test::AtEachStep counter([](int) {});
  VELLUMAR_EXPECT_OK(save.run(counter, p));
  return counter.steps;
}

// Runs the save onto `p`, with `peer` asked `command` before the save's step `k`: the save's
// outcome, and the peer's answer.
std::pair<std::string, std::string> race(const SaveKind& save, const fs::path& p, Peer& peer,
                                         const std::string& command, int k) {
  std::string theirs = "(not run)";
  crash_test::AtEachStep ops([&](int step) {
    if (step == k) theirs = peer.ask(command);
  });
  std::string ours = outcome_of(save.run(ops, p));
  return {ours, theirs};
}

class EmptyDestination : public ::testing::TestWithParam<SaveKind> {};

TEST_P(EmptyDestination, AStoreCreatedAndHeldThereMeanwhileIsNeverReplaced) {
  const SaveKind& save = GetParam();
  test_support::TempDir dir("dest-race");
  const int steps = steps_of(save, dir.file("count.h5"));
  ASSERT_GT(steps, 2);
  std::string table;
  for (int k = 0; k < steps; ++k) {
    SCOPED_TRACE(std::string(save.id) + ", the other process creating before step " + std::to_string(k));
    const fs::path p = dir.file(std::to_string(k) + ".h5");
    Peer peer(p);
    const auto [saved, created] = race(save, p, peer, "create", k);
    table += " " + std::to_string(k) + ":" + (created == "ok" ? "theirs" : "ours");
    if (created == "ok") {
      // The store the other process holds was there before the save's rename: the save is
      // refused with the lock conflict, and the holder goes on writing.
      EXPECT_EQ(saved, "conflict");
      EXPECT_EQ(peer.ask("add"), "ok");
      EXPECT_EQ(peer.ask("close"), "ok");
      EXPECT_EQ(held_at(p, false), (std::map<std::string, double>{{"peer", 50}, {"peer2", 60}}));
    } else {
      // The save's array file took the name first: the other create meets it.
      EXPECT_TRUE(created == "conflict" || created == "exists") << created;
      EXPECT_EQ(saved, "ok");
      EXPECT_EQ(peer.ask("close"), "ok");
      EXPECT_EQ(held_at(p, save.array_file_alone), save.saved);
    }
  }
  std::printf("%s, whose store is left by the step the other create ran at:%s\n", save.id, table.c_str());
}

INSTANTIATE_TEST_SUITE_P(Saves, EmptyDestination, ::testing::ValuesIn(kSaves),
                         [](const ::testing::TestParamInfo<SaveKind>& info) { return std::string(info.param.id); });

// Two saves onto one new path: the other process's whole save runs before each step of this
// one. The one whose array file took the name first returns; the other is refused, and the
// store holds the series of the one that returned.
TEST(EmptyDestination, TwoSavesOntoOneNewPathNeverInterleave) {
  test_support::TempDir dir("dest-race");
  const SaveKind& save = kSaves[0];
  const int steps = steps_of(save, dir.file("count.h5"));
  for (int k = 0; k < steps; ++k) {
    SCOPED_TRACE("the other save running before step " + std::to_string(k));
    const fs::path p = dir.file(std::to_string(k) + ".h5");
    Peer peer(p);
    const auto [ours, theirs] = race(save, p, peer, "save", k);
    EXPECT_NE(ours == "ok", theirs == "ok") << "ours: " << ours << ", theirs: " << theirs;
    EXPECT_TRUE(ours == "ok" || ours == "exists" || ours == "conflict") << ours;
    EXPECT_TRUE(theirs == "ok" || theirs == "exists" || theirs == "conflict") << theirs;
    const std::map<std::string, double> theirs_saved = {{"other", 70}};
    EXPECT_EQ(held_at(p, false), ours == "ok" ? save.saved : theirs_saved);
    EXPECT_EQ(crash_test::leftover_temporaries(p), std::vector<std::string>{});
  }
}

}  // namespace
}  // namespace vellumar::store
