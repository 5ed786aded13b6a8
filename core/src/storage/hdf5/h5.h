// The thin layer over the HDF5 C library: owned identifiers, the process-wide lock that
// serialises every library call, and the mapping of the library's error stack onto
// TimeSeriesError.
#pragma once

#include <hdf5.h>

#include <mutex>
#include <string>
#include <string_view>

#include "vellumar/error.h"

namespace vellumar::storage::hdf5 {

// Holds the process-wide re-entrant HDF5 lock for its lifetime. The library is not safe to
// call from several threads at once in every build, so every call goes through this lock.
// The first guard on a thread also switches the library's automatic error printing off for
// that thread: failures are reported as values, never printed to stderr. The first guard of the
// process keeps the library from closing files at process exit and starts the library; a start
// that fails for want of memory is undone, so that a later guard starts it afresh.
class H5Lock {
 public:
  H5Lock();
  H5Lock(const H5Lock&) = delete;
  H5Lock& operator=(const H5Lock&) = delete;

 private:
  std::unique_lock<std::recursive_mutex> lock_;
};

// An owned HDF5 identifier (file, group, dataset, dataspace, datatype, attribute or
// property list). Closing goes through H5Idec_ref, which suits every kind of identifier.
class H5Id {
 public:
  H5Id() = default;
  explicit H5Id(hid_t id) : id_(id) {}
  H5Id(const H5Id&) = delete;
  H5Id& operator=(const H5Id&) = delete;
  H5Id(H5Id&& o) noexcept : id_(o.id_) { o.id_ = H5I_INVALID_HID; }
  H5Id& operator=(H5Id&& o) noexcept;
  ~H5Id() { reset(); }

  hid_t get() const { return id_; }
  bool valid() const { return id_ >= 0; }
  void reset(hid_t id = H5I_INVALID_HID);
  // Gives up ownership without closing (for a close whose failure must be seen).
  hid_t release() {
    hid_t id = id_;
    id_ = H5I_INVALID_HID;
    return id;
  }
  // A second owner of the same object (H5Iinc_ref).
  H5Id share() const;

 private:
  hid_t id_ = H5I_INVALID_HID;
};

// The "hdf5: " error for the failure that the library has just reported: the description of
// the failing API call followed by that of the innermost cause. When the library recorded
// nothing (a check of ours refused first), `fallback` describes it. A failure that the library
// reports as an allocation it could not make (can't allocate, no space) is running out of
// memory (`out_of_memory`), which leaves the file as sound as it was; every other failure is an
// IntegrityError. Clears the library's error stack.
TimeSeriesError map_h5(std::string_view fallback = "unknown failure");

// Whether the library's most recent failure on this thread includes an allocation it could not
// make, or the library could not start at all. Leaves the error stack as it is.
bool h5_out_of_memory();

// Whether the library has started in this process (see H5Lock).
bool h5_started();

// Whether the library's most recent failure on this thread includes zlib's "inflate() failed",
// which the deflate filter reports alike for a damaged stream and for a window it could not
// allocate. Leaves the error stack as it is.
bool h5_inflate_failed();

// How many failures map_h5 has found to be allocations so far in this process. An object open
// while the library ran out of memory can keep what it could not complete (a property list that
// lacks a property), so open objects are closed and opened again once this count has moved.
uint64_t h5_memory_failures();

// For a library call whose failure is answered with an error of our own (`otherwise`, such as a
// missing dataset): the out-of-memory error of map_h5 when the failure was an allocation, else
// `otherwise`. Clears the library's error stack.
TimeSeriesError h5_failure_or(TimeSeriesError otherwise);

// The library's description of the most recent failure on this thread, or `fallback`.
std::string h5_error_text(std::string_view fallback);

}  // namespace vellumar::storage::hdf5
