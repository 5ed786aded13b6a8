// The catalogue that a save cut between its renames keeps beside the store: no open and no sweep
// deletes one that carries the array file's stamp; the recovery moves one into place only when
// it is a regular file of the folder that SQLite and the open's schema checks find whole; no
// open blocks on a store's file that is no regular file; a stamped catalogue without its tables
// is damage, never an empty store; and a read-only handle leaves no side files behind.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <string>
#include <vector>

#include "metadata/sqlite.h"
#include "store_files.h"
#include "forked_peer.h"
#include "support/assert_ok.h"
#include "support/child.h"
#include "support/temp_dir.h"
#include "vellumar/store/store.h"

namespace vellumar::store {
namespace {

namespace fs = std::filesystem;
using files_test::file_bytes;
using files_test::put_series;
using files_test::read_all;
using test_support::in_child;
using test_support::TempDir;

const std::string kTag = "0123456789abcdef";

void make_store(const fs::path& p, const std::string& name, double seed) {
  auto s = Store::create_with_catalog(p, false, files_test::none(), CatalogMode::Attached);
  VELLUMAR_ASSERT_OK(s);
  VELLUMAR_ASSERT_OK(put_series(*s, name, seed));
}

fs::path cat_of(const fs::path& p) { return p.string() + ".sqlite"; }

// Runs statements on a catalogue file (closed again, its log folded in).
void run_sql(const fs::path& file, const std::string& sql) {
  auto conn = metadata::Connection::open(file.string(), metadata::kOpenWritable);
  VELLUMAR_ASSERT_OK(conn);
  VELLUMAR_ASSERT_OK(conn->execute_batch(sql));
}

// The array file `p` alone, and its catalogue kept beside it under the staged name of `kind`, as
// a save onto a new path cut between its two renames leaves them. Returns the kept catalogue.
fs::path cut_save(const fs::path& p, const std::string& kind) {
  make_store(p, "new", 30);
  const fs::path kept = cat_of(p).string() + kind + kTag;
  fs::rename(cat_of(p), kept);
  return kept;
}

// The names in the folder.
std::vector<std::string> listing(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

TEST(KeptCatalog, OpenWithoutCatalogRefusesTheCatalogOfACutSaveAndTheWritableOpenFinishesIt) {
  for (const std::string kind : {".persist-", ".create-", ".copy-"}) {
    SCOPED_TRACE(kind);
    TempDir dir("kept-owc");
    const fs::path p = dir.file("s.h5");
    const fs::path kept = cut_save(p, kind);
    const std::string kept_before = file_bytes(kept);
    const std::vector<std::string> before = listing(dir.path());
    for (CatalogMode mode : {CatalogMode::Attached, CatalogMode::Memory}) {
      auto s = Store::open_without_catalog(p, mode);
      ASSERT_FALSE(s.ok());
      EXPECT_TRUE(s.error().is(ErrorKind::MismatchedArtifact)) << s.error().debug();
      const std::string text = s.error().message();
      EXPECT_NE(text.find("kept its catalog as " + kept.string() + ", which pairs with the HDF5 file"),
                std::string::npos) << text;
      EXPECT_NE(text.find("Open the store writable (Store.open)"), std::string::npos) << text;
    }
    EXPECT_EQ(listing(dir.path()), before);
    EXPECT_EQ(file_bytes(kept), kept_before);
    auto s = Store::open_with_catalog(p, false, CatalogMode::Attached);
    VELLUMAR_ASSERT_OK(s);
    EXPECT_EQ(read_all(*s), (std::map<std::string, double>{{"new", 30}}));
  }
}

// Every sweep keeps a kept catalogue: beside a cut save (the array file alone), open_without_catalog
// refuses and a create over the store keeps both catalogues, whose stamps it has not read; beside a
// whole pair, a create keeps them too, while a writable open (which knows the pair is whole)
// removes a catalogue save that never reached its rename, as every other temporary.
TEST(KeptCatalog, NoSweepRemovesTheCatalogThatACutSaveKept) {
  struct Case {
    const char* what;
    bool cut;  // the array file alone beside the kept catalogue, else a whole pair
    std::function<void(const fs::path&)> sweep;
    bool kept_stays;
  };
  const Case cases[] = {
      {"open without catalog, cut save", true,
       [](const fs::path& p) { EXPECT_FALSE(Store::open_without_catalog(p, CatalogMode::Attached).ok()); }, true},
      {"create over the store, cut save", true,
       [](const fs::path& p) { VELLUMAR_EXPECT_OK(Store::create_replacing(p, files_test::none(), CatalogMode::Attached)); },
       true},
      {"create over the store, whole pair", false,
       [](const fs::path& p) { VELLUMAR_EXPECT_OK(Store::create_replacing(p, files_test::none(), CatalogMode::Attached)); },
       true},
      {"writable open, whole pair", false,
       [](const fs::path& p) { VELLUMAR_EXPECT_OK(Store::open_with_catalog(p, false, CatalogMode::Attached)); }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir("kept-sweep");
    const fs::path p = dir.file("s.h5");
    const fs::path t = dir.file("t.h5");
    make_store(p, "old", 10);
    make_store(t, "other", 20);
    // A catalogue carrying the array file's stamp, and one carrying another's.
    const fs::path kept = cat_of(p).string() + ".persist-" + kTag;
    const fs::path other = cat_of(p).string() + ".copy-00000000000000aa";
    fs::copy_file(cat_of(p), kept);
    fs::copy_file(cat_of(t), other);
    if (c.cut) fs::remove(cat_of(p));
    const std::string kept_before = file_bytes(kept);
    c.sweep(p);
    EXPECT_EQ(fs::exists(kept), c.kept_stays);
    if (c.kept_stays) {
      EXPECT_EQ(file_bytes(kept), kept_before);
    }
    EXPECT_EQ(fs::exists(other), c.kept_stays);
  }
}

// What a bad kept catalogue is made of: `make(kept, good, outside)` puts it at `kept`, where
// `good` is a sound catalogue carrying the array file's stamp and `outside` a folder elsewhere.
struct BadKept {
  const char* what;
  std::function<void(const fs::path&, const fs::path&, const fs::path&)> make;
};

// The page number of the root of the index `name`, and the catalogue's page size.
std::pair<int64_t, int64_t> root_page(const fs::path& file, const std::string& name) {
  auto conn = metadata::Connection::open(file.string(), metadata::kOpenReadOnly);
  EXPECT_TRUE(conn.ok());
  if (!conn.ok()) return {0, 0};
  auto page = conn->query_int64("SELECT rootpage FROM sqlite_master WHERE name = '" + name + "'");
  auto size = conn->query_int64("PRAGMA page_size");
  return {page.ok() ? page->value_or(0) : 0, size.ok() ? size->value_or(0) : 0};
}

const std::vector<BadKept>& bad_kept_catalogs() {
  static const std::vector<BadKept> cases = {
      {"damaged pages",
       [](const fs::path& kept, const fs::path& good, const fs::path&) {
         fs::copy_file(good, kept);
         const auto [page, size] = root_page(kept, "idx_name");
         ASSERT_GT(page, 1);
         std::fstream f(kept, std::ios::in | std::ios::out | std::ios::binary);
         f.seekp((page - 1) * size);
         const std::string zeros(static_cast<size_t>(size), '\0');
         f.write(zeros.data(), static_cast<std::streamsize>(zeros.size()));
       }},
      {"truncated",
       [](const fs::path& kept, const fs::path& good, const fs::path&) {
         fs::copy_file(good, kept);
         fs::resize_file(kept, fs::file_size(kept) / 2);
       }},
      {"link inside the folder",
       [](const fs::path& kept, const fs::path& good, const fs::path&) { fs::create_symlink(good, kept); }},
      {"link outside the folder",
       [](const fs::path& kept, const fs::path& good, const fs::path& outside) {
         fs::copy_file(good, outside / "elsewhere.sqlite");
         fs::create_symlink(outside / "elsewhere.sqlite", kept);
       }},
      {"second name", [](const fs::path& kept, const fs::path& good, const fs::path&) { fs::create_hard_link(good, kept); }},
      {"named pipe",
       [](const fs::path& kept, const fs::path&, const fs::path&) { ASSERT_EQ(::mkfifo(kept.c_str(), 0644), 0); }},
      {"directory", [](const fs::path& kept, const fs::path&, const fs::path&) { fs::create_directory(kept); }},
      {"no tables",
       [](const fs::path& kept, const fs::path& good, const fs::path&) {
         fs::copy_file(good, kept);
         run_sql(kept, "DROP VIEW time_series_readable; DROP TABLE time_series_associations; DROP TABLE feature_sets;");
       }},
      {"a trigger",
       [](const fs::path& kept, const fs::path& good, const fs::path&) {
         fs::copy_file(good, kept);
         run_sql(kept, "CREATE TRIGGER keep_one AFTER INSERT ON time_series_associations "
                       "BEGIN DELETE FROM time_series_associations WHERE id != NEW.id; END;");
       }},
      {"no association table",
       [](const fs::path& kept, const fs::path& good, const fs::path&) {
         fs::copy_file(good, kept);
         run_sql(kept, "DROP TABLE parent_child_associations;");
       }},
  };
  return cases;
}

// A snapshot of a folder: each name with its kind and, for a regular file, its bytes.
std::map<std::string, std::string> snapshot(const fs::path& dir) {
  std::map<std::string, std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) {
    const auto type = fs::symlink_status(e.path()).type();
    out[e.path().filename().string()] =
        type == fs::file_type::regular ? "file " + std::to_string(std::hash<std::string>{}(file_bytes(e.path())))
                                       : "kind " + std::to_string(static_cast<int>(type));
  }
  return out;
}

// A store at `p` holding "old" (seed 10) beside the bad kept catalogue `c`, made from a sound
// copy of its catalogue (saved.sqlite, in its folder); with `cut`, its own catalogue is gone, as a
// save cut between its renames leaves it. Returns the kept catalogue.
fs::path plant_bad_kept(const fs::path& p, const BadKept& c, bool cut, const fs::path& outside) {
  make_store(p, "old", 10);
  const fs::path good = p.parent_path() / "saved.sqlite";
  if (cut) {
    fs::rename(cat_of(p), good);
  } else {
    fs::copy_file(cat_of(p), good);
  }
  const fs::path kept = cat_of(p).string() + ".persist-" + kTag;
  c.make(kept, good, outside);
  return kept;
}

// The recovery of a cut save (the array file alone beside its kept catalogue): every open refuses
// a kept catalogue that it must not move in, names it, changes nothing and never blocks.
TEST(KeptCatalog, TheRecoveryRefusesAKeptCatalogItMustNotMoveInAndChangesNothing) {
  for (const BadKept& c : bad_kept_catalogs()) {
    SCOPED_TRACE(c.what);
    TempDir dir("kept-bad");
    TempDir outside("kept-outside");
    const fs::path p = dir.file("s.h5");
    const fs::path kept = plant_bad_kept(p, c, true, outside.path());
    const auto before = snapshot(dir.path());
    const std::string result = in_child([&] {
      for (bool read_only : {false, true}) {
        auto s = Store::open_with_catalog(p, read_only, CatalogMode::Attached);
        if (s.ok()) return 1;
        if (s.error().message().find(kept.string()) == std::string::npos) {
          std::cerr << s.error().debug() << "\n";
          return 2;
        }
      }
      return 0;
    });
    EXPECT_EQ(result, "exit 0");
    EXPECT_EQ(snapshot(dir.path()), before);
  }
}

// A sound store beside the same kept catalogues, carrying its stamp: the store opens, and its
// sweep neither blocks on them nor removes them.
TEST(KeptCatalog, ASoundStoreOpensBesideABadKeptCatalog) {
  for (const BadKept& c : bad_kept_catalogs()) {
    SCOPED_TRACE(c.what);
    TempDir dir("kept-beside");
    TempDir outside("kept-beside-outside");
    const fs::path p = dir.file("s.h5");
    (void)plant_bad_kept(p, c, false, outside.path());
    const std::string result = in_child([&] {
      for (bool read_only : {false, true}) {
        auto s = Store::open_with_catalog(p, read_only, CatalogMode::Attached);
        if (!s.ok()) {
          std::cerr << s.error().debug() << "\n";
          return 1;
        }
        if (read_all(*s) != std::map<std::string, double>{{"old", 10}}) return 2;
      }
      return 0;
    });
    EXPECT_EQ(result, "exit 0");
  }
}

// A store's own file that is no regular file: every open refuses it at once, naming it, and
// changes nothing.
TEST(KeptCatalog, NoOpenBlocksOnAStoresFileThatIsNoRegularFile) {
  for (const std::string name : {"s.h5.sqlite", "s.h5.sqlite-wal", "s.h5.sqlite-journal", "s.h5"}) {
    SCOPED_TRACE(name);
    TempDir dir("kept-fifo");
    const fs::path p = dir.file("s.h5");
    make_store(p, "old", 10);
    fs::remove(dir.file(name));
    ASSERT_EQ(::mkfifo(dir.file(name).c_str(), 0644), 0);
    const auto before = snapshot(dir.path());
    const std::string result = in_child([&] {
      for (bool read_only : {false, true}) {
        for (CatalogMode mode : {CatalogMode::Attached, CatalogMode::Memory}) {
          auto s = Store::open_with_catalog(p, read_only, mode);
          if (s.ok()) return 1;
          if (s.error().message().find(dir.file(name).string() + " is a named pipe") == std::string::npos) {
            std::cerr << s.error().debug() << "\n";
            return 2;
          }
        }
      }
      return 0;
    });
    EXPECT_EQ(result, "exit 0");
    EXPECT_EQ(snapshot(dir.path()), before);
  }
}

// A store's own catalogue that carries its stamp but lacks the tables of series rows is damaged:
// every open refuses it with IntegrityError naming it, and nothing is migrated or removed.
TEST(KeptCatalog, AStampedCatalogWithoutItsTablesIsDamageNeverAnEmptyStore) {
  TempDir dir("kept-no-tables");
  const fs::path p = dir.file("s.h5");
  make_store(p, "old", 10);
  run_sql(cat_of(p), "DROP VIEW time_series_readable; DROP TABLE time_series_associations;");
  const auto before = snapshot(dir.path());
  for (bool read_only : {false, true}) {
    for (CatalogMode mode : {CatalogMode::Attached, CatalogMode::Memory}) {
      SCOPED_TRACE(std::to_string(read_only) + (mode == CatalogMode::Memory ? " memory" : " attached"));
      auto s = Store::open_with_catalog(p, read_only, mode);
      ASSERT_FALSE(s.ok());
      EXPECT_TRUE(s.error().is(ErrorKind::IntegrityError)) << s.error().debug();
      EXPECT_NE(s.error().message().find("the catalog " + cat_of(p).string() + " carries a generation stamp"),
                std::string::npos)
          << s.error().debug();
    }
  }
  EXPECT_EQ(snapshot(dir.path()), before);
}

// A handle that read the catalogue through a read-only connection leaves neither the log nor its
// index behind once closed, as a writable handle does not.
TEST(KeptCatalog, AReadOnlyHandleLeavesNoSideFilesOnceClosed) {
  struct Case {
    const char* what;
    bool read_only;
    CatalogMode mode;
  };
  const Case cases[] = {
      {"read-only", true, CatalogMode::Attached},
      {"read-only, memory catalog", true, CatalogMode::Memory},
      {"writable, memory catalog", false, CatalogMode::Memory},
      {"writable", false, CatalogMode::Attached},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir("kept-side");
    const fs::path p = dir.file("s.h5");
    make_store(p, "old", 10);
    const std::vector<std::string> closed = listing(dir.path());
    ASSERT_EQ(closed, (std::vector<std::string>{"s.h5", "s.h5.sqlite"}));
    {
      auto s = Store::open_with_catalog(p, c.read_only, c.mode);
      VELLUMAR_ASSERT_OK(s);
      EXPECT_EQ(read_all(*s), (std::map<std::string, double>{{"old", 10}}));
    }
    EXPECT_EQ(listing(dir.path()), closed);
  }
}

// While a read-only handle of another process has the catalogue open, closing one here leaves its
// log and index in place, and that handle reads on.
TEST(KeptCatalog, AReadOnlyHandleLeavesTheSideFilesToAnotherProcessReadingThem) {
  TempDir dir("kept-side-shared");
  const fs::path p = dir.file("s.h5");
  make_store(p, "old", 10);
  test_support::LinePeer reader([&](int in, int out) {
    auto s = Store::open_with_catalog(p, true, CatalogMode::Attached);
    if (!s.ok()) ::_exit(1);
    char c = 0;
    while (::read(in, &c, 1) == 1) {
      if (c != '\n') continue;
      test_support::write_line(out, read_all(*s) == std::map<std::string, double>{{"old", 10}} ? "read" : "wrong");
    }
    ::_exit(0);
  });
  ASSERT_EQ(reader.ask("read?"), "read");
  {
    auto s = Store::open_with_catalog(p, true, CatalogMode::Attached);
    VELLUMAR_ASSERT_OK(s);
  }
  EXPECT_TRUE(fs::exists(cat_of(p).string() + "-wal"));
  EXPECT_TRUE(fs::exists(cat_of(p).string() + "-shm"));
  EXPECT_EQ(reader.ask("read?"), "read");
}

}  // namespace
}  // namespace vellumar::store
