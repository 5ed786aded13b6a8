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
  OpenWithoutCatalog,
  RemoveMany,
  CommitMany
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

// The workloads whose array-file journal the test of power losses before its syncs takes apart:
// single adds, a transaction of several, removals, and, on kManySeries uncompressed series, one
// removal of every third and a transaction of kManyAdds adds.
inline constexpr std::array<WorkloadInfo, 6> kJournalWorkloads = {{
    {Workload::AddNone, "add_none", false},
    {Workload::AddDeflate, "add_deflate", true},
    {Workload::Commit, "commit", true},
    {Workload::Remove, "remove", true},
    {Workload::RemoveMany, "remove_many", false},
    {Workload::CommitMany, "commit_many", false},
}};
inline constexpr size_t kManySeries = 400;
inline constexpr size_t kManyAdds = 60;

// The store every workload starts from, and the destination of the copy.
inline constexpr const char* kStoreFile = "store.h5";
inline constexpr const char* kCopyFile = "copy.h5";
// Hourly values per series: small, so that a crash state is quick to rebuild.
inline constexpr size_t kSeriesLength = 48;

inline std::optional<Workload> workload_named(std::string_view name) {
  for (const auto* list : {kWorkloads.data(), kJournalWorkloads.data()}) {
    const size_t n = list == kWorkloads.data() ? kWorkloads.size() : kJournalWorkloads.size();
    for (size_t i = 0; i < n; ++i) {
      if (name == list[i].name) return list[i].workload;
    }
  }
  return std::nullopt;
}

inline storage::Compression compression_of(Workload w) {
  for (const WorkloadInfo& i : kWorkloads) {
    if (i.workload == w) return i.deflate ? storage::Compression::deflate(3, true) : storage::Compression::none();
  }
  return storage::Compression::none();  // RemoveMany's and CommitMany's
}

}  // namespace vellumar::store::powerloss
