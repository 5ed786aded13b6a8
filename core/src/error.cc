/*
 * Builds TimeSeriesError values and renders their user messages and debug text. Each named
 * constructor sets the kind and packs its details into generic slots: the integers a_, b_ and c_
 * and the strings s1_, s2_ and text_. The meaning of each slot depends on the kind, so message()
 * and debug() must read the slots each constructor writes. StoreExists errors also use s1_ as a
 * tag for the refusing operation ("copy", "arrays save", "new catalog", "kept catalog") and a_ for
 * which files were found. store_exists_message chooses its advice from both. Io errors keep an OS
 * error number in c_, and the out-of-memory paths fall back to a reply that allocates nothing.
 */
#include "vellumar/error.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <sstream>

#include "vellumar/text.h"

namespace vellumar {

// These names lead debug()'s output. "Unknown" covers values outside the enumeration.
const char* error_kind_name(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::NotFound: return "NotFound";
    case ErrorKind::OwnerMismatch: return "OwnerMismatch";
    case ErrorKind::DuplicateTimeSeries: return "DuplicateTimeSeries";
    case ErrorKind::DuplicateAssociation: return "DuplicateAssociation";
    case ErrorKind::DuplicateAssociationId: return "DuplicateAssociationId";
    case ErrorKind::InvalidParameter: return "InvalidParameter";
    case ErrorKind::IntegrityError: return "IntegrityError";
    case ErrorKind::IncompatibleFormat: return "IncompatibleFormat";
    case ErrorKind::CatalogMigrationRequired: return "CatalogMigrationRequired";
    case ErrorKind::CatalogTooNew: return "CatalogTooNew";
    case ErrorKind::MismatchedArtifact: return "MismatchedArtifact";
    case ErrorKind::StoreExists: return "StoreExists";
    case ErrorKind::StoreInUse: return "StoreInUse";
    case ErrorKind::ReadOnlyStore: return "ReadOnlyStore";
    case ErrorKind::ConnectionError: return "ConnectionError";
    case ErrorKind::Io: return "Io";
    case ErrorKind::Sqlite: return "Sqlite";
    case ErrorKind::Serialization: return "Serialization";
  }
  return "Unknown";
}

TimeSeriesError TimeSeriesError::not_found() { return TimeSeriesError(ErrorKind::NotFound); }

// Slots: a_ is the association id, b_ and s1_ the expected owner and its category, c_ and s2_ the
// actual owner and its category.
TimeSeriesError TimeSeriesError::owner_mismatch(int64_t id, int64_t expected_id, std::string expected_category,
                                                int64_t actual_id, std::string actual_category) {
  TimeSeriesError e(ErrorKind::OwnerMismatch);
  e.a_ = id;
  e.b_ = expected_id;
  e.c_ = actual_id;
  e.s1_ = std::move(expected_category);
  e.s2_ = std::move(actual_category);
  return e;
}

TimeSeriesError TimeSeriesError::duplicate_time_series() { return TimeSeriesError(ErrorKind::DuplicateTimeSeries); }

TimeSeriesError TimeSeriesError::duplicate_association(std::string text) {
  TimeSeriesError e(ErrorKind::DuplicateAssociation);
  e.text_ = std::move(text);
  return e;
}

TimeSeriesError TimeSeriesError::duplicate_association_id(int64_t id) {
  TimeSeriesError e(ErrorKind::DuplicateAssociationId);
  e.a_ = id;
  return e;
}

TimeSeriesError TimeSeriesError::invalid_parameter(std::string text) {
  TimeSeriesError e(ErrorKind::InvalidParameter);
  e.text_ = std::move(text);
  return e;
}

TimeSeriesError TimeSeriesError::integrity(std::string text) {
  TimeSeriesError e(ErrorKind::IntegrityError);
  e.text_ = std::move(text);
  return e;
}

TimeSeriesError TimeSeriesError::incompatible_format(std::string found, std::string expected) {
  TimeSeriesError e(ErrorKind::IncompatibleFormat);
  e.s1_ = std::move(found);
  e.s2_ = std::move(expected);
  return e;
}

