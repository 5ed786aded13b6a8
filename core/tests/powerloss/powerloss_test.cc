// Power loss during each workload: a writer program records every file call it makes to a store's
// folder (powerloss_workload, with recorder.c linked in); the test rebuilds the folders a power
// loss after each call could leave (crash_model.h) and opens the stores in each one, read-only
// and writable. Every series whose call returned reads back exactly, nothing whose removal
// returned is listed, an interrupted call shows whole or not at all, verify_integrity finds
// nothing, a writable open leaves no temporary of a save behind, and a store opens whenever it
// must: only a read-only open of a destination caught between the renames of a save that had
// not returned may refuse it as a pair of halves; a writable open finishes that save.
//
// VELLUMAR_POWERLOSS_RANDOM (random states per crash point beside the fixed ones, default 1, and
// 0 under the sanitizers) and VELLUMAR_POWERLOSS_SEED (default 1) widen the search;
// tools/power-loss.sh sets them.
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <unordered_set>
#include <vector>

#include "powerloss/crash_model.h"
#include "powerloss/workloads.h"
#include "store/writer_harness.h"
#include "support/temp_dir.h"
#include "vellumar/hash.h"
#include "vellumar/store/store.h"

extern char** environ;

namespace vellumar::store::powerloss {
namespace {

namespace fs = std::filesystem;
using writer_test::Reports;

#ifndef VELLUMAR_POWERLOSS_DEFAULT_RANDOM
#define VELLUMAR_POWERLOSS_DEFAULT_RANDOM 1
#endif

uint64_t env_number(const char* name, uint64_t fallback) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0' ? std::strtoull(v, nullptr, 10) : fallback;
}

// Runs the workload program to its end; its exit status.
int run_workload(const std::string& phase, const fs::path& dir, const char* workload, const fs::path& log) {
  std::vector<std::string> args = {VELLUMAR_POWERLOSS_WORKLOAD, phase, dir.string(), workload};
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
  if (!log.empty()) {
    env.push_back("VELLUMAR_POWERLOSS_LOG=" + log.string());
    env.push_back("VELLUMAR_POWERLOSS_DIR=" + dir.string());
  }
  std::vector<char*> argv, envp;
  for (std::string& a : args) argv.push_back(a.data());
  for (std::string& e : env) envp.push_back(e.data());
  argv.push_back(nullptr);
  envp.push_back(nullptr);
  pid_t pid = 0;
  if (posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), envp.data()) != 0) return -1;
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// What a state must show of one store, from the workload's notes before the power loss.
struct Expect {
  Reports reports;
  bool required = false;  // the store must open
  bool swapping = false;  // a call that moves whole files into place is under way
  bool arrays_only = false;  // an array file whose catalogue is being made anew
};

void feed(std::map<std::string, Expect>& expects, const std::string& note) {
  const size_t space = note.find(' ');
  Expect& e = expects[note.substr(0, space)];
  const std::string report = note.substr(space + 1);
  if (report == "W") {
    e.swapping = true;
  } else if (report == "R") {
    e.required = true;
  } else if (report == "A") {
    e.arrays_only = true;
  } else {
    if (report == "D") e.swapping = false;
    e.reports.feed(report + "\n");
  }
}

// The kinds of temporaries a save of a store leaves beside it while it runs.
constexpr const char* kSaveTemporaries[] = {".persist-", ".copy-", ".create-", ".replaced-"};

// The kind of save temporary of `store` that `name` is (with its side files), or nothing.
const char* save_temporary_kind(const std::string& name, const std::string& store) {
  if (name.compare(0, store.size() + 1, store + ".") != 0) return nullptr;
  for (const char* kind : kSaveTemporaries) {
    if (name.find(kind) != std::string::npos) return kind;
  }
  return nullptr;
}

