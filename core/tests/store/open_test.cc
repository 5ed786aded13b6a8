// Creating, replacing, opening and copying file stores, checked from inside and, where the
// files carry the fact, from outside with the sqlite3 and h5dump tools.
#include <gtest/gtest.h>
#include <hdf5.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "storage/hdf5/driver/journal_driver.h"
#include "storage/hdf5/h5_io.h"
#include "storage/hdf5/hdf5_backend.h"
#include "store/saves/copy.h"
#include "store/saves/create.h"
#include "store/engine.h"
#include "store/files/file_ops.h"
#include "store/files/generation.h"
#include "store/open.h"
#include "store/files/paths.h"
#include "store_files.h"
#include "support/array_file.h"
#include "support/child.h"
#include "support/temp_dir.h"

namespace vellumar::store {
namespace {

namespace fs = std::filesystem;
using files_test::file_bytes;
using files_test::none;
using files_test::put_series;
using files_test::read_all;
using test_support::TempDir;

std::string run(const std::string& command) {
  std::string out;
  FILE* p = ::popen(command.c_str(), "r");
  if (p == nullptr) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  ::pclose(p);
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  return out;
}

// The catalogue's stamp as the sqlite3 tool reads it.
std::string sqlite_stamp(const fs::path& cat) {
  return run("sqlite3 -readonly '" + cat.string() + "' 'SELECT generation FROM catalog_identity'");
}
// The array file's stamp as h5dump reads it.
std::string h5_stamp(const fs::path& file) {
  const std::string out = run("h5dump -a /catalog_generation '" + file.string() + "'");
  std::smatch m;
  static const std::regex stamp("\"([0-9a-f]{32})\"");
  return std::regex_search(out, m, stamp) ? m[1].str() : "";
}

std::set<std::string> dir_listing(const fs::path& dir) {
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.insert(e.path().filename().string());
  return names;
}

Store create(const fs::path& p, CatalogMode mode = CatalogMode::Attached) {
  auto s = Store::create_with_catalog(p, false, none(), mode);
  VELLUMAR_EXPECT_OK(s);
  return std::move(s).value();
}

// An array file made directly by the backend: a store's array file without a stamp.
void make_unstamped_array(const fs::path& p) {
  auto b = storage::hdf5::Hdf5Backend::create(p, storage::Compression::None, 0);
  VELLUMAR_ASSERT_OK(b);
}

// A FileOps that fails (without touching disk) at its n-th step and records every path.
class FailAtStep : public FileOpsWrapper {
 public:
  explicit FailAtStep(int n) : FileOpsWrapper(system_file_ops()), n_(n) {}
  int steps = 0;
  std::vector<fs::path> paths;

  Status create_exclusive(const fs::path& p) override { return step(p) ? FileOpsWrapper::create_exclusive(p) : fail(); }
  Status write(const fs::path& f, const std::function<Status()>& body) override {
    return step(f) ? FileOpsWrapper::write(f, body) : fail();
  }
  Status copy_file(const fs::path& a, const fs::path& b) override { return step(b) ? FileOpsWrapper::copy_file(a, b) : fail(); }
  Status sync_file(const fs::path& p) override { return step(p) ? FileOpsWrapper::sync_file(p) : fail(); }
  Status sync_dir(const fs::path& p) override { return step(p) ? FileOpsWrapper::sync_dir(p) : fail(); }
  Status rename(const fs::path& a, const fs::path& b, bool r) override {
    return step(b) ? FileOpsWrapper::rename(a, b, r) : fail();
  }
  Status remove(const fs::path& p) override { return step(p) ? FileOpsWrapper::remove(p) : fail(); }
  Status link(const fs::path& a, const fs::path& b) override { return step(b) ? FileOpsWrapper::link(a, b) : fail(); }

