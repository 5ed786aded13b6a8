// The pairing rule of a block write: hash i names array i, so the two lists of a block must
// have one entry each per array. Every backend and the write buffer refuse unequal lists alike.
#pragma once

#include <cstddef>

#include "vellumar/error.h"

namespace vellumar::storage {

// IntegrityError "put_block got {hashes} hashes and {arrays} arrays" when the counts differ.
Status check_block_lists(size_t hashes, size_t arrays);

}  // namespace vellumar::storage
