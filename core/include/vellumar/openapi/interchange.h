// The interchange: a store's series rows and supplemental-attribute associations as JSON
// documents under the wire contract, and back. A document carries locators (content hashes),
// never values, so an import needs the arrays and time axes in the store already; together with
// `Store::open_without_catalog` it rebuilds a catalogue from an array file and two documents.
//
// Thread use: as the store's own operations (one thread at a time per store).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "vellumar/error.h"
#include "vellumar/store/list_filter.h"
#include "vellumar/store/store.h"

namespace vellumar::openapi {

// The series rows that match `filter` as one compact JSON array, sorted by owner, kind, name,
// periods and features. PersistentTimeSeries rows are left out; a filter naming that kind is
// refused (InvalidParameter), as is a selected row with a NaN or infinite float feature.
// Changes nothing.
Result<std::string> export_ts_rows(const store::Store& store, const store::ListFilter& filter);

// Imports a JSON array of series rows, all or none; every row keeps the association id it
// carries. Returns the number of rows added. Text that is not one JSON array fails with the
// serialisation kind; a row that fails its schema, its decoding or the checks an add makes
// fails with InvalidParameter; the store's own refusals (read-only, held arrays, ids) follow.
Result<uint64_t> import_ts_rows(store::Store& store, std::string_view json);

// Every supplemental-attribute association as one compact JSON array of
// {component_id, component_type, attribute_id, attribute_type}, sorted by (component_id,
// attribute_id). Changes nothing.
Result<std::string> export_supplemental_attribute_associations(const store::Store& store);

// Adds every association of a JSON array of such rows, all or none, each with a new id; the
// number added.
Result<uint64_t> import_supplemental_attribute_associations(store::Store& store, std::string_view json);

}  // namespace vellumar::openapi
