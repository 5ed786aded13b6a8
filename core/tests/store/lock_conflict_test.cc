// An open that meets another process's lock on the array file gets the lock conflict, whichever
// of its steps meets it: the probe that looks at the file first, or the real open after the
// probe passed. Another process takes the lock (or renames a new file onto the name) exactly
// between the open's opening of the file and its lock. The conflict names a process only when
// it holds a lock of the file that refused the open's; a file replaced as it was opened is said
// to be so. A file removed or moved away as it was opened is a missing store, never damage.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "forked_peer.h"
#include "storage/hdf5/driver/journal_driver.h"
#include "store/engine.h"
#include "store_files.h"
#include "support/assert_ok.h"
#include "support/temp_dir.h"
#include "vellumar/store/store.h"

namespace vellumar::store {
namespace {

namespace fs = std::filesystem;
using files_test::put_series;
using files_test::read_all;
using storage::hdf5::JournalStep;
using test_support::LockingPeer;

// What happens at the open step chosen.
enum class Meanwhile {
  WriterLocks,  // another process takes the exclusive lock a writer holds
  ReaderLocks,  // another process takes the shared lock a reader holds
  Replaced,     // a copy of the file is renamed onto the name
  ReplacedUnderAReader,  // the same, and another process takes a reader's shared lock of the copy
  Removed,      // the file is renamed away, leaving nothing at the name
};

// At the `nth` open step `step` of the driver (1: the probe's, 2: the real open's), does `what`.
class AtOpenStep : public storage::hdf5::JournalSteps {
 public:
  AtOpenStep(int nth, Meanwhile what, fs::path p, fs::path copy, JournalStep step = JournalStep::Open)
      : nth_(nth), what_(what), step_(step), p_(std::move(p)), copy_(std::move(copy)) {
    storage::hdf5::set_journal_steps(this);
  }
  ~AtOpenStep() override { storage::hdf5::set_journal_steps(nullptr); }
  void before(JournalStep s) override {
    if (s != step_ || ++seen_ != nth_) return;
    switch (what_) {
      case Meanwhile::WriterLocks:
        peer_.emplace(p_, LOCK_EX);
        done_ = peer_->locked();
        break;
      case Meanwhile::ReaderLocks:
        peer_.emplace(p_, LOCK_SH);
        done_ = peer_->locked();
        break;
      case Meanwhile::Replaced:
        done_ = ::rename(copy_.c_str(), p_.c_str()) == 0;
        break;
      case Meanwhile::ReplacedUnderAReader:
        done_ = ::rename(copy_.c_str(), p_.c_str()) == 0;
        peer_.emplace(p_, LOCK_SH);
        done_ = done_ && peer_->locked();
        break;
      case Meanwhile::Removed:
        done_ = ::rename(p_.c_str(), copy_.c_str()) == 0;
        break;
    }
  }
  bool done() const { return done_; }
  // " (process N)" for the process that took the lock, as the conflict names it.
  std::string holder() const { return peer_ ? " (process " + std::to_string(peer_->pid()) + ")" : std::string(); }

