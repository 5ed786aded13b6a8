// A writable handle whose files were moved or replaced while open (its folder renamed and
// another store put at the old path, another store's array file or catalogue renamed onto the
// names): every add after the swap, compaction and a save onto its own path are refused, and
// the handle writes nothing into the other store's files, nor does its close touch them; the
// handle's own files, where they went, still open with exactly the series that returned. A
// reopen by path, after a failed write dropped the file or after a rewrite was renamed onto the
// path, opens only the file the handle held.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "forked_peer.h"
#include "series_fixtures.h"
#include "store/engine.h"
#include "store/files/file_ops.h"
#include "store/files/paths.h"
#include "store/files/side_files.h"
#include "store/saves/maintenance.h"
#include "store_files.h"
#include "support/assert_ok.h"
#include "support/child.h"
#include "support/temp_dir.h"
#include "vellumar/store/store.h"

namespace vellumar::store {
namespace {

namespace fs = std::filesystem;
using files_test::file_bytes;
using files_test::read_all;
using test::request;
using test::single;
using test_support::TempDir;

constexpr const char* kMoved = "moved or replaced while open";

// The bytes of every file in `files`, by name.
std::map<std::string, std::string> bytes_of(const std::vector<fs::path>& files) {
  std::map<std::string, std::string> out;
  for (const fs::path& f : files) out[f.string()] = file_bytes(f);
  return out;
}

// The refusal every write of a handle whose files moved gets.
void expect_moved_refusal(const Status& st, const char* what) {
  ASSERT_FALSE(st.ok()) << what << " returned";
  EXPECT_EQ(st.error().kind(), ErrorKind::Io) << what << ": " << st.error().debug();
  EXPECT_NE(st.error().message().find(kMoved), std::string::npos) << what << ": " << st.error().message();
}

Status status_of(const Result<TimeSeriesId>& r) { return r.ok() ? Status() : Status(r.error()); }
Status status_of(const Result<CompactStats>& r) { return r.ok() ? Status() : Status(r.error()); }

// Folders and files of one case: the handle's store at a/s.h5, another store at o/s.h5.
struct Layout {
  TempDir dir{"moved-store"};
  fs::path ours_dir = dir.path() / "a";
  fs::path ours = ours_dir / "s.h5";
  fs::path other_dir = dir.path() / "o";
  fs::path other = other_dir / "s.h5";
  fs::path moved_dir = dir.path() / "moved";

