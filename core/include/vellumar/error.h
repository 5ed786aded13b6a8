// TimeSeriesError: the one error type of the engine, and Result<T>, the value-or-error
// that every fallible operation of the core returns.
#pragma once

#include <cstdint>
#include <new>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

#include "vellumar/expected.h"

namespace vellumar {

// The eighteen kinds, in their fixed order.
enum class ErrorKind : int {
  NotFound = 0,
  OwnerMismatch,
  DuplicateTimeSeries,
  DuplicateAssociation,
  DuplicateAssociationId,
  InvalidParameter,
  IntegrityError,
  IncompatibleFormat,
  CatalogMigrationRequired,
  CatalogTooNew,
  MismatchedArtifact,
  StoreExists,
  StoreInUse,
  ReadOnlyStore,
  ConnectionError,
  Io,
  Sqlite,
  Serialization,
};

// Which of a store's two files a StoreExists error found where a store's files were to be
// written: its text names only what is there. EmptyFileAlone: an empty file at the catalogue's
// name, without the array file, which holds no store.
enum class StoreFilesFound : int { Both = 0, ArrayFileAlone, CatalogAlone, EmptyFileAlone };

// Name of a kind as written in the debug form ("NotFound", ...).
const char* error_kind_name(ErrorKind kind);

// An SQLite failure: the primary or extended result code and SQLite's own message.
struct SqliteFailure {
  int code = 0;
  std::string message;
};

class TimeSeriesError {
 public:
  // Constructors, one per kind.
  static TimeSeriesError not_found();
  static TimeSeriesError owner_mismatch(int64_t id, int64_t expected_id, std::string expected_category,
                                        int64_t actual_id, std::string actual_category);
  static TimeSeriesError duplicate_time_series();
  static TimeSeriesError duplicate_association(std::string text);
  static TimeSeriesError duplicate_association_id(int64_t id);
  static TimeSeriesError invalid_parameter(std::string text);
  static TimeSeriesError integrity(std::string text);
  static TimeSeriesError incompatible_format(std::string found, std::string expected);
  static TimeSeriesError catalog_migration_required(int64_t found, int64_t expected);
  static TimeSeriesError catalog_too_new(int64_t found, int64_t expected);
  // `note`, when given, follows the fixed sentence: what was found beside the two files.
  static TimeSeriesError mismatched_artifact(std::string h5, std::string sqlite, std::string note = {});
  // MismatchedArtifact met where the array file, stamped `h5`, has no catalogue at all (its
  // sqlite side "none"): `text` says it all, in place of the fixed sentence about halves of two
  // saves.
  static TimeSeriesError mismatched_artifact_alone(std::string h5, std::string text);
  static TimeSeriesError store_exists(std::string path);
  static TimeSeriesError store_in_use(std::string path);
  static TimeSeriesError read_only_store();
  // StoreExists met by a copy (open_copy), which has no replacing form: its text says what to do
  // instead.
  static TimeSeriesError store_exists_at_copy(std::string path);
  // StoreExists met by a create where only the catalogue `catalog` is, without the array file
  // `array_file`: its text says what to do, as no open can use such a catalogue.
  static TimeSeriesError store_exists_catalog_alone(std::string catalog, std::string array_file);
  // The same where the file at the catalogue's name `catalog` is an empty file, which no open
  // counts as a catalogue: its text names that file and says what to do with it.
  static TimeSeriesError store_exists_empty_file_alone(std::string catalog, std::string array_file);
  // StoreExists met by a create where only the array file `array_file` is, without its catalogue
  // `catalog`: its text says what the file holds and which call opens it.
  static TimeSeriesError store_exists_array_file_alone(std::string array_file, std::string catalog);
  // StoreExists met by persist_arrays_to, which writes an array file alone, where the catalogue
  // `catalog` is beside its destination `array_file`, with or without an array file there.
  static TimeSeriesError store_exists_at_arrays_save(std::string catalog, std::string array_file,
                                                     bool array_file_there);
  // StoreExists met by a write of an array file alone where a save of the store at `path` that
  // was cut between its renames kept its catalogue as `catalog`: its text says what to do.
  static TimeSeriesError store_exists_kept_catalog(std::string catalog, std::string path);
  static TimeSeriesError connection(std::string text);
  // Conversions from the wrapped library errors. The Io text is "{context}: {system text} (os
  // error {n})", or "{context} (os error {n})" when the context already holds the system's text.
  static TimeSeriesError io(std::error_code ec, std::string context = {});
  // An Io error whose text says it all; `code` is the errno it stands for (0 when none).
  static TimeSeriesError io_message(std::string text, int code = 0);
  // `file`: the database file the failure was met on, when one is known (sqlite_file()).
  static TimeSeriesError sqlite(int code, std::string message, std::string file = {});
  static TimeSeriesError serialization(std::string message);
  // The out-of-memory error with the fixed text of its kind (out_of_memory() gives it when its
  // own text cannot be held); making it allocates nothing.
  static TimeSeriesError out_of_memory_fixed() noexcept;

  ErrorKind kind() const { return kind_; }
  bool is(ErrorKind k) const { return kind_ == k; }

  // The display form: the kind's fixed sentence with its payload inserted.
  std::string message() const;
  // Whether a MismatchedArtifact error is one of an array file without a catalogue
  // (mismatched_artifact_alone).
  bool catalog_missing() const { return kind_ == ErrorKind::MismatchedArtifact && a_ == 1; }
  // StoreExists met by open_without_catalog, which makes a new catalogue and never replaces one,
  // where the catalogue `catalog` of the array file `array_file` is already there, with or
  // without that array file.
  static TimeSeriesError store_exists_at_new_catalog(std::string catalog, std::string array_file,
                                                     bool array_file_there);
  // A create's StoreExists as a copy (open_copy) meets it: the same files found, and a text that
  // points to no replacing form, as a copy has none.
  TimeSeriesError at_copy() const;
  // Which of a store's files a StoreExists error found.
  StoreFilesFound files_found() const { return static_cast<StoreFilesFound>(a_); }
  // The same error with `text` in place of its text (see text()), its kind and the rest of its
  // payload kept.
  TimeSeriesError with_text(std::string text) const;
  // The debug form: the kind's name followed by its payload.
  std::string debug() const;

