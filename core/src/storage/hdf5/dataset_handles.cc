// The dataset handle cache and the dataset-state lookups shared by the writes and the reads.
#include "storage/hdf5/inner.h"

namespace vellumar::storage::hdf5 {

Result<hid_t> Inner::dataset(const std::string& name) {
  if (auto it = handles.find(name); it != handles.end()) return it->second.get();
  H5Lock lock;
  H5Id ds(H5Dopen2(single.get(), name.c_str(), H5P_DEFAULT));
  if (!ds.valid()) {
    H5Eclear2(H5E_DEFAULT);
    return TimeSeriesError::integrity("missing dataset " + name);
  }
  hid_t id = ds.get();
  handles.emplace(name, std::move(ds));
  return id;
}

void Inner::forget_handle(const std::string& name) {
  H5Lock lock;
  handles.erase(name);
}

Result<const DatasetState*> Inner::dataset_state(const std::string& name) const {
  auto it = datasets.find(name);
  if (it == datasets.end()) return TimeSeriesError::integrity("dataset " + name + " missing");
  return &it->second;
}

Result<DatasetState*> Inner::dataset_state_mut(const std::string& name) {
  auto it = datasets.find(name);
  if (it == datasets.end()) return TimeSeriesError::integrity("dataset " + name + " missing");
  return &it->second;
}

std::optional<uint64_t> element_bytes(const std::vector<size_t>& element_shape, Dtype dtype) {
  uint64_t n = 1;
  for (size_t d : element_shape) {
    if (d != 0 && n > UINT64_MAX / d) return std::nullopt;
    n *= d;
  }
  if (n == 0) n = 1;
  if (n > UINT64_MAX / dtype.size()) return std::nullopt;
  return n * dtype.size();
}

}  // namespace vellumar::storage::hdf5
