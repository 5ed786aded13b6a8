// A store in a folder reached through a symbolic link (home folders, scratch spaces and the
// temporary folder are links on many systems): every call that makes or replaces its files
// follows the link as opens and reads follow it, reached through a link, a link to that link, or
// a relative path from beside the link; afterwards the store opens both ways with its series.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "maintenance_fixtures.h"
#include "store/files/side_files.h"

namespace vellumar::store {
namespace {

namespace fs = std::filesystem;
using namespace test;  // NOLINT
using test_support::ScopedCwd;

// real/ holds the files; work is a link to it, work2 a link to work.
struct LinkedFolders {
  TempDir dir{"linked-folder"};
  fs::path real = dir.path() / "real";
  LinkedFolders() {
    fs::create_directory(real);
    fs::create_directory_symlink(real, dir.path() / "work");
    fs::create_directory_symlink(dir.path() / "work", dir.path() / "work2");
  }
};

// A store at `p` (reached without a link) holding the series "a".
void store_with_a(const fs::path& p) {
  Store s = new_file_store(p);
  add_one(s, single("a"));
}

struct Call {
  const char* name;
  // Makes the store at `via` (a path through a link); `real` is the same place without one.
  std::function<Status(const fs::path& via, const fs::path& real)> make;
  // The series the store holds afterwards.
  std::vector<std::string> names;
};

Status closed(Result<Store> s) { return s.ok() ? Status() : Status(std::move(s).error()); }

const std::vector<Call>& calls() {
  static const std::vector<Call> all = {
      {"create",
       [](const fs::path& via, const fs::path&) { return closed(Store::create_with_catalog(via, false, no_compression(), CatalogMode::Attached)); },
       {}},
      {"create with the catalog in memory",
       [](const fs::path& via, const fs::path&) -> Status {
         VELLUMAR_ASSIGN_OR_RETURN(Store s, Store::create_with_catalog(via, false, no_compression(), CatalogMode::Memory));
         return s.persist_catalog();
       },
       {}},
      {"create over a store",
       [](const fs::path& via, const fs::path& real) {
         store_with_a(real);
         return closed(Store::create_replacing(via, no_compression(), CatalogMode::Attached));
       },
       {}},
      {"open_copy onto it",
       [](const fs::path& via, const fs::path& real) {
         const fs::path src = real.string() + ".src";
         store_with_a(src);
         return closed(Store::open_copy(src, via, CatalogMode::Attached));
       },
       {"a"}},
      {"open_without_catalog",
       [](const fs::path& via, const fs::path& real) -> Status {
         {
           const fs::path src = real.string() + ".src";
           store_with_a(src);
           Store s = open_store(src);
           VELLUMAR_RETURN_IF_ERROR(s.persist_arrays_to(real));
         }
         return closed(Store::open_without_catalog(via, CatalogMode::Attached));
       },
       {}},
      {"persist_to",
       [](const fs::path& via, const fs::path& real) -> Status {
         const fs::path src = real.string() + ".src";
         store_with_a(src);
         Store s = open_store(src);
         return s.persist_to(via);
       },
       {"a"}},
  };
  return all;
}

TEST(LinkedFolder, EveryCallThatMakesAStoreFollowsTheFoldersLinks) {
  for (const Call& call : calls()) {
    SCOPED_TRACE(call.name);
    LinkedFolders at;
    struct Way {
      const char* what;
      fs::path via;
    } ways[] = {{"through a link", at.dir.path() / "work" / "l.h5"},
                {"through a link to a link", at.dir.path() / "work2" / "ll.h5"},
                {"by a relative path through the link", "work/r.h5"},
                {"by a relative path through both links", "work2/rr.h5"}};
    const ScopedCwd cwd(at.dir.path());
    for (const Way& way : ways) {
      SCOPED_TRACE(way.what);
      const fs::path real = at.real / way.via.filename();
      VELLUMAR_ASSERT_OK(call.make(way.via, real));
      // The files are in the real folder, the links are still links, and nothing else is left.
      EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(real)));
      EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(catalog_path(real))));
      EXPECT_TRUE(fs::is_symlink(at.dir.path() / "work"));
      EXPECT_EQ(files_containing(at.real, way.via.filename().string() + ".sqlite."), std::vector<std::string>{});
      for (const bool read_only : {true, false}) {
        Store s = open_store(way.via, CatalogMode::Attached, read_only);
        auto names = s.list_names(ListFilter{});
        VELLUMAR_ASSERT_OK(names);
        EXPECT_EQ(*names, call.names);
      }
    }
  }
}

}  // namespace
}  // namespace vellumar::store
