#include "storage/hdf5/chunk_index.h"

#include <limits>
#include <vector>

#include "storage/hdf5/h5_io.h"
#include "storage/hdf5/index_load_room.h"
#include "vellumar/text.h"

namespace vellumar::storage::hdf5 {

namespace {

TimeSeriesError damaged_index(const std::string& name, const std::string& why) {
  return TimeSeriesError::integrity("dataset " + name + " " + why);
}

std::string offset_text(const std::vector<hsize_t>& offset) {
  return shape_text(std::vector<size_t>(offset.begin(), offset.end()));
}

// A datatype in messages: "8-byte integers", "4096-byte strings", ...
std::string datatype_text(hid_t type) {
  const size_t size = H5Tget_size(type);
  const char* what = nullptr;
  switch (H5Tget_class(type)) {
    case H5T_INTEGER: what = H5Tget_sign(type) == H5T_SGN_NONE ? "unsigned integers" : "signed integers"; break;
    case H5T_FLOAT: what = "floats"; break;
    case H5T_STRING: what = "strings"; break;
    default: return "values of datatype class " + std::to_string(static_cast<int>(H5Tget_class(type))) + " and " +
                    std::to_string(size) + " bytes";
  }
  return std::to_string(size) + "-byte " + (H5Tget_order(type) == H5T_ORDER_BE ? "big-endian " : "") + what;
}

// A dataset that is not chunked holds its values in one place, as many bytes as were written:
// a compact one in its object header, a contiguous one in one block of the file. An extent or
// datatype that describes more would have a read copy past them. Other layouts (virtual
// datasets) are never written here.
Status check_unchunked(hid_t ds, const std::string& name, H5D_layout_t layout) {
  if (layout != H5D_COMPACT && layout != H5D_CONTIGUOUS) {
    return damaged_index(name, "has layout " + std::to_string(static_cast<int>(layout)) + ", which no write makes");
  }
  H5Id space(H5Dget_space(ds));
  if (!space.valid()) return map_h5("cannot get the dataspace of " + name);
  const hssize_t points = H5Sget_simple_extent_npoints(space.get());
  if (points < 0) return map_h5("cannot count the values of " + name);
  H5Id type(H5Dget_type(ds));
  if (!type.valid()) return map_h5("cannot read the datatype of " + name);
  const size_t width = H5Tget_size(type.get());
  const hsize_t stored = H5Dget_storage_size(ds);
  const unsigned __int128 described = static_cast<unsigned __int128>(points) * width;
  if (described != stored) {
    const char* where = layout == H5D_COMPACT ? " in its header" : " in the file";
    return h5_failure_or(damaged_index(name, "describes " + u128_text(described) + " bytes of values but holds " +
                                                 std::to_string(stored) + where));
  }
  return {};
}

}  // namespace

Status check_dataset(hid_t ds, const std::string& name, Dtype dtype, ChunkMasks masks) {
  H5Lock lock;
  Status checked = [&]() -> Status {
    H5Id type(H5Dget_type(ds));
    if (!type.valid()) return map_h5("cannot read the datatype of " + name);
    const htri_t same = H5Tequal(type.get(), h5_type_of(dtype));
    if (same < 0) return map_h5("cannot compare the datatype of " + name);
    if (same == 0) {
      return damaged_index(name, "is stored as " + datatype_text(type.get()) + " where this file stores " +
                                     datatype_text(h5_type_of(dtype)));
    }
    return check_every_chunk(ds, name, masks);
  }();
  if (checked.ok() || !checked.error().is(ErrorKind::IntegrityError)) return checked;
  // Damage found here is the array file's: the message names it.
  const ssize_t length = H5Fget_name(ds, nullptr, 0);
  if (length <= 0) return checked;
  std::string file(static_cast<size_t>(length) + 1, '\0');
  if (H5Fget_name(ds, file.data(), file.size()) != length) return checked;
  file.resize(static_cast<size_t>(length));
  return TimeSeriesError::integrity(file + ": " + checked.error().text());
}

Status check_every_chunk(hid_t ds, const std::string& name, ChunkMasks masks) {
  H5Lock lock;
  H5Id dcpl(H5Dget_create_plist(ds));
  if (!dcpl.valid()) return map_h5("cannot get the dataset creation properties of " + name);
  const H5D_layout_t layout = H5Pget_layout(dcpl.get());
  if (layout < 0) return map_h5("cannot read the layout of " + name);
  if (layout != H5D_CHUNKED) return check_unchunked(ds, name, layout);
  const int rank = H5Pget_chunk(dcpl.get(), 0, nullptr);
  if (rank <= 0) return map_h5("cannot read the chunk rank of " + name);
  std::vector<hsize_t> chunk(static_cast<size_t>(rank));
  if (H5Pget_chunk(dcpl.get(), rank, chunk.data()) < 0) return map_h5("cannot read the chunk shape of " + name);
  H5Id space(H5Dget_space(ds));
  if (!space.valid()) return map_h5("cannot get the dataspace of " + name);
  if (H5Sget_simple_extent_ndims(space.get()) != rank) return damaged_index(name, "has chunks of another rank than its extent");
  std::vector<hsize_t> dims(static_cast<size_t>(rank));
  if (H5Sget_simple_extent_dims(space.get(), dims.data(), nullptr) < 0)
    return map_h5("cannot read the dataspace extent of " + name);
  H5Id type(H5Dget_type(ds));
  if (!type.valid()) return map_h5("cannot read the datatype of " + name);
  const int filters = H5Pget_nfilters(dcpl.get());
  if (filters < 0) return map_h5("cannot read the filters of " + name);
  // The shuffle filter is set up with the size of the dataset's elements; another size would
  // take the bytes apart at the wrong places.
  const size_t type_size = H5Tget_size(type.get());
  uint32_t deflate_bit = 0;
  for (int i = 0; i < filters; ++i) {
    unsigned flags = 0, config = 0, values[8] = {0};
    size_t nvalues = 8;
    const H5Z_filter_t id =
        H5Pget_filter2(dcpl.get(), static_cast<unsigned>(i), &flags, &nvalues, values, 0, nullptr, &config);
    if (id == H5Z_FILTER_DEFLATE) deflate_bit = 1u << i;
    if (id == H5Z_FILTER_SHUFFLE && (nvalues < 1 || values[0] != type_size)) {
      return damaged_index(name, "has a shuffle filter for elements of " + std::to_string(nvalues < 1 ? 0 : values[0]) +
                                     " bytes where its elements have " + std::to_string(type_size));
    }
  }

  // Chunks the extent covers along each axis, and in all (saturating: the index can never hold
  // that many).
  constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
  std::vector<uint64_t> per_axis(dims.size());
  uint64_t expected = 1;
  uint64_t chunk_bytes = type_size;
  for (size_t i = 0; i < dims.size(); ++i) {
    // The library never makes a chunk larger than a fixed extent; one that is would have reads
    // take the stored bytes apart at the wrong places.
    if (chunk[i] == 0 || (dims[i] != 0 && chunk[i] > dims[i])) {
      return damaged_index(name, "has chunks of shape " + offset_text(chunk) + " for its extent " + offset_text(dims));
    }
    per_axis[i] = dims[i] / chunk[i] + (dims[i] % chunk[i] != 0 ? 1 : 0);
    expected = (per_axis[i] != 0 && expected > kMax / per_axis[i]) ? kMax : expected * per_axis[i];
    chunk_bytes = chunk_bytes > kMax / chunk[i] ? kMax : chunk_bytes * chunk[i];
  }
  // The walks below load every node of the chunk index.
  IndexLoadRoom room(ds, expected);
  if (!room.held()) return out_of_memory("hdf5: no room to load the chunk index of " + name);
  hsize_t held = 0;
  if (H5Dget_num_chunks(ds, space.get(), &held) < 0) return map_h5("cannot count the chunks of " + name);
  if (held != expected) {
    return damaged_index(name, "holds " + std::to_string(held) + " chunks where its extent covers " +
                                   std::to_string(expected));
  }
  if (expected == 0) return {};

  // Every chunk the extent covers, in row-major order of their offsets; `held` bounds the walk.
  // Each is looked up as a read looks it up (the index's search, which a damaged key can lead
  // astray where a walk over the index would still find the chunk).
  std::vector<uint64_t> index(dims.size(), 0);
  std::vector<hsize_t> offset(dims.size(), 0);
  std::vector<uint8_t> raw;
  uint64_t stored = 0;  // the sizes the search found, summed
  for (uint64_t n = 0; n < held; ++n) {
    for (size_t i = 0; i < dims.size(); ++i) offset[i] = index[i] * chunk[i];
    const std::string at = "the chunk at " + offset_text(offset);
    hsize_t size = 0;
    if (H5Dget_chunk_storage_size(ds, offset.data(), &size) < 0 || size == 0) {
      return h5_failure_or(damaged_index(name, "is missing " + at));
    }
    const bool size_ok = filters > 0 ? size <= stored_chunk_limit(chunk_bytes) : size == chunk_bytes;
    if (!size_ok) {
      return damaged_index(name, "has " + at + " stored in " + std::to_string(size) + " bytes for " +
                                     std::to_string(chunk_bytes));
    }
    stored += size;
    if (filters > 0 && masks == ChunkMasks::Check) {
      raw.resize(size);
      uint32_t mask = 0;
      if (H5Dread_chunk(ds, H5P_DEFAULT, offset.data(), &mask, raw.data()) < 0)
        return map_h5("cannot read a chunk of " + name);
      if (!chunk_mask_ok(mask, deflate_bit, size, chunk_bytes)) {
        return damaged_index(name, "has " + at + " stored in " + std::to_string(size) + " bytes with filter mask " +
                                       std::to_string(mask) + ", which no write leaves");
      }
    }
    for (size_t i = dims.size(); i-- > 0;) {
      if (++index[i] < per_axis[i]) break;
      index[i] = 0;
    }
  }
  // The index's own sizes, summed over a walk of its entries: for chunks without filters the
  // search answers with the size every chunk must have, so a key whose size was damaged (which
  // a read then takes for a chunk never written, or reads short) shows only here.
  const hsize_t walked = H5Dget_storage_size(ds);
  if (walked != stored) {
    return h5_failure_or(damaged_index(name, "has chunks of " + std::to_string(walked) +
                                                 " bytes in all where they hold " + std::to_string(stored)));
  }
  return {};
}

}  // namespace vellumar::storage::hdf5
