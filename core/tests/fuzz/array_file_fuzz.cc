// The fuzz harness of the array file. It builds small stores (uncompressed and deflated), finds
// the regions of their array files, and runs seeded cases: each damages one region (or the whole
// file) and runs every open, read, reader, verification and compaction over the damaged store in
// a child process under a time limit and an address-space bound. A crash, a hang, an allocation
// past the bound or values other than the sound store's returned as success fail the case; an
// error passes it. Damage that changes stored values where no checksum covers them (chunks
// without filters, their addresses in the chunk index, compact data) passes with other values
// when verification reports it ("data"). Counts by region are
// printed at the end.
//
//   array_file_fuzz [--cases N] [--seed S] [--seeds K] [--case I] [--jobs J] [--rewrite both|yes|no]
//                   [--timeout SECONDS] [--dir DIR] [--keep]
//
// Case I of seed S is the same case on every run: `--seed S --case I` runs it alone (`--keep`
// leaves its files). A crash from a memory error inside the HDF5 library can depend on what the
// heap held before, so a case that crashed in a run may pass alone; under the sanitizer build the
// same case reports the error alone too.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <new>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "fuzz/damage.h"
#include "fuzz/file_regions.h"
#include "fuzz/store_steps.h"

#if defined(__SANITIZE_ADDRESS__)
#define VELLUMAR_FUZZ_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define VELLUMAR_FUZZ_ASAN 1
#endif
#endif

#ifdef VELLUMAR_FUZZ_ASAN
// The address-space bound cannot work under the sanitizer, which reserves terabytes of shadow
// memory; its own allocator bounds each allocation instead, and C allocations above it fail.
extern "C" const char* __asan_default_options() { return "allocator_may_return_null=1:max_allocation_size_mb=1024"; }
// The HDF5 library leaks on some failed reads of damaged files; leaks of our own still count.
extern "C" const char* __lsan_default_suppressions() { return "leak:libhdf5\n"; }
#endif

