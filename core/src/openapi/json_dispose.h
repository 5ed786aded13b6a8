// Emptying a JSON value before it is destroyed. nlohmann::json's destructor allocates a stack to
// flatten a non-empty array or object, and a failed allocation there ends the process; an
// emptied value destroys without allocating.
#pragma once

#include "openapi/json_text.h"

namespace vellumar::openapi {

// Empties `v` leaf-first, without recursion and without allocating, so that it destroys
// without allocating whatever its content and nesting.
void dispose(Json& v) noexcept;

// Disposes of the value it refers to when it goes out of scope; declare it after the value.
class DisposeOnExit {
 public:
  explicit DisposeOnExit(Json& v) : v_(v) {}
  DisposeOnExit(const DisposeOnExit&) = delete;
  DisposeOnExit& operator=(const DisposeOnExit&) = delete;
  ~DisposeOnExit() { dispose(v_); }

 private:
  Json& v_;
};

// Disposes of the value of every entry (a pair whose `second` is the JSON value) of the container
// it refers to when it goes out of scope, on every way out; declare it after the container.
template <typename Container>
class DisposeValuesOnExit {
 public:
  explicit DisposeValuesOnExit(Container& c) : c_(c) {}
  DisposeValuesOnExit(const DisposeValuesOnExit&) = delete;
  DisposeValuesOnExit& operator=(const DisposeValuesOnExit&) = delete;
  ~DisposeValuesOnExit() {
    for (auto& entry : c_) dispose(entry.second);
  }

 private:
  Container& c_;
};

}  // namespace vellumar::openapi
