// Every call that makes files beside a store (saves of a pair, of a catalogue, of an array file,
// creates with and without overwrite, copies, an open that makes a catalogue, compaction), failed
// at each point: memory (one allocation, a run of ten, every allocation until the call returns),
// a full disk (under the catalogue, under the array file, from one growing write on) and a
// refused file step. Afterwards no file is left beside the stores but their pairs, every store
// opens in a process that never held it, its destination holds the store that was there or the
// new one, and a call that replaces a store says in its error which.
//
// Each point runs in a forked child on a fresh copy of the stores; another child then opens them.
// VELLUMAR_SWEEP_POINTS (default 8) is how many points each memory sweep tries, spread over the
// call's allocations, and how many growing writes and file steps at most; 0 tries every one.
#include "support/c_alloc_hooks.h"
#include "support/full_disk.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "maintenance_fixtures.h"
#include "storage/hdf5/driver/journal_driver.h"
#include "store/files/file_ops.h"
#include "store/files/side_files.h"
#include "store/saves/copy.h"
#include "store/saves/create.h"
#include "store/saves/maintenance.h"
#include "support/child.h"
#include "support/library_crash.h"
#include "vellumar/storage/hdf5_start.h"

namespace vellumar::store {
namespace {

namespace fs = std::filesystem;
using namespace test;  // NOLINT
using full_disk::FullDisk;
using full_disk::Under;

// The stores every point starts from: s.h5 (series a, c, d and a forecast f; b was removed),
// o.h5 (another store, with series o) and lone.h5 (an array file without its catalogue).
const std::set<std::string> kSource = {"a", "c", "d", "f"};
const std::set<std::string> kOther = {"o"};

enum class Fault { Memory1, Memory10, MemoryAll, DiskUnderCatalog, DiskUnderArrayFile, Step };

const char* name_of(Fault f) {
  switch (f) {
    case Fault::Memory1: return "one allocation";
    case Fault::Memory10: return "ten allocations";
    case Fault::MemoryAll: return "every allocation until it returns";
    case Fault::DiskUnderCatalog: return "full disk under the catalog";
    case Fault::DiskUnderArrayFile: return "full disk under the array file";
    case Fault::Step: return "a refused file step";
  }
  return "?";
}

bool is_memory(Fault f) { return f == Fault::Memory1 || f == Fault::Memory10 || f == Fault::MemoryAll; }

// What a destination holds.
struct Held {
  std::optional<std::set<std::string>> names;  // none: nothing at the path
  bool lone = false;                          // an array file without a catalogue
};

// One call under test. It runs in the folder of a fresh copy, on a handle `s` when it needs one.
struct Call {
  const char* name;
  enum class Handle { None, Source, SourceMemoryCatalog, InMemory } handle;
  // The store a create, copy or open makes is kept in `made` until the fault is over.
  std::function<Status(Store*, FileOps&, const fs::path& dir, std::unique_ptr<Engine>& made)> run;
  const char* dest;  // the file it writes, beside the others
  Held before;       // what is at dest before
  Held after;        // what the call puts there
  bool says_which;   // a failure says whether the store at dest was replaced
  // Running out of memory never leaves the new store with a failure: the call decides and does
  // everything that allocates before the new store takes dest.
  bool memory_failure_keeps_old = false;
};

// persist_to onto the file `name` of the folder.
auto persist_onto(const char* name) {
  return [name](Store* s, FileOps& ops, const fs::path& d, std::unique_ptr<Engine>&) {
    return StoreMaintenance::persist_to(engine_of(*s), ops, d / name);
  };
}

// The store a create, copy or open made, kept on the heap as the public handle keeps it.
Status kept(Result<std::unique_ptr<Engine>> r, std::unique_ptr<Engine>& made) {
  if (!r.ok()) return std::move(r).error();
  made = std::move(r).value();
  return {};
}

const std::vector<Call>& calls() {
  using H = Call::Handle;
  static const std::vector<Call> all = {
      {"persist_to of an in-memory store", H::InMemory,
       persist_onto("new.h5"),
       "new.h5", {}, {kSource}, true},
      {"persist_to another path", H::Source,
       persist_onto("new.h5"),
       "new.h5", {}, {kSource}, true},
      {"persist_to another store's path", H::Source,
       persist_onto("o.h5"),
       "o.h5", {kOther}, {kSource}, true},
      {"persist_to its own path", H::SourceMemoryCatalog,
       persist_onto("s.h5"),
       "s.h5", {kSource}, {kSource}, true},
      {"persist_arrays_to", H::Source,
       [](Store* s, FileOps& ops, const fs::path& d, std::unique_ptr<Engine>&) {
         return StoreMaintenance::persist_arrays_to(engine_of(*s), ops, d / "arrays.h5");
       },
       "arrays.h5", {}, {std::nullopt, true}, true},
      {"persist_catalog", H::SourceMemoryCatalog,
       [](Store* s, FileOps& ops, const fs::path&, std::unique_ptr<Engine>&) {
         return StoreMaintenance::persist_catalog(engine_of(*s), ops);
       },
       "s.h5", {kSource}, {kSource}, false},
      {"compact", H::Source,
       [](Store* s, FileOps& ops, const fs::path&, std::unique_ptr<Engine>&) -> Status {
         auto stats = StoreMaintenance::compact(engine_of(*s), ops);
         return stats.ok() ? Status() : std::move(stats).error();
       },
       "s.h5", {kSource}, {kSource}, false},
      {"create", H::None,
       [](Store*, FileOps& ops, const fs::path& d, std::unique_ptr<Engine>& made) {
         return kept(create_held_file_store(ops, d / "new.h5", no_compression(), CatalogMode::Attached, false), made);
       },
       "new.h5", {}, {std::set<std::string>{}}, false},
      {"create over a store", H::None,
       [](Store*, FileOps& ops, const fs::path& d, std::unique_ptr<Engine>& made) {
         return kept(create_held_file_store(ops, d / "o.h5", no_compression(), CatalogMode::Attached, true), made);
       },
       "o.h5", {kOther}, {std::set<std::string>{}}, true, true},
      // Its catalogue has pages of another size in WAL mode: the new one takes the name by a rename.
      {"create over a store whose catalog a rename replaces", H::None,
       [](Store*, FileOps& ops, const fs::path& d, std::unique_ptr<Engine>& made) {
         return kept(create_held_file_store(ops, d / "r.h5", no_compression(), CatalogMode::Attached, true), made);
       },
       "r.h5", {kOther}, {std::set<std::string>{}}, true, true},
      {"create over a store, catalog in memory", H::None,
       [](Store*, FileOps& ops, const fs::path& d, std::unique_ptr<Engine>& made) {
         return kept(create_held_file_store(ops, d / "o.h5", no_compression(), CatalogMode::Memory, true), made);
       },
       "o.h5", {kOther}, {std::nullopt, true}, true},
      {"open_copy", H::None,
       [](Store*, FileOps& ops, const fs::path& d, std::unique_ptr<Engine>& made) {
         return kept(open_held_copy_with(ops, d / "s.h5", d / "copy.h5", CatalogMode::Attached), made);
       },
       "copy.h5", {}, {kSource}, false},
      {"open_without_catalog", H::None,
       [](Store*, FileOps&, const fs::path& d, std::unique_ptr<Engine>& made) {
         return kept(Engine::open_without_catalog(d / "lone.h5", CatalogMode::Attached), made);
       },
       "lone.h5", {std::nullopt, true}, {std::set<std::string>{}}, false},
  };
  return all;
}

// The files of the stores at the start, and those a call may add: a destination's pair.
std::set<std::string> allowed_files(const Call& call) {
  std::set<std::string> names = {"s.h5", "s.h5.sqlite", "o.h5", "o.h5.sqlite", "r.h5", "r.h5.sqlite", "lone.h5"};
  names.insert(call.dest);
  names.insert(std::string(call.dest) + ".sqlite");
  return names;
}

// Fails the n-th file step (from 1) with an Io error, and counts them.
class RefuseStep : public FileOpsWrapper {
 public:
  explicit RefuseStep(long n) : FileOpsWrapper(system_file_ops()), n_(n) {}
  long steps = 0;
  // The file whose removal was refused, if that was the step.
  std::string refused_removal;

