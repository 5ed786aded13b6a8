// Fixtures for the tests of removing, copying, saving, compacting, deriving views and importing
// rows: file stores in a temporary folder, and the checks made on them.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "series_fixtures.h"
#include "store/engine.h"
#include "store/files/file_ops.h"
#include "support/assert_ok.h"
#include "support/temp_dir.h"
#include "vellumar/store/store.h"

namespace vellumar::store::test {

using test_support::TempDir;

inline storage::Compression no_compression() { return storage::Compression::none(); }

// Uses EXPECT, not ASSERT, because Google Test's ASSERT macros can only be used in functions that
// return void.
inline Store new_file_store(const std::filesystem::path& path, CatalogMode catalog = CatalogMode::Attached) {
  auto s = Store::create_with_catalog(path, false, no_compression(), catalog);
  VELLUMAR_EXPECT_OK(s);
  return std::move(s).value();
}

inline Store open_store(const std::filesystem::path& path, CatalogMode catalog = CatalogMode::Attached,
                        bool read_only = false) {
  auto s = Store::open_with_catalog(path, read_only, catalog);
  VELLUMAR_EXPECT_OK(s);
  return std::move(s).value();
}

// Returns a default TimeSeriesId when the add fails, so the caller carries on after the failure
// has been recorded.
inline TimeSeriesId add_one(Store& s, TimeSeriesData series, int64_t owner = 1, FeatureSet features = {}) {
  auto id = s.add(request(std::move(series), owner, std::move(features)));
  VELLUMAR_EXPECT_OK(id);
  return id.ok() ? *id : TimeSeriesId();
}

// The view row a transform would write for a single series: same array, same grid.
inline TimeSeriesMetadata view_row_of(Store& s, TimeSeriesId single_id, const char* horizon = "PT6H",
                                      const char* interval = "PT6H", uint64_t count = 4) {
  // get_by_id gives a result that holds an optional row; both the result and the row must be
  // present.
  auto row = engine_of(s).metadata().get_by_id(single_id, nullptr);
  EXPECT_TRUE(row.ok() && row->has_value());
  TimeSeriesMetadata view = **row;
  // Clearing the id lets the insert give the view its own id, while it keeps the source row's
  // array and resolution.
  view.id.reset();
  view.time_series_type = TimeSeriesType::DeterministicSingleTimeSeries;
  view.horizon = period(horizon);
  view.interval = period(interval);
  view.count = count;
  return view;
}

// The insert runs inside a savepoint that is committed straight away, with a fresh SharedSetCache
// for each call.
inline TimeSeriesId insert_row(Store& s, const TimeSeriesMetadata& row) {
  metadata::SharedSetCache cache;
  auto sp = engine_of(s).metadata().savepoint();
  VELLUMAR_EXPECT_OK(sp);
  auto id = engine_of(s).metadata().insert_batched(row, cache);
  VELLUMAR_EXPECT_OK(id);
  VELLUMAR_EXPECT_OK(sp->commit());
  return id.ok() ? *id : TimeSeriesId();
}

inline bool backend_holds(const Store& s, const TypedArray& array) {
  auto r = engine_of(s).backend().contains(array_hash(array));
  VELLUMAR_EXPECT_OK(r);
  return r.ok() && *r;
}

// Gives -1 when the query fails or yields no value, so a failure cannot look like a real count.
inline int64_t count_rows(Store& s, const char* table) {
  auto n = engine_of(s).metadata().connection().query_int64(std::string("SELECT COUNT(*) FROM ") + table);
  VELLUMAR_EXPECT_OK(n);
  return n.ok() && *n ? **n : -1;
}

// Names of the files in `dir` that contain `part`.
inline std::vector<std::string> files_containing(const std::filesystem::path& dir, const std::string& part) {
  // Names come in directory-iteration order, which is not specified; a comparison with an empty
  // list does not depend on it.
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    const std::string name = e.path().filename().string();
    if (name.find(part) != std::string::npos) out.push_back(name);
  }
  return out;
}

// Counts every file step a save takes.
class CountingOps : public FileOpsWrapper {
  using Path = std::filesystem::path;

 public:
  // Passes every call through to the system's file operations and only counts it.
  CountingOps() : FileOpsWrapper(system_file_ops()) {}
  int steps = 0;

  // The comma operator counts the step before delegating to the system call, so steps that fail
  // are counted as well.
  Status create_exclusive(const Path& p) override { return ++steps, FileOpsWrapper::create_exclusive(p); }
  Status write(const Path& f, const std::function<Status()>& body) override {
    return ++steps, FileOpsWrapper::write(f, body);
  }
  Status copy_file(const Path& a, const Path& b) override { return ++steps, FileOpsWrapper::copy_file(a, b); }
  Status sync_file(const Path& p) override { return ++steps, FileOpsWrapper::sync_file(p); }
  Status sync_dir(const Path& p) override { return ++steps, FileOpsWrapper::sync_dir(p); }
  Status rename(const Path& a, const Path& b, bool r) override { return ++steps, FileOpsWrapper::rename(a, b, r); }
  Status remove(const Path& p) override { return ++steps, FileOpsWrapper::remove(p); }
  Status link(const Path& a, const Path& b) override { return ++steps, FileOpsWrapper::link(a, b); }
};

}  // namespace vellumar::store::test
