// The catalogue that a save cut between its renames keeps beside the store: no open and no sweep
// deletes one that carries the array file's stamp; the recovery moves one into place only when
// it is a regular file of the folder that SQLite and the open's schema checks find whole; no
// open blocks on a store's file that is no regular file; a stamped catalogue without its tables
// is damage, never an empty store; and a read-only handle leaves no side files behind.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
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

// Runs `body` in a child as a caller that cannot read (or write) what the test took away from
// it: as root, another user (nobody), for whom the test made the files its own and private; else
// the test's own user, whose files it took the rights from. "exit 5" when that user cannot reach
// the folder.
std::string as_the_other_caller(const fs::path& dir, const std::function<int()>& body) {
  return in_child([&] {
    if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) return 4;
    if (::access(dir.c_str(), W_OK | X_OK) != 0) return 5;
    return body();
  });
}

// Takes the right to read (`mode` 0600 as root, whose caller is another user; 0 otherwise) or to
// write (0644; 0444 otherwise) a file from the caller of as_the_other_caller.
void take_rights(const fs::path& file, bool read) {
  const bool root = ::geteuid() == 0;
  ASSERT_EQ(::chmod(file.c_str(), read ? (root ? 0600 : 0) : (root ? 0644 : 0444)), 0);
}

// A unix socket bound at `at`, as a program listening there leaves it.
void make_socket(const fs::path& at) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  ASSERT_LT(at.string().size(), sizeof addr.sun_path);
  std::strcpy(addr.sun_path, at.c_str());
  EXPECT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0);
  ::close(fd);
}

// How the stamp of a kept catalogue becomes unreadable: `spoil(kept, outside)` does it (naming the
// file the refusal must name), `mend(kept)` undoes it.
struct Unreadable {
  std::string what;
  std::function<fs::path(const fs::path&, const fs::path&)> spoil;
  std::function<void(const fs::path&)> mend;
  bool other_caller = false;
};

std::vector<Unreadable> unreadable_kinds() {
  std::vector<Unreadable> kinds;
  for (const std::string side : {"-wal", "-shm", "-journal"}) {
    auto at = [side](const fs::path& kept) { return fs::path(kept.string() + side); };
    auto gone = [at](const fs::path& kept) { fs::remove_all(at(kept)); };
    kinds.push_back({side + " a named pipe",
                     [at](const fs::path& kept, const fs::path&) {
                       EXPECT_EQ(::mkfifo(at(kept).c_str(), 0644), 0);
                       return at(kept);
                     },
                     gone});
    kinds.push_back({side + " a socket",
                     [at](const fs::path& kept, const fs::path&) {
                       make_socket(at(kept));
                       return at(kept);
                     },
                     gone});
    kinds.push_back({side + " a symbolic link",
                     [at](const fs::path& kept, const fs::path& outside) {
                       std::ofstream(outside / "elsewhere") << "";
                       fs::create_symlink(outside / "elsewhere", at(kept));
                       return at(kept);
                     },
                     gone});
    kinds.push_back({side + " a directory",
                     [at](const fs::path& kept, const fs::path&) {
                       fs::create_directory(at(kept));
                       return at(kept);
                     },
                     gone});
  }
  kinds.push_back({"the file another user's, not readable by the caller",
                   [](const fs::path& kept, const fs::path&) {
                     take_rights(kept, true);
                     return kept;
                   },
                   [](const fs::path& kept) { fs::permissions(kept, fs::perms::owner_read | fs::perms::owner_write); },
                   true});
  return kinds;
}

