// A handle opened by a relative path keeps reaching its own files after the process changes its
// working directory (a notebook's %cd does): adds, transactions, compaction, saves onto its own
// path and the close all go to the files the open found, and the files stay where they were.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "series_fixtures.h"
#include "store/engine.h"
#include "store/files/paths.h"
#include "store/files/side_files.h"
#include "store_files.h"
#include "support/assert_ok.h"
#include "support/temp_dir.h"
#include "vellumar/store/store.h"

namespace vellumar::store {
namespace {

namespace fs = std::filesystem;
using files_test::read_all;
using test::request;
using test::single;
using test_support::ScopedCwd;
using test_support::TempDir;

using Series = std::map<std::string, double>;

// home/ holds the store, opened as "s.h5" from there; elsewhere/ is where the process goes next.
struct Folders {
  TempDir dir{"working-dir"};
  fs::path home = dir.path() / "home";
  fs::path elsewhere = dir.path() / "elsewhere";
  fs::path store = home / "s.h5";
  Folders() {
    fs::create_directories(home);
    fs::create_directories(elsewhere);
  }
};

Result<Store> make_store(const fs::path& path, CatalogMode mode) {
  return Store::create_with_catalog(path, false, files_test::none(), mode);
}

struct Opening {
  const char* name;
  CatalogMode mode;
  // Makes the handle with the working directory at home/, by the relative path "s.h5".
  std::function<Result<Store>(const Folders&)> open;
};

const std::vector<Opening>& openings() {
  static const std::vector<Opening> all = {
      {"create", CatalogMode::Attached, [](const Folders&) { return make_store("s.h5", CatalogMode::Attached); }},
      {"create, catalog in memory", CatalogMode::Memory,
       [](const Folders&) { return make_store("s.h5", CatalogMode::Memory); }},
      {"open", CatalogMode::Attached,
       [](const Folders& f) -> Result<Store> {
         { VELLUMAR_RETURN_IF_ERROR(make_store(f.store, CatalogMode::Attached)); }
         return Store::open_with_catalog("s.h5", false, CatalogMode::Attached);
       }},
      {"open, catalog in memory", CatalogMode::Memory,
       [](const Folders& f) -> Result<Store> {
         { VELLUMAR_RETURN_IF_ERROR(make_store(f.store, CatalogMode::Attached)); }
         return Store::open_with_catalog("s.h5", false, CatalogMode::Memory);
       }},
  };
  return all;
}

TEST(WorkingDirectory, AHandleOpenedByARelativePathKeepsItsFilesAfterAChange) {
  for (const Opening& o : openings()) {
    SCOPED_TRACE(o.name);
    Folders f;
    Series returned;
    {
      std::optional<Store> s;
      {
        ScopedCwd at_home(f.home);
        auto made = o.open(f);
        VELLUMAR_ASSERT_OK(made);
        s.emplace(std::move(made).value());
        VELLUMAR_ASSERT_OK(s->add(request(single("at home", 24, 10))));
        returned["at home"] = 10;
      }
      ScopedCwd away(f.elsewhere);
      VELLUMAR_ASSERT_OK(s->add(request(single("added away", 24, 20))));
      returned["added away"] = 20;
      VELLUMAR_ASSERT_OK(s->begin_transaction());
      VELLUMAR_ASSERT_OK(s->add(request(single("in a transaction", 24, 30))));
      VELLUMAR_ASSERT_OK(s->commit_transaction());
      returned["in a transaction"] = 30;
      // A catalogue in memory is rewritten by a save instead (below).
      if (o.mode == CatalogMode::Attached) {
        VELLUMAR_ASSERT_OK(s->compact());
      }
      VELLUMAR_ASSERT_OK(s->add(request(single("after compaction", 24, 40))));
      returned["after compaction"] = 40;
      // The store's own path, as spelled from here: absolute, and relative to the new directory.
      VELLUMAR_ASSERT_OK(s->persist_to(f.store));
      VELLUMAR_ASSERT_OK(s->persist_to(fs::path("..") / "home" / "s.h5"));
      if (o.mode == CatalogMode::Memory) {
        VELLUMAR_ASSERT_OK(s->persist_catalog());
      }
      VELLUMAR_ASSERT_OK(s->add(request(single("after the saves", 24, 50))));
      returned["after the saves"] = 50;
      if (o.mode == CatalogMode::Memory) {
        VELLUMAR_ASSERT_OK(s->persist_catalog());
      }
      EXPECT_EQ(read_all(*s), returned);
      EXPECT_EQ(s->path(), std::optional<fs::path>(fs::canonical(f.home) / "s.h5"));
    }
    // Nothing was made where the process went, and the store reopens where it was.
    EXPECT_TRUE(fs::is_empty(f.elsewhere));
    auto reopened = Store::open_with_catalog(f.store, true, CatalogMode::Attached);
    VELLUMAR_ASSERT_OK(reopened);
    EXPECT_EQ(read_all(*reopened), returned);
  }
}

// A read-only handle's close removes the idle log and index its connection left beside the
// catalogue it read, not beside a catalogue of the same name in the new directory.
TEST(WorkingDirectory, AReadOnlyCloseAfterAChangeTidiesTheCatalogItRead) {
  Folders f;
  { VELLUMAR_ASSERT_OK(make_store(f.store, CatalogMode::Attached)); }
  const fs::path wal = append_to_file_name(catalog_path(f.store), "-wal");
  const fs::path shm = append_to_file_name(catalog_path(f.store), "-shm");
  std::optional<Store> s;
  {
    ScopedCwd at_home(f.home);
    auto opened = Store::open_with_catalog("s.h5", true, CatalogMode::Attached);
    VELLUMAR_ASSERT_OK(opened);
    s.emplace(std::move(opened).value());
    EXPECT_EQ(read_all(*s), Series{});
  }
  ASSERT_TRUE(fs::exists(wal) || fs::exists(shm)) << "the read-only connection left no side files to tidy";
  ScopedCwd away(f.elsewhere);
  s.reset();
  EXPECT_FALSE(fs::exists(wal));
  EXPECT_FALSE(fs::exists(shm));
}

// A real move is still refused: the handle's folder renamed after the change of directory.
TEST(WorkingDirectory, AMoveAfterAChangeIsStillRefused) {
  Folders f;
  const fs::path opened_at = fs::canonical(f.home) / "s.h5";
  std::optional<Store> s;
  {
    ScopedCwd at_home(f.home);
    auto made = make_store("s.h5", CatalogMode::Attached);
    VELLUMAR_ASSERT_OK(made);
    s.emplace(std::move(made).value());
  }
  ScopedCwd away(f.elsewhere);
  fs::rename(f.home, f.dir.path() / "moved");
  const Result<TimeSeriesId> added = s->add(request(single("after the move", 24, 10)));
  ASSERT_FALSE(added.ok());
  EXPECT_EQ(added.error().kind(), ErrorKind::Io) << added.error().debug();
  EXPECT_NE(added.error().message().find("moved or replaced while open"), std::string::npos)
      << added.error().message();
  // Named as the handle knows it: the absolute path of the store where it was opened.
  EXPECT_NE(added.error().message().find(opened_at.string()), std::string::npos) << added.error().message();
}

}  // namespace
}  // namespace vellumar::store
