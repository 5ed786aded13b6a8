// The workloads of the power-loss test, shared by the writer program and the test that rebuilds
// and checks their crash states.
#pragma once

#include <array>
#include <optional>
#include <string_view>

#include "vellumar/storage/storage.h"

namespace vellumar::store::powerloss {

enum class Workload {
  AddDeflate,
  AddNone,
  Commit,
  Remove,
  Compact,
  OpenCopy,
  CreateOverwrite,
  PersistOwn,
  PersistCatalog,
  OpenWithoutCatalog
};

struct WorkloadInfo {
  Workload workload;
  const char* name;
  bool deflate;
};

inline constexpr std::array<WorkloadInfo, 10> kWorkloads = {{
    {Workload::AddDeflate, "add_deflate", true},
    {Workload::AddNone, "add_none", false},
    {Workload::Commit, "commit", true},
    {Workload::Remove, "remove", true},
    {Workload::Compact, "compact", true},
    {Workload::OpenCopy, "open_copy", true},
    {Workload::CreateOverwrite, "create_overwrite", true},
    {Workload::PersistOwn, "persist_own", true},
    {Workload::PersistCatalog, "persist_catalog", true},
    {Workload::OpenWithoutCatalog, "open_without_catalog", true},
}};

// The store every workload starts from, and the destination of the copy.
inline constexpr const char* kStoreFile = "store.h5";
inline constexpr const char* kCopyFile = "copy.h5";
// Hourly values per series: small, so that a crash state is quick to rebuild.
inline constexpr size_t kSeriesLength = 48;

inline std::optional<Workload> workload_named(std::string_view name) {
  for (const WorkloadInfo& w : kWorkloads) {
    if (name == w.name) return w.workload;
  }
  return std::nullopt;
}

inline storage::Compression compression_of(Workload w) {
  for (const WorkloadInfo& i : kWorkloads) {
    if (i.workload == w) return i.deflate ? storage::Compression::deflate(3, true) : storage::Compression::none();
  }
  return storage::Compression::none();
}

}  // namespace vellumar::store::powerloss
