// Row plans of the HDF5 backend. Preparing one resolves every array to its dataset handle and
// column once, groups the columns of each packed dataset into one hyperslab read and creates
// the dataspaces those reads use; a read then only moves the row selection and calls H5Dread,
// straight into the caller's buffer when the columns lie side by side in it.
#include <algorithm>
#include <atomic>
#include <cstring>
#include <limits>
#include <unordered_map>

#include "storage/hdf5/hdf5_backend.h"
#include "storage/hdf5/inner.h"

namespace vellumar::storage::hdf5 {

namespace {

// The columns of one packed dataset that a plan reads, with their places in the output.
struct PackedSegment {
  std::string name;
  hid_t ds = H5I_INVALID_HID;  // owned by the backend's handle cache, pinned there
  uint64_t length = 0;
  uint64_t lo = 0;  // lowest column
  uint64_t span = 0;  // highest column - lo + 1
  std::vector<std::pair<uint64_t, size_t>> columns;  // (column, output position) in output order
  // Columns lo .. lo + n - 1 at consecutive output positions: read straight into the output.
  bool direct = false;
  H5Id file_space;
  H5Id span_space;    // memory: span × element values
  H5Id column_space;  // memory: one column's element values
  std::vector<hsize_t> start;
  std::vector<hsize_t> count;
};

// An array with a dataset of its own: its values when it is small (SmallArrays), else its
// dataset.
struct StandaloneColumn {
  std::string name;
  std::shared_ptr<const SmallArray> values;
  hid_t ds = H5I_INVALID_HID;  // as for PackedSegment
  uint64_t length = 0;
  size_t position = 0;
  H5Id file_space;
  H5Id mem_space;
  std::vector<hsize_t> start;
  std::vector<hsize_t> count;
};

}  // namespace

class Hdf5RowPlan final : public RowPlan {
 public:
  uint64_t version = 0;
  Dtype dtype;
  uint64_t row_bytes = 0;
  size_t columns = 0;
  std::vector<PackedSegment> segments;
  std::vector<StandaloneColumn> standalone;
  std::vector<uint64_t> scratch;  // 8-byte backing keeps wide values aligned

