#include "store/files/interrupted_save.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "metadata/migrate.h"
#include "metadata/schema_check.h"
#include "metadata/schema.h"
#include "metadata/sqlite.h"
#include "store/files/catalog_publish.h"
#include "store/files/file_ops.h"
#include "store/files/generation.h"
#include "store/files/made_files.h"
#include "store/files/leftovers.h"
#include "store/log_target.h"
#include "store/open.h"
#include "store/files/paths.h"
#include "store/files/replace_rights.h"
#include "store/files/side_files.h"
#include "vellumar/log/log.h"
#include "vellumar/text.h"

namespace vellumar::store {
namespace fs = std::filesystem;

namespace {

std::string shown(const fs::path& p) { return lossy_utf8(p.native()); }

// An error's text where it says why something else failed: an Io error's own words, without the
// "io error: " its message begins with.
std::string cause(const TimeSeriesError& e) { return e.is(ErrorKind::Io) ? e.text() : e.message(); }

// Whether `kept` is the staged catalogue of a save of the catalogue `cat`: a temporary of a
// staged kind beside it, in its folder.
bool is_staged_catalog(const fs::path& kept, const fs::path& cat) {
  if (parent_dir(kept) != parent_dir(cat)) return false;
  const std::string name = kept.filename().string();
  const std::optional<Temporary> t = temporary_of(name, cat.filename().string());
  return t && is_staged_catalog_kind(t->kind) && t->side_suffix.empty();
}

// Why `file` (a staged catalogue, or `what`, one of its side files) cannot be read: it is there
// but is no regular file in its folder, or it cannot be opened for reading (another user's file).
// Nothing when it can, or is not there.
std::optional<TimeSeriesError> unreadable_file(const fs::path& file, std::string_view what) {
  if (Status st = refuse_irregular_file(file, false, what); !st.ok()) return std::move(st).error();
  // Only a regular file (or none) is opened here, so the open cannot block.
  const int fd = ::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd >= 0) {
    ::close(fd);
    return std::nullopt;
  }
  if (errno == ENOENT) return std::nullopt;
  return TimeSeriesError::io(std::error_code(errno, std::system_category()),
                             "cannot read " + std::string(what) + " " + shown(file));
}

// A rollback journal beside the staged catalogue `file` may be the hot journal of a write cut
// short (a catalogue being built switches into write-ahead-log mode through one). A read-only
// connection cannot roll it back, and so cannot read the file; a caller that may write lets
// SQLite settle it first, through a connection of its own that never follows a symbolic link and
// never creates the file: SQLite rolls a hot journal back to the last commit, as any writer's
// first read does. Only a regular file beside regular side files is opened. Failures are left to
// the reading that follows, which then finds the stamp unreadable.
void settle_kept_journal(const fs::path& file) {
  if (!path_exists(append_to_file_name(file, "-journal"))) return;
  if (unreadable_file(file, "")) return;
  for (const char* suffix : kCatalogSideSuffixes) {
    if (unreadable_file(append_to_file_name(file, suffix), "")) return;
  }
  Result<metadata::Connection> conn = metadata::open_own_file(file);
  if (!conn.ok() || !conn->set_busy_timeout(5000).ok()) return;
  (void)conn->execute_batch("SELECT count(*) FROM sqlite_schema;");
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
    VELLUMAR_ASSIGN_OR_RETURN(metadata::Connection conn, open_staged_catalog(file));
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
  // Neither running out of memory nor another process's lock says anything about the file.
  if (!fault.ok() && !is_out_of_memory(fault.error()) && !metadata::is_lock_wait(fault.error())) {
    return std::optional<std::string>(fault.error().message());
  }
  return fault;
}

std::string listed(const std::vector<fs::path>& files) {
  std::string text = "[";
  for (const fs::path& f : files) text += (text.size() > 1 ? ", " : "") + quoted_text(shown(f));
  return text + "]";
}

// Folds the log of the kept catalogue `file`, which carries `stamp`, into the file through a
// connection of its own, so that the file alone holds what its checks read through the log:
// renamed into place, it is opened without the log it had under the staged name. Checked: the
// checkpoint must finish, the log must be gone or empty afterwards, and the file alone must
// still carry `stamp`. Nothing happens without a log.
Status fold_kept_log(FileOps& ops, const fs::path& file, const std::string& stamp) {
  const fs::path wal = append_to_file_name(file, "-wal");
  if (!path_exists(wal)) return {};
  VELLUMAR_RETURN_IF_ERROR(ops.write(file, [&]() -> Status {
    // Never creating it, and never through a symbolic link put at the name since the checks.
    VELLUMAR_ASSIGN_OR_RETURN(metadata::Connection conn, metadata::open_own_file(file));
    VELLUMAR_RETURN_IF_ERROR(conn.set_busy_timeout(5000));
    VELLUMAR_ASSIGN_OR_RETURN(const bool read_only, conn.is_read_only("main"));
    if (read_only) {
      return TimeSeriesError::io(std::error_code(EACCES, std::system_category()), "cannot write " + shown(file));
    }
    VELLUMAR_ASSIGN_OR_RETURN(metadata::Statement fold, conn.prepare("PRAGMA wal_checkpoint(TRUNCATE)"));
    VELLUMAR_ASSIGN_OR_RETURN(const bool row, fold.step());
    VELLUMAR_ASSIGN_OR_RETURN(const int64_t blocked, row ? fold.get_int64(0) : Result<int64_t>(int64_t{1}));
    if (blocked != 0) {
      return metadata::sqlite_error(SQLITE_BUSY, "the checkpoint of its log could not finish because another "
                                    "connection is reading it", file.native());
    }
    // Dropping the connection, the last one, removes the (now empty) log and its index.
    return {};
  }));
  struct stat st {};
  if (::lstat(wal.c_str(), &st) == 0 && st.st_size != 0) {
    return TimeSeriesError::io_message("the log " + shown(wal) + " still holds " + std::to_string(st.st_size) +
                                       " bytes after its checkpoint");
  }
  VELLUMAR_ASSIGN_OR_RETURN(const KeptStamp folded, read_kept_stamp(file));
  if (folded.unreadable) return *folded.unreadable;
  if (folded.stamp != stamp) {
    return TimeSeriesError::io_message("after its log was folded into it, " + shown(file) + " carries the stamp " +
                                       folded.stamp.value_or(kNoStamp) + ", not " + stamp);
  }
  return {};
}

// Puts the staged catalogue `staged` into place at the catalogue `cat` (publish_catalog: written
// into the catalogue that is there, or moved to the name where none can take it), then removes
// the staged file where its content was written in place, and its side files (its log already
// folded into it, or an index a reader made).
Status move_into_place(FileOps& ops, const fs::path& staged, const fs::path& cat) {
  std::optional<CatalogTaken> taken;
  VELLUMAR_RETURN_IF_ERROR(publish_catalog(ops, staged, cat, parent_dir(cat), CatalogLogNames(cat), true, taken));
  if (taken == CatalogTaken::InPlace) VELLUMAR_RETURN_IF_ERROR(ops.remove(staged));
  for (const char* suffix : kCatalogSideSuffixes) {
    VELLUMAR_RETURN_IF_ERROR(ops.remove(append_to_file_name(staged, suffix)));
  }
  return ops.sync_dir(parent_dir(cat));
}

// The refusal of every caller that finds a staged catalogue `kept` whose stamp could not be read
// (`why`): it may be the catalogue that a save of the array file at `path` kept, so it is not
// passed over, and what to do depends on who asked. The halves at the store's names do not pair
// (the catalogue's missing or of another stamp), which is what the refusal's class says.
TimeSeriesError refuse_unreadable_kept(const fs::path& path, const std::optional<std::string>& array_stamp,
                                       const CatalogFound& catalog, const fs::path& kept, const TimeSeriesError& why,
                                       PairCaller caller, const std::vector<fs::path>& left) {
  const fs::path cat = catalog_path(path);
  std::string text = "The HDF5 file " + shown(path) +
                     (catalog.exists ? " and its catalog " + shown(cat) + " do not carry the same stamp"
                                     : " has no catalog (" + shown(cat) + " is missing)") +
                     ", and " + shown(kept) + ", which may be the catalog that an interrupted save kept for it, was "
                     "not taken because its stamp cannot be read: " + cause(why) + ". Nothing was changed. ";
  if (caller == PairCaller::OpenWithoutCatalog) {
    text += "A new empty catalog would leave that file behind: once it can be read (by the user who ran the save, "
            "with side files that are regular files), open the store writable (Store.open), which finishes that "
            "save if the file is its catalog, or move the file away to give the HDF5 file an empty catalog";
  } else {
    text += "A save may be waiting there to be finished: once that file can be read (by the user who ran the save, "
            "with side files that are regular files), open the store writable, which checks it and moves it into "
            "place; or move it away if it is no catalog of this store";
  }
  return TimeSeriesError::mismatched_artifact(array_stamp.value_or(kNoStamp), catalog.stamp.value_or(kNoStamp),
                                              text + ". Files left beside the store: " + listed(left));
}

// An open of the array file at `path` (stamp `array_stamp`) without a catalogue and without a
// kept one beside it: its catalogue was kept in memory and never saved, or no catalogue was ever
// made for it (an arrays-only save), or it was deleted. A stamped file is half of a pair whose
// catalogue is missing (MismatchedArtifact, its stamp against "none", in words of its own: it is
// no half of two saves); an unstamped one is refused as the connection to its missing catalogue
// refuses it (an SQLite error, SQLITE_CANTOPEN). Both say what the file is, what most likely left
// it alone and which call opens its arrays. Files that saves left may be there, catalogues among
// them: none carries this file's stamp.
TimeSeriesError lone_array_file(const fs::path& path, const std::optional<std::string>& array_stamp,
                                const std::vector<fs::path>& left) {
  const std::string beside =
      left.empty() ? ", and no catalog that an interrupted save kept is beside it"
                   : ", and none of the files that saves left beside it is a catalog that pairs with it (carries its "
                     "stamp): " + listed(left);
  const std::string stamps = array_stamp ? " (generation stamps HDF5: " + *array_stamp + ", catalog: none)" : "";
  const std::string text =
      "cannot open store " + shown(path) + ": it is an HDF5 file without a catalog (" + shown(catalog_path(path)) +
      " is missing)" + beside + stamps +
      ". Most likely its catalog was kept in memory (catalog=\"memory\") and never saved (persist_catalog or "
      "persist_to), or that save was cut short before it wrote the catalog; persist_arrays_to also writes an HDF5 "
      "file alone. Store.open_without_catalog opens its arrays, giving it an empty catalog (the rows were in the "
      "catalog)";
  if (array_stamp) return TimeSeriesError::mismatched_artifact_alone(*array_stamp, text);
  return TimeSeriesError::sqlite(SQLITE_CANTOPEN, text);
}

}  // namespace