 private:
  bool step(const fs::path& p) {
    paths.push_back(p);
    return steps++ != n_;
  }
  static Status fail() { return TimeSeriesError::io_message("injected failure"); }
  int n_;
};

// -- Stamps, tags, pair check -----------------------------------------------------------------

TEST(Generation, StampsAndTagsAreFreshHex) {
  static const std::regex stamp("[0-9a-f]{32}"), tag("[0-9a-f]{16}");
  const std::string a = mint_generation(), b = mint_generation();
  EXPECT_TRUE(std::regex_match(a, stamp)) << a;
  EXPECT_NE(a, b);
  const std::string t1 = temp_tag(), t2 = temp_tag();
  EXPECT_TRUE(std::regex_match(t1, tag)) << t1;
  EXPECT_NE(t1, t2);
}

TEST(Generation, PairCheck) {
  struct Case {
    std::optional<std::string> h5, cat;
    bool ok;
    std::string h5_shown, cat_shown;
  };
  const std::string x(32, 'a'), y(32, 'b');
  for (const Case& c : std::vector<Case>{{std::nullopt, std::nullopt, true, "", ""},
                                         {x, std::nullopt, false, x, "none"},
                                         {std::nullopt, y, false, "none", y},
                                         {x, x, true, "", ""},
                                         {x, y, false, x, y}}) {
    Status st = check_generation_pair(c.h5, c.cat);
    ASSERT_EQ(st.ok(), c.ok);
    if (!c.ok) {
      VELLUMAR_EXPECT_ERROR_KIND(ErrorKind::MismatchedArtifact, st);
      EXPECT_EQ(st.error().found_text(), c.h5_shown);
      EXPECT_EQ(st.error().expected_text(), c.cat_shown);
    }
  }
}

// -- File routines ------------------------------------------------------------------------------

TEST(FileRoutines, RemoveIfExistsAndSameFile) {
  TempDir dir("e1-files");
  VELLUMAR_ASSERT_OK(remove_if_exists(dir.file("missing")));
  fs::create_directory(dir.file("sub"));
  Status st = remove_if_exists(dir.file("sub"));
  ASSERT_FALSE(st.ok());
  VELLUMAR_EXPECT_ERROR_KIND(ErrorKind::Io, st);

  // Two spellings of a file that does not exist compare by components.
  EXPECT_TRUE(same_file("nowhere-x//b.h5", "nowhere-x/b.h5"));
  EXPECT_FALSE(same_file("nowhere-x/../nowhere-x/b.h5", "nowhere-x/b.h5"));
  // A hard link is the same file.
  std::ofstream(dir.file("a.h5")) << "x";
  fs::create_hard_link(dir.file("a.h5"), dir.file("b.h5"));
  EXPECT_TRUE(same_file(dir.file("a.h5"), dir.file("b.h5")));
  EXPECT_FALSE(same_file(dir.file("a.h5"), dir.file("sub")));
}

TEST(FileRoutines, ExclusiveCreationNeverFollowsALink) {
  TempDir dir("e1-link");
  std::ofstream(dir.file("victim")) << "keep";
  fs::create_symlink(dir.file("victim"), dir.file("planted"));
  FileOps& ops = system_file_ops();
  Status st = ops.create_exclusive(dir.file("planted"));
  ASSERT_FALSE(st.ok());
  EXPECT_TRUE(is_already_exists(st.error()));
  st = ops.copy_file(dir.file("victim"), dir.file("planted"));
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(file_bytes(dir.file("victim")), "keep");
  // A rename that must not replace refuses an existing name and leaves both files.
  std::ofstream(dir.file("new")) << "new";
  st = ops.rename(dir.file("new"), dir.file("victim"), false);
  ASSERT_FALSE(st.ok());
  EXPECT_TRUE(is_already_exists(st.error()));
  EXPECT_EQ(file_bytes(dir.file("victim")), "keep");
}

// -- Registry -----------------------------------------------------------------------------------

TEST(Registry, EverySpellingOfAnOpenStoreIsInUse) {
  TempDir dir("e1-registry");
  fs::create_directory(dir.file("data"));
  test_support::ScopedCwd cwd(dir.path());
  Store first = create("data/s.h5");
  fs::create_symlink(dir.file("data/s.h5"), dir.file("link.h5"));
  fs::create_hard_link(dir.file("data/s.h5"), dir.file("hard.h5"));
  for (const std::string& spelling :
       {std::string("./data/s.h5"), dir.file("data/s.h5").string(), std::string("link.h5"),
        std::string("data//./s.h5"), std::string("hard.h5")}) {
    SCOPED_TRACE(spelling);
    auto second = Store::open_with_catalog(spelling, false, CatalogMode::Attached);
    ASSERT_FALSE(second.ok());
    VELLUMAR_EXPECT_ERROR_KIND(ErrorKind::StoreInUse, second);
    EXPECT_EQ(second.error().path(), spelling);
  }
  // A replace of an open store is refused and leaves it alone.
  auto replaced = Store::create_replacing("./data/s.h5", none(), CatalogMode::Attached);
  ASSERT_FALSE(replaced.ok());
  VELLUMAR_EXPECT_ERROR_KIND(ErrorKind::StoreInUse, replaced);
  {
    Store dropped = std::move(first);
  }
  auto again = Store::open_with_catalog("./data/s.h5", false, CatalogMode::Attached);
  VELLUMAR_EXPECT_OK(again);
}

TEST(Registry, NewFileSpellingsShareOneEntry) {
  TempDir dir("e1-registry-new");
  test_support::ScopedCwd cwd(dir.path());
  auto a = OpenGuard::acquire("new.h5");
  VELLUMAR_ASSERT_OK(a);
  auto b = OpenGuard::acquire("./new.h5");
  ASSERT_FALSE(b.ok());
  EXPECT_EQ(b.error().message().find("./new.h5") != std::string::npos, true);
}

// A rewrite renamed onto an open store's file moves its registry entry to the new file: the old
// file (kept alive here by a second name, as a file system may hand its inode to a new file)
// no longer counts as open, and the new one does under any name.
TEST(Registry, FollowsTheFileThroughEveryRewrite) {
  struct Case {
    const char* what;
    CatalogMode mode;
    std::function<Status(Store&, const fs::path&)> rewrite;  // leaves a handle on the new file in `store`
  };
  const Case cases[] = {
      {"compact", CatalogMode::Attached, [](Store& s, const fs::path&) -> Status {
         VELLUMAR_ASSIGN_OR_RETURN(auto stats, s.compact());
         (void)stats;
         return {};
       }},
      {"persist_to its own path", CatalogMode::Memory, [](Store& s, const fs::path& p) { return s.persist_to(p); }},
      {"create replacing", CatalogMode::Attached,
       [](Store& s, const fs::path& p) -> Status {
         { Store dropped = std::move(s); }
         VELLUMAR_ASSIGN_OR_RETURN(s, Store::create_replacing(p, none(), CatalogMode::Attached));
         return {};
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir("e1-registry-swap");
    const fs::path p = dir.file("s.h5");
    Store store = create(p, c.mode);
    fs::create_hard_link(p, dir.file("old.h5"));
    VELLUMAR_ASSERT_OK(c.rewrite(store, p));
    ASSERT_NE(file_identity(p), file_identity(dir.file("old.h5")));
    VELLUMAR_EXPECT_OK(OpenGuard::acquire(dir.file("old.h5")));
    fs::create_hard_link(p, dir.file("new.h5"));
    auto again = OpenGuard::acquire(dir.file("new.h5"));
    ASSERT_FALSE(again.ok());
    VELLUMAR_EXPECT_ERROR_KIND(ErrorKind::StoreInUse, again);
  }
}

// A forked child inherits its parent's registry, but the stores in it are the parent's: the
// child's own claim on the same path is no wrong "already open in this process" (the parent's
// file lock is what keeps the child off the files).
TEST(Registry, AForkedChildLooksPastItsParentsEntries) {
  TempDir dir("e1-registry-fork");
  auto parent = OpenGuard::acquire(dir.file("s.h5"));
  VELLUMAR_ASSERT_OK(parent);
  EXPECT_EQ(test_support::in_child([&] {
              auto a = OpenGuard::acquire(dir.file("s.h5"));
              if (!a.ok()) return 1;
              auto b = OpenGuard::acquire(dir.file("s.h5"));  // the child's own entry counts
              return b.ok() ? 2 : 0;
            }),
            "exit 0");
  EXPECT_FALSE(OpenGuard::acquire(dir.file("s.h5")).ok());
}

// A forked child that opens a store its parent holds for writing is refused by the parent's
// lock, as any other process is, and told which process holds it; the store goes on.
TEST(Registry, AForkedChildIsRefusedTheStoreItsParentHolds) {
  TempDir dir("e1-registry-fork-open");
  const fs::path p = dir.file("s.h5");
  Store s = create(p);
  VELLUMAR_ASSERT_OK(put_series(s, "a", 1));
  const std::string held =
      p.string() + " is held open by process " + std::to_string(::getpid()) + ", from which this process was forked";
  for (const bool read_only : {false, true}) {
    SCOPED_TRACE(read_only);
    EXPECT_EQ(test_support::in_child([&] {
                auto c = Store::open_with_catalog(p, read_only, CatalogMode::Attached);
                if (c.ok()) return 1;
                if (!c.error().is(ErrorKind::InvalidParameter)) return 2;
                return c.error().text().rfind(held, 0) == 0 ? 0 : 3;
              }),
              "exit 0");
  }
  VELLUMAR_ASSERT_OK(put_series(s, "b", 2));
  EXPECT_EQ(read_all(s), (std::map<std::string, double>{{"a", 1}, {"b", 2}}));
}

// -- Creating -----------------------------------------------------------------------------------

TEST(Create, StampsBothHalvesAlikeAndReopens) {
  TempDir dir("e1-create");
  const fs::path p = dir.file("grid.h5");
  {
    Store s = create(p);
    VELLUMAR_ASSERT_OK(put_series(s, "a", 1));
  }
  const std::string stamp = sqlite_stamp(dir.file("grid.h5.sqlite"));
  EXPECT_EQ(stamp.size(), 32u);
  EXPECT_EQ(h5_stamp(p), stamp);
  auto s = Store::open_with_catalog(p, false, CatalogMode::Attached);
  VELLUMAR_ASSERT_OK(s);
  EXPECT_EQ(read_all(*s), (std::map<std::string, double>{{"a", 1}}));
  // Only the pair is left: no temporary file of the create.
  EXPECT_EQ(dir_listing(dir.path()), (std::set<std::string>{"grid.h5", "grid.h5.sqlite", "grid.h5.sqlite-wal",
                                                             "grid.h5.sqlite-shm"}));
}

TEST(Create, RefusesExistingHalvesByName) {
  TempDir dir("e1-exists");
  const fs::path p = dir.file("s.h5");
  std::ofstream(p) << "x";
  auto s = Store::create_with_catalog(p, false, none(), CatalogMode::Attached);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error(), TimeSeriesError::store_exists_array_file_alone(p.string(), dir.file("s.h5.sqlite").string()));
  EXPECT_EQ(file_bytes(p), "x");

  const fs::path q = dir.file("t.h5");
  std::ofstream(dir.file("t.h5.sqlite")) << "y";
  s = Store::create_with_catalog(q, false, none(), CatalogMode::Attached);
  ASSERT_FALSE(s.ok());
  // A catalogue alone, as a save cut short can leave it: the refusal says what to do, since an
  // open cannot use it either.
  EXPECT_EQ(s.error(), TimeSeriesError::store_exists_catalog_alone(dir.file("t.h5.sqlite").string(), q.string()));
  EXPECT_NE(s.error().message().find("Put the HDF5 file back beside it and open the store, or create the store "
                                     "with the explicit replacing form (overwrite=True)"),
            std::string::npos);
  EXPECT_FALSE(fs::exists(q));
  auto opened = Store::open_with_catalog(q, false, CatalogMode::Attached);
  ASSERT_FALSE(opened.ok());
  EXPECT_TRUE(opened.error().is(ErrorKind::Io)) << opened.error().debug();
  EXPECT_NE(opened.error().message().find("is there without it"), std::string::npos) << opened.error().debug();
  EXPECT_NE(opened.error().message().find("create a store here with overwrite=True"), std::string::npos);
}

// A path whose folder is missing, no folder or cannot be written, or that is itself a directory,
// is an I/O error about the path the caller gave: never an error about a temporary, nor "a store
// already exists".
TEST(Create, APathThatCannotHoldAStoreIsAnIoErrorAboutThatPath) {
  auto status_of = [](Result<Engine> r) -> Status {
    if (!r.ok()) return std::move(r).error();
    return {};
  };
  auto memory_store = [] {
    auto s = Store::create_with_catalog(std::nullopt, true, none(), CatalogMode::Memory);
    VELLUMAR_EXPECT_OK(s);
    return std::move(s).value();
  };
  struct Case {
    const char* what;
    const char* target;  // below the test's folder; "d" is a directory, "f" a regular file
    const char* cause;
    std::function<Status(const fs::path&, const fs::path& src)> op;
  };
  auto creating = [&](bool replace) {
    return [=](const fs::path& p, const fs::path&) {
      return status_of(create_file_store(system_file_ops(), p, none(), CatalogMode::Attached, replace));
    };
  };
  auto copy = [&](const fs::path& p, const fs::path& src) {
    return status_of(open_copy_with(system_file_ops(), src, p, CatalogMode::Attached));
  };
  auto persist = [&](const fs::path& p, const fs::path&) { return memory_store().persist_to(p); };
  auto arrays = [&](const fs::path& p, const fs::path&) { return memory_store().persist_arrays_to(p); };
  const Case cases[] = {
      {"create below a missing folder", "missing/x.h5", "No such file or directory", creating(false)},
      {"create below a file", "f/x.h5", "Not a directory", creating(false)},
      {"create at a directory", "d", "is a directory", creating(false)},
      {"create where the catalog is a directory", "c.h5", "is a directory", creating(false)},
      {"replace below a missing folder", "missing/x.h5", "No such file or directory", creating(true)},
      {"replace a directory", "d", "is a directory", creating(true)},
      {"copy below a missing folder", "missing/x.h5", "No such file or directory", copy},
      {"copy onto a directory", "d", "is a directory", copy},
      {"persist_to below a missing folder", "missing/x.h5", "No such file or directory", persist},
      {"persist_to a directory", "d", "is a directory", persist},
      {"persist_arrays_to below a missing folder", "missing/x.h5", "No such file or directory", arrays},
      {"persist_arrays_to a directory", "d", "is a directory", arrays},
      {"create in a folder that cannot be written", "frozen/x.h5", "Operation not permitted", creating(false)},
      {"copy into a folder that cannot be written", "frozen/x.h5", "Operation not permitted", copy},
      {"persist_to a folder that cannot be written", "frozen/x.h5", "Operation not permitted", persist},
      {"persist_arrays_to a folder that cannot be written", "frozen/x.h5", "Operation not permitted", arrays},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir("e1-create-where");
    fs::create_directory(dir.file("d"));
    fs::create_directory(dir.file("c.h5.sqlite"));
    std::ofstream(dir.file("f")) << "a file";
    const fs::path src = dir.file("src.h5");
    { Store s = create(src); }
    fs::create_directory(dir.file("frozen"));
    const fs::path target = dir.file(c.target);
    const bool freeze = target.parent_path() == dir.file("frozen");
    std::optional<files_test::Immutable> frozen;
    if (freeze && !frozen.emplace(dir.file("frozen")).set()) continue;  // no unwritable folder here
    const std::set<std::string> before = dir_listing(dir.path());
    const Status st = c.op(target, src);
    ASSERT_FALSE(st.ok());
    VELLUMAR_EXPECT_ERROR_KIND(ErrorKind::Io, st);
    const std::string message = st.error().message();
    EXPECT_NE(message.find(target.string()), std::string::npos) << message;
    EXPECT_NE(message.find(c.cause), std::string::npos) << message;
    for (const char* temporary : {".create-", ".persist-", ".copy-"}) {
      EXPECT_EQ(message.find(temporary), std::string::npos) << message;
    }
    EXPECT_EQ(dir_listing(dir.path()), before);
  }
}

TEST(Create, ArgumentChecks) {
  TempDir dir("e1-args");
  struct Case {
    std::optional<fs::path> path;
    bool in_memory;
    storage::Compression compression;
    CatalogMode mode;
    std::string error;  // empty: succeeds
  };
  const std::vector<Case> cases = {
      {dir.file("a.h5"), false, storage::Compression{storage::Compression::None, 12}, CatalogMode::Attached, ""},
      {dir.file("b.h5"), false, storage::Compression::deflate(10, true), CatalogMode::Attached,
       "invalid parameter: deflate compression level must be 0-9, got 10"},
      {std::nullopt, true, storage::Compression::deflate(10, false), CatalogMode::Memory,
       "invalid parameter: deflate compression level must be 0-9, got 10"},
      {std::nullopt, false, none(), CatalogMode::Attached, "invalid parameter: path is required when in_memory=false"},
      {std::nullopt, true, none(), CatalogMode::Attached,
       "invalid parameter: an in-memory store has no file for CatalogMode::Attached to sit beside"},
  };
  for (const Case& c : cases) {
    auto s = Store::create_with_catalog(c.path, c.in_memory, c.compression, c.mode);
    if (c.error.empty()) {
      VELLUMAR_EXPECT_OK(s);
    } else {
      ASSERT_FALSE(s.ok());
      EXPECT_EQ(s.error().message(), c.error);
    }
  }
  // The refused file create left nothing behind.
  EXPECT_FALSE(fs::exists(dir.file("b.h5")));
}

TEST(Create, MemoryCatalogStampsOnlyTheArrayFile) {
  TempDir dir("e1-memcat");
  const fs::path p = dir.file("m.h5");
  {
    Store s = create(p, CatalogMode::Memory);
    VELLUMAR_ASSERT_OK(put_series(s, "a", 1));
  }
  EXPECT_FALSE(fs::exists(dir.file("m.h5.sqlite")));
  EXPECT_EQ(h5_stamp(p).size(), 32u);
}

// Mend: a failed create leaves no file behind, so a later create is not refused.
TEST(Create, FailureAtAnyStepLeavesNoFile) {
  TempDir dir("e1-create-fail");
  const fs::path p = dir.file("s.h5");
  FailAtStep counter(-1);
  { VELLUMAR_ASSERT_OK(create_file_store(counter, p, none(), CatalogMode::Attached, false)); }
  fs::remove(p);
  fs::remove(dir.file("s.h5.sqlite"));
  ASSERT_GT(counter.steps, 5);
  for (int k = 0; k < counter.steps; ++k) {
    SCOPED_TRACE(k);
    FailAtStep ops(k);
    auto s = create_file_store(ops, p, none(), CatalogMode::Attached, false);
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().message(), "io error: injected failure");
    EXPECT_TRUE(dir_listing(dir.path()).empty()) << *dir_listing(dir.path()).begin();
  }
}

// Mend: temporary names carry a fresh random tag.
TEST(Create, TemporaryNamesAreRandom) {
  TempDir dir("e1-tags");
  std::set<std::string> temps;
  for (const char* name : {"a.h5", "b.h5"}) {
    FailAtStep ops(-1);
    VELLUMAR_ASSERT_OK(create_file_store(ops, dir.file(name), none(), CatalogMode::Attached, false));
    for (const fs::path& p : ops.paths) {
      const std::string n = p.filename().string();
      if (n.find(".create-") != std::string::npos) temps.insert(n.substr(n.size() - 16));
    }
  }
  ASSERT_EQ(temps.size(), 2u);  // one tag per create, shared by its two temporaries
  for (const std::string& t : temps) EXPECT_TRUE(std::regex_match(t, std::regex("[0-9a-f]{16}"))) << t;
}

// -- Replacing (mend: validate first, keep the old store until the new one is complete) -------

// Leaves a store whose last committed series sit only in the catalogue's write-ahead log, as a
// process that died without closing the store leaves it.
void make_store_with_unmerged_log(const fs::path& p) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    auto s = Store::create_with_catalog(p, false, none(), CatalogMode::Attached);
    if (!s.ok()) ::_exit(1);
    if (!put_series(*s, "old1", 10).ok() || !put_series(*s, "old2", 20).ok()) ::_exit(2);
    ::_exit(0);  // no close: SQLite never moves the log into the file
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  ASSERT_GT(fs::file_size(append_to_file_name(p, ".sqlite-wal")), 0u);
}

const std::map<std::string, double> kOld = {{"old1", 10}, {"old2", 20}};

std::map<std::string, double> reopen_series(const fs::path& p) {
  auto s = Store::open_with_catalog(p, true, CatalogMode::Attached);
  VELLUMAR_EXPECT_OK(s);
  return s.ok() ? read_all(*s) : std::map<std::string, double>{};
}

TEST(Replace, BadArgumentLeavesOldStoreWithItsLog) {
  TempDir dir("e1-replace-bad");
  const fs::path p = dir.file("s.h5");
  make_store_with_unmerged_log(p);
  const std::string array_before = file_bytes(p);
  auto s = Store::create_replacing(p, storage::Compression::deflate(12, true), CatalogMode::Attached);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().message(), "invalid parameter: deflate compression level must be 0-9, got 12");
  EXPECT_EQ(file_bytes(p), array_before);
  EXPECT_EQ(reopen_series(p), kOld);
}

