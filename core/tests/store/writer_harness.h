// The pieces of the tests of interrupted writers: a store's series named by text, with values
// that a seed gives again; a journal of what a writer meant to do and what returned, kept by the
// parent from the child's reports; and the check of a reopened store against it: every series
// whose call returned reads back exactly, nothing whose removal returned is listed, a series of
// an interrupted call is there whole or not at all, and verify_integrity finds nothing.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "series_fixtures.h"
#include "store/engine.h"
#include "vellumar/hash.h"
#include "vellumar/store/store.h"

namespace vellumar::store::writer_test {

namespace fs = std::filesystem;

inline constexpr size_t kLength = 1500;

// `length` hourly values drawn from `seed`: deflate packs each array to another size.
inline TypedArray values_for(uint64_t seed, size_t length = kLength) {
  std::mt19937_64 g(seed);
  std::vector<double> v(length);
  const uint64_t spread = 16 + seed % 4096;
  for (double& x : v) x = static_cast<double>(g() % spread) / 16.0;
  return *TypedArray::from_slice(std::span<const double>(v), {v.size()});
}

inline AddRequest request_for(const std::string& name, uint64_t seed, size_t length = kLength) {
  return test::request(SingleTimeSeries::create(test::at(2024, 1, 1), Period::fixed_millis(3'600'000),
                                                values_for(seed, length), name));
}

// What the child reports: "I name seed" (an add it starts), "X name" (a removal it starts),
// "D" (the call before returned), "F" (it returned an error); "O" once it has opened the store.
class Reports {
 public:
  void feed(const std::string& text) {
    buffer_ += text;
    size_t nl;
    while ((nl = buffer_.find('\n')) != std::string::npos) {
      line(buffer_.substr(0, nl));
      buffer_.erase(0, nl + 1);
    }
  }

  // Series whose add returned and whose removal did not, with their seeds.
  std::map<std::string, uint64_t> present;
  // Series whose removal returned.
  std::set<std::string> removed;
  // The call under way when the child stopped.
  std::map<std::string, uint64_t> adding;
  std::set<std::string> removing;
  // Series of calls that returned an error: never listed.
  std::set<std::string> failed;
  uint64_t returned_calls = 0;

 private:
  void line(const std::string& l) {
    std::istringstream in(l);
    std::string tag, name;
    in >> tag;
    if (tag == "I") {
      uint64_t seed = 0;
      in >> name >> seed;
      adding[name] = seed;
    } else if (tag == "X") {
      in >> name;
      removing.insert(name);
    } else if (tag == "D") {
      for (const auto& [n, s] : adding) present[n] = s;
      for (const std::string& n : removing) {
        present.erase(n);
        removed.insert(n);
      }
      adding.clear();
      removing.clear();
      ++returned_calls;
    } else if (tag == "F") {
      for (const auto& [n, s] : adding) failed.insert(n);
      adding.clear();
      removing.clear();
    }
  }
  std::string buffer_;
};

// Writes a report line to the parent in one write.
inline void report(int fd, const std::string& text) {
  const char* p = text.data();
  size_t n = text.size();
  while (n > 0) {
    const ssize_t w = ::write(fd, p, n);
    if (w <= 0) ::_exit(5);
    p += w;
    n -= static_cast<size_t>(w);
  }
}

// Everything the other end writes until it closes; closes `fd`.
inline std::string read_to_end(int fd) {
  std::string text;
  char buf[4096];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) text.append(buf, static_cast<size_t>(n));
  ::close(fd);
  return text;
}

// Checks the store at `p` against the reports; afterwards the interrupted call is settled
// (its series adopted when present, its removals taken as done when gone). Returns the number
// of series read back.
inline size_t check_store(const fs::path& p, Reports& r, const std::string& what, size_t length = kLength) {
  auto s = Store::open_with_catalog(p, false, CatalogMode::Attached);
  VELLUMAR_EXPECT_OK(s) << what;
  if (!s.ok()) return 0;
  auto rows = engine_of(*s).metadata().list(metadata::MetadataFilter{}, nullptr);
  VELLUMAR_EXPECT_OK(rows) << what;
  if (!rows.ok()) return 0;
  std::map<std::string, TimeSeriesId> listed;
  for (const TimeSeriesMetadata& row : *rows) listed[row.name] = *row.id;

  // Every series to read back, with its seed: read in one call, one by one only to name a
  // series that fails.
  std::vector<std::pair<std::string, uint64_t>> wanted;
  for (const auto& [name, seed] : r.present) {
    if (!listed.count(name)) {
      if (!r.removing.count(name)) ADD_FAILURE() << what << ": series " << name << " whose add returned is gone";
      continue;
    }
    wanted.emplace_back(name, seed);
  }
  for (const auto& [name, id] : listed) {
    if (r.present.count(name)) continue;
    if (r.failed.count(name)) {
      ADD_FAILURE() << what << ": series " << name << " of a call that returned an error is listed";
    } else if (r.adding.count(name)) {
      wanted.emplace_back(name, r.adding.at(name));
    } else {
      ADD_FAILURE() << what << ": series " << name
                    << (r.removed.count(name) ? " came back after its removal returned" : " was never added");
    }
  }
  std::vector<TimeSeriesId> ids;
  for (const auto& w : wanted) ids.push_back(listed.at(w.first));
  auto all = s->read_by_ids(ids);
  for (size_t i = 0; i < wanted.size(); ++i) {
    const auto& [name, seed] = wanted[i];
    Result<TimeSeriesData> got = all.ok() ? Result<TimeSeriesData>((*all)[i]) : s->read_by_id(ids[i]);
    EXPECT_TRUE(got.ok()) << what << ": series " << name << " lost: " << (got.ok() ? "" : got.error().debug());
    if (!got.ok()) continue;
    EXPECT_EQ(array_hash(got->data()), array_hash(values_for(seed, length))) << what << ": series " << name
                                                                             << " reads other values";
  }
  const size_t read = wanted.size();
  auto problems = s->verify_integrity();
  VELLUMAR_EXPECT_OK(problems) << what;
  if (problems.ok()) {
    for (const std::string& problem : *problems) ADD_FAILURE() << what << ": verify_integrity: " << problem;
  }
  // Settle the interrupted call by what the store now holds.
  for (const auto& [name, seed] : r.adding) {
    if (listed.count(name)) r.present[name] = seed;
  }
  for (const std::string& name : r.removing) {
    if (!listed.count(name)) {
      r.present.erase(name);
      r.removed.insert(name);
    }
  }
  r.adding.clear();
  r.removing.clear();
  return read;
}

}  // namespace vellumar::store::writer_test
