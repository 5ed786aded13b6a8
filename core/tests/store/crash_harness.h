// The harness of the crash tests: a FileOps that ends the process at once (_exit) at a chosen
// step, as a crash would, so that no clean-up runs; a runner that repeats an operation in a
// forked child for every step; and the classification of what the parent then finds at the
// path: nothing, the old store, the new store, or the two halves of different saves.
#pragma once

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <regex>
#include <string>
#include <utility>
#include <vector>

#include "store/files/file_ops.h"
#include "store_files.h"
#include "support/temp_dir.h"
#include "vellumar/store/store.h"

namespace vellumar::store::crash_test {

namespace fs = std::filesystem;

inline constexpr int kCrashed = 77;

// Counts steps and calls `at` with each step's number (from 0) before it takes the step.
class AtEachStep : public FileOpsWrapper {
 public:
  explicit AtEachStep(std::function<void(int)> at) : FileOpsWrapper(system_file_ops()), at_(std::move(at)) {}
  int steps = 0;

  Status create_exclusive(const fs::path& p) override { return step(), FileOpsWrapper::create_exclusive(p); }
  Status write(const fs::path& f, const std::function<Status()>& body) override {
    return step(), FileOpsWrapper::write(f, body);
  }
  Status copy_file(const fs::path& a, const fs::path& b) override { return step(), FileOpsWrapper::copy_file(a, b); }
  Status sync_file(const fs::path& p) override { return step(), FileOpsWrapper::sync_file(p); }
  Status sync_dir(const fs::path& p) override { return step(), FileOpsWrapper::sync_dir(p); }
  Status rename(const fs::path& a, const fs::path& b, bool r) override {
    return step(), FileOpsWrapper::rename(a, b, r);
  }
  Status remove(const fs::path& p) override { return step(), FileOpsWrapper::remove(p); }
  Status link(const fs::path& a, const fs::path& b) override { return step(), FileOpsWrapper::link(a, b); }

