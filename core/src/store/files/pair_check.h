// The check a copied pair of store files passes before it is published: its halves carry one
// stamp, and its catalogue names no array and no time axis that its array file lacks.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "vellumar/error.h"

namespace vellumar::store {

// What keeps a copied pair from being published.
struct CopiedPair {
  // MismatchedArtifact when the halves carry different stamps: they come from two saves, and
  // nothing else is checked.
  std::optional<TimeSeriesError> mismatch;
  // What the catalogue names that the array file does not hold, or names with a malformed hash:
  // one text per problem, in the words of verify_integrity; empty for a complete pair.
  std::vector<std::string> missing;
};

// Checks the copied array file `array_file` and catalogue file `catalog`. Both files are opened
// read-only, and the catalogue must be in rollback-journal mode (as VACUUM INTO writes it), so
// that reading it leaves no side files. Memory: the rows' hashes and the hashes of the time axes
// the array file holds.
Result<CopiedPair> check_copied_pair(const std::filesystem::path& array_file, const std::filesystem::path& catalog);

}  // namespace vellumar::store
