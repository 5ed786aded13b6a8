// Who may read and write a store after it is rewritten: a file that takes the place of one of a
// store's files (compaction, a save onto the store's own path, a catalogue saved from memory, a
// replacing create or save, a save cut between its renames and finished by an open) keeps the
// mode and the group of the file it replaces, whatever the process's umask; a file made beside a
// store's file (a catalogue given to an array file alone, the array file's journal) takes that
// file's.
#include <gtest/gtest.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "file_access.h"
#include "maintenance_fixtures.h"
#include "storage/hdf5/driver/journal_driver.h"
#include "store/files/file_ops.h"
#include "store/files/side_files.h"

namespace vellumar::store {
namespace {

namespace fs = std::filesystem;
using namespace test;  // NOLINT

// The process's umask for a scope.
class ScopedUmask {
 public:
  explicit ScopedUmask(mode_t mask) : old_(::umask(mask)) {}
  ~ScopedUmask() { ::umask(old_); }
  ScopedUmask(const ScopedUmask&) = delete;
  ScopedUmask& operator=(const ScopedUmask&) = delete;

 private:
  mode_t old_;
};

struct Access {
  mode_t mode;
  gid_t group;
  bool operator==(const Access&) const = default;
};

std::string shown(const Access& a) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "0%03o group %u", static_cast<unsigned>(a.mode), static_cast<unsigned>(a.group));
  return buf;
}

Access access_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return Access{st.st_mode & 0777, st.st_gid};
}

void set_access(const fs::path& p, const Access& a) {
  ASSERT_EQ(::chown(p.c_str(), static_cast<uid_t>(-1), a.group), 0) << p;
  ASSERT_EQ(::chmod(p.c_str(), a.mode), 0) << p;
}

// A group other than the process's, where the process may give files any group (the superuser).
gid_t other_group() { return ::geteuid() == 0 ? ::getegid() + 4242 : ::getegid(); }

void make_store(const fs::path& p, const std::string& name, CatalogMode catalog = CatalogMode::Attached) {
  Store s = new_file_store(p, catalog);
  add_one(s, single(name));
}

std::vector<std::string> names_in(const fs::path& p) {
  Store s = open_store(p, CatalogMode::Attached, /*read_only=*/true);
  auto names = s.list_names(ListFilter{});
  VELLUMAR_EXPECT_OK(names);
  return names.ok() ? *names : std::vector<std::string>{};
}

// The files a call rewrites at `p` (a store made with the files' access `before`), and the call.
struct Rewrite {
  const char* what;
  bool array_file, catalog;  // which of the store's files it replaces
  std::function<void(const fs::path&)> call;
};

TEST(KeptAccess, ARewriteKeepsTheModeAndGroupOfTheFilesItReplaces) {
  const Rewrite rewrites[] = {
      {"compact", true, false,
       [](const fs::path& p) {
         Store s = open_store(p);
         VELLUMAR_ASSERT_OK(s.compact());
       }},
      {"persist_to its own path, catalog in memory", true, true,
       [](const fs::path& p) {
         Store s = open_store(p, CatalogMode::Memory);
         add_one(s, single("more"));
         VELLUMAR_ASSERT_OK(s.persist_to(p));
       }},
      {"persist_catalog, catalog in memory", false, true,
       [](const fs::path& p) {
         Store s = open_store(p, CatalogMode::Memory);
         add_one(s, single("more"));
         VELLUMAR_ASSERT_OK(s.persist_catalog());
       }},
      {"create with overwrite", true, true,
       [](const fs::path& p) {
         auto s = Store::create_replacing(p, no_compression(), CatalogMode::Attached);
         VELLUMAR_ASSERT_OK(s);
       }},
      {"persist_to onto another store's path", true, true,
       [](const fs::path& p) {
         const fs::path src = p.parent_path() / "src.h5";
         make_store(src, "theirs");
         Store s = open_store(src);
         VELLUMAR_ASSERT_OK(s.persist_to(p));
       }},
  };
  const mode_t umasks[] = {077, 022};
  for (const Rewrite& r : rewrites) {
    for (const mode_t mask : umasks) {
      // Under umask 077 a store shared with its group; under 022 a private one.
      const Access before = mask == 077 ? Access{0640, other_group()} : Access{0600, ::getegid()};
      SCOPED_TRACE(std::string(r.what) + ", files " + shown(before) + ", umask 0" + (mask == 077 ? "77" : "22"));
      TempDir dir("kept-access");
      const fs::path p = dir.file("s.h5");
      make_store(p, "a");
      set_access(p, before);
      set_access(catalog_path(p), before);
      {
        const ScopedUmask umask(mask);
        r.call(p);
      }
      EXPECT_EQ(shown(access_of(p)), shown(before)) << "the HDF5 file";
      EXPECT_EQ(shown(access_of(catalog_path(p))), shown(before)) << "the catalog";
      // The store opens afterwards.
      names_in(p);
    }
  }
}

