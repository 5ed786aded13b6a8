// Damage in the array file's bookkeeping of free space: the free-space manager of the group that
// holds the datasets (its header FSHD and its section list FSSE, both checksummed) with one byte
// flipped. HDF5 reaches it only when it allocates room for a new link, and reports the checksum
// failure under entries that say it could not allocate; the store must call it damage, never
// running out of memory.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "reader/reader_fixtures.h"
#include "support/temp_dir.h"

#include <sys/wait.h>
#include <unistd.h>

namespace vellumar::store::test {
namespace {

std::vector<uint8_t> file_bytes(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

void write_bytes(const std::filesystem::path& p, const std::vector<uint8_t>& bytes) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// What an add into the store at `path` ends in, found in a child process: HDF5 1.10 does not
// free what it allocated on its way to a checksum failure, a leak of the library's own that the
// child's _exit keeps from the leak checker.
enum class AddEnd { Added = 0, Damage = 1, OutOfMemory = 2, Other = 3, NotOpened = 4 };

AddEnd add_in_child(const std::filesystem::path& path) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    auto opened = Store::open_with_catalog(path, false, CatalogMode::Attached);
    if (!opened.ok()) ::_exit(static_cast<int>(AddEnd::NotOpened));
    auto added = opened->add(request(deterministic("new", 6, 3, Period::fixed_millis(86'400'000), 1e6)));
    AddEnd end = AddEnd::Added;
    if (!added.ok()) {
      end = is_out_of_memory(added.error())             ? AddEnd::OutOfMemory
            : added.error().is(ErrorKind::IntegrityError) ? AddEnd::Damage
                                                          : AddEnd::Other;
    }
    ::_exit(static_cast<int>(end));
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? static_cast<AddEnd>(WEXITSTATUS(status)) : AddEnd::Other;
}

// Offsets of every block that begins with `signature`.
std::vector<size_t> blocks_of(const std::vector<uint8_t>& bytes, const char* signature) {
  std::vector<size_t> at;
  for (size_t i = 0; i + 4 <= bytes.size(); ++i) {
    if (std::memcmp(bytes.data() + i, signature, 4) == 0) at.push_back(i);
  }
  return at;
}

TEST(DamagedFileSpace, AFlippedByteInTheGroupsFreeSpaceManagerIsDamageOnAdd) {
  test_support::TempDir dir("free_space");
  const auto sound = dir.path() / "sound.h5";
  {
    // Forecasts are stored standalone, one link each: enough of them keep the group's links in a
    // fractal heap, and removing some leaves free space that its free-space manager records.
    Store store = file_store(sound);
    std::vector<TimeSeriesId> ids;
    for (int i = 0; i < 24; ++i) {
      ids.push_back(add_series(store, deterministic("d" + std::to_string(i), 6, 3,
                                                    Period::fixed_millis(86'400'000), i * 100.0)));
    }
    std::vector<TimeSeriesId> removed;
    for (size_t i = 0; i < ids.size(); i += 2) removed.push_back(ids[i]);
    VELLUMAR_ASSERT_OK(store.remove_by_ids(removed));
  }
  const std::vector<uint8_t> bytes = file_bytes(sound);
  // The header is read to find room for the new link, so the add fails; the section list is
  // read only when the header leads there, so the add may go on without it.
  const struct {
    const char* signature;
    bool read_by_add;
  } blocks[] = {{"FSHD", true}, {"FSSE", false}};
  int damaged_cases = 0;
  for (const auto& kind : blocks) {
    const std::string signature = kind.signature;
    for (size_t block : blocks_of(bytes, kind.signature)) {
      SCOPED_TRACE(signature + " at " + std::to_string(block));
      if (kind.read_by_add) ++damaged_cases;
      const auto path = dir.path() / ("damaged_" + signature + std::to_string(block) + ".h5");
      std::filesystem::copy_file(std::filesystem::path(sound.string() + ".sqlite"),
                                 std::filesystem::path(path.string() + ".sqlite"));
      std::vector<uint8_t> damaged = bytes;
      damaged[block + 8] ^= 0x40;  // past the signature and version, under the checksum
      write_bytes(path, damaged);

      const AddEnd end = add_in_child(path);
      if (kind.read_by_add) {
        EXPECT_NE(end, AddEnd::Added);
      }
      EXPECT_TRUE(end == AddEnd::Added || end == AddEnd::Damage) << "add ended in " << static_cast<int>(end);
    }
  }
  EXPECT_GT(damaged_cases, 0) << "the fixture has no free-space manager header";
}

}  // namespace
}  // namespace vellumar::store::test
