// Copying a store that a writer changes meanwhile: a copy is published only when its array file
// and its catalogue come from one committed state of the source, and only when the catalogue
// names nothing the array file lacks.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <poll.h>
#include <sys/fanotify.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include "forked_peer.h"
#include "storage/hdf5/driver/journal_driver.h"
#include "store/files/array_file_watch.h"
#include "store/saves/copy.h"
#include "store/saves/create.h"
#include "store/engine.h"
#include "store/files/file_ops.h"
#include "store/saves/maintenance.h"
#include "store/open.h"
#include "store_files.h"
#include "support/full_disk.h"
#include "support/temp_dir.h"

namespace vellumar::store {
namespace {

namespace fs = std::filesystem;
using files_test::none;
using files_test::put_series;
using files_test::read_all;
using test_support::TempDir;

Store create(const fs::path& p) {
  auto s = Store::create_with_catalog(p, false, none(), CatalogMode::Attached);
  VELLUMAR_EXPECT_OK(s);
  return std::move(s).value();
}

std::set<std::string> names_starting(const fs::path& dir, const std::string& prefix) {
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) {
    const std::string n = e.path().filename().string();
    if (n.rfind(prefix, 0) == 0) names.insert(n);
  }
  return names;
}

// Runs `writer` after each of the first `times` copies of an array file, between the array
// file's copy and the catalogue's: the window in which a writer of another process commits.
class WriterAfterArrayCopy : public FileOpsWrapper {
 public:
  WriterAfterArrayCopy(std::function<void()> writer, int times)
      : FileOpsWrapper(system_file_ops()), writer_(std::move(writer)), times_(times) {}
  Status copy_file(const fs::path& from, const fs::path& to) override {
    Status st = FileOpsWrapper::copy_file(from, to);
    if (++copies <= times_) writer_();
    return st;
  }
  int copies = 0;