  Status create_exclusive(const fs::path& p) override {
    return step() ? FileOpsWrapper::create_exclusive(p) : refused();
  }
  Status write(const fs::path& f, const std::function<Status()>& body) override {
    return step() ? FileOpsWrapper::write(f, body) : refused();
  }
  Status copy_file(const fs::path& a, const fs::path& b) override {
    return step() ? FileOpsWrapper::copy_file(a, b) : refused();
  }
  Status sync_file(const fs::path& p) override { return step() ? FileOpsWrapper::sync_file(p) : refused(); }
  Status sync_dir(const fs::path& p) override { return step() ? FileOpsWrapper::sync_dir(p) : refused(); }
  Status rename(const fs::path& a, const fs::path& b, bool r) override {
    return step() ? FileOpsWrapper::rename(a, b, r) : refused();
  }
  Status remove(const fs::path& p) override {
    if (step()) return FileOpsWrapper::remove(p);
    refused_removal = p.filename().string();
    return refused();
  }
  Status link(const fs::path& a, const fs::path& b) override { return step() ? FileOpsWrapper::link(a, b) : refused(); }

 private:
  bool step() { return ++steps != n_; }
  static Status refused() { return TimeSeriesError::io_message("refused step", EIO); }
  long n_;
};

// Exit codes of a point's child.
constexpr int kDone = 0;
constexpr int kSetupFailed = 10;
constexpr int kEscaped = 11;
constexpr int kLibraryCrashed = 12;
constexpr long kCounting = 1L << 40;

// What the child tells the parent: whether the fault fired, and the call's error ("" for success).
struct Report {
  bool fired = false;
  bool failed = false;
  bool escaped = false;  // std::bad_alloc left the call
  std::string refused_removal;
  std::string error;
  long counted = 0;
};

// The call at point n of fault f (n = 0: no fault, counting allocations, growing writes or file
// steps into the report), in this process, which is a child. The handle is dropped before return.
int run_point(const Call& call, const fs::path& dir, Fault f, long n, Report* report) {
  test_support::exit_on_library_crash(kLibraryCrashed);
  test_support::exit_on_heap_abort(kLibraryCrashed);
  std::optional<Store> s;
  switch (call.handle) {
    case Call::Handle::None: break;
    case Call::Handle::Source:
    case Call::Handle::SourceMemoryCatalog: {
      auto opened = Store::open_with_catalog(
          dir / "s.h5", false,
          call.handle == Call::Handle::Source ? CatalogMode::Attached : CatalogMode::Memory);
      if (!opened.ok()) return kSetupFailed;
      s.emplace(std::move(opened).value());
      break;
    }
    case Call::Handle::InMemory: {
      auto made = Store::create_with_catalog(std::nullopt, true, no_compression(), CatalogMode::Memory);
      if (!made.ok()) return kSetupFailed;
      s.emplace(std::move(made).value());
      for (const char* name : {"a", "c", "d"}) {
        if (!s->add(request(single(name, 48, name[0]))).ok()) return kSetupFailed;
      }
      if (!s->add(request(deterministic("f"))).ok()) return kSetupFailed;
      break;
    }
  }
  RefuseStep ops(f == Fault::Step ? n : 0);
  std::optional<FullDisk> disk;
  if (f == Fault::DiskUnderCatalog || f == Fault::DiskUnderArrayFile) {
    disk.emplace(f == Fault::DiskUnderCatalog ? Under::Catalog : Under::ArrayFile, n);
  } else if (is_memory(f)) {
    const long run = f == Fault::Memory1 ? 1 : f == Fault::Memory10 ? 10 : -1;
    c_alloc_hooks::fail_nth(n == 0 ? kCounting : n, run);
  }
  Status st;
  std::unique_ptr<Engine> made;
  try {
    st = call.run(s ? &*s : nullptr, ops, dir, made);
  } catch (const std::bad_alloc&) {
    // Before the call wrote anything (see check_point): what the module's boundary turns into
    // MemoryError.
    report->escaped = true;
    st = TimeSeriesError::io_message("escaped", ENOMEM);
  } catch (...) {
    c_alloc_hooks::disarm();
    return kEscaped;
  }
  const long left = c_alloc_hooks::countdown.load();
  bool fired = false;
  if (is_memory(f)) {
    fired = c_alloc_hooks::disarm();
    report->counted = kCounting - left;
  } else if (disk) {
    report->counted = disk->growing_writes();
    fired = disk->room();
    disk.reset();
  } else {
    report->counted = ops.steps;
    fired = n > 0 && ops.steps >= n;
    report->refused_removal = ops.refused_removal;
  }
  report->fired = fired && n > 0;
  report->failed = !st.ok();
  if (!st.ok()) report->error = st.error().message();
  made.reset();
  s.reset();
  return kDone;
}

// Runs point n in a forked child on a fresh copy; how it ended ("exit N", "killed by ...") and
// its report.
std::string in_child(const Call& call, const fs::path& dir, Fault f, long n, Report* report) {
  std::string out;
  const std::string how = test_support::in_child_telling(
      [&](std::string* told) {
        Report r;
        const int code = run_point(call, dir, f, n, &r);
        *told = std::string(r.fired ? "1" : "0") + (r.failed ? "1" : "0") + (r.escaped ? "1" : "0") +
                std::to_string(r.counted) + "\n" + r.refused_removal + "\n" + r.error;
        return code;
      },
      &out, 120);
  if (out.size() >= 3) {
    report->fired = out[0] == '1';
    report->failed = out[1] == '1';
    report->escaped = out[2] == '1';
    const size_t nl = out.find('\n');
    report->counted = std::atol(out.substr(3, nl - 3).c_str());
    const size_t nl2 = out.find('\n', nl + 1);
    report->refused_removal = out.substr(nl + 1, nl2 - nl - 1);
    report->error = out.substr(nl2 + 1);
  }
  return how;
}

// What a process that never held it finds at `p`: "none", "lone" (an array file without its
// catalogue), the names of the series of the store there ("=a,c,"), or why it does not open.
std::string found_at(const fs::path& p) {
  if (!fs::exists(p) && !fs::exists(catalog_path(p))) return "none";
  if (fs::exists(p) && !fs::exists(catalog_path(p))) return "lone";
  return test_support::text_from_child([&] {
    auto opened = Store::open_with_catalog(p, true, CatalogMode::Attached);
    if (!opened.ok()) return opened.error().message();
    if (!verifies_clean(*opened)) return std::string("does not verify");
    auto listed = opened->list_names(ListFilter{});
    if (!listed.ok()) return listed.error().message();
    std::string out = "=";
    for (const std::string& name : std::set<std::string>(listed->begin(), listed->end())) out += name + ",";
    return out;
  });
}

bool holds(const std::string& found, const Held& held) {
  if (held.lone) return found == "lone";
  if (!held.names) return found == "none";
  std::string want = "=";
  for (const std::string& name : *held.names) want += name + ",";
  return found == want;
}

struct Tally {
  std::map<std::string, long> counts;
  void add(const std::string& what) { ++counts[what]; }
  std::string text() const {
    std::string out;
    for (const auto& [what, n] : counts) out += " " + what + ": " + std::to_string(n) + ";";
    return out;
  }
};

// The files in `dir` that are not among `allowed`.
std::vector<std::string> others(const fs::path& dir, const std::set<std::string>& allowed) {
  std::vector<std::string> found;
  for (const auto& e : fs::directory_iterator(dir)) {
    const std::string name = e.path().filename().string();
    if (!allowed.count(name)) found.push_back(name);
  }
  return found;
}

// The message of a writable open of `p` in a process that never held it: "" when it opens.
std::string writable_open(const fs::path& p) {
  return test_support::text_from_child([&] {
    auto s = Store::open_with_catalog(p, false, CatalogMode::Attached);
    return s.ok() ? std::string() : s.error().message();
  });
}

// Checks what point n left; false (with a failure added) when it is not clean.
bool check_point(const Call& call, const fs::path& dir, Fault f, long n, const std::string& how, const Report& r,
                 Tally* tally) {
  const std::string where = std::string(call.name) + ", " + name_of(f) + ", point " + std::to_string(n) + ": ";
  if (how == "exit " + std::to_string(kLibraryCrashed)) {
    // HDF5 crashed on an allocation it could not get (library_crash.h): a crash, after which
    // leftovers are a later sweep's.
    tally->add("hdf5 crashed");
    return true;
  }
  if (how != "exit " + std::to_string(kDone)) {
    ADD_FAILURE() << where << how;
    return false;
  }
  tally->add(!r.fired ? "ran through" : r.escaped ? "out of memory before writing" : r.failed ? "failed" : "returned");
  const std::string after = r.failed ? " after: " + r.error : " after returning";
  bool clean = true;
  std::set<std::string> allowed = allowed_files(call);
  std::vector<std::string> left = others(dir, allowed);
  // A save cut between its renames keeps its new catalogue beside the new array file, and says
  // so; the next writable open finishes the save.
  const bool cut = r.failed && r.error.find("moves it into place") != std::string::npos;
  if (cut) {
    tally->add("cut between its renames");
    EXPECT_EQ(writable_open(dir / call.dest), "") << where;
    left = others(dir, allowed);
  }
  if (!r.refused_removal.empty() && std::count(left.begin(), left.end(), r.refused_removal)) {
    // A file whose removal the system refused stays, as it would: a temporary's a later sweep
    // removes, the catalogue's side files the next connection does.
    tally->add("the file whose removal was refused stays");
    allowed.insert(r.refused_removal);
    if (call.after.names && r.refused_removal.find(".replaced-") != std::string::npos) {
      EXPECT_EQ(writable_open(dir / call.dest), "") << where;
      EXPECT_FALSE(fs::exists(dir / r.refused_removal)) << where << "the next writable open left it";
    }
    left = others(dir, allowed);
  }
  if ((call.handle == Call::Handle::Source || call.handle == Call::Handle::SourceMemoryCatalog) && f != Fault::Step &&
      std::count(left.begin(), left.end(), "s.h5-journal")) {
    // A write to the source's own array file (its flush) that failed: the handle gave up its
    // changes since the last flush, and its journal takes the file back there at the next open.
    tally->add("the source's journal of a failed flush stays");
    EXPECT_EQ(writable_open(dir / "s.h5"), "") << where;
    left = others(dir, allowed);
  }
  if (std::string(call.name) == "open_copy" && (is_memory(f) || f == Fault::DiskUnderCatalog) &&
      std::count(left.begin(), left.end(), "s.h5.sqlite-wal") && fs::file_size(dir / "s.h5.sqlite-wal") == 0) {
    // The copy reads the source through a connection of its own, whose empty log it removes as
    // it closes; without memory or room for a connection that removes it (as for a failed
    // open of the source) the log stays, until the next open of the source.
    tally->add("the source's empty log stays");
    allowed.insert("s.h5.sqlite-wal");
    allowed.insert("s.h5.sqlite-shm");
    left = others(dir, allowed);
  }
  const std::string dest_log = std::string(call.dest) + ".sqlite-wal";
  if (is_memory(f) && (!r.failed || r.error.find(" was replaced: ") != std::string::npos) &&
      std::count(left.begin(), left.end(), dest_log)) {
    // The new catalogue went into the catalogue that was there through its log; without memory
    // for the close that folds it, the log stays beside it and is the catalogue's own, which the
    // next connection reads and folds.
    tally->add("the written catalogue's log stays");
    allowed.insert(dest_log);
    allowed.insert(std::string(call.dest) + ".sqlite-shm");
    EXPECT_EQ(writable_open(dir / call.dest), "") << where;
    left = others(dir, allowed);
  }
  for (const std::string& name : left) {
    ADD_FAILURE() << where << "left " << name << after;
    clean = false;
  }
  // Every store opens afresh; the source and the other store as they were, unless the call wrote them.
  for (const auto& [file, held] : std::vector<std::pair<std::string, Held>>{{"s.h5", {kSource}}, {"o.h5", {kOther}}, {"r.h5", {kOther}}}) {
    if (file == call.dest) continue;
    const std::string found = found_at(dir / file);
    if (!holds(found, held)) {
      ADD_FAILURE() << where << file << ": " << found << after;
      clean = false;
    }
  }
  const std::string found = found_at(dir / call.dest);
  const bool is_new = holds(found, call.after);
  const bool is_old = holds(found, call.before);
  if (!r.failed) {
    if (!is_new) {
      ADD_FAILURE() << where << "returned, but " << call.dest << " holds: " << found;
      clean = false;
    }
    return clean;
  }
  if (!is_new && !is_old) {
    ADD_FAILURE() << where << call.dest << " holds neither the old store nor the new one (" << found << ")" << after;
    return false;
  }
  if (call.memory_failure_keeps_old && is_memory(f) && !is_old) {
    ADD_FAILURE() << where << "ran out of memory, yet " << call.dest << " holds the new store" << after;
    return false;
  }
  if (r.escaped) {
    // Out of memory before the call wrote anything: nothing may have changed.
    if (!is_old) {
      ADD_FAILURE() << where << "out of memory escaped the call, but " << call.dest << " holds the new store";
      clean = false;
    }
    return clean;
  }
  if (call.says_which && is_old != is_new && !cut) {
    const bool says_old = r.error.find("was not replaced") != std::string::npos ||
                          r.error.find("nothing was written") != std::string::npos;
    const bool says_new = r.error.find(" holds ") != std::string::npos;
    if (says_old != is_old || says_new != is_new) {
      ADD_FAILURE() << where << call.dest << " holds the " << (is_old ? "old" : "new") << " store, but the error says: "
                    << r.error;
      clean = false;
    }
  }
  return clean;
}

// The points to try of a call that counted `total`: every one up to `most` of them spread over
// the call, and its last three, where what runs on the way out of a call allocates.
std::vector<long> points(long total, long most) {
  std::set<long> chosen;
  if (most <= 0 || total <= most) {
    for (long n = 1; n <= total; ++n) chosen.insert(n);
  } else {
    for (long k = 0; k < most; ++k) chosen.insert(std::max(1L, total * (k + 1) / (most + 1)));
    for (long n = std::max(1L, total - 2); n <= total; ++n) chosen.insert(n);
  }
  return {chosen.begin(), chosen.end()};
}

long sweep_points() {
  const char* e = std::getenv("VELLUMAR_SWEEP_POINTS");
  return e != nullptr ? std::atol(e) : 8;
}

class FailedSaves : public ::testing::TestWithParam<size_t> {
 protected:
  static void SetUpTestSuite() {
    // As the module does at import: among others, HDF5's identifier tables are held.
    VELLUMAR_ASSERT_OK(storage::hdf5::start_library());
  }

