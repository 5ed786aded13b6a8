// Temporaries of saves that died: a writable open removes those of its own store that no live
// save holds, and nothing else; a replace drops the old store's second names for good.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "store/saves/create.h"
#include "store/files/file_ops.h"
#include "store/files/leftovers.h"
#include "store/open.h"
#include "store_files.h"
#include "support/temp_dir.h"

namespace vellumar::store {
namespace {

namespace fs = std::filesystem;
using files_test::none;
using test_support::TempDir;

const char kTag[] = "0123456789abcdef";

// Names a sweep of the store s.h5 removes, and names it must leave.
const std::vector<std::string> kTheirs = {
    std::string("s.h5.create-") + kTag,          std::string("s.h5.sqlite.create-") + kTag + "-journal",
    std::string("s.h5.replaced-") + kTag,        std::string("s.h5.sqlite.replaced-") + kTag,
    std::string("s.h5.copy-") + kTag,            std::string("s.h5.sqlite.copy-") + kTag + "-wal",
    std::string("s.h5.persist-") + kTag,         std::string("s.h5.sqlite.persist-") + kTag + "-shm",
    std::string("s.h5.repack-") + kTag,          std::string("s.h5.persist-") + kTag + "-journal",
};
const std::vector<std::string> kOthers = {
    "s.h5.persist-0123456789abcde",              // tag too short
    "s.h5.persist-0123456789ABCDEF",             // not lowercase
    std::string("s.h5.persist-") + kTag + "0",   // tag too long
    std::string("s.h5.persist-") + kTag + ".bak",
    std::string("s.h5.backup-") + kTag,          // no save's kind
    std::string("t.h5.persist-") + kTag,         // another store's
    std::string("xs.h5.persist-") + kTag,
};

// The names in the folder, but for the catalogue's log and index, which SQLite keeps or not.
std::set<std::string> listing(const fs::path& dir) {
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.insert(e.path().filename().string());
  names.erase("s.h5.sqlite-wal");
  names.erase("s.h5.sqlite-shm");
  return names;
}

void plant(const fs::path& dir, const std::vector<std::string>& names) {
  for (const std::string& n : names) std::ofstream(dir / n) << "left";
}

// A closed store at dir/s.h5 with every name of kTheirs and kOthers planted beside it, and a
// folder named like a temporary.
fs::path store_with_leftovers(const TempDir& dir) {
  const fs::path p = dir.file("s.h5");
  { VELLUMAR_EXPECT_OK(Store::create_with_catalog(p, false, none(), CatalogMode::Attached)); }
  plant(dir.path(), kTheirs);
  plant(dir.path(), kOthers);
  fs::create_directory(dir.file(std::string("s.h5.persist-") + kTag + "-wal"));
  return p;
}

std::set<std::string> without_theirs(std::set<std::string> names) {
  for (const std::string& n : kTheirs) names.erase(n);
  return names;
}

TEST(Leftovers, AWritableOpenRemovesItsOwnStoresTemporariesOnly) {
  struct Case {
    const char* what;
    bool read_only;
    CatalogMode catalog;
    bool swept;
  };
  const Case cases[] = {
      {"writable", false, CatalogMode::Attached, true},
      {"writable, memory catalog", false, CatalogMode::Memory, true},
      {"read-only", true, CatalogMode::Attached, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir("leftovers");
    const fs::path p = store_with_leftovers(dir);
    const std::set<std::string> before = listing(dir.path());
    {
      auto s = Store::open_with_catalog(p, c.read_only, c.catalog);
      VELLUMAR_ASSERT_OK(s);
    }
    EXPECT_EQ(listing(dir.path()), c.swept ? without_theirs(before) : before);
  }
}

TEST(Leftovers, OpenWithoutCatalogAndCreateSweepToo) {
  TempDir dir("leftovers-other");
  const fs::path p = store_with_leftovers(dir);
  fs::remove(dir.file("s.h5.sqlite"));
  const std::set<std::string> before = listing(dir.path());
  {
    auto s = Store::open_without_catalog(p, CatalogMode::Attached);
    VELLUMAR_ASSERT_OK(s);
  }
  std::set<std::string> expected = without_theirs(before);
  expected.insert("s.h5.sqlite");
  EXPECT_EQ(listing(dir.path()), expected);

  plant(dir.path(), kTheirs);
  { VELLUMAR_ASSERT_OK(Store::create_replacing(p, none(), CatalogMode::Attached)); }
  EXPECT_EQ(listing(dir.path()), expected);
}

// The temporaries of a save that holds its folder's lock stay; the next open once the save is
// over removes what it left.
TEST(Leftovers, ALiveSavesTemporariesStay) {
  TempDir dir("leftovers-live");
  const fs::path p = store_with_leftovers(dir);
  const std::set<std::string> before = listing(dir.path());
  {
    const SaveLock live({dir.path()});
    auto s = Store::open_with_catalog(p, false, CatalogMode::Attached);
    VELLUMAR_ASSERT_OK(s);
  }
  EXPECT_EQ(listing(dir.path()), before);
  { VELLUMAR_ASSERT_OK(Store::open_with_catalog(p, false, CatalogMode::Attached)); }
  EXPECT_EQ(listing(dir.path()), without_theirs(before));
}

// A save's lock of its folder ends with the save, though a child forked during it holds copies of
// the lock's descriptors: the next open sweeps what died saves left.
TEST(Leftovers, ASaveOverLeavesTheSweepFreeWhileAChildForkedDuringItLives) {
  TempDir dir("leftovers-forked");
  const fs::path p = store_with_leftovers(dir);
  const std::set<std::string> before = listing(dir.path());
  int go[2];
  ASSERT_EQ(::pipe(go), 0);
  pid_t child = -1;
  {
    const SaveLock live({dir.path()});
    child = ::fork();
    if (child == 0) {
      ::close(go[1]);
      char c;
      (void)::read(go[0], &c, 1);  // until the test is done
      ::_exit(0);
    }
  }
  ::close(go[0]);
  { VELLUMAR_EXPECT_OK(Store::open_with_catalog(p, false, CatalogMode::Attached)); }
  EXPECT_EQ(listing(dir.path()), without_theirs(before));
  ::close(go[1]);
  int status = 0;
  EXPECT_EQ(::waitpid(child, &status, 0), child);
}

// After a replace unlinks the second name of the old store's array file, the folder is synced, so
// that a power loss cannot bring the old store back under it. The old catalogue never has one: the
// new catalogue is written into it.
TEST(Leftovers, AReplaceSyncsTheFolderAfterDroppingTheOldStore) {
  class Recorder : public FileOpsWrapper {
   public:
    using FileOpsWrapper::FileOpsWrapper;
    std::vector<std::string> steps;
    Status remove(const fs::path& p) override {
      steps.push_back("remove " + p.filename().string());
      return FileOpsWrapper::remove(p);
    }
    Status sync_dir(const fs::path& p) override {
      steps.push_back("sync_dir");
      return FileOpsWrapper::sync_dir(p);
    }
  };
  TempDir dir("leftovers-replace");
  const fs::path p = dir.file("s.h5");
  { VELLUMAR_ASSERT_OK(Store::create_with_catalog(p, false, none(), CatalogMode::Attached)); }
  Recorder ops(system_file_ops());
  { VELLUMAR_ASSERT_OK(create_file_store(ops, p, none(), CatalogMode::Attached, true)); }
  size_t last_unlink = 0;
  int unlinks = 0;
  for (size_t i = 0; i < ops.steps.size(); ++i) {
    if (ops.steps[i].find(".replaced-") != std::string::npos) {
      last_unlink = i;
      ++unlinks;
    }
  }
  ASSERT_EQ(unlinks, 1);
  ASSERT_LT(last_unlink + 1, ops.steps.size());
  EXPECT_EQ(ops.steps[last_unlink + 1], "sync_dir");
}

}  // namespace
}  // namespace vellumar::store