// A save onto a new path cut between its renames, whose kept catalogue's stamp cannot be read
// (its side file is no regular file, or the caller may not read it): neither open_without_catalog
// nor a writable open takes it for "no stamp". Each refuses (the halves at the store's names do
// not pair: MismatchedArtifact), naming the kept catalogue, the file
// that could not be read and why, and telling that a save may be finished; nothing is removed or
// made. Once the file can be read, the writable open finishes the save.
TEST(KeptCatalog, AKeptCatalogWhoseStampCannotBeReadIsKeptAndNamed) {
  for (const Unreadable& u : unreadable_kinds()) {
    for (const bool without_catalog : {true, false}) {
      SCOPED_TRACE(u.what + (without_catalog ? ", open_without_catalog" : ", writable open"));
      const std::unique_ptr<TempDir> dir = test_support::shared_temp_dir("kept-unreadable");
      TempDir outside("kept-unreadable-outside");
      const fs::path p = dir->file("q.h5");
      const fs::path kept = cut_save(p, ".persist-");
      // The other caller must be able to open the array file for writing.
      fs::permissions(p, fs::perms::all);
      const fs::path named = u.spoil(kept, outside.path());
      const auto before = snapshot(dir->path());
      auto call = [&]() -> int {
        auto s = without_catalog ? Store::open_without_catalog(p, CatalogMode::Attached)
                                 : Store::open_with_catalog(p, false, CatalogMode::Attached);
        if (s.ok()) return 1;
        const std::string m = s.error().message();
        const std::string advice = without_catalog ? "A new empty catalog would leave that file behind"
                                                   : "A save may be waiting there to be finished";
        for (const std::string& part :
             {"The HDF5 file " + p.string() + " has no catalog", kept.string() + ", which may be the catalog that",
              std::string("was not taken because its stamp cannot be read: "), named.string(), advice}) {
          // The halves at the store's names do not pair: the catalogue is missing.
          const bool unpaired = s.error().is(ErrorKind::MismatchedArtifact) && s.error().found_text() != "none" &&
                                s.error().expected_text() == "none";
          if (!unpaired || m.find(part) == std::string::npos) {
            std::cerr << "missing " << part << " in " << s.error().debug() << "\n";
            return 2;
          }
        }
        return 0;
      };
      const std::string result = u.other_caller ? as_the_other_caller(dir->path(), call) : in_child(call);
      if (result == "exit 5") GTEST_SKIP() << "another user cannot reach " << dir->path() << " here";
      EXPECT_EQ(result, "exit 0");
      EXPECT_EQ(snapshot(dir->path()), before);
      u.mend(kept);
      auto s = Store::open_with_catalog(p, false, CatalogMode::Attached);
      VELLUMAR_ASSERT_OK(s);
      EXPECT_EQ(read_all(*s), (std::map<std::string, double>{{"new", 30}}));
    }
  }
}

// A writer that died after its commit: `name` (seed `seed`) is in the catalogue's log alone.
void die_after_commit(const fs::path& p, const std::string& name, double seed) {
  const std::string died = in_child([&] {
    auto s = Store::open_with_catalog(p, false, CatalogMode::Attached);
    if (!s.ok() || !put_series(*s, name, seed).ok()) return 1;
    ::_exit(0);
  });
  ASSERT_EQ(died, "exit 0");
  ASSERT_GT(fs::file_size(cat_of(p).string() + "-wal"), 0u);
}

// A kept catalogue whose last rows are still in its log (a crafted or foreign one: the store's own
// saves fold the log into the file before their first rename). The recovery reads it through the
// log, so it moves it into place with the log folded in: every row survives. A caller that cannot
// write the kept catalogue cannot fold its log: it refuses naming the catalogue and changes
// nothing, and a caller that can finishes the save later.
TEST(KeptCatalog, TheRecoveryTakesTheKeptCatalogWithItsLog) {
  for (const bool can_write : {true, false}) {
    SCOPED_TRACE(can_write ? "the caller can write the kept catalogue" : "it cannot");
    const std::unique_ptr<TempDir> dir = test_support::shared_temp_dir("kept-log");
    const fs::path p = dir->file("q.h5");
    make_store(p, "new", 30);
    die_after_commit(p, "late", 40);
    const fs::path kept = cat_of(p).string() + ".persist-" + kTag;
    fs::rename(cat_of(p), kept);
    fs::rename(cat_of(p).string() + "-wal", kept.string() + "-wal");
    fs::remove(cat_of(p).string() + "-shm");
    if (!can_write) {
      fs::permissions(p, fs::perms::all);
      take_rights(kept, false);
      const auto bytes_of = [](const fs::path& f) { return std::hash<std::string>{}(file_bytes(f)); };
      const size_t kept_bytes = bytes_of(kept);
      const size_t log_bytes = bytes_of(kept.string() + "-wal");
      const std::string result = as_the_other_caller(dir->path(), [&] {
        auto s = Store::open_with_catalog(p, false, CatalogMode::Attached);
        if (s.ok()) return 1;
        const std::string m = s.error().message();
        // Refused naming the kept catalogue: its log cannot be folded into it, or, where the
        // caller may not make its log's index either, its stamp cannot even be read.
        const bool folded = m.find("kept its catalog as " + kept.string()) != std::string::npos &&
                            m.find("its log could not be folded into it") != std::string::npos;
        const bool unread = m.find(kept.string() + ", which may be the catalog that an interrupted save kept") !=
                                std::string::npos &&
                            m.find("its stamp cannot be read") != std::string::npos;
        if (!folded && !unread) {
          std::cerr << s.error().debug() << "\n";
          return 2;
        }
        return 0;
      });
      if (result == "exit 5") GTEST_SKIP() << "another user cannot reach " << dir->path() << " here";
      EXPECT_EQ(result, "exit 0");
      EXPECT_FALSE(fs::exists(cat_of(p)));
      EXPECT_EQ(bytes_of(kept), kept_bytes);
      EXPECT_EQ(bytes_of(kept.string() + "-wal"), log_bytes);
      fs::permissions(kept, fs::perms::owner_read | fs::perms::owner_write);
    }
    {
      auto s = Store::open_with_catalog(p, false, CatalogMode::Attached);
      VELLUMAR_ASSERT_OK(s);
      EXPECT_EQ(read_all(*s), (std::map<std::string, double>{{"late", 40}, {"new", 30}}));
    }
    EXPECT_EQ(listing(dir->path()), (std::vector<std::string>{"q.h5", "q.h5.sqlite"}));
  }
}

