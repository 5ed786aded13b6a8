// Each error a store meets at its files is of the kind of what happened and names the file: an
// open the system refused (permissions, for a user without root's rights to pass over them),
// something that is no file in the way at a store's name, a name too long for the files a store
// makes beside it, a catalogue that SQLite cannot read. One table: the situation, the kind, and
// the text the message holds with the file's name in it.
#include <gtest/gtest.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "store/files/side_files.h"
#include "store_files.h"
#include "support/child.h"
#include "support/temp_dir.h"
#include "vellumar/store/store.h"
#include "vellumar/text.h"

namespace vellumar::store {
namespace {

namespace fs = std::filesystem;
using files_test::none;
using files_test::put_series;
using test_support::TempDir;

// Drops root's rights to pass over file permissions, for good, by becoming the user "nobody";
// false when that cannot be done. A user that is not root has no such rights to drop.
bool drop_override_rights() {
  if (::geteuid() != 0) return true;
  const passwd* nobody = ::getpwnam("nobody");
  return nobody != nullptr && ::setgroups(0, nullptr) == 0 && ::setgid(nobody->pw_gid) == 0 &&
         ::setuid(nobody->pw_uid) == 0;
}

// The outcome of `call`, run in a forked child (with `drop` as a user without override rights):
// "ok", "skip" when the rights could not be dropped, else the error's kind name, a blank and its
// message.
std::string outcome_in_child(const std::function<Status()>& call, bool drop) {
  return test_support::text_from_child([&]() -> std::string {
    if (drop && !drop_override_rights()) return "skip";
    const Status st = call();
    return st.ok() ? "ok" : std::string(error_kind_name(st.error().kind())) + " " + st.error().message();
  });
}

Status opened(const fs::path& p, bool read_only) {
  auto s = Store::open_with_catalog(p, read_only, CatalogMode::Attached);
  if (!s.ok()) return std::move(s).error();
  return {};
}

// A store with one series at `p`, its array file and catalogue given these permissions.
void make_store(const fs::path& p, fs::perms array = fs::perms(0666), fs::perms catalog = fs::perms(0666)) {
  {
    auto s = Store::create_with_catalog(p, false, none(), CatalogMode::Attached);
    VELLUMAR_ASSERT_OK(s);
    VELLUMAR_ASSERT_OK(put_series(*s, "a", 1));
  }
  fs::permissions(p, array);
  fs::permissions(p.string() + ".sqlite", catalog);
}

std::set<std::string> listing(const fs::path& dir) {
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.insert(e.path().filename().string());
  return names;
}

// The longest store name a folder of this file system takes for a call whose longest name beside
// the store's file adds `added` bytes to it (see name_room_test.cc).
size_t longest_store_name(const fs::path& dir, size_t added) {
  const long name_max = ::pathconf(dir.c_str(), _PC_NAME_MAX);
  return static_cast<size_t>(name_max > 0 ? name_max : NAME_MAX) - added;
}

TEST(ErrorTexts, EachFailureAtAStoresFilesIsOfItsKindAndNamesTheFile) {
  struct Case {
    const char* what;
    // Sets the situation up in the folder; the path the call takes and the file the text names.
    std::function<std::pair<fs::path, fs::path>(const fs::path& dir)> setup;
    std::function<Status(const fs::path& p)> call;
    bool drop;  // run as a user without override rights
    ErrorKind kind;
    std::vector<std::string> texts;  // "{}" stands for the file named
  };
  auto store_with = [](fs::perms array, fs::perms catalog) {
    return [=](const fs::path& dir) {
      const fs::path p = dir / "s.h5";
      make_store(p, array, catalog);
      return std::pair{p, p};
    };
  };
  auto catalog_of = [](auto setup) {
    return [=](const fs::path& dir) {
      auto [p, named] = setup(dir);
      return std::pair{p, fs::path(named.string() + ".sqlite")};
    };
  };
  auto at_journal = [](std::function<void(const fs::path&)> put) {
    return [=](const fs::path& dir) {
      const fs::path p = dir / "s.h5";
      make_store(p);
      const fs::path journal = p.string() + "-journal";
      put(journal);
      return std::pair{p, journal};
    };
  };
  // A name `extra` bytes longer than the longest a store may have for a call that adds `added`
  // bytes to it, beside a store "src.h5".
  auto long_name = [](size_t added, size_t extra) {
    return [=](const fs::path& dir) {
      make_store(dir / "src.h5");
      const fs::path p = dir / (std::string(longest_store_name(dir, added) + extra - 3, 'n') + ".h5");
      return std::pair{p, p};
    };
  };
  auto with_catalog_bytes = [](std::function<void(const fs::path&)> damage) {
    return [=](const fs::path& dir) {
      const fs::path p = dir / "s.h5";
      make_store(p);
      const fs::path cat = p.string() + ".sqlite";
      damage(cat);
      return std::pair{p, cat};
    };
  };
  auto open_writable = [](const fs::path& p) { return opened(p, false); };
  auto open_read_only = [](const fs::path& p) { return opened(p, true); };
  auto create = [](const fs::path& p) -> Status {
    auto s = Store::create_with_catalog(p, false, none(), CatalogMode::Attached);
    if (!s.ok()) return std::move(s).error();
    return {};
  };
  auto persist = [](const fs::path& p) -> Status {
    auto s = Store::create_with_catalog(std::nullopt, true, none(), CatalogMode::Memory);
    if (!s.ok()) return std::move(s).error();
    return s->persist_to(p);
  };
  auto persist_arrays = [](const fs::path& p) -> Status {
    auto s = Store::create_with_catalog(std::nullopt, true, none(), CatalogMode::Memory);
    if (!s.ok()) return std::move(s).error();
    return s->persist_arrays_to(p);
  };
  auto copy_to = [](const fs::path& p) -> Status {
    auto s = Store::open_copy(p.parent_path() / "src.h5", p, CatalogMode::Attached);
    if (!s.ok()) return std::move(s).error();
    return {};
  };
  const std::string longest_name = "a store's file name may have at most ";
  const Case cases[] = {
      {"writable open of an array file this user may read only", store_with(fs::perms(0644), fs::perms(0666)),
       open_writable, true, ErrorKind::Io,
       {"cannot open the HDF5 file {} for writing: Permission denied (os error 13); this user may read it but not "
        "write it: open the store with read_only=True"}},
      {"read-only open of an array file this user may not read", store_with(fs::perms(0600), fs::perms(0666)),
       open_read_only, true, ErrorKind::Io,
       {"cannot open the HDF5 file {}: Permission denied (os error 13); this user may not read it"}},
      {"writable open of an array file this user may not read", store_with(fs::perms(0600), fs::perms(0666)),
       open_writable, true, ErrorKind::Io, {"cannot open the HDF5 file {}", "this user may not read it"}},
      {"writable open of a catalog this user may read only", catalog_of(store_with(fs::perms(0666), fs::perms(0644))),
       open_writable, true, ErrorKind::Io,
       {"cannot open the catalog {} for writing: Permission denied (os error 13); this user may read it but not "
        "write it"}},
      {"read-only open of a catalog this user may not read", catalog_of(store_with(fs::perms(0666), fs::perms(0600))),
       open_read_only, true, ErrorKind::Io, {"cannot open the catalog {}: Permission denied (os error 13)"}},
      {"writable open in a folder this user may not write",
       [](const fs::path& dir) {
         const fs::path p = dir / "s.h5";
         make_store(p);
         fs::permissions(dir, fs::perms(0755));
         return std::pair{p, dir};
       },
       open_writable, true, ErrorKind::Io,
       {"its folder {} takes no new files (Permission denied, os error 13)", "open the store with read_only=True"}},
      {"open with a named pipe at the journal",
       at_journal([](const fs::path& j) { ASSERT_EQ(::mkfifo(j.c_str(), 0644), 0); }), open_writable, false,
       ErrorKind::Io, {"the journal {} is not a regular file"}},
      {"read-only open with a folder at the journal", at_journal([](const fs::path& j) { fs::create_directory(j); }),
       open_read_only, false, ErrorKind::Io, {"the journal {} is not a regular file"}},
      {"open of a named pipe",
       [](const fs::path& dir) {
         const fs::path p = dir / "pipe.h5";
         EXPECT_EQ(::mkfifo(p.c_str(), 0644), 0);
         return std::pair{p, p};
       },
       open_writable, false, ErrorKind::Io, {"the store's HDF5 file {} is a named pipe, not a regular file"}},
      // What each call adds to the longest name it measures: <name>.sqlite.persist-<tag>-journal
      // (40) of a save, and of a later save of the store that a create or a copy leaves;
      // <name>.persist-<tag>-journal (33) of a save of the HDF5 file alone.
      {"create at a name one byte too long", long_name(40, 1), create, false, ErrorKind::InvalidParameter,
       {"the file name of {} is ", longest_name,
        "creating a store leaves a store there, and a later save of the store there (persist_catalog, persist_to "
        "its path, compaction) makes files beside it",
        ".sqlite.persist-<tag>-journal", "Choose a shorter name"}},
      {"create at a name of 254 bytes", long_name(255, 254), create, false, ErrorKind::InvalidParameter,
       {"the file name of {} is ", longest_name}},
      {"persist_to a name one byte too long", long_name(40, 1), persist, false, ErrorKind::InvalidParameter,
       {"the file name of {} is ", longest_name, "a save makes files beside it"}},
      {"persist_arrays_to a name one byte too long", long_name(33, 1), persist_arrays, false,
       ErrorKind::InvalidParameter, {"the file name of {} is ", longest_name, "<name>.persist-<tag>-journal"}},
      {"open_copy to a name one byte too long", long_name(40, 1), copy_to, false, ErrorKind::InvalidParameter,
       {"the file name of {} is ", longest_name, "a copy leaves a store there, and a later save"}},
      {"catalog that is no database",
       with_catalog_bytes([](const fs::path& cat) { std::ofstream(cat, std::ios::trunc) << std::string(8192, 'x'); }),
       open_writable, false, ErrorKind::Sqlite, {"the catalog {}: file is not a database"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Under the system's folder for temporary files, which every user may enter.
    TempDir dir("error-texts", fs::temp_directory_path());
    fs::permissions(dir.path(), fs::perms(0777));
    const auto [p, named] = c.setup(dir.path());
    const std::set<std::string> before = listing(dir.path());
    const std::string got = outcome_in_child([&] { return c.call(p); }, c.drop);
    if (got == "skip") {
      std::printf("skipped: no user without override rights here\n");
      continue;
    }
    const std::string kind = error_kind_name(c.kind);
    if (got.rfind(kind + " ", 0) != 0) {
      ADD_FAILURE() << "expected " << kind << ", got: " << got;
      continue;
    }
    for (std::string text : c.texts) {
      if (const size_t at = text.find("{}"); at != std::string::npos) text.replace(at, 2, named.string());
      EXPECT_NE(got.find(text), std::string::npos) << "expected: " << text << "\ngot: " << got;
    }
    EXPECT_EQ(got.find("os error 22"), std::string::npos) << got;
    // A name refused for its length is refused before anything is written.
    if (c.kind == ErrorKind::InvalidParameter) {
      EXPECT_EQ(listing(dir.path()), before);
    }
  }
}

// The bytes of every file in `dir`, by name.
std::map<std::string, std::string> contents(const fs::path& dir) {
  std::map<std::string, std::string> files;
  for (const auto& e : fs::directory_iterator(dir)) {
    std::ifstream in(e.path(), std::ios::binary);
    files[e.path().filename().string()] = std::string(std::istreambuf_iterator<char>(in), {});
  }
  return files;
}

// A path no file can have is refused at every call that takes one, naming the path as the caller
// gave it, before anything is looked at or written: the empty path as the system's answer for it
// (Io, ENOENT), and a path holding a NUL byte as a bad argument (InvalidParameter), never as
// whatever the name before the byte is (here a store, which must not be opened, copied or
// replaced through it).
TEST(ErrorTexts, APathNoFileCanHaveIsRefusedAtEveryCallThatTakesOneNamingIt) {
  TempDir dir("error-texts-given");
  const test_support::ScopedCwd cwd(dir.path());
  const fs::path good = "good.h5";
  make_store(good);
  auto status_of = [](auto result) -> Status {
    if (!result.ok()) return std::move(result).error();
    return {};
  };
  // A save from a store in memory: nothing in the folder changes but what the save writes.
  auto saved = [](Status (Store::*save)(const fs::path&)) {
    return [=](const fs::path& p) -> Status {
      auto s = Store::create_with_catalog(std::nullopt, true, none(), CatalogMode::Memory);
      if (!s.ok()) return std::move(s).error();
      return ((*s).*save)(p);
    };
  };
  struct Call {
    const char* what;
    const char* lead;  // what the text begins with, before the quoted path
    std::function<Status(const fs::path&)> run;
  };
  const Call calls[] = {
      {"create", "cannot create a store at",
       [&](const fs::path& p) { return status_of(Store::create_with_catalog(p, false, none(), CatalogMode::Attached)); }},
      {"create, catalog in memory", "cannot create a store at",
       [&](const fs::path& p) { return status_of(Store::create_with_catalog(p, false, none(), CatalogMode::Memory)); }},
      {"create over a store", "cannot create a store at",
       [&](const fs::path& p) { return status_of(Store::create_replacing(p, none(), CatalogMode::Attached)); }},
      {"open", "cannot open store",
       [&](const fs::path& p) { return status_of(Store::open_with_catalog(p, false, CatalogMode::Attached)); }},
      {"read-only open", "cannot open store",
       [&](const fs::path& p) { return status_of(Store::open_with_catalog(p, true, CatalogMode::Attached)); }},
      {"open_without_catalog", "cannot open store",
       [&](const fs::path& p) { return status_of(Store::open_without_catalog(p, CatalogMode::Attached)); }},
      {"open_copy from it", "cannot copy the store at",
       [&](const fs::path& p) { return status_of(Store::open_copy(p, "copy.h5", CatalogMode::Attached)); }},
      {"open_copy onto it", "cannot write a store at",
       [&](const fs::path& p) { return status_of(Store::open_copy(good, p, CatalogMode::Attached)); }},
      {"persist_to", "cannot write a store at", saved(&Store::persist_to)},
      {"persist_arrays_to", "cannot write a store at", saved(&Store::persist_arrays_to)},
  };
  struct Given {
    std::string path;
    ErrorKind kind;
    std::string shown;
  };
  const Given given[] = {
      {"", ErrorKind::Io, "\"\": the path is empty"},
      {std::string("\0", 1), ErrorKind::InvalidParameter, "\"\\0\": the path holds a NUL byte"},
      {std::string("good.h5\0", 8), ErrorKind::InvalidParameter, "\"good.h5\\0\": the path holds a NUL byte"},
      {std::string("good.h5\0.h5", 11), ErrorKind::InvalidParameter, "\"good.h5\\0.h5\": the path holds a NUL byte"},
  };
  for (const Given& g : given) {
    for (const Call& call : calls) {
      SCOPED_TRACE(std::string(call.what) + " of " + quoted_text(g.path));
      const std::map<std::string, std::string> before = contents(dir.path());
      const Status st = call.run(fs::path(g.path));
      VELLUMAR_EXPECT_ERROR_KIND(g.kind, st);
      if (!st.ok()) {
        EXPECT_NE(st.error().message().find(std::string(call.lead) + " " + g.shown), std::string::npos)
            << st.error().message();
        if (g.kind == ErrorKind::Io) {
          EXPECT_EQ(st.error().code(), ENOENT);
        }
      }
      EXPECT_EQ(contents(dir.path()), before);
    }
  }
}

}  // namespace
}  // namespace vellumar::store