namespace vellumar::fuzz {
namespace {

constexpr uint64_t kBoundBytes = uint64_t{1} << 30;  // address space a case may take beyond the start

struct Options {
  uint64_t cases = 200;
  uint64_t seed = 1;
  uint64_t seeds = 1;
  std::optional<uint64_t> only;
  unsigned jobs = 2;
  std::string rewrite = "both";
  unsigned timeout = 20;
  std::filesystem::path dir;
  bool keep = false;
};

Options& options() {
  static Options o;
  return o;
}

// One sound store, as the cases start from it.
struct Template {
  std::string name;
  std::filesystem::path dir;
  std::vector<uint8_t> bytes;  // its array file
  std::vector<Region> regions;
  std::map<std::string, std::vector<const Region*>> by_kind;
  std::vector<Step> steps;
  std::vector<Result<Outcome>> sound;
};

struct Case {
  uint64_t seed = 0;
  uint64_t id = 0;
  const Template* store = nullptr;
  std::string kind;
  uint64_t at = 0;
  Damage damage;
  std::vector<uint8_t> bytes;
  // Stored values changed in place where no checksum covers them (Region::raw_values), which
  // then read back changed.
  bool changes_values = false;
};

struct Tally {
  uint64_t cases = 0, refused = 0, unaffected = 0, data = 0, crash = 0, hang = 0, wrong = 0, alloc = 0;
  uint64_t failures() const { return crash + hang + wrong + alloc; }
};

std::vector<uint8_t> read_bytes(const std::filesystem::path& p) {
  std::ifstream f(p, std::ios::binary);
  return std::vector<uint8_t>((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

void write_bytes(const std::filesystem::path& p, const std::vector<uint8_t>& b) {
  std::ofstream f(p, std::ios::binary | std::ios::trunc);
  f.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
}

Template make_template(const std::string& name, storage::Compression compression) {
  Template t;
  t.name = name;
  t.dir = options().dir / ("store-" + name);
  std::filesystem::remove_all(t.dir);
  std::filesystem::create_directories(t.dir);
  const auto path = t.dir / "s.h5";
  Status built = build_store(path, compression);
  EXPECT_TRUE(built.ok()) << name << ": " << (built.ok() ? "" : built.error().debug());
  t.bytes = read_bytes(path);
  t.regions = find_regions(path, t.bytes);
  const auto& kinds = region_kinds();
  for (const Region& r : t.regions) {
    if (std::find(kinds.begin(), kinds.end(), r.kind) != kinds.end()) t.by_kind[r.kind].push_back(&r);
  }
  t.by_kind["FILE"];
  auto steps = read_steps(path);
  EXPECT_TRUE(steps.ok());
  if (steps.ok()) t.steps = std::move(steps).value();
  t.sound = sound_outcomes(path, t.steps);
  for (size_t i = 0; i < t.steps.size(); ++i) {
    EXPECT_TRUE(t.sound[i].ok()) << name << ", " << t.steps[i].name << ": " << t.sound[i].error().debug();
  }
  return t;
}

Case make_case(const std::vector<Template>& stores, uint64_t seed, uint64_t id) {
  std::seed_seq seq{seed, id};
  std::mt19937_64 rng(seq);
  Case c;
  c.seed = seed;
  c.id = id;
  c.store = &stores[rng() % stores.size()];
  std::vector<std::string> kinds;
  for (const auto& [kind, blocks] : c.store->by_kind) kinds.push_back(kind);
  c.kind = kinds[rng() % kinds.size()];
  const auto& blocks = c.store->by_kind.at(c.kind);
  Region whole{"FILE", 0, c.store->bytes.size(), false, {}};
  const Region& region = blocks.empty() ? whole : *blocks[rng() % blocks.size()];
  c.at = region.start;
  const bool rewrite = options().rewrite == "yes" || (options().rewrite == "both" && (rng() & 1) != 0);
  c.bytes = c.store->bytes;
  c.damage = damage(c.bytes, region, rewrite, rng);
  for (const auto& [from, to] : c.damage.changed) {
    for (const Region& r : c.store->regions) {
      c.changes_values |= !c.damage.cut && r.raw_values && from < r.start + r.length && to > r.start;
    }
  }
  return c;
}

std::string describe(const Case& c) {
  std::ostringstream s;
  s << "seed " << c.seed << " case " << c.id << ": " << c.store->name << " " << c.kind << " at " << c.at << ", "
    << c.damage.what << (c.damage.rewrote ? ", checksum written again" : "");
  return s.str();
}

std::atomic<bool> alloc_failed{false};

void on_alloc_failure() {
  alloc_failed = true;
  std::set_new_handler(nullptr);  // the allocation then throws std::bad_alloc
}

// The child: writes the damaged store, bounds itself, runs every step and exits with 0 (right
// values or errors), 3 (other values returned as success) or 5 (an allocation past the bound).
[[noreturn]] void run_child(const Case& c, const std::filesystem::path& dir, int report) {
  const std::string err = (dir / "stderr").string();
  if (FILE* f = std::freopen(err.c_str(), "w", stderr); f == nullptr) _exit(90);
  for (const auto& entry : std::filesystem::directory_iterator(c.store->dir)) {
    if (entry.path().filename() != "s.h5") std::filesystem::copy_file(entry.path(), dir / entry.path().filename());
  }
  write_bytes(dir / "s.h5", c.bytes);
#ifndef VELLUMAR_FUZZ_ASAN
  long pages = 0;
  if (std::ifstream statm("/proc/self/statm"); statm >> pages) {
    const rlim_t bound = static_cast<rlim_t>(pages) * static_cast<rlim_t>(sysconf(_SC_PAGESIZE)) + kBoundBytes;
    rlimit lim{bound, bound};
    setrlimit(RLIMIT_AS, &lim);
  }
#endif
  std::set_new_handler(on_alloc_failure);
  alarm(options().timeout);
  Verdict v = run_steps(dir / "s.h5", c.store->steps, c.store->sound);
  std::string lines = "refused " + std::to_string(v.refused) + (v.verify_flagged ? " flagged" : "") + "\n";
  for (size_t i = 0; i < v.wrong.size() && i < 8; ++i) lines += "wrong: " + v.wrong[i].step + ": " + v.wrong[i].why + "\n";
  if (write(report, lines.data(), lines.size()) < 0) _exit(91);
  close(report);
  std::exit(alloc_failed ? 5 : v.wrong.empty() ? 0 : 3);
}

std::string tail_of(const std::filesystem::path& p, size_t lines) {
  std::ifstream f(p);
  std::vector<std::string> all;
  for (std::string l; std::getline(f, l);) all.push_back(l);
  std::string out;
  for (size_t i = all.size() > lines ? all.size() - lines : 0; i < all.size(); ++i) out += "    | " + all[i] + "\n";
  return out;
}

struct Running {
  Case c;
  std::filesystem::path dir;
  int report = -1;
};

// Runs every case and returns the failures' descriptions; `tallies` by region and by whether the
// checksum was written again.
std::vector<std::string> run_cases(const std::vector<Template>& stores, std::map<std::string, Tally>& tallies) {
  const Options& o = options();
  std::vector<std::pair<uint64_t, uint64_t>> todo;
  for (uint64_t s = o.seed; s < o.seed + o.seeds; ++s) {
    if (o.only) {
      todo.emplace_back(s, *o.only);
      continue;
    }
    for (uint64_t i = 0; i < o.cases; ++i) todo.emplace_back(s, i);
  }
  std::vector<std::string> failures;
  std::map<pid_t, Running> running;
  size_t next = 0;
  auto finish = [&](Running& r, int status) {
    std::string text;
    char buf[4096];
    for (ssize_t n; (n = read(r.report, buf, sizeof buf)) > 0;) text.append(buf, static_cast<size_t>(n));
    close(r.report);
    Tally& t = tallies[r.c.kind + (r.c.damage.rewrote ? " +sum" : "")];
    ++t.cases;
    std::string why;
    const std::string err = tail_of(r.dir / "stderr", 12);
    if (WIFSIGNALED(status)) {
      if (WTERMSIG(status) == SIGALRM) {
        ++t.hang;
        why = "hang (no end within " + std::to_string(o.timeout) + " s)";
      } else {
        ++t.crash;
        why = std::string("crash: ") + strsignal(WTERMSIG(status));
      }
    } else if (WEXITSTATUS(status) == 3 && r.c.changes_values && text.find(" flagged\n") != std::string::npos) {
      // Stored values changed in place in a chunk without filters: the format has no checksum
      // over raw data, so reads return what the file now holds; verification must report it.
      ++t.data;
    } else if (WEXITSTATUS(status) == 3) {
      ++t.wrong;
      why = "wrong values returned as success";
    } else if (WEXITSTATUS(status) == 5 || err.find("allocation-size-too-big") != std::string::npos ||
               err.find("out-of-memory") != std::string::npos) {
      ++t.alloc;
      why = "an allocation past the bound";
    } else if (WEXITSTATUS(status) != 0) {
      ++t.crash;
      why = "crash: exit status " + std::to_string(WEXITSTATUS(status));
      for (const char* report : {"LeakSanitizer", "AddressSanitizer", "runtime error"}) {
        if (err.find(report) != std::string::npos) why += " (" + std::string(report) + ")";
      }
    } else if (text.rfind("refused 0\n", 0) == 0) {
      ++t.unaffected;
    } else {
      ++t.refused;
    }
    if (!why.empty()) {
      failures.push_back("FAIL " + describe(r.c) + ": " + why + "\n" + text + err);
      std::printf("%s", failures.back().c_str());
      std::fflush(stdout);
    }
    if (!o.keep) std::filesystem::remove_all(r.dir);
  };
  while (next < todo.size() || !running.empty()) {
    while (running.size() < o.jobs && next < todo.size()) {
      Running r;
      r.c = make_case(stores, todo[next].first, todo[next].second);
      ++next;
      r.dir = o.dir / ("case-" + std::to_string(r.c.seed) + "-" + std::to_string(r.c.id));
      std::filesystem::remove_all(r.dir);
      std::filesystem::create_directories(r.dir);
      int fds[2];
      if (pipe(fds) != 0) {
        ADD_FAILURE() << "pipe failed";
        return failures;
      }
      std::fflush(stdout);
      std::fflush(stderr);
      const pid_t pid = fork();
      if (pid == 0) {
        close(fds[0]);
        run_child(r.c, r.dir, fds[1]);
      }
      close(fds[1]);
      if (pid < 0) {
        close(fds[0]);
        ADD_FAILURE() << "fork failed";
        return failures;
      }
      r.report = fds[0];
      running.emplace(pid, std::move(r));
    }
    int status = 0;
    const pid_t done = waitpid(-1, &status, 0);
    if (done < 0) break;
    auto it = running.find(done);
    if (it == running.end()) continue;
    finish(it->second, status);
    running.erase(it);
  }
  return failures;
}

TEST(ArrayFileFuzz, DamagedFilesGiveErrorsNeverCrashesHangsOrWrongValues) {
  Options& o = options();
  if (o.dir.empty()) {
    const char* tmp = std::getenv("VELLUMAR_TEST_TMP");
    o.dir = std::filesystem::path(tmp != nullptr ? tmp : "/tmp") / ("array-file-fuzz-" + std::to_string(getpid()));
  }
  std::filesystem::create_directories(o.dir);
  std::vector<Template> stores;
  stores.push_back(make_template("none", storage::Compression::none()));
  stores.push_back(make_template("deflate", storage::Compression::deflate(3, true)));
  ASSERT_FALSE(HasFailure()) << "the sound stores must read back whole";
  for (const Template& t : stores) {
    std::printf("%s: %zu bytes, %zu steps; regions:", t.name.c_str(), t.bytes.size(), t.steps.size());
    for (const auto& [kind, blocks] : t.by_kind) std::printf(" %s %zu", kind.c_str(), blocks.size());
    std::printf("\n");
  }
  std::map<std::string, Tally> tallies;
  const std::vector<std::string> failures = run_cases(stores, tallies);
  Tally total;
  std::printf("%-12s %7s %8s %10s %6s %6s %5s %6s %6s\n", "region", "cases", "refused", "unaffected", "data",
              "crash", "hang", "wrong", "alloc");
  for (const auto& [kind, t] : tallies) {
    std::printf("%-12s %7llu %8llu %10llu %6llu %6llu %5llu %6llu %6llu\n", kind.c_str(), (unsigned long long)t.cases,
                (unsigned long long)t.refused, (unsigned long long)t.unaffected, (unsigned long long)t.data,
                (unsigned long long)t.crash,
                (unsigned long long)t.hang, (unsigned long long)t.wrong, (unsigned long long)t.alloc);
    total.cases += t.cases;
    total.refused += t.refused;
    total.unaffected += t.unaffected;
    total.data += t.data;
    total.crash += t.crash;
    total.hang += t.hang;
    total.wrong += t.wrong;
    total.alloc += t.alloc;
  }
  std::printf("%-12s %7llu %8llu %10llu %6llu %6llu %5llu %6llu %6llu\n", "all", (unsigned long long)total.cases,
              (unsigned long long)total.refused, (unsigned long long)total.unaffected, (unsigned long long)total.data,
              (unsigned long long)total.crash,
              (unsigned long long)total.hang, (unsigned long long)total.wrong, (unsigned long long)total.alloc);
  if (!o.keep) {
    for (const Template& t : stores) std::filesystem::remove_all(t.dir);
    std::filesystem::remove(o.dir);
  }
  EXPECT_EQ(total.failures(), 0u) << failures.size() << " failing cases; each runs alone with --seed S --case I";
}

}  // namespace
}  // namespace vellumar::fuzz

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  vellumar::fuzz::Options& o = vellumar::fuzz::options();
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) {
        std::fprintf(stderr, "%s needs a value\n", a.c_str());
        std::exit(2);
      }
      return argv[++i];
    };
    if (a == "--cases") o.cases = std::stoull(value());
    else if (a == "--seed") o.seed = std::stoull(value());
    else if (a == "--seeds") o.seeds = std::stoull(value());
    else if (a == "--case") o.only = std::stoull(value());
    else if (a == "--jobs") o.jobs = static_cast<unsigned>(std::stoul(value()));
    else if (a == "--rewrite") o.rewrite = value();
    else if (a == "--timeout") o.timeout = static_cast<unsigned>(std::stoul(value()));
    else if (a == "--dir") o.dir = value();
    else if (a == "--keep") o.keep = true;
    else {
      std::fprintf(stderr, "unknown argument %s\n", a.c_str());
      return 2;
    }
  }
  if (o.jobs == 0) o.jobs = 1;
  return RUN_ALL_TESTS();
}
