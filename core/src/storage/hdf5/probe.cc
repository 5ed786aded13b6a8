#include "storage/hdf5/probe.h"

#include "storage/hdf5/h5.h"
#include "storage/hdf5/h5_io.h"
#include "storage/hdf5/index_load_room.h"
#include "storage/hdf5/driver/journal_driver.h"

namespace vellumar::storage::hdf5 {

Result<RootAttributeProbe> probe_root_attribute(const std::filesystem::path& path, const std::string& name) {
  RootAttributeProbe probe;
  H5Lock lock;
  VELLUMAR_ASSIGN_OR_RETURN(H5Id fapl, array_file_access(false));
  H5Id file;
  {
    // HDF5 1.10 cannot fail every allocation of a file open safely: the open runs with room in
    // the address space kept for it, or not at all.
    IndexLoadRoom::keep();
    IndexLoadRoom room;
    if (!room.held() || !IndexLoadRoom::room_for_file()) return out_of_memory("hdf5: not enough memory to open " + path.string());
    file.reset(H5Fopen(path.c_str(), H5F_ACC_RDONLY, fapl.get()));
  }
  if (!file.valid()) {
    // A journal the open refused (damaged, or something else at its name) is reported as such, not
    // as a file HDF5 cannot read.
    if (std::optional<TimeSeriesError> refusal = take_journal_refusal()) return std::move(*refusal);
    // Running out of memory, or a read of the file that failed, says nothing of what it holds.
    if (h5_failed_outside_the_file()) return map_h5("cannot open " + path.string());
    probe.error = h5_error_text("the file could not be opened");
    return probe;
  }
  probe.opened = true;
  VELLUMAR_ASSIGN_OR_RETURN(probe.value, read_str_attr(file.get(), name));
  return probe;
}

}  // namespace vellumar::storage::hdf5
