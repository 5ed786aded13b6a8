// Saving a store: flushing into its own files, and writing a new pair, a catalogue alone or an
// array file alone under temporary names that are renamed into place once complete.
#include "store/maintenance.h"

#include <string>
#include <utility>

#include "vellumar/store/store.h"

namespace vellumar::store {

Status Store::check_usable() const {
  if (unusable_) return TimeSeriesError::io_message(*unusable_);
  return {};
}

Status Store::flush() {
  VELLUMAR_RETURN_IF_ERROR(check_usable());
  VELLUMAR_RETURN_IF_ERROR(metadata_.checkpoint());
  VELLUMAR_RETURN_IF_ERROR(write_buffer_.write_all_except({}, *backend_));
  return backend_->flush();
}

}  // namespace vellumar::store
