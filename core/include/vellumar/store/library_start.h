// Starting, while memory is plentiful, what the libraries beneath a store would otherwise start
// at their first use, where a failed allocation ends the process: HDF5 with the array file's
// driver (HDF5 1.10 cannot fail its own start-up safely), OpenSSL with its SHA-256 (OpenSSL 3
// can crash when its start-up runs out of memory), SQLite, and the process-wide cache of decoded
// datasets (which backends' destructors come to). A program calls it once, before its first
// store; the extension module calls it at import.
#pragma once

#include "vellumar/error.h"

namespace vellumar::store {

// Starts each of them that is not running yet; running out of memory is the out-of-memory error
// (the parts that started stay started, the rest are tried again at the next call).
Status start_libraries();

}  // namespace vellumar::store