  ~Hdf5RowPlan() override {
    H5Lock lock;
    segments.clear();
    standalone.clear();
  }
};

uint64_t Hdf5Backend::next_layout_version() {
  static std::atomic<uint64_t> counter{1};
  return counter.fetch_add(1, std::memory_order_relaxed);
}

namespace {

Result<H5Id> simple_space(uint64_t n) {
  hsize_t d = n;
  H5Id s(H5Screate_simple(1, &d, nullptr));
  if (!s.valid()) return map_h5("cannot create the memory dataspace");
  return s;
}

Result<H5Id> file_space_of(hid_t ds) {
  H5Id s(H5Dget_space(ds));
  if (!s.valid()) return map_h5("cannot get the dataspace");
  return s;
}

TimeSeriesError row_size_mismatch(const ContentHash& hash, uint64_t got, uint64_t expected) {
  return TimeSeriesError::integrity("array " + hash_hex(hash) + " has rows of " + std::to_string(got) +
                                    " bytes, but the read expects " + std::to_string(expected));
}

TimeSeriesError past_length(uint64_t r, const std::string& name, uint64_t length) {
  return TimeSeriesError::invalid_parameter("index " + std::to_string(r) + " out of bounds for dataset " + name +
                                            " length " + std::to_string(length));
}

}  // namespace

Result<std::unique_ptr<RowPlan>> Hdf5Backend::prepare_rows(std::span<const ContentHash> hashes, Dtype expected,
                                                           uint64_t row_bytes) const {
  std::lock_guard<std::mutex> held(mu_);
  H5Lock lock;
  VELLUMAR_RETURN_IF_ERROR(open_locked());
  begin_call_locked();
  auto plan = std::make_unique<Hdf5RowPlan>();
  plan->version = layout_version_;
  plan->dtype = expected;
  plan->row_bytes = row_bytes;
  plan->columns = hashes.size();
  const uint64_t width = expected.size();
  std::unordered_map<std::string, size_t> segment_of;
  uint64_t widest = 0;
  for (size_t i = 0; i < hashes.size(); ++i) {
    auto it = inner_->index.find(hashes[i]);
    if (it == inner_->index.end()) return TimeSeriesError::not_found();
    if (const auto* pk = std::get_if<PackedLocation>(&it->second)) {
      VELLUMAR_ASSIGN_OR_RETURN(const DatasetState* state, inner_->dataset_state(pk->name));
      VELLUMAR_RETURN_IF_ERROR(check_dtype(hashes[i], state->dtype, expected));
      std::optional<uint64_t> b = element_bytes(state->element_shape, state->dtype);
      if (!b || *b != row_bytes) return row_size_mismatch(hashes[i], b.value_or(0), row_bytes);
      auto [at, fresh] = segment_of.try_emplace(pk->name, plan->segments.size());
      if (fresh) {
        PackedSegment seg;
        seg.name = pk->name;
        VELLUMAR_ASSIGN_OR_RETURN(seg.ds, inner_->dataset_to_read(pk->name));
        seg.length = state->length;
        seg.start.assign(2 + state->element_shape.size(), 0);
        seg.count.assign(2 + state->element_shape.size(), 1);
        for (size_t k = 0; k < state->element_shape.size(); ++k) seg.count[2 + k] = state->element_shape[k];
        plan->segments.push_back(std::move(seg));
      }
      plan->segments[at->second].columns.emplace_back(pk->column, i);
      continue;
    }
    const std::string& name = std::get<StandaloneLocation>(it->second).name;
    VELLUMAR_ASSIGN_OR_RETURN(const StandaloneState* state, inner_->standalone_state(name, hashes[i], expected));
    const std::vector<uint64_t>& dims = state->dims;
    // As for packed columns (element_bytes): an element with a zero dimension counts as one value.
    const std::vector<size_t> element(dims.size() > 1 ? dims.begin() + 1 : dims.end(), dims.end());
    const std::optional<uint64_t> eb = element_bytes(element, expected);
    const uint64_t b = dims.empty() || !eb ? 0 : *eb;
    const uint64_t elems = b / width;
    if (b != row_bytes || dims.empty()) return row_size_mismatch(hashes[i], b, row_bytes);
    StandaloneColumn col;
    col.name = name;
    col.length = dims[0];
    col.position = i;
    VELLUMAR_ASSIGN_OR_RETURN(col.values, inner_->small_array(name, *state));
    // Rows are cut from the values only where they hold `length` whole rows (an element with a
    // zero dimension holds none, and is read as the library reads it).
    uint64_t whole = 0;
    if (col.values && (__builtin_mul_overflow(col.length, b, &whole) || whole != col.values->bytes.size())) {
      col.values.reset();
    }
    if (!col.values) {
      VELLUMAR_ASSIGN_OR_RETURN(col.ds, inner_->dataset_to_read(name));
      col.start.assign(dims.size(), 0);
      col.count.assign(dims.begin(), dims.end());
      col.count[0] = 1;
      VELLUMAR_ASSIGN_OR_RETURN(col.file_space, file_space_of(col.ds));
      VELLUMAR_ASSIGN_OR_RETURN(col.mem_space, simple_space(elems));
    }
    plan->standalone.push_back(std::move(col));
  }
  for (PackedSegment& seg : plan->segments) {
    uint64_t lo = std::numeric_limits<uint64_t>::max(), hi = 0;
    for (const auto& [c, pos] : seg.columns) {
      lo = std::min(lo, c);
      hi = std::max(hi, c);
    }
    seg.lo = lo;
    seg.span = hi - lo + 1;
    seg.direct = seg.span == seg.columns.size();
    for (size_t k = 0; seg.direct && k < seg.columns.size(); ++k) {
      seg.direct = seg.columns[k].first == lo + k && seg.columns[k].second == seg.columns[0].second + k;
    }
    const uint64_t elems = row_bytes / width;
    VELLUMAR_ASSIGN_OR_RETURN(seg.file_space, file_space_of(seg.ds));
    VELLUMAR_ASSIGN_OR_RETURN(seg.span_space, simple_space(seg.span * elems));
    VELLUMAR_ASSIGN_OR_RETURN(seg.column_space, simple_space(elems));
    if (!seg.direct) widest = std::max(widest, seg.span * row_bytes);
  }
  plan->scratch.resize((widest + 7) / 8);
  // The plan reads through these handles at later calls, until the layout changes.
  for (const PackedSegment& seg : plan->segments) inner_->handles.pin(seg.name, plan->version);
  for (const StandaloneColumn& col : plan->standalone) {
    if (!col.values) inner_->handles.pin(col.name, plan->version);
  }
  return std::unique_ptr<RowPlan>(std::move(plan));
}

namespace {

// Reads the block `start`/`count` of `ds` into `buf` through `mem`.
Status read_block(hid_t ds, hid_t file_space, hid_t mem, Dtype dtype, const std::vector<hsize_t>& start,
                  const std::vector<hsize_t>& count, void* buf) {
  if (H5Sselect_hyperslab(file_space, H5S_SELECT_SET, start.data(), nullptr, count.data(), nullptr) < 0)
    return map_h5("cannot select the row");
  if (H5Dread(ds, h5_type_of(dtype), mem, file_space, H5P_DEFAULT, buf) < 0) return map_h5("cannot read the row");
  return {};
}

}  // namespace

Result<bool> Hdf5Backend::read_planned_rows(RowPlan& plan_base, std::span<const uint64_t> rows,
                                            std::span<uint8_t> out) const {
  auto* plan = dynamic_cast<Hdf5RowPlan*>(&plan_base);
  std::lock_guard<std::mutex> held(mu_);
  if (plan == nullptr || plan->version != layout_version_) return false;
  const size_t n = plan->columns;
  if (out.size() != n * plan->row_bytes || (rows.size() != 1 && rows.size() != n)) {
    return TimeSeriesError::integrity("read_planned_rows got " + std::to_string(rows.size()) + " rows and " +
                                      std::to_string(out.size()) + " bytes for " + std::to_string(n) +
                                      " columns of " + std::to_string(plan->row_bytes) + " bytes");
  }
  if (n == 0 || plan->row_bytes == 0) return true;
  inner_->handles.pins_used();
  H5Lock lock;
  const uint64_t b = plan->row_bytes;
  auto row_of = [&](size_t position) { return rows.size() == 1 ? rows[0] : rows[position]; };
  for (PackedSegment& seg : plan->segments) {
    const uint64_t r = row_of(seg.columns.front().second);
    bool one_row = true;
    for (size_t k = 1; rows.size() != 1 && one_row && k < seg.columns.size(); ++k) {
      one_row = row_of(seg.columns[k].second) == r;
    }
    if (one_row) {
      if (r >= seg.length) return past_length(r, seg.name, seg.length);
      seg.start[0] = r;
      seg.start[1] = seg.lo;
      seg.count[1] = seg.span;
      if (seg.direct) {
        VELLUMAR_RETURN_IF_ERROR(read_block(seg.ds, seg.file_space.get(), seg.span_space.get(), plan->dtype, seg.start,
                                            seg.count, out.data() + seg.columns.front().second * b));
        continue;
      }
      VELLUMAR_RETURN_IF_ERROR(read_block(seg.ds, seg.file_space.get(), seg.span_space.get(), plan->dtype, seg.start,
                                          seg.count, plan->scratch.data()));
      const auto* from = reinterpret_cast<const uint8_t*>(plan->scratch.data());
      for (const auto& [c, pos] : seg.columns) std::memcpy(out.data() + pos * b, from + (c - seg.lo) * b, b);
      continue;
    }
    // Columns at rows of their own: one read per column.
    seg.count[1] = 1;
    for (const auto& [c, pos] : seg.columns) {
      const uint64_t rc = row_of(pos);
      if (rc >= seg.length) return past_length(rc, seg.name, seg.length);
      seg.start[0] = rc;
      seg.start[1] = c;
      VELLUMAR_RETURN_IF_ERROR(read_block(seg.ds, seg.file_space.get(), seg.column_space.get(), plan->dtype, seg.start,
                                          seg.count, out.data() + pos * b));
    }
  }
  for (StandaloneColumn& col : plan->standalone) {
    const uint64_t r = row_of(col.position);
    if (r >= col.length) {
      // The text of the slice check the other row reads make.
      const std::string end = r == std::numeric_limits<uint64_t>::max() ? "18446744073709551616" : std::to_string(r + 1);
      return TimeSeriesError::invalid_parameter("slice " + std::to_string(r) + ".." + end +
                                                " out of bounds for length " + std::to_string(col.length));
    }
    if (col.values) {
      std::memcpy(out.data() + col.position * b, col.values->bytes.data() + r * b, b);
      continue;
    }
    col.start[0] = r;
    VELLUMAR_RETURN_IF_ERROR(read_block(col.ds, col.file_space.get(), col.mem_space.get(), plan->dtype, col.start,
                                        col.count, out.data() + col.position * b));
  }
  return true;
}

}  // namespace vellumar::storage::hdf5
