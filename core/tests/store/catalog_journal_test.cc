// A rollback journal beside a catalogue: every open rolls back the hot journal of an interrupted
// write, and a copy's catalogue is in its final journal mode before it takes its final name.
#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include "store/saves/copy.h"
#include "store/files/file_ops.h"
#include "store/open.h"
#include "store/files/paths.h"
#include "store_files.h"
#include "support/temp_dir.h"

namespace vellumar::store {
namespace {

namespace fs = std::filesystem;
using files_test::none;
using files_test::put_series;
using files_test::read_all;
using test_support::TempDir;

const std::map<std::string, double> kSeries = {{"a", 1}, {"b", 2}};

// A closed store holding kSeries.
void make_store(const fs::path& p) {
  auto s = Store::create_with_catalog(p, false, none(), CatalogMode::Attached);
  VELLUMAR_ASSERT_OK(s);
  for (const auto& [name, seed] : kSeries) VELLUMAR_ASSERT_OK(put_series(*s, name, seed));
}

// Leaves a hot rollback journal beside the catalogue `cat`, as power loss during a write in
// rollback-journal mode does: a child switches the catalogue to that mode, begins a transaction
// that deletes every row and spills pages of a new table into the file, and is killed.
void plant_hot_journal(const fs::path& cat) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(cat.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) ::_exit(1);
    const char* sql =
        "PRAGMA journal_mode=DELETE; PRAGMA cache_size=5; BEGIN; CREATE TABLE pad(x);"
        "WITH RECURSIVE c(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM c WHERE i < 300)"
        " INSERT INTO pad SELECT randomblob(4000) FROM c;"
        "DELETE FROM time_series_associations;";
    if (sqlite3_exec(db, sql, nullptr, nullptr, nullptr) != SQLITE_OK) ::_exit(2);
    ::kill(::getpid(), SIGKILL);
    ::_exit(3);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFSIGNALED(status)) << "child exit " << WEXITSTATUS(status);
  ASSERT_TRUE(fs::exists(append_to_file_name(cat, "-journal")));
}

// The journal-mode bytes of a database file's header (1: rollback journal, 2: write-ahead log).
std::string header_modes(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  char header[20] = {};
  in.read(header, sizeof header);
  return std::to_string(header[18]) + std::to_string(header[19]);
}

TEST(CatalogJournal, EveryOpenRollsBackAHotJournal) {
  struct Case {
    const char* what;
    bool read_only;
    CatalogMode catalog;
    bool copy;  // open_copy of the store rather than an open of it
  };
  const Case cases[] = {
      {"writable", false, CatalogMode::Attached, false},
      {"read-only", true, CatalogMode::Attached, false},
      {"memory catalog", false, CatalogMode::Memory, false},
      {"read-only memory catalog", true, CatalogMode::Memory, false},
      {"open_copy from it", false, CatalogMode::Attached, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir("catalog-journal");
    const fs::path p = dir.file("s.h5");
    make_store(p);
    plant_hot_journal(catalog_path(p));
    const fs::path opened = c.copy ? dir.file("copy.h5") : p;
    auto s = c.copy ? Store::open_copy(p, opened, c.catalog) : Store::open_with_catalog(p, c.read_only, c.catalog);
    VELLUMAR_ASSERT_OK(s);
    EXPECT_EQ(read_all(*s), kSeries);
    EXPECT_FALSE(fs::exists(append_to_file_name(catalog_path(p), "-journal")));
  }
}

// Where the catalogue cannot be written, its hot journal cannot be rolled back: the open is
// refused with an error that names the journal, and both stay as they are.
TEST(CatalogJournal, AHotJournalOfACatalogThatCannotBeWrittenIsNamed) {
  TempDir dir("catalog-journal-ro");
  const fs::path p = dir.file("s.h5");
  make_store(p);
  const fs::path cat = catalog_path(p);
  plant_hot_journal(cat);
  const fs::path journal = append_to_file_name(cat, "-journal");
  const std::string journal_before = files_test::file_bytes(journal);
  {
    files_test::Immutable frozen(cat);
    if (!frozen.set()) GTEST_SKIP() << "cannot make a file immutable here";
    for (bool read_only : {true, false}) {
      SCOPED_TRACE(read_only ? "read-only" : "writable");
      auto s = Store::open_with_catalog(p, read_only, CatalogMode::Attached);
      ASSERT_FALSE(s.ok());
      VELLUMAR_EXPECT_ERROR_KIND(ErrorKind::Io, s);
      EXPECT_NE(s.error().message().find(journal.string()), std::string::npos) << s.error().message();
      EXPECT_EQ(files_test::file_bytes(journal), journal_before);
    }
  }
  auto s = Store::open_with_catalog(p, true, CatalogMode::Attached);
  VELLUMAR_ASSERT_OK(s);
  EXPECT_EQ(read_all(*s), kSeries);
}

TEST(CatalogJournal, ACopysCatalogIsInWalModeBeforeItIsPublished) {
  class ModeAtRename : public FileOpsWrapper {
   public:
    using FileOpsWrapper::FileOpsWrapper;
    std::string modes;
    Status rename(const fs::path& a, const fs::path& b, bool r) override {
      if (b.filename() == "copy.h5.sqlite") modes = header_modes(a);
      return FileOpsWrapper::rename(a, b, r);
    }
  };
  TempDir dir("catalog-journal-copy");
  const fs::path p = dir.file("s.h5");
  make_store(p);
  ModeAtRename ops(system_file_ops());
  { VELLUMAR_ASSERT_OK(open_copy_with(ops, p, dir.file("copy.h5"), CatalogMode::Attached)); }
  EXPECT_EQ(ops.modes, "22");
  auto copy = Store::open_with_catalog(dir.file("copy.h5"), true, CatalogMode::Attached);
  VELLUMAR_ASSERT_OK(copy);
  EXPECT_EQ(read_all(*copy), kSeries);
}

}  // namespace
}  // namespace vellumar::store
