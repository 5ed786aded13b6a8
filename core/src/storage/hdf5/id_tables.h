// IdTables: one identifier of each kind the store opens, held for the life of the process, so
// that HDF5 1.10 never has to make an identifier table again. The library keeps each kind's
// identifiers in a hash table that it frees with the kind's last identifier and allocates anew
// with the next one; when that allocation fails, the library ends the process (exit status 255)
// instead of failing the call. With a table of each kind always alive, registering an
// identifier allocates only the identifier itself, which fails as an error.
#pragma once

#include "vellumar/error.h"

namespace vellumar::storage::hdf5 {

// Opens, once per process, an in-memory file holding a group, a dataset and an attribute, and a
// dataspace, and never closes them; nothing when already held. Under the HDF5 lock (H5Lock).
Status hold_id_tables();

}  // namespace vellumar::storage::hdf5
