// A store whose array file is swapped (compaction, a save onto its own path, a replacing create)
// against a reader in another process: a reader stopped between opening the file and taking its
// lock while the swap (and the next add) run gets the lock conflict and writes nothing, and a
// reader that opens at any step of a swap gets the lock conflict; the writer's swap and its next
// add succeed, and the store opens whole afterwards.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <ostream>
#include <string>

#include "crash_harness.h"
#include "forked_peer.h"
#include "in_the_middle_of_an_add.h"
#include "storage/hdf5/driver/journal_driver.h"
#include "store/saves/create.h"
#include "store/engine.h"
#include "store/files/file_ops.h"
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
using storage::hdf5::JournalStep;
using test_support::InTheMiddleOfAnAdd;
using test_support::read_line;
using test_support::write_line;

// What a read-only open found: "conflict" for the lock conflict (the writer's lock, or the file
// replaced as it was opened), "read name=seed ..." for the series it read, else the error.
std::string open_outcome(const fs::path& p, std::optional<Store>& held) {
  auto s = Store::open_with_catalog(p, true, CatalogMode::Attached);
  if (!s.ok()) {
    const std::string m = s.error().message();
    const bool conflict = s.error().is(ErrorKind::InvalidParameter) &&
                          (m.find("exclusive lock") != std::string::npos ||
                           m.find(" was replaced by another file while this process opened it") != std::string::npos);
    return conflict ? "conflict" : "error " + s.error().debug();
  }
  std::string out = "read";
  for (const auto& [name, seed] : read_all(*s)) out += " " + name + "=" + std::to_string(static_cast<int>(seed));
  held.emplace(std::move(s).value());
  return out;
}

// Stops the process between opening the array file and taking its lock: says so through `out`
// and waits for a line on `in`.
class StopBeforeLock : public storage::hdf5::JournalSteps {
 public:
  StopBeforeLock(int in, int out) : in_(in), out_(out) { storage::hdf5::set_journal_steps(this); }
  ~StopBeforeLock() override { storage::hdf5::set_journal_steps(nullptr); }
  void before(JournalStep s) override {
    if (s != JournalStep::Open || stopped_) return;
    stopped_ = true;
    write_line(out_, "stopped");
    read_line(in_);
  }

 private:
  int in_, out_;
  bool stopped_ = false;
};

// A process forked before the test opens anything, which opens the store read-only on
// command, keeps the handle until told to close it, and answers with open_outcome.
class Reader {
 public:
  explicit Reader(const fs::path& p) : peer_([&](int in, int out) { serve(p, in, out); }) {}

  // Opens and reads; the handle stays open until close().
  std::string open() { return peer_.ask("open"); }
  // Starts an open that stops after opening the file, before its lock; returns once it stopped.
  void start_open() { EXPECT_EQ(peer_.ask("open stopping before the lock"), "stopped"); }
  // Lets a stopped open go on; what it found.
  std::string resume() { return peer_.ask("go"); }
  void close() { EXPECT_EQ(peer_.ask("close"), "closed"); }

 private:
  [[noreturn]] static void serve(const fs::path& p, int in, int out) {
    std::optional<Store> held;
    for (;;) {
      const std::string command = read_line(in);
      if (command == "open") {
        write_line(out, open_outcome(p, held));
      } else if (command == "open stopping before the lock") {
        StopBeforeLock stop(in, out);
        write_line(out, open_outcome(p, held));
      } else if (command == "close") {
        held.reset();
        write_line(out, "closed");
      } else {
        ::_exit(0);
      }
    }
  }

  test_support::LinePeer peer_;
};

// One kind of swap: the writer it starts from (none for a replacing create) and the swap, which
// returns the handle that goes on writing.
struct SwapKind {
  const char* id;
  bool held_before;             // the writer has the store open before the swap
  CatalogMode catalog;          // of the writer's handle
  bool keeps_old;               // the series from before the swap stay
  std::function<Result<Store>(std::optional<Store>&, FileOps&, const fs::path&)> run;
};

const SwapKind kSwaps[] = {
    {"Compaction", true, CatalogMode::Attached, true,
     [](std::optional<Store>& w, FileOps& ops, const fs::path&) -> Result<Store> {
       VELLUMAR_RETURN_IF_ERROR(StoreMaintenance::compact(engine_of(*w), ops));
       return std::move(*w);
     }},
    {"PersistToItsOwnPath", true, CatalogMode::Memory, true,
     [](std::optional<Store>& w, FileOps& ops, const fs::path& p) -> Result<Store> {
       VELLUMAR_RETURN_IF_ERROR(StoreMaintenance::persist_to(engine_of(*w), ops, p));
       return std::move(*w);
     }},
    {"ReplacingCreate", false, CatalogMode::Attached, false,
     [](std::optional<Store>&, FileOps& ops, const fs::path& p) -> Result<Store> {
       VELLUMAR_ASSIGN_OR_RETURN(Engine e, create_file_store(ops, p, files_test::none(), CatalogMode::Attached, true));
       return EngineAccess::wrap(std::move(e));
     }},
};

