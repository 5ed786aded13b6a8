/*
 * Opens the copied array file and catalogue read-only, compares their stamps, and only when they
 * match walks the catalogue's references. Each distinct data hash is looked up in the array file,
 * then each referenced timestamp hash is checked against the set of time axes the array file
 * holds. Problems go into the result as texts; an error Result means a file could not be opened or
 * read.
 */
#include "store/files/pair_check.h"

#include <memory>
#include <unordered_set>
#include <utility>

#include "metadata/metadata_store.h"
#include "metadata/queries.h"
#include "store/files/generation.h"
#include "store/open.h"
#include "vellumar/hash.h"

namespace vellumar::store {
namespace fs = std::filesystem;

Result<CopiedPair> check_copied_pair(const fs::path& array_file, const fs::path& catalog) {
  VELLUMAR_ASSIGN_OR_RETURN(std::unique_ptr<storage::StorageBackend> arrays, open_backend(array_file, true));
  VELLUMAR_ASSIGN_OR_RETURN(std::string name, metadata::file_name_for_path(catalog));
  VELLUMAR_ASSIGN_OR_RETURN(metadata::Connection conn, metadata::Connection::open(name, metadata::kOpenReadOnly));
  CopiedPair out;
  VELLUMAR_ASSIGN_OR_RETURN(const std::optional<std::string> stamp, catalog_stamp(conn));
  VELLUMAR_ASSIGN_OR_RETURN(const std::optional<std::string> array_stamp, array_file_stamp(*arrays));
  // A stamp mismatch ends the check with only `mismatch` set and `missing` empty.
  if (Status pair = check_generation_pair(array_stamp, stamp); !pair.ok()) {
    out.mismatch = std::move(pair).error();
    return out;
  }
  // The connection is moved in after its stamp was read; `conn` is not used again.
  VELLUMAR_ASSIGN_OR_RETURN(metadata::MetadataStore rows,
                            metadata::MetadataStore::from_connection(std::move(conn), true));
  std::vector<std::string>& problems = out.missing;

  VELLUMAR_ASSIGN_OR_RETURN(const std::vector<std::vector<uint8_t>> data,
                            metadata::collect_data_hashes(rows, metadata::DataHashScope::all()));
  std::unordered_set<ContentHash> checked;
  for (const std::vector<uint8_t>& raw : data) {
    const std::optional<ContentHash> hash = ContentHash::from_bytes(raw);
    if (!hash) {
      // A malformed row is reported and skipped, e.g. a 16-byte value gives "data_hash is 16
      // bytes, expected 32".
      problems.push_back("malformed catalog row: data_hash is " + std::to_string(raw.size()) + " bytes, expected 32");
      continue;
    }
    // A hash referenced by many rows is looked up once and reported at most once.
    if (!checked.insert(*hash).second) continue;
    VELLUMAR_ASSIGN_OR_RETURN(const bool held, arrays->contains(*hash));
    if (!held) {
      problems.push_back("dangling reference: the catalog references array " + hash_hex(*hash) +
                         " but the array file does not hold it");
    }
  }

  VELLUMAR_ASSIGN_OR_RETURN(metadata::ReferencedTimestampHashes axes, rows.referenced_timestamp_hashes());
  // Problems met while collecting the axis hashes come before the dangling-axis texts.
  problems.insert(problems.end(), axes.problems.begin(), axes.problems.end());
  VELLUMAR_ASSIGN_OR_RETURN(const std::vector<ContentHash> held_axes, arrays->timestamp_hashes());
  // Built once so each referenced axis is a hash lookup rather than a scan of the list.
  const std::unordered_set<ContentHash> held(held_axes.begin(), held_axes.end());
  for (const ContentHash& h : axes.hashes) {
    if (!held.count(h)) {
      problems.push_back("dangling reference: the catalog references timestamp vector " + hash_hex(h) +
                         " but the array file does not hold it");
    }
  }
  return out;
}

}  // namespace vellumar::store
