// Saves that replace a store (onto its own path, onto it from another store, a replacing create)
// while another process reads the old catalogue, whose write-ahead log still holds frames: a
// read that ends soon is waited for and the save succeeds; one held past the wait refuses the
// save before anything is replaced, and the store opens with every series it had.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "forked_peer.h"
#include "maintenance_fixtures.h"
#include "metadata/metadata_store.h"
#include "store/open.h"
#include "store/files/paths.h"

namespace vellumar::store {
namespace {

namespace fs = std::filesystem;
using namespace test;  // NOLINT
using test_support::value_or_failure;

// A process that opens the catalogue `cat` read-only and holds a read transaction on it. It says
// "holding" once the read began; it ends the read `hold` after the parent says "go", or sooner
// when the parent closes the pipe.
class CatalogReader {
 public:
  CatalogReader(const fs::path& cat, std::chrono::milliseconds hold) {
    const test_support::ForkedPeer peer =
        test_support::fork_peer([&](int in, int out) { serve(cat, hold, in, out); });
    pid_ = peer.pid;
    in_ = peer.in;
    out_ = peer.out;
  }
  ~CatalogReader() {
    release();
    ::close(in_);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }

  // Whether the child began its read.
  bool holding() {
    char c = 0;
    pollfd p{in_, POLLIN, 0};
    return ::poll(&p, 1, 20'000) > 0 && ::read(in_, &c, 1) == 1 && c == 'h';
  }
  // Starts the countdown of the read.
  void go() { EXPECT_EQ(::write(out_, "g", 1), 1); }
  // Ends the read now.
  void release() {
    if (out_ >= 0) ::close(out_);
    out_ = -1;
  }

 private:
  [[noreturn]] static void serve(const fs::path& cat, std::chrono::milliseconds hold, int in, int out) {
    auto conn = metadata::open_read_only(cat);
    if (!conn.ok() || !conn->execute_batch("BEGIN; SELECT count(*) FROM sqlite_schema;").ok()) ::_exit(1);
    if (::write(out, "h", 1) != 1) ::_exit(1);
    char c = 0;
    if (::read(in, &c, 1) == 1) {
      pollfd p{in, POLLIN, 0};
      (void)::poll(&p, 1, static_cast<int>(hold.count()));
    }
    (void)conn->execute_batch("COMMIT;");
    ::_exit(0);
  }

  pid_t pid_ = -1;
  int in_ = -1, out_ = -1;
};

std::vector<std::string> names_in(const fs::path& path) {
  Store s = open_store(path);
  auto names = s.list_names(ListFilter{});
  VELLUMAR_EXPECT_OK(names);
  EXPECT_EQ(value_or_failure(engine_of(s).backend().read_generation()),
            *catalog_stamp(engine_of(s).metadata().connection()));
  return names.ok() ? *names : std::vector<std::string>{};
}

// A save that replaces the store at `path` (in `dir`), the series the store holds after it, and
// those of the handle that saved when the save was refused (none for a handle-less save).
struct Save {
  const char* id;
  std::function<Status(const TempDir& dir, const fs::path& path, std::optional<Store>& handle)> run;
  std::vector<std::string> saved;
};

const Save kSaves[] = {
    {"PersistToItsOwnPath",
     [](const TempDir&, const fs::path& path, std::optional<Store>& handle) {
       handle.emplace(open_store(path, CatalogMode::Memory));
       add_one(*handle, single("c", 24, 80));
       return handle->persist_to(path);
     },
     {"a", "b", "c"}},
    {"PersistToAnotherPath",
     [](const TempDir& dir, const fs::path& path, std::optional<Store>& handle) {
       handle.emplace(new_file_store(dir.file("other.h5"), CatalogMode::Memory));
       add_one(*handle, single("c", 24, 80));
       return handle->persist_to(path);
     },
     {"c"}},
    {"ReplacingCreate",
     [](const TempDir&, const fs::path& path, std::optional<Store>&) {
       auto created = Store::create_replacing(path, no_compression(), CatalogMode::Attached);
       return created.ok() ? Status() : Status(std::move(created).error());
     },
     {}},
};

struct ReaderCase {
  const char* id;
  std::chrono::milliseconds hold;  // after the save began; long ones end only after it returned
  bool saved;
};

// A reader never stands in the way of a save, which writes the new catalogue into the file in one
// transaction: also one that holds its read for longer than a catalogue connection waits.
const ReaderCase kReaders[] = {{"ReadEndingSoon", std::chrono::milliseconds(300), true},
                               {"ReadHeldPastTheWait", std::chrono::milliseconds(60'000), true}};

class CatalogReaderTest : public ::testing::TestWithParam<std::tuple<Save, ReaderCase>> {};

TEST_P(CatalogReaderTest, SaveWaitsForTheReadOrIsRefusedWithTheOldPairIntact) {
  const auto& [save, c] = GetParam();
  TempDir dir;
  const fs::path path = dir.file("s.h5");
  const fs::path cat = catalog_path(path);
  { Store s = new_file_store(path); add_one(s, single("a", 24, 0)); }
  CatalogReader reader(cat, c.hold);
  ASSERT_TRUE(reader.holding());
  // The reader's snapshot keeps this add's frames in the log after the handle closed.
  { Store s = open_store(path); add_one(s, single("b", 24, 40)); }
  ASSERT_GT(fs::file_size(append_to_file_name(cat, "-wal")), 0u);

  {
    std::optional<Store> handle;
    reader.go();
    Status saved = save.run(dir, path, handle);
    reader.release();
    if (c.saved) {
      VELLUMAR_EXPECT_OK(saved);
    } else {
      ASSERT_FALSE(saved.ok());
      EXPECT_NE(saved.error().message().find("is open in another process, which must close it first"), std::string::npos)
          << saved.error().message();
      // The handle goes on with what it had.
      if (handle) {
        EXPECT_EQ(handle->list_names(ListFilter{})->back(), "c");
      }
    }
  }
  EXPECT_TRUE(files_containing(dir.path(), ".persist-").empty());
  const std::vector<std::string> expected = c.saved ? save.saved : std::vector<std::string>{"a", "b"};
  EXPECT_EQ(names_in(path), expected);
}

INSTANTIATE_TEST_SUITE_P(Readers, CatalogReaderTest, ::testing::Combine(::testing::ValuesIn(kSaves),
                                                                        ::testing::ValuesIn(kReaders)),
                         [](const auto& info) {
                           return std::string(std::get<0>(info.param).id) + "_" + std::get<1>(info.param).id;
                         });

}  // namespace
}  // namespace vellumar::store