 private:
  void step() { at_(steps++); }
  std::function<void(int)> at_;
};

// Counts steps; at step `die_at` the process ends on the spot.
class DieAtStep : public AtEachStep {
 public:
  explicit DieAtStep(int die_at)
      : AtEachStep([die_at](int step) {
          if (step == die_at) ::_exit(kCrashed);
        }) {}
};

enum class Outcome { Absent, Old, New, Mismatched, Other };

inline const char* name(Outcome o) {
  switch (o) {
    case Outcome::Absent: return "absent";
    case Outcome::Old: return "old";
    case Outcome::New: return "new";
    case Outcome::Mismatched: return "MismatchedArtifact";
    default: return "other";
  }
}

// Runs `op` in a child; true when the child crashed at its step, false when it finished.
inline bool run_in_child(const std::function<bool()>& op) {
  const pid_t pid = ::fork();
  if (pid == 0) ::_exit(op() ? 0 : 1);
  int status = 0;
  ::waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_NE(WEXITSTATUS(status), 1) << "the operation failed without a crash";
  return WEXITSTATUS(status) == kCrashed;
}

inline Outcome classify(const fs::path& p, const std::map<std::string, double>& old_series,
                 const std::map<std::string, double>& new_series, std::string* detail) {
  auto s = Store::open_with_catalog(p, false, CatalogMode::Attached);
  if (!s.ok()) {
    *detail = s.error().debug();
    if (s.error().is(ErrorKind::MismatchedArtifact)) return Outcome::Mismatched;
    if (s.error().is(ErrorKind::Io) && !fs::exists(p)) return Outcome::Absent;
    return Outcome::Other;
  }
  const auto series = files_test::read_all(*s);
  if (series == new_series) return Outcome::New;
  if (series == old_series) return Outcome::Old;
  return Outcome::Other;
}

// The temporaries of saves of the store at `p` left in its folder (see sweep_leftovers).
inline std::vector<std::string> leftover_temporaries(const fs::path& p) {
  static const std::regex temporary("\\.(create|replaced|copy|persist|repack)-[0-9a-f]{16}(-wal|-shm|-journal)?");
  const std::string base = p.filename().string();
  std::vector<std::string> found;
  for (const auto& e : fs::directory_iterator(p.parent_path())) {
    const std::string name = e.path().filename().string();
    for (const std::string& own : {base, base + ".sqlite"}) {
      if (name.size() > own.size() && name.compare(0, own.size(), own) == 0 &&
          std::regex_match(name.substr(own.size()), temporary)) {
        found.push_back(name);
      }
    }
  }
  return found;
}

// What a read-only open, which changes no file, says of the store at `p` when it finds halves of
// two saves: the error's text, else nothing.
inline std::string read_only_refusal(const fs::path& p) {
  auto s = Store::open_with_catalog(p, true, CatalogMode::Attached);
  if (s.ok() || !s.error().is(ErrorKind::MismatchedArtifact)) return {};
  return s.error().message();
}

// What a writable open does with the halves of two saves that a crash between their renames
// leaves: refuses them, or finishes the save from the catalogue it kept.
enum class Halves { Refused, Finished };

// Runs the operation once per step. Each run starts from `prepare`d files in a fresh folder.
// The outcomes must run old ... [MismatchedArtifact] ... new, ending in new. With
// Halves::Finished no writable open finds halves: where a read-only open, opening first, found
// them, it named the catalogue the save kept and said that a writable open finishes the save,
// and the writable open then found the new store.
inline void crash_at_every_step(const std::string& what, const std::function<fs::path(const fs::path&)>& prepare,
                         const std::function<bool(FileOps&, const fs::path&)>& op, Outcome before,
                         const std::map<std::string, double>& old_series,
                         const std::map<std::string, double>& new_series, Halves halves = Halves::Refused) {
  test_support::TempDir root("e1-crash");
  int steps = 0;
  {
    const fs::path dir = root.file("count");
    fs::create_directory(dir);
    const fs::path p = prepare(dir);
    DieAtStep counter(-1);
    ASSERT_TRUE(op(counter, p));
    steps = counter.steps;
  }
  std::vector<Outcome> outcomes;
  std::string table;
  for (int k = 0; k <= steps; ++k) {
    SCOPED_TRACE(what + " crashing at step " + std::to_string(k));
    const fs::path dir = root.file(std::to_string(k));
    fs::create_directory(dir);
    const fs::path p = prepare(dir);
    const bool crashed = run_in_child([&] {
      DieAtStep ops(k);
      return op(ops, p);
    });
    EXPECT_EQ(crashed, k < steps);
    const std::string refused_read_only = read_only_refusal(p);
    std::string detail;
    const Outcome o = classify(p, old_series, new_series, &detail);
    EXPECT_NE(o, Outcome::Other) << detail;
    if (halves == Halves::Finished) {
      EXPECT_NE(o, Outcome::Mismatched) << detail;
      if (!refused_read_only.empty()) {
        EXPECT_EQ(o, Outcome::New);
        static const std::regex names_kept("kept its catalog as .*\\.sqlite\\.(persist|create|copy)-[0-9a-f]{16}, ");
        EXPECT_TRUE(std::regex_search(refused_read_only, names_kept)) << refused_read_only;
        EXPECT_NE(refused_read_only.find("open the store once writable"), std::string::npos) << refused_read_only;
      }
    }
    // A writable open (as classify's) removes what the dead save left of its temporaries.
    if (o == Outcome::Old || o == Outcome::New) {
      EXPECT_EQ(leftover_temporaries(p), std::vector<std::string>{});
    }
    outcomes.push_back(o);
    const bool finished = !refused_read_only.empty() && o == Outcome::New;
    table += " " + std::to_string(k) + ":" + name(o) + (finished ? "(finished)" : "");
  }
  std::printf("%s, outcome by crash step:%s\n", what.c_str(), table.c_str());
  // Some step falls between the two renames.
  if (halves == Halves::Finished) {
    EXPECT_NE(table.find("(finished)"), std::string::npos) << table;
  }
  ASSERT_EQ(outcomes.back(), Outcome::New);
  // Monotone: once the new store (or its half) shows, the old one never comes back.
  size_t i = 0;
  while (i < outcomes.size() && outcomes[i] == before) ++i;
  while (i < outcomes.size() && outcomes[i] == Outcome::Mismatched) ++i;
  while (i < outcomes.size() && outcomes[i] == Outcome::New) ++i;
  EXPECT_EQ(i, outcomes.size()) << table;
}

inline const std::map<std::string, double> kOld = {{"old1", 10}, {"old2", 20}};

// A store holding kOld whose series sit only in the catalogue's write-ahead log, as a writer
// that died without closing it leaves them.
inline fs::path old_store(const fs::path& dir) {
  const fs::path p = dir / "s.h5";
  const bool crashed = run_in_child([&] {
    auto s = Store::create_with_catalog(p, false, files_test::none(), CatalogMode::Attached);
    if (!s.ok() || !files_test::put_series(*s, "old1", 10).ok() || !files_test::put_series(*s, "old2", 20).ok()) return false;
    ::_exit(kCrashed);
  });
  EXPECT_TRUE(crashed);
  return p;
}

}  // namespace vellumar::store::crash_test
