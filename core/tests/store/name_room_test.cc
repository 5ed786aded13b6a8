// Each call measures a store's path by the names it makes beside the store's files, and by no
// other call's: at the longest name (NAME_MAX of the folder), the longest absolute path
// (PATH_MAX) and, for a call that makes a catalogue, the longest path SQLite opens, the call
// works, and one byte more is refused with InvalidParameter naming the path and the limit before
// anything is written. The table gives what each call adds, at most, to the HDF5 file's name,
// written out from the names it makes, so that a call that starts to make a longer name (or
// stops making one) shows here.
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

const Call kCalls[] = {
    // <name>.sqlite.create-<tag>-journal; SQLite opens <name>.sqlite.create-<tag>
    {"create", 7 + 24 + 8, 7 + 24 + 8, At::Nothing, false,
     [](const fs::path& p, const fs::path&) { return created(p, CatalogMode::Attached, false); }},
    // <name>.create-<tag>-journal
    {"create, catalog in memory", 24 + 8, 0, At::Nothing, false,
     [](const fs::path& p, const fs::path&) { return created(p, CatalogMode::Memory, false); }},
    // <name>.sqlite.create-<tag>-journal; <name>.sqlite.replaced-<tag> is shorter
    {"create over a store", 7 + 24 + 8, 7 + 24 + 8, At::Store, false,
     [](const fs::path& p, const fs::path&) { return created(p, CatalogMode::Attached, true); }},
    // <name>.sqlite.replaced-<tag>, the old catalogue moved aside
    {"create over a store, catalog in memory", 7 + 26, 0, At::Store, false,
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
    // <name>.sqlite.persist-<tag>-journal
    {"persist_to another path", 7 + 25 + 8, 7 + 25 + 8, At::Nothing, false,
     [](const fs::path& p, const fs::path&) -> Status {
       VELLUMAR_ASSIGN_OR_RETURN(Store s, in_memory());
       return s.persist_to(p);
     }},
    {"persist_to its own path, catalog in memory", 7 + 25 + 8, 7 + 25 + 8, At::Store, true,
     [](const fs::path& p, const fs::path&) -> Status {
       VELLUMAR_ASSIGN_OR_RETURN(Store s, Store::open_with_catalog(p, false, CatalogMode::Memory));
       VELLUMAR_RETURN_IF_ERROR(put_series(s, "b", 2));
       return s.persist_to(p);
     }},
    {"persist_catalog", 7 + 25 + 8, 7 + 25 + 8, At::Store, true,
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
    // <name>.sqlite.copy-<tag>-journal
    {"open_copy", 7 + 22 + 8, 7 + 22 + 8, At::Nothing, false,
     [](const fs::path& p, const fs::path& scratch) -> Status {
       const fs::path src = scratch / "src.h5";
       if (!fs::exists(src)) VELLUMAR_RETURN_IF_ERROR(created(src, CatalogMode::Attached, false));
       auto copy = Store::open_copy(src, p, CatalogMode::Attached);
       if (!copy.ok()) return std::move(copy).error();
       return {};
     }},
    // <name>.sqlite.create-<tag>-journal; the HDF5 file alone is at the path
    {"open_without_catalog", 7 + 24 + 8, 7 + 24 + 8, At::ArrayFileAlone, false,
     [](const fs::path& p, const fs::path&) -> Status {
       VELLUMAR_ASSIGN_OR_RETURN(Store s, Store::open_without_catalog(p, CatalogMode::Attached));
       return put_series(s, "b", 2);
     }},
};

// Runs `call` at `p` (with a store there first when the call works on one): expected to work, or
// to be refused for its length with a text holding `limit` and nothing written.
void expect_at(const Call& call, const fs::path& p, const fs::path& scratch, bool works, const std::string& limit) {
  SCOPED_TRACE(std::string(call.what) + " at " + std::to_string(p.filename().native().size()) + " bytes of name, " +
               std::to_string(p.native().size()) + " of path");
  if (call.at_path != At::Nothing) {
    // Made at a short name, then moved: the path is the call's to measure, not the create's.
    const fs::path made = scratch / "made.h5";
    VELLUMAR_ASSERT_OK(created(made, CatalogMode::Attached, false));
    fs::rename(made, p);
    if (call.at_path == At::Store) {
      fs::rename(catalog_path(made), catalog_path(p));
    } else {
      fs::remove(catalog_path(made));
    }
  }
  const std::set<std::string> before = listing(p.parent_path());
  const Status st = call.run(p, scratch);
  if (works) {
    VELLUMAR_EXPECT_OK(st);
  } else {
    VELLUMAR_EXPECT_ERROR_KIND(ErrorKind::InvalidParameter, st);
    if (!st.ok()) {
      EXPECT_NE(st.error().message().find(p.string()), std::string::npos) << st.error().message();
      EXPECT_NE(st.error().message().find(limit), std::string::npos) << st.error().message();
    }
    EXPECT_EQ(listing(p.parent_path()), before);
  }
  for (const auto& e : fs::directory_iterator(p.parent_path())) fs::remove_all(e.path());
  for (const auto& e : fs::directory_iterator(scratch)) {
    if (e.path().filename() != "src.h5" && e.path().filename() != "src.h5.sqlite") fs::remove_all(e.path());
  }
}

// The call works at `longest` and is refused at `one_more` with `limit` in the text.
void expect_boundary(const Call& call, const fs::path& longest, const fs::path& one_more, const fs::path& scratch,
                     const std::string& limit) {
  expect_at(call, longest, scratch, true, "");
  expect_at(call, one_more, scratch, false, limit);
}

TEST(NameRoom, EachCallTakesTheLongestNameItsOwnNamesLeaveRoomForAndRefusesOneByteMore) {
  TempDir dir("name-room");
  const fs::path folder = dir.path() / "n";
  const fs::path scratch = dir.path() / "s";
  fs::create_directories(folder);
  fs::create_directories(scratch);
  const long name_max = ::pathconf(folder.c_str(), _PC_NAME_MAX);
  const size_t longest_name = name_max > 0 ? static_cast<size_t>(name_max) : NAME_MAX;
  for (const Call& call : kCalls) {
    const size_t longest = longest_name - call.name_added;
    expect_boundary(call, named(folder, longest), named(folder, longest + 1), scratch,
                    "may have at most " + std::to_string(longest) + " bytes there");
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