// a_ holds the revision found and b_ the revision this build writes. catalog_too_new uses the same
// slots.
TimeSeriesError TimeSeriesError::catalog_migration_required(int64_t found, int64_t expected) {
  TimeSeriesError e(ErrorKind::CatalogMigrationRequired);
  e.a_ = found;
  e.b_ = expected;
  return e;
}

TimeSeriesError TimeSeriesError::catalog_too_new(int64_t found, int64_t expected) {
  TimeSeriesError e(ErrorKind::CatalogTooNew);
  e.a_ = found;
  e.b_ = expected;
  return e;
}

// s1_ and s2_ hold the two generation stamps, and text_ holds an optional note that message()
// appends after a full stop.
TimeSeriesError TimeSeriesError::mismatched_artifact(std::string h5, std::string sqlite, std::string note) {
  TimeSeriesError e(ErrorKind::MismatchedArtifact);
  e.s1_ = std::move(h5);
  e.s2_ = std::move(sqlite);
  e.text_ = std::move(note);
  return e;
}

TimeSeriesError TimeSeriesError::mismatched_artifact_alone(std::string h5, std::string text) {
  // The catalogue stamp reads "none", and a_ set to 1 marks this form apart from a plain two-stamp
  // mismatch, which leaves a_ at its constructed value.
  TimeSeriesError e = mismatched_artifact(std::move(h5), "none", std::move(text));
  e.a_ = 1;
  return e;
}

// For StoreExists and StoreInUse, text_ holds the path, so this replaces the path the message
// names.
TimeSeriesError TimeSeriesError::with_text(std::string text) const {
  TimeSeriesError e = *this;
  e.text_ = std::move(text);
  return e;
}

// Slots: text_ is the file found first, s2_ the other file of the pair, and a_ the StoreFilesFound
// value that files_found() reads back.
TimeSeriesError TimeSeriesError::store_exists_found(std::string path, std::string other, StoreFilesFound found) {
  TimeSeriesError e(ErrorKind::StoreExists);
  e.text_ = std::move(path);
  e.s2_ = std::move(other);
  e.a_ = static_cast<int64_t>(found);
  return e;
}

TimeSeriesError TimeSeriesError::store_exists(std::string path) {
  // Both files are reported, and no second path is recorded.
  return store_exists_found(std::move(path), {}, StoreFilesFound::Both);
}

TimeSeriesError TimeSeriesError::store_exists_at_copy(std::string path) { return store_exists(std::move(path)).at_copy(); }

// The "copy" tag makes store_exists_message offer deleting or another path, never the
// overwrite=True form.
TimeSeriesError TimeSeriesError::at_copy() const {
  TimeSeriesError e = *this;
  e.s1_ = "copy";
  return e;
}

TimeSeriesError TimeSeriesError::store_exists_catalog_alone(std::string catalog, std::string array_file) {
  return store_exists_found(std::move(catalog), std::move(array_file), StoreFilesFound::CatalogAlone);
}

TimeSeriesError TimeSeriesError::store_exists_empty_file_alone(std::string catalog, std::string array_file) {
  return store_exists_found(std::move(catalog), std::move(array_file), StoreFilesFound::EmptyFileAlone);
}

// The argument order is reversed, so text_ is the array file here and s2_ the catalogue it lacks.
TimeSeriesError TimeSeriesError::store_exists_array_file_alone(std::string array_file, std::string catalog) {
  return store_exists_found(std::move(array_file), std::move(catalog), StoreFilesFound::ArrayFileAlone);
}

TimeSeriesError TimeSeriesError::store_exists_at_arrays_save(std::string catalog, std::string array_file,
                                                             bool array_file_there) {
  // Whether the array file is also there picks Both or CatalogAlone, and the message words each
  // differently.
  TimeSeriesError e = store_exists_found(std::move(catalog), std::move(array_file),
                                         array_file_there ? StoreFilesFound::Both : StoreFilesFound::CatalogAlone);
  e.s1_ = "arrays save";
  return e;
}

