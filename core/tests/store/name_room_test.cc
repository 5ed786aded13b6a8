// Each call measures a store's path by the names it makes beside the store's files, and a call
// that leaves a store at the path (a create, a copy, a save onto a new path) also by the names
// that every later save of that store onto its path makes; a call that leaves no store there is
// measured by its own names alone. At the longest name (NAME_MAX of the folder), the longest
// absolute path (PATH_MAX) and, for a call whose names include a catalogue, the longest path
// SQLite opens, the call works, and one byte more is refused with InvalidParameter naming the path
// and the limit before anything is written. The table gives what each call adds, at most, to the
// HDF5 file's name, written out from the names measured, so that a call that starts to make a
// longer name (or stops making one) shows here. A store that a create or a copy leaves at a name
// is then saved there by every call that saves onto its path.
#include <gtest/gtest.h>
#include <unistd.h>

#include <climits>
#include <filesystem>
#include <functional>
#include <set>
#include <string>

#include "store/files/side_files.h"
#include "store_files.h"
#include "support/assert_ok.h"
#include "support/temp_dir.h"
#include "vellumar/store/store.h"

namespace vellumar::store {
namespace {

namespace fs = std::filesystem;
using files_test::none;
using files_test::put_series;
using test_support::TempDir;

// SQLite's longest path on Unix; it opens a database only with room for "-journal" after it.
constexpr size_t kSqliteLongestPath = 512;

std::set<std::string> listing(const fs::path& dir) {
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.insert(e.path().filename().string());
  return names;
}

// A folder under `root` whose absolute path is `length` bytes long.
fs::path folder_of_length(const fs::path& root, size_t length) {
  fs::path dir = fs::absolute(root);
  while (dir.native().size() + 1 + 200 < length) dir /= std::string(200, 'd');
  dir /= std::string(length - dir.native().size() - 1, 'e');
  fs::create_directories(dir);
  EXPECT_EQ(dir.native().size(), length);
  return dir;
}

// A store path in `dir` whose file name is `name_length` bytes long.
fs::path named(const fs::path& dir, size_t name_length) { return dir / (std::string(name_length - 3, 'f') + ".h5"); }

// A store path in `dir` whose absolute path is `length` bytes long.
fs::path of_length(const fs::path& dir, size_t length) { return named(dir, length - dir.native().size() - 1); }

enum class At { Nothing, Store, ArrayFileAlone };

struct Call {
  const char* what;
  // What the longest name the call makes adds to the HDF5 file's name, and (0 when the call makes
  // no catalogue that SQLite opens) what the longest path SQLite opens for it adds to its path.
  size_t name_added;
  size_t sqlite_added;
  // What the call works on at its path (put there before the folder is looked at), and whether
  // it opens that store's catalogue.
  At at_path;
  bool opens_store;
  std::function<Status(const fs::path& p, const fs::path& scratch)> run;
};

Status created(const fs::path& p, CatalogMode catalog, bool replace) {
  auto s = replace ? Store::create_replacing(p, none(), catalog)
                   : Store::create_with_catalog(p, false, none(), catalog);
  if (!s.ok()) return std::move(s).error();
  return put_series(*s, "a", 1);
}

// An in-memory store with one series, for the saves to another path.
Result<Store> in_memory() {
  VELLUMAR_ASSIGN_OR_RETURN(Store s, Store::create_with_catalog(std::nullopt, true, none(), CatalogMode::Memory));
  VELLUMAR_RETURN_IF_ERROR(put_series(s, "a", 1));
  return s;
}

// What a later save of a store leaves room for at its path: persist_catalog's and persist_to's
// <name>.sqlite.persist-<tag>-journal, whose <name>.sqlite.persist-<tag> SQLite opens.
constexpr size_t kLaterSaveAdded = 7 + 25 + 8;

const Call kCalls[] = {
    // Its own <name>.sqlite.create-<tag>-journal is a byte shorter than a later save's.
    {"create", kLaterSaveAdded, kLaterSaveAdded, At::Nothing, false,
     [](const fs::path& p, const fs::path&) { return created(p, CatalogMode::Attached, false); }},
    // Its own <name>.create-<tag>-journal, and no catalogue file; persist_catalog makes one later.
    {"create, catalog in memory", kLaterSaveAdded, kLaterSaveAdded, At::Nothing, false,
     [](const fs::path& p, const fs::path&) { return created(p, CatalogMode::Memory, false); }},
    // Its own <name>.sqlite.create-<tag>-journal and <name>.sqlite.replaced-<tag> are shorter.
    {"create over a store", kLaterSaveAdded, kLaterSaveAdded, At::Store, false,
     [](const fs::path& p, const fs::path&) { return created(p, CatalogMode::Attached, true); }},
    // Its own <name>.sqlite.replaced-<tag>, the old catalogue moved aside, is shorter.
    {"create over a store, catalog in memory", kLaterSaveAdded, kLaterSaveAdded, At::Store, false,
     [](const fs::path& p, const fs::path&) { return created(p, CatalogMode::Memory, true); }},
    // <name>.repack-<tag>-journal
    {"compaction", 24 + 8, 0, At::Store, true,
     [](const fs::path& p, const fs::path&) -> Status {
       VELLUMAR_ASSIGN_OR_RETURN(Store s, Store::open_with_catalog(p, false, CatalogMode::Attached));
       VELLUMAR_RETURN_IF_ERROR(put_series(s, "b", 2));
       auto compacted = s.compact();
       if (!compacted.ok()) return std::move(compacted).error();
       return {};
     }},
    // <name>.sqlite.persist-<tag>-journal, as long as a later save's
    {"persist_to another path", kLaterSaveAdded, kLaterSaveAdded, At::Nothing, false,
     [](const fs::path& p, const fs::path&) -> Status {
       VELLUMAR_ASSIGN_OR_RETURN(Store s, in_memory());
       return s.persist_to(p);
     }},
    {"persist_to its own path, catalog in memory", kLaterSaveAdded, kLaterSaveAdded, At::Store, true,
     [](const fs::path& p, const fs::path&) -> Status {
       VELLUMAR_ASSIGN_OR_RETURN(Store s, Store::open_with_catalog(p, false, CatalogMode::Memory));
       VELLUMAR_RETURN_IF_ERROR(put_series(s, "b", 2));
       return s.persist_to(p);
     }},
    {"persist_catalog", kLaterSaveAdded, kLaterSaveAdded, At::Store, true,
     [](const fs::path& p, const fs::path&) -> Status {
       VELLUMAR_ASSIGN_OR_RETURN(Store s, Store::open_with_catalog(p, false, CatalogMode::Memory));
       VELLUMAR_RETURN_IF_ERROR(put_series(s, "b", 2));
       return s.persist_catalog();
     }},
    // <name>.persist-<tag>-journal
    {"persist_arrays_to", 25 + 8, 0, At::Nothing, false,
     [](const fs::path& p, const fs::path&) -> Status {
       VELLUMAR_ASSIGN_OR_RETURN(Store s, in_memory());
       return s.persist_arrays_to(p);
     }},
    // Its own <name>.sqlite.copy-<tag>-journal is shorter than a later save's.
    {"open_copy", kLaterSaveAdded, kLaterSaveAdded, At::Nothing, false,
     [](const fs::path& p, const fs::path& scratch) -> Status {
       const fs::path src = scratch / "src.h5";
       if (!fs::exists(src)) VELLUMAR_RETURN_IF_ERROR(created(src, CatalogMode::Attached, false));
       auto copy = Store::open_copy(src, p, CatalogMode::Attached);
       if (!copy.ok()) return std::move(copy).error();
       return {};
     }},
    // Its own <name>.sqlite.create-<tag>-journal is shorter than a later save's; the HDF5 file
    // alone is at the path, which the call takes as it is
    {"open_without_catalog", kLaterSaveAdded, kLaterSaveAdded, At::ArrayFileAlone, false,
     [](const fs::path& p, const fs::path&) -> Status {
       VELLUMAR_ASSIGN_OR_RETURN(Store s, Store::open_without_catalog(p, CatalogMode::Attached));
       return put_series(s, "b", 2);
     }},
    // No file of its own; persist_catalog saves its catalogue at the path later.
    {"open_without_catalog, catalog in memory", kLaterSaveAdded, kLaterSaveAdded, At::ArrayFileAlone, false,
     [](const fs::path& p, const fs::path&) -> Status {
       VELLUMAR_ASSIGN_OR_RETURN(Store s, Store::open_without_catalog(p, CatalogMode::Memory));
       return put_series(s, "b", 2);
     }},
};

// Puts what a call works on at `p`.
void put_at(At at, const fs::path& p, const fs::path& scratch) {
  if (at == At::Nothing) return;
  // Made at a short name, then moved: the path is the call's to measure, not the create's.
  const fs::path made = scratch / "made.h5";
  VELLUMAR_ASSERT_OK(created(made, CatalogMode::Attached, false));
  fs::rename(made, p);
  if (at == At::Store) {
    fs::rename(catalog_path(made), catalog_path(p));
  } else {
    fs::remove(catalog_path(made));
  }
}

// A refusal for the length of `p`, with a text holding `limit`, that left `p`'s folder as `before`.
void expect_refused(const Status& st, const fs::path& p, const std::string& limit,
                    const std::set<std::string>& before) {
  VELLUMAR_EXPECT_ERROR_KIND(ErrorKind::InvalidParameter, st);
  if (!st.ok()) {
    EXPECT_NE(st.error().message().find(p.string()), std::string::npos) << st.error().message();
    EXPECT_NE(st.error().message().find(limit), std::string::npos) << st.error().message();
  }
  EXPECT_EQ(listing(p.parent_path()), before);
}

// Empties `p`'s folder and the scratch folder, but for the source of the copies.
void clear(const fs::path& p, const fs::path& scratch) {
  for (const auto& e : fs::directory_iterator(p.parent_path())) fs::remove_all(e.path());
  for (const auto& e : fs::directory_iterator(scratch)) {
    if (e.path().filename() != "src.h5" && e.path().filename() != "src.h5.sqlite") fs::remove_all(e.path());
  }
}

// Runs `call` at `p` (with a store there first when the call works on one): expected to work, or
// to be refused for its length with a text holding `limit` and nothing written.
void expect_at(const Call& call, const fs::path& p, const fs::path& scratch, bool works, const std::string& limit) {
  SCOPED_TRACE(std::string(call.what) + " at " + std::to_string(p.filename().native().size()) + " bytes of name, " +
               std::to_string(p.native().size()) + " of path");
  put_at(call.at_path, p, scratch);
  const std::set<std::string> before = listing(p.parent_path());
  const Status st = call.run(p, scratch);
  if (works) {
    VELLUMAR_EXPECT_OK(st);
  } else {
    expect_refused(st, p, limit, before);
  }
  clear(p, scratch);
}

// The call works at `longest` and is refused at `one_more` with `limit` in the text.
void expect_boundary(const Call& call, const fs::path& longest, const fs::path& one_more, const fs::path& scratch,
                     const std::string& limit) {
  expect_at(call, longest, scratch, true, "");
  expect_at(call, one_more, scratch, false, limit);
}

// A folder for the stores and a scratch folder beside it.
struct Folders {
  TempDir dir{"name-room"};
  fs::path folder = dir.path() / "n";
  fs::path scratch = dir.path() / "s";
  Folders() {
    fs::create_directories(folder);
    fs::create_directories(scratch);
  }
};

// The longest file name `folder` takes.
size_t longest_name_in(const fs::path& folder) {
  const long name_max = ::pathconf(folder.c_str(), _PC_NAME_MAX);
  return name_max > 0 ? static_cast<size_t>(name_max) : NAME_MAX;
}

TEST(NameRoom, EachCallTakesTheLongestNameItsOwnNamesLeaveRoomForAndRefusesOneByteMore) {
  const Folders dirs;
  const fs::path& folder = dirs.folder;
  const fs::path& scratch = dirs.scratch;
  const size_t longest_name = longest_name_in(folder);
  for (const Call& call : kCalls) {
    const size_t longest = longest_name - call.name_added;
    expect_boundary(call, named(folder, longest), named(folder, longest + 1), scratch,
                    "may have at most " + std::to_string(longest) + " bytes there");
  }
}

// A call that leaves a store at its path, and the handle it leaves (a save onto a new path leaves
// none: the store is opened there with its catalogue in memory).
struct Maker {
  const char* what;
  At at_path;
  std::function<Result<Store>(const fs::path& p, const fs::path& scratch)> make;
};

const Maker kMakers[] = {
    {"create", At::Nothing,
     [](const fs::path& p, const fs::path&) {
       return Store::create_with_catalog(p, false, none(), CatalogMode::Attached);
     }},
    {"create, catalog in memory", At::Nothing,
     [](const fs::path& p, const fs::path&) {
       return Store::create_with_catalog(p, false, none(), CatalogMode::Memory);
     }},
    {"create over a store", At::Store,
     [](const fs::path& p, const fs::path&) { return Store::create_replacing(p, none(), CatalogMode::Attached); }},
    {"create over a store, catalog in memory", At::Store,
     [](const fs::path& p, const fs::path&) { return Store::create_replacing(p, none(), CatalogMode::Memory); }},
    {"open_copy, catalog in memory", At::Nothing,
     [](const fs::path& p, const fs::path& scratch) -> Result<Store> {
       const fs::path src = scratch / "src.h5";
       if (!fs::exists(src)) VELLUMAR_RETURN_IF_ERROR(created(src, CatalogMode::Attached, false));
       return Store::open_copy(src, p, CatalogMode::Memory);
     }},
    {"persist_to another path", At::Nothing,
     [](const fs::path& p, const fs::path&) -> Result<Store> {
       VELLUMAR_ASSIGN_OR_RETURN(Store s, in_memory());
       VELLUMAR_RETURN_IF_ERROR(s.persist_to(p));
       return Store::open_with_catalog(p, false, CatalogMode::Memory);
     }},    {"open_without_catalog", At::ArrayFileAlone,
     [](const fs::path& p, const fs::path&) { return Store::open_without_catalog(p, CatalogMode::Attached); }},
    {"open_without_catalog, catalog in memory", At::ArrayFileAlone,
     [](const fs::path& p, const fs::path&) { return Store::open_without_catalog(p, CatalogMode::Memory); }},
};

// Every save onto the store's own path, through the handle its maker left and through handles
// opened afterwards with the catalogue in memory and attached.
Status saved_every_way(Store left, const fs::path& p) {
  VELLUMAR_RETURN_IF_ERROR(put_series(left, "b", 2));
  VELLUMAR_RETURN_IF_ERROR(left.persist_catalog());
  VELLUMAR_RETURN_IF_ERROR(put_series(left, "c", 3));
  VELLUMAR_RETURN_IF_ERROR(left.persist_to(p));
  left.close();
  {
    VELLUMAR_ASSIGN_OR_RETURN(Store s, Store::open_with_catalog(p, false, CatalogMode::Memory));
    VELLUMAR_RETURN_IF_ERROR(put_series(s, "d", 4));
    VELLUMAR_RETURN_IF_ERROR(s.persist_catalog());
    VELLUMAR_RETURN_IF_ERROR(put_series(s, "e", 5));
    VELLUMAR_RETURN_IF_ERROR(s.persist_to(p));
  }
  VELLUMAR_ASSIGN_OR_RETURN(Store s, Store::open_with_catalog(p, false, CatalogMode::Attached));
  VELLUMAR_RETURN_IF_ERROR(put_series(s, "f", 6));
  auto compacted = s.compact();
  if (!compacted.ok()) return std::move(compacted).error();
  return {};
}

TEST(NameRoom, AStoreThatACallLeavesAtANameIsSavedThereByEverySaveOrTheCallIsRefusedWithNothingWritten) {
  const Folders dirs;
  const fs::path& folder = dirs.folder;
  const fs::path& scratch = dirs.scratch;
  const size_t longest = longest_name_in(folder) - kLaterSaveAdded;
  for (const Maker& maker : kMakers) {
    for (size_t length = longest - 3; length <= longest + 2; ++length) {
      const fs::path p = named(folder, length);
      SCOPED_TRACE(std::string(maker.what) + " at " + std::to_string(length) + " bytes of name");
      put_at(maker.at_path, p, scratch);
      const std::set<std::string> before = listing(folder);
      Result<Store> left = maker.make(p, scratch);
      if (length > longest) {
        expect_refused(left.ok() ? Status() : Status(std::move(left).error()), p,
                       "may have at most " + std::to_string(longest) + " bytes there", before);
      } else if (left.ok()) {
        VELLUMAR_EXPECT_OK(saved_every_way(std::move(left).value(), p));
      } else {
        VELLUMAR_EXPECT_OK(left);
      }
      clear(p, scratch);
    }
  }
}

TEST(NameRoom, EachCallThatMakesACatalogTakesTheLongestPathSqliteOpensForItAndRefusesOneByteMore) {
  TempDir dir("name-room");
  const fs::path folder = folder_of_length(dir.path(), 400);
  const fs::path scratch = dir.path() / "s";
  fs::create_directories(scratch);
  for (const Call& call : kCalls) {
    if (call.sqlite_added == 0) {
      // No catalogue is made: the longest path whose own catalogue SQLite opens works (a store of
      // that length opens), and where the call needs no catalogue at all, a path longer than any
      // SQLite opens.
      const size_t longest = call.opens_store ? kSqliteLongestPath - 7 - 8 : kSqliteLongestPath + 100;
      expect_at(call, of_length(folder, longest), scratch, true, "");
      continue;
    }
    const size_t longest = kSqliteLongestPath - call.sqlite_added;
    expect_boundary(call, of_length(folder, longest), of_length(folder, longest + 1), scratch,
                    "may have at most " + std::to_string(longest) + " bytes for");
  }
}

TEST(NameRoom, EachCallWithoutACatalogFileTakesTheLongestPathTheSystemLeavesRoomForAndRefusesOneByteMore) {
  TempDir dir("name-room");
  const fs::path folder = folder_of_length(dir.path(), PATH_MAX - 200);
  const fs::path scratch = dir.path() / "s";
  fs::create_directories(scratch);
  for (const Call& call : kCalls) {
    // No catalogue that SQLite opens can have a path this long.
    if (call.sqlite_added != 0 || call.opens_store) continue;
    const size_t longest = PATH_MAX - 1 - call.name_added;
    expect_boundary(call, of_length(folder, longest), of_length(folder, longest + 1), scratch,
                    "at most " + std::to_string(longest) + " bytes: ");
  }
}

}  // namespace
}  // namespace vellumar::store