// Every failure before the new catalogue took its place, also one after the new array file took
// its name, puts the old store back. A failure after that (the folder's sync that makes the new
// catalogue durable) leaves the new store whole, and its error says so. Only the removal of the
// old array file's second name, once the new pair is in place, and the folder's sync after it may
// fail unseen.
TEST(Replace, FailureAtAnyStepLeavesOldStore) {
  TempDir dir("e1-replace-fail");
  for (CatalogMode mode : {CatalogMode::Attached, CatalogMode::Memory}) {
    FailAtStep counter(-1);
    {
      const fs::path p = dir.file("count.h5");
      make_store_with_unmerged_log(p);
      VELLUMAR_ASSERT_OK(create_file_store(counter, p, none(), mode, true));
    }
    int left_new = 0;
    for (int k = 0; k < counter.steps; ++k) {
      SCOPED_TRACE(std::to_string(k) + (mode == CatalogMode::Memory ? " memory" : " attached"));
      fs::remove_all(dir.path());
      fs::create_directory(dir.path());
      const fs::path p = dir.file("s.h5");
      make_store_with_unmerged_log(p);
      FailAtStep ops(k);
      auto s = create_file_store(ops, p, none(), mode, true);
      const bool late = k >= counter.steps - 2;  // removing the old array file's second name, syncing
      if (s.ok()) {
        EXPECT_TRUE(late);
      } else {
        const bool replaced = s.error().message().find(" was replaced: ") != std::string::npos;
        s = Result<Engine>(TimeSeriesError::not_found());
        if (!replaced) {
          EXPECT_EQ(reopen_series(p), kOld);
        } else if (mode == CatalogMode::Attached) {
          ++left_new;
          EXPECT_TRUE(reopen_series(p).empty());
        } else {
          ++left_new;
          EXPECT_FALSE(fs::exists(dir.file("s.h5.sqlite")));
        }
      }
      s = Result<Engine>(TimeSeriesError::not_found());
      for (const std::string& n : dir_listing(dir.path())) {
        EXPECT_EQ(n.find("create-"), std::string::npos) << n;
        if (!late) {
          EXPECT_EQ(n.find("replaced-"), std::string::npos) << n;
        }
      }
    }
    // The one step between the new catalogue taking its place and the end: its folder's sync.
    EXPECT_EQ(left_new, 1) << (mode == CatalogMode::Memory ? "memory" : "attached");
  }
}

