/*
 * MadeFile tracks one file a call creates, with the names of its side files built at construction
 * so that discard and remove_side_files later only unlink. Ownership starts with claim or claim_as
 * and ends with release or discard, which the destructor also runs. After claim_as, each removal
 * first checks that the name still holds the claimed device and inode, so a file put there by
 * someone else stays. CatalogLogNames and ReplaceNote likewise build their names and texts up
 * front; ReplaceNote::said joins a text to an error through with_note.
 */
#include "store/files/made_files.h"

#include <unistd.h>

#include <cerrno>
#include <utility>

#include "storage/hdf5/driver/journal_driver.h"
#include "store/files/file_ops.h"
#include "store/files/paths.h"
#include "store/files/side_files.h"
#include "vellumar/text.h"

namespace vellumar::store {
namespace fs = std::filesystem;

MadeFile::MadeFile(fs::path file, Kind kind) : file_(std::move(file)) {
  if (kind == Kind::ArrayFile) {
    // An array file has one side file; the other two slots stay empty and the unlink loop skips
    // them.
    sides_[0] = storage::hdf5::journal_path(file_);
    return;
  }
  size_t i = 0;
  // One name per catalogue suffix; sides_ holds three, so the suffix list must not be longer.
  for (const char* suffix : kCatalogSideSuffixes) sides_[i++] = append_to_file_name(file_, suffix);
}

MadeFile::~MadeFile() { discard(); }

bool MadeFile::still_there() const noexcept {
  const std::optional<FileIdentity> at = entry_identity(file_);
  // After claim() identity_ is empty and any entry at the name counts; after claim_as only the
  // same device and inode does.
  return at && (!identity_ || at == identity_);
}

void MadeFile::remove_side_files() noexcept {
  // When the name now holds another file, its side files may be that file's, so they stay.
  if (!owned_ || (identity_ && entry_identity(file_) != identity_)) return;
  for (const fs::path& side : sides_) {
    if (!side.empty()) (void)::unlink(side.c_str());
  }
}

void MadeFile::discard() noexcept {
  if (!owned_) return;
  // The side files first: a log or journal found without its file is nobody's.
  remove_side_files();
  owned_ = false;
  // owned_ is cleared before this check, so a discard that finds a different file gives up
  // ownership without unlinking, and a later discard from the destructor does nothing.
  if (identity_ && entry_identity(file_) != identity_) return;
  (void)::unlink(file_.c_str());
}

CatalogLogNames::CatalogLogNames(const fs::path& cat)
    : wal_(append_to_file_name(cat, "-wal")),
      shm_(append_to_file_name(cat, "-shm")),
      journal_(append_to_file_name(cat, "-journal")) {}

bool CatalogLogNames::present() const noexcept {
  return path_exists(wal_) || path_exists(shm_) || path_exists(journal_);
}

void CatalogLogNames::remove() const noexcept {
  for (const std::filesystem::path* name : {&wal_, &shm_, &journal_}) (void)::unlink(name->c_str());
}

namespace {

constexpr size_t index(ReplaceNote::Left left) { return static_cast<size_t>(left); }

}  // namespace

ReplaceNote::ReplaceNote(const fs::path& path, bool replaces, const std::string& what, const fs::path& kept_catalog) {
  const std::string p = lossy_utf8(path.native());
  notes_[index(Left::Old)] = replaces ? "the store at " + p + " was not replaced: its old files are in place"
                                      : "nothing was written at " + p;
  const std::string replaced = replaces ? "the store at " + p + " was replaced: " : "";
  notes_[index(Left::New)] = replaced + p + " holds " + what;
  notes_[index(Left::Cut)] = replaced + p + " holds the HDF5 file of " + what +
                             ", whose catalog is kept beside it as " + lossy_utf8(kept_catalog.native()) +
                             "; the next writable open of " + p + " moves it into place";
  // Built here so that said has a ready text when joining a note cannot allocate.
  for (size_t i = 0; i < kCount; ++i) out_of_memory_[i] = "out of memory; " + notes_[i];
}

TimeSeriesError ReplaceNote::said(TimeSeriesError e, Left left) noexcept {
  try {
    return with_note(e, notes_[index(left)]);
  } catch (...) {
  }
  // Moved, not copied: the text made up front becomes the error's own.
  return TimeSeriesError::io_message(std::move(out_of_memory_[index(left)]), ENOMEM);
}

TimeSeriesError with_note(TimeSeriesError e, const std::string& note) {
  // An empty text yields the note alone; "disk full" with note "nothing was written at x" yields
  // "disk full; nothing was written at x".
  const auto joined = [&](const std::string& text) { return text.empty() ? note : text + "; " + note; };
  switch (e.kind()) {
    case ErrorKind::Io: return TimeSeriesError::io_message(joined(e.text()), e.code());
    case ErrorKind::Sqlite: return TimeSeriesError::sqlite(e.code(), joined(e.text()));
    case ErrorKind::InvalidParameter: return TimeSeriesError::invalid_parameter(joined(e.text()));
    case ErrorKind::IntegrityError: return TimeSeriesError::integrity(joined(e.text()));
    case ErrorKind::ConnectionError: return TimeSeriesError::connection(joined(e.text()));
    case ErrorKind::Serialization: return TimeSeriesError::serialization(joined(e.text()));
    // with_text keeps the error's other fields; the default case returns `e` unchanged.
    case ErrorKind::MismatchedArtifact: return e.with_text(joined(e.text()));
    default: return e;
  }
}

}  // namespace vellumar::store
