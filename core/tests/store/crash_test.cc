// Interrupted creates, replaces and copies. For every file step k of the operation, a forked
// child runs it through a FileOps that ends the process at once (_exit) at step k, as a crash
// would: no clean-up runs. The parent then opens the path and must find the complete old store
// with every series readable, or the complete new one; between the two renames of a pair a
// read-only open refuses with MismatchedArtifact and a writable one finishes the operation.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "crash_harness.h"
#include "store/saves/copy.h"
#include "store/saves/create.h"
#include "store/files/file_ops.h"
#include "store_files.h"
#include "support/temp_dir.h"

namespace vellumar::store {
namespace {

namespace fs = std::filesystem;
using namespace crash_test;
using files_test::none;

TEST(Crash, CreateEndsAbsentHalfOrComplete) {
  crash_at_every_step(
      "create", [](const fs::path& dir) { return dir / "s.h5"; },
      [](FileOps& ops, const fs::path& p) { return create_file_store(ops, p, none(), CatalogMode::Attached, false).ok(); },
      Outcome::Absent, {}, {}, Halves::Finished);
}

TEST(Crash, ReplaceEndsOldHalfOrNew) {
  crash_at_every_step(
      "replace", old_store,
      [](FileOps& ops, const fs::path& p) { return create_file_store(ops, p, none(), CatalogMode::Attached, true).ok(); },
      Outcome::Old, kOld, {}, Halves::Finished);
}

TEST(Crash, CopyEndsAbsentHalfOrComplete) {
  crash_at_every_step(
      "open_copy",
      [](const fs::path& dir) {
        const fs::path src = old_store(dir);
        return dir / "copy.h5";
      },
      [](FileOps& ops, const fs::path& dest) {
        return open_copy_with(ops, dest.parent_path() / "s.h5", dest, CatalogMode::Attached).ok();
      },
      Outcome::Absent, {}, kOld, Halves::Finished);
}

}  // namespace
}  // namespace vellumar::store
