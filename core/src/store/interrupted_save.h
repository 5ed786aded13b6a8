// A save cut short between its two renames: the new array file is in place, while the catalogue
// at the store's name is still the old one (or missing), and the new catalogue sits beside it
// under its staged name. What an open does with such a pair.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "vellumar/error.h"

namespace vellumar::store {

// Called by an open whose array file at `path` (stamp `array_stamp`) and catalogue (stamp
// `catalog_stamp`, none when missing) are halves of two saves. A writable open, which holds the
// array file's lock and so knows that no save of this store is under way, finishes the save
// whose staged catalogue (`<catalogue>.persist-<tag>`, `.create-<tag>` or `.copy-<tag>`)
// carries the array file's stamp: it moves that catalogue into place and succeeds, and the
// caller opens the pair again. Otherwise MismatchedArtifact, naming the files that saves left
// beside the store, and, for a read-only open that a writable one would repair, the staged
// catalogue and that remedy.
Status finish_interrupted_save(const std::filesystem::path& path, const std::optional<std::string>& array_stamp,
                               const std::optional<std::string>& catalog_stamp, bool read_only);

}  // namespace vellumar::store
