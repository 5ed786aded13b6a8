// Helpers the benchmarks share: timing, stopping on an error, the scratch directory, plain-file
// writes for the floors and the load-like test values. Header only: every benchmark is one
// source file built into its own executable.
#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "vellumar/error.h"

namespace vellumar::bench {

using Clock = std::chrono::steady_clock;

// Each benchmark that stops on errors defines this: the name its error messages start with.
extern const char kBenchName[];

inline double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

// A duration for a figure: "2.31 s", "4.20 ms" or "35.2 us".
inline std::string fmt_time(double secs) {
  char buf[32];
  if (secs >= 1) std::snprintf(buf, sizeof buf, "%.2f s", secs);
  else if (secs >= 1e-3) std::snprintf(buf, sizeof buf, "%.2f ms", secs * 1e3);
  else std::snprintf(buf, sizeof buf, "%.1f us", secs * 1e6);
  return buf;
}

[[noreturn]] inline void die(const std::string& what) {
  std::fprintf(stderr, "%s: %s\n", kBenchName, what.c_str());
  std::exit(1);
}

template <typename T>
T must(Result<T> r, const char* what) {
  if (!r.ok()) die(std::string(what) + ": " + r.error().message());
  return std::move(r).value();
}

// The number after `key` (such as "VmHWM:") in a /proc/self file; 0 when it cannot be read.
inline uint64_t proc_self_number(const char* file, const char* key) {
  const std::string path = std::string("/proc/self/") + file;
  FILE* f = std::fopen(path.c_str(), "r");
  if (f == nullptr) return 0;
  const size_t key_len = std::strlen(key);
  char line[256];
  uint64_t n = 0;
  while (std::fgets(line, sizeof line, f) != nullptr) {
    if (std::strncmp(line, key, key_len) == 0) n = std::strtoull(line + key_len, nullptr, 10);
  }
  std::fclose(f);
  return n;
}

inline void must(Status s, const char* what) {
  if (!s.ok()) die(std::string(what) + ": " + s.error().message());
}

// A new, empty directory named `prefix` plus a unique suffix under argv[at] if given, else under
// $TMPDIR or /tmp.
inline std::filesystem::path make_temp_dir(int argc, char** argv, int at, const char* prefix) {
  const char* tmp = std::getenv("TMPDIR");
  const std::filesystem::path base = argc > at ? argv[at] : (tmp != nullptr && *tmp != '\0' ? tmp : "/tmp");
  std::string tmpl = (base / (std::string(prefix) + "XXXXXX")).string();
  if (::mkdtemp(tmpl.data()) == nullptr) die("cannot make a temporary directory under " + base.string());
  return tmpl;
}

// Writes all `n` bytes to `fd`, looping over short writes.
inline void write_all(int fd, const void* data, size_t n) {
  const char* p = static_cast<const char*>(data);
  for (size_t done = 0; done < n;) {
    const ssize_t w = ::write(fd, p + done, n - done);
    if (w <= 0) die("plain write failed");
    done += static_cast<size_t>(w);
  }
}

// `n` load-like values of series `k`, `steps_per_hour` to the hour: daily and yearly cycles with
// noise, so that deflate sees realistic data.
inline std::vector<double> load_values(size_t k, size_t n, size_t steps_per_hour = 1) {
  const size_t day = 24 * steps_per_hour;
  const size_t year = 8760 * steps_per_hour;
  std::vector<double> v(n);
  uint64_t state = 0x9e3779b97f4a7c15ull * (k + 1);
  for (size_t t = 0; t < n; ++t) {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    const double noise = static_cast<double>(state % 1000) / 1000.0;
    v[t] = 100.0 + 20.0 * std::sin(t * 2 * M_PI / day) + 10.0 * std::sin(t * 2 * M_PI / year) + noise +
           static_cast<double>(k % 50);
  }
  return v;
}

}  // namespace vellumar::bench
