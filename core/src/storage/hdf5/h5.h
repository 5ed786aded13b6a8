// The thin layer over the HDF5 C library: owned identifiers, the process-wide lock that
// serialises every library call, and the mapping of the library's error stack onto
// TimeSeriesError.
#pragma once

#include <hdf5.h>

#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "vellumar/error.h"

namespace vellumar::storage::hdf5 {

// Holds the process-wide re-entrant HDF5 lock for its lifetime. The library is not safe to
// call from several threads at once in every build, so every call goes through this lock.
// The first guard on a thread also switches the library's automatic error printing off for
// that thread: failures are reported as values, never printed to stderr. The first guard of the
// process keeps the library from closing files at process exit and starts the library; a start
// that fails for want of memory is undone, so that a later guard starts it afresh. The outermost
// guard on a thread begins a call: it forgets what the last call met (see map_h5), whose failure
// was reported within that call's guard or right after it, and it clears errno while it is held,
// so that a failed allocation of the C library within it is seen, and restores errno when it is
// released.
class H5Lock {
 public:
  H5Lock();
  // For reading the failure the last call met (map_h5 and the functions beside it): the guard
  // takes the lock without beginning a new call, so what that call met stays to be reported.
  struct Reporting {};
  explicit H5Lock(Reporting);
  ~H5Lock();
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
// nothing (a check of ours refused first), `fallback` describes it. The error's kind is decided
// by what failed during the call, not by the wording of the stack's entries:
//   - a check of what the file holds refused it (a checksum, a decode that ran off its buffer,
//     the driver's checks of the blocks it reads): IntegrityError;
//   - the array file's driver could not read, write, sync or resize the file (a full disk, a
//     file-size limit, an I/O error): the Io error of that errno, which leaves the file as it was
//     at its last flush;
//   - an allocation failed: the stack's innermost entry is one of memory, or the driver noted
//     one, or the C library did (errno); running out of memory (`out_of_memory`),
//     which leaves the file as sound as it was. An allocation the file-space layers could not
//     make is decided by what failed beneath it: memory when the driver or the C library ran
//     out, the file's (damage) when the entry tells of an address the file cannot hold;
//   - anything else: IntegrityError.
// Clears the library's error stack and what the call met.
TimeSeriesError map_h5(std::string_view fallback = "unknown failure");

// Whether map_h5 would call the library's most recent failure on this thread running out of
// memory (true too when the library could not start at all). Leaves the error stack as it is.
bool h5_out_of_memory();

// For what runs inside a library call (the array file's driver): notes, for the
// call's map_h5, that an allocation of its own failed; that the file could not be read, written,
// synced or resized, with that errno (the first one noted stays); or that a check of what the
// file holds refused it. Make no allocation.
void note_memory_failure();
void note_io_failure(int err);
void note_file_damage();

// Whether map_h5 would call the library's most recent failure on this thread running out of
// memory or the Io error of a failed read or write of the file: a failure that says nothing of
// what the file holds. Leaves the error stack as it is.
bool h5_failed_outside_the_file();

// Whether the library has started in this process (see H5Lock).
bool h5_started();

// Whether the library's most recent failure on this thread includes zlib's "inflate() failed",
// which the deflate filter reports alike for a damaged stream and for a window it could not
// allocate. Leaves the error stack as it is.
bool h5_inflate_failed();

// How many times the library ran out of memory so far in this process: each failure map_h5 finds
// to be an allocation, and each call during which an allocation failed inside the library,
// whatever became of that failure (reported, reported as something else, or dropped by a caller
// that could do without the answer). An object open while the library ran out of memory can keep
// what it could not complete (a property list that lacks a property, a chunk index or a list of
// the file's open objects left half changed, so that a later insertion finds its key there
// already), so open objects are closed and opened again once this count has moved.
uint64_t h5_memory_failures();

// Marks, while it lives, the library calls of this thread as changes of an array file: running out
// of memory inside the library then decides whether the library's memory is still trusted for
// changing files (array_file_changes_refused).
class ChangingArrayFile {
 public:
  ChangingArrayFile() noexcept;
  ~ChangingArrayFile();
  ChangingArrayFile(const ChangingArrayFile&) = delete;
  ChangingArrayFile& operator=(const ChangingArrayFile&) = delete;
};

// The out-of-memory error that every change of an array file gets once the library's memory is
// no longer trusted for it in this process: after an allocation failed in its file-space or
// free-space layers while it changed a file (HDF5 1.10 can free a record of free space that it
// still holds there), or after it found a key twice in a list of its own once it had run out of
// memory while changing a file. Nothing otherwise. Reads go on, and so do copies of a file's
// bytes; only a process started afresh changes files (a forked child inherits the refusal).
std::optional<TimeSeriesError> array_file_changes_refused() noexcept;

// Whether the library collects its free lists when it is asked to (see free_list_collection.cc):
// only while it starts or is closed again.
void allow_free_list_collection(bool allowed) noexcept;

// Whether memory is there for closing HDF5's objects: a failed call may return while allocations
// still fail, and HDF5 1.10 can crash closing its objects then. What would be closed waits for a
// call that finds room.
bool room_to_close() noexcept;

// For a library call whose failure is answered with an error of our own (`otherwise`, such as a
// missing dataset): the out-of-memory error of map_h5 when the failure was an allocation, else
// `otherwise`. Clears the library's error stack.
TimeSeriesError h5_failure_or(TimeSeriesError otherwise);

// The library's description of the most recent failure on this thread, or `fallback`.
std::string h5_error_text(std::string_view fallback);

}  // namespace vellumar::storage::hdf5