// The problems of one store of a rebuilt folder, opened one way.
// `refusal`, where given, receives the error of an open that failed.
std::vector<std::string> check_store(const fs::path& dir, const std::string& file, const Expect& e, bool read_only,
                                     std::optional<TimeSeriesError>* refusal = nullptr) {
  std::vector<std::string> problems;
  auto fail = [&](const std::string& text) {
    problems.push_back(file + (read_only ? " (read-only): " : " (writable): ") + text);
  };
  const fs::path path = dir / file;
  if (!fs::exists(path)) {
    if (e.required) fail("the array file is gone");
    return problems;
  }
  {
    auto s = Store::open_with_catalog(path, read_only, CatalogMode::Attached);
    if (!s.ok()) {
      const TimeSeriesError& err = s.error();
      if (refusal != nullptr) *refusal = err;
      // A writable open finishes a save caught between its renames; a read-only one refuses it.
      const bool halves = err.is(ErrorKind::MismatchedArtifact) || (err.is(ErrorKind::Io) && err.code() == ENOENT);
      if (!(e.swapping && halves && read_only)) fail("does not open: " + err.debug());
      return problems;
    }
    auto rows = s->list_metadata(ListFilter{});
    if (!rows.ok()) {
      fail("cannot list: " + rows.error().debug());
      return problems;
    }
    const Reports& r = e.reports;
    std::map<std::string, TimeSeriesId> listed;
    for (const TimeSeriesMetadata& row : *rows) listed[row.name] = *row.id;
    std::map<std::string, uint64_t> wanted;
    for (const auto& [name, seed] : r.present) {
      if (listed.count(name)) {
        wanted[name] = seed;
      } else if (!r.removing.count(name)) {
        fail("series " + name + " whose add returned is gone");
      }
    }
    size_t adding_listed = 0, removing_listed = 0;
    for (const auto& [name, id] : listed) {
      removing_listed += r.removing.count(name);
      if (r.present.count(name)) continue;
      if (r.adding.count(name)) {
        wanted[name] = r.adding.at(name);
        ++adding_listed;
      } else {
        fail("series " + name + (r.removed.count(name) ? " came back after its removal returned" : " was never added"));
      }
    }
    if (adding_listed != 0 && adding_listed != r.adding.size())
      fail(std::to_string(adding_listed) + " of the " + std::to_string(r.adding.size()) + " series of an interrupted add");
    if (removing_listed != 0 && removing_listed != r.removing.size())
      fail(std::to_string(removing_listed) + " of the " + std::to_string(r.removing.size()) +
           " series of an interrupted removal");
    for (const auto& [name, seed] : wanted) {
      auto got = s->read_by_id(listed.at(name));
      if (!got.ok()) {
        fail("series " + name + " cannot be read: " + got.error().debug());
      } else if (array_hash(got->data()) != array_hash(writer_test::values_for(seed, kSeriesLength))) {
        fail("series " + name + " reads other values");
      }
    }
    auto found = s->verify_integrity();
    if (!found.ok()) fail("verify_integrity: " + found.error().debug());
    for (const std::string& p : found.ok() ? *found : std::vector<std::string>{}) fail("verify_integrity: " + p);
  }
  if (!read_only) {
    for (const auto& entry : fs::directory_iterator(dir)) {
      const std::string name = entry.path().filename().string();
      if (const char* kind = save_temporary_kind(name, file))
        fail("the temporary " + name + " stays after a writable open (" + kind + ")");
    }
  }
  return problems;
}

void fresh_copy(const Files& files, const fs::path& scratch) {
  fs::remove_all(scratch);
  fs::create_directories(scratch);
  materialize(files, scratch);
}

// The problems of an array file whose catalogue was being made anew when the power went: exactly
// one of a writable open and open_without_catalog opens it (each tried on its own copy of the
// folder), the writable open once that call returned; what opens holds no rows, and a writable
// open leaves no temporary of a save behind.
std::vector<std::string> check_arrays_only(const Files& files, const std::string& file, const Expect& e,
                                           const fs::path& scratch) {
  std::vector<std::string> problems;
  const fs::path path = scratch / file;
  std::string refusal[2];
  bool opened[2] = {false, false};
  for (const bool without_catalog : {false, true}) {
    fresh_copy(files, scratch);
    const char* how = without_catalog ? "open_without_catalog" : "a writable open";
    {
      auto s = without_catalog ? Store::open_without_catalog(path, CatalogMode::Attached)
                               : Store::open_with_catalog(path, false, CatalogMode::Attached);
      opened[without_catalog] = s.ok();
      if (!s.ok()) {
        refusal[without_catalog] = s.error().debug();
        continue;
      }
      auto rows = s->list_metadata(ListFilter{});
      if (!rows.ok() || !rows->empty()) problems.push_back(file + ": " + how + " lists rows or cannot list");
    }
    if (without_catalog) continue;
    for (const auto& entry : fs::directory_iterator(scratch)) {
      const std::string name = entry.path().filename().string();
      if (const char* kind = save_temporary_kind(name, file))
        problems.push_back(file + " (writable): the temporary " + name + " stays after a writable open (" + kind + ")");
    }
  }
  if (opened[0] == opened[1]) {
    problems.push_back(file + " (arrays only) does not open: " +
                       std::string(opened[0] ? "both calls open it" : "neither call opens it: " + refusal[0] + " / " +
                                                                            refusal[1]));
  } else if (e.reports.returned_calls > 0 && !opened[0]) {
    problems.push_back(file + " (arrays only) does not open: open_without_catalog returned, yet a writable open "
                       "refuses: " + refusal[0]);
  }
  return problems;
}

