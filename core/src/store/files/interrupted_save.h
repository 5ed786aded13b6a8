// A save cut short between its two renames: the new array file is in place, while the catalogue
// at the store's name is still the old one (or missing), and the new catalogue sits beside it
// under its staged name. What an open does with such a pair.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "vellumar/error.h"

namespace vellumar::store {

// Who meets a pair whose halves carry different stamps (the catalogue's may be missing).
enum class PairCaller { WritableOpen, ReadOnlyOpen, OpenWithoutCatalog };

// Called by an open whose array file at `path` (stamp `array_stamp`) and catalogue (stamp
// `catalog_stamp`, none when missing) are halves of two saves. The kept catalogue that pairs with
// them is the one staged catalogue (see side_files.h) that carries the array file's stamp.
// - A writable open holds the array file's lock and so knows that no save of this store is
//   under way: it finishes the save. Before it moves the kept catalogue into place it checks it
//   (a regular file in the catalogue's folder, SQLite's quick_check, the schema checks of an
//   open); a catalogue that fails is IntegrityError naming it, and nothing changes. On success
//   the caller opens the pair again.
// - A read-only open refuses with MismatchedArtifact naming the kept catalogue and the writable
//   open that finishes the save (IntegrityError as above when that would fail).
// - open_without_catalog (no catalogue, `catalog_stamp` none) refuses with MismatchedArtifact
//   naming the kept catalogue and the writable open, and succeeds when there is none.
// Otherwise MismatchedArtifact, naming the files that saves left beside the store.
Status finish_interrupted_save(const std::filesystem::path& path, const std::optional<std::string>& array_stamp,
                               const std::optional<std::string>& catalog_stamp, PairCaller caller);

// The stamp the kept catalogue `file` carries, read without changing the file or making side
// files beside it; none when it is no regular file in its folder (a symbolic link is never
// followed), has side files that are not, or cannot be read, except for want of memory: that
// says nothing about the file, and is the error.
Result<std::optional<std::string>> kept_catalog_stamp(const std::filesystem::path& file);

}  // namespace vellumar::store
