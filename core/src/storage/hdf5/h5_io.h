// Typed dataset creation, block writes and block reads of the array file: how a Dtype, a
// shape, a chunk shape and a compression setting become an HDF5 dataset, and how the
// little-endian row-major bytes of a TypedArray move into and out of a block of it.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "vellumar/error.h"
#include "vellumar/storage/storage.h"
#include "storage/hdf5/h5.h"
#include "vellumar/types/array.h"

namespace vellumar::storage::hdf5 {

// One half-open range [start, end) per axis of a dataset, in axis order.
using Range = std::pair<uint64_t, uint64_t>;
using RangeList = std::vector<Range>;

// The hyperslab of a range list: per axis start, stride 1, count (end - start, 0 when the
// range is empty or reversed) and block 1.
struct Selection {
  std::vector<hsize_t> start;
  std::vector<hsize_t> count;
  std::vector<uint64_t> end;  // the exclusive end as given, checked against the extent
};
Selection sel(RangeList ranges);

// Datasets without a chunk shape whose bytes fit in this many bytes live in their object
// header (compact layout); HDF5 caps compact data below 64 KiB.
inline constexpr uint64_t kCompactMaxBytes = 57344;

// The standard little-endian HDF5 datatype a dtype is stored and transferred as
// ("bool" is an unsigned 8-bit integer). A library constant: do not close it.
hid_t h5_type_of(Dtype dtype);

// Creates dataset `name` in `parent` with fixed extents `shape` (scalar when empty). With a
// chunk shape the dataset is chunked and gets the filters of the compression kind (a
// Compression::Kind); without
// one it is compact (1 to 57,344 bytes), chunked by ones (no bytes) or contiguous. Object
// time tracking is off. Returns the open dataset, owned by the caller.
Result<H5Id> create_ds(hid_t parent, const std::string& name, Dtype dtype, const std::vector<uint64_t>& shape,
                       const std::optional<std::vector<uint64_t>>& chunk, uint8_t compression_kind,
                       uint8_t compression_level);

// Writes `image` (the values of a block, row-major, little-endian) into the block of
// `dataset` named by `ranges`. The image must hold exactly the bytes that `image_shape`
// describes ("shape error: ..."), and its shape must be the block's shape.
Status write_sel(hid_t dataset, Dtype dtype, std::span<const uint8_t> image, const std::vector<uint64_t>& image_shape,
                 RangeList ranges);

// The values of the block of `dataset` named by `ranges`, as little-endian bytes in row-major
// order of the block, converted by HDF5 to `dtype`.
Result<std::vector<uint8_t>> read_sel(hid_t dataset, Dtype dtype, RangeList ranges);

// Refuses, before anything is allocated for it, a dataset whose extent `dims` of values of
// `width` bytes outruns what the file stores for it: deflate shrinks data at most about
// 1032-fold, so fewer stored bytes than that cannot be a whole written dataset (its chunks were
// never written, or the extent was altered). IntegrityError naming `name`.
Status check_stored_extent(hid_t dataset, const std::string& name, const std::vector<uint64_t>& dims, uint64_t width);

// Every value of `dataset`, converted to `dtype`.
Result<std::vector<uint8_t>> read_all(hid_t dataset, Dtype dtype);

// The dtype a dataset's stored datatype is, among the standard little-endian types this file
// writes, tried in the order f64, f32, i64, i32, u64, i16, i8, u32, u16, u8 ("bool" is stored as
// "u8", so it is never the answer); nothing for any other datatype.
Result<std::optional<Dtype>> stored_dtype(hid_t dataset);

// The current dimensions of a dataset (empty for a scalar dataset).
Result<std::vector<uint64_t>> dataset_dims(hid_t dataset);

// The chunk shape of a dataset; nothing for a dataset that is not chunked.
Result<std::optional<std::vector<uint64_t>>> chunk_shape(hid_t dataset);

// The names of the members of `group`, in increasing byte order. Running out of memory while
// the names are gathered is the out-of-memory error.
Result<std::vector<std::string>> group_members(hid_t group);

// Root attributes: scalar variable-length UTF-8 strings.
// The text of string attribute `name` of `loc`; absent when there is no such attribute or its
// value is not a single variable-length string. A failure of the library to read it is the
// "hdf5: " IntegrityError, never absent.
Result<std::optional<std::string>> read_str_attr(hid_t loc, const std::string& name);
// The same for an attribute that is text whenever it exists: a value of another kind is an
// IntegrityError naming the attribute and what it holds.
Result<std::optional<std::string>> read_text_attr(hid_t loc, const std::string& name);
// Creates string attribute `name`; a text holding a zero character cannot be stored.
Status write_str_attr(hid_t loc, const std::string& name, const std::string& text);
// Deletes attribute `name` if it exists, then writes it anew.
Status replace_str_attr(hid_t loc, const std::string& name, const std::string& text);

}  // namespace vellumar::storage::hdf5