Result<KeptStamp> read_kept_stamp(const fs::path& file) {
  auto unreadable = [](TimeSeriesError why) { return KeptStamp{std::nullopt, std::move(why)}; };
  if (!path_exists(file)) return KeptStamp{};
  if (std::optional<TimeSeriesError> why = unreadable_file(file, "the staged catalog")) return unreadable(*why);
  for (const char* suffix : kCatalogSideSuffixes) {
    if (std::optional<TimeSeriesError> why = unreadable_file(append_to_file_name(file, suffix), "its side file")) {
      return unreadable(*why);
    }
  }
  Result<std::optional<std::string>> stamp = [&]() -> Result<std::optional<std::string>> {
    VELLUMAR_ASSIGN_OR_RETURN(metadata::Connection conn, open_staged_catalog(file));
    return catalog_stamp(conn);
  }();
  if (stamp.ok()) return KeptStamp{std::move(stamp).value(), std::nullopt};
  // Out of memory says nothing about the file, and is the error; so is another process's lock.
  if (is_out_of_memory(stamp.error()) || metadata::is_lock_wait(stamp.error())) return std::move(stamp).error();
  if (!path_exists(file)) return KeptStamp{};
  return unreadable(TimeSeriesError::io_message("SQLite could not read the staged catalog " + shown(file) + ": " +
                                                stamp.error().message()));
}

