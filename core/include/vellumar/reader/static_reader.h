// StaticReader: many static series read at one instant at a time. Built once from a listing
// filter (Store::build_static_reader_over), it holds its columns in groups of one element type
// and shape, each with a value buffer of its final size; Store::static_read fills every group
// at an instant with one backend read per group. A reader is a snapshot of catalogue ids and
// content hashes and holds no handle on the store between reads.
//
// Thread use: one thread at a time; a read needs the reader exclusively.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "vellumar/error.h"
#include "vellumar/hash.h"
#include "vellumar/reader/timeline.h"
#include "vellumar/storage/storage.h"
#include "vellumar/types/element_type.h"
#include "vellumar/types/id.h"
#include "vellumar/types/time_reference.h"

namespace vellumar::reader {

// The columns of one element type and shape. `values` holds, after a read, one step of every
// column in column order: a (columns, *element_shape) array, little-endian, row-major.
struct StaticGroup {
  ElementType element_type;
  std::vector<size_t> element_shape;
  std::vector<TimeSeriesId> ids;
  std::vector<ContentHash> data_hashes;  // parallel to ids
  // Breakpoint timelines: each column's breakpoint vector.
  std::vector<size_t> vector_of;
  // Windows over differing grids: each column's steps from its own start to the window's;
  // empty when every offset is 0.
  std::vector<uint64_t> offsets;
  // Scratch: each column's row at the instant being read.
  std::vector<uint64_t> rows;
  std::vector<uint8_t> values;
  bool filled = false;

  // The columns resolved in the array file, made at the first read that needs it and made
  // again when the file's arrays have changed.
  std::unique_ptr<storage::RowPlan> plan;

  // Values per column step: the product of the element shape, at least 1.
  uint64_t values_per_column() const;
  // The dtype of the stored values: the element's dtype, f64 for the function kinds.
  Dtype dtype() const { return element_type.stored_dtype(); }
  // Bytes of one column step.
  uint64_t row_bytes() const { return values_per_column() * dtype().size(); }
};

struct StaticReader {
  std::vector<StaticGroup> groups;
  // Breakpoint timelines: the breakpoint in force in each vector at the instant being read.
  std::vector<uint64_t> cursors;
  // The one spelling of the timeline's instants; absent when no column records one.
  std::optional<TimeReference> time_reference;
  Timeline timeline;

  // The instant of step `index` of the timeline.
  Result<Instant> timestamp_at(uint64_t index) const { return timeline.timestamp_at(index); }
};

// The rows a row read takes: one index for every column, or one index per column.
class RowSelection {
 public:
  static RowSelection all(const uint64_t& row) { return RowSelection(std::span<const uint64_t>(&row, 1), false); }
  static RowSelection per_column(std::span<const uint64_t> rows) { return RowSelection(rows, true); }

  bool is_per_column() const { return per_column_; }
  // One entry, or one per column.
  std::span<const uint64_t> rows() const { return rows_; }
  uint64_t row_of(size_t column) const { return per_column_ ? rows_[column] : rows_[0]; }

 private:
  RowSelection(std::span<const uint64_t> rows, bool per_column) : rows_(rows), per_column_(per_column) {}
  std::span<const uint64_t> rows_;
  bool per_column_ = false;
};

}  // namespace vellumar::reader
