// Access: the checks a member of a store, transaction or reader object runs before it touches
// the engine state the object holds. That state is used from one thread only and must not change
// under a member that is using it, and a store can be closed, so every member checks, in order:
// the calling thread is the object's owner, the object's borrow (shared for reading, exclusive
// for changing) is free, and, once its arguments are converted, the process is still the
// owner's (a conversion's Python code may have forked) and the engine is still open.
#pragma once

#include <cstddef>
#include <optional>

#include "frame/borrow.h"
#include "frame/exceptions.h"
#include "frame/owner_thread.h"
#include "frame/pyref.h"

namespace vellumar::py {

enum class BorrowKind { Shared, Exclusive };

// Raises TimeSeriesError "store is closed".
inline std::nullptr_t raise_closed() { return raise(PyErrorClass::TimeSeriesError, "store is closed"); }

// The checks of one member call, held until the Access is dropped. `Object` is a Python object
// layout with an `owner` (OwnerThread) and a `borrow` (BorrowFlag), and an overload
// `open_engine(Object&)` found beside it that gives its engine state, or null once closed.
template <typename Object>
class Access {
 public:
  // `binding_name` names the object's binding type in the thread error ("PyStore").
  Access(PyObject* self, const char* binding_name, BorrowKind kind)
      : object_(reinterpret_cast<Object*>(self)), binding_name_(binding_name) {
    if (!object_->owner.check(binding_name)) return;
    if (kind == BorrowKind::Shared) {
      shared_.emplace(object_->borrow);
      ok_ = shared_->ok();
    } else {
      exclusive_.emplace(object_->borrow);
      ok_ = exclusive_->ok();
    }
  }
  Access(const Access&) = delete;
  Access& operator=(const Access&) = delete;

  // False (with the error set) when the thread check or the borrow failed.
  bool ok() const { return ok_; }
  Object* object() const { return object_; }

  // The engine state, or null with TimeSeriesError "store is closed" set, or with the owner
  // check's RuntimeError in a process forked since the checks began.
  auto* engine() const {
    auto* e = engine_if_open();
    if (e == nullptr && !PyErr_Occurred()) raise_closed();
    return e;
  }
  // The engine state, or null once closed (no error set), or null with the owner check's
  // RuntimeError in a process forked since the checks began.
  auto* engine_if_open() const {
    return object_->owner.check(binding_name_) ? open_engine(*object_) : nullptr;
  }

 private:
  Object* object_;
  const char* binding_name_;
  std::optional<SharedBorrow> shared_;
  std::optional<ExclusiveBorrow> exclusive_;
  bool ok_ = false;
};

}  // namespace vellumar::py
