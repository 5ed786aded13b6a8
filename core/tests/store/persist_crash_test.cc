// Interrupted saves and compactions. For every file step k, a forked child runs the operation
// through a FileOps that ends the process at step k; the parent then opens the path and must
// find the complete old save or the complete new one, with every committed series readable. A
// save of the catalogue is also ended at each of SQLite's own writes into the catalogue.
// Between the two renames of a pair a read-only open refuses the halves of two saves, naming
// the catalogue the save kept, and a writable open finishes the save.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "crash_harness.h"
#include "store/engine.h"
#include "store/saves/maintenance.h"
#include "store/open.h"

namespace vellumar::store {
namespace {

namespace fs = std::filesystem;
using crash_test::crash_at_every_step;
using crash_test::DieAtStep;
using crash_test::Halves;
using crash_test::kOld;
using crash_test::old_store;
using crash_test::Outcome;
using crash_test::run_in_child;
using files_test::put_series;

const std::map<std::string, double> kNew = {{"new1", 30}, {"new2", 40}};

std::optional<Store> in_memory_store_of(const std::map<std::string, double>& series) {
  auto s = Store::create_with_catalog(std::nullopt, true, files_test::none(), CatalogMode::Memory);
  if (!s.ok()) return std::nullopt;
  for (const auto& [name, seed] : series) {
    if (!put_series(*s, name, seed).ok()) return std::nullopt;
  }
  return std::move(*s);
}

// The series with the given names removed.
Status remove_named(Store& s, const std::string& name) {
  ListFilter f;
  f.name = name;
  auto removed = s.remove_by_filter(f);
  if (!removed.ok()) return std::move(removed).error();
  return {};
}

TEST(PersistCrash, SaveToANewPathEndsAbsentHalfOrComplete) {
  crash_at_every_step(
      "persist_to (new path)", [](const fs::path& dir) { return dir / "s.h5"; },
      [](FileOps& ops, const fs::path& p) {
        auto s = in_memory_store_of(kNew);
        return s && StoreMaintenance::persist_to(engine_of(*s), ops, p).ok();
      },
      Outcome::Absent, {}, kNew, Halves::Finished);
}

TEST(PersistCrash, SaveOverAnotherStoreEndsOldHalfOrNew) {
  crash_at_every_step(
      "persist_to (over another store)", old_store,
      [](FileOps& ops, const fs::path& p) {
        auto s = in_memory_store_of(kNew);
        return s && StoreMaintenance::persist_to(engine_of(*s), ops, p).ok();
      },
      Outcome::Old, kOld, kNew, Halves::Finished);
}

// The store saves onto its own path: its catalogue is in memory, with one old series removed
// and two added since it was opened.
TEST(PersistCrash, SaveOntoItsOwnPathEndsOldHalfOrNew) {
  const std::map<std::string, double> after = {{"old2", 20}, {"new1", 30}, {"new2", 40}};
  crash_at_every_step(
      "persist_to (own path)", old_store,
      [](FileOps& ops, const fs::path& p) {
        auto s = Store::open_with_catalog(p, false, CatalogMode::Memory);
        return s.ok() && remove_named(*s, "old1").ok() && put_series(*s, "new1", 30).ok() &&
               put_series(*s, "new2", 40).ok() && StoreMaintenance::persist_to(engine_of(*s), ops, p).ok();
      },
      Outcome::Old, kOld, after, Halves::Finished);
}

TEST(PersistCrash, CatalogSaveEndsOldOrNew) {
  const std::map<std::string, double> after = {{"old2", 20}, {"new1", 30}};
  crash_at_every_step(
      "persist_catalog", old_store,
      [](FileOps& ops, const fs::path& p) {
        auto s = Store::open_with_catalog(p, false, CatalogMode::Memory);
        return s.ok() && remove_named(*s, "old1").ok() && put_series(*s, "new1", 30).ok() &&
               StoreMaintenance::persist_catalog(engine_of(*s), ops).ok();
      },
      Outcome::Old, kOld, after);
}

// SQLite's own writes (the pwrite, pwrite64 and write of its file layer), counted while a
// KillAtSqliteWrite lives; at the one numbered `die_at` (from 1) the process ends on the spot
// before writing, as a kill would. With `die_at` 0 they are only counted.
using Pwrite = ssize_t (*)(int, const void*, size_t, off_t);
using Write = ssize_t (*)(int, const void*, size_t);
long g_die_at = 0;
long g_writes = 0;
Pwrite g_pwrite = nullptr;
Pwrite g_pwrite64 = nullptr;
Write g_write = nullptr;

void count_or_die() {
  if (++g_writes == g_die_at) ::_exit(crash_test::kCrashed);
}
ssize_t pwrite_or_die(int fd, const void* p, size_t n, off_t off) { return count_or_die(), g_pwrite(fd, p, n, off); }
ssize_t pwrite64_or_die(int fd, const void* p, size_t n, off_t off) {
  return count_or_die(), g_pwrite64(fd, p, n, off);
}
ssize_t write_or_die(int fd, const void* p, size_t n) { return count_or_die(), g_write(fd, p, n); }

class KillAtSqliteWrite {
 public:
  explicit KillAtSqliteWrite(long die_at) {
    g_die_at = die_at;
    g_writes = 0;
    sqlite3_initialize();
    vfs_ = sqlite3_vfs_find(nullptr);
    replace("pwrite", &g_pwrite, &pwrite_or_die);
    replace("pwrite64", &g_pwrite64, &pwrite64_or_die);
    replace("write", &g_write, &write_or_die);
  }
  ~KillAtSqliteWrite() { vfs_->xSetSystemCall(vfs_, nullptr, nullptr); }
  KillAtSqliteWrite(const KillAtSqliteWrite&) = delete;
  KillAtSqliteWrite& operator=(const KillAtSqliteWrite&) = delete;
  long writes() const { return g_writes; }

