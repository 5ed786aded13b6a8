#include "store/interrupted_save.h"

#include <string>
#include <string_view>
#include <vector>

#include "metadata/sqlite.h"
#include "store/file_ops.h"
#include "store/generation.h"
#include "store/leftovers.h"
#include "store/log_target.h"
#include "store/open.h"
#include "store/paths.h"
#include "vellumar/log/log.h"
#include "vellumar/text.h"

namespace vellumar::store {
namespace fs = std::filesystem;

namespace {

constexpr size_t kTagLength = 16;
// The staged names that saves, creates and copies give the catalogue of a new pair.
constexpr const char* kStagedCatalogKinds[] = {".persist-", ".create-", ".copy-"};

std::string shown(const fs::path& p) { return lossy_utf8(p.native()); }

// Whether `kept` is the staged catalogue of a save of the catalogue `cat`.
bool is_staged_catalog(const fs::path& kept, const fs::path& cat) {
  const std::string name = kept.filename().string();
  if (name.size() < kTagLength) return false;
  const std::string tag = name.substr(name.size() - kTagLength);
  if (parent_dir(kept) != parent_dir(cat)) return false;
  for (const char* kind : kStagedCatalogKinds) {
    if (kept.filename() == append_to_file_name(cat, kind + tag).filename()) return true;
  }
  return false;
}

// The stamp a staged catalogue carries, read without changing the file or making side files
// beside it: a save closes its staged catalogue, its log moved into the file, before the first
// rename, so the file alone holds it. Nothing when it cannot be read, except for want of
// memory: that says nothing about the file, and is the error.
Result<std::optional<std::string>> staged_stamp(const fs::path& file) {
  Result<std::optional<std::string>> stamp = [&]() -> Result<std::optional<std::string>> {
    Result<metadata::Connection> conn = TimeSeriesError::io_message("unread");
    if (path_exists(append_to_file_name(file, "-wal"))) {
      conn = metadata::open_read_only(file);
    } else {
      VELLUMAR_ASSIGN_OR_RETURN(const std::string uri, metadata::immutable_uri_for_path(file));
      conn = metadata::Connection::open(uri, metadata::kOpenReadOnlyUri);
    }
    if (!conn.ok()) return std::move(conn).error();
    return catalog_stamp(*conn);
  }();
  if (!stamp.ok() && !is_out_of_memory(stamp.error())) return std::optional<std::string>();
  return stamp;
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

Status finish_interrupted_save(const fs::path& path, const std::optional<std::string>& array_stamp,
                               const std::optional<std::string>& catalog_stamp, bool read_only) {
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
  if (!array_stamp || !cat.ok()) return refuse_naming_kept();
  std::vector<fs::path> pairing;
  for (const fs::path& f : kept) {
    if (!is_staged_catalog(f, *cat)) continue;
    VELLUMAR_ASSIGN_OR_RETURN(const std::optional<std::string> stamp, staged_stamp(f));
    if (stamp == array_stamp) pairing.push_back(f);
  }
  // Two catalogues of one array file (a catalogue save that died after the save of the pair
  // did): which is the later one is not written anywhere.
  if (pairing.size() != 1) return refuse_naming_kept();
  const fs::path& staged = pairing.front();
  if (read_only) {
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
