// Building a static reader: the matched rows are checked to share one time axis (a grid, a
// window over differing grids, one timestamp vector, or breakpoint vectors), sorted, split into
// groups of one element type and shape, and given value buffers of their final size.
#include <algorithm>
#include <limits>

#include "reader/columns.h"
#include "store/engine.h"

namespace vellumar::store {

namespace {

using reader::StaticGroup;
using reader::StaticReader;
using reader::BreakpointTimeline;
using reader::ExplicitTimeline;
using reader::RegularTimeline;
using reader::Timeline;

// A matched row with its step offset into a window, or its breakpoint vector.
struct Entry {
  // Points into a rows vector owned by the caller; that vector must not grow or be reassigned
  // while entries exist, or every pointer here dangles.
  const TimeSeriesMetadata* row = nullptr;
  // Steps from this row's own initial_timestamp to the window start; left at zero outside Window
  // mode.
  uint64_t offset = 0;
  // Index into the BreakpointTimeline's vectors; meaningful only in Breakpoint mode, zero
  // otherwise.
  size_t vector = 0;
};

// Plain: every column reads the same row index. Window: each column adds its own offset to the
// shared index. Breakpoint: each column reads the cursor of its own breakpoint vector.
enum class Mode { Plain, Breakpoint, Window };

// Two series share a grid only if start, resolution and length are all equal, so equal starts with
// lengths 24 and 48 still differ.
struct Grid {
  Instant start;
  Period resolution;
  uint64_t length = 0;

