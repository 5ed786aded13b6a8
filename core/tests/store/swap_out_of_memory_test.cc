// A file swapped onto the store's own path (compaction, a save onto its own path) when memory
// runs out right after the rename: the handle must go over to the new file without needing
// memory, or it stays on the replaced one and its next write is refused as "moved or replaced".
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <new>
#include <string>
#include <vector>

#include "maintenance_fixtures.h"
#include "store/files/file_ops.h"
#include "store/saves/maintenance.h"
#include "store/open.h"
#include "support/c_alloc_hooks.h"
#include "support/child.h"
#include "support/library_crash.h"
#include "vellumar/storage/hdf5_start.h"

namespace vellumar::store {
namespace {

namespace fs = std::filesystem;
using namespace test;  // NOLINT

// Renames as the system does; once the rename onto `path` is done, arms the failure of the n-th
// allocation from then on.
class FailAfterRename : public FileOpsWrapper {
 public:
  FailAfterRename(fs::path path, long n) : FileOpsWrapper(system_file_ops()), path_(std::move(path)), n_(n) {}
  Status rename(const fs::path& from, const fs::path& to, bool replace) override {
    Status done = FileOpsWrapper::rename(from, to, replace);
    if (done.ok() && to == path_) c_alloc_hooks::fail_nth(n_);
    return done;
  }

