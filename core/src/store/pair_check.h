// The check a copied pair of store files passes before it is published: its catalogue names
// no array and no time axis that its array file lacks.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "vellumar/error.h"

namespace vellumar::store {

// What the catalogue file `catalog` names that the array file `array_file` does not hold, or
// names with a malformed hash: one text per problem, in the words of verify_integrity; empty
// for a complete pair. Both files are opened read-only, and the catalogue must be in
// rollback-journal mode (as VACUUM INTO writes it), so that reading it leaves no side files.
// Memory: the rows' hashes and the hashes of the time axes the array file holds.
Result<std::vector<std::string>> missing_objects(const std::filesystem::path& array_file,
                                                 const std::filesystem::path& catalog);

}  // namespace vellumar::store