// A save that replaces a store never deletes a catalogue log it could not fold: one that is no
// regular file (its size says nothing) is refused, naming it, before anything is replaced; and a
// create with overwrite over a catalogue left alone, whose log it could not fold (the caller may
// not write that catalogue), puts the catalogue back with its log.
TEST(KeptCatalog, ASaveNeverDeletesACatalogLogItCouldNotFold) {
  {
    SCOPED_TRACE("a named pipe at the log");
    TempDir dir("kept-log-pipe");
    const fs::path p = dir.file("q.h5");
    make_store(p, "old", 10);
    const fs::path wal = cat_of(p).string() + "-wal";
    ASSERT_EQ(::mkfifo(wal.c_str(), 0644), 0);
    const auto before = snapshot(dir.path());
    const std::string result = in_child([&] {
      auto s = Store::create_replacing(p, files_test::none(), CatalogMode::Attached);
      if (s.ok()) return 1;
      if (!s.error().is(ErrorKind::Io) || s.error().message().find(wal.string() + " is a named pipe") == std::string::npos) {
        std::cerr << s.error().debug() << "\n";
        return 2;
      }
      return 0;
    });
    EXPECT_EQ(result, "exit 0");
    EXPECT_EQ(snapshot(dir.path()), before);
  }
  {
    SCOPED_TRACE("a lone catalogue whose log cannot be folded");
    const std::unique_ptr<TempDir> dir = test_support::shared_temp_dir("kept-log-replace");
    const fs::path p = dir->file("q.h5");
    make_store(p, "old", 10);
    die_after_commit(p, "late", 40);
    fs::remove(p);
    // The caller's own catalogue, so that the create keeps a second name of it, but read-only.
    const fs::path wal = cat_of(p).string() + "-wal";
    if (::geteuid() == 0) {
      for (const fs::path& f : {cat_of(p), wal, fs::path(cat_of(p).string() + "-shm")}) {
        ASSERT_EQ(::chown(f.c_str(), 65534, 65534), 0);
      }
    }
    ASSERT_EQ(::chmod(cat_of(p).c_str(), 0444), 0);
    const size_t log_before = std::hash<std::string>{}(file_bytes(wal));
    const std::string result = as_the_other_caller(dir->path(), [&] {
      return Store::create_replacing(p, files_test::none(), CatalogMode::Attached).ok() ? 1 : 0;
    });
    if (result == "exit 5") GTEST_SKIP() << "another user cannot reach " << dir->path() << " here";
    EXPECT_EQ(result, "exit 0");
    ASSERT_TRUE(fs::exists(wal));
    EXPECT_EQ(std::hash<std::string>{}(file_bytes(wal)), log_before);
    EXPECT_FALSE(fs::exists(p));
  }
}

}  // namespace
}  // namespace vellumar::store