  void SetUp() override {
    Store s = new_file_store(dir_.file("s.h5"));
    for (const char* name : {"a", "b", "c", "d"}) add_one(s, single(name, 48, name[0]));
    add_one(s, deterministic("f"));
    auto rows = s.list_metadata(ListFilter{});
    VELLUMAR_ASSERT_OK(rows);
    for (const auto& row : *rows) {
      if (row.name == "b") {
        VELLUMAR_ASSERT_OK(s.remove_by_ids(std::vector<TimeSeriesId>{*row.id}));
      }
    }
    VELLUMAR_ASSERT_OK(s.persist_arrays_to(dir_.file("lone.h5")));
    Store o = new_file_store(dir_.file("o.h5"));
    add_one(o, single("o", 24, 7));
    {
      Store r = new_file_store(dir_.file("r.h5"));
      add_one(r, single("o", 24, 7));
    }
    // As a user's VACUUM with other pages leaves it: SQLite's copy cannot write into it.
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(dir_.file("r.h5.sqlite").c_str(), &db), SQLITE_OK);
    const int rc = sqlite3_exec(
        db, "PRAGMA journal_mode=DELETE; PRAGMA page_size=65536; VACUUM; PRAGMA journal_mode=WAL;", nullptr, nullptr,
        nullptr);
    sqlite3_close(db);
    ASSERT_EQ(rc, SQLITE_OK);
  }