// The old array file went between the replace's look and its second name (another process's
// clean-up took it, as a saver's failed create onto a fresh path does): the replace goes on
// without the way back, as where the file system keeps no hard links.
TEST(Replace, AnOldArrayFileThatWentBeforeItsSecondNameIsNoRefusal) {
  class LinkFindsNothing : public FileOpsWrapper {
   public:
    using FileOpsWrapper::FileOpsWrapper;
    Status link(const fs::path&, const fs::path& to) override {
      return TimeSeriesError::io(std::error_code(ENOENT, std::system_category()), "cannot link " + to.string());
    }
  };
  TempDir dir("e1-replace-gone");
  const fs::path p = dir.file("s.h5");
  { Store s = create(p); }
  LinkFindsNothing ops(system_file_ops());
  auto s = create_file_store(ops, p, none(), CatalogMode::Attached, true);
  VELLUMAR_EXPECT_OK(s);
}

TEST(Replace, ReplacesBothHalvesAndTheSideFiles) {
  TempDir dir("e1-replace");
  const fs::path p = dir.file("s.h5");
  make_store_with_unmerged_log(p);
  const std::string old_stamp = h5_stamp(p);
  {
    auto s = Store::create_replacing(p, none(), CatalogMode::Attached);
    VELLUMAR_ASSERT_OK(s);
    EXPECT_TRUE(read_all(*s).empty());
  }
  EXPECT_FALSE(fs::exists(dir.file("s.h5.sqlite-wal")));
  EXPECT_FALSE(fs::exists(dir.file("s.h5.sqlite-shm")));
  EXPECT_NE(h5_stamp(p), old_stamp);
  EXPECT_EQ(h5_stamp(p), sqlite_stamp(dir.file("s.h5.sqlite")));
  EXPECT_TRUE(reopen_series(p).empty());
  // Replacing with a memory catalogue drops the old catalogue file.
  {
    auto s = Store::create_replacing(p, none(), CatalogMode::Memory);
    VELLUMAR_ASSERT_OK(s);
  }
  EXPECT_FALSE(fs::exists(dir.file("s.h5.sqlite")));
}