// The problems of one rebuilt folder: each store opened read-only, then, in a fresh copy of the
// folder, writable.
std::vector<std::string> check_state(const Files& files, const std::map<std::string, Expect>& expects,
                                     const fs::path& scratch) {
  std::vector<std::string> problems;
  for (bool read_only : {true, false}) {
    fresh_copy(files, scratch);
    for (const auto& [file, e] : expects) {
      if (e.arrays_only) continue;
      for (std::string& p : check_store(scratch, file, e, read_only)) problems.push_back(std::move(p));
    }
  }
  for (const auto& [file, e] : expects) {
    if (!e.arrays_only) continue;
    for (std::string& p : check_arrays_only(files, file, e, scratch)) problems.push_back(std::move(p));
  }
  return problems;
}

std::string fingerprint(const Files& files, size_t notes) {
  std::string key = std::to_string(notes);
  for (const auto& [name, bytes] : files) {
    key += '\0' + name + '\0' + std::to_string(std::hash<std::string>{}(bytes));
  }
  return key;
}

// The kind of a problem: its store, how it was opened and what went wrong, without names.
std::string problem_kind(const std::string& problem) {
  static const char* const kKinds[] = {"whose add returned is gone", "came back after its removal returned",
                                       "was never added", "of an interrupted", "cannot be read", "reads other values",
                                       "does not open", "cannot list", "verify_integrity", "the array file is gone"};
  const std::string where = problem.substr(0, problem.find(')') + 1);
  for (const char* kind : kKinds) {
    if (problem.find(kind) != std::string::npos) return where + " " + kind;
  }
  for (const char* kind : kSaveTemporaries) {
    if (problem.find(std::string("(") + kind + ")") != std::string::npos)
      return where + " a temporary " + kind + " stays after a writable open";
  }
  return problem;
}

const char* fate_name(Fate f) {
  switch (f) {
    case Fate::All: return "all calls kept";
    case Fate::None: return "unsynced calls lost";
    case Fate::Torn: return "last writes torn";
    case Fate::Random: return "random";
    case Fate::EntryLost: return "an earlier entry lost, later ones kept";
  }
  return "";
}

// Prepares the store of `w` in `root`/folder and runs the workload there, recording its calls
// (`root`/calls.log): the rebuild of the folder from them.
void record_workload(const WorkloadInfo& w, const fs::path& root, std::optional<CrashModel>* model) {
  const fs::path dir = root / "folder";
  const fs::path log_path = root / "calls.log";
  fs::create_directories(dir);
  ASSERT_EQ(run_workload("prepare", dir, w.name, {}), 0);
  const Snapshot before = take_snapshot(dir);
  ASSERT_EQ(run_workload("run", dir, w.name, log_path), 0);
  Log log = read_log(log_path);
  ASSERT_EQ(log.error, "");
  model->emplace(before, std::move(log.steps));
  ASSERT_EQ((*model)->error(), "");
}

// On a memory file system where there is one: its syncs cost nothing, and the tests open every
// state twice.
fs::path scratch_base() { return fs::is_directory("/dev/shm") ? fs::path("/dev/shm") : fs::path(); }

class PowerLoss : public ::testing::TestWithParam<WorkloadInfo> {};