 private:
  int nth_;
  Meanwhile what_;
  JournalStep step_;
  fs::path p_, copy_;
  int seen_ = 0;
  bool done_ = false;
  std::optional<LockingPeer> peer_;
};

TEST(LockConflict, AnOpenMeetingAnotherProcesssLockGetsTheLockConflictAtEveryStep) {
  struct Case {
    const char* name;
    bool read_only;
    int nth;  // 1: the probe, 2: the real open
    Meanwhile what;
    const char* text;  // what the message says after the path and the process that holds it
  };
  const std::string unknown =
      ", which must close it first: that process holds the exclusive lock of a writer, so this process could not "
      "open the file at all. libhdf5 reported: ";
  const std::string writable =
      ", which must close it first: HDF5 could not take the exclusive lock a writable store needs. libhdf5 "
      "reported: ";
  const std::string read_only =
      ", which must close it first: HDF5 could not take the shared lock a read-only store needs, as that process "
      "holds the exclusive lock of a writer. libhdf5 reported: ";
  // A file replaced: no lock refused the open, and no process is named, whoever holds the new file.
  const std::string replaced =
      " was replaced by another file while this process opened it, so this process holds neither: another process "
      "is rewriting the store, or moving files or folders at that name. Try again once that is done. libhdf5 "
      "reported: ";
  const Case cases[] = {
      {"read-only, writer locks before the probe", true, 1, Meanwhile::WriterLocks, unknown.c_str()},
      {"writable, writer locks before the probe", false, 1, Meanwhile::WriterLocks, unknown.c_str()},
      {"read-only, writer locks after the probe", true, 2, Meanwhile::WriterLocks, read_only.c_str()},
      {"writable, writer locks after the probe", false, 2, Meanwhile::WriterLocks, writable.c_str()},
      {"writable, reader locks after the probe", false, 2, Meanwhile::ReaderLocks, writable.c_str()},
      {"read-only, replaced at the probe", true, 1, Meanwhile::Replaced, replaced.c_str()},
      {"read-only, replaced after the probe", true, 2, Meanwhile::Replaced, replaced.c_str()},
      {"writable, replaced after the probe", false, 2, Meanwhile::Replaced, replaced.c_str()},
      {"read-only, replaced at the probe, a reader on the new file", true, 1, Meanwhile::ReplacedUnderAReader,
       replaced.c_str()},
      {"read-only, replaced after the probe, a reader on the new file", true, 2, Meanwhile::ReplacedUnderAReader,
       replaced.c_str()},
      {"writable, replaced after the probe, a reader on the new file", false, 2, Meanwhile::ReplacedUnderAReader,
       replaced.c_str()},
  };
  test_support::TempDir dir("lock-conflict");
  const fs::path p = dir.file("s.h5");
  const fs::path copy = dir.file("s.h5.copy");
  {
    auto s = Store::create_with_catalog(p, false, files_test::none(), CatalogMode::Attached);
    VELLUMAR_ASSERT_OK(s);
    VELLUMAR_ASSERT_OK(put_series(*s, "a", 1.0));
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::copy_file(p, copy, fs::copy_options::overwrite_existing);
    {
      AtOpenStep at(c.nth, c.what, p, copy);
      auto s = Store::open_with_catalog(p, c.read_only, CatalogMode::Attached);
      ASSERT_TRUE(at.done());
      ASSERT_FALSE(s.ok());
      VELLUMAR_EXPECT_ERROR_KIND(ErrorKind::InvalidParameter, s);
      const std::string m = s.error().message();
      if (c.text == replaced) {
        EXPECT_EQ(m.rfind("invalid parameter: " + p.string() + c.text, 0), 0u) << m;
        EXPECT_EQ(m.find("(process"), std::string::npos) << m;
      } else {
        // The other process is named when the system's table of locks lists it.
        const std::string head = "invalid parameter: " + p.string() + " is open in another process";
        EXPECT_TRUE(m.rfind(head + at.holder() + c.text, 0) == 0 || m.rfind(head + c.text, 0) == 0) << m;
      }
    }
    // Nothing was changed: once the other process is gone, the store opens with its series.
    auto again = Store::open_with_catalog(p, false, CatalogMode::Attached);
    VELLUMAR_ASSERT_OK(again);
    EXPECT_EQ(read_all(*again).size(), 1u);
  }
}

// An array file removed while an open is under way (when the probe has opened it, or the real
// open after the probe passed, before or after its lock) is no lock of another process and no
// damage: the open is refused as the open of a missing store is, with an Io error (ENOENT) naming
// the path. So is the open whose file went between the probe and the real open
// (Hdf5File.AFileThatIsNotThereIsAnIoError). A file that goes once the real open has locked it
// was opened: the open reads it as any open file is read after its name went.
TEST(LockConflict, AnArrayFileRemovedWhileItIsOpenedIsRefusedAsAMissingOne) {
  struct Case {
    JournalStep step;
    int nth;  // 1: the probe, 2: the real open
    bool opens;
  };
  const Case cases[] = {
      {JournalStep::Open, 1, false},
      {JournalStep::Open, 2, false},
      {JournalStep::Locked, 1, false},
      {JournalStep::Locked, 2, true},
  };
  test_support::TempDir dir("removed-while-opened");
  const fs::path p = dir.file("s.h5");
  const fs::path aside = dir.file("aside.h5");
  {
    auto s = Store::create_with_catalog(p, false, files_test::none(), CatalogMode::Attached);
    VELLUMAR_ASSERT_OK(s);
    VELLUMAR_ASSERT_OK(put_series(*s, "a", 1.0));
  }
  for (const bool read_only : {true, false}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(read_only ? "read-only" : "writable") + (c.nth == 1 ? ", at the probe" : ", after it") +
                   (c.step == JournalStep::Open ? ", before its lock" : ", once locked"));
      {
        AtOpenStep at(c.nth, Meanwhile::Removed, p, aside, c.step);
        auto s = Store::open_with_catalog(p, read_only, CatalogMode::Attached);
        ASSERT_TRUE(at.done());
        if (c.opens) {
          VELLUMAR_ASSERT_OK(s);
          EXPECT_EQ(read_all(*s).size(), 1u);
        } else {
          ASSERT_FALSE(s.ok());
          EXPECT_TRUE(s.error().is(ErrorKind::Io) && s.error().code() == ENOENT) << s.error().debug();
          EXPECT_EQ(s.error().message().rfind("io error: cannot open store " + p.string(), 0), 0u)
              << s.error().message();
        }
      }
      fs::rename(aside, p);
    }
  }
  auto again = Store::open_with_catalog(p, false, CatalogMode::Attached);
  VELLUMAR_ASSERT_OK(again);
  EXPECT_EQ(read_all(*again).size(), 1u);
}

}  // namespace
}  // namespace vellumar::store