  void sweep(Fault f) {
    const Call& call = calls()[GetParam()];
    if (is_memory(f) && !c_alloc_hooks::kAvailable) GTEST_SKIP() << "the sanitizers replace the allocator";
    Report counted;
    const std::string how = in_child(call, dir_.fresh_run_copy("s.h5").parent_path(), f, 0, &counted);
    ASSERT_EQ(how, "exit 0") << call.name;
    ASSERT_FALSE(counted.failed) << call.name << ": " << counted.error;
    Tally tally;
    long tried = 0;
    for (long n : points(counted.counted, sweep_points())) {
      const fs::path run = dir_.fresh_run_copy("s.h5").parent_path();
      Report r;
      const std::string ended = in_child(call, run, f, n, &r);
      ++tried;
      if (!check_point(call, run, f, n, ended, r, &tally)) break;
    }
    std::printf("%s, %s: %ld counted, %ld tried:%s\n", call.name, name_of(f), counted.counted, tried,
                tally.text().c_str());
  }

  TempDir dir_{"failed-saves"};
};

TEST_P(FailedSaves, OneAllocation) { sweep(Fault::Memory1); }
TEST_P(FailedSaves, TenAllocations) { sweep(Fault::Memory10); }
TEST_P(FailedSaves, EveryAllocationUntilItReturns) { sweep(Fault::MemoryAll); }
TEST_P(FailedSaves, FullDiskUnderTheCatalog) { sweep(Fault::DiskUnderCatalog); }
TEST_P(FailedSaves, FullDiskUnderTheArrayFile) { sweep(Fault::DiskUnderArrayFile); }
TEST_P(FailedSaves, ARefusedFileStep) { sweep(Fault::Step); }

std::string call_name(const ::testing::TestParamInfo<size_t>& info) {
  std::string name;
  for (const char c : std::string(calls()[info.param].name)) {
    if (std::isalnum(static_cast<unsigned char>(c))) name += c;
    else if (!name.empty() && name.back() != '_') name += '_';
  }
  return name;
}

// A copy that fails once its array file is in place (here its catalogue's rename is refused,
// after the open of the array file left a journal beside it, as an open that writes on a disk
// that fills does) takes back what it had moved into place, the journal with it.
TEST(FailedCopy, TakesBackTheJournalLeftBesideItsArrayFile) {
  TempDir dir("failed-copy");
  {
    Store s = new_file_store(dir.file("s.h5"));
    add_one(s, single("a"));
  }
  class JournalThenRefusal : public FileOpsWrapper {
   public:
    explicit JournalThenRefusal(fs::path dest) : FileOpsWrapper(system_file_ops()), dest_(std::move(dest)) {}
    Status rename(const fs::path& from, const fs::path& to, bool replace) override {
      if (to == catalog_path(dest_)) return TimeSeriesError::io_message("refused step", EIO);
      VELLUMAR_RETURN_IF_ERROR(FileOpsWrapper::rename(from, to, replace));
      if (to == dest_) std::ofstream(storage::hdf5::journal_path(dest_)) << "journal";
      return {};
    }

   private:
    fs::path dest_;
  } ops(dir.file("copy.h5"));
  auto copied = open_held_copy_with(ops, dir.file("s.h5"), dir.file("copy.h5"), CatalogMode::Attached);
  ASSERT_FALSE(copied.ok());
  EXPECT_EQ(others(dir.path(), {"s.h5", "s.h5.sqlite"}), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(Calls, FailedSaves, ::testing::Range<size_t>(0, 13), call_name);

}  // namespace
}  // namespace vellumar::store