  Layout() {
    fs::create_directories(ours_dir);
    fs::create_directories(other_dir);
    auto o = Store::create_with_catalog(other, false, files_test::none(), CatalogMode::Attached);
    EXPECT_TRUE(o.ok());
    if (o.ok()) {
      EXPECT_TRUE(o->add(request(single("other", 24, 500))).ok());
    }
  }
};

// How the files were swapped; `other_files` are where the other store's swapped files are then.
struct Swap {
  const char* name;
  std::function<void(const Layout&)> run;
  std::function<std::vector<fs::path>(const Layout&)> other_files;
  bool ours_moved;  // the handle's own pair is whole at moved/s.h5 afterwards
};

const std::vector<Swap>& swaps() {
  static const std::vector<Swap> all = {
      {"the folder renamed and another store put at the old path",
       [](const Layout& l) {
         fs::rename(l.ours_dir, l.moved_dir);
         fs::rename(l.other_dir, l.ours_dir);
       },
       [](const Layout& l) { return std::vector<fs::path>{l.ours, catalog_path(l.ours)}; }, true},
      {"another store's array file renamed onto the array file's name",
       [](const Layout& l) { fs::rename(l.other, l.ours); },
       [](const Layout& l) { return std::vector<fs::path>{l.ours, catalog_path(l.other)}; }, false},
      {"another store's catalog renamed onto the catalog's name",
       [](const Layout& l) { fs::rename(catalog_path(l.other), catalog_path(l.ours)); },
       [](const Layout& l) { return std::vector<fs::path>{l.other, catalog_path(l.ours)}; }, false},
  };
  return all;
}

bool replaces_catalog_alone(const Swap& swap) { return std::string(swap.name).find("catalog renamed") != std::string::npos; }

TEST(MovedStore, EveryWriteAfterTheSwapIsRefusedAndNeitherStoreLosesAnything) {
  for (const CatalogMode mode : {CatalogMode::Attached, CatalogMode::Memory}) {
    for (const Swap& swap : swaps()) {
      // A catalogue kept in memory holds no catalogue file that could be replaced.
      if (mode == CatalogMode::Memory && replaces_catalog_alone(swap)) continue;
      SCOPED_TRACE(std::string(swap.name) + (mode == CatalogMode::Memory ? ", catalog in memory" : ""));
      Layout l;
      std::map<std::string, double> returned;
      std::map<std::string, std::string> others;
      {
        auto made = Store::create_with_catalog(l.ours, false, files_test::none(), mode);
        VELLUMAR_ASSERT_OK(made);
        Store s = std::move(made).value();
        for (int i = 0; i < 3; ++i) {
          const std::string name = "before" + std::to_string(i);
          VELLUMAR_ASSERT_OK(s.add(request(single(name, 24, 10.0 * (i + 1)))));
          returned[name] = 10.0 * (i + 1);
        }
        if (mode == CatalogMode::Memory) {
          VELLUMAR_ASSERT_OK(s.persist_catalog());
        }
        swap.run(l);
        others = bytes_of(swap.other_files(l));

        expect_moved_refusal(status_of(s.add(request(single("after0", 24, 100)))), "the first add");
        expect_moved_refusal(status_of(s.add(request(single("after1", 24, 200)))), "the second add");
        const Result<CompactStats> compacted = s.compact();
        EXPECT_FALSE(compacted.ok()) << "compaction returned";
        if (mode == CatalogMode::Attached) expect_moved_refusal(status_of(compacted), "compaction");
        expect_moved_refusal(s.persist_to(l.ours), "persist_to the store's own path");
        if (mode == CatalogMode::Memory) expect_moved_refusal(s.persist_catalog(), "persist_catalog");
        // What the handle holds still reads.
        EXPECT_EQ(read_all(s), returned);
      }
      EXPECT_EQ(bytes_of(swap.other_files(l)), others) << "the other store's files changed";
      if (swap.ours_moved) {
        auto moved = Store::open_with_catalog(l.moved_dir / "s.h5", false, CatalogMode::Attached);
        VELLUMAR_ASSERT_OK(moved);
        EXPECT_EQ(read_all(*moved), returned);
        auto other = Store::open_with_catalog(l.ours, true, CatalogMode::Attached);
        VELLUMAR_ASSERT_OK(other);
        EXPECT_EQ(read_all(*other), (std::map<std::string, double>{{"other", 500}}));
      }
    }
  }
}

// The log and index beside another store's catalogue, open in another process, are that store's:
// a handle whose folder was renamed away from that path closes without removing them (SQLite's
// close neither folds nor removes anything by name for a database file that moved).
TEST(MovedStore, TheCloseLeavesTheOtherStoresLogAndIndexAtTheNames) {
  Layout l;
  std::optional<Store> s;
  {
    auto made = Store::create_with_catalog(l.ours, false, files_test::none(), CatalogMode::Attached);
    VELLUMAR_ASSERT_OK(made);
    s.emplace(std::move(made).value());
    VELLUMAR_ASSERT_OK(s->add(request(single("before", 24, 10))));
  }
  fs::rename(l.ours_dir, l.moved_dir);
  fs::rename(l.other_dir, l.ours_dir);
  const fs::path wal = append_to_file_name(catalog_path(l.ours), "-wal");
  const fs::path shm = append_to_file_name(catalog_path(l.ours), "-shm");
  test_support::LinePeer peer([&](int in, int out) {
    (void)test_support::read_line(in);
    {
      auto other = Store::open_with_catalog(l.ours, false, CatalogMode::Attached);
      const bool added = other.ok() && other->add(request(single("while open", 24, 700))).ok();
      test_support::write_line(out, added ? "ready" : "failed");
      (void)test_support::read_line(in);  // until the test lets go
    }
    test_support::write_line(out, "closed");
    (void)test_support::read_line(in);
    ::_exit(0);
  });
  ASSERT_EQ(peer.ask("start"), "ready");
  const std::optional<FileIdentity> wal_before = file_identity(wal);
  const std::optional<FileIdentity> shm_before = file_identity(shm);
  ASSERT_TRUE(wal_before && shm_before);
  s.reset();
  EXPECT_EQ(file_identity(wal), wal_before) << "the other store's log was removed";
  EXPECT_EQ(file_identity(shm), shm_before) << "the other store's index was removed";
  ASSERT_EQ(peer.ask("close"), "closed");
  auto other = Store::open_with_catalog(l.ours, true, CatalogMode::Attached);
  VELLUMAR_ASSERT_OK(other);
  EXPECT_EQ(read_all(*other), (std::map<std::string, double>{{"other", 500}, {"while open", 700}}));
  auto moved = Store::open_with_catalog(l.moved_dir / "s.h5", true, CatalogMode::Attached);
  VELLUMAR_ASSERT_OK(moved);
  EXPECT_EQ(read_all(*moved), (std::map<std::string, double>{{"before", 10}}));
}

// Moves of both of the store's files while a writable handle holds them, with the rows of its
// last adds still in the catalogue's log (SQLite's close neither folds nor removes the log of a
// catalogue file that moved).
struct PairMove {
  const char* name;
  std::function<void(const Layout&)> run;
  std::function<fs::path(const Layout&)> ours_now;   // where the handle's store is afterwards
  std::function<fs::path(const Layout&)> other_now;  // where the other store is afterwards
};

fs::path renamed_in_folder(const Layout& l) { return l.ours_dir / "m.h5"; }

void rename_pair(const fs::path& from, const fs::path& to) {
  fs::rename(from, to);
  fs::rename(catalog_path(from), catalog_path(to));
}

const std::vector<PairMove>& pair_moves() {
  static const std::vector<PairMove> all = {
      {"both files renamed in their folder and another store's pair moved onto their names",
       [](const Layout& l) {
         rename_pair(l.ours, renamed_in_folder(l));
         rename_pair(l.other, l.ours);
       },
       renamed_in_folder, [](const Layout& l) { return l.ours; }},
      {"both files renamed in their folder",
       [](const Layout& l) { rename_pair(l.ours, renamed_in_folder(l)); }, renamed_in_folder,
       [](const Layout& l) { return l.other; }},
      {"the folder renamed and another store moved to the old path",
       [](const Layout& l) {
         fs::rename(l.ours_dir, l.moved_dir);
         fs::rename(l.other_dir, l.ours_dir);
       },
       [](const Layout& l) { return l.moved_dir / "s.h5"; }, [](const Layout& l) { return l.ours; }},
  };
  return all;
}

// The size of the file at `p`, 0 when there is none.
uintmax_t size_or_zero(const fs::path& p) {
  std::error_code ec;
  const uintmax_t n = fs::file_size(p, ec);
  return ec ? 0 : n;
}

// The close of a handle whose files moved folds the catalogue's log into the catalogue where it
// went, through its connection: that store opens with every series whose add returned, and the
// store now at the old names opens as it was, with no rows of another store in a log beside it.
TEST(MovedStore, TheCloseFoldsTheLogIntoTheCatalogWhereItWent) {
  for (const PairMove& move : pair_moves()) {
    SCOPED_TRACE(move.name);
    Layout l;
    std::map<std::string, double> returned;
    const fs::path old_log = append_to_file_name(catalog_path(l.ours), "-wal");
    {
      auto made = Store::create_with_catalog(l.ours, false, files_test::none(), CatalogMode::Attached);
      VELLUMAR_ASSERT_OK(made);
      Store s = std::move(made).value();
      VELLUMAR_ASSERT_OK(s.flush());  // the log folded: what follows is in the log alone
      for (int i = 0; i < 5; ++i) {
        const std::string name = "in the log" + std::to_string(i);
        VELLUMAR_ASSERT_OK(s.add(request(single(name, 24, 10.0 * (i + 1)))));
        returned[name] = 10.0 * (i + 1);
      }
      ASSERT_GT(size_or_zero(old_log), 0u);
      move.run(l);
      expect_moved_refusal(status_of(s.add(request(single("after", 24, 100)))), "an add after the move");
    }
    EXPECT_EQ(size_or_zero(old_log), 0u) << "a log with rows is left at the old name";
    {
      auto other = Store::open_with_catalog(move.other_now(l), false, CatalogMode::Attached);
      VELLUMAR_ASSERT_OK(other);
      EXPECT_EQ(read_all(*other), (std::map<std::string, double>{{"other", 500}}));
      auto problems = other->verify_integrity();
      VELLUMAR_ASSERT_OK(problems);
      EXPECT_TRUE(problems->empty()) << problems->front();
    }
    auto ours = Store::open_with_catalog(move.ours_now(l), false, CatalogMode::Attached);
    VELLUMAR_ASSERT_OK(ours);
    EXPECT_EQ(read_all(*ours), returned);
  }
}

// Where the close cannot fold the log (here: the catalogue may not grow, as on a full disk), the
// log and its index leave the old names: beside the catalogue where it went, under its name,
// where its next open reads the rows back; where that name is taken, under a name of their own
// beside the old one, from where the rows come back once the log is put beside the catalogue.
// The close says so in that case alone, naming the log and the catalogue, and leaves the handle
// closed.
TEST(MovedStore, ALogTheCloseCannotFoldLeavesTheOldNamesWithItsRows) {
  for (const bool name_taken : {false, true}) {
    SCOPED_TRACE(name_taken ? "the name beside the catalog taken" : "the name beside the catalog free");
    Layout l;
    const fs::path moved = renamed_in_folder(l);
    const fs::path old_log = append_to_file_name(catalog_path(l.ours), "-wal");
    const fs::path log_beside = append_to_file_name(catalog_path(moved), "-wal");
    std::map<std::string, double> returned;
    for (int i = 0; i < 60; ++i) returned["in the log" + std::to_string(i)] = 10.0 * (i + 1);
    const std::string child = test_support::in_child([&] {
      auto made = Store::create_with_catalog(l.ours, false, files_test::none(), CatalogMode::Attached);
      if (!made.ok() || !made->flush().ok()) return 2;
      for (const auto& [name, seed] : returned) {
        if (!made->add(request(single(name, 24, seed))).ok()) return 3;
      }
      rename_pair(l.ours, moved);
      rename_pair(l.other, l.ours);
      if (name_taken) std::ofstream(log_beside).put('\0');
      // The catalogue cannot grow from here: the fold fails.
      ::signal(SIGXFSZ, SIG_IGN);
      const rlimit limit{static_cast<rlim_t>(fs::file_size(catalog_path(moved))), RLIM_INFINITY};
      if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) return 4;
      const std::optional<StrandedLog> stranded = made->close();
      if (stranded.has_value() != name_taken) return 5;
      if (stranded) {
        const std::string set_aside = catalog_path(l.ours).filename().string() + "-wal.moved-";
        if (!stranded->log || !fs::equivalent(stranded->log->parent_path(), l.ours_dir) ||
            stranded->log->filename().string().rfind(set_aside, 0) != 0) {
          return 6;
        }
        if (!stranded->catalog || !fs::equivalent(*stranded->catalog, catalog_path(moved))) return 7;
        if (stranded->error.empty()) return 8;
      }
      if (made->check_usable().ok() || made->close().has_value()) return 9;  // closed, once
      return 0;
    });
    ASSERT_EQ(child, "exit 0");
    EXPECT_EQ(size_or_zero(old_log), 0u) << "a log with rows is left at the old name";
    {
      auto other = Store::open_with_catalog(l.ours, false, CatalogMode::Attached);
      VELLUMAR_ASSERT_OK(other);
      EXPECT_EQ(read_all(*other), (std::map<std::string, double>{{"other", 500}}));
    }
    if (name_taken) {
      // The log under a name of its own beside its old one, put back beside its catalogue by hand.
      std::vector<fs::path> set_aside;
      for (const auto& e : fs::directory_iterator(l.ours_dir)) {
        const std::string name = e.path().filename().string();
        if (name.rfind(catalog_path(l.ours).filename().string() + "-", 0) == 0 &&
            name.find(".moved-") != std::string::npos) {
          set_aside.push_back(e.path());
        }
      }
      ASSERT_EQ(set_aside.size(), 2u) << "the log and its index";
      std::sort(set_aside.begin(), set_aside.end());  // "-shm..." before "-wal..."
      fs::rename(set_aside[1], log_beside);
      fs::remove(set_aside[0]);
    }
    auto ours = Store::open_with_catalog(moved, false, CatalogMode::Attached);
    VELLUMAR_ASSERT_OK(ours);
    EXPECT_EQ(read_all(*ours), returned);
  }
}

// A catalogue with a second name, beside which a copy of the array file makes a second store: the
// two array files lock apart, so a writable open of either would let two processes write one
// catalogue through two logs. Every writable open refuses it, naming the file, and changes
// nothing; read-only opens read it. A second name that is a temporary of the catalogue's own (a
// replace cut short leaves one) is no store's and does not count.
TEST(MovedStore, AWritableOpenRefusesACatalogWithASecondName) {
  Layout l;
  {
    auto made = Store::create_with_catalog(l.ours, false, files_test::none(), CatalogMode::Attached);
    VELLUMAR_ASSERT_OK(made);
    VELLUMAR_ASSERT_OK(made->add(request(single("ours", 24, 10))));
  }
  const fs::path second = l.other_dir / "t.h5";
  fs::copy_file(l.ours, second);
  fs::create_hard_link(catalog_path(l.ours), catalog_path(second));
  const std::map<std::string, std::string> before = bytes_of({l.ours, catalog_path(l.ours), second});
  for (const fs::path& p : {l.ours, second}) {
    SCOPED_TRACE(p.string());
    auto writable = Store::open_with_catalog(p, false, CatalogMode::Attached);
    ASSERT_FALSE(writable.ok());
    EXPECT_EQ(writable.error().kind(), ErrorKind::Io) << writable.error().debug();
    EXPECT_NE(writable.error().message().find(catalog_path(p).string() + " has 2 names"), std::string::npos)
        << writable.error().message();
    auto read_only = Store::open_with_catalog(p, true, CatalogMode::Attached);
    VELLUMAR_ASSERT_OK(read_only);
    EXPECT_EQ(read_all(*read_only), (std::map<std::string, double>{{"ours", 10}}));
  }
  EXPECT_EQ(bytes_of({l.ours, catalog_path(l.ours), second}), before);

  // The second name as a temporary of the catalogue's own.
  fs::remove(catalog_path(second));
  fs::create_hard_link(catalog_path(l.ours), catalog_path(l.ours).string() + ".replaced-0123456789abcdef");
  auto writable = Store::open_with_catalog(l.ours, false, CatalogMode::Attached);
  VELLUMAR_ASSERT_OK(writable);
  VELLUMAR_ASSERT_OK(writable->add(request(single("after", 24, 20))));
  EXPECT_EQ(read_all(*writable), (std::map<std::string, double>{{"ours", 10}, {"after", 20}}));
}

// Other processes' replacing creates give the catalogue a temporary second name, each for a
// moment, and take it away again while an open looks: a name that went while the folder was read
// is no foreign name, and no open is refused for it.
TEST(MovedStore, ATemporarySecondNameThatComesAndGoesRefusesNoOpen) {
  Layout l;
  {
    auto made = Store::create_with_catalog(l.ours, false, files_test::none(), CatalogMode::Attached);
    VELLUMAR_ASSERT_OK(made);
  }
  // Many files beside it, so that reading the folder takes a while.
  for (int i = 0; i < 2000; ++i) std::ofstream(l.ours.parent_path() / ("pad-" + std::to_string(i)));
  const fs::path cat = catalog_path(l.ours);
  const fs::path second = cat.string() + ".replaced-0123456789abcdef";
  std::atomic<bool> stop{false};
  std::thread linker([&] {
    while (!stop) {
      std::error_code ec;
      fs::create_hard_link(cat, second, ec);
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
      fs::remove(second, ec);
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  });
  int refused = 0;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(1);
  while (std::chrono::steady_clock::now() < until) {
    if (!refuse_linked_catalog(cat).ok()) ++refused;
  }
  stop = true;
  linker.join();
  EXPECT_EQ(refused, 0);
}

// A write that reaches the array file past the handle's checks is refused by the file itself,
// which drops the handle's state of it; the open at the next call finds another file at the path
// and refuses it, every time, before it touches it.
TEST(MovedStore, TheReopenAfterAFailedWriteOpensOnlyTheFileTheHandleHeld) {
  for (const Swap& swap : swaps()) {
    if (std::string(swap.name).find("catalog renamed") != std::string::npos) continue;
    SCOPED_TRACE(swap.name);
    Layout l;
    std::map<std::string, std::string> others;
    {
      auto made = Store::create_with_catalog(l.ours, false, files_test::none(), CatalogMode::Attached);
      VELLUMAR_ASSERT_OK(made);
      Store s = std::move(made).value();
      VELLUMAR_ASSERT_OK(s.add(request(single("before", 24, 10))));
      swap.run(l);
      others = bytes_of(swap.other_files(l));
      // Straight to the backend, past the handle's checks.
      storage::StorageBackend& backend = engine_of(s).backend();
      auto write = [&](double seed) -> Status {
        const TypedArray array = files_test::values_of(seed);
        const auto group = storage::PackGroup::regular(test::period("PT1H"));
        auto put = backend.put_array(array_hash(array), array, group, storage::ArrayLayout::packed());
        if (!put.ok()) return put.error();
        return backend.flush();
      };
      expect_moved_refusal(write(1000), "a write to a file moved or replaced");
      expect_moved_refusal(write(2000), "a write after the file was dropped");
      expect_moved_refusal(write(3000), "the next write");
      // The other store's array is not found through this handle.
      const TypedArray others_array = test::f64_array({24}, 500);
      EXPECT_FALSE(backend.contains(array_hash(others_array)).value_or(false));
    }
    EXPECT_EQ(bytes_of(swap.other_files(l)), others) << "the other store's files changed";
  }
}

// Renames another store's array file onto the path right after compaction renamed its rewrite
// there, before the handle opens it.
class SwapAfterRename : public FileOpsWrapper {
 public:
  SwapAfterRename(fs::path intruder, fs::path target)
      : FileOpsWrapper(system_file_ops()), intruder_(std::move(intruder)), target_(std::move(target)) {}
  Status rename(const fs::path& from, const fs::path& to, bool replace) override {
    VELLUMAR_RETURN_IF_ERROR(FileOpsWrapper::rename(from, to, replace));
    if (to == target_ && !done_) {
      done_ = true;
      fs::rename(intruder_, target_);
    }
    return {};
  }

 private:
  fs::path intruder_, target_;
  bool done_ = false;
};

TEST(MovedStore, CompactionOpensOnlyTheRewriteItRenamedOntoThePath) {
  Layout l;
  std::string others;
  {
    auto made = Store::create_with_catalog(l.ours, false, files_test::none(), CatalogMode::Attached);
    VELLUMAR_ASSERT_OK(made);
    Store s = std::move(made).value();
    VELLUMAR_ASSERT_OK(s.add(request(single("before", 24, 10))));
    others = file_bytes(l.other);
    SwapAfterRename ops(l.other, l.ours);
    const Result<CompactStats> compacted = StoreMaintenance::compact(engine_of(s), ops);
    expect_moved_refusal(status_of(compacted), "compaction");
    EXPECT_FALSE(s.add(request(single("after", 24, 100))).ok()) << "an add after the refused reopen returned";
  }
  EXPECT_EQ(file_bytes(l.ours), others) << "the other store's array file changed";
}

}  // namespace
}  // namespace vellumar::store
