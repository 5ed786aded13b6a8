// A look at an HDF5 file from outside the backend: whether the library can open it and what
// one root string attribute holds, before the store engine decides to open it as a store.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "vellumar/error.h"

namespace vellumar::storage::hdf5 {

struct RootAttributeProbe {
  bool opened = false;              // the library opened the file read-only
  std::string error;                // the library's error text when it did not
  std::optional<std::string> value;  // the attribute, when present and a string
};

// Opens the file at `path` read-only, reads the root string attribute `name` and closes it. A file
// the library cannot open is a probe with `opened` false; an attribute that is there but cannot be
// read is the library's error.
Result<RootAttributeProbe> probe_root_attribute(const std::filesystem::path& path, const std::string& name);

}  // namespace vellumar::storage::hdf5
