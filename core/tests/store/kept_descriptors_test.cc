// The descriptors a close keeps: asking whether a catalogue is still in use opens it, and closing
// that descriptor would drop every POSIX lock this process holds on the file. A descriptor is
// kept only while this process holds a lock of the file, and goes with the close of the last
// store of this process that holds one: a long-lived process that reads stores beside readers of
// other processes, or copies stores it holds, keeps no descriptor once its stores are closed.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "forked_peer.h"
#include "maintenance_fixtures.h"
#include "metadata/metadata_store.h"
#include "store/files/side_files.h"

namespace vellumar::store {
namespace {

namespace fs = std::filesystem;
using namespace test;  // NOLINT

// The targets of this process's open descriptors.
std::vector<std::string> open_files() {
  std::vector<std::string> found;
  for (const auto& e : fs::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    const fs::path target = fs::read_symlink(e.path(), ec);
    if (!ec) found.push_back(target.string());
  }
  return found;
}

size_t open_file_count() { return open_files().size(); }

size_t deleted_files_open() {
  size_t n = 0;
  for (const std::string& f : open_files()) n += f.find(" (deleted)") != std::string::npos;
  return n;
}

// A process of its own that holds the catalogue at `cat` through a read-only connection, which
// has read it (and so holds its locks), until this is dropped.
std::unique_ptr<test_support::LinePeer> reader_of(const fs::path& cat) {
  auto peer = std::make_unique<test_support::LinePeer>([cat](int in, int out) {
    auto conn = metadata::open_read_only(cat);
    test_support::write_line(out, conn.ok() ? "reading" : "failed: " + conn.error().message());
    char c = 0;
    while (::read(in, &c, 1) == 1) {
    }
    ::_exit(0);
  });
  EXPECT_EQ(peer->ask(""), "reading");
  return peer;
}

// Whether another process sees a lock on the file at `p` that conflicts with writing it (POSIX
// locks of this process are invisible to this process's own query, so a child asks).
bool locked_as_others_see_it(const fs::path& p) {
  test_support::LinePeer child([&](int, int out) {
    const int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
    struct flock probe {};
    probe.l_type = F_WRLCK;
    probe.l_whence = SEEK_SET;
    const bool asked = fd >= 0 && ::fcntl(fd, F_GETLK, &probe) == 0;
    test_support::write_line(out, !asked ? "unknown" : probe.l_type == F_UNLCK ? "unlocked" : "locked");
    ::_exit(0);
  });
  const std::string answer = child.ask("");
  EXPECT_NE(answer, "unknown");
  return answer == "locked";
}

TEST(KeptDescriptors, ReadOnlyClosesBesideReadersOfAnotherProcessKeepNone) {
  TempDir dir("kept-readers");
  std::vector<fs::path> stores;
  for (int i = 0; i < 12; ++i) {
    stores.push_back(dir.file("s" + std::to_string(i) + ".h5"));
    Store s = new_file_store(stores.back());
    add_one(s, single("a"));
  }
  for (const fs::path& p : stores) {
    SCOPED_TRACE(p.filename().string());
    auto reader = reader_of(catalog_path(p));
    const size_t before = open_file_count();
    {
      Store s = open_store(p, CatalogMode::Attached, true);
      VELLUMAR_EXPECT_OK(s.list_names(ListFilter{}));
    }
    // The reader of the other process keeps its locks: nothing of this process's stayed open.
    EXPECT_TRUE(locked_as_others_see_it(catalog_path(p)));
    EXPECT_EQ(open_file_count(), before);
  }
  for (const fs::path& p : stores) {
    fs::remove(p);
    fs::remove(catalog_path(p));
  }
  EXPECT_EQ(deleted_files_open(), 0u);
}

TEST(KeptDescriptors, CopiesOfAStoreThisProcessHoldsKeepOneUntilItCloses) {
  TempDir dir("kept-copies");
  const fs::path p = dir.file("s.h5");
  {
    Store s = new_file_store(p);
    add_one(s, single("a"));
  }
  const size_t before = open_file_count();
  {
    Store held = open_store(p);
    VELLUMAR_ASSERT_OK(held.list_names(ListFilter{}));
    std::optional<size_t> after_first;
    for (int i = 0; i < 5; ++i) {
      SCOPED_TRACE(i);
      const fs::path copy = dir.file("c" + std::to_string(i) + ".h5");
      {
        auto copied = Store::open_copy(p, copy, CatalogMode::Attached);
        VELLUMAR_ASSERT_OK(copied);
      }
      // The copy read the held store's catalogue, and the look at its locks keeps a descriptor
      // (so does SQLite, of its read), so that the held store's locks stay, as another process
      // sees: one for every copy, not one each.
      if (!after_first) after_first = open_file_count();
      EXPECT_EQ(open_file_count(), *after_first);
      EXPECT_TRUE(locked_as_others_see_it(catalog_path(p)));
    }
    VELLUMAR_ASSERT_OK(held.list_names(ListFilter{}));
    add_one(held, single("b"));
  }
  // The held store's close was the last of this process to the catalogue.
  EXPECT_EQ(open_file_count(), before);
  EXPECT_FALSE(locked_as_others_see_it(catalog_path(p)));
  Store again = open_store(p, CatalogMode::Attached, true);
  EXPECT_EQ(again.list_names(ListFilter{})->size(), 2u);
}

}  // namespace
}  // namespace vellumar::store