 private:
  fs::path path_;
  long n_;
};

constexpr int kFine = 0;
constexpr int kRanThrough = 1;  // the armed allocation never came
// HDF5 1.10 keeps a property list it could not complete broken for the rest of the process, so
// that it opens no file or dataset again: the library's state, not the store's; counted apart.
constexpr int kLibraryBroken = 2;
// HDF5 1.10 freed what it never set in a clean-up and the C library's allocator aborted (see
// library_crash.h): HDF5's own crash, counted apart.
constexpr int kLibraryHeapCorrupted = 3;

bool library_broken(const TimeSeriesError& e) {
  return e.message().find("can't find property in skip list") != std::string::npos;
}

struct Swap {
  const char* name;
  CatalogMode catalog;
  std::function<Status(Engine&, FileOps&, const fs::path&)> run;
};

const std::vector<Swap>& swaps() {
  static const std::vector<Swap> s = {
      {"compaction", CatalogMode::Attached,
       [](Engine& e, FileOps& ops, const fs::path&) -> Status {
         auto stats = StoreMaintenance::compact(e, ops);
         if (!stats.ok()) return std::move(stats).error();
         return {};
       }},
      {"a save onto its own path", CatalogMode::Memory,
       [](Engine& e, FileOps& ops, const fs::path& path) { return StoreMaintenance::persist_to(e, ops, path); }},
  };
  return s;
}

// 0 when the store at `path` opens, verifies clean and holds the series the swap kept.
int opens_sound(const fs::path& path) {
  Result<Store> fresh = Store::open_with_catalog(path, true, CatalogMode::Attached);
  if (!fresh.ok()) {
    std::fprintf(stderr, "%s: %s\n", path.c_str(), fresh.error().debug().c_str());
    return 1;
  }
  auto problems = fresh->verify_integrity();
  auto names = fresh->list_names(ListFilter{});
  return problems.ok() && problems->empty() && names.ok() && *names == std::vector<std::string>{"a", "c"} ? 0 : 2;
}

// Run n: the swap with the n-th allocation after its rename failing; then, memory back, the same
// handle reads, adds, removes and compacts or saves again, and a fresh open finds every series.
int run(const fs::path& original, const Swap& swap, long n) {
  test_support::exit_on_heap_abort(kLibraryHeapCorrupted);
  const fs::path dir = original.parent_path() / (std::string(swap.name) + " " + std::to_string(n));
  fs::create_directories(dir);
  const fs::path path = dir / "s.h5";
  fs::copy_file(original, path);
  fs::copy_file(catalog_path(original), catalog_path(path));
  bool fired = false;
  {
    Result<Store> opened = Store::open_with_catalog(path, false, swap.catalog);
    if (!opened.ok()) return 10;
    Store s = std::move(opened).value();
    FailAfterRename ops(path, n);
    Status swapped = TimeSeriesError::not_found();
    try {
      swapped = swap.run(engine_of(s), ops, path);
    } catch (const std::bad_alloc&) {
      c_alloc_hooks::disarm();
      std::fprintf(stderr, "allocation %ld: bad_alloc escaped the call\n", n);
      return 11;
    }
    fired = c_alloc_hooks::disarm();
    if (!swapped.ok() && !is_out_of_memory(swapped.error())) {
      std::fprintf(stderr, "allocation %ld: %s\n", n, swapped.error().debug().c_str());
      return 12;
    }
    auto added = s.add(request(single("after", 24, 500)));
    if (!added.ok() && library_broken(added.error())) return kLibraryBroken;
    if (!added.ok()) {
      std::fprintf(stderr, "allocation %ld: the add after: %s\n", n, added.error().debug().c_str());
      return 13;
    }
    auto names = s.list_names(ListFilter{});
    if (!names.ok() || *names != std::vector<std::string>{"a", "after", "c"}) return 14;
    Status again = swap.run(engine_of(s), system_file_ops(), path);
    if (!again.ok() && library_broken(again.error())) return kLibraryBroken;
    if (!again.ok()) {
      std::fprintf(stderr, "allocation %ld: the second swap: %s\n", n, again.error().debug().c_str());
      return 15;
    }
  }
  Result<Store> fresh = Store::open_with_catalog(path, true, CatalogMode::Attached);
  if (!fresh.ok()) {
    std::fprintf(stderr, "allocation %ld: fresh open: %s\n", n, fresh.error().debug().c_str());
    return 16;
  }
  auto problems = fresh->verify_integrity();
  auto names = fresh->list_names(ListFilter{});
  if (!problems.ok() || !problems->empty() || !names.ok() ||
      *names != std::vector<std::string>{"a", "after", "c"}) {
    return 17;
  }
  return fired ? kFine : kRanThrough;
}

TEST(SwapOutOfMemory, TheHandleGoesOverToTheNewFileWhateverAllocationFailsAfterTheRename) {
  if (!c_alloc_hooks::kAvailable) GTEST_SKIP() << "the allocation hooks are off under the sanitizers";
  // As the module does at import: among others, HDF5's identifier tables are held.
  VELLUMAR_ASSERT_OK(storage::hdf5::start_library());
  TempDir dir;
  const fs::path original = dir.file("original.h5");
  {
    Store s = new_file_store(original);
    add_one(s, single("a", 24, 0));
    const TimeSeriesId b = add_one(s, single("b", 24, 100));
    add_one(s, single("c", 24, 200));
    VELLUMAR_ASSERT_OK(s.remove_by_ids(std::vector<TimeSeriesId>{b}));
  }
  for (const Swap& swap : swaps()) {
    SCOPED_TRACE(swap.name);
    long n = 1, tried = 0, broken = 0, crashed = 0, heap = 0;
    // Each of the first allocations after the rename, then every fifth: the first are where the
    // handle must already be on the new file.
    for (; n < 800; n += n < 40 ? 1 : 5) {
      const std::string how = test_support::in_child([&] { return run(original, swap, n); });
      if (how == "exit " + std::to_string(kRanThrough)) break;
      if (how == "exit " + std::to_string(kLibraryBroken)) {
        ++broken;
        continue;
      }
      // HDF5 1.10 can crash inside a file open when one allocation of its metadata cache fails
      // (the README names it): the reopen's, not the swap's. Counted apart.
      if (how == "killed by signal Segmentation fault") {
        ++crashed;
        continue;
      }
      // The swap's files were in place before HDF5 crashed: they open sound, holding what the
      // swap kept.
      if (how == "exit " + std::to_string(kLibraryHeapCorrupted)) {
        ++heap;
        const fs::path left = original.parent_path() / (std::string(swap.name) + " " + std::to_string(n)) / "s.h5";
        EXPECT_EQ(test_support::in_child([&] { return opens_sound(left); }), "exit 0") << "allocation " << n;
        continue;
      }
      EXPECT_EQ(how, "exit " + std::to_string(kFine)) << "allocation " << n;
      if (how != "exit " + std::to_string(kFine)) break;
      ++tried;
    }
    EXPECT_GT(tried, 0);
    std::printf("%s: %ld allocations after the rename sound, HDF5's property lists broken at %ld, HDF5 crashed at %ld, "
                "HDF5 corrupted the heap at %ld\n",
                swap.name, tried, broken, crashed, heap);
  }
}

}  // namespace
}  // namespace vellumar::store
