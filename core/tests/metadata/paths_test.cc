/*
 * Table-driven check that append_to_file_name adds a suffix to a path's final name, or to a name
 * "store" when the path ends in no usable name.
 */
#include "store/files/paths.h"

#include <gtest/gtest.h>

#include <string>

namespace vellumar::store {
namespace {

TEST(AppendToFileName, ReplacesTheLastNameOrFallsBackToStore) {
  struct Case {
    std::string path;
    std::string suffix;
    std::string expected;
  };
  // Trailing separators and a final "." are dropped before the suffix is added. An empty path, a
  // root, ".." or "." instead get "store" beneath them. An empty suffix leaves the path as it was,
  // even with # and ? in it.
  const Case cases[] = {
      {"dir/cat.h5", "-wal", "dir/cat.h5-wal"},
      {"/abs/dir/cat.h5.sqlite", "-wal", "/abs/dir/cat.h5.sqlite-wal"},
      {"cat.h5", ".sqlite", "cat.h5.sqlite"},
      {"dir/cat.h5/", "-wal", "dir/cat.h5-wal"},
      {"dir/cat.h5/.", "-wal", "dir/cat.h5-wal"},
      {"./cat", "-shm", "./cat-shm"},
      {"", "-wal", "store-wal"},
      {"/", "-wal", "/store-wal"},
      {"dir/..", "-wal", "dir/../store-wal"},
      {"..", ".sqlite", "../store.sqlite"},
      {".", "-wal", "./store-wal"},
      {"dir/a#b?c", "", "dir/a#b?c"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(append_to_file_name(c.path, c.suffix).string(), c.expected) << "path: \"" << c.path << "\"";
  }
}

}  // namespace
}  // namespace vellumar::store