// -- Opening ------------------------------------------------------------------------------------

TEST(Open, BackendRefusals) {
  TempDir dir("e1-open-bad");
  const fs::path missing = dir.file("missing.h5");
  auto s = Store::open_with_catalog(missing, false, CatalogMode::Attached);
  ASSERT_FALSE(s.ok());
  VELLUMAR_EXPECT_ERROR_KIND(ErrorKind::Io, s);
  EXPECT_EQ(s.error().message().rfind("io error: cannot open store " + missing.string() + ": ", 0), 0u) << s.error().message();

  // A file HDF5 cannot open, when no lock is what failed: no advice to look for another process.
  const fs::path text = dir.file("text.h5");
  std::ofstream(text) << "not hdf5";
  const fs::path damaged = dir.file("damaged.h5");
  { Store made = create(damaged); }
  {
    // The superblock's signature, after the user block that holds the commit mark.
    const size_t at = file_bytes(damaged).find("\x89HDF\r\n\x1a\n");
    ASSERT_EQ(at, 512u);
    std::fstream f(damaged, std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(static_cast<std::streamoff>(at));
    f.write("\0\0\0\0\0\0\0\0", 8);
  }
  for (const fs::path& bad : {text, damaged}) {
    SCOPED_TRACE(bad.string());
    s = Store::open_with_catalog(bad, false, CatalogMode::Attached);
    ASSERT_FALSE(s.ok());
    VELLUMAR_EXPECT_ERROR_KIND(ErrorKind::InvalidParameter, s);
    EXPECT_EQ(s.error().message().rfind("invalid parameter: " + bad.string() +
                                            " could not be opened as an HDF5 file, so whether it is an vellumar "
                                            "store is unknown. libhdf5 reported: ",
                                        0),
              0u)
        << s.error().message();
    EXPECT_EQ(s.error().message().find("another process"), std::string::npos) << s.error().message();
  }

  const fs::path plain = dir.file("plain.h5");
  const hid_t f = H5Fcreate(plain.c_str(), H5F_ACC_EXCL, H5P_DEFAULT, H5P_DEFAULT);
  ASSERT_GE(f, 0);
  H5Fclose(f);
  s = Store::open_with_catalog(plain, false, CatalogMode::Attached);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().message(),
            "invalid parameter: " + plain.string() +
                " is not an vellumar hdf5 store: it is an HDF5 file without the `storage_backend` root attribute "
                "every store carries");
  EXPECT_EQ(dir_listing(dir.path()).count("missing.h5.sqlite"), 0u);
}

// A reader in another process holds the array file's shared lock: a writable open, with either
// catalogue mode, names the path and the holder instead of reading like a damaged file.
TEST(Open, AStoreAnotherProcessReadsIsRefusedForWriting) {
  TempDir dir("e1-open-shared");
  const fs::path p = dir.file("s.h5");
  { Store s = create(p); }
  int opened[2];
  int release[2];
  ASSERT_EQ(::pipe(opened), 0);
  ASSERT_EQ(::pipe(release), 0);
  const pid_t pid = ::fork();
  if (pid == 0) {
    auto s = Store::open_with_catalog(p, true, CatalogMode::Attached);
    const char ok = s.ok() ? '1' : '0';
    if (::write(opened[1], &ok, 1) != 1) ::_exit(1);
    char c;
    (void)::read(release[0], &c, 1);
    ::_exit(0);
  }
  char ok = '0';
  ASSERT_EQ(::read(opened[0], &ok, 1), 1);
  ASSERT_EQ(ok, '1');
  for (CatalogMode mode : {CatalogMode::Attached, CatalogMode::Memory}) {
    auto s = Store::open_with_catalog(p, false, mode);
    ASSERT_FALSE(s.ok());
    VELLUMAR_EXPECT_ERROR_KIND(ErrorKind::InvalidParameter, s);
    const std::string m = s.error().message();
    EXPECT_EQ(m.rfind("invalid parameter: " + p.string() + " is open in another process (process " +
                          std::to_string(pid) +
                          "), which must close it first: HDF5 could not take the exclusive lock a writable store "
                          "needs. libhdf5 reported: ",
                      0),
              0u)
        << m;
    // HDF5's own text, without the wording of a damaged file.
    EXPECT_NE(m.find("libhdf5 reported: hdf5: "), std::string::npos) << m;
    EXPECT_NE(m.find("unable to lock file"), std::string::npos) << m;
    EXPECT_EQ(m.find("integrity"), std::string::npos) << m;
  }
  auto shared = Store::open_with_catalog(p, true, CatalogMode::Attached);
  VELLUMAR_EXPECT_OK(shared);
  ASSERT_EQ(::write(release[1], "x", 1), 1);
  int status = 0;
  ::waitpid(pid, &status, 0);
  for (int fd : {opened[0], opened[1], release[0], release[1]}) ::close(fd);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

// An open of an HDF5 file that has no catalogue, and no catalogue that a cut save kept beside it:
// a stamped file is half of a pair (MismatchedArtifact, its stamp against "none"), an unstamped
// one meets its missing catalogue (an SQLite error, SQLITE_CANTOPEN); either says what the file
// is, what most likely left it alone (never a save cut between its two files) and names the call
// that opens its arrays.
void expect_lone_array_file(const Result<Store>& s, const fs::path& p, bool stamped = true) {
  ASSERT_FALSE(s.ok());
  if (stamped) {
    EXPECT_TRUE(s.error().is(ErrorKind::MismatchedArtifact) && s.error().expected_text() == "none" &&
                s.error().found_text() != "none")
        << s.error().debug();
  } else {
    EXPECT_TRUE(s.error().is(ErrorKind::Sqlite) && s.error().code() == SQLITE_CANTOPEN) << s.error().debug();
  }
  const std::string m = s.error().message();
  EXPECT_NE(m.find("cannot open store " + p.string() + ": it is an HDF5 file without a catalog (" + p.string() +
                   ".sqlite is missing), and no catalog that an interrupted save kept is beside it"),
            std::string::npos)
      << m;
  EXPECT_NE(m.find("Store.open_without_catalog opens its arrays"), std::string::npos) << m;
  EXPECT_NE(m.find("Most likely its catalog was kept in memory (catalog=\"memory\") and never saved"),
            std::string::npos)
      << m;
  EXPECT_EQ(m.find("halves of two different saves"), std::string::npos) << m;
  EXPECT_EQ(m.find("interrupted between"), std::string::npos) << m;
}

// Mend: opening never creates a catalogue.
TEST(Open, NeverCreatesACatalog) {
  TempDir dir("e1-no-catalog");
  const fs::path stamped = dir.file("stamped.h5");
  { Store s = create(stamped, CatalogMode::Memory); }
  const std::string stamp = h5_stamp(stamped);
  for (bool read_only : {false, true}) {
    for (CatalogMode mode : {CatalogMode::Attached, CatalogMode::Memory}) {
      auto s = Store::open_with_catalog(stamped, read_only, mode);
      expect_lone_array_file(s, stamped);
      if (!s.ok()) {
        EXPECT_EQ(s.error().found_text(), stamp);
      }
    }
  }
  EXPECT_EQ(dir_listing(dir.path()), (std::set<std::string>{"stamped.h5"}));

  // Unstamped and without a catalogue: the read-only open's refusal, for every kind of open.
  const fs::path bare = dir.file("bare.h5");
  make_unstamped_array(bare);
  auto ro = Store::open_with_catalog(bare, true, CatalogMode::Attached);
  ASSERT_FALSE(ro.ok());
  auto rw = Store::open_with_catalog(bare, false, CatalogMode::Attached);
  ASSERT_FALSE(rw.ok());
  EXPECT_EQ(rw.error(), ro.error());
  expect_lone_array_file(rw, bare, false);
  EXPECT_FALSE(fs::exists(dir.file("bare.h5.sqlite")));

  // open_without_catalog remains the way to give the file a catalogue.
  {
    auto s = Store::open_without_catalog(stamped, CatalogMode::Attached);
    VELLUMAR_ASSERT_OK(s);
    EXPECT_TRUE(read_all(*s).empty());
  }
  EXPECT_EQ(sqlite_stamp(dir.file("stamped.h5.sqlite")), stamp);
  auto again = Store::open_with_catalog(stamped, false, CatalogMode::Attached);
  VELLUMAR_EXPECT_OK(again);
  auto refused = Store::open_without_catalog(dir.file("bare.h5"), CatalogMode::Attached);
  VELLUMAR_EXPECT_OK(refused);
}

// Mend: a stamped array file beside an unstamped catalogue is no pair.
TEST(Open, StampedArrayWithUnstampedCatalogIsMismatched) {
  TempDir dir("e1-unstamped-cat");
  const fs::path p = dir.file("s.h5");
  { Store s = create(p, CatalogMode::Memory); }
  { VELLUMAR_ASSERT_OK(metadata::MetadataStore::open_path(dir.file("s.h5.sqlite"), false)); }
  const std::string before = file_bytes(dir.file("s.h5.sqlite"));
  auto s = Store::open_with_catalog(p, false, CatalogMode::Attached);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error(), TimeSeriesError::mismatched_artifact(h5_stamp(p), "none"));
  EXPECT_EQ(file_bytes(dir.file("s.h5.sqlite")), before);
}

