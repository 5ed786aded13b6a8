// The dataset handle cache and the dataset-state lookups shared by the writes and the reads.
#include <algorithm>
#include <new>

#include "storage/hdf5/inner.h"

namespace vellumar::storage::hdf5 {

namespace {

// The chunk cache of each filtered dataset. HDF5 gives every open dataset a cache of its own, so
// the file-wide setting would be multiplied by the number of datasets a store keeps open; the
// handle cache holds what the open ones' caches can hold between them to its budget.
constexpr size_t kFilteredCacheBytes = 16u * 1024u * 1024u;
constexpr size_t kCacheSlots = 2053;  // a prime, well above the chunks 16 MiB holds
constexpr double kCacheW0 = 0.75;

// Dataset access with a chunk cache of `bytes`. With 0, HDF5 moves the selected bytes of an
// unfiltered chunk straight between the file and the caller's buffer instead of reading the
// whole chunk into its cache first.
hid_t access_with_cache(size_t bytes) {
  hid_t dapl = H5Pcreate(H5P_DATASET_ACCESS);
  if (dapl >= 0 && H5Pset_chunk_cache(dapl, bytes == 0 ? 0 : kCacheSlots, bytes, kCacheW0) < 0) {
    H5Pclose(dapl);
    return H5I_INVALID_HID;
  }
  return dapl;
}

// The dataset access lists of every open: without a chunk cache, and with the bounded one.
struct AccessLists {
  hid_t direct = H5I_INVALID_HID;
  hid_t bounded = H5I_INVALID_HID;
};
AccessLists& access_lists() {
  static AccessLists lists;
  return lists;
}

// Whether a dataset's chunks pass through a filter (deflate, shuffle).
bool has_filters(hid_t ds) {
  H5Id dcpl(H5Dget_create_plist(ds));
  if (!dcpl.valid()) return true;
  return H5Pget_nfilters(dcpl.get()) > 0;
}

}  // namespace

// HDF5 1.10 frees the name of a property of the list's class when setting that property on a
// list fails for want of memory; from then on no list of the class (the default one, lists made
// before, lists made after) finds it, and no dataset opens until the process ends. The lists are
// therefore made once, as the library starts, and never set again.
Status hold_dataset_access_lists() {
  H5Lock lock;
  AccessLists& lists = access_lists();
  if (lists.direct < 0 && (lists.direct = access_with_cache(0)) < 0) {
    return map_h5("cannot make the dataset access properties");
  }
  if (lists.bounded < 0 && (lists.bounded = access_with_cache(kFilteredCacheBytes)) < 0) {
    return map_h5("cannot make the dataset access properties");
  }
  return {};
}

// A packed dataset's chunks span every column, so reaching one column through a cache copies
// whole chunks for a few bytes each: unfiltered datasets therefore get no chunk cache, and
// filtered ones, which must be decompressed whole anyway, a bounded one.
Result<hid_t> Inner::cached_dataset(const std::string& name, bool writing) {
  VELLUMAR_RETURN_IF_ERROR(check_sound());
  VELLUMAR_RETURN_IF_ERROR(reaches_library());
  if (const hid_t cached = handles.find(name, writing); cached >= 0) return cached;
  VELLUMAR_RETURN_IF_ERROR(hold_dataset_access_lists());
  H5Lock lock;
  const AccessLists& lists = access_lists();
  const bool known_filtered = filtered.count(name) > 0;
  H5Id ds(H5Dopen2(single.get(), name.c_str(), known_filtered ? lists.bounded : lists.direct));
  if (ds.valid() && !known_filtered && has_filters(ds.get())) {
    // HDF5 shares one open dataset object between handles and keeps the first open's cache, so
    // the uncached handle must be closed before the dataset is opened again with a cache; later
    // opens know to ask for the cache at once.
    remember_filtered(name);
    ds.reset();
    ds = H5Id(H5Dopen2(single.get(), name.c_str(), lists.bounded));
  }
  if (!ds.valid()) {
    TimeSeriesError failed = map_h5("cannot open dataset " + name);
    if (!is_out_of_memory(failed)) {
      // Only a dataset that is not there is missing.
      const htri_t exists = H5Lexists(single.get(), name.c_str(), H5P_DEFAULT);
      if (exists == 0) return TimeSeriesError::integrity("missing dataset " + name);
    }
    // The library failed half way into a dataset that is there (an allocation on its way fails,
    // said or not): HDF5 1.10 may keep what it half loaded, so this state of the file is not
    // called into again, and no later write lands on it.
    unsound = true;
    return failed;
  }
  return handles.insert(name, std::move(ds), writing);
}

void Inner::remember_filtered(const std::string& name) noexcept {
  try {
    filtered.insert(name);
  } catch (const std::bad_alloc&) {
    // Unremembered, the next open finds it out again.
  }
}

void Inner::keep_axis(const std::string& name, std::vector<uint8_t> bytes) noexcept {
  if (bytes.size() > kCompactMaxBytes) return;
  try {
    const uint64_t n = bytes.size() / 8;
    small_arrays.insert(name, std::make_shared<const SmallArray>(SmallArray{Dtype::I64, {n}, std::move(bytes)}));
  } catch (const std::bad_alloc&) {
    // Not kept: the next read takes it from the file.
  }
}

Status Inner::keep_or_close_written(const std::string& name, H5Id ds, bool small) {
  if (!small || !room_to_close()) {
    handles.insert(name, std::move(ds), true);
    return {};
  }
  H5Lock lock;
  if (H5Dclose(ds.release()) < 0) {
    unsound = true;
    return map_h5("cannot close dataset " + name);
  }
  return {};
}

Status Inner::check_sound() const {
  if (!unsound) return {};
  return TimeSeriesError::io(std::make_error_code(std::errc::io_error),
                             "the array file is not changed further in this call after the library failed inside it; "
                             "it is opened again at the next call");
}

bool Inner::written_whole(const std::string& name) const {
  if (auto it = datasets.find(name); it != datasets.end()) {
    const auto& slots = it->second.slots;
    return std::any_of(slots.begin(), slots.end(), [](const auto& s) { return s.has_value(); });
  }
  return standalones.count(name) > 0;
}

Result<hid_t> Inner::dataset_to_read(const std::string& name, ChunkMasks masks) {
  VELLUMAR_ASSIGN_OR_RETURN(hid_t ds, dataset_for_read(name));
  // A packed dataset with every column free may never have been written.
  if (whole_chunks.count(name) || !written_whole(name)) return ds;
  VELLUMAR_RETURN_IF_ERROR(check_every_chunk(ds, name, masks));
  if (masks == ChunkMasks::Check) whole_chunks.insert(name);
  return ds;
}

bool Inner::renew_handles_after_memory_failure() {
  const uint64_t failures = h5_memory_failures();
  if (failures == handles_sound_at || !room_to_close()) return false;
  H5Lock lock;
  handles.clear();
  handles_sound_at = failures;
  return true;
}

void Inner::forget_handle(const std::string& name) {
  handles.erase(name);
  small_arrays.erase(name);
  whole_chunks.erase(name);
  filtered.erase(name);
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
