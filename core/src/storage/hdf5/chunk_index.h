// Checks of a chunked dataset's chunk index against its extent. A dataset that holds arrays was
// written whole, so a chunk the index lacks is damage, never a run of fill values.
#pragma once

#include <cstdint>
#include <string>

#include "vellumar/error.h"
#include "storage/hdf5/h5.h"
#include "vellumar/types/array.h"

namespace vellumar::storage::hdf5 {

// Bytes a stored chunk of `plain` decoded bytes may take: deflate never grows data by more than
// a few bytes per 16 KiB block plus its header, so a stored chunk above this is damaged.
inline uint64_t stored_chunk_limit(uint64_t plain) { return plain + plain / 1000 + 1024; }

// Whether a chunk stored in `stored` bytes with filter mask `mask` can be read: every filter
// applied (mask 0), or only the deflate filter skipped, which HDF5 does when deflate cannot
// allocate as it writes the chunk (the filter is optional). Such a chunk holds the bytes as the
// other filters left them, exactly `chunk_bytes` of them; a mask with any other bit, or a
// skipped deflate of another size, is damage. A skipped shuffle could not be told from an
// applied one, so new datasets make shuffle mandatory (create_ds).
inline bool chunk_mask_ok(uint32_t mask, uint32_t deflate_bit, uint64_t stored, uint64_t chunk_bytes) {
  return mask == 0 || (deflate_bit != 0 && mask == deflate_bit && stored == chunk_bytes);
}

// Whether check_every_chunk reads the filter mask of every chunk of a filtered dataset, or leaves
// it to a caller that reads every chunk through read_chunk, which checks each mask.
enum class ChunkMasks { Check, ReadByCaller };

// IntegrityError naming `name` unless dataset `ds` stores its values exactly as this file stores
// `dtype` (h5_type_of) and passes check_every_chunk. Every read of a dataset that this handle did
// not write runs it first: HDF5 1.10 sizes what it copies by the datatype and the extent the file
// states, so a datatype of another size, or a layout that holds fewer bytes, crashes the read.
Status check_dataset(hid_t ds, const std::string& name, Dtype dtype, ChunkMasks masks);

// IntegrityError naming `name` unless chunked dataset `ds` has chunks no larger than its extent,
// a shuffle filter (if any) set up for its element size, and an index that holds exactly the
// chunks its extent covers, each found by the search a read makes, of the size its coding allows
// and, unless `masks` leaves it to the caller, stored with a filter mask that chunk_mask_ok takes.
// A compact or contiguous dataset must hold exactly the bytes its extent describes (in its header,
// or in one block of the file); another layout is damage.
// Reads the stored chunks of a filtered dataset to learn their masks.
Status check_every_chunk(hid_t ds, const std::string& name, ChunkMasks masks);

}  // namespace vellumar::storage::hdf5