TimeSeriesError TimeSeriesError::store_exists_at_new_catalog(std::string catalog, std::string array_file,
                                                              bool array_file_there) {
  // Reuses the arrays-save file logic, then replaces its tag.
  TimeSeriesError e = store_exists_at_arrays_save(std::move(catalog), std::move(array_file), array_file_there);
  e.s1_ = "new catalog";
  return e;
}

// s2_ here is the path of the store whose save kept the catalogue, not a second file of the pair,
// and the files found are Both.
TimeSeriesError TimeSeriesError::store_exists_kept_catalog(std::string catalog, std::string path) {
  TimeSeriesError e = store_exists(std::move(catalog));
  e.s1_ = "kept catalog";
  e.s2_ = std::move(path);
  return e;
}

TimeSeriesError TimeSeriesError::store_in_use(std::string path) {
  TimeSeriesError e(ErrorKind::StoreInUse);
  e.text_ = std::move(path);
  return e;
}

TimeSeriesError TimeSeriesError::read_only_store() { return TimeSeriesError(ErrorKind::ReadOnlyStore); }

TimeSeriesError TimeSeriesError::connection(std::string text) {
  TimeSeriesError e(ErrorKind::ConnectionError);
  e.text_ = std::move(text);
  return e;
}

// Example: context "open x.h5" with errno 2 gives "open x.h5: No such file or directory (os error
// 2)". The os number is added only for the system and generic categories, but c_ keeps the value
// for any category.
TimeSeriesError TimeSeriesError::io(std::error_code ec, std::string context) {
  TimeSeriesError e(ErrorKind::Io);
  const std::string said = ec.message();
  const bool numbered = ec.category() == std::system_category() || ec.category() == std::generic_category();
  const std::string number = numbered ? " (os error " + std::to_string(ec.value()) + ")" : std::string();
  // A context that already gives the system's text (a library's own report of the failure) gets
  // only its number, so that the text is not said twice.
  if (context.empty()) {
    e.text_ = said + number;
  } else if (!said.empty() && context.find(said) != std::string::npos) {
    e.text_ = context + number;
  } else {
    e.text_ = context + ": " + said + number;
  }
  e.c_ = ec.value();
  return e;
}

// Building the full message allocates. If that fails for lack of memory, the fixed reply is
// returned instead. Any other exception ends the program, as the function is noexcept.
TimeSeriesError out_of_memory(std::string_view context) noexcept {
  try {
    return TimeSeriesError::io(std::make_error_code(std::errc::not_enough_memory), std::string(context));
  } catch (const std::bad_alloc&) {
  } catch (const std::length_error&) {
  }
  return TimeSeriesError::out_of_memory_fixed();
}

// The errno values that mean the open was refused by permissions or a read-only mount.
bool is_refused_open(int err) { return err == EACCES || err == EPERM || err == EROFS; }

// Builds text such as "cannot open array file P for writing: <system text> (os error 13); ", then
// appends one hint for the likely cause.
TimeSeriesError refused_open(std::string_view what, std::string_view path, OpenIntent intent, int err) {
  const std::string file(path);
  std::string text = std::string(intent == OpenIntent::Create ? "cannot create " : "cannot open ") +
                     std::string(what) + " " + file + (intent == OpenIntent::Write ? " for writing" : "") + ": " +
                     std::error_code(err, std::system_category()).message() + " (os error " + std::to_string(err) +
                     "); ";
  // The hints are tried in order: create refused, write on a read-only mount, write on a file this
  // user can read, and otherwise an unreadable file. A refused read always gets the last hint.
  if (intent == OpenIntent::Create) {
    text += "this user may not create files in its folder: choose a folder this user may write to";
  } else if (intent == OpenIntent::Write && err == EROFS) {
    text += "its file system is mounted read-only: open the store with read_only=True";
  } else if (intent == OpenIntent::Write && ::faccessat(AT_FDCWD, file.c_str(), R_OK, AT_EACCESS) == 0) {
    text += "this user may read it but not write it: open the store with read_only=True, or give this user write "
            "permission on the file";
  } else {
    text += "this user may not read it: give this user read permission on the file (and write permission, to "
            "write to the store)";
  }
  return TimeSeriesError::io_message(std::move(text), err);
}

