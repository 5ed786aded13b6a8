// Checks of a chunked dataset's chunk index against its extent. A dataset that holds arrays was
// written whole, so a chunk the index lacks is damage, never a run of fill values.
#pragma once

#include <cstdint>
#include <string>

#include "vellumar/error.h"
#include "storage/hdf5/h5.h"

namespace vellumar::storage::hdf5 {

// Bytes a stored chunk of `plain` decoded bytes may take: deflate never grows data by more than
// a few bytes per 16 KiB block plus its header, so a stored chunk above this is damaged.
inline uint64_t stored_chunk_limit(uint64_t plain) { return plain + plain / 1000 + 1024; }

// IntegrityError naming `name` unless the index of chunked dataset `ds` holds exactly the chunks
// its extent covers, each stored with every filter applied (filter mask 0), of the size its
// coding allows and at a place in the file of its own. Datasets that are not chunked pass.
Status check_every_chunk(hid_t ds, const std::string& name);

}  // namespace vellumar::storage::hdf5
