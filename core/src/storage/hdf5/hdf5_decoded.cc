// Decoded copies of packed datasets: decoding a whole dataset in one pass over its chunks into
// the process-wide cache, and writing a whole dataset back from a copy.
#include <algorithm>
#include <limits>
#include <memory>
#include <new>

#include "storage/hdf5/chunk_codec.h"
#include "storage/hdf5/inner.h"
#include "storage/hdf5/ranges.h"
#include "storage/hdf5/transpose.h"

namespace vellumar::storage::hdf5 {

namespace {

// Rows are decoded and written in pieces of about this many bytes, each a whole number of
// chunks, so that every chunk passes the codec once and the scratch rows stay small.
constexpr uint64_t kPieceBytes = 4u * 1024u * 1024u;

struct Geometry {
  uint64_t length = 0;
  uint64_t columns = 0;
  uint64_t step = 0;  // bytes of one column per row
  std::vector<uint64_t> elem;
};

Result<Geometry> geometry(const std::string& name, const DatasetState& state) {
  Geometry g;
  g.length = state.length;
  g.columns = state.slots.size();
  g.elem = to_u64(state.element_shape);
  std::optional<uint64_t> b = element_bytes(state.element_shape, state.dtype);
  const uint64_t max = std::numeric_limits<uint64_t>::max();
  if (!b || (g.length != 0 && *b > max / g.length) || (g.columns != 0 && *b * g.length > max / g.columns) ||
      *b * g.length * g.columns > std::numeric_limits<size_t>::max()) {
    return TimeSeriesError::integrity("dataset " + name + " has columns too large to address");
  }
  g.step = *b;
  return g;
}

// Rows per piece: whole chunks of rows, about kPieceBytes in all.
Result<uint64_t> piece_rows(hid_t ds, const Geometry& g) {
  VELLUMAR_ASSIGN_OR_RETURN(std::optional<std::vector<uint64_t>> chunk, chunk_shape(ds));
  const uint64_t chunk_rows = chunk && !chunk->empty() ? std::max<uint64_t>((*chunk)[0], 1) : 1;
  const uint64_t row_bytes = std::max<uint64_t>(g.columns * g.step, 1);
  const uint64_t chunks = std::max<uint64_t>(1, kPieceBytes / row_bytes / chunk_rows);
  return chunks > std::numeric_limits<uint64_t>::max() / chunk_rows ? chunk_rows : chunks * chunk_rows;
}

// Chunks per piece of about kPieceBytes.
uint64_t chunks_per_piece(const ChunkCoding& coding) {
  return std::max<uint64_t>(1, kPieceBytes / std::max<uint64_t>(coding.chunk_bytes, 1));
}

std::vector<uint64_t> piece_shape(uint64_t rows, const Geometry& g) {
  std::vector<uint64_t> shape{rows, g.columns};
  shape.insert(shape.end(), g.elem.begin(), g.elem.end());
  return shape;
}

// How the chunks of a packed dataset can be coded here, if they can.
Result<std::optional<ChunkCoding>> coding_of(hid_t ds, const Geometry& g, Dtype dtype) {
  VELLUMAR_ASSIGN_OR_RETURN(std::optional<ChunkCoding> coding, chunk_coding(ds, piece_shape(g.length, g), dtype.size()));
  // A chunk must be whole rows of the columns the state describes.
  if (coding && coding->chunk_bytes != coding->chunk_rows * g.columns * g.step) return std::optional<ChunkCoding>();
  return coding;
}

// An empty copy with room for every column of `g`, made room for in the cache first. When
// memory cannot hold it, every other copy is given up and it is tried once more; null when
// that fails too, and the dataset is then read without a copy.
std::shared_ptr<DecodedDataset> new_copy(const Geometry& g) {
  DecodedCache& cache = DecodedCache::process();
  cache.make_room(g.length * g.step * g.columns);
  for (int attempt = 0; attempt < 2; ++attempt) {
    try {
      auto copy = std::make_shared<DecodedDataset>();
      copy->length = g.length;
      copy->columns = g.columns;
      copy->column_bytes = g.length * g.step;
      copy->allocate();
      return copy;
    } catch (const std::bad_alloc&) {
      cache.clear();
    }
  }
  return nullptr;
}

}  // namespace

Status Inner::reaches_library() {
  if (!memory_only) return {};
  reached_library = true;
  return TimeSeriesError::invalid_parameter("this read needs the array file itself");
}

std::shared_ptr<DecodedDataset> Inner::cached(const std::string& name) {
  return DecodedCache::process().find(cache_owner, name);
}

std::shared_ptr<DecodedDataset> Inner::take_decoded(const std::string& name) {
  return DecodedCache::process().take(cache_owner, name);
}

void Inner::file_decoded(const std::string& name, std::shared_ptr<DecodedDataset> copy) {
  DecodedCache::process().insert(cache_owner, name, std::move(copy));
}

Result<std::shared_ptr<DecodedDataset>> Inner::decoded(const std::string& name) {
  if (auto hit = cached(name)) return hit;
  if (DecodedCache::NoNewCopies::active()) return std::shared_ptr<DecodedDataset>();
  VELLUMAR_ASSIGN_OR_RETURN(const DatasetState* state, dataset_state(name));
  VELLUMAR_ASSIGN_OR_RETURN(Geometry g, geometry(name, *state));
  const uint64_t column_bytes = g.length * g.step;
  if (!DecodedCache::process().fits(column_bytes * g.columns)) return std::shared_ptr<DecodedDataset>();
  VELLUMAR_ASSIGN_OR_RETURN(hid_t ds, dataset_for_read(name));
  VELLUMAR_ASSIGN_OR_RETURN(uint64_t rows, piece_rows(ds, g));
  VELLUMAR_ASSIGN_OR_RETURN(std::optional<ChunkCoding> coding, coding_of(ds, g, state->dtype));
  VELLUMAR_RETURN_IF_ERROR(dataset_to_read(name, coding ? ChunkMasks::ReadByCaller : ChunkMasks::Check));
  std::shared_ptr<DecodedDataset> copy = new_copy(g);
  if (!copy) return copy;
  // Free columns are not copied: their steps of a piece all land in one scratch run, so that
  // the copy's memory is only that of the columns in use.
  std::vector<bool> in_use(g.columns);
  for (uint64_t c = 0; c < g.columns; ++c) in_use[c] = c < state->slots.size() && state->slots[c].has_value();
  const bool any_free = std::find(in_use.begin(), in_use.end(), false) != in_use.end();
  std::vector<uint8_t> sink;
  std::vector<uint8_t*> dests(g.columns);
  auto aim = [&](uint64_t t0, uint64_t rows) {
    if (any_free && sink.size() < rows * g.step) sink.resize(rows * g.step);
    for (uint64_t c = 0; c < g.columns; ++c) dests[c] = in_use[c] ? copy->column(c) + t0 * g.step : sink.data();
  };
  if (coding) {
    // Chunks are read as stored and decoded here, a piece of consecutive chunks at a time into
    // whole rows, and each piece is spread over the columns in one go.
    ChunkScratch scratch;
    const uint64_t per_piece = chunks_per_piece(*coding);
    std::vector<uint8_t> piece(per_piece * coding->chunk_bytes);
    for (uint64_t t0 = 0; t0 < g.length; t0 += per_piece * coding->chunk_rows) {
      const uint64_t t1 = std::min(g.length, t0 + per_piece * coding->chunk_rows);
      uint8_t* at = piece.data();
      for (uint64_t t = t0; t < t1; t += coding->chunk_rows, at += coding->chunk_bytes) {
        VELLUMAR_RETURN_IF_ERROR(read_chunk(ds, name, *coding, t, {at, coding->chunk_bytes}, scratch));
      }
      aim(t0, t1 - t0);
      deinterleave(piece.data(), t1 - t0, g.step, dests);
    }
    // Every chunk's filter mask was checked on its way through read_chunk.
    if (written_whole(name)) whole_chunks.insert(name);
    file_decoded(name, copy);
    return copy;
  }
  for (uint64_t t0 = 0; t0 < g.length; t0 += rows) {
    const uint64_t t1 = std::min(g.length, t0 + rows);
    VELLUMAR_ASSIGN_OR_RETURN(std::vector<uint8_t> block,
                              read_sel(ds, state->dtype, packed_block_ranges(t0, t1, 0, g.columns, g.elem)));
    if (block.size() != (t1 - t0) * g.columns * g.step) {
      return TimeSeriesError::integrity("dataset " + name + " returned " + std::to_string(block.size()) +
                                        " bytes for rows " + std::to_string(t0) + ".." + std::to_string(t1));
    }
    aim(t0, t1 - t0);
    deinterleave(block.data(), t1 - t0, g.step, dests);
  }
  file_decoded(name, copy);
  return copy;
}

Status Inner::write_decoded(const std::string& name, const DatasetState& state, const DecodedDataset& copy) {
  VELLUMAR_ASSIGN_OR_RETURN(Geometry g, geometry(name, state));
  if (copy.length != g.length || copy.columns != g.columns || copy.column_bytes != g.length * g.step) {
    return TimeSeriesError::integrity("the decoded copy of dataset " + name + " does not fit its shape");
  }
  std::vector<const uint8_t*> columns(g.columns);
  for (uint64_t c = 0; c < g.columns; ++c) columns[c] = copy.column(c);
  return write_columns(name, state, columns);
}

Status Inner::write_columns(const std::string& name, const DatasetState& state,
                            std::span<const uint8_t* const> columns) {
  VELLUMAR_ASSIGN_OR_RETURN(Geometry g, geometry(name, state));
  if (columns.size() != g.columns) {
    return TimeSeriesError::integrity("dataset " + name + " has " + std::to_string(g.columns) + " columns, not " +
                                      std::to_string(columns.size()));
  }
  VELLUMAR_ASSIGN_OR_RETURN(hid_t ds, dataset(name));
  std::vector<const uint8_t*> sources(g.columns);
  VELLUMAR_ASSIGN_OR_RETURN(std::optional<ChunkCoding> coding, coding_of(ds, g, state.dtype));
  if (coding) {
    // Chunks are encoded here and written as stored: HDF5 neither reads them back nor encodes
    // them again. Whole rows are gathered a piece of consecutive chunks at a time.
    ChunkScratch scratch;
    const uint64_t per_piece = chunks_per_piece(*coding);
    std::vector<uint8_t> piece(per_piece * coding->chunk_bytes);
    for (uint64_t t0 = 0; t0 < g.length; t0 += per_piece * coding->chunk_rows) {
      const uint64_t t1 = std::min(g.length, t0 + per_piece * coding->chunk_rows);
      for (uint64_t c = 0; c < g.columns; ++c) sources[c] = columns[c] + t0 * g.step;
      interleave(sources, t1 - t0, g.step, piece.data());
      // Rows past the end of the dataset are the fill value.
      const uint64_t chunks = (t1 - t0 + coding->chunk_rows - 1) / coding->chunk_rows;
      std::fill(piece.begin() + (t1 - t0) * g.columns * g.step, piece.begin() + chunks * coding->chunk_bytes,
                uint8_t{0});
      const uint8_t* at = piece.data();
      for (uint64_t t = t0; t < t1; t += coding->chunk_rows, at += coding->chunk_bytes) {
        VELLUMAR_RETURN_IF_ERROR(write_chunk(ds, *coding, t, {at, coding->chunk_bytes}, scratch));
      }
    }
    return {};
  }
  VELLUMAR_ASSIGN_OR_RETURN(uint64_t rows, piece_rows(ds, g));
  std::vector<uint8_t> piece(std::min(rows, g.length) * g.columns * g.step);
  for (uint64_t t0 = 0; t0 < g.length; t0 += rows) {
    const uint64_t t1 = std::min(g.length, t0 + rows);
    for (uint64_t c = 0; c < g.columns; ++c) sources[c] = columns[c] + t0 * g.step;
    interleave(sources, t1 - t0, g.step, piece.data());
    const std::span<const uint8_t> image(piece.data(), (t1 - t0) * g.columns * g.step);
    VELLUMAR_RETURN_IF_ERROR(write_sel(ds, state.dtype, image, piece_shape(t1 - t0, g),
                                       packed_block_ranges(t0, t1, 0, g.columns, g.elem)));
  }
  return {};
}

}  // namespace vellumar::storage::hdf5
