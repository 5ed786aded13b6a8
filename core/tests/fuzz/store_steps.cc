/*
 * Builds a small store with fixed series and defines the read steps the fuzz harness replays
 * against sound and damaged copies of it. build_store writes every cohort, a nonsequential series
 * and a deterministic forecast, then calls transform_single_time_series once per cohort.
 * read_steps turns the stored metadata into named Step closures that read whole series, windows,
 * id batches, the listing, and static and forecast readers. sound_outcomes runs those steps once
 * on the sound file, and run_steps reruns them on a damaged file, read-only and after compaction,
 * comparing each result with the sound one by index.
 */
#include "fuzz/store_steps.h"

// Filters and windows name only the fields a step is about (designated initializers); the fields
// left out take their defaults on purpose.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

#include <map>
#include <numeric>
#include <set>
#include <type_traits>

#include "vellumar/store/list_filter.h"
#include "vellumar/store/read_window.h"

namespace vellumar::fuzz {

namespace {

using store::CatalogMode;
using store::ListFilter;
using store::ReadWindow;
using store::Store;

constexpr int64_t kHour = 3'600'000;

// Every timestamp and reader position below is counted from this instant.
Instant start_instant() { return *Instant::from_civil(2024, 1, 1); }

// Values rise by 0.25 from first in storage order: ramp({6, 3}, 50) holds 18 values from 50 to
// 54.25.
TypedArray ramp(std::vector<size_t> shape, double first) {
  size_t n = std::accumulate(shape.begin(), shape.end(), size_t{1}, std::multiplies<>());
  std::vector<double> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = first + 0.25 * static_cast<double>(i);
  return *TypedArray::from_slice(v, std::move(shape));
}

// Single series of one length and resolution each: their views share one window timeline only
// when every single series of the resolution has the same grid.
struct Cohort {
  const char* name;
  int count;
  size_t length;
  int64_t step;  // milliseconds
  bool alone;    // added outside the transaction: a dataset of 1,000 columns
};
constexpr Cohort kCohorts[] = {
    {"solo", 1, 30, kHour, true},           // six chunks of five rows
    {"day", 3, 24, kHour / 2, false},       // a dataset of one chunk
    {"long", 2, 3000, kHour / 4, false},    // a dataset of two chunks
    {"pair", 1, 12, 2 * kHour, false},      // links enough for the group's dense storage
};

SingleTimeSeries single(const std::string& name, size_t n, double first, int64_t step) {
  return SingleTimeSeries::create(start_instant(), Period::fixed_millis(step), ramp({n}, first), name);
}

store::AddRequest request(TimeSeriesData series, int64_t owner) {
  return store::AddRequest{owner, "Generator", OwnerCategory::Component, std::move(series), {}};
}

Outcome of_series(TimeSeriesData d) {
  Outcome o;
  o.series.push_back(std::move(d));
  return o;
}

// A step's Status, its value dropped; a text error of the data model as an invalid parameter.
template <typename R>
Status status_of(R r) {
  if (r.ok()) return {};
  if constexpr (std::is_same_v<std::decay_t<decltype(r.error())>, std::string>) {
    return TimeSeriesError::invalid_parameter(r.error());
  } else {
    return std::move(r).error();
  }
}

// Wraps a value in a one-series Outcome and passes an error through unchanged.
template <typename T>
Result<Outcome> series_outcome(Result<T> r) {
  if (!r.ok()) return std::move(r).error();
  return of_series(std::move(r).value());
}

}  // namespace

Status build_store(const std::filesystem::path& path, storage::Compression compression) {
  VELLUMAR_ASSIGN_OR_RETURN(Store s, Store::create_with_catalog(path, false, compression, CatalogMode::Attached));
  VELLUMAR_RETURN_IF_ERROR(s.set_store_attribute("site", "fuzz"));
  int64_t owner = 1;
  // Owners count up across both calls in order of adding: solo0 gets 1, day0 to day2 get 2 to 4,
  // long0 and long1 get 5 and 6, pair0 gets 7. Each series starts at 100 times its owner.
  auto add_cohorts = [&](bool alone) -> Status {
    for (const Cohort& c : kCohorts) {
      // With the alone test in the loop condition, a cohort of the other kind adds nothing.
      for (int i = 0; c.alone == alone && i < c.count; ++i) {
        const std::string name = c.name + std::to_string(i);
        VELLUMAR_RETURN_IF_ERROR(status_of(s.add(request(single(name, c.length, 100.0 * static_cast<double>(owner), c.step), owner))));
        ++owner;
      }
    }
    return {};
  };
  VELLUMAR_RETURN_IF_ERROR(add_cohorts(true));
  VELLUMAR_RETURN_IF_ERROR(s.begin_transaction());
  // In a transaction: datasets sized to the series.
  VELLUMAR_RETURN_IF_ERROR(add_cohorts(false));
  std::vector<Instant> ts;
  // Days 0, 1, 3, 7 and 15 after the start, so the gaps are uneven.
  for (int64_t d : {0, 1, 3, 7, 15}) ts.push_back(*start_instant().plus_millis(d * 24 * kHour));
  auto ns = NonSequentialTimeSeries::create(ts, ramp({5}, 3), "ns");
  VELLUMAR_RETURN_IF_ERROR(status_of(ns));
  VELLUMAR_RETURN_IF_ERROR(status_of(s.add(request(*ns, 7))));
  auto fc = Deterministic::create(start_instant(), Period::fixed_millis(kHour), Period::fixed_millis(6 * kHour),
                                  Period::fixed_millis(24 * kHour), 3, ramp({6, 3}, 50), "fc");
  VELLUMAR_RETURN_IF_ERROR(status_of(fc));
  VELLUMAR_RETURN_IF_ERROR(status_of(s.add(request(*fc, 8))));
  VELLUMAR_RETURN_IF_ERROR(s.commit_transaction());
  for (const Cohort& c : kCohorts) {
    VELLUMAR_RETURN_IF_ERROR(status_of(s.transform_single_time_series(
        Period::fixed_millis(6 * c.step), Period::fixed_millis(6 * c.step), std::nullopt, Period::fixed_millis(c.step))));
  }
  return s.flush();
}

Result<std::vector<Step>> read_steps(const std::filesystem::path& path) {
  VELLUMAR_ASSIGN_OR_RETURN(Store s, Store::open_with_catalog(path, true, CatalogMode::Attached));
  VELLUMAR_ASSIGN_OR_RETURN(std::vector<TimeSeriesMetadata> rows, s.list_metadata(ListFilter{}));
  std::vector<Step> steps;
  std::vector<TimeSeriesId> singles;
  for (const TimeSeriesMetadata& row : rows) {
    const TimeSeriesId id = *row.id;
    const std::string name = row.name + "#" + std::to_string(id.value);
    // Lambdas capture the id and window by value, so steps stay valid after the store and rows
    // they came from are gone.
    steps.push_back({"read " + name, [id](const Store& st) { return series_outcome(st.read_by_id(id)); }});
    if (row.time_series_type != TimeSeriesType::SingleTimeSeries) continue;
    singles.push_back(id);
    const uint64_t n = *row.length;
    int64_t step = kHour;
    // The last cohort of this length wins, with an hour as default; kCohorts' lengths are
    // distinct, so each single series gets its own cohort's step.
    for (const Cohort& c : kCohorts) step = c.length == n ? c.step : step;
    // Two-row windows at the start, a third in, and the last two rows. For day (n 24, half-hour
    // step) they start 0, 4 and 11 hours after the initial timestamp.
    for (uint64_t first : {uint64_t{0}, n / 3, n - 2}) {
      const ReadWindow w{.start = row.initial_timestamp->plus_millis(static_cast<int64_t>(first) * step), .len = 2};
      steps.push_back({"window " + name + " at " + std::to_string(first),
                       [id, w](const Store& st) { return series_outcome(st.read_by_id(id, w)); }});
    }
  }
  steps.push_back({"read_by_ids", [singles](const Store& st) -> Result<Outcome> {
                     VELLUMAR_ASSIGN_OR_RETURN(std::vector<TimeSeriesData> all, st.read_by_ids(singles));
                     return Outcome{std::move(all), {}};
                   }});
  steps.push_back({"list", [](const Store& st) -> Result<Outcome> {
                     VELLUMAR_ASSIGN_OR_RETURN(std::vector<TimeSeriesMetadata> all, st.list_metadata(ListFilter{}));
                     Outcome o;
                     // Only the listed data hashes are compared, concatenated in listing order.
                     for (const auto& row : all) o.bytes.insert(o.bytes.end(), row.data_hash.begin(), row.data_hash.end());
                     return o;
                   }});
  for (const Cohort& c : kCohorts) {
    const uint64_t n = c.length;
    const int64_t step = c.step;
    const ListFilter filter{.time_series_type = TimeSeriesType::SingleTimeSeries, .resolution = Period::fixed_millis(step)};
    steps.push_back({std::string("static reader over ") + c.name, [filter, n, step](const Store& st) -> Result<Outcome> {
                       VELLUMAR_ASSIGN_OR_RETURN(reader::StaticReader r, st.build_static_reader_over(filter, {}));
                       Outcome o;
                       // Visiting row 1 after n - 1 moves the reader backward once. For long (n
                       // 3000, quarter-hour step) the positions are 0, 1500, 2999 and 1 steps in.
                       for (uint64_t h : {uint64_t{0}, n / 2, n - 1, uint64_t{1}}) {
                         VELLUMAR_RETURN_IF_ERROR(st.static_read(r, *start_instant().plus_millis(static_cast<int64_t>(h) * step)));
                         for (const auto& g : r.groups) o.bytes.insert(o.bytes.end(), g.values.begin(), g.values.end());
                       }
                       return o;
                     }});
    const ListFilter views{.time_series_type = TimeSeriesType::DeterministicSingleTimeSeries,
                           .resolution = Period::fixed_millis(step)};
    steps.push_back({std::string("forecast reader over views of ") + c.name, [views, n, step](const Store& st) -> Result<Outcome> {
                       VELLUMAR_ASSIGN_OR_RETURN(reader::ForecastReader r, st.build_forecast_reader(views));
                       Outcome o;
                       // For solo (n 30, hourly) last is 4, so the reader is placed 0, 24 and 12
                       // hours after the start.
                       const uint64_t last = (n - 6) / 6;
                       for (uint64_t w : {uint64_t{0}, last, last / 2}) {
                         VELLUMAR_RETURN_IF_ERROR(st.forecast_read(r, *start_instant().plus_millis(static_cast<int64_t>(w) * 6 * step)));
                         for (const auto& slot : r.slots) o.bytes.insert(o.bytes.end(), slot.values.begin(), slot.values.end());
                       }
                       return o;
                     }});
  }
  const ListFilter dense{.time_series_type = TimeSeriesType::Deterministic, .resolution = Period::fixed_millis(kHour),
                         .interval = Period::fixed_millis(24 * kHour)};
  steps.push_back({"forecast reader over the dense forecast", [dense](const Store& st) -> Result<Outcome> {
                     VELLUMAR_ASSIGN_OR_RETURN(reader::ForecastReader r, st.build_forecast_reader(dense));
                     Outcome o;
                     // Days 2, 0 and then 1, out of order.
                     for (int64_t w : {2, 0, 1}) {
                       VELLUMAR_RETURN_IF_ERROR(st.forecast_read(r, *start_instant().plus_millis(w * 24 * kHour)));
                       for (const auto& slot : r.slots) o.bytes.insert(o.bytes.end(), slot.values.begin(), slot.values.end());
                     }
                     return o;
                   }});
  return steps;
}

std::vector<Result<Outcome>> sound_outcomes(const std::filesystem::path& path, const std::vector<Step>& steps) {
  std::vector<Result<Outcome>> out;
  // One read-only open serves every step. If it fails, each step's entry is that error, so the
  // vector still lines up with steps by index.
  auto s = Store::open_with_catalog(path, true, CatalogMode::Attached);
  for (const Step& step : steps) {
    if (!s.ok()) {
      out.push_back(s.error());
      continue;
    }
    out.push_back(step.run(*s));
  }
  return out;
}

Verdict run_steps(const std::filesystem::path& path, const std::vector<Step>& steps,
                  const std::vector<Result<Outcome>>& sound) {
  Verdict v;
  auto compare = [&](const Store& s, const std::string& phase) {
    for (size_t i = 0; i < steps.size(); ++i) {
      Result<Outcome> got = steps[i].run(s);
      if (!got.ok()) {
        ++v.refused;
      } else if (sound[i].ok() && !(*got == *sound[i])) {
        v.wrong.push_back({phase + steps[i].name, "other values than the sound store's"});
      }
    }
  };
  {
    auto ro = Store::open_with_catalog(path, true, CatalogMode::Attached);
    if (ro.ok()) {
      compare(*ro, "");
      auto problems = ro->verify_integrity();
      // A failed check and a reported problem each add one refusal; verify_flagged is set only for
      // problems reported by a check that ran.
      if (!problems.ok() || !problems->empty()) ++v.refused;
      v.verify_flagged = problems.ok() && !problems->empty();
    } else {
      ++v.refused;
    }
  }
  // Compaction rewrites the damaged file itself, and the steps then rerun with the phase prefix in
  // their names.
  auto rw = Store::open_with_catalog(path, false, CatalogMode::Attached);
  if (!rw.ok()) {
    ++v.refused;
  } else if (!rw->compact().ok()) {
    ++v.refused;
  } else {
    compare(*rw, "after compaction: ");
  }
  return v;
}

}  // namespace vellumar::fuzz