void PrintTo(const SwapKind& swap, std::ostream* os) { *os << swap.id; }

// A store of two series at `p`, and the writer's handle on it when the swap starts from one.
std::optional<Store> prepare(const fs::path& p, const SwapKind& swap) {
  {
    auto s = Store::create_with_catalog(p, false, files_test::none(), CatalogMode::Attached);
    VELLUMAR_EXPECT_OK(s);
    VELLUMAR_EXPECT_OK(put_series(*s, "old1", 10));
    VELLUMAR_EXPECT_OK(put_series(*s, "old2", 20));
  }
  std::optional<Store> w;
  if (swap.held_before) {
    auto s = Store::open_with_catalog(p, false, swap.catalog);
    VELLUMAR_EXPECT_OK(s);
    if (s.ok()) w.emplace(std::move(s).value());
  }
  return w;
}

// The writer's add after its swap, saved to its catalogue file when that is held in memory.
Status add_new(Store& s) {
  VELLUMAR_RETURN_IF_ERROR(put_series(s, "new", 30));
  return engine_of(s).persist_catalog();
}

std::map<std::string, double> expected(const SwapKind& swap) {
  std::map<std::string, double> out = {{"new", 30}};
  if (swap.keeps_old) out.insert({{"old1", 10}, {"old2", 20}});
  return out;
}

// After the writer's swap and add: the store opens whole.
void expect_whole(const fs::path& p, const SwapKind& swap) {
  auto s = Store::open_with_catalog(p, true, CatalogMode::Attached);
  VELLUMAR_ASSERT_OK(s);
  EXPECT_EQ(read_all(*s), expected(swap));
}

class Swap : public ::testing::TestWithParam<SwapKind> {};

// Starts a reader's open that stops before its lock, runs the swap, then `then` with the reader
// and the writer's handle (which adds the series "new"); the store opens whole afterwards.
void with_a_reader_stopped_before_its_lock(const SwapKind& swap, const std::function<void(Reader&, Store&)>& then) {
  test_support::TempDir dir("swap");
  const fs::path p = dir.file("s.h5");
  Reader reader(p);
  std::optional<Store> w = prepare(p, swap);
  // The reader has the old file open and waits before its lock.
  reader.start_open();
  {
    auto swapped = swap.run(w, system_file_ops(), p);
    VELLUMAR_ASSERT_OK(swapped);
    then(reader, *swapped);
    reader.close();
    EXPECT_EQ(read_all(*swapped), expected(swap));
  }
  w.reset();
  EXPECT_FALSE(fs::exists(storage::hdf5::journal_path(p)));
  expect_whole(p, swap);
}

TEST_P(Swap, AReaderStoppedBeforeItsLockWhileTheStoreIsSwappedAndWrittenChangesNothing) {
  with_a_reader_stopped_before_its_lock(GetParam(), [](Reader& reader, Store& s) {
    // The next add has its journal beside the new file when the reader goes on.
    std::string outcome;
    InTheMiddleOfAnAdd middle([&] { outcome = reader.resume(); });
    VELLUMAR_EXPECT_OK(add_new(s));
    EXPECT_TRUE(middle.ran());
    EXPECT_EQ(outcome, "conflict");
  });
}

TEST_P(Swap, AReaderStoppedBeforeItsLockWhileTheStoreIsSwappedGetsTheLockConflict) {
  with_a_reader_stopped_before_its_lock(GetParam(), [](Reader& reader, Store& s) {
    // The file the reader opened is no longer the store's, and nobody holds its lock.
    EXPECT_EQ(reader.resume(), "conflict");
    VELLUMAR_EXPECT_OK(add_new(s));
  });
}

TEST_P(Swap, AReaderThatOpensAtAnyStepOfTheSwapGetsTheLockConflict) {
  const SwapKind& swap = GetParam();
  int steps = 0;
  for (int k = 0; k == 0 || k < steps; ++k) {
    SCOPED_TRACE("a reader opening before step " + std::to_string(k));
    test_support::TempDir dir("swap");
    const fs::path p = dir.file("s.h5");
    Reader reader(p);
    std::optional<Store> w = prepare(p, swap);
    std::string outcome = "(not run)";
    crash_test::AtEachStep ops([&](int step) {
      if (step == k) outcome = reader.open();
    });
    {
      auto swapped = swap.run(w, ops, p);
      steps = ops.steps;
      VELLUMAR_ASSERT_OK(swapped);
      EXPECT_EQ(outcome, "conflict");
      // Whatever the reader opened, it keeps until the writer has written again.
      VELLUMAR_EXPECT_OK(add_new(*swapped));
      reader.close();
    }
    w.reset();
    expect_whole(p, swap);
  }
  EXPECT_GT(steps, 2);
}

INSTANTIATE_TEST_SUITE_P(Kinds, Swap, ::testing::ValuesIn(kSwaps),
                         [](const ::testing::TestParamInfo<SwapKind>& info) { return std::string(info.param.id); });

}  // namespace
}  // namespace vellumar::store
