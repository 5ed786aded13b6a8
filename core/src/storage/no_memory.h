// The error the storage component reports when the standard library runs out of memory (or is
// asked for a length it cannot hold) inside one of its public calls.
#pragma once

#include "vellumar/error.h"

namespace vellumar::storage {

inline constexpr const char* kNoMemory = "storage: not enough memory for the arrays";

}  // namespace vellumar::storage
