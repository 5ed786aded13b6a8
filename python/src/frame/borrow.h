// BorrowFlag: the guard that every Python object with mutable state carries, so that a member
// re-entered from Python code (a callback, a transaction reaching its store) cannot change the
// object while another member is using it. Shared borrows are for reading, the exclusive one for
// changing.
#pragma once

#include <cstdint>

#include "frame/pyref.h"

namespace vellumar::py {

class BorrowFlag {
 public:
  bool is_free() const { return state_ == 0; }

 private:
  friend class SharedBorrow;
  friend class ExclusiveBorrow;
  // The number of shared borrows, or -1 while the exclusive borrow is held.
  int64_t state_ = 0;
};

// Holds a shared borrow for its lifetime. Taking it while the exclusive borrow is held raises
// RuntimeError "Already mutably borrowed"; check `ok()` before going on.
class SharedBorrow {
 public:
  explicit SharedBorrow(BorrowFlag& flag) : flag_(&flag) {
    if (flag.state_ < 0) {
      PyErr_SetString(PyExc_RuntimeError, "Already mutably borrowed");
      flag_ = nullptr;
    } else {
      ++flag.state_;
    }
  }
  SharedBorrow(const SharedBorrow&) = delete;
  SharedBorrow& operator=(const SharedBorrow&) = delete;
  ~SharedBorrow() {
    if (flag_ != nullptr) --flag_->state_;
  }
  bool ok() const { return flag_ != nullptr; }

 private:
  BorrowFlag* flag_;
};

// Holds the exclusive borrow for its lifetime. Taking it while any borrow is held raises
// RuntimeError "Already borrowed"; check `ok()` before going on.
class ExclusiveBorrow {
 public:
  explicit ExclusiveBorrow(BorrowFlag& flag) : flag_(&flag) {
    if (flag.state_ != 0) {
      PyErr_SetString(PyExc_RuntimeError, "Already borrowed");
      flag_ = nullptr;
    } else {
      flag.state_ = -1;
    }
  }
  ExclusiveBorrow(const ExclusiveBorrow&) = delete;
  ExclusiveBorrow& operator=(const ExclusiveBorrow&) = delete;
  ~ExclusiveBorrow() {
    if (flag_ != nullptr) flag_->state_ = 0;
  }
  bool ok() const { return flag_ != nullptr; }

 private:
  BorrowFlag* flag_;
};

}  // namespace vellumar::py
