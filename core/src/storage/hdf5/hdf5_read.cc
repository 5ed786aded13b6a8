// The read side of the HDF5 backend: single arrays and slices, bulk reads grouped per packed
// dataset, one-row reads across many arrays, forecast window blocks and time axes. Every size
// the file reports is checked before bytes are cut out of a read, so a damaged file ends in an
// IntegrityError rather than a read out of bounds.
#include <algorithm>
#include <cstring>
#include <limits>
#include <map>
#include <set>

#include "vellumar/log/log.h"
#include "storage/hdf5/inner.h"
#include "storage/hdf5/ranges.h"

namespace vellumar::storage::hdf5 {

namespace {

// A bulk read fetches the rows of a packed dataset in pieces of about this many bytes.
constexpr uint64_t kPieceBytes = 4u * 1024u * 1024u;
// Reading one column of an unfiltered packed dataset alone takes one small file read per row,
// which costs about as much as copying this many columns' worth of the row.
constexpr uint64_t kColumnReadPenalty = 512;

Result<TypedArray> make_array(Dtype dtype, const std::vector<uint64_t>& shape, std::vector<uint8_t> bytes) {
  auto a = TypedArray::create(dtype, std::vector<size_t>(shape.begin(), shape.end()), std::move(bytes));
  if (!a.ok()) return TimeSeriesError::integrity(std::move(a).error());
  return std::move(a).value();
}

Result<uint64_t> column_bytes(const std::string& name, const DatasetState& state) {
  auto b = element_bytes(state.element_shape, state.dtype);
  if (!b || (state.length != 0 && *b > std::numeric_limits<uint64_t>::max() / state.length)) {
    return TimeSeriesError::integrity("dataset " + name + " has columns too large to address");
  }
  return *b;
}

TimeSeriesError wrong_size(const std::string& name, uint64_t got, uint64_t expected) {
  return TimeSeriesError::integrity("dataset " + name + " returned " + std::to_string(got) + " bytes where its name and hash rows describe " +
                                    std::to_string(expected));
}

Status check_window(size_t a, const std::vector<uint64_t>& dims, uint64_t s, uint64_t k) {
  if (a >= dims.size()) {
    return TimeSeriesError::integrity("count axis " + std::to_string(a) + " out of bounds for shape " +
                                      shape_text(dims));
  }
  if (s > std::numeric_limits<uint64_t>::max() - k || s + k > dims[a]) {
    return TimeSeriesError::invalid_parameter("window block " + std::to_string(s) + ".." + u128_text(static_cast<unsigned __int128>(s) + k) +
                                              " out of bounds for axis length " + std::to_string(dims[a]));
  }
  return {};
}

// The bytes of an extent of `dims` values of `width` bytes each; nothing on overflow.
std::optional<uint64_t> extent_bytes(const std::vector<uint64_t>& dims, uint64_t width) {
  uint64_t n = width;
  for (uint64_t d : dims) {
    if (__builtin_mul_overflow(n, d, &n)) return std::nullopt;
  }
  return n;
}

// The block of an array (`bytes`, row-major, of extent `dims` and `width`-byte values) that
// axis `a` cut to [s, s + k) leaves, in row-major order; the extent and the window were checked.
std::vector<uint8_t> window_block(const std::vector<uint8_t>& bytes, const std::vector<uint64_t>& dims, uint64_t width,
                                  size_t a, uint64_t s, uint64_t k) {
  uint64_t outer = 1;
  for (size_t i = 0; i < a; ++i) outer *= dims[i];
  uint64_t inner = width;
  for (size_t i = a + 1; i < dims.size(); ++i) inner *= dims[i];
  std::vector<uint8_t> out(outer * k * inner);
  if (out.empty()) return out;
  for (uint64_t o = 0; o < outer; ++o) {
    std::memcpy(out.data() + o * k * inner, bytes.data() + (o * dims[a] + s) * inner, k * inner);
  }
  return out;
}

// Whether a standalone array is small (SmallArrays): at most kCompactMaxBytes of values.
bool is_small(const StandaloneState& state) {
  const std::optional<uint64_t> bytes = extent_bytes(state.dims, state.stored.size());
  return bytes && *bytes <= kCompactMaxBytes;
}

// Little-endian milliseconds.
std::vector<int64_t> millis_of(const std::vector<uint8_t>& bytes) {
  std::vector<int64_t> millis(bytes.size() / 8);
  for (size_t i = 0; i < millis.size(); ++i) millis[i] = detail::load_le<int64_t>(bytes.data() + i * 8);
  return millis;
}

}  // namespace

Status check_standalone_dtype(Dtype stored, const ContentHash& hash, Dtype expected) {
  // "bool" is stored as unsigned 8-bit integers, so the datatype cannot tell the two apart.
  if (stored == Dtype::U8 && expected == Dtype::Bool) return {};
  return check_dtype(hash, stored, expected);
}

Result<const StandaloneState*> Inner::standalone_state(const std::string& name, const ContentHash& hash,
                                                       Dtype dtype) const {
  auto it = standalones.find(name);
  if (it == standalones.end()) return TimeSeriesError::integrity("dataset " + name + " missing");
  VELLUMAR_RETURN_IF_ERROR(check_standalone_dtype(it->second.stored, hash, dtype));
  return &it->second;
}

Result<std::shared_ptr<const SmallArray>> Inner::small_array(const std::string& name, const StandaloneState& state) {
  if (!is_small(state)) return std::shared_ptr<const SmallArray>();
  if (std::shared_ptr<const SmallArray> kept = small_arrays.find(name)) return kept;
  const uint64_t width = state.stored.size();
  VELLUMAR_ASSIGN_OR_RETURN(hid_t ds, dataset_to_read(name));
  VELLUMAR_RETURN_IF_ERROR(check_stored_extent(ds, name, state.dims, width));
  auto read = std::make_shared<SmallArray>();
  read->stored = state.stored;
  read->dims = state.dims;
  VELLUMAR_ASSIGN_OR_RETURN(read->bytes, read_all(ds, state.stored));
  const uint64_t bytes = *extent_bytes(state.dims, width);
  if (read->bytes.size() != bytes) return wrong_size(name, read->bytes.size(), bytes);
  // Its later reads take the values: the handle would only cost memory and flushes.
  handles.close_idle(name);
  small_arrays.insert(name, read);
  return std::shared_ptr<const SmallArray>(std::move(read));
}

Result<TypedArray> Inner::read_locked(const ContentHash& hash, Dtype dtype,
                                      std::optional<std::pair<uint64_t, uint64_t>> rows) {
  VELLUMAR_SPAN(span, log::Level::Info, kTarget, "read_locked", {"dtype", dtype.name()});
  auto it = index.find(hash);
  if (it == index.end()) return TimeSeriesError::not_found();
  if (const auto* sa = std::get_if<StandaloneLocation>(&it->second)) {
    const std::string& name = sa->name;
    VELLUMAR_ASSIGN_OR_RETURN(const StandaloneState* state, standalone_state(name, hash, dtype));
    const std::vector<uint64_t>& dims = state->dims;
    VELLUMAR_ASSIGN_OR_RETURN(std::shared_ptr<const SmallArray> small, small_array(name, *state));
    if (rows) {
      auto [s, e] = *rows;
      VELLUMAR_RETURN_IF_ERROR(check_slice(s, e, dims.empty() ? 0 : dims[0]));
      if (dims.empty()) return make_array(dtype, {0}, {});  // a scalar has no rows to read
      std::vector<uint64_t> elem(dims.begin() + 1, dims.end());
      if (small) {
        const uint64_t row = *extent_bytes(elem, state->stored.size());
        return make_array(dtype, logical_shape(e - s, elem),
                          std::vector<uint8_t>(small->bytes.begin() + s * row, small->bytes.begin() + e * row));
      }
      VELLUMAR_ASSIGN_OR_RETURN(hid_t ds, dataset_to_read(name));
      VELLUMAR_ASSIGN_OR_RETURN(std::vector<uint8_t> bytes, read_sel(ds, dtype, standalone_ranges(s, e, elem)));
      return make_array(dtype, logical_shape(e - s, elem), std::move(bytes));
    }
    if (small) return make_array(dtype, dims, small->bytes);
    VELLUMAR_ASSIGN_OR_RETURN(hid_t ds, dataset_to_read(name));
    VELLUMAR_RETURN_IF_ERROR(check_stored_extent(ds, name, dims, dtype.size()));
    VELLUMAR_ASSIGN_OR_RETURN(std::vector<uint8_t> bytes, read_all(ds, dtype));
    return make_array(dtype, dims, std::move(bytes));
  }
  const auto& loc = std::get<PackedLocation>(it->second);
  const std::string name = loc.name;
  const uint64_t c = loc.column;
  VELLUMAR_ASSIGN_OR_RETURN(const DatasetState* state, dataset_state(name));
  VELLUMAR_RETURN_IF_ERROR(check_dtype(hash, state->dtype, dtype));
  auto [s, e] = rows.value_or(std::make_pair(uint64_t{0}, state->length));
  VELLUMAR_RETURN_IF_ERROR(check_slice(s, e, state->length));
  const std::vector<uint64_t> elem = to_u64(state->element_shape);
  const Dtype stored = state->dtype;
  VELLUMAR_ASSIGN_OR_RETURN(std::shared_ptr<DecodedDataset> copy, decoded(name));
  if (copy) {
    VELLUMAR_ASSIGN_OR_RETURN(uint64_t b, column_bytes(name, *state));
    const uint8_t* col = copy->column(c);
    return make_array(stored, logical_shape(e - s, elem), std::vector<uint8_t>(col + s * b, col + e * b));
  }
  VELLUMAR_ASSIGN_OR_RETURN(hid_t ds, dataset_to_read(name));
  VELLUMAR_ASSIGN_OR_RETURN(std::vector<uint8_t> bytes, read_sel(ds, stored, packed_ranges(s, e, c, elem)));
  return make_array(stored, logical_shape(e - s, elem), std::move(bytes));
}

Result<std::vector<Inner::Placement>> Inner::place(std::span<const ContentHash> hashes, std::span<const Dtype> dtypes) {
  std::vector<Placement> out;
  out.reserve(hashes.size());
  for (size_t i = 0; i < hashes.size(); ++i) {
    auto it = index.find(hashes[i]);
    if (it == index.end()) return TimeSeriesError::not_found();
    Placement p;
    p.hash = hashes[i];
    if (const auto* pk = std::get_if<PackedLocation>(&it->second)) {
      VELLUMAR_ASSIGN_OR_RETURN(const DatasetState* state, dataset_state(pk->name));
      VELLUMAR_RETURN_IF_ERROR(check_dtype(hashes[i], state->dtype, dtypes[i]));
      p.packed = true;
      p.name = pk->name;
      p.column = pk->column;
    }
    out.push_back(std::move(p));
  }
  return out;
}

Result<std::vector<TypedArray>> Inner::read_arrays_locked(std::span<const ContentHash> hashes,
                                                          std::span<const Dtype> dtypes) {
  if (hashes.size() != dtypes.size()) {
    return TimeSeriesError::invalid_parameter("read_arrays: " + std::to_string(dtypes.size()) + " dtypes for " +
                                              std::to_string(hashes.size()) + " hashes");
  }
  if (hashes.empty()) return std::vector<TypedArray>{};
  VELLUMAR_ASSIGN_OR_RETURN(std::vector<Placement> placements, place(hashes, dtypes));
  // A standalone array is read from the file unless its values are kept (SmallArrays): a read in
  // memory alone stops before copying any.
  if (memory_only) {
    for (const Placement& p : placements) {
      if (p.packed) continue;
      const auto it = index.find(p.hash);
      const auto* sa = it == index.end() ? nullptr : std::get_if<StandaloneLocation>(&it->second);
      if (!sa || !small_arrays.find(sa->name)) VELLUMAR_RETURN_IF_ERROR(reaches_library());
    }
  }

  std::map<std::string, std::set<uint64_t>> wanted;
  for (const Placement& p : placements) {
    if (p.packed) wanted[p.name].insert(p.column);
  }
  // Column bytes per (dataset, column).
  std::map<std::string, std::map<uint64_t, std::vector<uint8_t>>> columns;
  for (const auto& [name, cols] : wanted) {
    VELLUMAR_ASSIGN_OR_RETURN(const DatasetState* state, dataset_state(name));
    VELLUMAR_ASSIGN_OR_RETURN(uint64_t b, column_bytes(name, *state));
    const uint64_t length = state->length;
    const std::vector<uint64_t> elem = to_u64(state->element_shape);
    auto& out = columns[name];
    // A compressed dataset is decoded whole anyway, so its copy is kept for later reads; an
    // uncompressed one without a copy is read in place, without building a copy of every column.
    VELLUMAR_ASSIGN_OR_RETURN(std::shared_ptr<DecodedDataset> copy, decoded(name));
    if (copy) {
      for (uint64_t c : cols) out[c].assign(copy->column(c), copy->column(c) + length * b);
      continue;
    }
    VELLUMAR_ASSIGN_OR_RETURN(hid_t ds, dataset_to_read(name));
    const uint64_t w = cols.size();
    const uint64_t lo = *cols.begin();
    const uint64_t hi = *cols.rbegin();
    const uint64_t span = hi - lo + 1;
    // A chunk spans every column, so one column read alone costs one file read per row (a
    // whole decompression of the dataset when filtered); reading the span of wanted columns
    // costs its bytes. Alone is cheaper only for a few columns scattered over a wide dataset.
    const bool whole_span = !compression.is_none() || w > std::numeric_limits<uint64_t>::max() / kColumnReadPenalty ||
                            span <= kColumnReadPenalty * w;
    if (whole_span) {
      // Where each wanted column sits in a row of the block, and where its bytes go.
      std::vector<std::pair<uint64_t, uint8_t*>> dests;
      dests.reserve(w);
      for (uint64_t c : cols) {
        std::vector<uint8_t>& col = out[c];
        col.resize(length * b);
        dests.emplace_back((c - lo) * b, col.data());
      }
      // The rows in pieces of about kPieceBytes, so the scratch block stays small.
      const uint64_t row_bytes = span * b;
      const uint64_t piece_rows = std::max<uint64_t>(1, kPieceBytes / std::max<uint64_t>(row_bytes, 1));
      for (uint64_t r0 = 0; r0 < length; r0 += piece_rows) {
        const uint64_t r1 = std::min(length, r0 + piece_rows);
        VELLUMAR_ASSIGN_OR_RETURN(std::vector<uint8_t> block,
                                  read_sel(ds, state->dtype, packed_block_ranges(r0, r1, lo, hi + 1, elem)));
        // The block must be exactly r1 - r0 rows of span columns of b bytes before it is cut up.
        unsigned __int128 expected = static_cast<unsigned __int128>(r1 - r0) * span * b;
        if (expected != block.size()) return wrong_size(name, block.size(), static_cast<uint64_t>(expected));
        for (uint64_t t = r0; t < r1; ++t) {
          const uint8_t* row = block.data() + (t - r0) * row_bytes;
          if (b == 8) {
            for (const auto& [at, dest] : dests) std::memcpy(dest + t * 8, row + at, 8);
          } else {
            for (const auto& [at, dest] : dests) std::memcpy(dest + t * b, row + at, b);
          }
        }
      }
    } else {
      for (uint64_t c : cols) {
        VELLUMAR_ASSIGN_OR_RETURN(std::vector<uint8_t> col, read_sel(ds, state->dtype, packed_ranges(0, length, c, elem)));
        if (col.size() != length * b) return wrong_size(name, col.size(), length * b);
        out.emplace(c, std::move(col));
      }
    }
  }

  // How many results still take each column: the last one takes the bytes, the others a copy.
  std::map<std::pair<std::string, uint64_t>, size_t> uses;
  for (const Placement& p : placements) {
    if (p.packed) ++uses[{p.name, p.column}];
  }
  std::vector<TypedArray> result;
  result.reserve(placements.size());
  for (size_t i = 0; i < placements.size(); ++i) {
    const Placement& p = placements[i];
    if (!p.packed) {
      VELLUMAR_ASSIGN_OR_RETURN(TypedArray a, read_locked(p.hash, dtypes[i], std::nullopt));
      result.push_back(std::move(a));
      continue;
    }
    VELLUMAR_ASSIGN_OR_RETURN(const DatasetState* state, dataset_state(p.name));
    std::vector<uint8_t>& bytes = columns[p.name][p.column];
    std::vector<uint8_t> taken = --uses[{p.name, p.column}] == 0 ? std::move(bytes) : bytes;
    VELLUMAR_ASSIGN_OR_RETURN(TypedArray a, make_array(state->dtype, logical_shape(state->length, to_u64(state->element_shape)),
                                                       std::move(taken)));
    result.push_back(std::move(a));
  }
  return result;
}

Status Inner::read_rows_locked(std::span<const ContentHash> hashes, Dtype dtype, std::span<const uint64_t> indices,
                               std::vector<uint8_t>& out) {
  out.clear();
  if (hashes.empty()) return {};
  std::vector<Dtype> dtypes(hashes.size(), dtype);
  VELLUMAR_ASSIGN_OR_RETURN(std::vector<Placement> placements, place(hashes, dtypes));

  std::map<std::pair<std::string, uint64_t>, uint64_t> highest;
  for (size_t i = 0; i < placements.size(); ++i) {
    const Placement& p = placements[i];
    if (!p.packed) continue;
    auto [it, inserted] = highest.try_emplace({p.name, indices[i]}, p.column);
    if (!inserted) it->second = std::max(it->second, p.column);
  }
  struct Row {
    std::vector<uint8_t> bytes;
    uint64_t b = 0;
  };
  std::map<std::pair<std::string, uint64_t>, Row> rows;
  for (const auto& [key, m] : highest) {
    const auto& [name, r] = key;
    VELLUMAR_ASSIGN_OR_RETURN(const DatasetState* state, dataset_state(name));
    if (r >= state->length) {
      return TimeSeriesError::invalid_parameter("index " + std::to_string(r) + " out of bounds for dataset " + name +
                                                " length " + std::to_string(state->length));
    }
    VELLUMAR_ASSIGN_OR_RETURN(uint64_t b, column_bytes(name, *state));
    // A cached copy gives the row without a read; a row alone never decodes a dataset.
    if (std::shared_ptr<DecodedDataset> copy = cached(name)) {
      Row row{std::vector<uint8_t>((m + 1) * b), b};
      for (uint64_t c = 0; c <= m; ++c) std::memcpy(row.bytes.data() + c * b, copy->column(c) + r * b, b);
      rows[key] = std::move(row);
      continue;
    }
    VELLUMAR_ASSIGN_OR_RETURN(hid_t ds, dataset_to_read(name));
    VELLUMAR_ASSIGN_OR_RETURN(
        std::vector<uint8_t> bytes,
        read_sel(ds, state->dtype, packed_block_ranges(r, r + 1, 0, m + 1, to_u64(state->element_shape))));
    rows[key] = Row{std::move(bytes), b};
  }
  for (size_t i = 0; i < placements.size(); ++i) {
    const Placement& p = placements[i];
    const uint64_t r = indices[i];
    if (p.packed) {
      const Row& row = rows.at({p.name, r});
      const uint64_t c = p.column;
      if ((row.b != 0 && c > std::numeric_limits<uint64_t>::max() / row.b) ||
          c * row.b > std::numeric_limits<uint64_t>::max() - row.b || c * row.b + row.b > row.bytes.size()) {
        return TimeSeriesError::integrity("column " + std::to_string(c) + " out of row bounds for dataset " + p.name);
      }
      out.insert(out.end(), row.bytes.begin() + c * row.b, row.bytes.begin() + c * row.b + row.b);
    } else {
      if (r == std::numeric_limits<uint64_t>::max()) {
        // The row range r..r + 1 has no 64-bit end: refuse it here, after the same checks
        // read_locked makes, naming the array's own length.
        const std::string& name = std::get<StandaloneLocation>(index.at(p.hash)).name;
        VELLUMAR_ASSIGN_OR_RETURN(const StandaloneState* state, standalone_state(name, p.hash, dtype));
        return TimeSeriesError::invalid_parameter("slice " + std::to_string(r) + ".." + u128_text(static_cast<unsigned __int128>(r) + 1) +
                                                  " out of bounds for length " +
                                                  std::to_string(state->dims.empty() ? 0 : state->dims[0]));
      }
      VELLUMAR_ASSIGN_OR_RETURN(TypedArray a, read_locked(p.hash, dtype, std::make_pair(r, r + 1)));
      out.insert(out.end(), a.data.begin(), a.data.end());
    }
  }
  return {};
}

Status Inner::read_window_block_locked(const ContentHash& hash, Dtype dtype, size_t a, uint64_t s, uint64_t k,
                                       std::vector<uint8_t>& out) {
  out.clear();
  auto it = index.find(hash);
  if (it == index.end()) return TimeSeriesError::not_found();
  if (const auto* sa = std::get_if<StandaloneLocation>(&it->second)) {
    const std::string& name = sa->name;
    VELLUMAR_ASSIGN_OR_RETURN(const StandaloneState* state, standalone_state(name, hash, dtype));
    const std::vector<uint64_t>& dims = state->dims;
    VELLUMAR_RETURN_IF_ERROR(check_window(a, dims, s, k));
    VELLUMAR_ASSIGN_OR_RETURN(std::shared_ptr<const SmallArray> small, small_array(name, *state));
    if (small) {
      std::vector<uint8_t> block = window_block(small->bytes, dims, state->stored.size(), a, s, k);
      out.insert(out.end(), block.begin(), block.end());
      return {};
    }
    VELLUMAR_ASSIGN_OR_RETURN(hid_t ds, dataset_to_read(name));
    RangeList ranges;
    for (size_t i = 0; i < dims.size(); ++i) ranges.emplace_back(i == a ? s : 0, i == a ? s + k : dims[i]);
    VELLUMAR_ASSIGN_OR_RETURN(std::vector<uint8_t> bytes, read_sel(ds, dtype, std::move(ranges)));
    out.insert(out.end(), bytes.begin(), bytes.end());
    return {};
  }
  const auto& loc = std::get<PackedLocation>(it->second);
  const std::string name = loc.name;
  const uint64_t c = loc.column;
  VELLUMAR_ASSIGN_OR_RETURN(const DatasetState* state, dataset_state(name));
  VELLUMAR_RETURN_IF_ERROR(check_dtype(hash, state->dtype, dtype));
  const std::vector<uint64_t> shape = logical_shape(state->length, to_u64(state->element_shape));
  VELLUMAR_RETURN_IF_ERROR(check_window(a, shape, s, k));
  if (a == 0) {
    // Windows along the time axis are a run of the column in the decoded copy.
    VELLUMAR_ASSIGN_OR_RETURN(std::shared_ptr<DecodedDataset> copy, decoded(name));
    if (copy) {
      VELLUMAR_ASSIGN_OR_RETURN(uint64_t b, column_bytes(name, *state));
      const uint8_t* col = copy->column(c);
      out.insert(out.end(), col + s * b, col + (s + k) * b);
      return {};
    }
  }
  RangeList ranges;
  ranges.emplace_back(a == 0 ? s : 0, a == 0 ? s + k : state->length);
  ranges.emplace_back(c, c + 1);
  for (size_t i = 1; i < shape.size(); ++i) ranges.emplace_back(i == a ? s : 0, i == a ? s + k : shape[i]);
  const Dtype stored = state->dtype;
  VELLUMAR_ASSIGN_OR_RETURN(hid_t ds, dataset_to_read(name));
  VELLUMAR_ASSIGN_OR_RETURN(std::vector<uint8_t> bytes, read_sel(ds, stored, std::move(ranges)));
  out.insert(out.end(), bytes.begin(), bytes.end());
  return {};
}

Result<std::vector<uint64_t>> Inner::array_shape(const ContentHash& hash) {
  auto it = index.find(hash);
  if (it == index.end()) return TimeSeriesError::not_found();
  if (const auto* sa = std::get_if<StandaloneLocation>(&it->second)) {
    auto st = standalones.find(sa->name);
    if (st == standalones.end()) return TimeSeriesError::integrity("dataset " + sa->name + " missing");
    return st->second.dims;
  }
  const std::string name = std::get<PackedLocation>(it->second).name;
  VELLUMAR_ASSIGN_OR_RETURN(const DatasetState* state, dataset_state(name));
  return logical_shape(state->length, to_u64(state->element_shape));
}

Result<std::vector<int64_t>> Inner::read_timestamps(const ContentHash& hash) {
  if (!timestamp_hashes.count(hash)) return TimeSeriesError::not_found();
  const std::string name = "tsv_" + hash_hex(hash);
  // A time axis is written once and named by the hash of its instants, like an array.
  if (std::shared_ptr<const SmallArray> kept = small_arrays.find(name)) return millis_of(kept->bytes);
  VELLUMAR_RETURN_IF_ERROR(reaches_library());
  H5Lock lock;
  H5Id ds(H5Dopen2(timestamps.get(), name.c_str(), H5P_DEFAULT));
  if (!ds.valid()) return h5_failure_or(TimeSeriesError::not_found());
  VELLUMAR_ASSIGN_OR_RETURN(std::vector<uint64_t> dims, dataset_dims(ds.get()));
  if (dims.size() != 1) {
    return TimeSeriesError::integrity("dataset " + name + " has shape " + shape_text(dims) +
                                      " but a time axis has one dimension");
  }
  VELLUMAR_RETURN_IF_ERROR(check_stored_extent(ds.get(), name, dims, 8));
  // Values a chunk's filter mask could have changed fail the hash check below.
  VELLUMAR_RETURN_IF_ERROR(check_dataset(ds.get(), name, Dtype::I64, ChunkMasks::ReadByCaller));
  VELLUMAR_ASSIGN_OR_RETURN(std::vector<uint8_t> bytes, read_all(ds.get(), Dtype::I64));
  std::vector<int64_t> millis = millis_of(bytes);
  // The hash names the instants; an axis that hashes otherwise is not the one asked for.
  if (timestamps_hash_millis(millis) != hash) {
    return TimeSeriesError::integrity("time axis " + name + " does not hold the instants its hash names");
  }
  keep_axis(name, std::move(bytes));
  return millis;
}

}  // namespace vellumar::storage::hdf5
