// Counts the datasets HDF5 opens: each open or create of a dataset takes the library's next
// dataset identifier, so the difference between two counts is the number of datasets opened or
// made in between, wherever in the process.
#pragma once

#include <hdf5.h>

#include <cstdint>

#include "storage/hdf5/h5.h"

namespace vellumar::test_support {

// Dataset identifiers handed out so far (a probe's own included).
inline uint64_t dataset_identifiers() {
  storage::hdf5::H5Lock lock;
  // A dataset of a file held in memory, opened once more at each count.
  static const hid_t file = [] {
    hid_t fapl = H5Pcreate(H5P_FILE_ACCESS);
    H5Pset_fapl_core(fapl, 4096, false);
    hid_t f = H5Fcreate("dataset-identifier-probe", H5F_ACC_TRUNC, H5P_DEFAULT, fapl);
    H5Pclose(fapl);
    hid_t space = H5Screate(H5S_SCALAR);
    H5Dclose(H5Dcreate2(f, "probe", H5T_NATIVE_INT, space, H5P_DEFAULT, H5P_DEFAULT, H5P_DEFAULT));
    H5Sclose(space);
    return f;
  }();
  const hid_t probe = H5Dopen2(file, "probe", H5P_DEFAULT);
  H5Dclose(probe);
  // The identifier's low 56 bits count the identifiers of its type.
  return static_cast<uint64_t>(probe) & ((uint64_t{1} << 56) - 1);
}

// Counts the datasets opened from its making on.
class DatasetOpens {
 public:
  DatasetOpens() : at_(dataset_identifiers()) {}
  // Datasets opened or made since, and starts counting anew.
  uint64_t take() {
    const uint64_t now = dataset_identifiers();
    const uint64_t n = now - at_ - 1;  // the probe's own
    at_ = now;
    return n;
  }

 private:
  uint64_t at_;
};

}  // namespace vellumar::test_support
