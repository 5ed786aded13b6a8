/*
 * Tests pin the exact user-facing text, debug form, kind and system code of TimeSeriesError values
 * built by its named factory functions, and the Result and TextResult plumbing that carries them.
 * Each table case is built by one factory and compared whole against its expected string, so a
 * wording change shows up as one failed case with the error's debug form attached. The io tests
 * check how system text and its numeric code are joined to a caller's context. The refused_open
 * cases check that an open intent plus an errno yields the system text followed by a diagnosis and
 * a remedy.
 */
#include "vellumar/error.h"

#include <gtest/gtest.h>

#include <cerrno>

#include "support/assert_ok.h"

namespace vellumar {
namespace {

// Payloads are inserted verbatim: an empty integrity detail still leaves the trailing colon and
// space. The same store_exists_array_file_alone error reads differently once at_copy() is applied,
// so at_copy swaps the remedy text while keeping both paths.
TEST(TimeSeriesError, MessagesInsertPayloadExactly) {
  struct Case {
    TimeSeriesError error;
    std::string message;
  };
  // owner_mismatch takes (id, expected_id, expected_category, actual_id, actual_category), as the
  // debug test below shows, but its message names the actual owner first and the expected owner
  // second.
  const Case cases[] = {
      {TimeSeriesError::not_found(), "time series not found"},
      {TimeSeriesError::invalid_parameter("x"), "invalid parameter: x"},
      {TimeSeriesError::integrity(""), "integrity check failed: "},
      {TimeSeriesError::owner_mismatch(7, 3, "Component", 4, "SupplementalAttribute"),
       "association 7 belongs to owner 4 (SupplementalAttribute), not to the expected owner 3 (Component)"},
      {TimeSeriesError::catalog_too_new(3, 2),
       "the store's catalog is at revision 3, which is newer than the revision 2 this build understands; it was "
       "written by a newer vellumar and must not be opened by this one"},
      {TimeSeriesError::incompatible_format("unspecified", "0.19.0"),
       "store was written in on-disk format unspecified, but this build reads 0.19.0; the formats are "
       "incompatible and no in-place upgrade is available"},
      {TimeSeriesError::catalog_migration_required(1, 2),
       "the store's catalog is at revision 1, but this build writes revision 2; open the store once for writing "
       "(for example with the `vellumar` CLI) to upgrade it in place, then retry this read-only open"},
      {TimeSeriesError::duplicate_association("x"), "duplicate association: x"},
      {TimeSeriesError::read_only_store(), "store is read-only"},
      {TimeSeriesError::sqlite(1, "no such table: t"), "sqlite error: no such table: t"},
      {TimeSeriesError::serialization("bad"), "serialization error: bad"},
      {TimeSeriesError::connection("c"), "connection error: c"},
      {TimeSeriesError::duplicate_time_series(), "a time series with the same key already exists"},
      {TimeSeriesError::duplicate_association_id(12),
       "association id 12 is already in use; explicit ids can only be supplied above the catalog's high-water "
       "mark, so a document's own ids fit a fresh store but not one that has already assigned ids of its own"},
      {TimeSeriesError::mismatched_artifact("aa", "none"),
       "the HDF5 file and its catalog do not carry the same generation stamp (HDF5: aa, catalog: none); they are "
       "halves of two different saves, most likely because a save was interrupted between writing the two files "
       "or because one of them was copied, replaced, or created without the other"},
      {TimeSeriesError::store_exists("/x/y.h5"),
       "a store already exists at /x/y.h5; creating one there would discard its arrays while leaving its catalog "
       "in place, which reopens as a store whose every array is missing. Open it instead, or create it with the "
       "explicit replacing form (overwrite=True) if you meant to discard it"},
      {TimeSeriesError::store_exists_at_copy("/x/y.h5"),
       "a store already exists at /x/y.h5; a copy is never written over a store. Copy to a path where there is "
       "none, or, to discard that store, delete its array file and its .sqlite catalog (with their side files, "
       "while no process has it open) first"},
      {TimeSeriesError::store_exists_array_file_alone("/x/y.h5", "/x/y.h5.sqlite"),
       "a store already exists at /x/y.h5, an HDF5 file without its catalog /x/y.h5.sqlite (an arrays-only save, a "
       "catalog kept in memory and never saved, or a deleted catalog leaves that). It holds a store's arrays "
       "without the rows that name them, which were in the catalog. Open its arrays with "
       "Store.open_without_catalog, which gives it a new, empty catalog, or create the store with the explicit "
       "replacing form (overwrite=True) if you meant to discard it"},
      {TimeSeriesError::store_exists_array_file_alone("/x/y.h5", "/x/y.h5.sqlite").at_copy(),
       "a store already exists at /x/y.h5, an HDF5 file without its catalog /x/y.h5.sqlite; a copy is never "
       "written over a store. Copy to a path where there is none, or, to discard that file, delete it (while no "
       "process has it open) first"},
      {TimeSeriesError::store_exists_catalog_alone("/x/y.h5.sqlite", "/x/y.h5").at_copy(),
       "a store already exists at /x/y.h5.sqlite, a catalog without its HDF5 file /x/y.h5; a copy is never "
       "written over a store. Copy to a path where there is none, or, to discard that catalog, delete it (with "
       "its side files, while no process has it open) first"},
      {TimeSeriesError::store_exists_at_arrays_save("/x/y.h5.sqlite", "/x/y.h5", true),
       "a store already exists at /x/y.h5, its catalog /x/y.h5.sqlite beside it; persist_arrays_to writes an HDF5 "
       "file alone, and a catalog beside it describes another store's arrays. Write the arrays to a path with no "
       "catalog beside it, or, to discard that store, delete its array file and its .sqlite catalog (with their "
       "side files, while no process has it open) first"},
      {TimeSeriesError::store_exists_at_new_catalog("/x/y.h5.sqlite", "/x/y.h5", false),
       "a store already exists at /x/y.h5.sqlite, a catalog without its HDF5 file /x/y.h5; open_without_catalog "
       "makes a new, empty catalog beside an HDF5 file and never replaces one. Put the HDF5 file back beside it "
       "and open the store with Store.open"},
      {TimeSeriesError::store_in_use("y.h5"),
       "the store at y.h5 is already open in this process; a second handle would read and write the wrong packed "
       "columns. Close the existing handle first"},
      {TimeSeriesError::io_message("cannot open store s: denied"), "io error: cannot open store s: denied"},
  };
  // The debug form is streamed only on failure, so a mismatch shows which factory produced the
  // wrong text.
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.message(), c.message) << c.error.debug();
  }
}

