// Where a save goes and what it finds there. A save is onto the store's own files only when both
// of the destination's names lead to them; one that leads to one of them alone is refused. Every
// side file at a destination is looked at the same way, and a symbolic link at one is refused;
// regular side files left at a name are retired before a catalogue takes it. A catalogue that a
// cut save kept beside an array file is a catalogue beside it. Refusals name the files they are
// about.
#include "support/full_disk.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "maintenance_fixtures.h"
#include "storage/hdf5/driver/journal_driver.h"
#include "store/files/file_ops.h"
#include "store/files/side_files.h"
#include "store/saves/maintenance.h"

namespace vellumar::store {
namespace {

namespace fs = std::filesystem;
using namespace test;  // NOLINT

std::set<std::string> listing(const fs::path& dir) {
  std::set<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.insert(e.path().filename().string());
  return out;
}

std::string bytes_of(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void make_store(const fs::path& p, const std::string& name, double first = 0) {
  Store s = new_file_store(p);
  add_one(s, single(name, 24, first));
}

// The names a fresh open of `p` lists, or the error's text.
std::string opened_names(const fs::path& p) {
  auto s = Store::open_with_catalog(p, true, CatalogMode::Attached);
  if (!s.ok()) return "refused: " + s.error().message();
  auto names = s->list_names(ListFilter{});
  if (!names.ok()) return "refused: " + names.error().message();
  std::string out;
  for (const std::string& n : *names) out += (out.empty() ? "" : ",") + n;
  return out;
}

// What the destination's catalogue name holds, beside a destination array file name that is a
// second name of the store's own array file.
enum class CatalogAt { Nothing, AnotherStores, LinkToOwn };

TEST(SaveDestination, AHalfOfTheStoresOwnFilesIsNoOwnPathAndEverySaveThatReturnsOpens) {
  struct Case {
    const char* what;
    bool hard_link;  // the destination's array file name is a hard link, else a symbolic link
    CatalogAt catalog;
    bool saved;
  };
  const Case cases[] = {
      {"symbolic link, no catalog", false, CatalogAt::Nothing, false},
      {"symbolic link, another store's catalog", false, CatalogAt::AnotherStores, false},
      {"symbolic link, catalog linked to the store's own", false, CatalogAt::LinkToOwn, true},
      {"hard link, no catalog", true, CatalogAt::Nothing, false},
      {"hard link, another store's catalog", true, CatalogAt::AnotherStores, false},
  };
  for (const Case& c : cases) {
    for (const CatalogMode mode : {CatalogMode::Attached, CatalogMode::Memory}) {
      SCOPED_TRACE(std::string(c.what) + (mode == CatalogMode::Memory ? ", catalog in memory" : ""));
      TempDir dir("own-path");
      const fs::path a = dir.file("a.h5"), b = dir.file("b.h5"), other = dir.file("o.h5");
      make_store(a, "mine");
      if (c.hard_link) {
        ASSERT_EQ(::link(a.c_str(), b.c_str()), 0);
      } else {
        fs::create_symlink("a.h5", b);
      }
      if (c.catalog == CatalogAt::AnotherStores) {
        make_store(other, "theirs", 50);
        fs::copy_file(catalog_path(other), catalog_path(b));
      } else if (c.catalog == CatalogAt::LinkToOwn) {
        fs::create_symlink("a.h5.sqlite", catalog_path(b));
      }
      const std::set<std::string> before = listing(dir.path());
      std::string array_before, catalog_before;
      Status saved;
      {
        Store s = open_store(a, mode);
        add_one(s, single("more", 24, 100));
        array_before = bytes_of(a);
        catalog_before = bytes_of(catalog_path(a));
        CountingOps ops;
        saved = StoreMaintenance::persist_to(engine_of(s), ops, b);
        if (!c.saved) {
          EXPECT_EQ(ops.steps, 0);
        }
      }
      if (c.saved) {
        VELLUMAR_EXPECT_OK(saved);
        EXPECT_EQ(opened_names(b), "mine,more");
        continue;
      }
      ASSERT_FALSE(saved.ok());
      VELLUMAR_EXPECT_ERROR_KIND(ErrorKind::Io, saved);
      const std::string text = saved.error().message();
      EXPECT_NE(text.find(b.string()), std::string::npos) << text;
      EXPECT_NE(text.find("halves of two saves"), std::string::npos) << text;
      EXPECT_EQ(listing(dir.path()), before);
      if (mode == CatalogMode::Memory) {
        // Nothing of the store was rewritten.
        EXPECT_TRUE(bytes_of(a) == array_before);
        EXPECT_TRUE(bytes_of(catalog_path(a)) == catalog_before);
      }
    }
  }
}

// A symbolic link at any side file of a destination is refused before any file step, naming it,
// whatever it leads to; the link stays, and nothing is written.
TEST(SaveDestination, ALinkAtAnySideFileIsRefusedLikeAnyOtherFileThatIsNotRegular) {
  enum class Call { PersistTo, PersistOwnPath, Create, CreateReplacing };
  const std::pair<Call, const char*> calls[] = {
      {Call::PersistTo, "persist_to another path"},
      {Call::PersistOwnPath, "persist_to its own path, catalog in memory"},
      {Call::Create, "create"},
      {Call::CreateReplacing, "create with overwrite"},
  };
  const std::string sides[] = {".sqlite-journal", ".sqlite-wal", ".sqlite-shm", "-journal"};
  const std::string leads_to[] = {"nowhere", "stray", "d.h5.sqlite"};
  for (const auto& [call, name] : calls) {
    for (const std::string& side : sides) {
      // An open handle's catalogue log and index are its own, live files.
      if (call == Call::PersistOwnPath && side != ".sqlite-journal" && side != "-journal") continue;
      for (const std::string& target : leads_to) {
        SCOPED_TRACE(std::string(name) + ", a link at d.h5" + side + " to " + target);
        TempDir dir("side-links");
        const fs::path src = dir.file("s.h5"), dest = dir.file("d.h5");
        make_store(src, "mine");
        const bool store_there = call != Call::Create;
        if (store_there) make_store(dest, "old", 50);
        std::ofstream(dir.file("stray")) << "not ours";
        // A handle on the destination is open before the link appears.
        std::optional<Store> own;
        if (call == Call::PersistOwnPath) own.emplace(open_store(dest, CatalogMode::Memory));
        const fs::path link = dest.string() + side;
        fs::remove(link);
        fs::create_symlink(target, link);
        // Without the log and index of an open handle's read-only connection, which its close removes.
        const auto files = [&] {
          std::set<std::string> out = listing(dir.path());
          out.erase("d.h5.sqlite-wal");
          out.erase("d.h5.sqlite-shm");
          return out;
        };
        const std::set<std::string> before = files();
        const std::string array_before = bytes_of(dest), catalog_before = bytes_of(catalog_path(dest));
        Status done;
        CountingOps ops;
        if (call == Call::PersistTo) {
          Store s = open_store(src);
          done = StoreMaintenance::persist_to(engine_of(s), ops, dest);
        } else if (call == Call::PersistOwnPath) {
          done = StoreMaintenance::persist_to(engine_of(*own), ops, dest);
          own.reset();
        } else {
          auto made = call == Call::Create
                          ? Store::create_with_catalog(dest, false, no_compression(), CatalogMode::Attached)
                          : Store::create_replacing(dest, no_compression(), CatalogMode::Attached);
          if (!made.ok()) done = std::move(made).error();
        }
        ASSERT_FALSE(done.ok());
        VELLUMAR_EXPECT_ERROR_KIND(ErrorKind::Io, done);
        const std::string text = done.error().message();
        EXPECT_NE(text.find(link.string() + " is a symbolic link"), std::string::npos) << text;
        if (call == Call::PersistTo || call == Call::PersistOwnPath) {
          EXPECT_EQ(ops.steps, 0);
        }
        EXPECT_TRUE(fs::is_symlink(link));
        EXPECT_EQ(files(), before);
        EXPECT_TRUE(bytes_of(dest) == array_before);
        EXPECT_TRUE(bytes_of(catalog_path(dest)) == catalog_before);
      }
    }
  }
}

// A regular side file left at a destination's catalogue name (a log holding another store's
// commits, a rollback journal another program left) is retired before the new catalogue takes
// the name, by every call that puts a catalogue there: none of it reaches the new store, and
// nothing of it stays.
TEST(SaveDestination, SideFilesLeftAtTheNameNeverReachTheNewCatalog) {
  TempDir dir("side-left");
  // A log with another store's commits in it, taken while that store was open.
  const fs::path other = dir.file("other.h5"), log = dir.file("other-log");
  {
    Store s = new_file_store(other);
    for (int i = 0; i < 3; ++i) add_one(s, single("theirs" + std::to_string(i), 24, 1000.0 * i));
    ASSERT_TRUE(fs::exists(other.string() + ".sqlite-wal"));
    fs::copy_file(other.string() + ".sqlite-wal", log);
  }
  const fs::path src = dir.file("src.h5");
  make_store(src, "mine");
  struct Case {
    const char* what;
    std::function<Status(const fs::path&)> call;
    const char* names;  // what the new store lists
  };
  const Case cases[] = {
      {"create",
       [&](const fs::path& p) -> Status {
         auto s = Store::create_with_catalog(p, false, no_compression(), CatalogMode::Attached);
         if (!s.ok()) return std::move(s).error();
         add_one(*s, single("mine"));
         return {};
       },
       "mine"},
      {"open_copy",
       [&](const fs::path& p) -> Status {
         auto s = Store::open_copy(src, p, CatalogMode::Attached);
         return s.ok() ? Status() : Status(std::move(s).error());
       },
       "mine"},
      {"persist_to",
       [&](const fs::path& p) -> Status {
         Store s = open_store(src);
         return s.persist_to(p);
       },
       "mine"},
      {"open_without_catalog",
       [&](const fs::path& p) -> Status {
         {
           Store s = open_store(src);
           VELLUMAR_RETURN_IF_ERROR(s.persist_arrays_to(p));
         }
         auto t = Store::open_without_catalog(p, CatalogMode::Attached);
         return t.ok() ? Status() : Status(std::move(t).error());
       },
       ""},
      {"replacing",
       [&](const fs::path& p) -> Status {
         // A store there, and a journal left beside its catalogue.
         for (const char* side : {"-wal", "-journal"}) fs::remove(catalog_path(p).string() + side);
         make_store(p, "old", 50);
         std::ofstream(catalog_path(p).string() + "-journal") << "a journal another program left";
         Store s = open_store(src);
         return s.persist_to(p);
       },
       "mine"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path p = dir.file(std::string(c.what) + ".h5");
    const std::string cat = catalog_path(p).string();
    // Left at the name before the call.
    fs::copy_file(log, cat + "-wal");
    std::ofstream(cat + "-journal") << "a journal another program left";
    VELLUMAR_ASSERT_OK(c.call(p));
    EXPECT_EQ(opened_names(p), c.names);
    for (const char* side : {"-wal", "-shm", "-journal"}) EXPECT_FALSE(fs::exists(cat + side)) << side;
  }
}

// A cut save (its new array file in place, its catalogue kept beside it under its staged name,
// which the next writable open moves into place) is a store with a catalogue: an array file alone
// is never written over it. A staged catalogue that pairs with no file there (another save's
// leftover) is not, and the open that follows names it as a leftover, never as "no kept catalogue".
TEST(SaveDestination, AnArrayFileAloneIsNeverWrittenOverACutSave) {
  TempDir dir("arrays-onto-cut");
  const fs::path src = dir.file("src.h5"), p = dir.file("p.h5");
  make_store(src, "arrays");
  make_store(p, "cut", 50);
  const fs::path kept = dir.file("p.h5.sqlite.persist-0123456789abcdef");
  fs::rename(catalog_path(p), kept);
  const std::set<std::string> before = listing(dir.path());
  const std::string array_before = bytes_of(p), kept_before = bytes_of(kept);
  {
    Store s = open_store(src);
    const Status refused = s.persist_arrays_to(p);
    ASSERT_FALSE(refused.ok());
    VELLUMAR_EXPECT_ERROR_KIND(ErrorKind::StoreExists, refused);
    EXPECT_EQ(refused.error().path(), kept.string());
    EXPECT_NE(refused.error().message().find("Store.open"), std::string::npos) << refused.error().message();
  }
  EXPECT_EQ(listing(dir.path()), before);
  EXPECT_TRUE(bytes_of(p) == array_before);
  EXPECT_TRUE(bytes_of(kept) == kept_before);
  // The writable open finishes the cut save.
  { Store s = open_store(p); }
  EXPECT_EQ(opened_names(p), "cut");

  // A leftover staged catalogue of another save pairs with no file there.
  fs::rename(catalog_path(p), kept);
  make_store(dir.file("q.h5"), "q", 70);
  fs::copy_file(dir.file("q.h5"), p, fs::copy_options::overwrite_existing);
  {
    Store s = open_store(src);
    VELLUMAR_ASSERT_OK(s.persist_arrays_to(p));
  }
  auto opened = Store::open_with_catalog(p, false, CatalogMode::Attached);
  ASSERT_FALSE(opened.ok());
  const std::string text = opened.error().message();
  EXPECT_EQ(text.find("no catalog that an interrupted save kept is beside it"), std::string::npos) << text;
  EXPECT_NE(text.find("none of the files that saves left beside it is a catalog that pairs with it"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find(kept.string()), std::string::npos) << text;
}

// A copy of a store that does not open as it is (a cut save, with or without the old catalogue
// at its name) says so of the source and names the catalogue the cut save kept, never the
// destination, where nothing is left.
TEST(SaveDestination, ACopyOfACutSaveNamesTheSourceAndItsKeptCatalog) {
  for (const bool old_catalog : {false, true}) {
    SCOPED_TRACE(old_catalog ? "the old catalog at the name" : "no catalog at the name");
    TempDir dir("copy-cut");
    const fs::path src = dir.file("src.h5"), dest = dir.file("dest.h5");
    make_store(src, "old");
    const fs::path kept = dir.file("src.h5.sqlite.persist-0123456789abcdef");
    {
      // The new pair, its array file in place and its catalogue kept.
      make_store(dir.file("n.h5"), "new", 50);
      fs::rename(dir.file("n.h5"), src);
      fs::rename(dir.file("n.h5.sqlite"), kept);
      if (!old_catalog) fs::remove(catalog_path(src));
    }
    auto copied = Store::open_copy(src, dest, CatalogMode::Attached);
    ASSERT_FALSE(copied.ok());
    const std::string text = copied.error().message();
    EXPECT_TRUE(text.find("cannot copy the store at " + src.string()) != std::string::npos ||
                text.find("The store at " + src.string() + " cannot be copied") != std::string::npos)
        << text;
    EXPECT_NE(text.find(kept.string()), std::string::npos) << text;
    EXPECT_EQ(text.find(dest.string()), std::string::npos) << text;
    for (const std::string& n : listing(dir.path())) EXPECT_NE(n.rfind("dest.h5", 0), 0u) << n;
    // The writable open of the source finishes its save, and the copy then goes through.
    { Store s = open_store(src); }
    VELLUMAR_EXPECT_OK(Store::open_copy(src, dest, CatalogMode::Attached));
  }
}

// With the catalogue in memory, a save of it onto a full disk names the catalogue it was saving.
TEST(SaveDestination, ACatalogSavedFromMemoryOntoAFullDiskIsNamed) {
  for (const bool whole_pair : {false, true}) {
    SCOPED_TRACE(whole_pair ? "persist_to its own path" : "persist_catalog");
    TempDir dir("memory-full");
    const fs::path p = dir.file("s.h5");
    make_store(p, "a");
    Store s = open_store(p, CatalogMode::Memory);
    add_one(s, single("b", 24, 100));
    Status saved;
    {
      full_disk::FullDisk disk(full_disk::Under::Catalog, 1);
      saved = whole_pair ? s.persist_to(p) : s.persist_catalog();
    }
    ASSERT_FALSE(saved.ok());
    VELLUMAR_EXPECT_ERROR_KIND(ErrorKind::Sqlite, saved);
    const std::string text = saved.error().message();
    EXPECT_NE(text.find(catalog_path(p).string()), std::string::npos) << text;
    EXPECT_NE(text.find("full"), std::string::npos) << text;
  }
}

}  // namespace
}  // namespace vellumar::store
