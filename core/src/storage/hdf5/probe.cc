#include "storage/hdf5/probe.h"

#include "storage/hdf5/h5.h"
#include "storage/hdf5/h5_io.h"
#include "storage/hdf5/journal_driver.h"

namespace vellumar::storage::hdf5 {

Result<RootAttributeProbe> probe_root_attribute(const std::filesystem::path& path, const std::string& name) {
  RootAttributeProbe probe;
  H5Lock lock;
  VELLUMAR_ASSIGN_OR_RETURN(H5Id fapl, array_file_access(false));
  H5Id file(H5Fopen(path.c_str(), H5F_ACC_RDONLY, fapl.get()));
  if (!file.valid()) {
    // A journal the open refused is damage, not a file HDF5 cannot read.
    if (std::optional<TimeSeriesError> refusal = take_journal_refusal()) return std::move(*refusal);
    probe.error = h5_error_text("the file could not be opened");
    return probe;
  }
  probe.opened = true;
  VELLUMAR_ASSIGN_OR_RETURN(probe.value, read_str_attr(file.get(), name));
  return probe;
}

}  // namespace vellumar::storage::hdf5