TEST(Open, PairFromAnotherSaveIsMismatchedAndUntouched) {
  TempDir dir("e1-mismatch");
  { Store a = create(dir.file("a.h5")); }
  { Store b = create(dir.file("b.h5")); }
  fs::copy_file(dir.file("b.h5"), dir.file("a.h5"), fs::copy_options::overwrite_existing);
  const std::string before = file_bytes(dir.file("a.h5.sqlite"));
  auto s = Store::open_with_catalog(dir.file("a.h5"), false, CatalogMode::Attached);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error(), TimeSeriesError::mismatched_artifact(h5_stamp(dir.file("b.h5")),
                                                            sqlite_stamp(dir.file("a.h5.sqlite"))));
  EXPECT_EQ(file_bytes(dir.file("a.h5.sqlite")), before);
}

// A writable open decides whether the array file is this store's (its format version, its
// stamp against the catalogue's) before anything can be written to it: each refusal leaves the
// file byte for byte as it was, even one that another HDF5 program wrote last (its superblock then
// no longer marks it open for writing, as every writable open of the library marks it). So do
// the copy that reads it and the reopen of a live handle.
TEST(Open, EveryRefusedWritableOpenLeavesTheArrayFileAsItWas) {
  struct Case {
    const char* what;
    std::optional<std::string> version;  // the format version written into a.h5 (none: removed)
    bool other_catalog;                  // a.h5 beside b.h5's catalogue instead
    ErrorKind refused;
  };
  const Case cases[] = {
      {"an older format", "0.18.0", false, ErrorKind::IncompatibleFormat},
      {"a newer format", "1.0.0", false, ErrorKind::IncompatibleFormat},
      {"no format version", std::nullopt, false, ErrorKind::IncompatibleFormat},
      {"the catalogue of another save", "0.19.0", true, ErrorKind::MismatchedArtifact},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir("refused-unchanged");
    const fs::path a = dir.file("a.h5"), a_cat = dir.file("a.h5.sqlite");
    {
      Store s = create(a);
      VELLUMAR_ASSERT_OK(put_series(s, "x", 1));
    }
    {
      test_support::EditedArrayFile raw(a.string());
      ASSERT_TRUE(raw.valid());
      if (c.version) {
        VELLUMAR_ASSERT_OK(storage::hdf5::replace_str_attr(raw.get(), "data_format_version", *c.version));
      } else {
        storage::hdf5::H5Lock lock;
        ASSERT_GE(H5Adelete(raw.get(), "data_format_version"), 0);
      }
    }
    if (c.other_catalog) {
      { Store b = create(dir.file("b.h5")); }
      fs::copy_file(dir.file("b.h5.sqlite"), a_cat, fs::copy_options::overwrite_existing);
    }
    ASSERT_TRUE(test_support::last_written_by_another_program(a.string()));
    const std::string before = file_bytes(a);
    Store live = create(dir.file("live.h5"));

    struct Call {
      const char* what;
      std::function<Status()> run;
      bool without_catalog;  // run with a.h5's catalogue moved aside
      bool format_only;      // a refusal of the format alone (no catalogue is compared)
    };
    auto refusal = [](Result<Store> s) -> Status {
      if (s.ok()) return TimeSeriesError::invalid_parameter("the call succeeded");
      return std::move(s).error();
    };
    const Call calls[] = {
        {"writable open", [&] { return refusal(Store::open_with_catalog(a, false, CatalogMode::Attached)); }, false,
         false},
        {"writable open, catalogue in memory",
         [&] { return refusal(Store::open_with_catalog(a, false, CatalogMode::Memory)); }, false, false},
        {"read-only open", [&] { return refusal(Store::open_with_catalog(a, true, CatalogMode::Attached)); }, false,
         false},
        {"open_copy of it",
         [&] { return refusal(Store::open_copy(a, dir.file("copy.h5"), CatalogMode::Attached)); }, false, false},
        {"open_without_catalog", [&] { return refusal(Store::open_without_catalog(a, CatalogMode::Attached)); },
         true, true},
        {"a live handle's reopen of it", [&] { return engine_of(live).reopen_backend(a, std::nullopt); }, false,
         true},
    };
    for (const Call& call : calls) {
      SCOPED_TRACE(call.what);
      if (c.other_catalog && call.format_only) continue;
      if (call.without_catalog) fs::rename(a_cat, dir.file("aside.sqlite"));
      const Status st = call.run();
      if (call.without_catalog) fs::rename(dir.file("aside.sqlite"), a_cat);
      ASSERT_FALSE(st.ok());
      EXPECT_TRUE(st.error().is(c.refused)) << st.error().debug();
      EXPECT_TRUE(file_bytes(a) == before);
      EXPECT_FALSE(fs::exists(storage::hdf5::journal_path(a)));
      EXPECT_FALSE(fs::exists(dir.file("copy.h5")));
    }
  }
}

