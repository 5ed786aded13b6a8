// Reading a built static reader at one instant: locate the instant on the timeline, then one
// row read per group. With nothing pending in the write buffer a group reads through its row
// plan, resolved once, straight into its value buffer; otherwise pending arrays are served from
// the buffer and merged with one backend read for the rest.
#include <algorithm>
#include <cstring>
#include <optional>
#include <string>
#include <utility>

#include "store/engine.h"

namespace vellumar::store {

namespace {

using reader::StaticGroup;
using reader::StaticReader;
using reader::BreakpointTimeline;
using reader::ExplicitTimeline;
using reader::RegularTimeline;
using reader::Timeline;

}  // namespace

Status Engine::read_rows_into(std::span<const ContentHash> hashes, Dtype dtype, const reader::RowSelection& rows,
                              std::vector<uint8_t>& out) const {
  auto backend_read = [&](std::span<const ContentHash> hs, std::span<const uint64_t> rs, std::vector<uint8_t>& into) {
    return rows.is_per_column() ? backend_->read_indices_into(hs, dtype, rs, into)
                                : backend_->read_index_into(hs, dtype, rows.rows()[0], into);
  };
  const bool any_pending =
      std::any_of(hashes.begin(), hashes.end(), [&](const ContentHash& h) { return write_buffer_.get(h) != nullptr; });
  if (!any_pending) return backend_read(hashes, rows.rows(), out);

  std::vector<const TypedArray*> pending(hashes.size(), nullptr);
  std::vector<ContentHash> rest_hashes;
  std::vector<uint64_t> rest_rows;
  uint64_t width = 0;
  for (size_t i = 0; i < hashes.size(); ++i) {
    const TypedArray* a = write_buffer_.get(hashes[i]);
    if (a == nullptr) {
      rest_hashes.push_back(hashes[i]);
      if (rows.is_per_column()) rest_rows.push_back(rows.row_of(i));
      continue;
    }
    VELLUMAR_RETURN_IF_ERROR(storage::check_dtype(hashes[i], a->dtype, dtype));
    if (width == 0) {
      uint64_t per = 1;
      for (size_t k = 1; k < a->shape.size(); ++k) per *= a->shape[k];
      width = std::max<uint64_t>(per, 1) * dtype.size();
    }
    pending[i] = a;
  }
  std::vector<uint8_t> rest;
  if (!rest_hashes.empty()) {
    VELLUMAR_RETURN_IF_ERROR(backend_read(rest_hashes, rest_rows, rest));
    if (rest.size() != width * rest_hashes.size()) {
      return TimeSeriesError::integrity("read_rows: the backend returned " + std::to_string(rest.size()) +
                                        " bytes for " + std::to_string(rest_hashes.size()) + " columns of " +
                                        std::to_string(width) + " bytes");
    }
  }
  out.clear();
  size_t next = 0;
  for (size_t i = 0; i < hashes.size(); ++i) {
    if (pending[i] == nullptr) {
      out.insert(out.end(), rest.begin() + next * width, rest.begin() + (next + 1) * width);
      ++next;
      continue;
    }
    const TypedArray& a = *pending[i];
    const uint64_t r = rows.row_of(i);
    const uint64_t first = a.shape.empty() ? 0 : a.shape[0];
    if (r >= first) {
      return TimeSeriesError::invalid_parameter("index " + std::to_string(r) + " out of bounds for length " +
                                                std::to_string(first));
    }
    if (a.data.size() < (r + 1) * width) {
      return TimeSeriesError::integrity("read_rows: pending array " + hash_hex(hashes[i]) + " holds " +
                                        std::to_string(a.data.size()) + " bytes, too few for row " + std::to_string(r));
    }
    out.insert(out.end(), a.data.begin() + r * width, a.data.begin() + (r + 1) * width);
  }
  return {};
}

namespace {

// Fills one group. Through its row plan when nothing is pending, else through read_rows_into.
Status read_group(const Engine& store, StaticGroup& g, const reader::RowSelection& rows) {
  if (!store.write_buffer().empty()) {
    return store.read_rows_into(g.data_hashes, g.dtype(), rows, g.values);
  }
  const uint64_t bytes = g.ids.size() * g.row_bytes();
  if (g.values.size() != bytes) g.values.resize(bytes);
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (!g.plan) {
      VELLUMAR_ASSIGN_OR_RETURN(g.plan, store.backend().prepare_rows(g.data_hashes, g.dtype(), g.row_bytes()));
    }
    VELLUMAR_ASSIGN_OR_RETURN(const bool current, store.backend().read_planned_rows(*g.plan, rows.rows(), g.values));
    if (current) return {};
    g.plan.reset();  // the array file changed since it was made
  }
  return TimeSeriesError::integrity("a freshly made row plan was refused by the backend that made it");
}

// Where `when` sits on the reader's timeline. An instant before the first breakpoint of a vector
// is refused naming an association that uses that vector, when a column does.
Result<reader::TimelinePosition> locate(const StaticReader& r, Instant when) {
  Result<reader::TimelinePosition> at = r.timeline.locate(when);
  if (at.ok()) return at;
  const auto* b = std::get_if<BreakpointTimeline>(&r.timeline.kind);
  const std::optional<size_t> k = b != nullptr ? b->first_undefined(when) : std::nullopt;
  if (!k) return at;
  const std::vector<Instant>& v = b->vectors[*k];
  const std::string first = v.empty() ? "<none>" : v.front().display();
  for (const StaticGroup& g : r.groups) {
    for (size_t c = 0; c < g.vector_of.size(); ++c) {
      if (g.vector_of[c] != *k) continue;
      return TimeSeriesError::invalid_parameter(
          "timestamp " + when.display() + " is before the first breakpoint (" + first +
          ") of PersistentTimeSeries association " + g.ids[c].to_string() +
          ", where a step function is undefined. Start the sweep at or after that instant, or narrow the "
          "reader so it excludes that series.");
    }
  }
  return at;
}

// Reads every group at a located instant.
Status read_at(const Engine& store, StaticReader& r, reader::TimelinePosition at) {
  if (std::holds_alternative<BreakpointTimeline>(r.timeline.kind)) {
    r.cursors = std::move(at.cursors);
    for (StaticGroup& g : r.groups) {
      g.rows.clear();
      for (size_t vector : g.vector_of) {
        if (vector >= r.cursors.size()) {
          return TimeSeriesError::integrity("reader column references breakpoint vector " + std::to_string(vector) +
                                            ", but the timeline interned only " + std::to_string(r.cursors.size()));
        }
        g.rows.push_back(r.cursors[vector]);
      }
      VELLUMAR_RETURN_IF_ERROR(read_group(store, g, reader::RowSelection::per_column(g.rows)));
      g.filled = true;
    }
    return {};
  }
  const uint64_t t = at.index;
  for (StaticGroup& g : r.groups) {
    if (g.offsets.empty()) {
      VELLUMAR_RETURN_IF_ERROR(read_group(store, g, reader::RowSelection::all(t)));
    } else {
      g.rows.clear();
      for (uint64_t offset : g.offsets) g.rows.push_back(t + offset);
      VELLUMAR_RETURN_IF_ERROR(read_group(store, g, reader::RowSelection::per_column(g.rows)));
    }
    g.filled = true;
  }
  return {};
}

}  // namespace

Status Engine::static_read(StaticReader& reader, Instant when) const {
  // An instant without a place leaves every buffer as it was, keeping the previous read.
  VELLUMAR_ASSIGN_OR_RETURN(reader::TimelinePosition at, locate(reader, when));
  for (StaticGroup& g : reader.groups) g.filled = false;
  Status s = read_at(*this, reader, std::move(at));
  if (!s.ok()) {
    for (StaticGroup& g : reader.groups) g.filled = false;
  }
  return s;
}

}  // namespace vellumar::store
