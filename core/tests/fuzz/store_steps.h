// The small stores the fuzz harness damages and the steps it runs over each damaged store: every
// read of a read-only open (by id, by ids, windows, the static and forecast readers, verification),
// then compaction on a writable open and the reads again. A step's outcome on the sound store is
// what the same step on a damaged store must return, if it succeeds at all.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "vellumar/error.h"
#include "vellumar/store/store.h"
#include "vellumar/types/time_series.h"

namespace vellumar::fuzz {

// What a step returned: series, or the bytes of reader buffers.
struct Outcome {
  std::vector<TimeSeriesData> series;
  std::vector<uint8_t> bytes;
  bool operator==(const Outcome&) const = default;
};

struct Step {
  std::string name;
  std::function<Result<Outcome>(const store::Store&)> run;
};

// Builds a store at `path`: series of several lengths in packed datasets of several sizes (added
// alone and in a transaction), a non-sequential series with its time axis, a dense forecast,
// views of the single series, and store attributes.
Status build_store(const std::filesystem::path& path, storage::Compression compression);

// The read steps over the store at `path`, named after the rows of its catalogue.
Result<std::vector<Step>> read_steps(const std::filesystem::path& path);

// A step that went wrong on a damaged store.
struct Wrong {
  std::string step;
  std::string why;
};

struct Verdict {
  std::vector<Wrong> wrong;
  uint64_t refused = 0;  // opens and steps that ended in an error
  bool verify_flagged = false;  // verification reported damage
};

// Opens the store at `path` read-only and runs every step, verifies it, then opens it writable,
// compacts it and runs every step again; each outcome that succeeded is compared with `sound`
// (the outcomes on the sound store, step by step).
Verdict run_steps(const std::filesystem::path& path, const std::vector<Step>& steps,
                  const std::vector<Result<Outcome>>& sound);

// The outcomes of `steps` on the sound store at `path`, read-only.
std::vector<Result<Outcome>> sound_outcomes(const std::filesystem::path& path, const std::vector<Step>& steps);

}  // namespace vellumar::fuzz