TEST(Open, UnstampedPairOpens) {
  TempDir dir("e1-unstamped");
  const fs::path p = dir.file("s.h5");
  make_unstamped_array(p);
  { VELLUMAR_ASSERT_OK(metadata::MetadataStore::open_path(dir.file("s.h5.sqlite"), false)); }
  auto s = Store::open_with_catalog(p, false, CatalogMode::Attached);
  VELLUMAR_EXPECT_OK(s);
}

TEST(Open, MemoryCatalogLeavesTheFileUntouched) {
  TempDir dir("e1-open-mem");
  const fs::path p = dir.file("s.h5");
  {
    Store s = create(p);
    VELLUMAR_ASSERT_OK(put_series(s, "a", 1));
  }
  { auto s = Store::open_with_catalog(p, false, CatalogMode::Attached); }  // merges the log
  const std::string before = file_bytes(dir.file("s.h5.sqlite"));
  {
    auto s = Store::open_with_catalog(p, false, CatalogMode::Memory);
    VELLUMAR_ASSERT_OK(s);
    VELLUMAR_ASSERT_OK(put_series(*s, "b", 2));
    EXPECT_EQ(read_all(*s).size(), 2u);
  }
  EXPECT_EQ(file_bytes(dir.file("s.h5.sqlite")), before);
  EXPECT_EQ(reopen_series(p), (std::map<std::string, double>{{"a", 1}}));
}

TEST(Open, ReadOnlyRefusesWrites) {
  TempDir dir("e1-ro");
  const fs::path p = dir.file("s.h5");
  { Store s = create(p); }
  { auto s = Store::open_with_catalog(p, false, CatalogMode::Attached); }
  const std::string a = file_bytes(p), c = file_bytes(dir.file("s.h5.sqlite"));
  {
    auto s = Store::open_with_catalog(p, true, CatalogMode::Attached);
    VELLUMAR_ASSERT_OK(s);
    EXPECT_TRUE(s->read_only());
    VELLUMAR_EXPECT_ERROR_KIND(ErrorKind::ReadOnlyStore, s->begin_transaction());
  }
  EXPECT_EQ(file_bytes(p), a);
  EXPECT_EQ(file_bytes(dir.file("s.h5.sqlite")), c);
}

TEST(Open, ReopenBackendSwapsOnlyOnSuccess) {
  TempDir dir("e1-reopen");
  const fs::path p = dir.file("s.h5");
  Store s = create(p);
  VELLUMAR_ASSERT_OK(put_series(s, "a", 1));
  std::ofstream(dir.file("junk.h5")) << "junk";
  Status st = engine_of(s).reopen_backend(dir.file("junk.h5"), std::nullopt);
  ASSERT_FALSE(st.ok());
  VELLUMAR_EXPECT_ERROR_KIND(ErrorKind::InvalidParameter, st);
  EXPECT_EQ(read_all(s).size(), 1u);  // still the old backend
  VELLUMAR_ASSERT_OK(engine_of(s).reopen_backend(p, std::nullopt));
  EXPECT_EQ(read_all(s), (std::map<std::string, double>{{"a", 1}}));
}

TEST(OpenWithoutCatalog, RefusesAnExistingCatalog) {
  TempDir dir("e1-owc");
  const fs::path p = dir.file("s.h5");
  { Store s = create(p); }
  auto s = Store::open_without_catalog(p, CatalogMode::Attached);
  ASSERT_FALSE(s.ok());
  VELLUMAR_EXPECT_ERROR_KIND(ErrorKind::StoreExists, s);
  EXPECT_EQ(s.error().path(), dir.file("s.h5.sqlite").string());
  EXPECT_NE(s.error().message().find("never replaces one"), std::string::npos) << s.error().message();
}

// Mend: a failed open without catalogue takes its new catalogue away again.
TEST(OpenWithoutCatalog, FailureLeavesNoCatalog) {
  TempDir dir("e1-owc-fail");
  const fs::path p = dir.file("s.h5");
  std::ofstream(p) << "not hdf5";
  auto s = Store::open_without_catalog(p, CatalogMode::Attached);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(dir_listing(dir.path()), (std::set<std::string>{"s.h5"}));
}

// -- Copying (mend: claim the destination, create it exclusively, delete only our files) ------

TEST(OpenCopy, CopiesAndOpens) {
  TempDir dir("e1-copy");
  const fs::path src = dir.file("src.h5"), dest = dir.file("dest.h5");
  {
    Store s = create(src);
    VELLUMAR_ASSERT_OK(put_series(s, "a", 1));
    VELLUMAR_ASSERT_OK(put_series(s, "b", 2));
    auto copy = Store::open_copy(src, dest, CatalogMode::Attached);
    VELLUMAR_ASSERT_OK(copy);
    EXPECT_EQ(read_all(*copy), (std::map<std::string, double>{{"a", 1}, {"b", 2}}));
    VELLUMAR_ASSERT_OK(put_series(*copy, "c", 3));
  }
  EXPECT_EQ(reopen_series(src).size(), 2u);
  EXPECT_EQ(reopen_series(dest).size(), 3u);
}

TEST(OpenCopy, RefusalsAndFailuresLeaveTheDestinationAlone) {
  TempDir dir("e1-copy-refuse");
  const fs::path src = dir.file("src.h5");
  { Store s = create(src); }
  std::ofstream(dir.file("d.h5.sqlite")) << "theirs";
  auto c = Store::open_copy(src, dir.file("d.h5"), CatalogMode::Attached);
  ASSERT_FALSE(c.ok());
  VELLUMAR_EXPECT_ERROR_KIND(ErrorKind::StoreExists, c);
  EXPECT_EQ(c.error().path(), dir.file("d.h5.sqlite").string());
  EXPECT_NE(c.error().message().find("a catalog without its HDF5 file"), std::string::npos) << c.error().message();
  EXPECT_FALSE(fs::exists(dir.file("d.h5")));
  EXPECT_EQ(file_bytes(dir.file("d.h5.sqlite")), "theirs");

  // A source without its catalogue is refused as its own open refuses it, naming the source:
  // nothing is left at dest.
  const fs::path lone = dir.file("lone.h5");
  { Store s = create(lone, CatalogMode::Memory); }
  c = Store::open_copy(lone, dir.file("e.h5"), CatalogMode::Attached);
  expect_lone_array_file(c, lone);
  EXPECT_NE(c.error().message().find("The store at " + lone.string() + " cannot be copied"), std::string::npos)
      << c.error().message();
  for (const std::string& n : dir_listing(dir.path())) EXPECT_EQ(n.rfind("e.h5", 0), std::string::npos) << n;
}

