// The rebuild of crash states on small logs: what a power loss keeps of synced and unsynced
// writes, truncations and folder entries.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "powerloss/crash_model.h"

namespace vellumar::store::powerloss {
namespace {

// Each builder sets only the fields its op uses. Rename and link carry the source in name and the
// target in name2, and truncate carries the new size in offset.
Step create(const std::string& name, uint64_t ino) { return Step{POWERLOSS_CREATE, name, "", ino, 0, ""}; }
Step write(uint64_t ino, int64_t at, std::string data) { return Step{POWERLOSS_WRITE, "", "", ino, at, std::move(data)}; }
Step truncate(uint64_t ino, int64_t size) { return Step{POWERLOSS_TRUNCATE, "", "", ino, size, ""}; }
Step sync(uint64_t ino) { return Step{POWERLOSS_SYNC, "", "", ino, 0, ""}; }
Step dir_sync() { return Step{POWERLOSS_DIR_SYNC, "", "", 0, 0, ""}; }
Step rename(const std::string& from, const std::string& to) { return Step{POWERLOSS_RENAME, from, to, 0, 0, ""}; }
Step unlink(const std::string& name) { return Step{POWERLOSS_UNLINK, name, "", 0, 0, ""}; }
Step link(const std::string& from, const std::string& to) { return Step{POWERLOSS_LINK, from, to, 0, 0, ""}; }

// A folder holding "old" (inode 1, "abc") before the log.
Snapshot folder() {
  // Inode 1 is the one that write(1, ...), truncate(1, ...) and sync(1) address.
  Snapshot s;
  s.files["old"] = {1, "abc"};
  return s;
}

// what labels a failure, fate applies to the whole log, and want is the full expected folder.
struct Case {
  const char* what;
  std::vector<Step> steps;
  Fate fate;
  Files want;
};

TEST(CrashModel, KeepsWhatWasSyncedAndChoosesAmongTheRest) {
  // In the torn case this block spans offsets 4000 to 8095 and crosses one boundary at 4096, so 96
  // of its bytes are kept.
  const std::string block(4096, 'x');
  // Under None a new file needs its own sync and a folder sync after its creation; an unsynced
  // rename keeps both old names, while a synced one replaces the file named old.
  const Case cases[] = {
      {"an unsynced write is kept", {write(1, 1, "ZZ")}, Fate::All, {{"old", "aZZ"}}},
      {"an unsynced write is lost", {write(1, 1, "ZZ")}, Fate::None, {{"old", "abc"}}},
      {"a synced write stays", {write(1, 1, "ZZ"), sync(1)}, Fate::None, {{"old", "aZZ"}}},
      {"a write after the sync is lost", {write(1, 0, "Q"), sync(1), write(1, 1, "ZZ")}, Fate::None, {{"old", "Qbc"}}},
      {"a truncation is lost", {truncate(1, 1)}, Fate::None, {{"old", "abc"}}},
      {"a synced truncation stays", {truncate(1, 1), sync(1)}, Fate::None, {{"old", "a"}}},
      {"a write across a block boundary is torn there",
       {write(1, 4000, block)},
       Fate::Torn,
       {{"old", "abc" + std::string(3997, '\0') + std::string(96, 'x')}}},
      {"a write within one block is whole or absent", {write(1, 0, "ZZ")}, Fate::Torn, {{"old", "abc"}}},
      {"a new file without a folder sync is absent", {create("new", 2), write(2, 0, "n"), sync(2)}, Fate::None,
       {{"old", "abc"}}},
      {"a new file after a folder sync stays", {create("new", 2), write(2, 0, "n"), sync(2), dir_sync()}, Fate::None,
       {{"new", "n"}, {"old", "abc"}}},
      {"a rename without a folder sync shows the old names",
       {create("tmp", 2), write(2, 0, "t"), sync(2), dir_sync(), rename("tmp", "old")},
       Fate::None,
       {{"old", "abc"}, {"tmp", "t"}}},
      {"a rename after a folder sync replaces", {create("tmp", 2), write(2, 0, "t"), sync(2), rename("tmp", "old"), dir_sync()},
       Fate::None, {{"old", "t"}}},
      {"an unlink without a folder sync leaves the file", {unlink("old")}, Fate::None, {{"old", "abc"}}},
      {"a link names one file twice", {link("old", "second"), dir_sync(), write(1, 0, "L"), sync(1)}, Fate::None,
       {{"old", "Lbc"}, {"second", "Lbc"}}},
      {"SQLite's shared-memory index is left out", {create("db-shm", 2), dir_sync()}, Fate::All, {{"old", "abc"}}},
  };
  for (const Case& c : cases) {
    // A fresh model per case, since every case's log starts from the same folder().
    CrashModel model(folder(), c.steps);
    ASSERT_EQ(model.error(), "") << c.what;
    // Seed 0 changes nothing under All, None and Torn, which draw nothing.
    EXPECT_EQ(model.state(model.size(), c.fate, 0), c.want) << c.what;
  }
}

TEST(CrashModel, PowerLossBeforeACallLeavesItOut) {
  // k cuts the log: state(0) is the snapshot, state(2) under None keeps the synced "Q", and
  // state(3) under All keeps the third write though its sync lies past k.
  CrashModel model(folder(), {write(1, 0, "Q"), sync(1), write(1, 1, "ZZ"), sync(1)});
  EXPECT_EQ(model.state(0, Fate::All, 0), (Files{{"old", "abc"}}));
  EXPECT_EQ(model.state(2, Fate::None, 0), (Files{{"old", "Qbc"}}));
  EXPECT_EQ(model.state(3, Fate::All, 0), (Files{{"old", "QZZ"}}));
}

// A file system may keep a later entry of the folder without an earlier one; a folder sync
// between them keeps the order.
TEST(CrashModel, ALaterEntryCanBeKeptWithoutAnEarlierOne) {
  // After the folder sync at index 2, the two renames are the only unsynced entries.
  const std::vector<Step> unordered = {create("a.tmp", 2), create("b.tmp", 3), dir_sync(), rename("a.tmp", "a"),
                                       rename("b.tmp", "b")};
  CrashModel model(Snapshot{}, unordered);
  ASSERT_EQ(model.unsynced_entries(model.size()), 2u);
  // Seed 0 drops the first rename, so a.tmp keeps its name while b.tmp became b; seed 1 drops the
  // second. The files are empty because nothing was written.
  EXPECT_EQ(model.state(model.size(), Fate::EntryLost, 0), (Files{{"a.tmp", ""}, {"b", ""}}));
  EXPECT_EQ(model.state(model.size(), Fate::EntryLost, 1), (Files{{"a", ""}, {"b.tmp", ""}}));
  std::vector<Step> ordered = unordered;
  // A folder sync between the renames makes the first one durable and leaves only the second
  // unsynced, so seed 0 now drops b's rename.
  ordered.insert(ordered.begin() + 4, dir_sync());
  CrashModel synced(Snapshot{}, ordered);
  EXPECT_EQ(synced.unsynced_entries(synced.size()), 1u);
  EXPECT_EQ(synced.state(synced.size(), Fate::EntryLost, 0), (Files{{"a", ""}, {"b.tmp", ""}}));
}

TEST(CrashModel, RefusesCallsItCannotFollow) {
  // Inode 7 is neither in folder() nor created by the log; the unmodeled step makes the
  // constructor stop at once.
  EXPECT_NE(CrashModel(folder(), {write(7, 0, "x")}).error(), "");
  EXPECT_NE(CrashModel(folder(), {Step{POWERLOSS_UNMODELED, "old", "/elsewhere/old", 0, 0, ""}}).error(), "");
}

}  // namespace
}  // namespace vellumar::store::powerloss
