// Store attributes: free-form key and value texts about the store as a whole, kept in the
// catalogue's store_attributes table. The store never interprets a value.
#include "store/engine.h"

#include "metadata/schema_check.h"

namespace vellumar::store {

namespace {

// Keys the store may define for itself later; callers cannot write them.
constexpr std::string_view kReservedPrefix = "vellumar.";

// Refuses an empty key and any key that begins with the reserved prefix. The comparison is
// byte-exact, so "vellumar.x" is refused while "Vellumar.x" and "vellumarx" pass. A key shorter
// than the prefix simply compares unequal.
Status check_key(const std::string& key) {
  if (key.empty()) return TimeSeriesError::invalid_parameter("store attribute key must not be empty");
  if (key.compare(0, kReservedPrefix.size(), kReservedPrefix) == 0) {
    return TimeSeriesError::invalid_parameter("store attribute key '" + key + "' uses the reserved '" +
                                              std::string(kReservedPrefix) + "' prefix");
  }
  return {};
}

}  // namespace

Result<std::optional<std::string>> Engine::get_store_attribute(const std::string& key) const {
  // A catalogue without the store_attributes table reads as holding no attributes. An absent table
  // and an absent key therefore both give an empty optional rather than an error.
  if (!metadata_.has_store_attributes()) return std::optional<std::string>();
  // The const_cast is needed because preparing a cached statement changes the connection's working
  // state, even though the lookup itself only reads.
  VELLUMAR_ASSIGN_OR_RETURN(auto st, const_cast<metadata::MetadataStore&>(metadata_).connection().prepare_cached(
                                         "SELECT value FROM store_attributes WHERE key = ?1"));
  VELLUMAR_RETURN_IF_ERROR(st->bind_text(1, key));
  VELLUMAR_ASSIGN_OR_RETURN(const bool has_row, st->step());
  if (!has_row) return std::optional<std::string>();
  VELLUMAR_ASSIGN_OR_RETURN(std::string value, st->get_text(0));
  return std::optional<std::string>(std::move(value));
}

// Returns every attribute sorted by key. The map is empty when the table is missing or holds no
// rows.
Result<std::map<std::string, std::string>> Engine::list_store_attributes() const {
  std::map<std::string, std::string> out;
  if (!metadata_.has_store_attributes()) return out;
  VELLUMAR_ASSIGN_OR_RETURN(auto st, const_cast<metadata::MetadataStore&>(metadata_).connection().prepare_cached(
                                         "SELECT key, value FROM store_attributes ORDER BY key"));
  for (;;) {
    VELLUMAR_ASSIGN_OR_RETURN(const bool has_row, st->step());
    if (!has_row) break;
    VELLUMAR_ASSIGN_OR_RETURN(std::string key, st->get_text(0));
    VELLUMAR_ASSIGN_OR_RETURN(std::string value, st->get_text(1));
    out.insert_or_assign(std::move(key), std::move(value));
  }
  return out;
}

// Validates the key before touching the catalogue, then upserts under a savepoint. Writing an
// existing key replaces its value, so setting "a" twice leaves one row holding the second value.
Status Engine::set_store_attribute(const std::string& key, const std::string& value) {
  VELLUMAR_RETURN_IF_ERROR(check_key(key));
  VELLUMAR_RETURN_IF_ERROR(check_not_stale());
  VELLUMAR_ASSIGN_OR_RETURN(auto sp, metadata_.savepoint());
  const metadata::SqlValue params[] = {key, value};
  Result<int64_t> set = metadata_.connection().execute(
      "INSERT INTO store_attributes (key, value) VALUES (?1, ?2)\n"
      "             ON CONFLICT(key) DO UPDATE SET value = excluded.value",
      params);
  if (!set.ok()) {
    // A failed write is first offered to refusal_by_added_unique_index. When that gives an error,
    // it is returned in place of SQLite's own.
    VELLUMAR_ASSIGN_OR_RETURN(std::optional<TimeSeriesError> added,
                              metadata::refusal_by_added_unique_index(metadata_.connection(), set.error()));
    return added ? std::move(*added) : std::move(set).error();
  }
  return sp.commit();
}

// Returns whether a row was deleted. Removing a key that is not set gives false rather than an
// error, while an empty or reserved key is still refused.
Result<bool> Engine::remove_store_attribute(const std::string& key) {
  VELLUMAR_RETURN_IF_ERROR(check_key(key));
  VELLUMAR_RETURN_IF_ERROR(check_not_stale());
  VELLUMAR_ASSIGN_OR_RETURN(auto sp, metadata_.savepoint());
  const metadata::SqlValue params[] = {key};
  VELLUMAR_ASSIGN_OR_RETURN(const int64_t changed,
                            metadata_.connection().execute("DELETE FROM store_attributes WHERE key = ?1", params));
  VELLUMAR_RETURN_IF_ERROR(sp.commit());
  return changed != 0;
}

}  // namespace vellumar::store
