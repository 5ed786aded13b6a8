/*
 * Keeps one HDF5 identifier of each kind (file, group, dataspace, dataset, attribute) open for the
 * life of the process, built from an in-memory file. hold_id_tables creates only what is still
 * missing, so a call after a partial failure resumes where the last one stopped.
 */
#include "storage/hdf5/id_tables.h"

#include <hdf5.h>

#include "storage/hdf5/h5.h"

namespace vellumar::storage::hdf5 {

namespace {

// The identifiers held, one of each kind; never closed.
struct Held {
  hid_t file = H5I_INVALID_HID;
  hid_t group = H5I_INVALID_HID;
  hid_t space = H5I_INVALID_HID;
  hid_t dataset = H5I_INVALID_HID;
  hid_t attribute = H5I_INVALID_HID;

  // The attribute is made last, so holding it means every earlier identifier is held too.
  bool whole() const { return attribute >= 0; }
};

Held& held() {
  static Held h;
  return h;
}

}  // namespace

Status hold_id_tables() {
  Held& h = held();
  if (h.whole()) return {};
  if (h.file < 0) {
    // A file of the core driver without a backing store lives in memory only: nothing on disk.
    H5Id fapl(H5Pcreate(H5P_FILE_ACCESS));
    // Grows in 4096-byte steps, and backing store 0 means nothing is written on close.
    if (!fapl.valid() || H5Pset_fapl_core(fapl.get(), 4096, 0) < 0) return map_h5("cannot hold the identifier tables");
    h.file = H5Fcreate("vellumar identifier tables", H5F_ACC_TRUNC, H5P_DEFAULT, fapl.get());
    if (h.file < 0) return map_h5("cannot hold the identifier tables");
  }
  if (h.group < 0 && (h.group = H5Gopen2(h.file, "/", H5P_DEFAULT)) < 0) {
    return map_h5("cannot hold the identifier tables");
  }
  if (h.space < 0 && (h.space = H5Screate(H5S_SCALAR)) < 0) return map_h5("cannot hold the identifier tables");
  if (h.dataset < 0 && (h.dataset = H5Dcreate2(h.file, "d", H5T_NATIVE_UINT8, h.space, H5P_DEFAULT, H5P_DEFAULT,
                                               H5P_DEFAULT)) < 0) {
    return map_h5("cannot hold the identifier tables");
  }
  // No check that the attribute is already held is needed here, since whole() returned early in
  // that case.
  if ((h.attribute = H5Acreate2(h.dataset, "a", H5T_NATIVE_UINT8, h.space, H5P_DEFAULT, H5P_DEFAULT)) < 0) {
    return map_h5("cannot hold the identifier tables");
  }
  return {};
}

}  // namespace vellumar::storage::hdf5