Status finish_interrupted_save(const fs::path& path, const std::optional<std::string>& array_stamp,
                               const CatalogFound& catalog, PairCaller caller) {
  VELLUMAR_ASSIGN_OR_RETURN(const std::vector<fs::path> kept, kept_temporaries(path));
  auto refuse = [&](std::string note) -> Status {
    return TimeSeriesError::mismatched_artifact(array_stamp.value_or(kNoStamp), catalog.stamp.value_or(kNoStamp),
                                                std::move(note));
  };
  auto refuse_naming_kept = [&]() -> Status {
    if (kept.empty()) return refuse({});
    return refuse("Files that interrupted saves left beside the store are kept: " + listed(kept));
  };

  // Only the save that minted the array file's stamp staged a catalogue carrying it.
  const Result<fs::path> cat = rename_target(catalog_path(path));
  if (!array_stamp || !cat.ok()) {
    if (caller == PairCaller::OpenWithoutCatalog) return {};
    if (!catalog.exists && cat.ok()) return lone_array_file(path, array_stamp, kept);
    return refuse_naming_kept();
  }
  std::vector<fs::path> pairing;
  std::optional<std::pair<fs::path, TimeSeriesError>> unreadable;
  for (const fs::path& f : kept) {
    if (!is_staged_catalog(f, *cat)) continue;
    if (caller != PairCaller::ReadOnlyOpen) settle_kept_journal(f);
    VELLUMAR_ASSIGN_OR_RETURN(KeptStamp seen, read_kept_stamp(f));
    if (seen.unreadable) {
      if (!unreadable) unreadable.emplace(f, std::move(*seen.unreadable));
    } else if (seen.stamp == array_stamp) {
      pairing.push_back(f);
    }
  }
  if (caller == PairCaller::OpenWithoutCatalog && !pairing.empty()) {
    return refuse("The save that was interrupted kept its catalog as " + shown(pairing.front()) +
                  ", which pairs with the HDF5 file; a new empty catalog would leave it behind. Open the store "
                  "writable (Store.open), which moves it into place and finishes that save, or move that file away "
                  "first to give the HDF5 file an empty catalog. Files left beside the store: " + listed(kept));
  }
  // A catalogue whose stamp could not be read may be the one that pairs: nothing is decided on a
  // guess, neither which catalogue to move in nor that there is none.
  if (unreadable) {
    return refuse_unreadable_kept(path, array_stamp, catalog, unreadable->first, unreadable->second, caller, kept);
  }
  if (caller == PairCaller::OpenWithoutCatalog) return {};
  if (pairing.empty() && !catalog.exists) return lone_array_file(path, array_stamp, kept);
  // Two catalogues of one array file (a catalogue save that died after the save of the pair
  // did): which is the later one is not written anywhere.
  if (pairing.size() != 1) return refuse_naming_kept();
  const fs::path& staged = pairing.front();
  auto cannot_move = [&](const std::string& why) -> Status {
    return TimeSeriesError::integrity("the save of " + shown(path) + " that was interrupted kept its catalog as " +
                                      shown(staged) + ", which carries the HDF5 file's stamp but cannot be moved "
                                      "into place: " + why + ". Nothing was moved; move that file away (it may "
                                      "hold the rows of that save) to open the HDF5 file with an empty catalog "
                                      "(open_without_catalog). Files left beside the store: " + listed(kept));
  };
  // Checked before any open advises the recovery or any writable open runs it: a catalogue that
  // would leave a store no open can use, or whose writes would go elsewhere, is never moved in.
  VELLUMAR_ASSIGN_OR_RETURN(const std::optional<std::string> fault, kept_catalog_fault(staged));
  if (fault) return cannot_move(*fault);
  if (caller == PairCaller::ReadOnlyOpen) {
    return refuse("The save that was interrupted kept its catalog as " + shown(staged) +
                  ", which pairs with the HDF5 file; open the store once writable, which moves it into place and "
                  "finishes that save. Files left beside the store: " + listed(kept));
  }
  // A catalogue this user may not replace (another user's, in a sticky folder) is refused before
  // anything is changed, as the rename would refuse it: the save stays cut. One it may not write
  // is replaced all the same: the save is finished, and the open then refuses the catalogue's
  // mode as it refuses it on any store, which a read-only open reads whole.
  VELLUMAR_RETURN_IF_ERROR(check_replaceable(*cat, "the catalog", Replacement::NameOnly));
  FileOps& ops = system_file_ops();
  if (Status folded = fold_kept_log(ops, staged, *array_stamp); !folded.ok()) {
    if (is_out_of_memory(folded.error()) || metadata::is_lock_wait(folded.error())) return folded;
    return cannot_move("its log could not be folded into it: " + cause(folded.error()));
  }
  VELLUMAR_RETURN_IF_ERROR(move_into_place(ops, staged, *cat));
  VELLUMAR_EVENT(log::Level::Warn, kLogTarget, "finished a save that was interrupted between its two renames",
                 {"path", shown(path)}, {"catalog", shown(staged)});
  return {};
}

}  // namespace vellumar::store
