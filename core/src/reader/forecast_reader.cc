// The forecast reader: building it (one window timeline, entries sorted by owner, slots shared
// by entries that read one stored array the same way) and reading the window issued at an
// instant, a block of consecutive windows per backend read.
#include <algorithm>
#include <cstring>
#include <limits>
#include <unordered_map>

#include "reader/columns.h"
#include "store/engine.h"
#include "store/reads/forecast_window.h"
#include "vellumar/types/time_series.h"

namespace vellumar::store {

namespace {

using reader::ForecastReader;
using reader::WindowRead;
using reader::WindowSlot;

// Target size in bytes of one block of windows read together for a Block slot. A slot's
// block_windows is this value divided by the bytes in one window, and is never less than 1.
constexpr uint64_t kBlockBytes = 1048576;

// Holds the four values that every entry of a reader must share. The defaulted == compares all
// four, so a single differing count is enough to refuse a row.
struct ForecastTimeline {
  Period resolution;
  Period interval;
  Instant initial_timestamp;
  uint64_t count = 0;

  bool operator==(const ForecastTimeline&) const = default;
};

std::string describe(const ForecastTimeline& t) {
  return "(" + timestamps::to_rfc3339_seconds(t.initial_timestamp) + ", " + t.resolution.to_iso8601() + ", " +
         t.interval.to_iso8601() + ", " + std::to_string(t.count) + ")";
}

TimeSeriesError missing(const TimeSeriesMetadata& row, const char* field) {
  return TimeSeriesError::integrity(std::string(row.time_series_type.name()) + " missing " + field);
}

// A listed forecast row must carry all four fields. The first one absent becomes an integrity
// error that names the kind.
Result<ForecastTimeline> forecast_timeline(const TimeSeriesMetadata& row) {
  if (!row.initial_timestamp) return missing(row, "initial_timestamp");
  if (!row.resolution) return missing(row, "resolution");
  if (!row.interval) return missing(row, "interval");
  if (!row.count) return missing(row, "count");
  return ForecastTimeline{*row.resolution, *row.interval, *row.initial_timestamp, *row.count};
}

bool is_forecast(TimeSeriesType t) {
  return t == TimeSeriesType::Deterministic || t == TimeSeriesType::DeterministicSingleTimeSeries ||
         t == TimeSeriesType::Probabilistic || t == TimeSeriesType::Scenarios;
}

// A fixed period is zero when both its seconds and its nanoseconds are zero. Any other period is
// zero when its month count is zero.
bool is_zero(const Period& p) { return p.is_fixed() ? p.seconds() == 0 && p.subsec_nanos() == 0 : p.month_count() == 0; }

// The product of `dims`, or nothing on overflow.
std::optional<uint64_t> product(std::span<const size_t> dims) {
  // Starting at 1 makes an empty dims list, a scalar element, yield 1. A zero dimension makes the
  // result 0, and the guard skips it so that nothing is divided by zero.
  uint64_t n = 1;
  for (size_t d : dims) {
    // Testing n > max / d before multiplying catches exactly the cases where n * d would exceed
    // the 64-bit range.
    if (d != 0 && n > std::numeric_limits<uint64_t>::max() / d) return std::nullopt;
    n *= d;
  }
  return n;
}

// The stored shape of a dense forecast must be the one its row describes ([H, count], with the
// percentiles or scenarios first), as a read by id checks: a window's size comes from it, and
// a damaged extent would have a window read copy past the stored values.
Status check_stored_forecast_shape(const TimeSeriesMetadata& row, const std::vector<size_t>& shape, uint64_t count) {
  const TimeSeriesType type = row.time_series_type;
  const std::string kind = type.name();
  auto missing = [&](const char* field) {
    return TimeSeriesError::integrity(kind + " '" + row.name + "' missing " + field);
  };
  if (!row.resolution) return missing("resolution");
  if (!row.horizon) return missing("horizon");
  VELLUMAR_ASSIGN_OR_RETURN(const uint64_t h, as_integrity(compute_h(*row.horizon, *row.resolution)));
  std::vector<size_t> prefix{static_cast<size_t>(h), static_cast<size_t>(count)};
  if (type == TimeSeriesType::Scenarios) {
    if (shape.size() < 3) {
      return TimeSeriesError::integrity("Scenarios: stored shape " + shape_text(shape) + " must have at least 3 dims");
    }
    // For Scenarios the scenario count is taken from the stored shape itself, so only the
    // dimensions after it are compared with the row.
    prefix.insert(prefix.begin(), shape[0]);
  } else if (type == TimeSeriesType::Probabilistic) {
    if (!row.percentiles) return missing("percentiles");
    // The Probabilistic prefix is [P, H, count], where P is the number of percentiles listed on
    // the row.
    prefix.insert(prefix.begin(), row.percentiles->size());
  }
  return store::validate_forecast_shape(shape, prefix, kind);
}

// How a row's windows are read, and the shape of one window.
Result<std::pair<WindowRead, std::vector<size_t>>> plan_layout(const TimeSeriesMetadata& row,
                                                                const std::vector<size_t>& shape, uint64_t count) {
  const TimeSeriesType type = row.time_series_type;
  if (type == TimeSeriesType::Deterministic || type == TimeSeriesType::Probabilistic ||
      type == TimeSeriesType::Scenarios) {
    // The count axis indexes the windows. It is axis 1 in Deterministic's [H, count, ...] and axis
    // 2 when a percentile or scenario axis comes first.
    const size_t axis = type == TimeSeriesType::Deterministic ? 1 : 2;
    if (axis >= shape.size()) {
      return TimeSeriesError::integrity("forecast '" + row.name + "' stored shape " + shape_text(shape) +
                                        " has no count axis " + std::to_string(axis));
    }
    // For example, a row with count 10 and a stored shape [24, 9] is refused here, before any
    // window is read.
    if (shape[axis] != count) {
      return TimeSeriesError::integrity("forecast '" + row.name + "' window count " + std::to_string(count) +
                                        " disagrees with stored axis length " + std::to_string(shape[axis]));
    }
    VELLUMAR_RETURN_IF_ERROR(check_stored_forecast_shape(row, shape, count));
    std::vector<size_t> window = shape;
    // Removing the count axis leaves the shape of one window. For example, a stored Probabilistic
    // shape [3, 24, 10] gives windows of [3, 24].
    window.erase(window.begin() + static_cast<std::ptrdiff_t>(axis));
    return std::make_pair(WindowRead{WindowRead::Block{axis}}, std::move(window));
  }
  if (type == TimeSeriesType::DeterministicSingleTimeSeries) {
    auto dst_missing = [&](const char* field) {
      return TimeSeriesError::integrity("DeterministicSingleTimeSeries '" + row.name + "' missing " + field);
    };
    if (!row.resolution) return dst_missing("resolution");
    if (!row.horizon) return dst_missing("horizon");
    if (!row.interval) return dst_missing("interval");
    VELLUMAR_ASSIGN_OR_RETURN(const uint64_t h, as_integrity(compute_h(*row.horizon, *row.resolution)));
    uint64_t stride = 0;
    // A single window with a zero interval needs no stride, and stride stays 0. Every other case
    // requires the interval to divide into a whole number of resolution steps.
    if (!(count == 1 && is_zero(*row.interval))) {
      auto steps = row.resolution->divide_into(*row.interval);
      if (!steps.ok()) {
        return TimeSeriesError::integrity("DeterministicSingleTimeSeries '" + row.name + "' interval (" +
                                          row.interval->to_iso8601() + ") is not a multiple of resolution (" +
                                          row.resolution->to_iso8601() + ")");
      }
      stride = *steps;
    }
    // The value is computed in 128 bits so that a huge count or stride cannot wrap. For example,
    // count 3, stride 24 and H 48 need 2·24 + 48 = 96 stored steps.
    const unsigned __int128 need =
        static_cast<unsigned __int128>(std::max<uint64_t>(count, 1) - 1) * stride + h;
    // An empty (scalar) stored shape has no time axis, so it counts as 0 steps.
    const uint64_t have = shape.empty() ? 0 : shape[0];
    if (need > have) {
      const std::string need_text =
          need > std::numeric_limits<uint64_t>::max() ? "more than 2^64" : std::to_string(static_cast<uint64_t>(need));
      return TimeSeriesError::integrity("DeterministicSingleTimeSeries '" + row.name + "' needs " + need_text +
                                        " underlying steps ((count-1)·interval_steps + H) but the array has " +
                                        std::to_string(have));
    }
    std::vector<size_t> window{static_cast<size_t>(h)};
    // A window is H steps of the stored per-step element. For example, a stored shape [96, 2] with
    // H 48 gives windows of [48, 2].
    if (!shape.empty()) window.insert(window.end(), shape.begin() + 1, shape.end());
    return std::make_pair(WindowRead{WindowRead::Strided{stride, h}}, std::move(window));
  }
  return TimeSeriesError::invalid_parameter(
      std::string("ForecastReader handles dense forecast types and DeterministicSingleTimeSeries; got ") + type.name());
}

}  // namespace

Result<reader::ForecastReader> Engine::build_forecast_reader(const ListFilter& filter) const {
  if (!filter.time_series_type) {
    return TimeSeriesError::invalid_parameter("build_forecast_reader requires a forecast time_series_type in the filter");
  }
  const TimeSeriesType type = *filter.time_series_type;
  if (!is_forecast(type)) {
    return TimeSeriesError::invalid_parameter(
        std::string("build_forecast_reader handles forecast types "
                    "(Deterministic/DeterministicSingleTimeSeries/Probabilistic/Scenarios); got ") +
        type.name());
  }
  // Requiring a resolution in the filter is what keeps one resolution per reader. The timeline
  // check below refuses any remaining mismatch.
  if (!filter.resolution) {
    return TimeSeriesError::invalid_parameter("build_forecast_reader requires a resolution filter (one resolution per reader)");
  }
  VELLUMAR_ASSIGN_OR_RETURN(std::vector<TimeSeriesMetadata> rows,
                            metadata_.list(metadata::MetadataFilter::from(filter), nullptr));
  std::vector<std::vector<size_t>> shapes;
  shapes.reserve(rows.size());
  for (const TimeSeriesMetadata& row : rows) {
    const ContentHash hash{row.data_hash};
    // An array still in the write buffer reports its shape from memory. Only the other arrays make
    // the backend look up their shape.
    if (const TypedArray* pending = write_buffer_.get(hash)) {
      shapes.push_back(pending->shape);
      continue;
    }
    VELLUMAR_ASSIGN_OR_RETURN(std::vector<size_t> shape, backend_->array_shape(hash));
    shapes.push_back(std::move(shape));
  }
  if (rows.empty()) return TimeSeriesError::invalid_parameter("build_forecast_reader: no forecasts match the filter");

  // Sorting positions instead of rows keeps rows[i] and shapes[i] aligned. The stable sort keeps
  // listing order among rows that compare equal.
  std::vector<size_t> order(rows.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(),
                   [&](size_t a, size_t b) { return reader::owner_order_less(rows[a], rows[b]); });
  std::vector<const TimeSeriesMetadata*> listed;
  // one_spelling sees the rows in listing order, not owner order, so its message names the first
  // row of each spelling as listed.
  for (const TimeSeriesMetadata& row : rows) listed.push_back(&row);

  ForecastReader out;
  out.time_series_type = type;
  VELLUMAR_ASSIGN_OR_RETURN(out.time_reference, reader::one_spelling(listed, "ForecastReader"));
  // The reader's timeline is taken from the first row in owner order. Every row, including that
  // one, must then match it exactly.
  VELLUMAR_ASSIGN_OR_RETURN(const ForecastTimeline timeline, forecast_timeline(rows[order.front()]));
  out.resolution = timeline.resolution;
  out.interval = timeline.interval;
  out.count = timeline.count;
  out.initial_timestamp = timeline.initial_timestamp;

  std::unordered_multimap<ContentHash, size_t> slots_of;  // the slots made so far, by array
  for (size_t i : order) {
    const TimeSeriesMetadata& row = rows[i];
    // A Deterministic reader also accepts DeterministicSingleTimeSeries rows, whose windows are
    // read strided out of one series. Every other type must equal the reader's type.
    const bool holds = row.time_series_type == type || (type == TimeSeriesType::Deterministic &&
                                                        row.time_series_type == TimeSeriesType::DeterministicSingleTimeSeries);
    if (!holds) {
      return TimeSeriesError::integrity(std::string("ForecastReader for ") + type.name() + " cannot hold " +
                                        row.time_series_type.name() + " '" + row.name + "'");
    }
    VELLUMAR_ASSIGN_OR_RETURN(const ForecastTimeline own, forecast_timeline(row));
    if (own != timeline) {
      return TimeSeriesError::invalid_parameter("ForecastReader requires a uniform window timeline; forecast '" +
                                                row.name + "' (owner " + std::to_string(row.owner_id) +
                                                ") has timeline " + describe(own) + " but the reader timeline is " +
                                                describe(timeline));
    }
    // The reader's count is passed here, and it equals the row's own count after the timeline
    // check above.
    VELLUMAR_ASSIGN_OR_RETURN(auto layout, plan_layout(row, shapes[i], timeline.count));
    auto& [read, window_shape] = layout;
    const ContentHash hash{row.data_hash};
    // Entries that read the same window of the same array share its slot.
    size_t slot = out.slots.size();
    // The multimap can hold several slots for one hash, because one array may be read in more than
    // one way or as more than one element type.
    for (auto [at, end] = slots_of.equal_range(hash); at != end; ++at) {
      const WindowSlot& s = out.slots[at->second];
      // Entries share a slot only when both the way of reading and the element type agree. The
      // same array under another element type gets its own slot.
      if (s.read == read && s.element_type == row.element_type) {
        slot = at->second;
        break;
      }
    }
    if (slot == out.slots.size()) {
      slots_of.emplace(hash, slot);
      WindowSlot s;
      s.read = read;
      s.element_type = row.element_type;
      s.data_hash = hash;
      const uint64_t width = s.dtype().size();
      // No room is reserved for a window here: its shape comes from the array file, and a damaged
      // one may state any size. Each read sizes the window from the values it got.
      s.count = timeline.count;
      if (const auto* block = std::get_if<WindowRead::Block>(&read.kind)) {
        std::vector<size_t> others = shapes[i];
        others.erase(others.begin() + static_cast<std::ptrdiff_t>(block->count_axis));
        std::optional<uint64_t> p = product(others);
        uint64_t w = std::numeric_limits<uint64_t>::max();
        // For example, a window of 24 eight-byte values is 192 bytes, so n = 1048576 / 192 = 5461
        // windows. If the product overflows, or a window is larger than kBlockBytes, n is 0 and is
        // then raised to 1. The max with 1 keeps a zero-byte window from causing a division by
        // zero.
        if (p && *p <= std::numeric_limits<uint64_t>::max() / width) w = std::max<uint64_t>(1, *p * width);
        uint64_t n = w <= kBlockBytes ? kBlockBytes / w : 0;
        // The block is capped at the length of the stored count axis, which plan_layout has
        // already checked equals the timeline count.
        s.block_windows = std::min<uint64_t>(std::max<uint64_t>(n, 1), shapes[i][block->count_axis]);
      } else {
        // A strided slot reads one window per backend call.
        s.block_windows = 1;
      }
      s.window_shape = std::move(window_shape);
      out.slots.push_back(std::move(s));
    }
    // A row without a catalogue id fails the whole build, even when a slot has already been made
    // for it.
    if (!row.id) return TimeSeriesError::integrity("a reader entry carries no catalog id");
    out.entries.push_back(reader::ForecastEntry{*row.id, slot});
  }
  return out;
}

namespace {

// Copies `count` runs of `run` bytes, `stride` bytes apart from `from`, to consecutive places at
// `to`. Runs of one element are common (a window of scalars along the last axis), so their
// widths get copies of a fixed size, which compile to plain loads and stores.
template <size_t kRun>
void gather_fixed(const uint8_t* from, uint64_t stride, uint64_t count, uint8_t* to) {
  for (uint64_t o = 0; o < count; ++o) std::memcpy(to + o * kRun, from + o * stride, kRun);
}

void gather(const uint8_t* from, uint64_t stride, uint64_t run, uint64_t count, uint8_t* to) {
  switch (run) {
    case 1: return gather_fixed<1>(from, stride, count, to);
    case 2: return gather_fixed<2>(from, stride, count, to);
    case 4: return gather_fixed<4>(from, stride, count, to);
    case 8: return gather_fixed<8>(from, stride, count, to);
    case 16: return gather_fixed<16>(from, stride, count, to);
    default:
      // Any other run width takes the same loop with a size known only at run time.
      for (uint64_t o = 0; o < count; ++o) std::memcpy(to + o * run, from + o * stride, run);
  }
}

// Moves the `n` windows in `staging` (the stored layout: the axes before the count axis, then
// the windows, then the axes after it) into `block`, window after window.
Status lay_out_by_window(WindowSlot& s, const std::vector<uint8_t>& staging, size_t axis, uint64_t n) {
  // outer multiplies the window axes before the count axis. inner is the element width times the
  // window axes from that axis on, which in the stored layout come after the count axis.
  uint64_t outer = 1;
  for (size_t i = 0; i < axis && i < s.window_shape.size(); ++i) outer *= s.window_shape[i];
  uint64_t inner = s.dtype().size();
  for (size_t i = axis; i < s.window_shape.size(); ++i) inner *= s.window_shape[i];
  // For example, Probabilistic windows of [3, 24] with 8-byte values and axis 2 give outer 72 and
  // inner 8, so n windows must fill exactly 72·n·8 bytes.
  if (outer * n * inner != staging.size()) {
    return TimeSeriesError::integrity("forecast block of " + std::to_string(staging.size()) +
                                      " bytes does not hold " + std::to_string(n) + " windows of shape " +
                                      shape_text(s.window_shape));
  }
  s.block.resize(staging.size());
  for (uint64_t k = 0; k < n; ++k) {
    // In staging, each outer index holds the inner runs of all n windows one after another. Window
    // k's runs therefore start at k·inner and repeat every n·inner bytes, and they land
    // contiguously at k·outer·inner in the block.
    gather(staging.data() + k * inner, n * inner, inner, outer, s.block.data() + k * outer * inner);
  }
  return {};
}

Status read_slot(const Engine& store, WindowSlot& s, std::vector<uint8_t>& staging, uint64_t w) {
  const Dtype dtype = s.dtype();
  if (const auto* strided = std::get_if<WindowRead::Strided>(&s.read.kind)) {
    // Window w covers stored steps [w·stride, w·stride + H). With stride 0, the single-window
    // case, this is [0, H).
    const uint64_t start = w * strided->stride;
    const uint64_t end = start + strided->horizon;
    // The write buffer is checked first so that an array not yet flushed is sliced from memory.
    // Its dtype must still match the slot's dtype.
    if (const TypedArray* pending = store.write_buffer().get(s.data_hash)) {
      VELLUMAR_RETURN_IF_ERROR(storage::check_dtype(s.data_hash, pending->dtype, dtype));
      VELLUMAR_ASSIGN_OR_RETURN(TypedArray rows, storage::slice_axis(*pending, start, end));
      s.values.assign(rows.data.begin(), rows.data.end());
      return {};
    }
    VELLUMAR_ASSIGN_OR_RETURN(TypedArray rows, store.backend().get_slice(s.data_hash, dtype, start, end));
    s.values.assign(rows.data.begin(), rows.data.end());
    return {};
  }
  const size_t axis = std::get<WindowRead::Block>(s.read.kind).count_axis;
  const uint64_t b = std::max<uint64_t>(1, s.block_windows);
  // These are the bounds of the block holding w. For example, with b = 100 and w = 250, first is
  // 200 and end is min(count, 300).
  const uint64_t first = w - w % b;
  const uint64_t end = std::min(s.count, first + b);
  // A cached block is reused only after confirming the store still holds the array. If it no
  // longer does, the cache is dropped and NotFound is returned.
  if (s.cached == std::make_pair(first, end)) {
    VELLUMAR_ASSIGN_OR_RETURN(const bool held, store.holds_array(s.data_hash));
    if (!held) {
      s.cached.reset();
      return TimeSeriesError::not_found();
    }
  } else {
    // The cached range is cleared before reading so that a failure below leaves no range recorded
    // for a block that was only partly replaced.
    s.cached.reset();
    if (const TypedArray* pending = store.write_buffer().get(s.data_hash)) {
      VELLUMAR_RETURN_IF_ERROR(storage::check_dtype(s.data_hash, pending->dtype, dtype));
      staging.clear();
      VELLUMAR_RETURN_IF_ERROR(storage::write_window_block(*pending, axis, first, end - first, staging));
    } else {
      VELLUMAR_RETURN_IF_ERROR(
          store.backend().read_window_block_into(s.data_hash, dtype, axis, first, end - first, staging));
    }
    VELLUMAR_RETURN_IF_ERROR(lay_out_by_window(s, staging, axis, end - first));
    s.cached = std::make_pair(first, end);
  }
  // This gives the bytes in one window from the laid-out block. For example, 192000 bytes holding
  // 1000 windows gives 192 per window.
  const uint64_t window_bytes = s.block.size() / (end - first);
  s.values.resize(window_bytes);
  // Window w is found by its offset from first inside the block. A zero-byte window copies
  // nothing.
  if (window_bytes != 0) std::memcpy(s.values.data(), s.block.data() + (w - first) * window_bytes, window_bytes);
  return {};
}

Status read_window(const Engine& store, ForecastReader& r, uint64_t w) {
  for (WindowSlot& s : r.slots) {
    // filled is cleared before each read and set only after that read succeeds, so a failing slot
    // is left unfilled.
    s.filled = false;
    VELLUMAR_RETURN_IF_ERROR(read_slot(store, s, r.staging, w));
    s.filled = true;
  }
  return {};
}

}  // namespace

Status Engine::forecast_read(ForecastReader& reader, Instant when) const {
  // An instant off the window grid leaves every slot as it was, keeping the previous read.
  VELLUMAR_ASSIGN_OR_RETURN(
      const uint64_t w, reader::index_on_grid(reader.initial_timestamp, reader.interval, reader.count, when,
                                              "forecast window"));
  Status s = read_window(*this, reader, w);
  if (!s.ok()) {
    // On failure every slot is marked unfilled, including slots already read for this window, so
    // no mix of old and new windows looks complete.
    for (WindowSlot& slot : reader.slots) slot.filled = false;
  }
  return s;
}

}  // namespace vellumar::store
