// The temporaries that saves make beside a store's files, as seen from outside a save: the lock
// a save holds on each folder it stages files in, the sweep by which a writable open or a
// create removes the temporaries of its own store that a save left when its process died, and
// the list of those still there.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "vellumar/error.h"

namespace vellumar::store {

// A save's claim on the folders it makes temporaries in: a shared lock (flock) on each folder,
// taken before its first temporary appears and held until its last one is renamed or removed.
// Saves never wait for each other; only a sweep, which runs while no save holds the lock, is
// kept from the folder. A folder that cannot be opened or locked is simply not held, and a sweep
// there cannot take its lock either.
class SaveLock {
 public:
  // Takes the lock on each folder (on each once), waiting for a sweep in progress to finish.
  explicit SaveLock(const std::vector<std::filesystem::path>& dirs);
  SaveLock(const SaveLock&) = delete;
  SaveLock& operator=(const SaveLock&) = delete;
  // Releases the locks.
  ~SaveLock();

 private:
  std::vector<int> fds_;
};

// The stamp of the array file at a store's path as the caller of a sweep knows it: `known` false
// when the caller has not read it, or could not (a stamp that could not be read is not "none");
// `catalog_pairs` when the catalogue at the store's name carries that stamp too, so that no save
// of the pair was cut between its renames.
struct ArrayStampSeen {
  bool known = false;
  std::optional<std::string> stamp;
  bool catalog_pairs = false;
};

// Removes the temporaries of saves of the store whose array file is `path` (the names of
// side_files.h), in every folder where its saves make them (beside the path and beside the
// files its symbolic links name), provided no save holds that folder's lock at the time. A kept
// catalogue stays with its side files (see side_files.h): a staged catalogue that carries
// `array`'s stamp while the store's catalogue does not, or, where that stamp is not known, one
// that carries any stamp; and one whose stamp cannot be read (read_kept_stamp). Nothing else is
// touched; failures are ignored (a leftover that stays is removed by a later sweep).
void sweep_leftovers(const std::filesystem::path& path, const ArrayStampSeen& array);

// The first staged catalogue beside the store whose array file is `path` that a sweep would keep
// for `array` (see sweep_leftovers): the second half of a save cut between its renames, which the
// next writable open moves into place beside the array file, or one whose stamp cannot be read,
// which may be one. Nothing when there is none. Nothing is locked or changed; a folder that
// cannot be listed is the error of kept_temporaries, and want of memory is that error.
Result<std::optional<std::filesystem::path>> kept_catalog(const std::filesystem::path& path,
                                                           const ArrayStampSeen& array);

// The temporaries of saves of the store whose array file is `path` that are there now (named as
// for sweep_leftovers, side files left out), in the folders sweep_leftovers looks in, sorted.
// Nothing is locked or changed. A folder that is not there adds nothing; one that cannot be
// listed (or memory that ran out) is the error: what it holds is not known.
Result<std::vector<std::filesystem::path>> kept_temporaries(const std::filesystem::path& path);

}  // namespace vellumar::store