// Only the prefix is checked, because the description after the context comes from the platform's
// error category. text() is message() with the "io error: " lead removed, so it can be embedded in
// other text without the kind label.
TEST(TimeSeriesError, IoErrorsCarryTheSystemText) {
  const TimeSeriesError e = TimeSeriesError::io(std::make_error_code(std::errc::no_such_file_or_directory), "x.h5");
  EXPECT_EQ(e.kind(), ErrorKind::Io);
  EXPECT_EQ(e.message().rfind("io error: x.h5: ", 0), 0u);
  EXPECT_EQ(e.text(), e.message().substr(std::string("io error: ").size()));
}

// io() appends the system description only when the context does not already end with it, but
// always appends the numeric code in parentheses. For example, "cannot write x.h5" with EFBIG
// gains ": File too large (os error 27)", while a context already ending in "File too large" gains
// only " (os error 27)". An empty context leaves the bare description. code() returns the raw
// errno in every case.
TEST(TimeSeriesError, IoErrorsSayTheSystemTextOnce) {
  struct Case {
    const char* context;
    int err;
    const char* text;
  };
  const Case cases[] = {
      {"cannot write x.h5", EFBIG, "cannot write x.h5: File too large (os error 27)"},
      {"hdf5: H5Dwrite(): cannot write x.h5: File too large", EFBIG,
       "hdf5: H5Dwrite(): cannot write x.h5: File too large (os error 27)"},
      {"cannot create x.h5-journal: Permission denied", EACCES, "cannot create x.h5-journal: Permission denied (os error 13)"},
      {"", ENOSPC, "No space left on device (os error 28)"},
  };
  for (const Case& c : cases) {
    // The cases share one loop body, so the trace tags each failure with the context that produced
    // it.
    SCOPED_TRACE(c.context);
    const TimeSeriesError e = TimeSeriesError::io(std::error_code(c.err, std::system_category()), c.context);
    EXPECT_EQ(e.text(), c.text);
    EXPECT_EQ(e.code(), c.err);
  }
}

