#include "store/files/interrupted_save.h"

#include <sys/stat.h>

#include <string>
#include <string_view>
#include <vector>

#include "metadata/migrate.h"
#include "metadata/schema_check.h"
#include "metadata/schema.h"
#include "metadata/sqlite.h"
#include "store/files/file_ops.h"
#include "store/files/generation.h"
#include "store/files/leftovers.h"
#include "store/log_target.h"
#include "store/open.h"
#include "store/files/paths.h"
#include "store/files/side_files.h"
#include "vellumar/log/log.h"
#include "vellumar/text.h"

namespace vellumar::store {
namespace fs = std::filesystem;

namespace {

std::string shown(const fs::path& p) { return lossy_utf8(p.native()); }

// Whether `kept` is the staged catalogue of a save of the catalogue `cat`: a temporary of a
// staged kind beside it, in its folder.
bool is_staged_catalog(const fs::path& kept, const fs::path& cat) {
  if (parent_dir(kept) != parent_dir(cat)) return false;
  const std::string name = kept.filename().string();
  const std::optional<Temporary> t = temporary_of(name, cat.filename().string());
  return t && is_staged_catalog_kind(t->kind) && t->side_suffix.empty();
}

// A read-only connection to the kept catalogue `file` that changes nothing and makes no side
// files beside it: a save closes its staged catalogue, its log moved into the file, before the
// first rename, so the file alone holds it (a log a reader left is read with it).
Result<metadata::Connection> open_kept(const fs::path& file) {
  if (path_exists(append_to_file_name(file, "-wal"))) return metadata::open_read_only(file);
  VELLUMAR_ASSIGN_OR_RETURN(const std::string uri, metadata::immutable_uri_for_path(file));
  return metadata::Connection::open(uri, metadata::kOpenReadOnlyUri);
}

// Why the kept catalogue `file` must not be moved into place, or nothing when it may: it is not
// a regular file in its folder (a symbolic link, a named pipe, a device, a directory), or
// SQLite's own check of its pages finds damage, or it fails the checks every open of a catalogue
// makes (a revision this build does not know; schema objects no store makes, or one it makes missing).
Result<std::optional<std::string>> kept_catalog_fault(const fs::path& file) {
  if (Status st = refuse_irregular_file(file, false, "it"); !st.ok()) return std::optional<std::string>(st.error().message());
  // A second name elsewhere would keep seeing the store's later writes.
  if (struct stat st {}; ::lstat(file.c_str(), &st) == 0 && st.st_nlink != 1) {
    return std::optional<std::string>("it has " + std::to_string(st.st_nlink) + " names (hard links), not one");
  }
  for (const char* suffix : kCatalogSideSuffixes) {
    Status st = refuse_irregular_file(append_to_file_name(file, suffix), false, "its side file");
    if (!st.ok()) return std::optional<std::string>(st.error().message());
  }
  Result<std::optional<std::string>> fault = [&]() -> Result<std::optional<std::string>> {
    VELLUMAR_ASSIGN_OR_RETURN(metadata::Connection conn, open_kept(file));
    VELLUMAR_ASSIGN_OR_RETURN(metadata::Statement check, conn.prepare("PRAGMA quick_check"));
    VELLUMAR_ASSIGN_OR_RETURN(const bool row, check.step());
    VELLUMAR_ASSIGN_OR_RETURN(const std::string verdict, row ? check.get_text(0) : Result<std::string>(std::string()));
    // A page the check could not load for want of memory is reported in its text (SQLite's
    // "error code=7"): that says nothing about the file.
    if (verdict.find("error code=7") != std::string::npos) return metadata::sqlite_error(7, verdict);
    if (verdict != "ok") return std::optional<std::string>("SQLite's check of its pages found: " + verdict);
    VELLUMAR_RETURN_IF_ERROR(metadata::check_catalog_schema(conn));
    VELLUMAR_ASSIGN_OR_RETURN(const int64_t revision, metadata::migrate::read_revision(conn));
    if (revision > metadata::CATALOG_SCHEMA_REVISION) {
      return std::optional<std::string>(TimeSeriesError::catalog_too_new(revision, metadata::CATALOG_SCHEMA_REVISION).message());
    }
    return std::optional<std::string>();
  }();
  if (!fault.ok() && !is_out_of_memory(fault.error())) return std::optional<std::string>(fault.error().message());
  return fault;
}

std::string listed(const std::vector<fs::path>& files) {
  std::string text = "[";
  for (const fs::path& f : files) text += (text.size() > 1 ? ", " : "") + quoted_text(shown(f));
  return text + "]";
}

// Moves the staged catalogue `staged` over the catalogue `cat`, whose side files belong to the
// catalogue being replaced and go first; the staged name's side files, if a reader made any,
// go after.
Status move_into_place(FileOps& ops, const fs::path& staged, const fs::path& cat) {
  for (const char* suffix : kCatalogSideSuffixes) {
    VELLUMAR_RETURN_IF_ERROR(ops.remove(append_to_file_name(cat, suffix)));
  }
  VELLUMAR_RETURN_IF_ERROR(ops.rename(staged, cat, true));
  for (const char* suffix : kCatalogSideSuffixes) {
    VELLUMAR_RETURN_IF_ERROR(ops.remove(append_to_file_name(staged, suffix)));
  }
  return ops.sync_dir(parent_dir(cat));
}

}  // namespace

Result<std::optional<std::string>> kept_catalog_stamp(const fs::path& file) {
  // Nothing is opened that is no regular file in its folder, nor beside side files that are not:
  // a named pipe would block the open.
  if (!refuse_irregular_file(file, false, "").ok()) return std::optional<std::string>();
  for (const char* suffix : kCatalogSideSuffixes) {
    if (!refuse_irregular_file(append_to_file_name(file, suffix), false, "").ok()) return std::optional<std::string>();
  }
  Result<std::optional<std::string>> stamp = [&]() -> Result<std::optional<std::string>> {
    VELLUMAR_ASSIGN_OR_RETURN(metadata::Connection conn, open_kept(file));
    return catalog_stamp(conn);
  }();
  // Out of memory says nothing about the file, and is the error.
  if (!stamp.ok() && !is_out_of_memory(stamp.error())) return std::optional<std::string>();
  return stamp;
}

Status finish_interrupted_save(const fs::path& path, const std::optional<std::string>& array_stamp,
                               const std::optional<std::string>& catalog_stamp, PairCaller caller) {
  VELLUMAR_ASSIGN_OR_RETURN(const std::vector<fs::path> kept, kept_temporaries(path));
  auto refuse = [&](std::string note) -> Status {
    return TimeSeriesError::mismatched_artifact(array_stamp.value_or(kNoStamp), catalog_stamp.value_or(kNoStamp),
                                                std::move(note));
  };
  auto refuse_naming_kept = [&]() -> Status {
    if (kept.empty()) return refuse({});
    return refuse("Files that interrupted saves left beside the store are kept: " + listed(kept));
  };

  // Only the save that minted the array file's stamp staged a catalogue carrying it.
  const Result<fs::path> cat = rename_target(catalog_path(path));
  if (!array_stamp || !cat.ok()) return caller == PairCaller::OpenWithoutCatalog ? Status() : refuse_naming_kept();
  std::vector<fs::path> pairing;
  for (const fs::path& f : kept) {
    if (!is_staged_catalog(f, *cat)) continue;
    VELLUMAR_ASSIGN_OR_RETURN(const std::optional<std::string> stamp, kept_catalog_stamp(f));
    if (stamp == array_stamp) pairing.push_back(f);
  }
  if (caller == PairCaller::OpenWithoutCatalog) {
    if (pairing.empty()) return {};
    return refuse("The save that was interrupted kept its catalog as " + shown(pairing.front()) +
                  ", which pairs with the HDF5 file; a new empty catalog would leave it behind. Open the store "
                  "writable (Store.open), which moves it into place and finishes that save, or move that file away "
                  "first to give the HDF5 file an empty catalog. Files left beside the store: " + listed(kept));
  }
  // Two catalogues of one array file (a catalogue save that died after the save of the pair
  // did): which is the later one is not written anywhere.
  if (pairing.size() != 1) return refuse_naming_kept();
  const fs::path& staged = pairing.front();
  // Checked before any open advises the recovery or any writable open runs it: a catalogue that
  // would leave a store no open can use, or whose writes would go elsewhere, is never moved in.
  VELLUMAR_ASSIGN_OR_RETURN(const std::optional<std::string> fault, kept_catalog_fault(staged));
  if (fault) {
    return TimeSeriesError::integrity("the save of " + shown(path) + " that was interrupted kept its catalog as " +
                                      shown(staged) + ", which carries the HDF5 file's stamp but cannot be moved "
                                      "into place: " + *fault + ". Nothing was changed; move that file away (it may "
                                      "hold the rows of that save) to open the HDF5 file with an empty catalog "
                                      "(open_without_catalog). Files left beside the store: " + listed(kept));
  }
  if (caller == PairCaller::ReadOnlyOpen) {
    return refuse("The save that was interrupted kept its catalog as " + shown(staged) +
                  ", which pairs with the HDF5 file; open the store once writable, which moves it into place and "
                  "finishes that save. Files left beside the store: " + listed(kept));
  }
  VELLUMAR_RETURN_IF_ERROR(move_into_place(system_file_ops(), staged, *cat));
  VELLUMAR_EVENT(log::Level::Warn, kLogTarget, "finished a save that was interrupted between its two renames",
                 {"path", shown(path)}, {"catalog", shown(staged)});
  return {};
}

}  // namespace vellumar::store