// The access of the journal at `journal` each time it is synced.
class JournalSeen : public storage::hdf5::JournalSteps {
 public:
  explicit JournalSeen(fs::path journal) : journal_(std::move(journal)) {}
  void before(storage::hdf5::JournalStep step) override {
    struct stat st {};
    if (step == storage::hdf5::JournalStep::JournalSync && ::stat(journal_.c_str(), &st) == 0) {
      access.push_back(shown(Access{st.st_mode & 0777, st.st_gid}));
    }
  }
  std::vector<std::string> access;

 private:
  fs::path journal_;
};

// A file made beside a store's own file takes that file's mode and group: the catalogue that
// open_without_catalog gives an array file alone, and the array file's journal.
TEST(KeptAccess, AFileMadeBesideAStoresFileTakesThatFilesModeAndGroup) {
  for (const mode_t mask : {mode_t{077}, mode_t{022}}) {
    const Access before = mask == 077 ? Access{0640, other_group()} : Access{0600, ::getegid()};
    SCOPED_TRACE(shown(before));
    TempDir dir("kept-access-beside");
    const fs::path p = dir.file("s.h5");
    make_store(p, "a", CatalogMode::Memory);
    set_access(p, before);
    const ScopedUmask umask(mask);
    auto s = Store::open_without_catalog(p, CatalogMode::Attached);
    VELLUMAR_ASSERT_OK(s);
    EXPECT_EQ(shown(access_of(catalog_path(p))), shown(before)) << "the catalog";
    // The journal lives while a flush overwrites committed bytes: seen as it is synced.
    JournalSeen seen(storage::hdf5::journal_path(p));
    storage::hdf5::set_journal_steps(&seen);
    add_one(*s, single("b", 24, 100));
    storage::hdf5::set_journal_steps(nullptr);
    ASSERT_FALSE(seen.access.empty()) << "no journal was made";
    for (const std::string& a : seen.access) EXPECT_EQ(a, shown(before)) << "the journal";
  }
}

// A save cut between its renames kept its catalogue, made under the saver's umask: the open that
// moves it into place gives it the mode and group of the catalogue it replaces.
TEST(KeptAccess, TheOpenThatFinishesACutSaveGivesTheKeptCatalogTheOldOnesAccess) {
  TempDir dir("kept-access-cut");
  const fs::path p = dir.file("s.h5"), other = dir.file("o.h5");
  make_store(p, "old");
  const Access before{0640, other_group()};
  set_access(catalog_path(p), before);
  {
    const ScopedUmask umask(077);
    make_store(other, "new");
  }
  // The new array file in place, its catalogue beside the old one under a staged name.
  fs::rename(other, p);
  fs::rename(catalog_path(other), dir.file("s.h5.sqlite.persist-0123456789abcdef"));
  { Store s = open_store(p); }
  EXPECT_EQ(names_in(p), std::vector<std::string>{"new"});
  EXPECT_EQ(shown(access_of(catalog_path(p))), shown(before));
}

// Where the caller may not give the new file the old one's group, the new file keeps its own
// group, whose members get no more than the old file gave everyone else. Run by a user other than
// the superuser (a child that gives its rights up), outside every group but its own.
TEST(KeptAccess, WithoutTheOldGroupTheGroupGetsNoMoreThanEveryoneElseHad) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs the superuser to make a file of a group the caller is not in";
  struct Case {
    mode_t old_mode;
    mode_t expected;
  };
  const Case cases[] = {
      {0640, 0600},  // the group read it, everyone else did not
      {0644, 0644},  // everyone read it
      {0664, 0644},  // the group wrote it, everyone else only read it
      {0660, 0600},
      {0600, 0600},
  };
  const uid_t nobody = 65534;
  const gid_t nogroup = 65534;
  for (const Case& c : cases) {
    char label[32];
    std::snprintf(label, sizeof label, "old mode 0%03o", static_cast<unsigned>(c.old_mode));
    SCOPED_TRACE(label);
    // Another user must reach the folder, wherever the build sits.
    const std::unique_ptr<TempDir> shared = test_support::shared_temp_dir("kept-access-eperm");
    const TempDir& dir = *shared;
    ASSERT_EQ(::chown(dir.path().c_str(), nobody, nogroup), 0);
    const fs::path old = dir.file("old"), staged = dir.file("staged");
    { std::FILE* f = std::fopen(old.c_str(), "w"); ASSERT_NE(f, nullptr); std::fclose(f); }
    ASSERT_EQ(::chown(old.c_str(), nobody, 4242), 0);
    ASSERT_EQ(::chmod(old.c_str(), c.old_mode), 0);
    std::fflush(nullptr);
    const pid_t pid = ::fork();
    if (pid == 0) {
      if (::setgroups(0, nullptr) != 0 || ::setgid(nogroup) != 0 || ::setuid(nobody) != 0) ::_exit(2);
      ::umask(022);
      std::FILE* f = std::fopen(staged.c_str(), "w");
      if (f == nullptr) ::_exit(3);
      std::fclose(f);
      ::_exit(keep_access_of(staged, old).ok() ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_EQ(shown(access_of(staged)), shown(Access{c.expected, nogroup}));
  }
}

}  // namespace
}  // namespace vellumar::store