// In these cases the intent picks the verb ("open", "open ... for writing", "create"). The errno
// together with the intent picks the diagnosis and the remedy that follow the system text after a
// semicolon.
TEST(TimeSeriesError, ARefusedOpenNamesTheFileAndWhatToDo) {
  struct Case {
    OpenIntent intent;
    int err;
    const char* text;
  };
  // The file does not exist, so no user may read it.
  const Case cases[] = {
      {OpenIntent::Read, EACCES,
       "cannot open the catalog /nowhere/s.h5.sqlite: Permission denied (os error 13); this user may not read it: "
       "give this user read permission on the file (and write permission, to write to the store)"},
      {OpenIntent::Write, EROFS,
       "cannot open the catalog /nowhere/s.h5.sqlite for writing: Read-only file system (os error 30); its file "
       "system is mounted read-only: open the store with read_only=True"},
      {OpenIntent::Create, EACCES,
       "cannot create the catalog /nowhere/s.h5.sqlite: Permission denied (os error 13); this user may not create "
       "files in its folder: choose a folder this user may write to"},
  };
  for (const Case& c : cases) {
    // Besides the text, the error keeps kind Io and the errno passed in, as io() errors do.
    const TimeSeriesError e = refused_open("the catalog", "/nowhere/s.h5.sqlite", c.intent, c.err);
    EXPECT_EQ(e.kind(), ErrorKind::Io);
    EXPECT_EQ(e.code(), c.err);
    EXPECT_EQ(e.text(), c.text);
  }
}

// debug() prints the kind's CamelCase name. A single payload is printed in tuple form and several
// fields in a brace form naming each field. Strings are quoted with backslash escapes and numbers
// are printed bare. A kind with no payload prints only its name.
TEST(TimeSeriesError, DebugFormNamesKindAndFields) {
  EXPECT_EQ(TimeSeriesError::not_found().debug(), "NotFound");
  EXPECT_EQ(TimeSeriesError::invalid_parameter("a\"b").debug(), "InvalidParameter(\"a\\\"b\")");
  EXPECT_EQ(TimeSeriesError::catalog_too_new(3, 2).debug(), "CatalogTooNew { found: 3, expected: 2 }");
  EXPECT_EQ(TimeSeriesError::duplicate_association_id(5).debug(), "DuplicateAssociationId(5)");
  EXPECT_EQ(TimeSeriesError::owner_mismatch(7, 3, "Component", 4, "SupplementalAttribute").debug(),
            "OwnerMismatch { id: 7, expected_id: 3, expected_category: \"Component\", actual_id: 4, "
            "actual_category: \"SupplementalAttribute\" }");
  EXPECT_EQ(TimeSeriesError::store_in_use("p").debug(), "StoreInUse { path: \"p\" }");
  EXPECT_EQ(TimeSeriesError::mismatched_artifact("a", "b").debug(), "MismatchedArtifact { h5: \"a\", sqlite: \"b\" }");
}

// Debug forms quote their texts the way messages quote names, so a control character in a
// caller's text cannot break the line it is logged on.
TEST(TimeSeriesError, DebugFormEscapesControlCharacters) {
  EXPECT_EQ(TimeSeriesError::invalid_parameter(std::string("a\x01\nb\0", 5)).debug(),
            "InvalidParameter(\"a\\u{1}\\nb\\0\")");
  EXPECT_EQ(TimeSeriesError::incompatible_format("0.1\x7f", "0.19.0").debug(),
            "IncompatibleFormat { found: \"0.1\\u{7f}\", expected: \"0.19.0\" }");
}

// Result<int> holds either a value or a TimeSeriesError, and a lambda can return either one
// directly. VELLUMAR_ASSIGN_OR_RETURN either binds parse's value to v or returns its error from
// twice. So twice(2) yields 4 and then 5, while twice(-1) returns InvalidParameter without
// reaching v + 1.
TEST(Result, CarriesValueOrError) {
  auto parse = [](int x) -> Result<int> {
    if (x < 0) return TimeSeriesError::invalid_parameter("negative");
    return x * 2;
  };
  auto twice = [&](int x) -> Result<int> {
    VELLUMAR_ASSIGN_OR_RETURN(int v, parse(x));
    return v + 1;
  };
  EXPECT_EQ(*twice(2), 5);
  ASSERT_FALSE(twice(-1).ok());
  VELLUMAR_EXPECT_ERROR_KIND(ErrorKind::InvalidParameter, twice(-1));

  // TextResult carries a bare string as its error. as_invalid turns that string into an
  // InvalidParameter error, so the message gains the "invalid parameter: " prefix.
  TextResult<std::string> text_err = unexpected(std::string("bad"));
  TextResult<std::string> text_ok = std::string("good");
  EXPECT_FALSE(text_err.ok());
  VELLUMAR_EXPECT_OK(text_ok);
  auto wrapped = as_invalid(std::move(text_err));
  EXPECT_EQ(wrapped.error().message(), "invalid parameter: bad");
}

}  // namespace
}  // namespace vellumar