// A name of a store's file that holds something no call can use as that file (a named pipe at the
// catalogue's name) is refused with an Io error that names it and says what it is, never "a store already exists" or
// a bare SQLite error; nothing is written, and no call waits on the pipe.
TEST(OpenCopy, ANameThatHoldsNoUsableFileIsNamedAsWhatItIs) {
  struct Case {
    const char* what;
    const char* name;  // the name spoilt, in the folder of the stores
    bool pipe;         // a named pipe there, else a link to nothing
    std::function<Result<Store>(const fs::path&)> call;  // given the folder
    const char* says;
  };
  const Case cases[] = {
      {"open_copy from a store whose catalog is a named pipe", "src.h5.sqlite", true,
       [](const fs::path& d) { return Store::open_copy(d / "src.h5", d / "d.h5", CatalogMode::Attached); },
       " is a named pipe, not a regular file"},
      {"open_without_catalog where the catalog is a named pipe", "src.h5.sqlite", true,
       [](const fs::path& d) { return Store::open_without_catalog(d / "src.h5", CatalogMode::Attached); },
       " is a named pipe, not a regular file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir("e1-no-usable-file");
    const fs::path src = dir.file("src.h5");
    { Store s = create(src); }
    const fs::path spoilt = dir.file(c.name);
    fs::remove(spoilt);
    if (c.pipe) {
      ASSERT_EQ(::mkfifo(spoilt.c_str(), 0644), 0);
    } else {
      fs::create_symlink(dir.file("nothing"), spoilt);
    }
    const std::set<std::string> before = dir_listing(dir.path());
    const std::string result = test_support::in_child([&] {
      auto s = c.call(dir.path());
      if (s.ok()) return 1;
      const std::string m = s.error().message();
      if (!s.error().is(ErrorKind::Io) || m.find(spoilt.string() + c.says) == std::string::npos) {
        std::fprintf(stderr, "%s\n", s.error().debug().c_str());
        return 2;
      }
      return 0;
    });
    EXPECT_EQ(result, "exit 0");
    EXPECT_EQ(dir_listing(dir.path()), before);
  }
}

// A destination that appears while the copy runs is never overwritten nor deleted.
TEST(OpenCopy, DestinationCreatedMeanwhileSurvives) {
  class PlantBeforeRename : public FileOpsWrapper {
   public:
    using FileOpsWrapper::FileOpsWrapper;
    Status rename(const fs::path& a, const fs::path& b, bool r) override {
      std::ofstream(b) << "theirs";
      return FileOpsWrapper::rename(a, b, r);
    }
  };
  TempDir dir("e1-copy-race");
  const fs::path src = dir.file("src.h5"), dest = dir.file("dest.h5");
  { Store s = create(src); }
  PlantBeforeRename ops(system_file_ops());
  auto c = open_copy_with(ops, src, dest, CatalogMode::Attached);
  ASSERT_FALSE(c.ok());
  VELLUMAR_EXPECT_ERROR_KIND(ErrorKind::StoreExists, c);
  EXPECT_EQ(c.error().path(), dest.string());
  EXPECT_NE(c.error().message().find("a copy is never written over a store"), std::string::npos) << c.error().message();
  EXPECT_EQ(file_bytes(dest), "theirs");
  for (const std::string& n : dir_listing(dir.path())) {
    EXPECT_TRUE(n.rfind("src.h5", 0) == 0 || n == "dest.h5") << n;
  }
}

TEST(OpenCopy, FailureAtAnyStepLeavesNothingAtTheDestination) {
  TempDir dir("e1-copy-fail");
  const fs::path src = dir.file("src.h5");
  {
    Store s = create(src);
    VELLUMAR_ASSERT_OK(put_series(s, "a", 1));
  }
  FailAtStep counter(-1);
  { VELLUMAR_ASSERT_OK(open_copy_with(counter, src, dir.file("count.h5"), CatalogMode::Attached)); }
  for (int k = 0; k < counter.steps; ++k) {
    SCOPED_TRACE(k);
    const fs::path dest = dir.file("d" + std::to_string(k) + ".h5");
    FailAtStep ops(k);
    auto c = open_copy_with(ops, src, dest, CatalogMode::Attached);
    ASSERT_FALSE(c.ok());
    for (const std::string& n : dir_listing(dir.path())) {
      EXPECT_NE(n.rfind(dest.filename().string(), 0), 0u) << n;
    }
  }
  EXPECT_EQ(reopen_series(src), (std::map<std::string, double>{{"a", 1}}));
}

TEST(OpenCopy, DestinationOpenInThisProcessIsInUse) {
  TempDir dir("e1-copy-inuse");
  const fs::path src = dir.file("src.h5");
  { Store s = create(src); }
  auto guard = OpenGuard::acquire(dir.file("dest.h5"));
  VELLUMAR_ASSERT_OK(guard);
  auto c = Store::open_copy(src, dir.file("dest.h5"), CatalogMode::Attached);
  ASSERT_FALSE(c.ok());
  VELLUMAR_EXPECT_ERROR_KIND(ErrorKind::StoreInUse, c);
  EXPECT_FALSE(fs::exists(dir.file("dest.h5")));
}

// A global heap collection whose free space has size zero (HDF5 1.10 loops on it while it reads
// the root attributes' strings) fails the open with an IntegrityError naming the array file.
TEST(Open, DamagedGlobalHeapIsAnIntegrityErrorNamingTheArrayFile) {
  TempDir dir("e1-heap");
  const fs::path p = dir.file("grid.h5");
  {
    Store s = create(p);
    VELLUMAR_ASSERT_OK(put_series(s, "a", 1));
  }
  std::string bytes = file_bytes(p);
  const size_t heap = bytes.find("GCOL");
  ASSERT_NE(heap, std::string::npos);
  auto le = [&](size_t at, unsigned width) {
    uint64_t v = 0;
    for (unsigned i = width; i-- > 0;) v = (v << 8) | static_cast<uint8_t>(bytes[at + i]);
    return v;
  };
  // After the 16-byte header, objects of a 16-byte header and data padded to 8 bytes, up to the
  // free space (index 0), whose size follows its index, count and 4 reserved bytes.
  size_t object = heap + 16;
  while (le(object, 2) != 0) object += 16 + ((le(object + 8, 8) + 7) & ~uint64_t{7});
  std::fill(bytes.begin() + static_cast<std::ptrdiff_t>(object + 8), bytes.begin() + static_cast<std::ptrdiff_t>(object + 16), '\0');
  std::ofstream(p, std::ios::binary | std::ios::trunc) << bytes;
  EXPECT_EQ(test_support::in_child([&] {
              auto s = Store::open_with_catalog(p, true, CatalogMode::Attached);
              if (s.ok()) return 1;
              const bool named = s.error().text().find(p.string()) != std::string::npos;
              return s.error().kind() == ErrorKind::IntegrityError && named ? 0 : 2;
            }),
            "exit 0");
}

}  // namespace
}  // namespace vellumar::store