 private:
  template <typename F>
  void replace(const char* name, F* real, F hook) {
    sqlite3_syscall_ptr found = vfs_->xGetSystemCall(vfs_, name);
    if (found == nullptr) return;
    *real = reinterpret_cast<F>(found);
    vfs_->xSetSystemCall(vfs_, name, reinterpret_cast<sqlite3_syscall_ptr>(hook));
  }
  sqlite3_vfs* vfs_ = nullptr;
};

// The catalogue held in memory goes into the catalogue file in one transaction of SQLite's: a
// kill at any of SQLite's writes (into the log, into the file as the log is folded into it) leaves
// the old catalogue or the new one, each whole, and never both in turn.
TEST(PersistCrash, CatalogSaveKilledAtEachOfSqlitesWritesEndsOldOrNew) {
  const std::map<std::string, double> after = {{"old2", 20}, {"new1", 30}};
  const auto changed = [](const fs::path& p) {
    auto s = Store::open_with_catalog(p, false, CatalogMode::Memory);
    if (!s.ok() || !remove_named(*s, "old1").ok() || !put_series(*s, "new1", 30).ok()) return std::optional<Store>();
    return std::optional<Store>(std::move(*s));
  };
  test_support::TempDir root("e1-crash");
  long writes = 0;
  {
    fs::create_directory(root.file("count"));
    auto s = changed(old_store(root.file("count")));
    ASSERT_TRUE(s);
    KillAtSqliteWrite counter(0);
    VELLUMAR_ASSERT_OK(s->persist_catalog());
    writes = counter.writes();
  }
  ASSERT_GT(writes, 2);
  // At most about 40 of them, spread over the save, the first and the last among them.
  std::vector<long> points;
  for (long k = 1; k < writes; k += std::max(1L, writes / 40)) points.push_back(k);
  points.push_back(writes);
  std::vector<Outcome> outcomes;
  std::string table;
  for (const long k : points) {
    SCOPED_TRACE("persist_catalog killed at SQLite's write " + std::to_string(k));
    const fs::path dir = root.file(std::to_string(k));
    fs::create_directory(dir);
    const fs::path p = old_store(dir);
    const bool crashed = run_in_child([&] {
      auto s = changed(p);
      if (!s) return false;
      KillAtSqliteWrite kill(k);
      return s->persist_catalog().ok();
    });
    EXPECT_TRUE(crashed);
    std::string detail;
    const Outcome o = crash_test::classify(p, kOld, after, &detail);
    EXPECT_TRUE(o == Outcome::Old || o == Outcome::New) << detail;
    EXPECT_EQ(crash_test::leftover_temporaries(p), std::vector<std::string>{});
    outcomes.push_back(o);
    table += " " + std::to_string(k) + ":" + crash_test::name(o);
  }
  std::printf("persist_catalog, outcome by SQLite write killed at:%s\n", table.c_str());
  EXPECT_EQ(outcomes.front(), Outcome::Old) << table;
  size_t i = 0;
  while (i < outcomes.size() && outcomes[i] == Outcome::Old) ++i;
  while (i < outcomes.size() && outcomes[i] == Outcome::New) ++i;
  EXPECT_EQ(i, outcomes.size()) << table;
}

TEST(PersistCrash, CompactionLosesNothing) {
  const std::map<std::string, double> after = {{"old2", 20}};
  crash_at_every_step(
      "compact",
      [](const fs::path& dir) {
        const fs::path p = old_store(dir);
        auto s = Store::open_with_catalog(p, false, CatalogMode::Attached);
        EXPECT_TRUE(s.ok() && remove_named(*s, "old1").ok());
        return p;
      },
      [](FileOps& ops, const fs::path& p) {
        auto s = Store::open_with_catalog(p, false, CatalogMode::Attached);
        return s.ok() && StoreMaintenance::compact(engine_of(*s), ops).ok();
      },
      Outcome::New, after, after);
}

// The array half alone: at every step the destination is absent or a complete array file that
// opens without a catalogue and holds every live array.
TEST(PersistCrash, ArraysAloneEndAbsentOrComplete) {
  test_support::TempDir root("e4-crash");
  auto op = [](FileOps& ops, const fs::path& p) {
    auto s = in_memory_store_of(kNew);
    return s && StoreMaintenance::persist_arrays_to(engine_of(*s), ops, p).ok();
  };
  int steps = 0;
  {
    DieAtStep counter(-1);
    ASSERT_TRUE(op(counter, root.file("count.h5")));
    steps = counter.steps;
  }
  std::string table;
  for (int k = 0; k <= steps; ++k) {
    SCOPED_TRACE("persist_arrays_to crashing at step " + std::to_string(k));
    const fs::path dest = root.file(std::to_string(k) + ".h5");
    const bool crashed = run_in_child([&] {
      DieAtStep ops(k);
      return op(ops, dest);
    });
    EXPECT_EQ(crashed, k < steps);
    if (!fs::exists(dest)) {
      table += " " + std::to_string(k) + ":absent";
      EXPECT_LT(k, steps);
      continue;
    }
    auto s = Store::open_without_catalog(dest, CatalogMode::Memory);
    VELLUMAR_ASSERT_OK(s);
    EXPECT_EQ(crash_test::leftover_temporaries(dest), std::vector<std::string>{});
    for (const auto& [name, seed] : kNew) {
      auto held = engine_of(*s).backend().contains(array_hash(files_test::values_of(seed)));
      EXPECT_TRUE(held.ok() && *held) << name;
    }
    table += " " + std::to_string(k) + ":new";
  }
  std::printf("persist_arrays_to, outcome by crash step:%s\n", table.c_str());
}

}  // namespace
}  // namespace vellumar::store