TEST_P(PowerLoss, EveryCrashStateOpensWithWhatReturned) {
  const WorkloadInfo& w = GetParam();
  test_support::TempDir tmp("powerloss", scratch_base());
  const fs::path root = fs::canonical(tmp.path());
  const fs::path dir = root / "folder";
  std::optional<CrashModel> recorded;
  ASSERT_NO_FATAL_FAILURE(record_workload(w, root, &recorded));
  const CrashModel& model = *recorded;

  // With every call kept, the rebuild is the folder the workload left.
  Files left;
  for (auto& [name, file] : take_snapshot(dir).files) {
    if (!left_out(name)) left[name] = std::move(file.second);
  }
  ASSERT_TRUE(model.state(model.size(), Fate::All, 0) == left) << "the rebuild does not follow the recorded calls";

  const uint64_t randoms = env_number("VELLUMAR_POWERLOSS_RANDOM", VELLUMAR_POWERLOSS_DEFAULT_RANDOM);
  const uint64_t seed = env_number("VELLUMAR_POWERLOSS_SEED", 1);
  std::map<std::string, Expect> expects;
  std::unordered_set<std::string> seen;
  size_t notes = 0, states = 0, failing = 0, syncs = 0;
  std::map<std::string, size_t> by_kind;
  std::map<std::string, std::string> examples;
  for (size_t k = 0; k <= model.size(); ++k) {
    if (k > 0) {
      const Step& s = model.steps()[k - 1];
      if (s.op == POWERLOSS_NOTE) {
        feed(expects, s.name);
        ++notes;
      }
      syncs += s.op == POWERLOSS_SYNC || s.op == POWERLOSS_DIR_SYNC;
    }
    // Notes change no file: a power loss between two of them leaves what one after the last does.
    if (k < model.size() && model.steps()[k].op == POWERLOSS_NOTE) continue;
    std::vector<std::pair<Fate, uint64_t>> fates = {{Fate::All, 0}, {Fate::None, 0}, {Fate::Torn, 0}};
    for (uint64_t r = 0; r < randoms; ++r) fates.emplace_back(Fate::Random, seed * 1'000'003 + r);
    for (uint64_t e = 0; e + 1 < model.unsynced_entries(k); ++e) fates.emplace_back(Fate::EntryLost, e);
    for (const auto& [fate, fate_seed] : fates) {
      const Files files = model.state(k, fate, fate_seed);
      if (!seen.insert(fingerprint(files, notes)).second) continue;
      ++states;
      const std::vector<std::string> problems = check_state(files, expects, root / "state");
      if (problems.empty()) continue;
      ++failing;
      // Counted by kind, with the first state of each kind shown.
      std::set<std::string> kinds;
      for (const std::string& p : problems) kinds.insert(problem_kind(p));
      for (const std::string& kind : kinds) {
        if (by_kind[kind]++ == 0) {
          for (const std::string& p : problems) {
            if (problem_kind(p) == kind) {
              examples[kind] = "after call " + std::to_string(k) + " of " + std::to_string(model.size()) + " (" +
                               fate_name(fate) + "): " + p;
              break;
            }
          }
        }
      }
    }
  }
  std::printf("power loss, %s: %zu calls (%zu syncs, %zu notes), %zu distinct crash states, %zu failing\n", w.name,
              model.size() - notes, syncs, notes, states, failing);
  std::string detail;
  for (const auto& [kind, n] : by_kind) {
    std::printf("  %zu states: %s\n", n, kind.c_str());
    detail += "\n  " + examples[kind];
  }
  EXPECT_EQ(failing, 0u) << failing << " of " << states << " crash states of " << w.name << " fail:" << detail;
}

INSTANTIATE_TEST_SUITE_P(Workloads, PowerLoss, ::testing::ValuesIn(kWorkloads),
                         [](const ::testing::TestParamInfo<WorkloadInfo>& i) { return std::string(i.param.name); });

// A power loss before a sync of the array file's journal: the writes to the journal since its
// last sync reach the disk in no order (write-back and disk caches keep none), so any of their
// 4 KiB pages, and any of their 512-byte sectors, may be kept and the others lost (reading as
// what the journal held there at its last sync, zeros past its end then); the array file was not
// written over after them, since the journal is synced first. Every such state of each sync of
// the journal, with every call before it kept, must open read-only and writable as the last
// commit left it: nothing refused, nothing lost.
//
// Every subset of the pages and of the sectors where there are at most
// VELLUMAR_POWERLOSS_SUBSETS of them (default 32); otherwise each unit lost alone and a sample
// of that many drawn from VELLUMAR_POWERLOSS_SEED. With
// VELLUMAR_POWERLOSS_KEEP set to a folder, each state goes there as a folder of its own
// (<workload>/<n>) with the series it must list (<n>.expect: "present", "adding" and "removing"
// lines), for other builds to open; tools/power-loss.sh sets these.
constexpr uint64_t kPage = 4096;
constexpr uint64_t kSector = 512;