  // Payload accessors. `text()` is the single text of DuplicateAssociation, InvalidParameter,
  // IntegrityError and ConnectionError, the note of MismatchedArtifact, and the wrapped error's
  // own text for Io, Sqlite and Serialization; `id()` is the id of OwnerMismatch and
  // DuplicateAssociationId.
  const std::string& text() const { return text_; }
  int64_t id() const { return a_; }
  int64_t expected_id() const { return b_; }
  int64_t actual_id() const { return c_; }
  const std::string& expected_category() const { return s1_; }
  const std::string& actual_category() const { return s2_; }
  // IncompatibleFormat found/expected, MismatchedArtifact h5/sqlite.
  const std::string& found_text() const { return s1_; }
  const std::string& expected_text() const { return s2_; }
  // CatalogMigrationRequired / CatalogTooNew revisions.
  int64_t found_revision() const { return a_; }
  int64_t expected_revision() const { return b_; }
  // StoreExists / StoreInUse.
  const std::string& path() const { return text_; }
  // Sqlite result code; Io errno value (0 when unknown).
  int code() const { return static_cast<int>(c_); }
  // Sqlite: the database file the failure was met on (empty when unknown).
  const std::string& sqlite_file() const { return s1_; }

  bool operator==(const TimeSeriesError&) const = default;

 private:
  explicit TimeSeriesError(ErrorKind k) : kind_(k) {}
  // StoreExists naming `path`, the file found, and `other`, the store's other file when known.
  static TimeSeriesError store_exists_found(std::string path, std::string other, StoreFilesFound found);
  // The display form of StoreExists: what the call that met it (its marker) and the files found
  // call for.
  std::string store_exists_message() const;

  ErrorKind kind_;
  std::string text_;
  std::string s1_;
  std::string s2_;
  int64_t a_ = 0;
  int64_t b_ = 0;
  int64_t c_ = 0;
};

std::ostream& operator<<(std::ostream& os, const TimeSeriesError& e);

template <typename T>
using Result = Expected<T, TimeSeriesError>;
using Status = Expected<void, TimeSeriesError>;

// Lower layers of the data model report plain message texts; callers wrap them as
// InvalidParameter (caller input) or IntegrityError (stored data). Return errors with
// `unexpected(text)` so that a TextResult<std::string> stays unambiguous.
template <typename T>
using TextResult = Expected<T, std::string>;
using TextStatus = Expected<void, std::string>;

// Wraps the text error of `r` as the given kind.
template <typename T>
Result<T> as_invalid(TextResult<T> r) {
  if (r.ok()) {
    if constexpr (std::is_void_v<T>) return {};
    else return std::move(r).value();
  }
  return TimeSeriesError::invalid_parameter(std::move(r).error());
}
template <typename T>
Result<T> as_integrity(TextResult<T> r) {
  if (r.ok()) {
    if constexpr (std::is_void_v<T>) return {};
    else return std::move(r).value();
  }
  return TimeSeriesError::integrity(std::move(r).error());
}

// Running out of memory: the Io error of ENOMEM, `context` naming what could not be held.
// The binding raises it as MemoryError. Making it never fails: when memory is too short even
// for its text, the error carries the fixed text of its kind, which needs no allocation, so
// that no failure goes undescribed and no error path throws.
TimeSeriesError out_of_memory(std::string_view context) noexcept;
inline bool is_out_of_memory(const TimeSeriesError& e) {
  return e.is(ErrorKind::Io) && e.code() == static_cast<int>(std::errc::not_enough_memory);
}

// What an open of a file was for, which decides what its refusal tells the user to do.
enum class OpenIntent { Read, Write, Create };

// Whether `err` is an open's refusal by the system: the file's permissions (EACCES, EPERM) or a
// file system mounted read-only (EROFS), not anything the file holds.
bool is_refused_open(int err);

// The Io error of an open of `path` (`what` names the file: "the HDF5 file", "the catalog")
// that the system refused with `err` (see is_refused_open): the file, the system's text, and
// what to do (open the store read-only, or change the permissions).
TimeSeriesError refused_open(std::string_view what, std::string_view path, OpenIntent intent, int err);

// Runs `f`, whose result is a Result or a Status, and turns the standard library's
// out-of-memory and length errors into the error `failure()` makes, so that no C++ exception
// crosses a component's interface. Each component runs its public calls through it once, at
// the boundary; `f` must leave its state as it was when it throws. Nothing escapes it: when `failure()` itself
// runs out of memory, the error is the out-of-memory error with its fixed text.
template <typename Failure, typename F>
auto catch_alloc_failure_as(Failure failure, F&& f) -> decltype(f()) {
  try {
    return f();
  } catch (const std::bad_alloc&) {
  } catch (const std::length_error&) {
  }
  try {
    return failure();
  } catch (const std::bad_alloc&) {
  } catch (const std::length_error&) {
  }
  return out_of_memory({});
}

// The same with the out-of-memory error `text`.
template <typename F>
auto catch_alloc_failure(const char* text, F&& f) -> decltype(f()) {
  return catch_alloc_failure_as([text] { return out_of_memory(text); }, std::forward<F>(f));
}

}  // namespace vellumar
