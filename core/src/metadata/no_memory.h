// The error the catalogue reports when the standard library runs out of memory (or is asked for
// a length it cannot hold) inside one of its public calls.
#pragma once

#include "vellumar/error.h"

namespace vellumar::metadata {

inline constexpr const char* kNoMemory = "catalog: not enough memory for the rows";

}  // namespace vellumar::metadata
