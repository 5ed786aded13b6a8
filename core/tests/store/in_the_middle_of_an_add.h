// InTheMiddleOfAnAdd: runs a step of a test once while an add of this process is between syncing
// the array file's journal and overwriting the file, its writer alive and holding the file.
#pragma once

#include <functional>
#include <utility>

#include "storage/hdf5/driver/journal_driver.h"

namespace vellumar::test_support {

// Runs `at` once, while an add is between syncing its journal and overwriting the file: the
// journal of the file at the path is on disk, and the file is about to change.
class InTheMiddleOfAnAdd : public storage::hdf5::JournalSteps {
 public:
  explicit InTheMiddleOfAnAdd(std::function<void()> at) : at_(std::move(at)) { storage::hdf5::set_journal_steps(this); }
  ~InTheMiddleOfAnAdd() override { storage::hdf5::set_journal_steps(nullptr); }
  void before(storage::hdf5::JournalStep s) override {
    if (s == storage::hdf5::JournalStep::JournalSync) synced_ = true;
    if (synced_ && s == storage::hdf5::JournalStep::FileWrite && at_) std::exchange(at_, nullptr)();
  }
  bool ran() const { return at_ == nullptr; }

 private:
  std::function<void()> at_;
  bool synced_ = false;
};

}  // namespace vellumar::test_support