TimeSeriesError TimeSeriesError::out_of_memory_fixed() noexcept {
  // Short enough for the string's own room: setting it allocates nothing.
  static constexpr std::string_view kText = "out of memory";
  // The static_assert fails the build where an empty string's capacity is shorter than the text,
  // instead of allocating here.
  static_assert(kText.size() <= std::string().capacity());
  TimeSeriesError e(ErrorKind::Io);
  e.text_.assign(kText.data(), kText.size());
  // c_ holds the same ENOMEM value that io() stores for not_enough_memory.
  e.c_ = static_cast<int>(std::errc::not_enough_memory);
  return e;
}

TimeSeriesError TimeSeriesError::io_message(std::string text, int code) {
  TimeSeriesError e(ErrorKind::Io);
  e.text_ = std::move(text);
  e.c_ = code;
  return e;
}

// text_ holds SQLite's message, s1_ the file and c_ the result code. message() shows only text_.
TimeSeriesError TimeSeriesError::sqlite(int code, std::string message, std::string file) {
  TimeSeriesError e(ErrorKind::Sqlite);
  e.text_ = std::move(message);
  e.s1_ = std::move(file);
  e.c_ = code;
  return e;
}

TimeSeriesError TimeSeriesError::serialization(std::string message) {
  TimeSeriesError e(ErrorKind::Serialization);
  e.text_ = std::move(message);
  return e;
}

