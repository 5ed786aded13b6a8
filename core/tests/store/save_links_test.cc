// Saves onto a path whose array file's or catalogue's name is a symbolic link: each name is
// followed to the file it leads to, only a regular file (or nothing) there is replaced, and
// anything else is refused before any file step; two stores never end up sharing a file.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "maintenance_fixtures.h"
#include "store/files/file_ops.h"
#include "store/files/side_files.h"
#include "store/saves/copy.h"
#include "store/saves/create.h"
#include "store/saves/maintenance.h"

namespace vellumar::store {
namespace {

namespace fs = std::filesystem;
using namespace test;  // NOLINT

// What a link leads to.
enum class Target { StrayFile, StorePair, Nothing, NoFolder, Fifo, Socket, Directory };

const char* name_of(Target t) {
  switch (t) {
    case Target::StrayFile: return "a regular file";
    case Target::StorePair: return "another store's file";
    case Target::Nothing: return "nothing";
    case Target::NoFolder: return "a missing folder";
    case Target::Fifo: return "a named pipe";
    case Target::Socket: return "a socket";
    case Target::Directory: return "a directory";
  }
  return "?";
}

void make_socket(const fs::path& p) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  ASSERT_LT(p.native().size(), sizeof addr.sun_path);
  std::strcpy(addr.sun_path, p.c_str());
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ::close(fd);
}

// Puts `t` at `file` (a path in `other`, the folder links lead into).
void make_target(Target t, const fs::path& file) {
  switch (t) {
    case Target::StrayFile:
      std::ofstream(file) << "not ours";
      break;
    case Target::StorePair: {
      // `file` is a store's array file or its catalogue; the pair is made at the array file's name.
      const std::string name = file.filename().string();
      const bool is_cat = name.size() > 7 && name.compare(name.size() - 7, 7, ".sqlite") == 0;
      Store other = new_file_store(is_cat ? file.parent_path() / name.substr(0, name.size() - 7) : file);
      add_one(other, single("theirs"));
      break;
    }
    case Target::Nothing:
    case Target::NoFolder:
      break;
    case Target::Fifo:
      ASSERT_EQ(::mkfifo(file.c_str(), 0644), 0);
      break;
    case Target::Socket:
      make_socket(file);
      break;
    case Target::Directory:
      fs::create_directory(file);
      break;
  }
}

// The kind of file at `p` (a link not followed), as a word.
std::string kind_at(const fs::path& p) {
  struct stat st {};
  if (::lstat(p.c_str(), &st) != 0) return "none";
  if (S_ISREG(st.st_mode)) return "regular";
  if (S_ISLNK(st.st_mode)) return "link";
  if (S_ISFIFO(st.st_mode)) return "fifo";
  if (S_ISSOCK(st.st_mode)) return "socket";
  if (S_ISDIR(st.st_mode)) return "directory";
  return "other";
}

std::set<std::string> listing(const fs::path& dir) {
  std::set<std::string> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) out.insert(e.path().filename().string());
  return out;
}

enum class Call { PersistTo, CreateReplacing, OpenCopy };

const char* name_of(Call c) {
  switch (c) {
    case Call::PersistTo: return "persist_to";
    case Call::CreateReplacing: return "create with overwrite";
    case Call::OpenCopy: return "open_copy";
  }
  return "?";
}

// What the call does with a link at the array file's name or at the catalogue's.
enum class Outcome { Saved, Refused, Exists };

struct Row {
  bool link_at_catalog;
  Target target;
  Outcome persist, create, copy;
};