// How a store of a state opened.
enum class Outcome { Last, Previous, Refused, Lost };
constexpr const char* kOutcomeNames[] = {"opens as the last commit", "opens as an earlier commit", "refused",
                                         "damaged or lost"};

Outcome outcome_of(const std::vector<std::string>& problems, const std::optional<TimeSeriesError>& refusal) {
  if (refusal) return refusal->is(ErrorKind::IntegrityError) ? Outcome::Refused : Outcome::Lost;
  if (problems.empty()) return Outcome::Last;
  for (const std::string& p : problems) {
    const std::string kind = problem_kind(p);
    if (kind.find("whose add returned is gone") == std::string::npos &&
        kind.find("came back after its removal returned") == std::string::npos) {
      return Outcome::Lost;
    }
  }
  return Outcome::Previous;
}

// The masks of which of `units` units are lost: all of them where there are at most `most`;
// otherwise each lost alone, and `most` drawn at random.
std::vector<std::vector<bool>> lost_units(size_t units, uint64_t most, std::mt19937_64& rng) {
  std::vector<std::vector<bool>> out;
  if (units < 63 && (uint64_t{1} << units) <= most) {
    for (uint64_t m = 0; m < (uint64_t{1} << units); ++m) {
      std::vector<bool> lost(units);
      for (size_t u = 0; u < units; ++u) lost[u] = (m >> u & 1) != 0;
      out.push_back(std::move(lost));
    }
    return out;
  }
  for (size_t u = 0; u < units; ++u) {
    out.emplace_back(units, false);
    out.back()[u] = true;
  }
  for (uint64_t r = 0; r < most; ++r) {
    std::vector<bool> lost(units);
    for (size_t u = 0; u < units; ++u) lost[u] = (rng() & 1) != 0;
    out.push_back(std::move(lost));
  }
  return out;
}

void write_expect(const fs::path& path, const Reports& r) {
  std::ofstream out(path);
  for (const auto& [name, seed] : r.present) out << "present " << name << "\n";
  for (const auto& [name, seed] : r.adding) out << "adding " << name << "\n";
  for (const std::string& name : r.removing) out << "removing " << name << "\n";
}

class PowerLossBeforeJournalSync : public ::testing::TestWithParam<WorkloadInfo> {};

