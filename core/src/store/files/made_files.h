// What a save, a create or a copy makes beside a store, and what a failed one says about the
// store at its path.
//
// A call that makes files owns each of them from the step that creates it until it is renamed
// into place (or kept on purpose): MadeFile. The names of the file and of the side files that
// come with it (an array file's journal; a catalogue's -wal, -shm and -journal) are built when
// the call takes its tag, before anything is made, so that removing them on failure allocates
// nothing: a call that ran out of memory still removes every file it made, with plain unlink
// calls whose failures are ignored (a sweep removes what stays).
//
// A call that replaces a store's files (a create with overwrite, persist_to, persist_arrays_to)
// says in its error what its path holds afterwards: ReplaceNote, whose texts are also made up
// front, so that the out-of-memory error of a call that failed after its first rename says it.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "store/files/open_guard.h"
#include "vellumar/error.h"

namespace vellumar::store {

class MadeFile {
 public:
  enum class Kind { ArrayFile, Catalog };

  // Names the file and its side files; allocates (call it before anything is made). Owns
  // nothing yet.
  MadeFile(std::filesystem::path file, Kind kind);
  MadeFile(const MadeFile&) = delete;
  MadeFile& operator=(const MadeFile&) = delete;
  // discard()
  ~MadeFile();

  const std::filesystem::path& path() const { return file_; }
  bool owned() const { return owned_; }
  // Whether the name holds the file: after claim_as, that file; else any. Allocates nothing.
  bool still_there() const noexcept;

  // From now on the file at path() is this call's own: called before the step that creates it
  // (the caller has seen that nothing is at the name, which carries a fresh tag), so that a step
  // that fails half-way, as a create does on a full disk at the file's first block, leaves nothing.
  void claim() noexcept {
    owned_ = true;
    identity_.reset();
  }
  // The file at path() is this call's own while the name holds the file `identity`: a file the
  // call moved to a live name, where another (put there by hand) must stay.
  void claim_as(const FileIdentity& identity) noexcept {
    owned_ = true;
    identity_ = identity;
  }
  // The file left this call's hands: renamed into place, or kept on purpose. Nothing is removed.
  void release() noexcept { owned_ = false; }
  // Removes the file and its side files now, when owned (and, after claim_as, while the name
  // still holds that file), and owns nothing after. Allocates nothing; failures are ignored.
  void discard() noexcept;
  // The same for the side files alone, before another file is moved to the name: a log or a
  // journal left beside it would be applied to that file. The file stays owned.
  void remove_side_files() noexcept;

 private:
  std::filesystem::path file_;
  // The side files that go with the file (two or three names; empty ones are skipped).
  std::filesystem::path sides_[3];
  bool owned_ = false;
  std::optional<FileIdentity> identity_;
};

// The names of a catalogue's log, its index and its rollback journal, made up front for a step between two renames,
// where nothing may allocate: whether any of them is there.
class CatalogLogNames {
 public:
  explicit CatalogLogNames(const std::filesystem::path& cat);
  bool present() const noexcept;
  // Unlinks the three, whichever are there; makes no allocation.
  void remove() const noexcept;

 private:
  std::filesystem::path wal_;
  std::filesystem::path shm_;
  std::filesystem::path journal_;
};

class ReplaceNote {
 public:
  // What the call left at its path.
  enum class Left {
    Old,   // nothing replaced: the store that was there (or nothing) is in place
    New,   // the call's new store is in place
    Cut,   // the new array file is in place and its catalogue kept beside it under its staged
           // name; the next writable open puts it into place
  };

  // The texts for a call that writes `what` (for example "a new, empty store") at `path`, where
  // a store was (`replaces`) or not; `kept_catalog` is the staged catalogue the Cut text names.
  // Allocates: call it before anything is made.
  ReplaceNote(const std::filesystem::path& path, bool replaces, const std::string& what,
              const std::filesystem::path& kept_catalog);

  // `e` with the text that says what was left at the path joined to its own (see with_note).
  // When there is no room to join them, the out-of-memory error carrying that text, made up
  // front (once: a call says it once). Cannot fail.
  TimeSeriesError said(TimeSeriesError e, Left left) noexcept;

 private:
  static constexpr size_t kCount = 3;
  std::string notes_[kCount];
  std::string out_of_memory_[kCount];
};

// `e` with `note` joined to its text ("{text}; {note}"), for the kinds whose text is theirs
// (Io, Sqlite, InvalidParameter, IntegrityError, ConnectionError, serialization, and the note of
// MismatchedArtifact); others come back as they are. Allocates.
TimeSeriesError with_note(TimeSeriesError e, const std::string& note);

}  // namespace vellumar::store
