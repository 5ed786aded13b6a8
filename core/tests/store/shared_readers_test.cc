// Readers of a store that may not write its catalogue's log index (another user's, where the
// index file is the owner's to read only, in a folder they may not write): one that finds the
// index made by another reader and not yet built, or the log there without its index, waits for
// the owner's reader, and opens once the index is built or nobody has it open. It is never
// SQLite's "attempt to write a readonly database" nor "unable to open database file"; past the
// wait it is the lock conflict, which the caller may try again (the log here holds rows). Where
// the log holds nothing, such a reader of another user reads the file alone and makes no side
// file, which the owner's writers could not write.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "forked_peer.h"
#include "maintenance_fixtures.h"
#include "metadata/metadata_store.h"
#include "store/files/side_files.h"

namespace vellumar::store {
namespace {

namespace fs = std::filesystem;
using namespace test;  // NOLINT

// SQLite's lock byte of the index that says whether any connection has the index open: the first
// connection that may write the index truncates the file under an exclusive lock of it, keeps a
// shared one, and builds the index at its first read.
constexpr off_t kIndexOpenByte = 128;

// A process of the store's owner beside the reader: `prepare` sets up what it holds and it says
// "ready" (or "failed"); told "go", it waits until a reader has tried the store and given up (its
// first close of `watched`), then runs `then` and says "done"; it keeps what it holds until
// dropped.
std::unique_ptr<test_support::LinePeer> owners_reader(const fs::path& watched, const std::function<bool()>& prepare,
                                                      const std::function<bool()>& then) {
  auto peer = std::make_unique<test_support::LinePeer>([&](int in, int out) {
    const int watch = ::inotify_init1(IN_CLOEXEC);
    const bool ready = prepare() && watch >= 0 &&
                       ::inotify_add_watch(watch, watched.c_str(), IN_CLOSE_WRITE | IN_CLOSE_NOWRITE) >= 0;
    test_support::write_line(out, ready ? "ready" : "failed");
    if (test_support::read_line(in) == "go") {
      alignas(inotify_event) char events[4096];
      pollfd p{watch, POLLIN, 0};
      const bool seen = ::poll(&p, 1, 60'000) == 1 && ::read(watch, events, sizeof events) > 0;
      test_support::write_line(out, !seen ? "no reader came" : then() ? "done" : "failed");
    }
    char c = 0;
    while (::read(in, &c, 1) == 1) {
    }
    ::_exit(0);
  });
  EXPECT_EQ(peer->answer(), "ready");
  return peer;
}

// Opens the store at `p` read-only and lists it in a child that may write neither the index nor
// the folder (another user when the tests run as root; else the folder and the index are made
// read-only to their owner as well): "ok", "refused: <kind>: <message>", or "unreachable" when
// another user cannot reach the store here.
std::string read_as_another_reader(const fs::path& p) {
  test_support::LinePeer child([&](int, int out) {
    if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(4);
    if (::access(p.c_str(), R_OK) != 0) {
      test_support::write_line(out, "unreachable");
      ::_exit(0);
    }
    auto s = Store::open_with_catalog(p, true, CatalogMode::Attached);
    std::string answer;
    if (!s.ok()) {
      answer = "refused: " + std::string(error_kind_name(s.error().kind())) + ": " + s.error().message();
    } else {
      auto names = s->list_names(ListFilter{});
      answer = names.ok() && names->size() == 1 ? "ok" : "failed to read";
    }
    test_support::write_line(out, answer);
    ::_exit(0);
  });
  return child.answer();
}

TEST(SharedReaders, AReaderThatMayNotWriteTheIndexWaitsForTheOwnersReader) {
  enum class Found { UnbuiltIndex, LogWithoutIndex };
  struct Case {
    const char* what;
    Found found;
    bool owner_goes_on;
  } cases[] = {
      {"an index made and not built, let go of after the reader's try", Found::UnbuiltIndex, true},
      {"an index made and kept unbuilt past the wait", Found::UnbuiltIndex, false},
      {"the log without its index, which the owner's reader makes after the reader's try", Found::LogWithoutIndex,
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::unique_ptr<TempDir> dir = test_support::shared_temp_dir("shared-readers");
    const fs::path p = dir->file("s.h5");
    {
      Store s = new_file_store(p);
      add_one(s, single("a"));
    }
    const fs::path cat = catalog_path(p);
    const fs::path log = cat.string() + "-wal";
    const fs::path index = cat.string() + "-shm";
    ASSERT_EQ(::chmod(p.c_str(), 0644), 0);
    ASSERT_EQ(::chmod(cat.c_str(), 0644), 0);
    // A log that holds a commit, as a writer's close beside a reader of an older state leaves it:
    // the file alone is not the catalogue, and another user's reader reads the log. (Beside an
    // empty log, such a reader reads the file alone.)
    {
      std::string frames;
      {
        auto conn = metadata::Connection::open(cat.string(), metadata::kOpenWritable);
        ASSERT_TRUE(conn.ok());
        ASSERT_TRUE(conn->execute_batch("PRAGMA wal_autocheckpoint=0; UPDATE schema_version SET version = version + 1; "
                                       "UPDATE schema_version SET version = version - 1;")
                        .ok());
        std::ifstream in(log, std::ios::binary);
        frames.assign(std::istreambuf_iterator<char>(in), {});
      }
      ASSERT_FALSE(frames.empty());
      std::ofstream(log, std::ios::binary) << frames;
      fs::remove(index);
    }
    ASSERT_EQ(::chmod(log.c_str(), 0644), 0);
    const mode_t folder_mode = ::geteuid() == 0 ? 0755 : 0555;
    std::unique_ptr<test_support::LinePeer> owner;
    if (c.found == Found::UnbuiltIndex) {
      // Made, truncated and held by a reader that may write it, which is about to build it.
      int fd = -1;
      owner = owners_reader(
          index,
          [&] {
            fd = ::open(index.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
            struct flock lock {};
            lock.l_whence = SEEK_SET;
            lock.l_start = kIndexOpenByte;
            lock.l_len = 1;
            lock.l_type = F_WRLCK;
            bool ok = fd >= 0 && ::fcntl(fd, F_SETLK, &lock) == 0 && ::ftruncate(fd, 3) == 0;
            lock.l_type = F_RDLCK;
            return ok && ::fcntl(fd, F_SETLK, &lock) == 0 && ::fchmod(fd, 0444) == 0;
          },
          [&] { return ::close(fd) == 0; });
    } else {
      // The owner's reader makes the index (and builds it) at its first read.
      std::optional<metadata::Connection> conn;
      owner = owners_reader(
          log, [&] { return ::chmod(dir->path().c_str(), folder_mode) == 0; },
          [&] {
            if (::chmod(dir->path().c_str(), 0755) != 0) return false;
            auto opened = metadata::open_read_only(cat);
            if (!opened.ok()) return false;
            conn = std::move(opened).value();
            return ::chmod(index.c_str(), 0444) == 0 && ::chmod(dir->path().c_str(), folder_mode) == 0;
          });
    }
    if (c.owner_goes_on) owner->tell("go");
    const std::string read = read_as_another_reader(p);
    if (read == "unreachable") GTEST_SKIP() << "another user cannot reach " << p << " here";
    if (c.owner_goes_on) {
      EXPECT_EQ(read, "ok");
      EXPECT_EQ(owner->answer(), "done");
    } else {
      EXPECT_EQ(read.rfind("refused: InvalidParameter: ", 0), 0u) << read;
      EXPECT_NE(read.find("is open in another process"), std::string::npos) << read;
      EXPECT_NE(read.find("the index of its write-ahead log"), std::string::npos) << read;
    }
    owner.reset();
    ::chmod(dir->path().c_str(), 0777);
  }
}

// A process of user `uid` that answers "open" (a read-only open, kept), "close", "write" (a
// writable open that adds a series and closes) and "files" (which side files are beside the
// catalogue, each with its owner), each with "ok", "refused: ..." or what it found.
std::unique_ptr<test_support::LinePeer> user_process(uid_t uid, const fs::path& p) {
  return std::make_unique<test_support::LinePeer>([uid, p](int in, int out) {
    if (::setgid(uid) != 0 || ::setuid(uid) != 0) ::_exit(4);
    std::optional<Store> held;
    const auto refused = [](const TimeSeriesError& e) {
      return "refused: " + std::string(error_kind_name(e.kind())) + ": " + e.message();
    };
    for (;;) {
      const std::string what = test_support::read_line(in);
      std::string answer = "ok";
      if (what == "open") {
        auto s = Store::open_with_catalog(p, true, CatalogMode::Attached);
        if (s.ok()) {
          held.emplace(std::move(s).value());
        } else {
          answer = refused(s.error());
        }
      } else if (what == "close") {
        held.reset();
      } else if (what == "write") {
        auto s = Store::open_with_catalog(p, false, CatalogMode::Attached);
        if (!s.ok()) {
          answer = refused(s.error());
        } else if (auto added = s->add(request(single("b"), 2)); !added.ok()) {
          answer = refused(added.error());
        }
      } else if (what == "files") {
        answer.clear();
        for (const char* suffix : {"-wal", "-shm"}) {
          struct stat st {};
          if (::lstat((catalog_path(p).string() + suffix).c_str(), &st) == 0) {
            answer += std::string(suffix) + ":" + std::to_string(st.st_uid) + " ";
          }
        }
      } else {
        ::_exit(0);
      }
      test_support::write_line(out, answer);
    }
  });
}

// A store of one series, of the user `owner` (both files its own, mode 0644), in a new folder of
// mode 1777, where nobody may remove another user's files.
struct SharedFolderStore {
  std::unique_ptr<TempDir> dir;
  fs::path p;
};
SharedFolderStore owners_store_in_shared_folder(uid_t owner) {
  SharedFolderStore made{test_support::shared_temp_dir("shared-readers"), {}};
  EXPECT_EQ(::chmod(made.dir->path().c_str(), 01777), 0);
  made.p = made.dir->file("s.h5");
  {
    Store s = new_file_store(made.p);
    add_one(s, single("a"));
  }
  for (const fs::path& f : {made.p, catalog_path(made.p)}) {
    EXPECT_EQ(::chown(f.c_str(), owner, owner), 0);
    EXPECT_EQ(::chmod(f.c_str(), 0644), 0);
  }
  return made;
}

TEST(SharedReaders, AnotherUsersReaderLeavesNothingTheOwnersWriterCannotWrite) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs two users other than the superuser";
  // The store of one user in a folder of mode 1777, where nobody may remove another user's files:
  // another user's reader opens first, the owner's reader beside it, and both close.
  constexpr uid_t kOwner = 65533;
  constexpr uid_t kOther = 65534;
  const SharedFolderStore store = owners_store_in_shared_folder(kOwner);
  const fs::path& p = store.p;
  const auto other = user_process(kOther, p);
  const auto owner = user_process(kOwner, p);
  if (other->ask("open").rfind("refused: Io", 0) == 0) GTEST_SKIP() << "another user cannot reach " << p << " here";
  // Another user's side files would be the owner's to read only, and theirs alone to remove.
  EXPECT_EQ(owner->ask("files").find(":" + std::to_string(kOther)), std::string::npos);
  EXPECT_EQ(owner->ask("open"), "ok");
  EXPECT_EQ(other->ask("close"), "ok");
  EXPECT_EQ(owner->ask("close"), "ok");
  EXPECT_EQ(owner->ask("files").find(":" + std::to_string(kOther)), std::string::npos);
  EXPECT_EQ(owner->ask("write"), "ok");
  EXPECT_EQ(other->ask("open"), "ok");
  EXPECT_EQ(other->ask("close"), "ok");
}

// The side files beside the catalogue `cat`, each with its owner: "-wal:<uid> -shm:<uid> ".
std::string side_files_with_owners(const fs::path& cat) {
  std::string found;
  for (const char* suffix : {"-wal", "-shm"}) {
    struct stat st {};
    if (::lstat((cat.string() + suffix).c_str(), &st) == 0) found += std::string(suffix) + ":" + std::to_string(st.st_uid) + " ";
  }
  return found;
}

TEST(SharedReaders, AnotherUsersReaderMakesNoSideFileWhereTheLogGoesAsItOpens) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs two users other than the superuser";
  // In a folder of mode 1777, another user's reader finds the owner's log with rows, which the
  // owner's last connection removes, with its index, between the reader's look and its first read
  // (held here by a lock of the catalogue that the reader's first read waits for). SQLite would
  // make both anew as that user's files, which the owner's writers may neither write nor remove.
  constexpr uid_t kOwner = 65533;
  constexpr uid_t kOther = 65534;
  const SharedFolderStore store = owners_store_in_shared_folder(kOwner);
  const fs::path cat = catalog_path(store.p);
  const fs::path log = cat.string() + "-wal";
  std::ofstream(log, std::ios::binary) << std::string(64, 'x');
  ASSERT_EQ(::chown(log.c_str(), kOwner, kOwner), 0);
  ASSERT_EQ(::chmod(log.c_str(), 0644), 0);
  // SQLite's lock bytes: a write lock over them keeps every connection's first read waiting.
  const int held = ::open(cat.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(held, 0);
  struct flock lock {};
  lock.l_type = F_WRLCK;
  lock.l_whence = SEEK_SET;
  lock.l_start = 0x40000000;
  lock.l_len = 512;
  ASSERT_EQ(::fcntl(held, F_SETLK, &lock), 0);
  const int watch = ::inotify_init1(IN_CLOEXEC);
  ASSERT_GE(watch, 0);
  ASSERT_GE(::inotify_add_watch(watch, cat.c_str(), IN_OPEN), 0);
  test_support::LinePeer reader([&](int, int out) {
    if (::setgid(kOther) != 0 || ::setuid(kOther) != 0) ::_exit(4);
    std::string answer;
    {
      auto conn = metadata::open_read_only(cat);
      answer = conn.ok() ? "open " + side_files_with_owners(cat) : "refused: " + conn.error().message();
    }
    test_support::write_line(out, answer + "| closed " + side_files_with_owners(cat));
    ::_exit(0);
  });
  // The reader opened the catalogue and waits for its first read: the log goes.
  alignas(inotify_event) char events[4096];
  pollfd poll_for{watch, POLLIN, 0};
  ASSERT_EQ(::poll(&poll_for, 1, 60'000), 1);
  ASSERT_GT(::read(watch, events, sizeof events), 0);
  ASSERT_EQ(::unlink(log.c_str()), 0);
  ::close(held);
  ::close(watch);
  EXPECT_EQ(reader.answer(), "open | closed ");
}

TEST(SharedReaders, TheOwnersWriterBesideAnotherUsersSideFiles) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs two users other than the superuser";
  // Another user's log and index (as a reader of an earlier build made them) in a folder of mode
  // 1777, where the owner may not remove them: while a connection of that user holds the
  // catalogue, the lock conflict the caller may try again; where nobody holds it, a leftover that
  // only its owner removes.
  constexpr uid_t kOwner = 65533;
  constexpr uid_t kOther = 65534;
  for (const bool held : {true, false}) {
    SCOPED_TRACE(held ? "held by a live connection" : "left behind");
    const SharedFolderStore store = owners_store_in_shared_folder(kOwner);
    const fs::path cat = catalog_path(store.p);
    for (const char* suffix : {"-wal", "-shm"}) {
      const fs::path side = cat.string() + suffix;
      std::ofstream(side, std::ios::binary).flush();
      ASSERT_EQ(::chown(side.c_str(), kOther, kOther), 0);
      ASSERT_EQ(::chmod(side.c_str(), 0644), 0);
    }
    // A reader's hold: a read lock of the catalogue's shared bytes.
    std::optional<test_support::LinePeer> holder;
    if (held) {
      holder.emplace([&](int in, int out) {
        if (::setgid(kOther) != 0 || ::setuid(kOther) != 0) ::_exit(4);
        const int fd = ::open(cat.c_str(), O_RDONLY | O_CLOEXEC);
        struct flock lock {};
        lock.l_type = F_RDLCK;
        lock.l_whence = SEEK_SET;
        lock.l_start = 0x40000002;
        lock.l_len = 1;
        test_support::write_line(out, fd >= 0 && ::fcntl(fd, F_SETLK, &lock) == 0 ? "ready" : "failed");
        char c = 0;
        while (::read(in, &c, 1) == 1) {
        }
        ::_exit(0);
      });
      ASSERT_EQ(holder->answer(), "ready");
    }
    const auto owner = user_process(kOwner, store.p);
    const std::string wrote = owner->ask("write");
    if (held) {
      EXPECT_EQ(wrote.rfind("refused: InvalidParameter: ", 0), 0u) << wrote;
      EXPECT_NE(wrote.find(cat.string() + " is open in another process"), std::string::npos) << wrote;
      EXPECT_NE(wrote.find("belongs to user " + std::to_string(kOther)), std::string::npos) << wrote;
    } else {
      EXPECT_EQ(wrote.rfind("refused: Sqlite: ", 0), 0u) << wrote;
      EXPECT_NE(wrote.find("attempt to write a readonly database"), std::string::npos) << wrote;
      // Nobody holds them, so waiting does not help: the text says whose they are and who may
      // remove them in a folder of mode 1777.
      EXPECT_NE(wrote.find("belongs to user " + std::to_string(kOther)), std::string::npos) << wrote;
      EXPECT_NE(wrote.find("No connection holds it"), std::string::npos) << wrote;
      EXPECT_NE(wrote.find("user " + std::to_string(kOther) + ", the owner of its folder"), std::string::npos)
          << wrote;
      EXPECT_EQ(wrote.find("readers are closed"), std::string::npos) << wrote;
    }
  }
}

}  // namespace
}  // namespace vellumar::store
