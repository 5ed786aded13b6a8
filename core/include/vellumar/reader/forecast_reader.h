// ForecastReader: many forecasts read at one issue time at a time. Built once from a listing
// filter naming one forecast type and resolution (Store::build_forecast_reader), its entries
// share window slots where they read the same stored array the same way; Store::forecast_read
// fills every slot with the window issued at an instant, reading blocks of consecutive windows
// and serving later windows of a block from memory. A snapshot like the static reader.
//
// Thread use: one thread at a time; a read needs the reader exclusively.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

#include "vellumar/hash.h"
#include "vellumar/timestamps.h"
#include "vellumar/types/element_type.h"
#include "vellumar/types/id.h"
#include "vellumar/types/period.h"
#include "vellumar/types/time_reference.h"
#include "vellumar/types/time_series_type.h"

namespace vellumar::reader {

// The stored array with the count axis removed, at the window's position on that axis.
struct BlockRead {
  size_t count_axis = 0;
  bool operator==(const BlockRead&) const = default;
};

// Rows [w × stride, w × stride + horizon) of axis 0 of a stored SingleTimeSeries array.
struct StridedRead {
  uint64_t stride = 0;
  uint64_t horizon = 0;
  bool operator==(const StridedRead&) const = default;
};

// What a slot reads of its stored array.
struct WindowRead {
  using Block = BlockRead;
  using Strided = StridedRead;
  std::variant<Block, Strided> kind;

  bool operator==(const WindowRead&) const = default;
};

struct WindowSlot {
  WindowRead read;
  ElementType element_type;
  ContentHash data_hash;
  // One window: the stored shape without the count axis (Block), or [H] and the stored
  // dimensions after the first (Strided).
  std::vector<size_t> window_shape;
  // The most recent window, row-major, little-endian, of shape window_shape.
  std::vector<uint8_t> values;
  // Block slots: the most recently read block of windows, laid out window by window so that a
  // window is one run of bytes, and which windows it holds.
  std::vector<uint8_t> block;
  std::optional<std::pair<uint64_t, uint64_t>> cached;
  uint64_t count = 0;          // the reader's window count
  uint64_t block_windows = 1;  // windows one backend read fetches
  bool filled = false;

  Dtype dtype() const { return element_type.stored_dtype(); }
};

struct ForecastEntry {
  TimeSeriesId id;
  size_t slot = 0;

  bool operator==(const ForecastEntry&) const = default;
};

struct ForecastReader {
  std::vector<WindowSlot> slots;
  std::vector<ForecastEntry> entries;
  std::optional<TimeReference> time_reference;
  // The window timeline: window w is issued at initial_timestamp advanced w intervals.
  Period resolution;
  Period interval;
  uint64_t count = 0;
  Instant initial_timestamp;
  TimeSeriesType time_series_type;
  // Scratch of every slot's block reads: a block as the array stores it, before it is laid out
  // window by window.
  std::vector<uint8_t> staging;
};

}  // namespace vellumar::reader
