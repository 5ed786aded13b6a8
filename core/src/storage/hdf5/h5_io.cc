#include "storage/hdf5/h5_io.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <new>
#include <stdexcept>

#include "c_callback.h"
#include "storage/hdf5/chunk_codec.h"
#include "vellumar/text.h"

namespace vellumar::storage::hdf5 {

namespace {

// Product of dims, or nothing on overflow.
std::optional<uint64_t> product(const std::vector<uint64_t>& dims) {
  auto n = element_count(dims);
  return n.ok() ? std::optional<uint64_t>(*n) : std::nullopt;
}

TimeSeriesError h5_own(const std::string& what) { return TimeSeriesError::integrity("hdf5: " + what); }

// The block that `s` selects in a dataspace of `dims`: checks the axis count and bounds and
// returns the selected copy of `space` and the block's element count.
struct Picked {
  H5Id space;
  uint64_t n = 0;
};

Result<Picked> pick(hid_t space, const Selection& s) {
  int rank = H5Sget_simple_extent_ndims(space);
  if (rank < 0) return map_h5("cannot read the dataspace rank");
  std::vector<hsize_t> dims(static_cast<size_t>(rank));
  if (rank > 0 && H5Sget_simple_extent_dims(space, dims.data(), nullptr) < 0)
    return map_h5("cannot read the dataspace extent");
  if (s.start.size() != dims.size()) {
    return h5_own("selection has " + std::to_string(s.start.size()) + " ranges for a dataset of " +
                  std::to_string(dims.size()) + " dimensions");
  }
  bool whole = true;
  uint64_t n = 1;
  for (size_t i = 0; i < dims.size(); ++i) {
    if (s.start[i] > dims[i] || s.end[i] > dims[i]) {
      return h5_own("selection " + std::to_string(s.start[i]) + ".." + std::to_string(s.end[i]) + " of axis " +
                    std::to_string(i) + " exceeds its extent " + std::to_string(dims[i]));
    }
    if (s.start[i] != 0 || s.count[i] != dims[i]) whole = false;
    n = (s.count[i] == 0 || n == 0) ? 0 : n * s.count[i];  // bounded by the extent's own product
  }
  H5Id copy(H5Scopy(space));
  if (!copy.valid()) return map_h5("cannot copy the dataspace");
  herr_t rc;
  if (n == 0) {
    rc = H5Sselect_none(copy.get());
  } else if (whole) {
    rc = H5Sselect_all(copy.get());
  } else {
    std::vector<hsize_t> ones(dims.size(), 1);
    rc = H5Sselect_hyperslab(copy.get(), H5S_SELECT_SET, s.start.data(), ones.data(), s.count.data(), ones.data());
  }
  if (rc < 0) return map_h5("cannot select the block");
  hssize_t got = H5Sget_select_npoints(copy.get());
  if (got < 0) return map_h5("cannot count the selected points");
  if (static_cast<uint64_t>(got) != n) {
    return h5_own("selected " + std::to_string(got) + " points but the block holds " + std::to_string(n));
  }
  return Picked{std::move(copy), n};
}

// A memory dataspace of the block's shape; a scalar one for a dataset without axes.
H5Id memory_space(const std::vector<hsize_t>& dims) {
  if (dims.empty()) return H5Id(H5Screate(H5S_SCALAR));
  return H5Id(H5Screate_simple(static_cast<int>(dims.size()), dims.data(), dims.data()));
}

// The failure of a read or write of the block selected by `s`, which passes through the
// dataset's filters (`what` names the call). zlib's filter reports a window it could not
// allocate as it reports a damaged stream ("inflate() failed"), and a write reads the chunks it
// changes in part: the block's chunks are inflated here again, and damage is what they confirm;
// when they inflate, memory ran out.
TimeSeriesError pipeline_failure(hid_t dataset, const Selection& s, const char* what) {
  if (!h5_inflate_failed()) return map_h5(what);
  TimeSeriesError failed = map_h5(what);
  if (failed.is(ErrorKind::Io) && !is_out_of_memory(failed)) return failed;
  Result<bool> sound = block_chunks_inflate(dataset, s.start, s.count);
  if (!sound.ok()) return std::move(sound).error();
  if (!*sound) return TimeSeriesError::integrity(failed.text());
  if (is_out_of_memory(failed)) return failed;
  return out_of_memory(failed.text() + " (not enough memory)");
}

// One call moves at most this many chunks along the first axis, and this many bytes when a
// chunk row holds fewer.
constexpr uint64_t kSlabChunks = 256;
constexpr uint64_t kSlabBytes = uint64_t{8} << 20;

// HDF5 1.10 keeps bookkeeping of a few kilobytes for every chunk one read or write selects, so a
// block over a long dataset moves in slabs: runs of whole chunks along the first axis, each
// chunk in one slab only (a chunk split between two calls would be decoded and encoded twice),
// and a slab's bytes within kSlabBytes unless one chunk row holds more. A dataset that is not
// chunked moves in slabs of kSlabBytes. `fn(count, offset, bytes)` moves one slab, of the
// block's `count` but for the rows and at `offset` bytes into the block, through `file_space`,
// selected to it; the first error ends the walk.
template <typename Fn>
Status for_each_slab(hid_t dataset, hid_t file_space, const Selection& s, uint64_t block_bytes, Fn fn) {
  // A scalar block, and one that cannot touch more chunks or bytes than a slab, move at once.
  if (s.count.empty() || (s.count[0] <= kSlabChunks && block_bytes <= kSlabBytes)) {
    return fn(s.count, uint64_t{0}, block_bytes);
  }
  const uint64_t row_bytes = block_bytes / s.count[0];
  uint64_t chunk_rows = 0;
  {
    H5Id dcpl(H5Dget_create_plist(dataset));
    if (!dcpl.valid()) return map_h5("cannot get the dataset creation properties");
    const int rank = static_cast<int>(s.count.size());
    if (H5Pget_layout(dcpl.get()) == H5D_CHUNKED) {
      std::vector<hsize_t> chunk(static_cast<size_t>(rank));
      if (H5Pget_chunk(dcpl.get(), rank, chunk.data()) != rank) return map_h5("cannot read the chunk shape");
      chunk_rows = std::max<uint64_t>(chunk[0], 1);
    }
  }
  const uint64_t by_bytes = std::max<uint64_t>(kSlabBytes / std::max<uint64_t>(row_bytes, 1), 1);
  uint64_t slab = by_bytes;
  if (chunk_rows != 0) {
    const uint64_t chunks = std::clamp<uint64_t>(by_bytes / chunk_rows, 1, kSlabChunks);
    slab = chunks > std::numeric_limits<uint64_t>::max() / chunk_rows ? chunk_rows : chunks * chunk_rows;
  }
  const uint64_t first = s.start[0];
  const uint64_t last = first + s.count[0];
  std::vector<hsize_t> start = s.start;
  std::vector<hsize_t> count = s.count;
  const std::vector<hsize_t> ones(s.count.size(), 1);
  for (uint64_t r0 = first; r0 < last;) {
    // Slabs end on chunk boundaries of the dataset, not of the block.
    const uint64_t boundary = r0 - r0 % slab;
    const uint64_t r1 = last - boundary > slab ? boundary + slab : last;
    start[0] = r0;
    count[0] = r1 - r0;
    if (H5Sselect_hyperslab(file_space, H5S_SELECT_SET, start.data(), ones.data(), count.data(), ones.data()) < 0)
      return map_h5("cannot select the block");
    VELLUMAR_RETURN_IF_ERROR(fn(count, (r0 - first) * row_bytes, (r1 - r0) * row_bytes));
    r0 = r1;
  }
  return {};
}

}  // namespace

Selection sel(RangeList ranges) {
  Selection s;
  s.start.reserve(ranges.size());
  s.count.reserve(ranges.size());
  s.end.reserve(ranges.size());
  for (auto [a, b] : ranges) {
    s.start.push_back(a);
    s.count.push_back(b > a ? b - a : 0);
    s.end.push_back(b);
  }
  return s;
}

hid_t h5_type_of(Dtype dtype) {
  switch (dtype.kind()) {
    case Dtype::F64: return H5T_IEEE_F64LE;
    case Dtype::F32: return H5T_IEEE_F32LE;
    case Dtype::I64: return H5T_STD_I64LE;
    case Dtype::I32: return H5T_STD_I32LE;
    case Dtype::U64: return H5T_STD_U64LE;
    case Dtype::Bool: return H5T_STD_U8LE;
    case Dtype::I16: return H5T_STD_I16LE;
    case Dtype::I8: return H5T_STD_I8LE;
    case Dtype::U32: return H5T_STD_U32LE;
    case Dtype::U16: return H5T_STD_U16LE;
    case Dtype::U8: return H5T_STD_U8LE;
  }
  return H5T_STD_U8LE;
}

Result<H5Id> create_ds(hid_t parent, const std::string& name, Dtype dtype, const std::vector<uint64_t>& shape,
                       const std::optional<std::vector<uint64_t>>& chunk, uint8_t compression_kind,
                       uint8_t compression_level) {
  if (name.find('\0') != std::string::npos) return h5_own("dataset name holds a zero character");
  auto count = product(shape);
  uint64_t width = dtype.size();
  uint64_t bytes = 0;
  bool huge = !count || (*count != 0 && *count > std::numeric_limits<uint64_t>::max() / width);
  if (!huge) bytes = *count * width;
  if (chunk) {
    if (shape.empty() || chunk->size() != shape.size())
      return h5_own("chunk shape " + shape_text(*chunk) + " does not fit dataset shape " + shape_text(shape));
    for (size_t i = 0; i < shape.size(); ++i) {
      if ((*chunk)[i] == 0 || ((*chunk)[i] > shape[i] && shape[i] != 0))
        return h5_own("chunk shape " + shape_text(*chunk) + " does not fit dataset shape " + shape_text(shape));
    }
    if (compression_kind != Compression::None && compression_level > 9)
      return h5_own("deflate level " + std::to_string(compression_level) + " is not between 0 and 9");
  }

  H5Lock lock;
  H5Id type(H5Tcopy(h5_type_of(dtype)));
  if (!type.valid()) return map_h5("cannot copy the datatype");
  H5Id space;
  if (shape.empty()) {
    space.reset(H5Screate(H5S_SCALAR));
  } else {
    std::vector<hsize_t> dims(shape.begin(), shape.end());
    space.reset(H5Screate_simple(static_cast<int>(dims.size()), dims.data(), dims.data()));
  }
  if (!space.valid()) return map_h5("cannot create the dataspace");

  H5Id dcpl(H5Pcreate(H5P_DATASET_CREATE));
  if (!dcpl.valid()) return map_h5("cannot create the dataset creation properties");
  if (chunk) {
    std::vector<hsize_t> c(chunk->begin(), chunk->end());
    if (H5Pset_chunk(dcpl.get(), static_cast<int>(c.size()), c.data()) < 0) return map_h5("cannot set the chunk shape");
    if (compression_kind == Compression::DeflateShuffle) {
      if (!H5Zfilter_avail(H5Z_FILTER_SHUFFLE)) return h5_own("the shuffle filter is not available");
      // Mandatory: HDF5 skips an optional filter that fails (it could not allocate) and stores the
      // chunk without it, and a chunk whose shuffle was skipped cannot be told from a shuffled one
      // when it is read. The write fails instead, for want of memory.
      if (H5Pset_filter(dcpl.get(), H5Z_FILTER_SHUFFLE, H5Z_FLAG_MANDATORY, 0, nullptr) < 0)
        return map_h5("cannot add the shuffle filter");
    }
    // Deflate stays optional: a chunk it could not compress is stored as it is, of the chunk's
    // full size, which tells it from a deflated one (chunk_mask_ok), and reads take it as HDF5's
    // own reads do. Deflate never fails for want of room, incompressible data included: it writes
    // into a buffer of zlib's bound.
    if (compression_kind == Compression::DeflateShuffle || compression_kind == Compression::DeflateNoShuffle) {
      if (!H5Zfilter_avail(H5Z_FILTER_DEFLATE)) return h5_own("the deflate filter is not available");
      if (H5Pset_deflate(dcpl.get(), compression_level) < 0) return map_h5("cannot add the deflate filter");
    }
  } else if (!huge && bytes >= 1 && bytes <= kCompactMaxBytes) {
    if (H5Pset_layout(dcpl.get(), H5D_COMPACT) < 0) return map_h5("cannot set the compact layout");
  } else if (!huge && bytes == 0 && !shape.empty()) {
    // An empty dataset cannot be compact or contiguous with zero-sized extents in every
    // library version; a chunk of ones stores nothing until something is written.
    std::vector<hsize_t> ones(shape.size(), 1);
    if (H5Pset_chunk(dcpl.get(), static_cast<int>(ones.size()), ones.data()) < 0)
      return map_h5("cannot set the chunk shape");
  }
  if (H5Pset_obj_track_times(dcpl.get(), false) < 0) return map_h5("cannot switch object time tracking off");

  H5Id lcpl(H5Pcreate(H5P_LINK_CREATE));
  if (!lcpl.valid()) return map_h5("cannot create the link creation properties");
  if (H5Pset_create_intermediate_group(lcpl.get(), 1) < 0) return map_h5("cannot set intermediate group creation");

  H5Id ds(H5Dcreate2(parent, name.c_str(), type.get(), space.get(), lcpl.get(), dcpl.get(), H5P_DEFAULT));
  if (!ds.valid()) {
    TimeSeriesError failed = map_h5("cannot create dataset " + name);
    // Running out of memory can stop the library after it linked the new dataset; the name
    // stays free, as the caller's index says.
    if (is_out_of_memory(failed)) {
      H5Ldelete(parent, name.c_str(), H5P_DEFAULT);
      H5Eclear2(H5E_DEFAULT);
    }
    return failed;
  }
  return ds;
}

Status write_sel(hid_t dataset, Dtype dtype, std::span<const uint8_t> image, const std::vector<uint64_t>& image_shape,
                 RangeList ranges) {
  const uint64_t width = dtype.size();
  // The image must be exactly the block: a short image would be read past its end, a long
  // one would silently drop values the caller meant to store.
  auto n_image = product(image_shape);
  if (!n_image || (*n_image != 0 && *n_image > std::numeric_limits<uint64_t>::max() / width)) {
    return TimeSeriesError::integrity("shape error: shape " + shape_text(image_shape) + " of " + dtype.name() +
                                      " has more bytes than can be addressed");
  }
  if (image.size() != *n_image * width) {
    return TimeSeriesError::integrity("shape error: " + std::to_string(image.size()) + " bytes for shape " +
                                      shape_text(image_shape) + " of " + dtype.name() + " (" +
                                      std::to_string(*n_image * width) + " expected)");
  }
  Selection s = sel(std::move(ranges));

  H5Lock lock;
  H5Id space(H5Dget_space(dataset));
  if (!space.valid()) return map_h5("cannot get the dataspace");
  VELLUMAR_ASSIGN_OR_RETURN(Picked picked, pick(space.get(), s));
  std::vector<uint64_t> block(s.count.begin(), s.count.end());
  if (block != image_shape) {
    return h5_own("image shape " + shape_text(image_shape) + " differs from the block shape " + shape_text(block));
  }
  if (picked.n == 0) return {};

  // Wide values are handed over from an aligned buffer, a slab at a time.
  const bool misaligned = width > 1 && reinterpret_cast<uintptr_t>(image.data()) % width != 0;
  std::vector<uint64_t> aligned;
  return for_each_slab(
      dataset, picked.space.get(), s, image.size(),
      [&](const std::vector<hsize_t>& count, uint64_t at, uint64_t bytes) -> Status {
        const void* buf = image.data() + at;
        if (misaligned) {
          aligned.resize((bytes + 7) / 8);
          std::memcpy(aligned.data(), image.data() + at, bytes);
          buf = aligned.data();
        }
        H5Id mem = memory_space(count);
        if (!mem.valid()) return map_h5("cannot create the memory dataspace");
        if (H5Dwrite(dataset, h5_type_of(dtype), mem.get(), picked.space.get(), H5P_DEFAULT, buf) < 0)
          return pipeline_failure(dataset, s, "cannot write the block");
        return {};
      });
}

namespace {

// Reads of up to this many bytes are sized without asking what the file stores.
constexpr uint64_t kUncheckedReadBytes = uint64_t{64} << 20;

// Refuses `described` bytes of `dataset` (named in the message by `what`) when the file stores
// too few for them: above deflate's largest ratio (1032), with room for its headers.
Status check_stored_bytes(hid_t dataset, const std::string& what, unsigned __int128 described) {
  constexpr unsigned __int128 kMaxRatio = 1100;
  H5Lock lock;
  const hsize_t stored = H5Dget_storage_size(dataset);  // 0 also when the library cannot say
  if (described > static_cast<unsigned __int128>(stored) * kMaxRatio) {
    return h5_failure_or(TimeSeriesError::integrity(what + " describes " + u128_text(described) +
                                                    " bytes but the file stores " + std::to_string(stored) +
                                                    " for it"));
  }
  return {};
}

}  // namespace

Result<std::vector<uint8_t>> read_sel(hid_t dataset, Dtype dtype, RangeList ranges) {
  Selection s = sel(std::move(ranges));
  H5Lock lock;
  H5Id space(H5Dget_space(dataset));
  if (!space.valid()) return map_h5("cannot get the dataspace");
  VELLUMAR_ASSIGN_OR_RETURN(Picked picked, pick(space.get(), s));
  if (picked.n == 0) return std::vector<uint8_t>{};
  const uint64_t width = dtype.size();
  if (picked.n > std::numeric_limits<size_t>::max() / width) return h5_own("block too large to read");
  // The selection's size comes from the dataset's extent as the file states it: a large one is
  // held against what the file stores before a buffer is sized by it.
  if (picked.n * width > kUncheckedReadBytes) {
    VELLUMAR_RETURN_IF_ERROR(check_stored_bytes(dataset, "a block read from a dataset", picked.n * width));
  }
  std::vector<uint8_t> out(picked.n * width);
  // Slabs go straight into the result when it keeps wide values aligned for the library's
  // conversion routines, else through an 8-byte backed buffer.
  const bool misaligned = width > 1 && reinterpret_cast<uintptr_t>(out.data()) % width != 0;
  std::vector<uint64_t> aligned;
  VELLUMAR_RETURN_IF_ERROR(for_each_slab(
      dataset, picked.space.get(), s, out.size(),
      [&](const std::vector<hsize_t>& count, uint64_t at, uint64_t bytes) -> Status {
        if (misaligned) aligned.resize((bytes + 7) / 8);
        void* buf = misaligned ? static_cast<void*>(aligned.data()) : static_cast<void*>(out.data() + at);
        H5Id mem = memory_space(count);
        if (!mem.valid()) return map_h5("cannot create the memory dataspace");
        if (H5Dread(dataset, h5_type_of(dtype), mem.get(), picked.space.get(), H5P_DEFAULT, buf) < 0)
          return pipeline_failure(dataset, s, "cannot read the block");
        if (misaligned) std::memcpy(out.data() + at, aligned.data(), bytes);
        return {};
      }));
  return out;
}

Status check_stored_extent(hid_t dataset, const std::string& name, const std::vector<uint64_t>& dims, uint64_t width) {
  const std::optional<uint64_t> values = product(dims);
  if (!values) return h5_own("dataset " + name + " has an extent too large to address");
  return check_stored_bytes(dataset, "dataset " + name, static_cast<unsigned __int128>(*values) * width);
}

Result<std::vector<uint8_t>> read_all(hid_t dataset, Dtype dtype) {
  VELLUMAR_ASSIGN_OR_RETURN(std::vector<uint64_t> dims, dataset_dims(dataset));
  RangeList all;
  for (uint64_t d : dims) all.emplace_back(0, d);
  return read_sel(dataset, dtype, std::move(all));
}

Result<std::optional<Dtype>> stored_dtype(hid_t dataset) {
  static constexpr Dtype::Kind kCandidates[] = {Dtype::F64, Dtype::F32, Dtype::I64, Dtype::I32, Dtype::U64,
                                                Dtype::I16, Dtype::I8,  Dtype::U32, Dtype::U16, Dtype::U8};
  H5Lock lock;
  H5Id stored(H5Dget_type(dataset));
  if (!stored.valid()) return map_h5("cannot read the datatype of a dataset");
  for (Dtype cand : kCandidates) {
    htri_t eq = H5Tequal(stored.get(), h5_type_of(cand));
    if (eq < 0) return map_h5("cannot compare datatypes");
    if (eq > 0) return std::optional<Dtype>(cand);
  }
  return std::optional<Dtype>();
}

Result<std::vector<uint64_t>> dataset_dims(hid_t dataset) {
  H5Lock lock;
  H5Id space(H5Dget_space(dataset));
  if (!space.valid()) return map_h5("cannot get the dataspace");
  int rank = H5Sget_simple_extent_ndims(space.get());
  if (rank < 0) return map_h5("cannot read the dataspace rank");
  std::vector<hsize_t> dims(static_cast<size_t>(rank));
  if (rank > 0 && H5Sget_simple_extent_dims(space.get(), dims.data(), nullptr) < 0)
    return map_h5("cannot read the dataspace extent");
  return std::vector<uint64_t>(dims.begin(), dims.end());
}

Result<std::optional<std::vector<uint64_t>>> chunk_shape(hid_t dataset) {
  H5Lock lock;
  H5Id dcpl(H5Dget_create_plist(dataset));
  if (!dcpl.valid()) return map_h5("cannot get the dataset creation properties");
  H5D_layout_t layout = H5Pget_layout(dcpl.get());
  if (layout < 0) return map_h5("cannot read the dataset layout");
  if (layout != H5D_CHUNKED) return std::optional<std::vector<uint64_t>>();
  int rank = H5Pget_chunk(dcpl.get(), 0, nullptr);
  if (rank < 0) return map_h5("cannot read the chunk rank");
  std::vector<hsize_t> dims(static_cast<size_t>(rank));
  if (rank > 0 && H5Pget_chunk(dcpl.get(), rank, dims.data()) < 0) return map_h5("cannot read the chunk shape");
  return std::optional<std::vector<uint64_t>>(std::vector<uint64_t>(dims.begin(), dims.end()));
}

namespace {

H5Id vlen_utf8_type() {
  H5Id t(H5Tcopy(H5T_C_S1));
  if (!t.valid()) return t;
  if (H5Tset_size(t.get(), H5T_VARIABLE) < 0 || H5Tset_cset(t.get(), H5T_CSET_UTF8) < 0) t.reset();
  return t;
}

// What a non-text attribute holds, for messages: "a 32-bit signed integer", "an array of 3
// 64-bit float values".
std::string held_value_text(hid_t space, hid_t type) {
  const size_t bits = H5Tget_size(type) * 8;
  std::string what;
  switch (H5Tget_class(type)) {
    case H5T_INTEGER:
      what = std::to_string(bits) + "-bit " + (H5Tget_sign(type) == H5T_SGN_NONE ? "unsigned" : "signed") + " integer";
      break;
    case H5T_FLOAT: what = std::to_string(bits) + "-bit float"; break;
    case H5T_STRING:
      what = H5Tis_variable_str(type) > 0 ? std::string("variable-length string")
                                          : "fixed-length string of " + std::to_string(bits / 8) + " bytes";
      break;
    default: what = "value of HDF5 type class " + std::to_string(static_cast<int>(H5Tget_class(type))); break;
  }
  if (H5Sget_simple_extent_type(space) == H5S_SCALAR) return "a " + what;
  const hssize_t n = H5Sget_simple_extent_npoints(space);
  return "an array of " + std::to_string(n < 0 ? 0 : n) + " " + what + " values";
}

// read_str_attr and read_text_attr: a value that is no single variable-length string is absent
// for the first and an IntegrityError for the second.
Result<std::optional<std::string>> read_attr_text(hid_t loc, const std::string& name, bool must_be_text) {
  using Text = std::optional<std::string>;
  if (name.find('\0') != std::string::npos) return Text();
  H5Lock lock;
  htri_t exists = H5Aexists(loc, name.c_str());
  if (exists < 0) return map_h5("cannot look up attribute " + name);
  if (exists == 0) return Text();
  H5Id attr(H5Aopen(loc, name.c_str(), H5P_DEFAULT));
  if (!attr.valid()) return map_h5("cannot open attribute " + name);
  H5Id space(H5Aget_space(attr.get()));
  if (!space.valid()) return map_h5("cannot read the dataspace of attribute " + name);
  H5Id stored(H5Aget_type(attr.get()));
  if (!stored.valid()) return map_h5("cannot read the datatype of attribute " + name);
  htri_t variable = 0;
  if (H5Sget_simple_extent_type(space.get()) == H5S_SCALAR && H5Tget_class(stored.get()) == H5T_STRING) {
    variable = H5Tis_variable_str(stored.get());
    if (variable < 0) return map_h5("cannot read the datatype of attribute " + name);
  }
  if (variable == 0) {
    if (!must_be_text) return Text();
    return TimeSeriesError::integrity("the " + name + " attribute holds " + held_value_text(space.get(), stored.get()) +
                                      ", not a variable-length string");
  }
  H5Id mem = vlen_utf8_type();
  if (!mem.valid()) return map_h5("cannot make the string datatype");
  char* text = nullptr;
  if (H5Aread(attr.get(), mem.get(), &text) < 0) return map_h5("cannot read attribute " + name);
  if (text == nullptr) return Text(std::string());
  std::string out(text);
  H5free_memory(text);
  return Text(std::move(out));
}

}  // namespace

Result<std::optional<std::string>> read_str_attr(hid_t loc, const std::string& name) {
  return read_attr_text(loc, name, false);
}

Result<std::optional<std::string>> read_text_attr(hid_t loc, const std::string& name) {
  return read_attr_text(loc, name, true);
}

Status write_str_attr(hid_t loc, const std::string& name, const std::string& text) {
  if (text.find('\0') != std::string::npos) {
    return TimeSeriesError::integrity("attr encode: the text of attribute " + name +
                                      " holds a zero character, which a variable-length string cannot store");
  }
  if (name.find('\0') != std::string::npos) return h5_own("attribute name holds a zero character");
  H5Lock lock;
  H5Id type = vlen_utf8_type();
  if (!type.valid()) return map_h5("cannot make the string datatype");
  H5Id space(H5Screate(H5S_SCALAR));
  if (!space.valid()) return map_h5("cannot create the dataspace");
  H5Id attr(H5Acreate2(loc, name.c_str(), type.get(), space.get(), H5P_DEFAULT, H5P_DEFAULT));
  if (!attr.valid()) return map_h5("cannot create attribute " + name);
  const char* p = text.c_str();
  if (H5Awrite(attr.get(), type.get(), &p) < 0) return map_h5("cannot write attribute " + name);
  return {};
}

Status replace_str_attr(hid_t loc, const std::string& name, const std::string& text) {
  if (text.find('\0') != std::string::npos || name.find('\0') != std::string::npos) {
    // Refuse before deleting, so that a bad text never costs the old value.
    return write_str_attr(loc, name, text);
  }
  H5Lock lock;
  htri_t exists = H5Aexists(loc, name.c_str());
  if (exists < 0) return map_h5("cannot look up attribute " + name);
  if (exists > 0 && H5Adelete(loc, name.c_str()) < 0) return map_h5("cannot delete attribute " + name);
  return write_str_attr(loc, name, text);
}

namespace {

// Gathers the names of a group's members. HDF5 cannot know why the callback failed, so a
// failed allocation is put on its error stack here, as the library reports its own, beneath
// the iteration's entries.
herr_t collect_name(hid_t, const char* name, const H5L_info_t*, void* names) noexcept {
  return without_unwinding(
      herr_t{-1},
      [&]() -> herr_t {
        static_cast<std::vector<std::string>*>(names)->emplace_back(name);
        return 0;
      },
      [](bool memory) {
        if (!memory) return;
        H5Epush2(H5E_DEFAULT, __FILE__, "group_members", __LINE__, H5E_ERR_CLS, H5E_RESOURCE, H5E_NOSPACE, "%s",
                 "not enough memory for the member names");
      });
}

}  // namespace

// The links are visited in the order the group keeps them and sorted here: to list a large
// group in name order, HDF5 1.10 first makes a table of all its links, and when the group's
// heap then fails to open it frees the table's unset entries.
Result<std::vector<std::string>> group_members(hid_t group) {
  std::vector<std::string> names;
  H5Lock lock;
  if (H5Literate(group, H5_INDEX_NAME, H5_ITER_NATIVE, nullptr, collect_name, &names) < 0) {
    return map_h5("cannot list the group");
  }
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace vellumar::storage::hdf5
