// An open whose catalogue is removed or moved away while SQLite opens it, at any of the open's
// connections to it, is the open of a missing store (an Io error, "No such file or directory"),
// as when the array file goes the same way: never SQLite's error of a file it could not open.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>

#include "maintenance_fixtures.h"
#include "store/files/side_files.h"
#include "support/temp_dir.h"

namespace vellumar::store {
namespace {

namespace fs = std::filesystem;
using namespace test;  // NOLINT

// The system's file layer, with one thing added: at the `nth` open of the database file `armed`
// (counted from when it was armed), the file is first moved away to `away`. Made the default
// layer before any connection opens, so that the catalogue's own layer passes through it.
struct MovingLayer {
  sqlite3_vfs* system = nullptr;
  sqlite3_vfs layer{};
  std::string armed, away;
  int nth = 0, seen = 0;
  bool moved = false;
};

MovingLayer& moving_layer() {
  static MovingLayer m;
  return m;
}

int open_moving(sqlite3_vfs*, sqlite3_filename name, sqlite3_file* file, int flags, int* out_flags) {
  MovingLayer& m = moving_layer();
  if (name != nullptr && (flags & SQLITE_OPEN_MAIN_DB) != 0 && !m.armed.empty() &&
      fs::path(name) == fs::absolute(m.armed) && ++m.seen == m.nth) {
    m.moved = std::rename(m.armed.c_str(), m.away.c_str()) == 0;
  }
  return m.system->xOpen(m.system, name, file, flags, out_flags);
}

const bool kLayerRegistered = [] {
  MovingLayer& m = moving_layer();
  if (sqlite3_initialize() != SQLITE_OK) return false;
  m.system = sqlite3_vfs_find(nullptr);
  if (m.system == nullptr) return false;
  m.layer = *m.system;
  m.layer.pNext = nullptr;
  m.layer.zName = "vellumar-test-moving";
  m.layer.xOpen = &open_moving;
  return sqlite3_vfs_register(&m.layer, 1) == SQLITE_OK;
}();

TEST(VanishedCatalog, ACatalogMovedAwayAtAnyConnectionOfAnOpenIsAMissingStore) {
  ASSERT_TRUE(kLayerRegistered);
  test_support::TempDir dir("vanished-catalog");
  const fs::path p = fs::canonical(dir.path()) / "s.h5";
  {
    Store s = new_file_store(p);
    add_one(s, single("a"));
  }
  const fs::path cat = catalog_path(p);
  const fs::path away = cat.string() + ".away";
  MovingLayer& m = moving_layer();
  for (const bool read_only : {true, false}) {
    // Every connection the open makes to the catalogue, in turn.
    int moved_at = 0;
    for (int nth = 1; nth < 20; ++nth) {
      SCOPED_TRACE(std::string(read_only ? "read-only" : "writable") + ", at connection " + std::to_string(nth));
      m.armed = cat.string();
      m.away = away.string();
      m.nth = nth;
      m.seen = 0;
      m.moved = false;
      auto s = Store::open_with_catalog(p, read_only, CatalogMode::Attached);
      m.armed.clear();
      if (!m.moved) {
        EXPECT_TRUE(s.ok()) << s.error().message();
        break;
      }
      ++moved_at;
      ASSERT_FALSE(s.ok());
      EXPECT_TRUE(s.error().is(ErrorKind::Io)) << s.error().debug();
      EXPECT_EQ(s.error().code(), ENOENT) << s.error().debug();
      ASSERT_EQ(std::rename(away.c_str(), cat.c_str()), 0);
    }
    EXPECT_GE(moved_at, 1);
  }
}

}  // namespace
}  // namespace vellumar::store