TEST(SaveLinks, EachNameFollowsItsLinkAndOnlyAPairOfRegularFilesIsReplaced) {
  using enum Target;
  using enum Outcome;
  const Row rows[] = {
      // A link at the catalogue's name.
      {true, StrayFile, Saved, Saved, Exists},
      {true, StorePair, Refused, Refused, Refused},  // the catalogue of another array file
      {true, Nothing, Saved, Saved, Saved},
      {true, NoFolder, Refused, Refused, Refused},
      {true, Fifo, Refused, Refused, Refused},
      {true, Socket, Refused, Refused, Refused},
      {true, Directory, Refused, Refused, Refused},
      // A link at the array file's name.
      {false, StrayFile, Saved, Saved, Exists},
      {false, StorePair, Refused, Refused, Refused},  // that store keeps its own catalogue
      {false, Nothing, Saved, Saved, Saved},
      {false, NoFolder, Refused, Refused, Refused},
      {false, Fifo, Refused, Refused, Refused},
      {false, Socket, Refused, Refused, Refused},
      {false, Directory, Refused, Refused, Refused},
  };
  for (const Row& row : rows) {
    for (const Call call : {Call::PersistTo, Call::CreateReplacing, Call::OpenCopy}) {
      SCOPED_TRACE(std::string(name_of(call)) + ", link at the " + (row.link_at_catalog ? "catalog" : "HDF5 file") +
                   "'s name to " + name_of(row.target));
      TempDir dir("links");
      const fs::path here = dir.file("here"), other = dir.file("other");
      fs::create_directory(here);
      fs::create_directory(other);
      const fs::path src = dir.file("src.h5");
      {
        Store s = new_file_store(src);
        add_one(s, single("mine"));
      }
      const fs::path dest = here / "d.h5";
      const fs::path name = row.link_at_catalog ? catalog_path(dest) : dest;
      const fs::path target = (row.target == Target::NoFolder ? other / "gone" : other) /
                              (row.link_at_catalog ? "t.h5.sqlite" : "t.h5");
      make_target(row.target, target);
      fs::create_symlink(target, name);
      const std::string kind_before = kind_at(target);
      const std::set<std::string> here_before = listing(here), other_before = listing(other);

      CountingOps ops;
      Status done;
      switch (call) {
        case Call::PersistTo: {
          Store s = open_store(src);
          done = StoreMaintenance::persist_to(engine_of(s), ops, dest);
          break;
        }
        case Call::CreateReplacing: {
          auto made = create_file_store(ops, dest, no_compression(), CatalogMode::Attached, true);
          if (made.ok()) {
            Store s = EngineAccess::wrap(std::move(made).value());
            add_one(s, single("mine"));
          } else {
            done = std::move(made).error();
          }
          break;
        }
        case Call::OpenCopy: {
          auto copied = open_copy_with(ops, src, dest, CatalogMode::Attached);
          if (!copied.ok()) done = std::move(copied).error();
          break;
        }
      }
      const Outcome expected = call == Call::PersistTo ? row.persist
                               : call == Call::CreateReplacing ? row.create
                                                                : row.copy;
      // The link is never replaced.
      EXPECT_EQ(kind_at(name), "link");
      if (expected == Outcome::Saved) {
        VELLUMAR_EXPECT_OK(done);
        EXPECT_EQ(kind_at(target), "regular");
        Store again = open_store(dest);
        EXPECT_EQ(*again.list_names(ListFilter{}), std::vector<std::string>{"mine"});
        continue;
      }
      ASSERT_FALSE(done.ok());
      if (expected == Outcome::Exists) {
        VELLUMAR_EXPECT_ERROR_KIND(ErrorKind::StoreExists, done);
      } else {
        VELLUMAR_EXPECT_ERROR_KIND(ErrorKind::Io, done);
        EXPECT_NE(done.error().message().find(row.target == Target::StorePair ? "halves of two saves" : "t.h5"),
                  std::string::npos)
            << done.error().message();
        // Refused before any file step: nothing was made, moved or removed.
        EXPECT_EQ(ops.steps, 0);
      }
      EXPECT_EQ(kind_at(target), kind_before);
      EXPECT_EQ(listing(here), here_before);
      EXPECT_EQ(listing(other), other_before);
      if (row.target == Target::StorePair) {
        const fs::path theirs = other / "t.h5";
        Store kept = open_store(theirs);
        EXPECT_EQ(*kept.list_names(ListFilter{}), std::vector<std::string>{"theirs"});
      }
    }
  }
}

// Both names linked to one pair: every rewrite replaces the pair they lead to, links kept.
TEST(SaveLinks, LinksAtBothNamesOfOnePairLeadEverySaveToThatPair) {
  for (const Call call : {Call::PersistTo, Call::CreateReplacing}) {
    SCOPED_TRACE(name_of(call));
    TempDir dir("links-pair");
    fs::create_directory(dir.file("real"));
    const fs::path real = dir.file("real") / "t.h5", dest = dir.file("d.h5");
    make_target(Target::StorePair, real);
    fs::create_symlink(real, dest);
    fs::create_symlink(catalog_path(real), catalog_path(dest));
    Store src = new_file_store(dir.file("src.h5"));
    add_one(src, single("mine"));
    if (call == Call::PersistTo) {
      VELLUMAR_ASSERT_OK(src.persist_to(dest));
    } else {
      auto made = Store::create_replacing(dest, no_compression(), CatalogMode::Attached);
      VELLUMAR_ASSERT_OK(made);
      add_one(*made, single("mine"));
    }
    EXPECT_EQ(kind_at(dest), "link");
    EXPECT_EQ(kind_at(catalog_path(dest)), "link");
    Store through_real = open_store(real);
    EXPECT_EQ(*through_real.list_names(ListFilter{}), std::vector<std::string>{"mine"});
  }
}

// A device is refused by its kind before any file step; the rule is checked on its own here, so
// that no save is ever run against a device of the machine.
TEST(SaveLinks, ADeviceAtEitherNameIsRefusedByItsKind) {
  struct stat st {};
  ASSERT_EQ(::stat("/dev/null", &st), 0);
  ASSERT_TRUE(S_ISCHR(st.st_mode));
  for (const bool at_catalog : {true, false}) {
    SCOPED_TRACE(at_catalog ? "catalog" : "HDF5 file");
    TempDir dir("links-device");
    const fs::path dest = dir.file("d.h5");
    fs::create_symlink("/dev/null", at_catalog ? catalog_path(dest) : dest);
    const Result<SaveTargets> targets = save_targets(dest, kNamesOfSave);
    ASSERT_FALSE(targets.ok());
    VELLUMAR_EXPECT_ERROR_KIND(ErrorKind::Io, targets);
    EXPECT_NE(targets.error().message().find("/dev/null is a device"), std::string::npos) << targets.error().message();
  }
}

}  // namespace
}  // namespace vellumar::store
