// The files beside a store that SQLite and the array file's journal make: a save folds the old
// catalogue's log in beside a reader of another process, a process that keeps a catalogue locked
// is the lock conflict to every open, create, copy and save, no call leaves a side file behind
// that nobody uses (a copy beside its source, a read-only close, a close of a catalogue it cannot
// write, an open or a save that ran out of space), the last close folds a log that holds rows, and
// a symbolic link at a side file is refused naming it.
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "forked_peer.h"
#include "maintenance_fixtures.h"
#include "metadata/metadata_store.h"
#include "store/files/side_files.h"
#include "store/saves/maintenance.h"

namespace vellumar::store {
namespace {

namespace fs = std::filesystem;
using namespace test;  // NOLINT

fs::path wal_of(const fs::path& store) { return catalog_path(store).string() + "-wal"; }
fs::path shm_of(const fs::path& store) { return catalog_path(store).string() + "-shm"; }

std::vector<std::string> side_files_of(const fs::path& store) {
  std::vector<std::string> found;
  for (const fs::path& f : {wal_of(store), shm_of(store)}) {
    if (fs::exists(fs::symlink_status(f))) found.push_back(f.filename().string());
  }
  return found;
}

// A store at `p` holding the series "old", whose catalogue's log holds a store attribute that a
// writer of another process committed there before it died.
void store_with_a_log(const fs::path& p) {
  {
    Store s = new_file_store(p);
    add_one(s, single("old"));
  }
  const pid_t pid = ::fork();
  if (pid == 0) {
    auto conn = metadata::Connection::open(catalog_path(p).string(), metadata::kOpenWritable);
    if (!conn.ok()) ::_exit(1);
    const Status st = conn->execute_batch(
        "PRAGMA wal_autocheckpoint=0; INSERT INTO store_attributes (key, value) VALUES ('k', 'v');");
    ::_exit(st.ok() ? 0 : 2);  // dies with its connection open: the log stays
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  ASSERT_GT(fs::file_size(wal_of(p)), 0u);
}

// A process with a connection to the catalogue at `cat` (read-only, or writable) that answers each
// line it is sent with `answer`; after the line "end" it leaves, and with it go its locks.
std::unique_ptr<test_support::LinePeer> catalog_peer(
    const fs::path& cat, bool writable, std::function<std::string(metadata::Connection&, const std::string&)> answer) {
  return std::make_unique<test_support::LinePeer>([cat, writable, answer](int in, int out) {
    auto conn = writable ? metadata::Connection::open(cat.string(), metadata::kOpenWritable) : metadata::open_read_only(cat);
    if (!conn.ok()) ::_exit(1);
    std::string line;
    char c = 0;
    while (::read(in, &c, 1) == 1) {
      if (c != '\n') {
        line += c;
        continue;
      }
      test_support::write_line(out, answer(*conn, line));
      if (line == "end") ::_exit(0);
      line.clear();
    }
    ::_exit(0);
  });
}

// A process reading the catalogue at `cat` in one read transaction: "begin" starts it, "read"
// answers how many store attributes it sees, "end" ends it.
std::unique_ptr<test_support::LinePeer> catalog_reader(const fs::path& cat) {
  return catalog_peer(cat, false, [](metadata::Connection& conn, const std::string& line) -> std::string {
    if (line == "begin") {
      return conn.execute_batch("BEGIN; SELECT count(*) FROM store_attributes;").ok() ? "done" : "failed";
    }
    if (line == "read") {
      auto stmt = conn.prepare("SELECT count(*) FROM store_attributes");
      auto row = stmt.ok() ? stmt->step() : Result<bool>(false);
      return row.ok() && *row ? std::to_string(*stmt->get_int64(0)) : "failed";
    }
    if (line == "end") return conn.execute_batch("COMMIT;").ok() ? "done" : "failed";
    return "done";
  });
}

// The store at `p` made by store_with_a_log, and a process that holds its catalogue in SQLite's
// exclusive locking mode, which keeps every other connection from reading it; "end" commits, and
// the process leaves when this is dropped.
std::unique_ptr<test_support::LinePeer> held_store_with_a_log(const fs::path& p) {
  store_with_a_log(p);
  auto holder = catalog_peer(catalog_path(p), true, [](metadata::Connection& conn, const std::string& line) -> std::string {
    if (line == "hold") {
      return conn.execute_batch("PRAGMA locking_mode=EXCLUSIVE; BEGIN EXCLUSIVE; SELECT count(*) FROM store_attributes;")
                     .ok()
                 ? "done"
                 : "failed";
    }
    if (line == "end") return conn.execute_batch("COMMIT;").ok() ? "done" : "failed";
    return "done";
  });
  EXPECT_EQ(holder->ask("hold"), "done");
  return holder;
}

// A reader of the old catalogue, of its latest state or of an older one, never stands in the way
// of a save onto the store: the new catalogue is written into the file in one transaction, the
// reader keeps reading the state it began with until its transaction ends, and then reads the
// saved store.
TEST(SideFiles, ASaveBesideAReaderOfAnyStateGoesThroughAndTheReaderKeepsItsState) {
  for (const bool reader_first : {false, true}) {
    SCOPED_TRACE(reader_first ? "the reader began before the log's last commit" : "the reader reads the latest state");
    TempDir dir("fold");
    const fs::path dest = dir.file("d.h5");
    std::unique_ptr<test_support::LinePeer> reader;
    if (reader_first) {
      {
        Store s = new_file_store(dest);
        add_one(s, single("old"));
      }
      reader = catalog_reader(catalog_path(dest));
      ASSERT_EQ(reader->ask("begin"), "done");
      // The committed attribute is after the reader's state.
      const pid_t pid = ::fork();
      if (pid == 0) {
        auto conn = metadata::Connection::open(catalog_path(dest).string(), metadata::kOpenWritable);
        const bool ok = conn.ok() && conn->execute_batch("PRAGMA wal_autocheckpoint=0; INSERT INTO "
                                                         "store_attributes (key, value) VALUES ('k', 'v');")
                                         .ok();
        ::_exit(ok ? 0 : 2);
      }
      int status = 0;
      ASSERT_EQ(::waitpid(pid, &status, 0), pid);
      ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
      ASSERT_EQ(reader->ask("read"), "0");
    } else {
      store_with_a_log(dest);
      reader = catalog_reader(catalog_path(dest));
      ASSERT_EQ(reader->ask("begin"), "done");
      ASSERT_EQ(reader->ask("read"), "1");
    }

    auto made = Store::create_with_catalog(std::nullopt, true, no_compression(), CatalogMode::Memory);
    VELLUMAR_ASSERT_OK(made);
    add_one(*made, single("new"));
    const Status saved = made->persist_to(dest);
    if (reader_first) {
      VELLUMAR_EXPECT_OK(saved);
      // The reader's state does not change under it.
      EXPECT_EQ(reader->ask("read"), "0");
      EXPECT_EQ(reader->ask("end"), "done");
      Store now = open_store(dest);
      EXPECT_EQ(*now.list_names(ListFilter{}), std::vector<std::string>{"new"});
      EXPECT_EQ(*now.get_store_attribute("k"), std::nullopt);
    } else {
      VELLUMAR_EXPECT_OK(saved);
      // The reader's state does not change under it.
      EXPECT_EQ(reader->ask("read"), "1");
      EXPECT_EQ(reader->ask("end"), "done");
      Store now = open_store(dest);
      EXPECT_EQ(*now.list_names(ListFilter{}), std::vector<std::string>{"new"});
      EXPECT_EQ(*now.get_store_attribute("k"), std::nullopt);
    }
  }
}

// A process that holds the old catalogue in SQLite's exclusive locking mode keeps every other
// connection from reading it: SQLite says "database is locked" once the fold's wait is over. That
// is the same refusal as a reader the fold cannot wait out, and the old store stays whole.
TEST(SideFiles, ASaveBesideAProcessThatLocksTheOldCatalogIsTheLockConflict) {
  TempDir dir("fold_locked");
  const fs::path dest = dir.file("d.h5");
  auto holder = held_store_with_a_log(dest);

  auto made = Store::create_with_catalog(std::nullopt, true, no_compression(), CatalogMode::Memory);
  VELLUMAR_ASSERT_OK(made);
  add_one(*made, single("new"));
  const Status saved = made->persist_to(dest);
  ASSERT_FALSE(saved.ok());
  VELLUMAR_EXPECT_ERROR_KIND(ErrorKind::InvalidParameter, saved);
  EXPECT_NE(saved.error().message().find("is open in another process"), std::string::npos) << saved.error().message();
  EXPECT_EQ(holder->ask("end"), "done");
  Store old = open_store(dest);
  EXPECT_EQ(*old.list_names(ListFilter{}), std::vector<std::string>{"old"});
  EXPECT_EQ(*old.get_store_attribute("k"), std::optional<std::string>("v"));
}

// The same process keeps every open, a create over the store and a copy from it waiting at
// some step that reads or writes the catalogue, whichever it is: each gets the lock conflict
// naming the catalogue, changes nothing, and may be tried again.
TEST(SideFiles, EveryOpenCreateAndCopyBesideAProcessThatLocksTheCatalogIsTheLockConflict) {
  TempDir dir("locked_catalog");
  const fs::path p = dir.file("s.h5");
  const fs::path cat = catalog_path(p);
  auto holder = held_store_with_a_log(p);
  struct Case {
    const char* what;
    std::function<Status()> call;
  };
  const auto opened = [](Result<Store> s) -> Status {
    if (!s.ok()) return std::move(s).error();
    return {};
  };
  const Case cases[] = {
      {"a read-only open", [&] { return opened(Store::open_with_catalog(p, true, CatalogMode::Attached)); }},
      {"a read-only open, catalogue in memory", [&] { return opened(Store::open_with_catalog(p, true, CatalogMode::Memory)); }},
      {"a writable open", [&] { return opened(Store::open_with_catalog(p, false, CatalogMode::Attached)); }},
      {"a writable open, catalogue in memory", [&] { return opened(Store::open_with_catalog(p, false, CatalogMode::Memory)); }},
      {"a create with overwrite", [&] { return opened(Store::create_replacing(p, no_compression(), CatalogMode::Attached)); }},
      {"a copy", [&] { return opened(Store::open_copy(p, dir.file("c.h5"), CatalogMode::Attached)); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Status st = c.call();
    ASSERT_FALSE(st.ok());
    VELLUMAR_EXPECT_ERROR_KIND(ErrorKind::InvalidParameter, st);
    EXPECT_EQ(st.error().text().rfind(cat.string() + " is open in another process, which must close it first", 0), 0u)
        << st.error().text();
  }
  holder.reset();  // waits for the holder's process to end, and its lock with it
  EXPECT_FALSE(fs::exists(dir.file("c.h5")));
  Store old = open_store(p);
  EXPECT_EQ(*old.list_names(ListFilter{}), std::vector<std::string>{"old"});
  EXPECT_EQ(*old.get_store_attribute("k"), std::optional<std::string>("v"));
}

// A save that fails after the fold leaves the old store with the rows its log held.
TEST(SideFiles, TheFoldBesideAReaderKeepsTheLogsRowsInTheOldStoreWhenTheSaveFailsLater) {
  TempDir dir("fold-fail");
  const fs::path dest = dir.file("d.h5");
  store_with_a_log(dest);
  const std::unique_ptr<test_support::LinePeer> reader = catalog_reader(catalog_path(dest));
  ASSERT_EQ(reader->ask("begin"), "done");
  // Fails the rename of the new array file, after the old log was folded.
  struct FailRenames : FileOpsWrapper {
    FailRenames() : FileOpsWrapper(system_file_ops()) {}
    Status rename(const fs::path&, const fs::path&, bool) override { return TimeSeriesError::io_message("injected"); }
  } ops;
  auto made = Store::create_with_catalog(std::nullopt, true, no_compression(), CatalogMode::Memory);
  VELLUMAR_ASSERT_OK(made);
  add_one(*made, single("new"));
  ASSERT_FALSE(StoreMaintenance::persist_to(engine_of(*made), ops, dest).ok());
  EXPECT_EQ(reader->ask("end"), "done");
  Store old = open_store(dest);
  EXPECT_EQ(*old.list_names(ListFilter{}), std::vector<std::string>{"old"});
  EXPECT_EQ(*old.get_store_attribute("k"), std::optional<std::string>("v"));
}

TEST(SideFiles, ACopyLeavesNoSideFilesBesideASourceNobodyHasOpen) {
  struct Case {
    const char* what;
    bool refused;
  } cases[] = {{"a copy that returns", false}, {"a copy refused after its snapshot", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir("copy-side");
    const fs::path src = dir.file("s.h5");
    {
      Store s = new_file_store(src);
      add_one(s, single("a"));
    }
    if (c.refused) {
      // The halves of two saves: the copy reads both, then refuses.
      {
        Store other = new_file_store(dir.file("o.h5"));
        add_one(other, single("b"));
      }
      fs::copy_file(dir.file("o.h5"), src, fs::copy_options::overwrite_existing);
    }
    auto copied = Store::open_copy(src, dir.file("c.h5"), CatalogMode::Attached);
    EXPECT_EQ(copied.ok(), !c.refused);
    EXPECT_EQ(side_files_of(src), std::vector<std::string>{});
  }
}

TEST(SideFiles, AHandleOfACatalogReachedThroughALinkLeavesNoSideFilesBesideWhereTheLinkLeads) {
  // SQLite names the side files after the file the link at the catalogue's name leads to.
  struct Case {
    const char* what;
    std::function<Result<size_t>(const fs::path& linked, const fs::path& copy)> read;
  } cases[] = {
      {"a read-only open",
       [](const fs::path& linked, const fs::path&) -> Result<size_t> {
         VELLUMAR_ASSIGN_OR_RETURN(Store s, Store::open_with_catalog(linked, true, CatalogMode::Attached));
         VELLUMAR_ASSIGN_OR_RETURN(const auto names, s.list_names(ListFilter{}));
         return names.size();
       }},
      {"a read-only open, catalogue in memory",
       [](const fs::path& linked, const fs::path&) -> Result<size_t> {
         VELLUMAR_ASSIGN_OR_RETURN(Store s, Store::open_with_catalog(linked, true, CatalogMode::Memory));
         VELLUMAR_ASSIGN_OR_RETURN(const auto names, s.list_names(ListFilter{}));
         return names.size();
       }},
      {"a copy",
       [](const fs::path& linked, const fs::path& copy) -> Result<size_t> {
         VELLUMAR_ASSIGN_OR_RETURN(Store s, Store::open_copy(linked, copy, CatalogMode::Attached));
         VELLUMAR_ASSIGN_OR_RETURN(const auto names, s.list_names(ListFilter{}));
         return names.size();
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir("linked-side");
    fs::create_directory(dir.file("real"));
    fs::create_directory(dir.file("where"));
    const fs::path target = dir.file("real") / "t.h5";
    {
      Store s = new_file_store(target);
      add_one(s, single("a"));
    }
    const fs::path linked = dir.file("where") / "s.h5";
    fs::copy_file(target, linked);
    fs::create_symlink(catalog_path(target), catalog_path(linked));
    const Result<size_t> read = c.read(linked, dir.file("c.h5"));
    VELLUMAR_ASSERT_OK(read);
    EXPECT_EQ(*read, 1u);
    EXPECT_EQ(side_files_of(target), std::vector<std::string>{});
    EXPECT_EQ(side_files_of(linked), std::vector<std::string>{});
    EXPECT_TRUE(fs::is_symlink(catalog_path(linked)));
  }
}

// The answer `body` gives in a forked child, which then leaves.
std::string answer_in_child(const std::function<std::string()>& body) {
  test_support::LinePeer child([&](int, int out) {
    test_support::write_line(out, body());
    ::_exit(0);
  });
  return child.answer();
}

// Opens the store read-only, reads it and closes it in a child that cannot write the catalogue,
// and answers which side files are then left.
std::string close_where_the_catalog_is_read_only(const fs::path& p) {
  return answer_in_child([&]() -> std::string {
    if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(4);
    if (::access(p.c_str(), R_OK) != 0 || ::access(catalog_path(p).c_str(), W_OK) == 0) return "unreachable";
    auto s = Store::open_with_catalog(p, true, CatalogMode::Attached);
    if (!s.ok()) return "failed: " + s.error().message();
    std::string answer = s->list_names(ListFilter{}).ok() ? "" : "failed to read";
    { Store closing = std::move(*s); }
    for (const std::string& f : side_files_of(p)) answer += f + " ";
    return answer.empty() ? "none" : answer;
  });
}

TEST(SideFiles, TheLastReadOnlyCloseRemovesTheSideFilesOfACatalogItCannotWrite) {
  const std::unique_ptr<TempDir> dir = test_support::shared_temp_dir("ro-catalog");
  const fs::path p = dir->file("s.h5");
  {
    Store s = new_file_store(p);
    add_one(s, single("a"));
  }
  ASSERT_EQ(::chmod(p.c_str(), 0644), 0);
  ASSERT_EQ(::chmod(catalog_path(p).c_str(), 0444), 0);
  const std::string alone = close_where_the_catalog_is_read_only(p);
  if (alone == "unreachable") GTEST_SKIP() << "another user cannot reach " << p << " here";
  EXPECT_EQ(alone, "none");
  // Beside a reader of this process, the side files stay for it; its own close removes them.
  Store held = open_store(p, CatalogMode::Attached, true);
  ASSERT_TRUE(held.list_names(ListFilter{}).ok());
  EXPECT_EQ(close_where_the_catalog_is_read_only(p), "s.h5.sqlite-wal s.h5.sqlite-shm ");
  ASSERT_TRUE(held.list_names(ListFilter{}).ok());
  { Store closing = std::move(held); }
  EXPECT_EQ(side_files_of(p), std::vector<std::string>{});
}

// Runs `body` in a child with a mount namespace of its own, in which a tmpfs of `bytes` bytes is
// mounted at `at`, and returns its answer; "no mount" when no tmpfs can be mounted here.
std::string answer_on_small_tmpfs(const fs::path& at, uintmax_t bytes, const std::function<std::string()>& body) {
  return answer_in_child([&]() -> std::string {
    const std::string options = "size=" + std::to_string(bytes);
    if (::unshare(CLONE_NEWNS) != 0 || ::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount("tmpfs", at.c_str(), "tmpfs", 0, options.c_str()) != 0) {
      return "no mount";
    }
    return body();
  });
}

// A save onto a new path on a file system that fills up (a small tmpfs, mounted in a mount
// namespace of a child of its own) leaves no temporary beside the destination, the array file's
// journal included.
TEST(SideFiles, ASaveOntoAFullDiskLeavesNoTemporaryBesideItsDestination) {
  TempDir dir("full");
  const fs::path src = dir.file("s.h5");
  {
    Store s = new_file_store(src);
    for (int i = 0; i < 200; ++i) add_one(s, single("s" + std::to_string(i), 240, i));
  }
  const uintmax_t size = fs::file_size(src);
  const fs::path full = dir.file("full");
  fs::create_directory(full);
  int failed = 0;
  for (const bool arrays_only : {false, true}) {
    for (const uintmax_t room : {uintmax_t{16384}, uintmax_t{65536}, size / 2}) {
      SCOPED_TRACE(std::string(arrays_only ? "persist_arrays_to" : "persist_to") + ", room " + std::to_string(room));
      const std::string answer = answer_on_small_tmpfs(full, room, [&]() -> std::string {
        auto s = Store::open_with_catalog(src, true, CatalogMode::Attached);
        if (!s.ok()) return "open failed: " + s.error().message();
        const fs::path dest = full / "d.h5";
        const Status st = arrays_only ? s->persist_arrays_to(dest) : s->persist_to(dest);
        std::string answer = st.ok() ? "saved" : "failed";
        for (const std::string& f : files_containing(full, ".persist-")) answer += " " + f;
        return answer;
      });
      if (answer == "no mount") GTEST_SKIP() << "no tmpfs can be mounted here";
      if (answer == "failed") ++failed;
      EXPECT_TRUE(answer == "saved" || answer == "failed") << answer;
    }
  }
  EXPECT_GT(failed, 0);
}

// Opens that a full disk refuses (a small tmpfs, filled up, in a mount namespace of a child of its
// own), read-only and writable, the catalogue attached or in memory: each leaves the store's
// folder as it found it, without the catalogue's log and index or the array file's journal.
TEST(SideFiles, AnOpenRefusedOnAFullDiskLeavesNoSideFiles) {
  TempDir dir("full-open");
  const fs::path full = dir.file("full");
  fs::create_directory(full);
  const std::string answer = answer_on_small_tmpfs(full, 1048576, [&]() -> std::string {
    const fs::path p = full / "s.h5";
    {
      Store s = new_file_store(p);
      add_one(s, single("a"));
    }
    // Everything left, to the last byte the file system gives.
    const int filler = ::open((full / "filler").c_str(), O_WRONLY | O_CREAT, 0644);
    const std::vector<char> block(4096, 'x');
    for (size_t chunk : {size_t{4096}, size_t{512}, size_t{1}}) {
      while (::write(filler, block.data(), chunk) == static_cast<ssize_t>(chunk)) {
      }
    }
    ::close(filler);
    std::string answer;
    int refused = 0;
    for (const bool read_only : {true, false}) {
      for (const CatalogMode mode : {CatalogMode::Attached, CatalogMode::Memory}) {
        {
          auto s = Store::open_with_catalog(p, read_only, mode);
          refused += s.ok() ? 0 : 1;
        }
        std::vector<std::string> left;
        for (const auto& e : fs::directory_iterator(full)) left.push_back(e.path().filename().string());
        std::sort(left.begin(), left.end());
        if (left != std::vector<std::string>{"filler", "s.h5", "s.h5.sqlite"}) {
          answer += std::string(read_only ? "read-only" : "writable") +
                    (mode == CatalogMode::Memory ? " (catalog in memory)" : "") + " left:";
          for (const std::string& f : left) answer += " " + f;
          answer += "; ";
        }
      }
    }
    return answer.empty() ? "none left, refused " + std::to_string(refused) : answer;
  });
  if (answer == "no mount") GTEST_SKIP() << "no tmpfs can be mounted here";
  EXPECT_EQ(answer, "none left, refused 4");
}

// A writer that closes while a reader of an older state holds the catalogue leaves its last
// commit in the log. The last handle to close, a read-only one, folds it into the catalogue (its
// process may write that file), and nothing is left beside the store.
TEST(SideFiles, TheLastReadOnlyCloseFoldsALogThatHoldsRowsWhereItMayWriteTheCatalog) {
  TempDir dir("fold-close");
  const fs::path p = dir.file("s.h5");
  {
    Store s = new_file_store(p);
    add_one(s, single("a"));
  }
  // "begin" starts a read transaction, "commit" ends it and keeps the connection.
  auto reader = catalog_peer(catalog_path(p), false, [](metadata::Connection& conn, const std::string& line) {
    if (line == "begin") return conn.execute_batch("BEGIN; SELECT count(*) FROM store_attributes;").ok() ? "done" : "failed";
    if (line == "commit") return conn.execute_batch("COMMIT;").ok() ? "done" : "failed";
    return "done";
  });
  ASSERT_EQ(reader->ask("begin"), "done");
  {
    Store s = open_store(p);
    add_one(s, single("late"));
  }
  ASSERT_GT(fs::file_size(wal_of(p)), 0u);
  ASSERT_EQ(reader->ask("commit"), "done");
  // Beside a reader that still has the catalogue open, the close leaves everything to it.
  {
    Store s = open_store(p, CatalogMode::Attached, true);
    EXPECT_EQ(s.list_names(ListFilter{})->size(), 2u);
  }
  EXPECT_GT(fs::file_size(wal_of(p)), 0u);
  reader.reset();  // waits for the reader's process to end, and its locks with it
  {
    Store s = open_store(p, CatalogMode::Attached, true);
    EXPECT_EQ(s.list_names(ListFilter{})->size(), 2u);
  }
  EXPECT_EQ(side_files_of(p), std::vector<std::string>{});
  // Folded into the file itself: the catalogue alone holds the late series.
  auto alone = metadata::Connection::open(catalog_path(p).string(), metadata::kOpenReadOnly);
  VELLUMAR_ASSERT_OK(alone);
  EXPECT_EQ(*alone->query_int64("SELECT count(*) FROM time_series_associations"), std::optional<int64_t>(2));
}

// SQLite opens a catalogue's side files only under their own names: a symbolic link at one is
// refused by every open and by a copy from the store, as an Io error naming that file, and the
// link stays as it was.
TEST(SideFiles, ALinkAtASideFileIsRefusedNamingIt) {
  for (const char* suffix : {"-wal", "-shm", "-journal"}) {
    for (const bool dangling : {false, true}) {
      SCOPED_TRACE(std::string(suffix) + (dangling ? ", a link to nothing" : ", a link to a file"));
      TempDir dir("side-link");
      const fs::path p = dir.file("s.h5");
      {
        Store s = new_file_store(p);
        add_one(s, single("a"));
      }
      const fs::path side = catalog_path(p).string() + suffix;
      const fs::path target = dir.file("target");
      if (!dangling) std::ofstream(target) << "";
      fs::create_symlink(target, side);
      for (const bool read_only : {true, false}) {
        for (const CatalogMode mode : {CatalogMode::Attached, CatalogMode::Memory}) {
          auto s = Store::open_with_catalog(p, read_only, mode);
          ASSERT_FALSE(s.ok());
          VELLUMAR_EXPECT_ERROR_KIND(ErrorKind::Io, s);
          EXPECT_NE(s.error().message().find(side.string()), std::string::npos) << s.error().message();
        }
      }
      auto copied = Store::open_copy(p, dir.file("c.h5"), CatalogMode::Attached);
      ASSERT_FALSE(copied.ok());
      VELLUMAR_EXPECT_ERROR_KIND(ErrorKind::Io, copied);
      EXPECT_NE(copied.error().message().find(side.string()), std::string::npos) << copied.error().message();
      EXPECT_TRUE(fs::is_symlink(side));
      EXPECT_EQ(fs::read_symlink(side), target);
    }
  }
}

}  // namespace
}  // namespace vellumar::store