TEST_P(PowerLossBeforeJournalSync, EveryKeptSubsetOfTheUnsyncedJournalOpensAsTheLastCommit) {
  const WorkloadInfo& w = GetParam();
  test_support::TempDir tmp("powerloss", scratch_base());
  const fs::path root = fs::canonical(tmp.path());
  std::optional<CrashModel> recorded;
  ASSERT_NO_FATAL_FAILURE(record_workload(w, root, &recorded));
  const CrashModel& model = *recorded;

  const std::string journal = std::string(kStoreFile) + "-journal";
  const uint64_t most = env_number("VELLUMAR_POWERLOSS_SUBSETS", 32);
  std::mt19937_64 rng(env_number("VELLUMAR_POWERLOSS_SEED", 1));
  const char* keep_env = std::getenv("VELLUMAR_POWERLOSS_KEEP");
  const fs::path keep = keep_env != nullptr && *keep_env != '\0' ? fs::path(keep_env) / w.name : fs::path();
  if (!keep.empty()) fs::create_directories(keep);

  std::map<std::string, Expect> expects;
  std::unordered_set<std::string> seen;
  size_t notes = 0, syncs = 0, states = 0;
  size_t counts[2][4] = {};  // read-only, writable; by Outcome
  std::map<std::string, std::string> examples;
  size_t synced = 0;  // the calls up to the journal's last sync (or its creation)
  for (size_t k = 0; k < model.size(); ++k) {
    const Step& s = model.steps()[k];
    if (s.op == POWERLOSS_NOTE) {
      feed(expects, s.name);
      ++notes;
      continue;
    }
    if ((s.op == POWERLOSS_CREATE || s.op == POWERLOSS_UNLINK) && s.name == journal) synced = k;
    if (s.op != POWERLOSS_SYNC || s.name != journal) continue;
    ++syncs;
    // The journal as its last sync left it, and the writes to it since.
    const Files kept = model.state(k, Fate::All, 0);
    const std::string old = synced == 0 ? std::string() : [&] {
      const Files at = model.state(synced, Fate::All, 0);
      const auto it = at.find(journal);
      return it == at.end() ? std::string() : it->second;
    }();
    std::vector<std::pair<uint64_t, uint64_t>> writes;
    for (size_t i = synced; i < k; ++i) {
      const Step& t = model.steps()[i];
      if (t.op == POWERLOSS_WRITE && t.name == journal && !t.data.empty()) {
        writes.emplace_back(static_cast<uint64_t>(t.offset), static_cast<uint64_t>(t.offset) + t.data.size());
      }
    }
    synced = k + 1;
    if (writes.empty() || kept.count(journal) == 0) continue;
    for (const uint64_t unit : {kPage, kSector}) {
      // The units the writes touched.
      std::set<uint64_t> touched;
      for (const auto& [a, b] : writes) {
        for (uint64_t u = a / unit; u * unit < b; ++u) touched.insert(u);
      }
      const std::vector<uint64_t> units(touched.begin(), touched.end());
      std::printf("  the journal's sync at call %zu: %zu writes since the last, over %zu units of %llu bytes\n", k + 1,
                  writes.size(), units.size(), static_cast<unsigned long long>(unit));
      for (const std::vector<bool>& lost : lost_units(units.size(), most, rng)) {
        Files files = kept;
        std::string& j = files[journal];
        for (size_t u = 0; u < units.size(); ++u) {
          if (!lost[u]) continue;
          const uint64_t from = units[u] * unit, to = from + unit;
          for (const auto& [a, b] : writes) {
            for (uint64_t at = std::max(a, from); at < std::min({b, to, uint64_t{j.size()}}); ++at) {
              j[at] = at < old.size() ? old[at] : '\0';
            }
          }
        }
        if (!seen.insert(fingerprint(files, notes)).second) continue;
        ++states;
        if (!keep.empty()) {
          const fs::path into = keep / std::to_string(states);
          fs::create_directories(into);
          materialize(files, into);
          write_expect(keep / (std::to_string(states) + ".expect"), expects[kStoreFile].reports);
        }
        for (const bool read_only : {true, false}) {
          fresh_copy(files, root / "state");
          std::optional<TimeSeriesError> refusal;
          const std::vector<std::string> problems =
              check_store(root / "state", kStoreFile, expects[kStoreFile], read_only, &refusal);
          const Outcome o = outcome_of(problems, refusal);
          ++counts[read_only ? 0 : 1][static_cast<int>(o)];
          if (o != Outcome::Last && examples.count(kOutcomeNames[static_cast<int>(o)]) == 0) {
            examples[kOutcomeNames[static_cast<int>(o)]] =
                "before call " + std::to_string(k + 1) + " (" + std::to_string(unit) + "-byte units): " +
                (problems.empty() ? std::string("?") : problems.front());
          }
        }
      }
    }
  }
  std::printf("power loss before a journal sync, %s: %zu journal syncs, %zu states\n", w.name, syncs, states);
  for (int mode = 0; mode < 2; ++mode) {
    std::printf("  %-9s", mode == 0 ? "read-only" : "writable");
    for (int o = 0; o < 4; ++o) std::printf("  %s: %zu", kOutcomeNames[o], counts[mode][o]);
    std::printf("\n");
  }
  EXPECT_GT(syncs, 0u) << "the workload syncs no journal";
  std::string detail;
  for (const auto& [kind, example] : examples) detail += "\n  " + kind + ", first " + example;
  EXPECT_EQ(counts[0][0] + counts[1][0], 2 * states) << "states that do not open as the last commit:" << detail;
}

INSTANTIATE_TEST_SUITE_P(Workloads, PowerLossBeforeJournalSync, ::testing::ValuesIn(kJournalWorkloads),
                         [](const ::testing::TestParamInfo<WorkloadInfo>& i) { return std::string(i.param.name); });

}  // namespace
}  // namespace vellumar::store::powerloss
