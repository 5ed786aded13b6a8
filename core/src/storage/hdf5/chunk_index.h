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

// Whether check_every_chunk reads the filter mask of every chunk of a filtered dataset, or leaves
// it to a caller that reads every chunk through read_chunk, which checks each mask.
enum class ChunkMasks { Check, ReadByCaller };

// IntegrityError naming `name` unless chunked dataset `ds` has chunks no larger than its extent,
// a shuffle filter (if any) set up for its element size, and an index that holds exactly the
// chunks its extent covers, each found by the search a read makes, of the size its coding allows
// and, unless `masks` leaves it to the caller, stored with every filter applied (filter mask 0).
// Datasets that are not chunked pass. Reads the stored chunks of a filtered dataset to learn
// their masks.
Status check_every_chunk(hid_t ds, const std::string& name, ChunkMasks masks);

}  // namespace vellumar::storage::hdf5
