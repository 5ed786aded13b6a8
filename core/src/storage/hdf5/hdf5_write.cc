// The write side of the HDF5 backend: packed, block and standalone array writes, time axes,
// and their removal. The index changes only after the file write it describes succeeded.
#include <algorithm>
#include <cstring>
#include <limits>
#include <memory>
#include <map>
#include <unordered_set>

#include "storage/common.h"
#include "storage/hdf5/inner.h"
#include "storage/hdf5/ranges.h"
#include "storage/hdf5/transpose.h"
#include "vellumar/log/log.h"

namespace vellumar::storage::hdf5 {

namespace {

constexpr uint64_t kMiB = 1048576;
constexpr uint64_t kDefaultColumns = 1000;
constexpr uint64_t kChunkTarget = 32768;
constexpr uint64_t kTimestampsChunkMax = 131072;
// Bytes of whole rows one pass of a several-column zeroing reads and writes back.
constexpr uint64_t kZeroPassBytes = 8 * kMiB;
// Time axes above this many values (57,344 bytes) are chunked.
constexpr uint64_t kTimestampsCompactMax = kCompactMaxBytes / 8;

uint64_t saturating_mul(uint64_t a, uint64_t b) {
  if (a != 0 && b > std::numeric_limits<uint64_t>::max() / a) return std::numeric_limits<uint64_t>::max();
  return a * b;
}

// Bytes one column holds for one time step (saturating).
uint64_t step_size(const std::vector<size_t>& element_shape, Dtype dtype) {
  uint64_t s = dtype.size();
  for (size_t d : element_shape) s = saturating_mul(s, d);
  return s;
}

// How many columns one packed dataset may have: a column carries at most 1 MiB per time step,
// and there is always at least one column.
uint64_t column_cap(uint64_t step) {
  uint64_t denom = std::max<uint64_t>(step, 1);
  uint64_t q = denom <= kMiB ? kMiB / denom : 0;
  return std::max<uint64_t>(q, 1);
}

bool has_zero_dim(const std::vector<size_t>& dims) {
  return std::find(dims.begin(), dims.end(), size_t{0}) != dims.end();
}

// A packed column stores rows of the element shape under a chunk that spans every element
// axis; HDF5 refuses a chunk entry of 0, and a zero-dimensional array has no rows at all.
// Such arrays are kept in datasets of their own.
bool packable(const TypedArray& array) {
  return !array.shape.empty() && !has_zero_dim(std::vector<size_t>(array.shape.begin() + 1, array.shape.end()));
}

// Removes what a failed write created, whatever the removal reports; false when it is still there.
bool unlink_quietly(hid_t group, const std::string& name) {
  H5Lock lock;
  const bool gone = H5Ldelete(group, name.c_str(), H5P_DEFAULT) >= 0;
  H5Eclear2(H5E_DEFAULT);
  return gone;
}

// create_ds, leaving the name free when it fails: a failed create can leave the new dataset
// linked. When that cannot be undone, `unsound` is set (see Inner::unsound).
Result<H5Id> create_or_nothing(bool& unsound, hid_t group, const std::string& name, Dtype dtype,
                               const std::vector<uint64_t>& dims, const std::optional<std::vector<uint64_t>>& chunk,
                               uint8_t kind, uint8_t level) {
  Result<H5Id> made = create_ds(group, name, dtype, dims, chunk, kind, level);
  if (!made.ok()) {
    H5Lock lock;
    const htri_t there = H5Lexists(group, name.c_str(), H5P_DEFAULT);
    H5Eclear2(H5E_DEFAULT);
    if (there != 0 && !unlink_quietly(group, name)) unsound = true;
  }
  return made;
}

std::string hex_text(const ContentHash& hash) { return hash_hex(hash); }

}  // namespace

Result<uint64_t> Inner::create_packed_dataset(const std::string& name, Dtype dtype,
                                              const std::vector<size_t>& element_shape, uint64_t length,
                                              const PackGroup& group, std::optional<uint64_t> columns) {
  if (has_zero_dim(element_shape)) return uint64_t{0};
  const uint64_t s = step_size(element_shape, dtype);
  const uint64_t q = column_cap(s);
  const uint64_t m = (columns && *columns == 0) ? 1 : std::min(columns.value_or(kDefaultColumns), q);

  std::vector<uint64_t> dims{length, m};
  dims.insert(dims.end(), element_shape.begin(), element_shape.end());
  uint64_t j;
  uint64_t r = saturating_mul(m, s);
  if (r == std::numeric_limits<uint64_t>::max() || r >= kChunkTarget) {
    j = 1;
  } else {
    uint64_t denom = std::max<uint64_t>(r, 1);
    j = std::min((kChunkTarget + denom - 1) / denom, std::max<uint64_t>(length, 1));
  }
  std::vector<uint64_t> chunk = dims;
  chunk[0] = j;

  VELLUMAR_RETURN_IF_ERROR(check_sound());
  H5Lock lock;
  VELLUMAR_ASSIGN_OR_RETURN(H5Id ds, create_or_nothing(unsound, single.get(), name, dtype, dims, chunk,
                                                       compression.kind, compression.level));
  const std::string hash_name = name + "_h";
  Result<H5Id> rows = create_or_nothing(unsound, single.get(), hash_name, Dtype::Bool, {m, 64}, std::nullopt, Compression::None, 0);
  if (!rows.ok()) {
    ds.reset();
    // A packed dataset without its hash rows would keep every later open out: when it cannot be
    // removed, nothing of this state is committed.
    if (!unlink_quietly(single.get(), name)) unsound = true;
    return std::move(rows).error();
  }
  // Every row is written as zeros (a free column) at once: HDF5 gives the rows no value of
  // their own, and space the file freed earlier would otherwise show its old bytes as rows.
  if (Status zeroed = write_sel(rows->get(), Dtype::Bool, std::vector<uint8_t>(m * 64, 0), {m, 64}, {{0, m}, {0, 64}});
      !zeroed.ok()) {
    rows->reset();
    ds.reset();
    if (!unlink_quietly(single.get(), hash_name) || !unlink_quietly(single.get(), name)) unsound = true;
    return std::move(zeroed).error();
  }
  // The data handle is closed here and reopened by `dataset`, which sets its chunk cache.
  ds.reset();
  if (!compression.is_none()) remember_filtered(name);
  take_decoded(name);
  handles.insert(hash_name, std::move(*rows), true);

  DatasetState state;
  state.hash_name = hash_name;
  state.element_shape = element_shape;
  state.length = length;
  state.dtype = dtype;
  state.slots.assign(m, std::nullopt);
  datasets[name] = std::move(state);
  auto& list = pack_lists[PackKey{dtype, element_shape, length, group}];
  if (std::find(list.begin(), list.end(), name) == list.end()) {
    list.insert(std::lower_bound(list.begin(), list.end(), name), name);
  }
  return m;
}

Status Inner::write_hash_row(const std::string& hash_name, uint64_t column, const std::optional<std::string>& text) {
  std::vector<uint8_t> row(64, 0);
  if (text) std::copy_n(text->begin(), std::min<size_t>(text->size(), 64), row.begin());
  VELLUMAR_ASSIGN_OR_RETURN(hid_t ds, dataset(hash_name));
  return write_sel(ds, Dtype::Bool, row, {1, 64}, {{column, column + 1}, {0, 64}});
}

Status Inner::put_packed(const ContentHash& hash, const TypedArray& array, const PackGroup& group) {
  VELLUMAR_SPAN(span, log::Level::Info, kTarget, "put_packed", {"group", group.debug()},
                {"bytes", static_cast<uint64_t>(array.data.size())});
  if (!packable(array)) return put_standalone(hash, array, std::nullopt);
  const uint64_t length = array.shape[0];
  const std::vector<size_t> element_shape(array.shape.begin() + 1, array.shape.end());
  PackKey key{array.dtype, element_shape, length, group};

  std::optional<std::string> chosen;
  if (auto it = pack_lists.find(key); it != pack_lists.end()) {
    for (const std::string& name : it->second) {
      auto st = datasets.find(name);
      if (st == datasets.end()) continue;
      const auto& slots = st->second.slots;
      if (std::any_of(slots.begin(), slots.end(), [](const auto& s) { return !s.has_value(); })) {
        chosen = name;
        break;
      }
    }
  }
  if (!chosen) {
    auto it = pack_lists.find(key);
    size_t k = it == pack_lists.end() ? 0 : it->second.size();
    std::string name = common::dataset_base_name(array.dtype, element_shape, length, group);
    if (k > 0) name += "__" + std::to_string(k);
    VELLUMAR_RETURN_IF_ERROR(create_packed_dataset(name, array.dtype, element_shape, length, group, std::nullopt));
    chosen = std::move(name);
  }
  VELLUMAR_ASSIGN_OR_RETURN(const DatasetState* state, dataset_state(*chosen));
  auto free_it = std::find_if(state->slots.begin(), state->slots.end(), [](const auto& s) { return !s.has_value(); });
  if (free_it == state->slots.end()) return TimeSeriesError::integrity("no free slot in newly-ensured dataset");
  const uint64_t c = static_cast<uint64_t>(free_it - state->slots.begin());
  const std::string hash_name = state->hash_name;

  // A compressed chunk spans every column, so writing one column re-encodes every chunk of the
  // dataset; starting from the decoded copy spares decoding them again, and writing whole
  // chunks spares HDF5 reading them back. An uncompressed column is written in place.
  if (!compression.is_none()) {
    if (auto d = decoded(*chosen); !d.ok()) return std::move(d).error();
  }
  std::shared_ptr<DecodedDataset> copy = take_decoded(*chosen);
  const uint64_t col_bytes = copy ? copy->column_bytes : 0;
  if (copy && array.data.size() < col_bytes) {
    return TimeSeriesError::integrity("array holds " + std::to_string(array.data.size()) + " bytes but its shape " +
                                      shape_text(array.shape) + " describes " + std::to_string(col_bytes) + " bytes");
  }
  if (copy) std::copy_n(array.data.begin(), col_bytes, copy->column(c));
  if (copy && !compression.is_none()) {
    VELLUMAR_RETURN_IF_ERROR(write_decoded(*chosen, *state, *copy));
  } else {
    std::vector<uint64_t> image_shape{length, 1};
    image_shape.insert(image_shape.end(), element_shape.begin(), element_shape.end());
    VELLUMAR_ASSIGN_OR_RETURN(hid_t ds, dataset(*chosen));
    VELLUMAR_RETURN_IF_ERROR(
        write_sel(ds, array.dtype, array.data, image_shape, packed_ranges(0, length, c, to_u64(element_shape))));
  }
  const std::string hex = hex_text(hash);
  VELLUMAR_RETURN_IF_ERROR(write_hash_row(hash_name, c, hex));
  VELLUMAR_ASSIGN_OR_RETURN(DatasetState * mut, dataset_state_mut(*chosen));
  mut->slots[c] = hex;
  index[hash] = PackedLocation{*chosen, c};
  if (copy) file_decoded(*chosen, std::move(copy));
  return {};
}

Status Inner::put_standalone(const ContentHash& hash, const TypedArray& array, std::optional<size_t> window_axis) {
  VELLUMAR_SPAN(span, log::Level::Info, kTarget, "put_standalone",
                {"window_axis", window_axis ? "Some(" + std::to_string(*window_axis) + ")" : std::string("None")},
                {"bytes", static_cast<uint64_t>(array.data.size())});
  const std::string name = "arr_" + hex_text(hash);
  if (standalones.count(name)) {
    index[hash] = StandaloneLocation{name};
    return {};
  }
  const std::vector<uint64_t> dims = to_u64(array.shape);
  const uint64_t bytes = array.data.size();
  VELLUMAR_RETURN_IF_ERROR(check_sound());
  H5Lock lock;
  Result<H5Id> created = [&]() -> Result<H5Id> {
    if (bytes > kCompactMaxBytes && !dims.empty() && !has_zero_dim(array.shape)) {
      std::vector<uint64_t> chunk = dims;
      if (window_axis && *window_axis < dims.size()) {
        const size_t a = *window_axis;
        uint64_t slice = array.dtype.size();
        for (size_t i = 0; i < dims.size(); ++i) {
          if (i != a) slice = saturating_mul(slice, dims[i]);
        }
        uint64_t denom = std::max<uint64_t>(slice, 1);
        uint64_t fit = denom <= kMiB ? kMiB / denom : 0;
        chunk[a] = std::min(dims[a], std::max<uint64_t>(1, fit));
      }
      if (!compression.is_none()) remember_filtered(name);
      return create_or_nothing(unsound, single.get(), name, array.dtype, dims, chunk, compression.kind,
                               compression.level);
    }
    return create_or_nothing(unsound, single.get(), name, array.dtype, dims, std::nullopt, Compression::None, 0);
  }();
  if (!created.ok()) return std::move(created).error();
  H5Id ds = std::move(*created);
  if (bytes != 0) {
    RangeList all;
    for (uint64_t d : dims) all.emplace_back(0, d);
    Status w = write_sel(ds.get(), array.dtype, array.data, dims, std::move(all));
    if (!w.ok()) {
      ds.reset();
      // An array dataset without its bytes would pass for the array at the next open.
      if (!unlink_quietly(single.get(), name)) unsound = true;
      return w;
    }
  }
  VELLUMAR_RETURN_IF_ERROR(keep_or_close_written(name, std::move(ds), bytes <= kCompactMaxBytes));
  // Booleans are stored as unsigned 8-bit integers (h5_type_of).
  const Dtype stored = array.dtype == Dtype::Bool ? Dtype(Dtype::U8) : array.dtype;
  standalones[name] = StandaloneState{stored, dims};
  index[hash] = StandaloneLocation{name};
  if (bytes <= kCompactMaxBytes) {
    try {
      small_arrays.insert(name, std::make_shared<const SmallArray>(SmallArray{stored, dims, array.data}));
    } catch (const std::bad_alloc&) {
      // Not kept: its first read takes it from the file.
    }
  }
  return {};
}

Result<std::vector<bool>> Inner::put_packed_block(std::span<const ContentHash> hashes,
                                                  std::span<const TypedArray> arrays, const PackGroup& group) {
  VELLUMAR_SPAN(span, log::Level::Info, kTarget, "put_packed_block", {"group", group.debug()},
                {"n", static_cast<uint64_t>(hashes.size())});
  std::vector<bool> flags(hashes.size(), false);
  struct Pending {
    ContentHash hash;
    size_t position;
    const TypedArray* array;
  };
  std::vector<Pending> pending;
  std::unordered_set<ContentHash> seen;
  for (size_t i = 0; i < hashes.size(); ++i) {
    if (index.count(hashes[i]) || !seen.insert(hashes[i]).second) continue;
    pending.push_back({hashes[i], i, &arrays[i]});
  }
  if (pending.empty()) return flags;

  // Arrays that no packed dataset can hold are stored one by one on their own. A scalar shares
  // its pack key with an empty one-dimensional array, so one block may hold both kinds.
  std::vector<Pending> lone;
  std::erase_if(pending, [&](const Pending& p) {
    if (packable(*p.array)) return false;
    lone.push_back(p);
    return true;
  });

  // Every packed array of the block must share the first one's dtype and shape: the interleaved
  // buffer below has room for exactly that shape, so a stray array would be cut or overrun.
  const TypedArray* first_packed = pending.empty() ? nullptr : pending.front().array;
  for (const Pending& p : lone) {
    if (auto ok = p.array->check_bytes(); !ok.ok()) return TimeSeriesError::integrity(std::move(ok).error());
  }
  for (const Pending& p : pending) {
    const TypedArray& a = *p.array;
    const TypedArray& first = *first_packed;
    if (a.dtype != first.dtype || a.shape != first.shape) {
      return TimeSeriesError::integrity("array " + hex_text(p.hash) + " of the block is " + a.dtype.name() + " " +
                                        shape_text(a.shape) + " but the block holds " + first.dtype.name() + " " +
                                        shape_text(first.shape) + " arrays");
    }
    // Refused before any pass is written, so that nothing has to be undone; a short array
    // is named in the block's own terms.
    if (auto want = expected_bytes(a.shape, a.dtype); want.ok() && a.data.size() < *want) {
      return TimeSeriesError::integrity("array holds " + std::to_string(a.data.size()) + " bytes but its shape " +
                                        shape_text(a.shape) + " describes " + std::to_string(*want) + " bytes");
    }
    if (auto ok = a.check_bytes(); !ok.ok()) return TimeSeriesError::integrity(std::move(ok).error());
  }

  std::vector<ContentHash> written;
  auto undo = [&]() { (void)remove_arrays_locked(written); };

  for (const Pending& p : lone) {
    Status st = put_standalone(p.hash, *p.array, std::nullopt);
    if (!st.ok()) {
      undo();
      return std::move(st).error();
    }
    written.push_back(p.hash);
    flags[p.position] = true;
  }
  if (pending.empty()) return flags;

  const TypedArray& first = *first_packed;
  const uint64_t length = first.shape[0];
  const std::vector<size_t> element_shape(first.shape.begin() + 1, first.shape.end());
  const std::vector<uint64_t> elem64 = to_u64(element_shape);
  const uint64_t s = step_size(element_shape, first.dtype);
  const uint64_t q = column_cap(s);
  const PackKey key{first.dtype, element_shape, length, group};
  const uint64_t total = pending.size();
  const uint64_t col_bytes = length * s;
  // A dataset larger than the decoded-copy budget never gets a copy, so every read of one of
  // its series would pass the whole dataset; a block is written as datasets of at most half the
  // budget, each of which can keep a copy beside another's.
  const uint64_t by_budget = std::max<uint64_t>(1, DecodedCache::process().budget() / 2 / std::max<uint64_t>(col_bytes, 1));
  std::vector<const uint8_t*> sources;

  for (uint64_t offset = 0; offset < total;) {
    const uint64_t m = std::min({q, by_budget, total - offset});
    Status pass = [&]() -> Status {
      auto it = pack_lists.find(key);
      size_t k = it == pack_lists.end() ? 0 : it->second.size();
      std::string name = common::dataset_base_name(first.dtype, element_shape, length, group);
      if (k > 0) name += "__" + std::to_string(k);
      VELLUMAR_ASSIGN_OR_RETURN(uint64_t got, create_packed_dataset(name, first.dtype, element_shape, length, group, m));
      if (got != m) return TimeSeriesError::integrity("no free slot in newly-ensured dataset");

      sources.clear();
      for (uint64_t j = 0; j < m; ++j) {
        const TypedArray& a = *pending[offset + j].array;
        if (a.data.size() < col_bytes) {
          return TimeSeriesError::integrity("array holds " + std::to_string(a.data.size()) + " bytes but its shape " +
                                            shape_text(a.shape) + " describes " + std::to_string(col_bytes) + " bytes");
        }
        sources.push_back(a.data.data());
      }
      VELLUMAR_ASSIGN_OR_RETURN(const DatasetState* created, dataset_state(name));
      VELLUMAR_RETURN_IF_ERROR(write_columns(name, *created, sources));

      std::vector<uint8_t> rows(m * 64);
      std::vector<std::string> hexes;
      hexes.reserve(m);
      for (uint64_t j = 0; j < m; ++j) {
        hexes.push_back(hex_text(pending[offset + j].hash));
        std::copy_n(hexes.back().begin(), 64, rows.begin() + j * 64);
      }
      VELLUMAR_ASSIGN_OR_RETURN(const DatasetState* state, dataset_state(name));
      VELLUMAR_ASSIGN_OR_RETURN(hid_t rows_ds, dataset(state->hash_name));
      VELLUMAR_RETURN_IF_ERROR(write_sel(rows_ds, Dtype::Bool, rows, {m, 64}, {{0, m}, {0, 64}}));

      VELLUMAR_ASSIGN_OR_RETURN(DatasetState * mut, dataset_state_mut(name));
      for (uint64_t j = 0; j < m; ++j) {
        const Pending& p = pending[offset + j];
        mut->slots[j] = std::move(hexes[j]);
        index[p.hash] = PackedLocation{name, j};
        written.push_back(p.hash);
        flags[p.position] = true;
      }
      return {};
    }();
    if (!pass.ok()) {
      undo();
      return std::move(pass).error();
    }
    offset += m;
  }
  return flags;
}

Status Inner::remove_array_locked(const ContentHash& hash) { return remove_arrays_locked({&hash, 1}); }

Status Inner::remove_arrays_locked(std::span<const ContentHash> hashes) {
  // Packed arrays are gathered per dataset, so that each dataset's chunks are rewritten once
  // however many of its columns are freed.
  std::map<std::string, std::vector<std::pair<uint64_t, ContentHash>>> packed;
  std::vector<std::pair<ContentHash, std::string>> lone;
  std::unordered_set<ContentHash> seen;
  for (const ContentHash& hash : hashes) {
    auto it = index.find(hash);
    if (it == index.end() || !seen.insert(hash).second) continue;
    if (const auto* p = std::get_if<PackedLocation>(&it->second)) {
      packed[p->name].emplace_back(p->column, hash);
    } else {
      lone.emplace_back(hash, std::get<StandaloneLocation>(it->second).name);
    }
  }
  Status first;
  auto note = [&first](Status st) {
    if (!st.ok() && first.ok()) first = std::move(st);
  };
  for (auto& [name, columns] : packed) note(free_columns(name, std::move(columns)));
  for (const auto& [hash, name] : lone) {
    note([&]() -> Status {
      VELLUMAR_RETURN_IF_ERROR(check_sound());
      forget_handle(name);
      H5Lock lock;
      if (H5Ldelete(single.get(), name.c_str(), H5P_DEFAULT) < 0) return map_h5("cannot delete dataset " + name);
      standalones.erase(name);
      index.erase(hash);
      return {};
    }());
  }
  return first;
}

Status Inner::free_columns(const std::string& name, std::vector<std::pair<uint64_t, ContentHash>> columns) {
  VELLUMAR_ASSIGN_OR_RETURN(DatasetState * state, dataset_state_mut(name));
  std::sort(columns.begin(), columns.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  // The hash rows go first, one write per run of adjacent columns: a crash after them leaves
  // free columns, never a hash that names zeroed data. Once a row is free in the file, its
  // column is free here too, whatever the zeroing below reports: the index follows the file.
  Status first;
  std::vector<uint64_t> freed;
  freed.reserve(columns.size());
  VELLUMAR_ASSIGN_OR_RETURN(hid_t rows_ds, dataset(state->hash_name));
  for (size_t a = 0; a < columns.size();) {
    size_t b = a + 1;
    while (b < columns.size() && columns[b].first == columns[b - 1].first + 1) ++b;
    const uint64_t c0 = columns[a].first;
    const uint64_t n = b - a;
    std::vector<uint8_t> zeros(n * 64, 0);
    Status st = write_sel(rows_ds, Dtype::Bool, zeros, {n, 64}, {{c0, c0 + n}, {0, 64}});
    if (st.ok()) {
      for (size_t i = a; i < b; ++i) {
        const uint64_t c = columns[i].first;
        if (c < state->slots.size()) state->slots[c].reset();
        index.erase(columns[i].second);
        freed.push_back(c);
      }
    } else if (first.ok()) {
      first = std::move(st);
    }
    a = b;
  }
  Status zeroed = zero_columns(name, *state, freed);
  if (!first.ok()) return first;
  return zeroed;
}

Status Inner::zero_columns(const std::string& name, const DatasetState& state, const std::vector<uint64_t>& columns) {
  if (state.length == 0 || columns.empty()) return {};
  // The decoded copy leaves the cache for the write and comes back only if the write succeeded.
  std::shared_ptr<DecodedDataset> copy = take_decoded(name);
  if (copy) {
    for (uint64_t c : columns) {
      copy->clear_column(c);
    }
  }
  Status st = (copy && !compression.is_none()) ? write_decoded(name, state, *copy)
                                               : zero_columns_in_file(name, state, columns);
  if (st.ok() && copy) file_decoded(name, std::move(copy));
  return st;
}

Status Inner::zero_columns_in_file(const std::string& name, const DatasetState& state,
                                   const std::vector<uint64_t>& columns) {
  const std::vector<uint64_t> elem64 = to_u64(state.element_shape);
  const uint64_t col = step_size(state.element_shape, state.dtype);
  const uint64_t m = state.slots.size();
  if (col == std::numeric_limits<uint64_t>::max() ||
      (col != 0 && state.length > std::numeric_limits<uint64_t>::max() / col) ||
      (col != 0 && m > std::numeric_limits<uint64_t>::max() / col)) {
    return TimeSeriesError::integrity("dataset " + name + " has columns too large to address");
  }
  VELLUMAR_ASSIGN_OR_RETURN(hid_t ds, dataset(name));
  if (columns.size() == 1) {
    std::vector<uint8_t> zeros(state.length * col, 0);
    std::vector<uint64_t> image_shape{state.length, 1};
    image_shape.insert(image_shape.end(), elem64.begin(), elem64.end());
    return write_sel(ds, state.dtype, zeros, image_shape, packed_ranges(0, state.length, columns[0], elem64));
  }
  // Several columns: every chunk spans all columns, so whole rows are read, the freed columns
  // cleared, and the rows written back, a few MiB of whole chunks at a time. The bytes go back
  // as they came, which holds only if they come in the stored type.
  VELLUMAR_ASSIGN_OR_RETURN(std::optional<Dtype> stored, stored_dtype(ds));
  if (!stored || h5_type_of(*stored) != h5_type_of(state.dtype)) {
    return TimeSeriesError::integrity("dataset " + name + " is not stored as " + state.dtype.name());
  }
  VELLUMAR_ASSIGN_OR_RETURN(std::optional<std::vector<uint64_t>> chunk, chunk_shape(ds));
  const uint64_t chunk_rows = chunk && !chunk->empty() ? std::max<uint64_t>((*chunk)[0], 1) : 1;
  const uint64_t row_bytes = std::max<uint64_t>(m * col, 1);
  uint64_t pass_rows = std::max<uint64_t>(kZeroPassBytes / row_bytes, 1);
  pass_rows = std::min(state.length, (pass_rows + chunk_rows - 1) / chunk_rows * chunk_rows);
  std::vector<uint64_t> image_shape{0, m};
  image_shape.insert(image_shape.end(), elem64.begin(), elem64.end());
  for (uint64_t t0 = 0; t0 < state.length; t0 += pass_rows) {
    const uint64_t t1 = std::min(state.length, t0 + pass_rows);
    const RangeList ranges = packed_block_ranges(t0, t1, 0, m, elem64);
    VELLUMAR_ASSIGN_OR_RETURN(std::vector<uint8_t> rows, read_sel(ds, state.dtype, ranges));
    if (rows.size() != (t1 - t0) * m * col) {
      return TimeSeriesError::integrity("dataset " + name + " holds " + std::to_string(rows.size()) +
                                        " bytes for rows " + std::to_string(t0) + ".." + std::to_string(t1));
    }
    for (uint64_t t = 0; t < t1 - t0; ++t) {
      uint8_t* row = rows.data() + t * m * col;
      for (uint64_t c : columns) std::fill_n(row + c * col, col, uint8_t{0});
    }
    image_shape[0] = t1 - t0;
    VELLUMAR_RETURN_IF_ERROR(write_sel(ds, state.dtype, rows, image_shape, ranges));
  }
  return {};
}

Result<bool> Inner::put_timestamps(const ContentHash& hash, const std::vector<int64_t>& millis) {
  if (timestamp_hashes.count(hash)) return false;
  const std::string name = "tsv_" + hex_text(hash);
  const uint64_t n = millis.size();
  VELLUMAR_RETURN_IF_ERROR(check_sound());
  H5Lock lock;
  Result<H5Id> created =
      n > kTimestampsCompactMax
          ? create_or_nothing(unsound, timestamps.get(), name, Dtype::I64, {n},
                              std::vector<uint64_t>{std::min(n, kTimestampsChunkMax)}, compression.kind,
                              compression.level)
          : create_or_nothing(unsound, timestamps.get(), name, Dtype::I64, {n}, std::nullopt, Compression::None, 0);
  if (!created.ok()) return std::move(created).error();
  H5Id ds = std::move(*created);
  std::vector<uint8_t> bytes(n * 8);
  for (uint64_t i = 0; i < n; ++i) detail::store_le<int64_t>(bytes.data() + i * 8, millis[i]);
  if (n != 0) {
    Status w = write_sel(ds.get(), Dtype::I64, bytes, {n}, {{0, n}});
    if (!w.ok()) {
      ds.reset();
      if (!unlink_quietly(timestamps.get(), name)) unsound = true;
      return std::move(w).error();
    }
  }
  VELLUMAR_RETURN_IF_ERROR(keep_or_close_written(name, std::move(ds), n <= kTimestampsCompactMax));
  timestamp_hashes.insert(hash);
  keep_axis(name, std::move(bytes));
  return true;
}

Status Inner::remove_timestamps(const ContentHash& hash) {
  if (!timestamp_hashes.count(hash)) return {};
  const std::string name = "tsv_" + hex_text(hash);
  VELLUMAR_RETURN_IF_ERROR(check_sound());
  H5Lock lock;
  handles.erase(name);
  small_arrays.erase(name);
  // The axis is forgotten only once its dataset is gone: forgetting it first would leave a
  // dataset that this backend no longer lists but that the next open finds again.
  if (H5Ldelete(timestamps.get(), name.c_str(), H5P_DEFAULT) < 0) return map_h5("cannot delete time axis " + name);
  timestamp_hashes.erase(hash);
  return {};
}

}  // namespace vellumar::storage::hdf5
