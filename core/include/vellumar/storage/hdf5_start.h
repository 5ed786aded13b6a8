// Starting the HDF5 library ahead of its first use. HDF5 1.10 cannot fail its own start-up
// safely when memory has run out (it ends the process), so a program starts it, and registers
// the array file's driver, while memory is plentiful; later opens then find it running.
#pragma once

#include "vellumar/error.h"

namespace vellumar::storage::hdf5 {

// Starts the library and registers the array file's driver; nothing when already done. Also
// takes the room in the address space that file opens and creates are run with.
Status start_library();

}  // namespace vellumar::storage::hdf5