 private:
  std::function<void()> writer_;
  int times_;
};

uint64_t remove_named(Store& s, const std::string& name) {
  ListFilter filter;
  filter.name = name;
  auto removed = s.remove_by_filter(filter);
  VELLUMAR_EXPECT_OK(removed);
  return removed.ok() ? *removed : 0;
}

// A commit of the source's array file while the copy reads it sends the copy round again; the
// copy published holds the source's state after that commit, complete.
TEST(OpenCopy, ACommitWhileTheCopyReadsIsNeverPublished) {
  struct Case {
    const char* what;
    std::function<void(Store&)> writer;
    std::map<std::string, double> after;
  };
  const Case cases[] = {
      {"an add", [](Store& s) { VELLUMAR_ASSERT_OK(put_series(s, "b", 2)); }, {{"a", 1}, {"b", 2}}},
      {"a removal", [](Store& s) { EXPECT_EQ(remove_named(s, "a"), 1u); }, {}},
      {"a compaction", [](Store& s) { VELLUMAR_ASSERT_OK(s.compact()); }, {{"a", 1}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir("copy-commit");
    const fs::path src = dir.file("src.h5"), dest = dir.file("dest.h5");
    Store s = create(src);
    VELLUMAR_ASSERT_OK(put_series(s, "a", 1));
    WriterAfterArrayCopy ops([&] { c.writer(s); }, 1);
    auto copied = open_copy_with(ops, src, dest, CatalogMode::Attached);
    VELLUMAR_ASSERT_OK(copied);
    Store copy = EngineAccess::wrap(std::move(copied).value());
    EXPECT_EQ(ops.copies, 2);
    EXPECT_EQ(read_all(copy), c.after);
    auto problems = copy.verify_integrity();
    VELLUMAR_ASSERT_OK(problems);
    EXPECT_EQ(*problems, std::vector<std::string>{});
    for (const std::string& n : names_starting(dir.path(), "dest.h5")) EXPECT_EQ(n.find(".copy-"), std::string::npos) << n;
  }
}

TEST(OpenCopy, AWriterThatKeepsCommittingIsRefusedAndNothingIsPublished) {
  TempDir dir("copy-busy");
  const fs::path src = dir.file("src.h5"), dest = dir.file("dest.h5");
  Store s = create(src);
  VELLUMAR_ASSERT_OK(put_series(s, "a", 1));
  int n = 0;
  WriterAfterArrayCopy ops(
      [&] {
        ++n;
        VELLUMAR_ASSERT_OK(put_series(s, "w" + std::to_string(n), 10 + n));
      },
      1000);
  auto copy = open_copy_with(ops, src, dest, CatalogMode::Attached);
  ASSERT_FALSE(copy.ok());
  VELLUMAR_EXPECT_ERROR_KIND(ErrorKind::Io, copy);
  EXPECT_EQ(copy.error().text(), "cannot copy the store at " + src.string() +
                                     ": a writer kept changing it (5 attempts); copy it while no process writes it");
  EXPECT_EQ(ops.copies, 5);
  EXPECT_EQ(names_starting(dir.path(), "dest.h5"), std::set<std::string>{});
  EXPECT_EQ(read_all(s).size(), 6u);
}

// A source whose catalogue names an array its array file lacks is not copied: the copy would
// list a series that no read finds.
TEST(OpenCopy, ASourceWithADanglingReferenceIsRefused) {
  TempDir dir("copy-dangling");
  const fs::path src = dir.file("src.h5"), dest = dir.file("dest.h5");
  {
    Store s = create(src);
    VELLUMAR_ASSERT_OK(put_series(s, "a", 1));
    VELLUMAR_ASSERT_OK(engine_of(s).metadata().connection().execute(
        "UPDATE time_series_associations SET data_hash = zeroblob(32)"));
  }
  WriterAfterArrayCopy ops([] {}, 0);
  auto copy = open_copy_with(ops, src, dest, CatalogMode::Attached);
  ASSERT_FALSE(copy.ok());
  VELLUMAR_EXPECT_ERROR_KIND(ErrorKind::IntegrityError, copy);
  EXPECT_EQ(copy.error().text(), "cannot copy the store at " + src.string() +
                                     ": dangling reference: the catalog references array " +
                                     std::string(64, '0') + " but the array file does not hold it");
  EXPECT_EQ(ops.copies, 1);
  EXPECT_EQ(names_starting(dir.path(), "dest.h5"), std::set<std::string>{});
}

void say(int fd, const std::string& line) { EXPECT_TRUE(test_support::write_line(fd, line)); }
std::string hear(int fd) { return test_support::read_line(fd); }

// A save's file steps that stop before the `nth` step after the array file's rename, up to the
// catalogue's taking its place: says "stopped" on `out` and waits for a line on `in`.
class StopBetweenTheRenames : public FileOpsWrapper {
 public:
  StopBetweenTheRenames(fs::path array_file, int nth, int in, int out)
      : FileOpsWrapper(system_file_ops()), array_file_(std::move(array_file)),
        catalog_(catalog_path(array_file_)), nth_(nth), in_(in), out_(out) {}
  Status create_exclusive(const fs::path& p) override { return step(), FileOpsWrapper::create_exclusive(p); }
  // The new catalogue's content written into the catalogue that is there ends the gap as its
  // rename onto the name does.
  Status write(const fs::path& f, const std::function<Status()>& body) override {
    step();
    Status st = FileOpsWrapper::write(f, body);
    if (f == catalog_) between_ = false;
    return st;
  }
  Status sync_file(const fs::path& p) override { return step(), FileOpsWrapper::sync_file(p); }
  Status sync_dir(const fs::path& d) override { return step(), FileOpsWrapper::sync_dir(d); }
  Status remove(const fs::path& p) override { return step(), FileOpsWrapper::remove(p); }
  Status link(const fs::path& a, const fs::path& b) override { return step(), FileOpsWrapper::link(a, b); }
  Status rename(const fs::path& from, const fs::path& to, bool replace) override {
    step();
    if (to == catalog_) between_ = false;
    Status st = FileOpsWrapper::rename(from, to, replace);
    if (to == array_file_) between_ = true;
    return st;
  }
  bool stopped = false;

 private:
  void step() {
    if (!between_ || ++seen_ != nth_) return;
    stopped = true;
    say(out_, "stopped");
    (void)hear(in_);
  }

  fs::path array_file_, catalog_;
  int nth_, in_, out_;
  bool between_ = false;
  int seen_ = 0;
};

// Lets the stopped save go on to its end just before the copy's second try reads the source.
class SaveEndsBeforeTheSecondTry : public FileOpsWrapper {
 public:
  SaveEndsBeforeTheSecondTry(int to_saver, int from_saver)
      : FileOpsWrapper(system_file_ops()), to_(to_saver), from_(from_saver) {}
  Status copy_file(const fs::path& from, const fs::path& to) override {
    if (++copies == 2) {
      say(to_, "go");
      EXPECT_EQ(hear(from_), "saved");
    }
    return FileOpsWrapper::copy_file(from, to);
  }
  int copies = 0;

 private:
  int to_, from_;
};

// A copy that falls between the two renames of a save by the source's writer (the array file
// renamed, the catalogue not yet) takes the halves of two saves: it is taken again, and the copy
// published holds the saved store whole. At every step between the renames, for a save onto the
// store's own path with the catalogue in memory and for a replacing create.
TEST(OpenCopy, ACopyBetweenTheRenamesOfASaveGoesRoundAgain) {
  struct Case {
    const char* what;
    std::function<Status(FileOps&, const fs::path&)> save;
    std::map<std::string, double> after;
  };
  const Case cases[] = {
      {"a save onto the own path, catalogue in memory",
       [](FileOps& ops, const fs::path& p) -> Status {
         auto s = Store::open_with_catalog(p, false, CatalogMode::Memory);
         if (!s.ok()) return std::move(s).error();
         VELLUMAR_RETURN_IF_ERROR(put_series(*s, "b", 2));
         return StoreMaintenance::persist_to(engine_of(*s), ops, p);
       },
       {{"a", 1}, {"b", 2}}},
      {"a replacing create",
       [](FileOps& ops, const fs::path& p) -> Status {
         auto made = create_file_store(ops, p, none(), CatalogMode::Attached, true);
         if (!made.ok()) return std::move(made).error();
         return {};
       },
       {}},
  };
  for (const Case& c : cases) {
    for (int nth = 1;; ++nth) {
      SCOPED_TRACE(std::string(c.what) + ", stopped before step " + std::to_string(nth) + " after the first rename");
      TempDir dir("copy-between-renames");
      const fs::path src = dir.file("src.h5"), dest = dir.file("dest.h5");
      {
        Store s = create(src);
        VELLUMAR_ASSERT_OK(put_series(s, "a", 1));
      }
      const test_support::ForkedPeer saver = test_support::fork_peer([&](int in, int out) {
        StopBetweenTheRenames ops(src, nth, in, out);
        const Status saved = c.save(ops, src);
        if (!ops.stopped) say(out, "done");
        say(out, saved.ok() ? "saved" : "failed " + saved.error().message());
        (void)hear(in);
        ::_exit(0);
      });
      const std::string first = hear(saver.in);
      if (first == "stopped") {
        SaveEndsBeforeTheSecondTry ops(saver.out, saver.in);
        auto copied = open_copy_with(ops, src, dest, CatalogMode::Attached);
        VELLUMAR_EXPECT_OK(copied);
        EXPECT_GE(ops.copies, 2);
        if (copied.ok()) {
          Store copy = EngineAccess::wrap(std::move(copied).value());
          EXPECT_EQ(read_all(copy), c.after);
        }
      } else {
        EXPECT_EQ(first, "done");
        EXPECT_EQ(hear(saver.in), "saved");
      }
      say(saver.out, "exit");
      ::close(saver.out);
      ::close(saver.in);
      int status = 0;
      ::waitpid(saver.pid, &status, 0);
      if (first != "stopped") {
        EXPECT_GT(nth, 1) << "the save never stopped between its renames";
        break;
      }
    }
  }
}

// A source whose halves really come from two saves, with no process holding it, is refused as
// its own open refuses it, naming the source, and nothing is published.
TEST(OpenCopy, ASourceWhoseHalvesDoNotMatchIsRefused) {
  TempDir dir("copy-mismatched");
  const fs::path src = dir.file("src.h5"), other = dir.file("other.h5"), dest = dir.file("dest.h5");
  { Store s = create(src); }
  { Store s = create(other); }
  fs::copy_file(other, src, fs::copy_options::overwrite_existing);
  auto opened = Store::open_with_catalog(src, true, CatalogMode::Attached);
  ASSERT_FALSE(opened.ok());
  WriterAfterArrayCopy ops([] {}, 0);
  auto copy = open_copy_with(ops, src, dest, CatalogMode::Attached);
  ASSERT_FALSE(copy.ok());
  VELLUMAR_EXPECT_ERROR_KIND(ErrorKind::MismatchedArtifact, copy);
  EXPECT_EQ(copy.error().found_text(), opened.error().found_text());
  EXPECT_EQ(copy.error().expected_text(), opened.error().expected_text());
  EXPECT_NE(copy.error().message().find("The store at " + src.string() + " cannot be copied"), std::string::npos)
      << copy.error().message();
  EXPECT_EQ(ops.copies, 1);
  EXPECT_EQ(names_starting(dir.path(), "dest.h5"), std::set<std::string>{});
}

// Another process that, once told to watch, takes the lock of the file at `path` then just after
// this process (`copier`) next looked at that lock: a save that begins then. It watches the file's
// opens and closes through the kernel's access-permission events, which hold every open of the
// file until they are answered: the first close of the file by `copier` ends its look at the lock,
// so the lock is taken before any later open of the file by `copier` goes on. Every open is let
// through. Forked before the call under test, so that it shares none of that call's descriptors.
// Needs the right to watch the file system's accesses.
class LockAfterTheLook {
 public:
  // Whether this process may watch accesses (root, here).
  static bool possible() {
    const int fd = ::fanotify_init(FAN_CLASS_CONTENT | FAN_CLOEXEC, O_RDONLY);
    if (fd < 0) return false;
    ::close(fd);
    return true;
  }

  LockAfterTheLook(const fs::path& path, pid_t copier)
      : peer_([path, copier](int in, int out) {
          if (hear(in) != "watch") ::_exit(0);
          const int file = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
          const int fan = ::fanotify_init(FAN_CLASS_CONTENT | FAN_CLOEXEC, O_RDONLY | O_CLOEXEC);
          if (file < 0 || fan < 0 ||
              ::fanotify_mark(fan, FAN_MARK_ADD, FAN_OPEN_PERM | FAN_CLOSE_NOWRITE, AT_FDCWD, path.c_str()) != 0) {
            say(out, "cannot watch");
            ::_exit(1);
          }
          say(out, "watching");
          bool taken = false;
          for (;;) {
            pollfd fds[2] = {{fan, POLLIN, 0}, {in, POLLIN, 0}};
            if (::poll(fds, 2, -1) < 0) continue;
            if (fds[0].revents & POLLIN) {
              alignas(fanotify_event_metadata) char buf[4096];
              const ssize_t n = ::read(fan, buf, sizeof buf);
              auto* ev = reinterpret_cast<fanotify_event_metadata*>(buf);
              for (ssize_t left = n; left > 0 && FAN_EVENT_OK(ev, left); ev = FAN_EVENT_NEXT(ev, left)) {
                if ((ev->mask & FAN_CLOSE_NOWRITE) && ev->pid == copier && !taken) {
                  // The kernel tells of the close before it drops the lock the look took: waited for.
                  taken = ::flock(file, LOCK_EX) == 0;
                  if (!taken) say(out, "cannot lock");
                }
                if (ev->mask & FAN_OPEN_PERM) {
                  const fanotify_response allow{ev->fd, FAN_ALLOW};
                  (void)::write(fan, &allow, sizeof allow);
                }
                if (ev->fd >= 0) ::close(ev->fd);
              }
            }
            if (fds[1].revents & (POLLIN | POLLHUP)) {
              // The end of the input ends the watch with the process.
              if (hear(in) != "let go") ::_exit(0);
              say(out, taken && ::flock(file, LOCK_UN) == 0 ? "let go" : "never took it");
              taken = true;  // held no more, and not taken again
            }
          }
        }) {}

  // Starts the watch of the file now at the path: true once it is on.
  bool watch() { return peer_.ask("watch") == "watching"; }
  // "let go" when the lock was taken and is released now.
  std::string let_go() { return peer_.ask("let go"); }

 private:
  test_support::LinePeer peer_;
};

// A save onto the source by another process that lets go of the source at once, finishing while
// the copy checks the pair it read (the new array file, the old catalogue): the copy goes round
// again, though no process holds the source any more, and publishes the saved store whole. So it
// does when the next save's process takes the source's lock just after the copy looked at it,
// before the copy reads the source's halves again: the source is sound, never refused as a source
// whose halves do not pair.
TEST(OpenCopy, ASaveThatEndsWhileTheCopyChecksItsPairSendsTheCopyRoundAgain) {
  struct Case {
    const char* what;
    std::function<Result<Store>(const fs::path& dir)> saved_from;
  };
  const Case cases[] = {
      {"a save from memory",
       [](const fs::path&) { return Store::create_with_catalog(std::nullopt, true, none(), CatalogMode::Memory); }},
      {"a save from another store", [](const fs::path& dir) {
         return Store::create_with_catalog(dir / "other.h5", false, none(), CatalogMode::Attached);
       }},
  };
  const bool can_watch = LockAfterTheLook::possible();
  if (!can_watch) std::fputs("this process may not watch the file system's accesses: no next save\n", stderr);
  for (const Case& c : cases) {
    for (const bool next_save : {false, true}) {
      if (next_save && !can_watch) continue;
      SCOPED_TRACE(std::string(c.what) + (next_save ? ", the next save taking the source after the look" : ""));
      TempDir dir("copy-save-lets-go");
      const fs::path src = dir.file("src.h5"), dest = dir.file("dest.h5");
      {
        Store s = create(src);
        VELLUMAR_ASSERT_OK(put_series(s, "a", 1));
      }
      const test_support::ForkedPeer saver = test_support::fork_peer([&](int in, int out) {
        StopBetweenTheRenames ops(src, 1, in, out);
        Status saved = TimeSeriesError::not_found();
        {
          Result<Store> from = c.saved_from(dir.path());
          if (from.ok()) saved = put_series(*from, "b", 2);
          if (from.ok() && saved.ok()) saved = StoreMaintenance::persist_to(engine_of(*from), ops, src);
          if (!from.ok()) saved = std::move(from).error();
        }  // lets go of the source at once
        if (!ops.stopped) say(out, "done");
        say(out, saved.ok() ? "saved" : "failed " + saved.error().message());
        (void)hear(in);
        ::_exit(0);
      });
      ASSERT_EQ(hear(saver.in), "stopped");
      std::optional<LockAfterTheLook> next;
      if (next_save) next.emplace(src, ::getpid());
      // The save ends after the copy read its first pair and before it checks it; the next save
      // then waits for the copy's look at the lock, and lets go as the copy goes round again.
      class SaveEndsBeforeThePairCheck : public FileOpsWrapper {
       public:
        SaveEndsBeforeThePairCheck(int to_saver, int from_saver, LockAfterTheLook* next)
            : FileOpsWrapper(system_file_ops()), to_(to_saver), from_(from_saver), next_(next) {}
        Status copy_file(const fs::path& from, const fs::path& to) override {
          if (++copies == 2 && next_ != nullptr) {
            EXPECT_EQ(next_->let_go(), "let go");
          }
          return FileOpsWrapper::copy_file(from, to);
        }
        Status sync_file(const fs::path& p) override {
          if (!released_) {
            released_ = true;
            say(to_, "go");
            EXPECT_EQ(hear(from_), "saved");
            if (next_ != nullptr) {
              EXPECT_TRUE(next_->watch());
            }
          }
          return FileOpsWrapper::sync_file(p);
        }
        int copies = 0;

       private:
        int to_, from_;
        LockAfterTheLook* next_;
        bool released_ = false;
      } ops(saver.out, saver.in, next ? &*next : nullptr);
      auto copied = open_copy_with(ops, src, dest, CatalogMode::Attached);
      VELLUMAR_EXPECT_OK(copied);
      EXPECT_EQ(ops.copies, 2);
      if (copied.ok()) {
        Store copy = EngineAccess::wrap(std::move(copied).value());
        EXPECT_EQ(read_all(copy), (std::map<std::string, double>{{"b", 2}}));
      }
      next.reset();
      say(saver.out, "exit");
      ::close(saver.out);
      ::close(saver.in);
      int status = 0;
      ::waitpid(saver.pid, &status, 0);
    }
  }
}

// A process that meets a copy (or a create) onto a new path between its two renames (its array
// file in place, its catalogue not yet), and the copy failing then: every kind of call that
// would take the array file for a store of its own is refused with the lock conflict while the
// copy holds it, and the copy's clean-up removes only its own files, never a file put at the
// name since.
TEST(OpenCopy, AProcessThatMeetsAHalfPublishedCopyLosesNothingWhenTheCopyFails) {
  struct Maker {
    const char* what;
    std::function<Status(FileOps&, const fs::path& src, const fs::path& dest)> run;
  };
  const Maker makers[] = {
      {"a copy",
       [](FileOps& ops, const fs::path& src, const fs::path& dest) -> Status {
         VELLUMAR_ASSIGN_OR_RETURN(Engine e, open_copy_with(ops, src, dest, CatalogMode::Attached));
         return {};
       }},
      {"a create",
       [](FileOps& ops, const fs::path&, const fs::path& dest) -> Status {
         VELLUMAR_ASSIGN_OR_RETURN(Engine e, create_file_store(ops, dest, none(), CatalogMode::Attached, false));
         return {};
       }},
  };
  struct Case {
    const char* what;
    const char* command;
    std::string expected;  // the other process's outcome
  };
  const Case cases[] = {
      {"persist_to onto it", "persist_to", "conflict"},
      {"a replacing create", "create_overwrite", "conflict"},
      {"persist_arrays_to onto it", "persist_arrays_to", "conflict"},
      {"a writable open", "open", "conflict"},
      {"open_without_catalog", "open_without_catalog", "conflict"},
      {"a file renamed onto the name by hand", "rename_by_hand", "ok"},
  };
  // Where the copy fails: its catalogue's rename, or the folder's sync after it.
  const char* const failures[] = {"rename", "sync"};
  for (const Maker& maker : makers) {
    for (const Case& c : cases) {
      for (const char* failure : failures) {
        SCOPED_TRACE(std::string(maker.what) + " met by " + c.what + ", failing at its catalogue's " + failure);
        TempDir dir("copy-half-published");
        const fs::path src = dir.file("src.h5"), dest = dir.file("dest.h5");
        {
          Store s = create(src);
          VELLUMAR_ASSERT_OK(put_series(s, "a", 1));
        }
        // Forked while this process has nothing open. It runs the command on the destination,
        // adds "peer" where that gave it a store, lets go, and answers with the outcome.
        test_support::LinePeer peer([&](int in, int out) {
          for (;;) {
            const std::string command = hear(in);
            Status st;
            auto with_store = [&](Result<Store> s) -> Status {
              if (!s.ok()) return std::move(s).error();
              return put_series(*s, "peer", 50);
            };
            auto memory_store = [] {
              auto s = Store::create_with_catalog(std::nullopt, true, none(), CatalogMode::Memory);
              EXPECT_TRUE(s.ok() && put_series(*s, "peer", 50).ok());
              return std::move(s).value();
            };
            if (command == "persist_to") {
              Store m = memory_store();
              st = m.persist_to(dest);
            } else if (command == "persist_arrays_to") {
              Store m = memory_store();
              st = engine_of(m).persist_arrays_to(dest);
            } else if (command == "create_overwrite") {
              st = with_store(Store::create_replacing(dest, none(), CatalogMode::Attached));
            } else if (command == "open") {
              st = with_store(Store::open_with_catalog(dest, false, CatalogMode::Attached));
            } else if (command == "open_without_catalog") {
              st = with_store(Store::open_without_catalog(dest, CatalogMode::Attached));
            } else if (command == "rename_by_hand") {
              std::ofstream(dir.file("foreign")) << "foreign";
              if (::rename(dir.file("foreign").c_str(), dest.c_str()) != 0) st = TimeSeriesError::not_found();
            } else {
              ::_exit(0);
            }
            std::string outcome = "ok";
            if (!st.ok()) {
              // The lock conflict, in the words of a save's lock or of an open's.
              const bool conflict = st.error().is(ErrorKind::InvalidParameter) &&
                                    st.error().message().find(" lock") != std::string::npos;
              outcome = conflict ? "conflict" : "error " + st.error().debug();
            }
            say(out, outcome);
          }
        });
        // The copy's file steps: the other process runs just before the catalogue's rename, which
        // then fails, or goes through and the folder's sync after it fails.
        class MetBetweenTheRenames : public FileOpsWrapper {
         public:
          MetBetweenTheRenames(fs::path cat, std::string failure, std::function<void()> meet)
              : FileOpsWrapper(system_file_ops()), cat_(std::move(cat)), failure_(std::move(failure)),
                meet_(std::move(meet)) {}
          Status rename(const fs::path& from, const fs::path& to, bool replace) override {
            if (to != cat_) return FileOpsWrapper::rename(from, to, replace);
            meet_();
            if (failure_ == "rename") return TimeSeriesError::io_message("injected failure");
            VELLUMAR_RETURN_IF_ERROR(FileOpsWrapper::rename(from, to, replace));
            renamed_ = true;
            return {};
          }
          Status sync_dir(const fs::path& d) override {
            if (renamed_) return TimeSeriesError::io_message("injected failure");
            return FileOpsWrapper::sync_dir(d);
          }

         private:
          fs::path cat_;
          std::string failure_;
          std::function<void()> meet_;
          bool renamed_ = false;
        };
        std::string theirs = "(not run)";
        MetBetweenTheRenames ops(catalog_path(dest), failure, [&] { theirs = peer.ask(c.command); });
        const Status made = maker.run(ops, src, dest);
        ASSERT_FALSE(made.ok());
        EXPECT_EQ(made.error().text(), "injected failure");
        EXPECT_EQ(theirs, c.expected);
        if (c.expected == "ok") {
          // The file put at the name stays; the copy took back its own catalogue.
          EXPECT_EQ(names_starting(dir.path(), "dest.h5"), std::set<std::string>{"dest.h5"});
          std::ifstream in(dest);
          EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "foreign");
        } else {
          EXPECT_EQ(names_starting(dir.path(), "dest.h5"), std::set<std::string>{});
        }
        EXPECT_EQ(peer.ask("exit"), "(no answer)");
      }
    }
  }
}

// Takes the source's catalogue away from its name as the copy is about to read it (as a replacing
// create or save does between removing the old catalogue and renaming the new one onto the name),
// and, unless `back` is false, puts it back once the read is over; the first `times` reads.
class CatalogAwayDuringRead : public FileOpsWrapper {
 public:
  CatalogAwayDuringRead(fs::path cat, bool back, int times)
      : FileOpsWrapper(system_file_ops()), cat_(std::move(cat)), back_(back), times_(times) {}
  Status create_exclusive(const fs::path& path) override {
    VELLUMAR_RETURN_IF_ERROR(FileOpsWrapper::create_exclusive(path));
    if (reads < times_ && fs::exists(cat_)) {
      ++reads;
      fs::rename(cat_, cat_.string() + ".away");
      away_ = true;
    }
    return {};
  }
  Status write(const fs::path& file, const std::function<Status()>& body) override {
    Status st = FileOpsWrapper::write(file, body);
    if (away_ && back_) fs::rename(cat_.string() + ".away", cat_);
    away_ = false;
    return st;
  }
  int reads = 0;

 private:
  fs::path cat_;
  bool back_;
  int times_;
  bool away_ = false;
};

// A catalogue that leaves its name while the copy reads it changed the source under the copy,
// as a commit does: the copy goes round again, and gives the refusal of a writer that kept
// changing the source when it never finds the source still. A catalogue that is gone for good is
// the missing catalogue, as the copy of an array file alone says.
TEST(OpenCopy, ACatalogueThatGoesWhileTheCopyReadsItSendsTheCopyRoundAgain) {
  struct Case {
    const char* what;
    bool back;
    int times;
    int reads;  // how many reads met the catalogue away
    std::string outcome;
  };
  const Case cases[] = {
      {"away and back once", true, 1, 1, "ok"},
      {"away and back at every read", true, 1000, 5, "kept changing"},
      {"away for good", false, 1, 1, "missing"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir("copy-catalog-away");
    const fs::path src = dir.file("src.h5"), dest = dir.file("dest.h5");
    {
      Store s = create(src);
      VELLUMAR_ASSERT_OK(put_series(s, "a", 1));
    }
    CatalogAwayDuringRead ops(catalog_path(src), c.back, c.times);
    auto copied = open_copy_with(ops, src, dest, CatalogMode::Attached);
    EXPECT_EQ(ops.reads, c.reads);
    if (c.outcome == "ok") {
      VELLUMAR_ASSERT_OK(copied);
      Store copy = EngineAccess::wrap(std::move(copied).value());
      EXPECT_EQ(read_all(copy), (std::map<std::string, double>{{"a", 1}}));
      continue;
    }
    ASSERT_FALSE(copied.ok());
    if (c.outcome == "kept changing") {
      VELLUMAR_EXPECT_ERROR_KIND(ErrorKind::Io, copied);
      EXPECT_EQ(copied.error().text(), "cannot copy the store at " + src.string() +
                                           ": a writer kept changing it (5 attempts); copy it while no process "
                                           "writes it");
    } else {
      EXPECT_TRUE(copied.error().catalog_missing()) << copied.error().debug();
    }
    EXPECT_EQ(names_starting(dir.path(), "dest.h5"), std::set<std::string>{});
  }
}

// A copy whose disk fills at any point leaves the source's folder as it found it: the log and
// index its read of the source's catalogue made there go, although no connection can read the
// catalogue on the full disk to remove them, and nothing of the copy stays.
TEST(OpenCopy, ACopyOnAFullDiskLeavesTheSourceFolderAsItFoundIt) {
  TempDir dir("copy-full-disk");
  const fs::path src_dir = dir.file("src"), dest_dir = dir.file("dest");
  fs::create_directories(src_dir);
  fs::create_directories(dest_dir);
  const fs::path src = src_dir / "src.h5", dest = dest_dir / "dest.h5";
  {
    Store s = create(src);
    VELLUMAR_ASSERT_OK(put_series(s, "a", 1));
  }
  const std::set<std::string> found = names_starting(src_dir, "");
  ASSERT_EQ(found, (std::set<std::string>{"src.h5", "src.h5.sqlite"}));
  long writes = 0;
  {
    full_disk::FullDisk counting(full_disk::Under::Catalog, 0);
    auto copied = Engine::open_copy(src, dest, CatalogMode::Attached);
    VELLUMAR_ASSERT_OK(copied);
    writes = counting.growing_writes();
  }
  ASSERT_GT(writes, 1);
  for (const auto& e : fs::directory_iterator(dest_dir)) fs::remove(e.path());
  int failed = 0;
  for (long n = 1; n <= writes; ++n) {
    SCOPED_TRACE("the disk full from the copy's growing write " + std::to_string(n));
    Result<std::unique_ptr<Engine>> copied = TimeSeriesError::not_found();
    {
      full_disk::FullDisk disk(full_disk::Under::Catalog, n);
      copied = Engine::open_copy(src, dest, CatalogMode::Attached);
    }
    if (copied.ok()) {
      copied = TimeSeriesError::not_found();  // closes the copy
      for (const auto& e : fs::directory_iterator(dest_dir)) fs::remove(e.path());
    } else {
      ++failed;
      EXPECT_EQ(names_starting(dest_dir, ""), std::set<std::string>{});
    }
    EXPECT_EQ(names_starting(src_dir, ""), found);
  }
  EXPECT_GT(failed, 0);
  // The source reads as it did.
  auto s = Store::open_with_catalog(src, true, CatalogMode::Attached);
  VELLUMAR_ASSERT_OK(s);
  EXPECT_EQ(read_all(*s), (std::map<std::string, double>{{"a", 1}}));
}

// What the watch counts as a change of the array file's committed state, and what it passes over.
TEST(ArrayFileWatch, SeesTheStepsThatEndACommittedState) {
  struct Case {
    const char* what;
    bool journal_before;  // a journal is there when the watch starts
    std::function<void(const fs::path& file, const fs::path& journal)> step;
    bool changed;
  };
  auto write = [](const fs::path& p) { std::ofstream(p) << "bytes"; };
  const Case cases[] = {
      {"nothing", false, [](const fs::path&, const fs::path&) {}, false},
      {"a journal begun", false, [&](const fs::path&, const fs::path& j) { write(j); }, false},
      {"the file written in place", true,
       [](const fs::path& f, const fs::path&) { std::ofstream(f, std::ios::app) << "x"; }, false},
      {"another file of the folder removed", true,
       [](const fs::path& f, const fs::path&) { fs::remove(f.parent_path() / "other"); }, false},
      {"the journal removed (a commit)", true, [](const fs::path&, const fs::path& j) { fs::remove(j); }, true},
      {"a file renamed onto the name (a rewrite)", false,
       [&](const fs::path& f, const fs::path&) {
         write(f.string() + ".new");
         fs::rename(f.string() + ".new", f);
       },
       true},
      {"the file removed", false, [](const fs::path& f, const fs::path&) { fs::remove(f); }, true},
      {"the catalogue written in place", false,
       [](const fs::path& f, const fs::path&) { std::ofstream(f.string() + ".sqlite", std::ios::app) << "x"; }, false},
      {"a catalogue renamed onto its name (a save)", false,
       [&](const fs::path& f, const fs::path&) {
         write(f.string() + ".sqlite.new");
         fs::rename(f.string() + ".sqlite.new", f.string() + ".sqlite");
       },
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir("watch");
    const fs::path file = dir.file("a.h5");
    const fs::path journal = storage::hdf5::journal_path(file);
    write(file);
    write(dir.file("a.h5.sqlite"));
    write(dir.file("other"));
    if (c.journal_before) write(journal);
    auto watch = ArrayFileWatch::start(file);
    VELLUMAR_ASSERT_OK(watch);
    c.step(file, journal);
    auto changed = watch->changed();
    VELLUMAR_ASSERT_OK(changed);
    EXPECT_EQ(*changed, c.changed);
  }
}

}  // namespace
}  // namespace vellumar::store
