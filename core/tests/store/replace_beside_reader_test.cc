// A store replaced while another program has its catalogue open through SQLite's own open. Such a
// connection names the log and index it uses after the catalogue's name; one that opens the
// catalogue in the middle of the replace, and checkpoints or closes later, must neither find the
// name empty nor carry a commit of the new store into any other file.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "maintenance_fixtures.h"
#include "store/files/file_ops.h"
#include "store/saves/create.h"
#include "store/saves/maintenance.h"

namespace vellumar::store::test {
namespace {
namespace fs = std::filesystem;

// Another program's connection to a catalogue, opened by its name as SQLite's shell opens it.
class Foreign {
 public:
  explicit Foreign(const fs::path& cat) {
    EXPECT_EQ(sqlite3_open_v2(cat.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr), SQLITE_OK);
    sqlite3_busy_timeout(db_, 5000);
  }
  Foreign(const Foreign&) = delete;
  Foreign& operator=(const Foreign&) = delete;
  ~Foreign() { close(); }
  // A read, as a dashboard makes: the connection takes up the log and its index at the name.
  int read() { return exec("SELECT count(*) FROM sqlite_schema"); }
  int checkpoint() { return exec("PRAGMA wal_checkpoint(PASSIVE)"); }
  void close() {
    if (db_ != nullptr) sqlite3_close_v2(db_);
    db_ = nullptr;
  }

 private:
  int exec(const char* sql) { return sqlite3_exec(db_, sql, nullptr, nullptr, nullptr); }
  sqlite3* db_ = nullptr;
};

// Runs `at` once, just before the step whose file is `file` (the replace's array file, which the
// new array file takes first); every other step goes through as it is.
class AtStep : public FileOpsWrapper {
 public:
  AtStep(fs::path file, std::function<void()> at) : FileOpsWrapper(system_file_ops()), file_(std::move(file)), at_(std::move(at)) {}
  Status rename(const fs::path& from, const fs::path& to, bool replace) override {
    if (to == file_ && at_) std::exchange(at_, nullptr)();
    return FileOpsWrapper::rename(from, to, replace);
  }

 private:
  fs::path file_;
  std::function<void()> at_;
};

std::vector<std::string> names_in(const fs::path& path) {
  std::vector<std::string> names;
  Store s = open_store(path, CatalogMode::Attached, true);
  auto rows = s.list_metadata(ListFilter{});
  VELLUMAR_EXPECT_OK(rows);
  if (rows.ok()) {
    for (const TimeSeriesMetadata& r : *rows) names.push_back(r.name);
  }
  std::sort(names.begin(), names.end());
  return names;
}

enum class Replace { CreateOverwrite, PersistTo };
enum class Then { Checkpoints, Closes };

struct Case {
  const char* name;
  Replace replace;
  Then then;
};

class ReplaceBesideReader : public ::testing::TestWithParam<Case> {};

// The foreign connection opens and reads the old catalogue as the new array file takes its name
// (after everything the replace does to the old catalogue beforehand); the new store then commits,
// the connection checkpoints or closes, and the store closes: every commit is read back.
TEST_P(ReplaceBesideReader, ACommitOfTheNewStoreIsNeverFoldedElsewhere) {
  const Case c = GetParam();
  TempDir dir("replace-beside-reader");
  const fs::path path = dir.file("s.h5");
  const fs::path cat = path.string() + ".sqlite";
  {
    Store s = new_file_store(path);
    add_one(s, single("old"));
  }
  std::optional<Foreign> foreign;
  AtStep ops(path, [&] {
    foreign.emplace(cat);
    EXPECT_EQ(foreign->read(), SQLITE_OK);
  });
  {
    std::optional<Store> s;
    if (c.replace == Replace::CreateOverwrite) {
      auto made = create_file_store(ops, path, no_compression(), CatalogMode::Attached, true);
      VELLUMAR_ASSERT_OK(made);
      s.emplace(EngineAccess::wrap(std::move(made).value()));
    } else {
      Store m = new_file_store(dir.file("m.h5"));
      add_one(m, single("saved"), 3);
      VELLUMAR_ASSERT_OK(StoreMaintenance::persist_to(engine_of(m), ops, path));
      s.emplace(open_store(path));
    }
    ASSERT_TRUE(foreign.has_value());
    add_one(*s, single("new"), 2);
    if (c.then == Then::Checkpoints) {
      EXPECT_EQ(foreign->checkpoint(), SQLITE_OK);
    }
    foreign->close();
    // Another process's reader meanwhile would find the commit in the log at the catalogue's name.
  }
  const std::vector<std::string> want =
      c.replace == Replace::CreateOverwrite ? std::vector<std::string>{"new"} : std::vector<std::string>{"new", "saved"};
  EXPECT_EQ(names_in(path), want);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ReplaceBesideReader,
    ::testing::Values(Case{"create_checkpoint", Replace::CreateOverwrite, Then::Checkpoints},
                      Case{"create_close", Replace::CreateOverwrite, Then::Closes},
                      Case{"persist_checkpoint", Replace::PersistTo, Then::Checkpoints},
                      Case{"persist_close", Replace::PersistTo, Then::Closes}),
    [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace vellumar::store::test