// The branches are tried in order: the "kept catalog" tag, then an empty file alone, then the
// "copy", "arrays save" and "new catalog" tags. Untagged errors are worded by which files were
// found.
std::string TimeSeriesError::store_exists_message() const {
  // Side files, and the caveat that no process may have the files open, where files are to be deleted.
  static constexpr std::string_view kPairWhileClosed =
      "that store, delete its array file and its .sqlite catalog (with their side files, while no process has it "
      "open) first";
  static constexpr std::string_view kCatalogWhileClosed =
      "that catalog, delete it (with its side files, while no process has it open) first";
  const StoreFilesFound found = files_found();
  // This tag is checked before the file cases because its constructor always records Both, and its
  // s2_ is the other store's path, not a file of this pair.
  if (s1_ == "kept catalog") {
    return "a store already exists at " + text_ + ", the catalog that a save of " + s2_ +
           " kept beside its HDF5 file when it was cut short between its two renames (or a catalog staged there "
           "whose stamp cannot be read, which may be that one); the next writable open of " + s2_ +
           " moves it into place. Writing an HDF5 file alone there would replace the file it pairs with. Open the "
           "store once (Store.open) to finish that save, or move that file away first";
  }
  // An empty file at the catalogue's name is no store, and is named as what it is.
  if (found == StoreFilesFound::EmptyFileAlone) {
    const std::string empty = "an empty file is at the catalog's name " + text_ + ", with no HDF5 file " + s2_ +
                              " beside it: it holds no store (SQLite's ordinary open of a missing database leaves "
                              "such a file), yet it may be another program's, so it is left as it is";
    // With the "copy" tag the advice leaves out overwrite=True.
    if (s1_ == "copy") {
      return empty + "; a copy is never written over a file. Copy to a path where there is none, or delete that "
                     "file (while no process has it open) first";
    }
    return empty + ". Delete it (while no process has it open) and create the store again, or create it with the "
                   "explicit replacing form (overwrite=True), which replaces it";
  }
  // Only what is there is named: an array file alone, a catalogue alone, or both.
  std::string found_text = "a store already exists at " + text_;
  // text_ is the file that is there, and s2_ names the file that is absent.
  if (found == StoreFilesFound::ArrayFileAlone) {
    found_text += ", an HDF5 file without its catalog " + s2_;
  } else if (found == StoreFilesFound::CatalogAlone) {
    found_text += ", a catalog without its HDF5 file " + s2_;
  }
  // A copy has no replacing form to point to.
  if (s1_ == "copy") {
    found_text += "; a copy is never written over a store. Copy to a path where there is none, or, to discard ";
    switch (found) {
      case StoreFilesFound::ArrayFileAlone:
        return found_text + "that file, delete it (while no process has it open) first";
      case StoreFilesFound::CatalogAlone:
        return found_text + std::string(kCatalogWhileClosed);
      case StoreFilesFound::Both:
      case StoreFilesFound::EmptyFileAlone:  // named above
        break;
    }
    // Both files are there, so both must be deleted, with their side files.
    return found_text + std::string(kPairWhileClosed);
  }
  // An arrays-only save writes no catalogue, and has no replacing form either.
  if (s1_ == "arrays save") {
    const std::string refused =
        "; persist_arrays_to writes an HDF5 file alone, and a catalog beside it describes another store's arrays. "
        "Write the arrays to a path with no catalog beside it, or, to discard ";
    // For Both, text_ is the catalogue and s2_ the array file, so the store is named by s2_.
    if (found == StoreFilesFound::Both) {
      return "a store already exists at " + s2_ + ", its catalog " + text_ + " beside it" + refused +
             std::string(kPairWhileClosed);
    }
    return found_text + refused + std::string(kCatalogWhileClosed);
  }
  // An open without a catalogue makes one, and never over another.
  if (s1_ == "new catalog") {
    // As in the arrays-save case, text_ is the catalogue and s2_ the HDF5 file when both are
    // there.
    if (found == StoreFilesFound::Both) {
      return "a store already exists at " + s2_ + ", its catalog " + text_ +
             " beside it; open_without_catalog makes a new, empty catalog and never replaces one. Open the store "
             "with Store.open instead, or, to give its arrays an empty catalog, delete that catalog (with its side "
             "files, while no process has it open) first";
    }
    return found_text +
           "; open_without_catalog makes a new, empty catalog beside an HDF5 file and never replaces one. Put the "
           "HDF5 file back beside it and open the store with Store.open";
  }
  // The untagged forms: plain store_exists and the file-alone constructors.
  switch (found) {
    case StoreFilesFound::ArrayFileAlone:
      return found_text +
             " (an arrays-only save, a catalog kept in memory and never saved, or a deleted catalog leaves that). "
             "It holds a store's arrays without the rows that name them, which were in the catalog. Open its "
             "arrays with Store.open_without_catalog, which gives it a new, empty catalog, or create the store "
             "with the explicit replacing form (overwrite=True) if you meant to discard it";
    case StoreFilesFound::CatalogAlone:
      return found_text +
             " (a save onto this path that was cut short can leave that), which no open can use. Put the HDF5 file "
             "back beside it and open the store, or create the store with the explicit replacing form "
             "(overwrite=True), which discards the catalog";
    case StoreFilesFound::Both:
    case StoreFilesFound::EmptyFileAlone:  // named above
      break;
  }
  // Reached for Both when the operation is an ordinary create without replacing.
  return found_text +
         "; creating one there would discard its arrays while leaving its catalog in place, which reopens as a "
         "store whose every array is missing. Open it instead, or create it with the explicit replacing form "
         "(overwrite=True) if you meant to discard it";
}

