// A new catalogue file built for a create or an open that pairs it with its array file: when it
// returns, the file itself carries its stamp, whatever allocation failed on the way. Only the
// file is renamed into place, so nothing may wait in its write-ahead log.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <new>
#include <string>

#include "store/files/file_ops.h"
#include "store/open.h"
#include "support/c_alloc_hooks.h"
#include "support/child.h"
#include "support/temp_dir.h"

namespace vellumar::store {
namespace {

namespace fs = std::filesystem;

constexpr int kSound = 0;
constexpr int kRanThrough = 1;
constexpr int kFailedForMemory = 2;
const std::string kStamp = "0123456789abcdef0123456789abcdef";

// Run n: the build with its n-th allocation failing. When it returned, the file alone, its side
// files gone as a rename would leave them behind, must carry the stamp.
int build_case(const fs::path& dir, long n) {
  const fs::path file = dir / ("n" + std::to_string(n) + ".sqlite");
  c_alloc_hooks::fail_nth(n);
  Status built = TimeSeriesError::not_found();
  try {
    built = build_catalog_file(system_file_ops(), file, kStamp);
  } catch (const std::bad_alloc&) {
    built = out_of_memory("the build");  // as the module's boundary reports it
  }
  const bool fired = c_alloc_hooks::disarm();
  if (!built.ok()) return is_out_of_memory(built.error()) ? kFailedForMemory : 10;
  fs::remove(file.string() + "-wal");
  fs::remove(file.string() + "-shm");
  Result<metadata::MetadataStore> opened = open_existing_catalog(file);
  if (!opened.ok()) return 11;
  Result<std::optional<std::string>> stamp = catalog_stamp(opened->connection());
  if (!stamp.ok() || *stamp != kStamp) {
    std::fprintf(stderr, "allocation %ld: the build returned, and the file carries %s\n", n,
                 stamp.ok() ? (*stamp ? (*stamp)->c_str() : "no stamp") : stamp.error().debug().c_str());
    return 12;
  }
  return fired ? kSound : kRanThrough;
}

TEST(CatalogBuild, ABuiltCatalogueCarriesItsStampInTheFileItself) {
  if (!c_alloc_hooks::kAvailable) GTEST_SKIP() << "the allocation hooks are off under the sanitizers";
  test_support::TempDir dir;
  long n = 1;
  int memory = 0;
  for (; n < 20000; ++n) {
    const std::string how = test_support::in_child([&] { return build_case(dir.path(), n); });
    if (how == "exit " + std::to_string(kRanThrough)) break;
    if (how == "exit " + std::to_string(kFailedForMemory)) {
      ++memory;
      continue;
    }
    ASSERT_EQ(how, "exit " + std::to_string(kSound)) << "allocation " << n;
  }
  EXPECT_GT(memory, 0);
}

}  // namespace
}  // namespace vellumar::store