  bool operator==(const Grid&) const = default;
};

// Renders a grid as "(start, resolution, length)" for error messages, with the start at second
// precision.
std::string describe_grid(const Grid& g) {
  return "(" + timestamps::to_rfc3339_seconds(g.start) + ", " + g.resolution.to_iso8601() + ", " +
         std::to_string(g.length) + ")";
}

// Any of the three optional grid fields being absent is an integrity error, not a filter mismatch;
// other series types are refused before those checks.
Result<Grid> grid_of(const TimeSeriesMetadata& row) {
  if (row.time_series_type != TimeSeriesType::SingleTimeSeries) {
    return TimeSeriesError::invalid_parameter(std::string("StaticReader handles SingleTimeSeries only; got ") +
                                              row.time_series_type.name());
  }
  if (!row.initial_timestamp) return TimeSeriesError::integrity("SingleTimeSeries missing initial_timestamp");
  if (!row.resolution) return TimeSeriesError::integrity("SingleTimeSeries missing resolution");
  if (!row.length) return TimeSeriesError::integrity("SingleTimeSeries missing length");
  return Grid{*row.initial_timestamp, *row.resolution, *row.length};
}

TimeSeriesError none_match(std::string_view type) {
  return TimeSeriesError::invalid_parameter("build_static_reader: no " + std::string(type) + " match the filter");
}

// The first row's grid is the reference, and every row, the first included, must equal it exactly;
// an empty list is reported as no match.
Result<Timeline> regular_timeline(const std::vector<TimeSeriesMetadata>& rows) {
  if (rows.empty()) return none_match("SingleTimeSeries");
  VELLUMAR_ASSIGN_OR_RETURN(const Grid reader_grid, grid_of(rows.front()));
  for (const TimeSeriesMetadata& row : rows) {
    VELLUMAR_ASSIGN_OR_RETURN(const Grid g, grid_of(row));
    if (g != reader_grid) {
      return TimeSeriesError::invalid_parameter(
          "StaticReader requires a uniform grid; " + reader::series_label(row) + " has grid " + describe_grid(g) +
          " but the reader grid is " + describe_grid(reader_grid) +
          ". Either build the reader over a window (a start, plus a length if you want one) to sweep a span they "
          "share, or filter to one grid with initial_timestamp + length.");
    }
  }
  return Timeline{RegularTimeline{reader_grid.start, reader_grid.length, reader_grid.resolution}};
}

// Precondition: window.start is set, since it is dereferenced unchecked. Appends one entry per row
// in row order; on an error, entries may already hold some of them.
Result<Timeline> window_timeline(const std::vector<TimeSeriesMetadata>& rows, const Period& resolution,
                                 const ReadWindow& window, std::vector<Entry>& entries) {
  if (rows.empty()) return none_match("SingleTimeSeries");
  const Instant start = *window.start;
  const std::string start_text = timestamps::to_rfc3339_seconds(start);
  for (const TimeSeriesMetadata& row : rows) {
    const std::string label = reader::series_label(row);
    // The start instant alone, as a zero-width range with the window's zoneless flag, is checked
    // against each row's time_reference.
    VELLUMAR_RETURN_IF_ERROR((TimeRange{start, start, window.zoneless}.check_against(row.time_reference, label)));
    if (!row.initial_timestamp) return TimeSeriesError::integrity(label + " is a SingleTimeSeries with no start");
    // Counts steps with the filter's resolution, not the row's own resolution field; a failure is
    // reported as the start being off this row's grid.
    auto offset = resolution.steps_between(*row.initial_timestamp, start);
    if (!offset.ok()) {
      return TimeSeriesError::invalid_parameter(
          "the reader window starts at " + start_text + ", which is not on the grid of " + label + " (" +
          timestamps::to_rfc3339_seconds(*row.initial_timestamp) + ", " + resolution.to_iso8601() + ", " +
          std::to_string(row.length.value_or(0)) +
          "). An anchor must fall at or after a series' start, on one of its own step boundaries.");
    }
    // The row's address stays valid because rows is not modified after this point.
    entries.push_back(Entry{&row, *offset, 0});
  }
  uint64_t length;
  // An explicit length is taken as given here; whether each row actually covers it is checked
  // later in validate.
  if (window.len) {
    if (*window.len == 0) {
      return TimeSeriesError::invalid_parameter("the reader window at " + start_text +
                                                " is empty: a length of 0 reads nothing");
    }
    length = *window.len;
  } else {
    // With no length, the window runs to the shortest remaining tail. For example, rows of length
    // 100 at offset 10 and length 50 at offset 0 give min(90, 50) = 50. A row whose offset reaches
    // its length contributes 0.
    length = std::numeric_limits<uint64_t>::max();
    for (const Entry& e : entries) {
      const uint64_t n = e.row->length.value_or(0);
      length = std::min(length, n > e.offset ? n - e.offset : 0);
    }
    if (length == 0) {
      return TimeSeriesError::invalid_parameter(
          "the reader window at " + start_text +
          " is empty: at least one matched series ends there, so there is no step every column can serve");
    }
  }
  for (const Entry& e : entries) {
    // Runs only once the final length is known; dereferencing initial_timestamp is sound because
    // the first loop returned on any row without one.
    if (!resolution.sub_grid_is_anchorable(*e.row->initial_timestamp, e.offset, length)) {
      return TimeSeriesError::invalid_parameter(
          "a reader window over a " + resolution.to_iso8601() + " grid cannot be re-anchored at " + start_text +
          ": series '" + e.row->name + "' (owner " + std::to_string(e.row->owner_id) + ") starts at " +
          timestamps::to_rfc3339_seconds(*e.row->initial_timestamp) +
          ", and stepping from the window's own anchor lands on different dates than stepping from that start. "
          "Read the series whole and slice the materialized timestamps.");
    }
  }
  // The grid uses the filter's resolution and the window start, not any row's own start.
  return Timeline{RegularTimeline{start, length, resolution}};
}

// Element type order: kind, then the dtype code of scalars, arity then dtype code of tuples.
bool element_less(const ElementType& a, const ElementType& b) {
  // Ties on kind fall through to tuple count, then to stored dtype code; types equal on all three
  // compare equal, leaving the later sort keys to decide.
  if (a.kind() != b.kind()) return a.kind() < b.kind();
  if (a.tuple_count() != b.tuple_count()) return a.tuple_count() < b.tuple_count();
  return a.stored_dtype().code() < b.stored_dtype().code();
}

std::string debug_length(const std::optional<uint64_t>& n) {
  // Formats an optional length as "Some(n)" or "None" for the length-mismatch message.
  return n ? "Some(" + std::to_string(*n) + ")" : "None";
}

// Window mode only requires each row to cover the window; the other modes require the row length
// to equal the expected length exactly.
Status validate(const Timeline& timeline, const Entry& e, Mode mode) {
  const TimeSeriesMetadata& row = *e.row;
  const TimeSeriesType holds = timeline.series_type();
  if (row.time_series_type != holds) {
    return TimeSeriesError::invalid_parameter(std::string("StaticReader for ") + holds.name() + " cannot hold " +
                                              row.time_series_type.name() + " '" + row.name + "'");
  }
  if (mode == Mode::Window) {
    const auto& g = std::get<RegularTimeline>(timeline.kind);
    const uint64_t n = row.length.value_or(0);
    // The first clause keeps offset + length from wrapping. For example, offset 10 with a window
    // of 50 needs a row length of at least 60, so a row of 55 fails.
    const bool covers = e.offset <= std::numeric_limits<uint64_t>::max() - g.length && n >= e.offset + g.length;
    if (!covers) {
      return TimeSeriesError::invalid_parameter(
          reader::series_label(row) + " spans (" +
          (row.initial_timestamp ? timestamps::to_rfc3339_seconds(*row.initial_timestamp) : "?") + ", " +
          (row.resolution ? row.resolution->to_iso8601() : "?") + ", " + std::to_string(n) +
          ") and does not cover the reader window (" + timestamps::to_rfc3339_seconds(g.start) + ", " +
          g.resolution.to_iso8601() + ", " + std::to_string(g.length) + "). Narrow the filter, or shorten the window.");
    }
    return {};
  }
  uint64_t expected;
  // A persistent column is measured against its own breakpoint vector, not against the merged
  // extent of all vectors.
  if (mode == Mode::Breakpoint) {
    const auto& b = std::get<BreakpointTimeline>(timeline.kind);
    if (e.vector >= b.vectors.size()) {
      return TimeSeriesError::integrity(reader::series_label(row) + " references breakpoint vector " +
                                        std::to_string(e.vector) + ", but the timeline interned only " +
                                        std::to_string(b.vectors.size()));
    }
    expected = b.vectors[e.vector].size();
  } else {
    // In Plain mode the expected length is the timeline's extent: the grid length, or the number
    // of explicit timestamps.
    expected = timeline.extent();
  }
  if (!row.length || *row.length != expected) {
    return TimeSeriesError::invalid_parameter(
        "StaticReader requires a uniform timeline; " + reader::series_label(row) + " has length " +
        debug_length(row.length) + " but " +
        (mode == Mode::Breakpoint ? "its breakpoint vector has " : "the reader timeline has ") +
        std::to_string(expected) +
        ". Either build the reader over a window (a start, plus a length if you want one) to sweep a span the "
        "series share, or filter to one grid with initial_timestamp + length.");
  }
  return {};
}

// Validates every entry, derives one time reference, sorts, splits into groups and reserves
// buffers, in that order; the grouping step depends on the sort.
Result<StaticReader> build_groups_inner(Timeline timeline, std::vector<Entry> entries, Mode mode) {
  if (entries.empty()) return none_match(timeline.series_type().name());
  // A timeline with no positions is rejected before any per-row check.
  if (timeline.extent() == 0) {
    return TimeSeriesError::invalid_parameter("build_static_reader: the matched series have no timestamps to read");
  }
  if (mode == Mode::Window && !std::holds_alternative<RegularTimeline>(timeline.kind)) {
    return TimeSeriesError::integrity("a reader window applies to a regular grid only");
  }
  // The first failing entry aborts the build; later entries are not checked.
  for (const Entry& e : entries) VELLUMAR_RETURN_IF_ERROR(validate(timeline, e, mode));

  std::vector<const TimeSeriesMetadata*> rows;
  rows.reserve(entries.size());
  for (const Entry& e : entries) rows.push_back(e.row);
  StaticReader reader;
  // A single time_reference is drawn from all rows, and its error, if any, aborts the build.
  VELLUMAR_ASSIGN_OR_RETURN(reader.time_reference, reader::one_spelling(rows, "StaticReader"));

  // Sorting by element type, then shape, makes each group contiguous; owner order settles ties,
  // and stable_sort keeps the list order where that also ties.
  std::stable_sort(entries.begin(), entries.end(), [](const Entry& x, const Entry& y) {
    const TimeSeriesMetadata& a = *x.row;
    const TimeSeriesMetadata& b = *y.row;
    if (a.element_type != b.element_type) return element_less(a.element_type, b.element_type);
    if (a.element_shape != b.element_shape) return a.element_shape < b.element_shape;
    return reader::owner_order_less(a, b);
  });

  for (const Entry& e : entries) {
    const TimeSeriesMetadata& row = *e.row;
    // A new group starts only when type or shape differs from the last group, which yields one
    // group per pair only because of the sort above.
    if (reader.groups.empty() || reader.groups.back().element_type != row.element_type ||
        reader.groups.back().element_shape != row.element_shape) {
      StaticGroup g;
      g.element_type = row.element_type;
      g.element_shape = row.element_shape;
      reader.groups.push_back(std::move(g));
    }
    // A missing id fails the whole build, even after groups have been started.
    if (!row.id) return TimeSeriesError::integrity("a reader column carries no catalog id");
    StaticGroup& g = reader.groups.back();
    // ids, data_hashes, vector_of and offsets are parallel per-column arrays within a group; the
    // same index c names the same column in each.
    g.ids.push_back(*row.id);
    g.data_hashes.push_back(ContentHash{row.data_hash});
    if (mode == Mode::Breakpoint) g.vector_of.push_back(e.vector);
    if (mode == Mode::Window) g.offsets.push_back(e.offset);
  }
  const bool breakpoints = std::holds_alternative<BreakpointTimeline>(timeline.kind);
  for (StaticGroup& g : reader.groups) {
    // All-zero offsets are dropped so that read_at treats the group like Plain and reads one
    // shared row index for every column.
    if (std::all_of(g.offsets.begin(), g.offsets.end(), [](uint64_t o) { return o == 0; })) g.offsets.clear();
    // Reserves the full size of one read: columns times the bytes per row.
    g.values.reserve(g.ids.size() * g.row_bytes());
    // The rows scratch vector is needed only when columns read different row indices, in
    // breakpoint mode or with real offsets.
    if (breakpoints || !g.offsets.empty()) g.rows.reserve(g.ids.size());
    // Nothing has been read yet, so no group's values are valid.
    g.filled = false;
  }
  // One cursor slot per interned breakpoint vector, matching what read_at stores.
  if (breakpoints) reader.cursors.reserve(std::get<BreakpointTimeline>(timeline.kind).vectors.size());
  reader.timeline = std::move(timeline);
  return reader;
}

}  // namespace

Result<reader::StaticReader> Engine::build_static_reader_over(ListFilter filter, const ReadWindow& window) const {
  // With no type in the filter, SingleTimeSeries is assumed, so the window checks below apply to
  // it.
  if (!filter.time_series_type) filter.time_series_type = TimeSeriesType::SingleTimeSeries;
  const TimeSeriesType type = *filter.time_series_type;
  if (window.count) {
    return TimeSeriesError::invalid_parameter(
        "build_static_reader_over: `count` counts forecast windows; a static reader's extent is `len`, a number of "
        "timesteps");
  }
  if (window.start && type != TimeSeriesType::SingleTimeSeries) {
    return TimeSeriesError::invalid_parameter(
        std::string("build_static_reader_over takes no window for ") + type.name() +
        ": its timeline is the timestamp vector the series carry, not a grid to re-anchor. Build the reader and "
        "start the sweep where you mean to.");
  }
  // A length without a start is refused; a start without a length is allowed and lets
  // window_timeline derive the length.
  if (!window.start && window.len) {
    return TimeSeriesError::invalid_parameter(
        "build_static_reader_over: a reader window needs a start. A length alone does not say where to begin, and "
        "on series that disagree about their grid there is no start to infer");
  }
  // Starts as a not_found error; every case that reaches break assigns it.
  Result<StaticReader> built = TimeSeriesError::not_found();
  // Declared at function scope because entries point into it, and those pointers must stay valid
  // through build_groups_inner.
  std::vector<TimeSeriesMetadata> rows;
  switch (type) {
    case TimeSeriesType::SingleTimeSeries: {
      if (!filter.resolution) {
        return TimeSeriesError::invalid_parameter(
            "build_static_reader requires a resolution filter for SingleTimeSeries (one resolution per reader)");
      }
      // Copied before filter is moved into the metadata query below.
      const Period resolution = *filter.resolution;
      VELLUMAR_ASSIGN_OR_RETURN(rows, metadata_.list(metadata::MetadataFilter::from(std::move(filter)), nullptr));
      std::vector<Entry> entries;
      // A start selects Window mode with per-row offsets; otherwise every row must share one grid
      // exactly.
      if (window.start) {
        VELLUMAR_ASSIGN_OR_RETURN(Timeline t, window_timeline(rows, resolution, window, entries));
        built = build_groups_inner(std::move(t), std::move(entries), Mode::Window);
      } else {
        VELLUMAR_ASSIGN_OR_RETURN(Timeline t, regular_timeline(rows));
        // Plain entries carry offset 0 and vector 0, both unused.
        for (const TimeSeriesMetadata& row : rows) entries.push_back(Entry{&row, 0, 0});
        built = build_groups_inner(std::move(t), std::move(entries), Mode::Plain);
      }
      break;
    }
    case TimeSeriesType::NonSequentialTimeSeries: {
      // A resolution filter is refused here because irregular series carry none, so it would match
      // nothing.
      if (filter.resolution) {
        return TimeSeriesError::invalid_parameter(
            "build_static_reader takes no resolution filter for NonSequentialTimeSeries: an irregular series has "
            "none, so the filter would match nothing. Its timeline is the timestamp vector its cohort shares.");
      }
      VELLUMAR_ASSIGN_OR_RETURN(metadata::TimelineCohorts cohorts,
                                metadata_.list_timeline_cohorts(metadata::MetadataFilter::from(std::move(filter))));
      // Zero cohorts is no match; more than one means the rows lie on different timestamp vectors,
      // which one reader cannot hold.
      if (cohorts.timestamps_hashes.empty()) return none_match("NonSequentialTimeSeries");
      if (cohorts.timestamps_hashes.size() > 1) {
        return TimeSeriesError::invalid_parameter(
            "StaticReader requires a uniform timeline; the " + std::to_string(cohorts.rows.size()) +
            " matched NonSequentialTimeSeries lie on " + std::to_string(cohorts.timestamps_hashes.size()) +
            " different timestamp vectors. Narrow the filter (by name, owner, or features) to one of them.");
      }
      VELLUMAR_ASSIGN_OR_RETURN(std::vector<Instant> instants,
                                metadata_.timestamps_for_hash(cohorts.timestamps_hashes.front(), *backend_));
      // Moved to function scope so the entries built next point into storage that outlives the
      // build.
      rows = std::move(cohorts.rows);
      std::vector<Entry> entries;
      for (const TimeSeriesMetadata& row : rows) entries.push_back(Entry{&row, 0, 0});
      built = build_groups_inner(Timeline{ExplicitTimeline{std::move(instants)}}, std::move(entries), Mode::Plain);
      break;
    }
    case TimeSeriesType::PersistentTimeSeries: {
      if (filter.resolution) {
        return TimeSeriesError::invalid_parameter(
            "build_static_reader takes no resolution filter for PersistentTimeSeries: a step function has none, so "
            "the filter would match nothing. Its timeline is the union of its columns' breakpoints.");
      }
      VELLUMAR_ASSIGN_OR_RETURN(metadata::TimelineRows listed,
                                metadata_.list_timeline_rows(metadata::MetadataFilter::from(std::move(filter)), *backend_));
      if (listed.rows.empty()) return none_match("PersistentTimeSeries");
      std::vector<Entry> entries;
      // Each entry points into listed.rows, which stays alive until build_groups_inner returns.
      for (const auto& [row, vector] : listed.rows) entries.push_back(Entry{&row, 0, vector});
      // Merged before listed.axes is moved into the timeline below; reversing the order would
      // merge a moved-from vector.
      std::vector<Instant> all = reader::merge_breakpoints(listed.axes);
      VELLUMAR_ASSIGN_OR_RETURN(
          StaticReader r, build_groups_inner(Timeline{BreakpointTimeline{std::move(listed.axes), std::move(all)}},
                                             std::move(entries), Mode::Breakpoint));
      built = std::move(r);
      break;
    }
    // Every other series type is refused.
    default:
      return TimeSeriesError::invalid_parameter(
          std::string("build_static_reader handles the static types (SingleTimeSeries / NonSequentialTimeSeries / "
                      "PersistentTimeSeries); got ") +
          type.name());
  }
  // A failed build is returned as it is, without preparing plans.
  if (!built.ok()) return built;
  // Resolve the columns in the array file now, while nothing is pending; a read resolves them
  // itself when this cannot be done yet or the file's arrays change.
  if (write_buffer_.empty()) {
    // Plans are prepared only with an empty write buffer. A failed prepare leaves g.plan unset,
    // and read_group prepares it on the first read instead.
    for (StaticGroup& g : built->groups) {
      auto plan = backend_->prepare_rows(g.data_hashes, g.dtype(), g.row_bytes());
      if (plan.ok()) g.plan = std::move(*plan);
    }
  }
  return built;
}

}  // namespace vellumar::store