std::string TimeSeriesError::message() const {
  // An array file alone was never half of two saves: its own text says what is likely.
  if (catalog_missing()) return text_;
  // The stream is used only by kinds that print integers.
  std::ostringstream os;
  switch (kind_) {
    case ErrorKind::NotFound:
      return "time series not found";
    case ErrorKind::OwnerMismatch:
      // c_, the actual owner, is printed before b_, the expected one.
      os << "association " << a_ << " belongs to owner " << c_ << " (" << s2_
         << "), not to the expected owner " << b_ << " (" << s1_ << ")";
      return os.str();
    case ErrorKind::DuplicateTimeSeries:
      return "a time series with the same key already exists";
    case ErrorKind::DuplicateAssociation:
      return "duplicate association: " + text_;
    case ErrorKind::DuplicateAssociationId:
      os << "association id " << a_
         << " is already in use; explicit ids can only be supplied above the catalog's high-water mark, so a "
            "document's own ids fit a fresh store but not one that has already assigned ids of its own";
      return os.str();
    case ErrorKind::InvalidParameter:
      return "invalid parameter: " + text_;
    case ErrorKind::IntegrityError:
      return "integrity check failed: " + text_;
    case ErrorKind::IncompatibleFormat:
      return "store was written in on-disk format " + s1_ + ", but this build reads " + s2_ +
             "; the formats are incompatible and no in-place upgrade is available";
    case ErrorKind::CatalogMigrationRequired:
      os << "the store's catalog is at revision " << a_ << ", but this build writes revision " << b_
         << "; open the store once for writing (for example with the `vellumar` CLI) to upgrade it in place, "
            "then retry this read-only open";
      return os.str();
    case ErrorKind::CatalogTooNew:
      os << "the store's catalog is at revision " << a_ << ", which is newer than the revision " << b_
         << " this build understands; it was written by a newer vellumar and must not be opened by this one";
      return os.str();
    case ErrorKind::MismatchedArtifact:
      return "the HDF5 file and its catalog do not carry the same generation stamp (HDF5: " + s1_ +
             ", catalog: " + s2_ +
             "); they are halves of two different saves, most likely because a save was interrupted between "
             "writing the two files or because one of them was copied, replaced, or created without the other" +
             (text_.empty() ? std::string() : ". " + text_);
    case ErrorKind::StoreExists:
      return store_exists_message();
    case ErrorKind::StoreInUse:
      return "the store at " + text_ +
             " is already open in this process; a second handle would read and write the wrong packed "
             "columns. Close the existing handle first";
    case ErrorKind::ReadOnlyStore:
      return "store is read-only";
    case ErrorKind::ConnectionError:
      return "connection error: " + text_;
    case ErrorKind::Io:
      return "io error: " + text_;
    case ErrorKind::Sqlite:
      return "sqlite error: " + text_;
    case ErrorKind::Serialization:
      return "serialization error: " + text_;
  }
  // Reached only for a kind outside the enumeration, which gives an empty message.
  return {};
}

// Dumps the stored slots by kind. StoreExists shows only the path in text_, not its s1_ tag, s2_
// or a_, and DuplicateAssociationId shows only a_.
std::string TimeSeriesError::debug() const {
  std::ostringstream os;
  os << error_kind_name(kind_);
  switch (kind_) {
    case ErrorKind::NotFound:
    case ErrorKind::DuplicateTimeSeries:
    case ErrorKind::ReadOnlyStore:
      break;
    case ErrorKind::OwnerMismatch:
      os << " { id: " << a_ << ", expected_id: " << b_ << ", expected_category: " << quoted_text(s1_)
         << ", actual_id: " << c_ << ", actual_category: " << quoted_text(s2_) << " }";
      break;
    case ErrorKind::DuplicateAssociationId:
      os << "(" << a_ << ")";
      break;
    case ErrorKind::DuplicateAssociation:
    case ErrorKind::InvalidParameter:
    case ErrorKind::IntegrityError:
    case ErrorKind::ConnectionError:
    case ErrorKind::Io:
    case ErrorKind::Sqlite:
    case ErrorKind::Serialization:
      os << "(" << quoted_text(text_) << ")";
      break;
    case ErrorKind::IncompatibleFormat:
      os << " { found: " << quoted_text(s1_) << ", expected: " << quoted_text(s2_) << " }";
      break;
    case ErrorKind::CatalogMigrationRequired:
    case ErrorKind::CatalogTooNew:
      os << " { found: " << a_ << ", expected: " << b_ << " }";
      break;
    case ErrorKind::MismatchedArtifact:
      os << " { h5: " << quoted_text(s1_) << ", sqlite: " << quoted_text(s2_);
      if (!text_.empty()) os << ", note: " << quoted_text(text_);
      os << " }";
      break;
    case ErrorKind::StoreExists:
    case ErrorKind::StoreInUse:
      os << " { path: " << quoted_text(text_) << " }";
      break;
  }
  return os.str();
}

// Streams the user message, not debug().
std::ostream& operator<<(std::ostream& os, const TimeSeriesError& e) { return os << e.message(); }

}  // namespace vellumar
