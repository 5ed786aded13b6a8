// The writer of the power-loss test, run as its own process with the file-call recorder linked
// in: `powerloss_workload prepare <folder> <workload>` makes the store the workload starts from
// (nothing recorded), `powerloss_workload run <folder> <workload>` does the workload while the
// recorder logs every file call and the notes below. A note is "<store file> <report>", the
// report as writer_harness.h reads it ("I name seed" an add starts, "X name" a removal starts,
// "D" the call returned), plus "W" (the call under way moves whole files into place), "R"
// (the store must open from here on) and "A" (the store is an array file whose catalogue is
// being made anew: exactly one of a writable open and open_without_catalog opens it).
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "powerloss/recording.h"
#include "powerloss/workloads.h"
#include "store/writer_harness.h"

namespace vellumar::store::powerloss {
namespace {

namespace fs = std::filesystem;
using writer_test::request_for;

[[noreturn]] void die(const std::string& what, const TimeSeriesError& e) {
  std::fprintf(stderr, "powerloss_workload: %s: %s\n", what.c_str(), e.debug().c_str());
  std::exit(2);
}

template <typename T>
T must(Result<T> r, const std::string& what) {
  if (!r.ok()) die(what, r.error());
  return std::move(r).value();
}

void must(Status s, const std::string& what) {
  if (!s.ok()) die(what, s.error());
}

void note(const fs::path& store, const std::string& report) {
  vellumar_powerloss_note((store.filename().string() + " " + report).c_str());
}

// The series of the prepared store: a bulk add of three, then two single adds.
const std::vector<std::pair<std::string, uint64_t>> kPrepared = {
    {"p0", 100}, {"p1", 101}, {"p2", 102}, {"p3", 103}, {"p4", 104}};

// The prepared store; the one of compaction has lost p2 (compaction then has a column to drop).
void prepare(const fs::path& store, storage::Compression compression, bool remove_one) {
  Store s = must(Store::create_with_catalog(store, false, compression, CatalogMode::Attached), "create");
  std::vector<AddRequest> bulk;
  for (size_t i = 0; i < 3; ++i) bulk.push_back(request_for(kPrepared[i].first, kPrepared[i].second, kSeriesLength));
  must(s.add_time_series_bulk(std::move(bulk)), "bulk add");
  for (size_t i = 3; i < kPrepared.size(); ++i)
    must(s.add(request_for(kPrepared[i].first, kPrepared[i].second, kSeriesLength)), "add");
  if (remove_one) {
    auto rows = must(s.list_metadata(ListFilter{}), "list");
    for (const auto& row : rows) {
      if (row.name == "p2") must(s.remove_by_ids(std::vector<TimeSeriesId>{*row.id}), "remove");
    }
  }
}

// The series of the store that RemoveMany starts from, added in one bulk add.
std::vector<std::pair<std::string, uint64_t>> many_series() {
  std::vector<std::pair<std::string, uint64_t>> out;
  for (size_t i = 0; i < kManySeries; ++i) out.emplace_back("r" + std::to_string(i), 1000 + i);
  return out;
}

void prepare_many(const fs::path& store) {
  Store s = must(Store::create_with_catalog(store, false, storage::Compression::none(), CatalogMode::Attached),
                 "create");
  std::vector<AddRequest> bulk;
  for (const auto& [name, seed] : many_series()) bulk.push_back(request_for(name, seed, kSeriesLength));
  must(s.add_time_series_bulk(std::move(bulk)), "bulk add");
}

// Reports the series of the prepared store, closed before the recording began, as present and
// the store as required, before any call of the workload.
void announce(const fs::path& store, Workload w) {
  const bool many = w == Workload::RemoveMany || w == Workload::CommitMany;
  for (const auto& [name, seed] : many ? many_series() : kPrepared) {
    if (w != Workload::Compact || name != "p2") note(store, "I " + name + " " + std::to_string(seed));
  }
  note(store, "D");
  note(store, "R");
}

std::map<std::string, TimeSeriesId> ids_of(Store& s) {
  std::map<std::string, TimeSeriesId> ids;
  for (const auto& row : must(s.list_metadata(ListFilter{}), "list")) ids[row.name] = *row.id;
  return ids;
}

Store open_store(const fs::path& store) {
  return must(Store::open_with_catalog(store, false, CatalogMode::Attached), "open");
}

void add_one(const fs::path& store, Store& s, const std::string& name, uint64_t seed) {
  note(store, "I " + name + " " + std::to_string(seed));
  must(s.add(request_for(name, seed, kSeriesLength)), "add " + name);
  note(store, "D");
}

void remove_some(const fs::path& store, Store& s, const std::map<std::string, TimeSeriesId>& ids,
                 const std::vector<std::string>& names) {
  std::vector<TimeSeriesId> which;
  for (const std::string& n : names) {
    note(store, "X " + n);
    which.push_back(ids.at(n));
  }
  must(s.remove_by_ids(which), "remove");
  note(store, "D");
}

void run(const fs::path& dir, Workload w) {
  const fs::path store = dir / kStoreFile;
  if (w == Workload::OpenWithoutCatalog) {
    // The prepared store without its catalogue: its arrays stay, its rows are gone.
    note(store, "A");
    Store s = must(Store::open_without_catalog(store, CatalogMode::Attached), "open_without_catalog");
    note(store, "D");
    return;
  }
  announce(store, w);
  Store s = open_store(store);
  const auto ids = ids_of(s);
  switch (w) {
    case Workload::AddDeflate:
    case Workload::AddNone:
      add_one(store, s, "a0", 200);
      add_one(store, s, "a1", 201);
      break;
    case Workload::Commit: {
      // Two single adds and a bulk add of two in one transaction: all durable at its commit.
      const std::pair<const char*, uint64_t> series[] = {{"c0", 300}, {"c1", 301}, {"c2", 302}, {"c3", 303}};
      for (const auto& [name, seed] : series) note(store, std::string("I ") + name + " " + std::to_string(seed));
      must(s.begin_transaction(), "begin");
      for (size_t i = 0; i < 2; ++i) must(s.add(request_for(series[i].first, series[i].second, kSeriesLength)), "add");
      std::vector<AddRequest> bulk;
      for (size_t i = 2; i < 4; ++i) bulk.push_back(request_for(series[i].first, series[i].second, kSeriesLength));
      must(s.add_time_series_bulk(std::move(bulk)), "bulk add");
      must(s.commit_transaction(), "commit");
      note(store, "D");
      break;
    }
    case Workload::Remove:
      remove_some(store, s, ids, {"p1", "p3"});
      remove_some(store, s, ids, {"p4"});
      break;
    case Workload::Compact:
      must(s.compact(), "compact");
      break;
    case Workload::OpenCopy: {
      // The source is copied closed, as a store at rest.
      { Store closing = std::move(s); }
      const fs::path copy = dir / kCopyFile;
      note(copy, "W");
      for (const auto& [name, seed] : kPrepared) note(copy, "I " + name + " " + std::to_string(seed));
      Store c = must(Store::open_copy(store, copy, CatalogMode::Attached), "open_copy");
      note(copy, "D");
      note(copy, "R");
      break;
    }
    case Workload::PersistOwn:
    case Workload::PersistCatalog: {
      // With the catalogue in memory, an add and a removal reach the disk together at the save:
      // persist_to writes both files anew; persist_catalog writes the catalogue alone into its
      // file, beside an array file that already holds m0's values.
      { Store closing = std::move(s); }
      Store m = must(Store::open_with_catalog(store, false, CatalogMode::Memory), "open with the catalog in memory");
      must(m.add(request_for("m0", 500, kSeriesLength)), "add m0");
      must(m.remove_by_ids(std::vector<TimeSeriesId>{ids.at("p1")}), "remove p1");
      note(store, "W");
      note(store, "I m0 500");
      note(store, "X p1");
      if (w == Workload::PersistOwn) {
        must(m.persist_to(store), "persist_to");
      } else {
        must(m.persist_catalog(), "persist_catalog");
      }
      note(store, "D");
      break;
    }
    case Workload::OpenWithoutCatalog:
      break;
    case Workload::RemoveMany: {
      std::vector<std::string> names;
      for (size_t i = 0; i < kManySeries; i += 3) names.push_back("r" + std::to_string(i));
      remove_some(store, s, ids, names);
      break;
    }
    case Workload::CommitMany: {
      for (size_t i = 0; i < kManyAdds; ++i) note(store, "I t" + std::to_string(i) + " " + std::to_string(2000 + i));
      must(s.begin_transaction(), "begin");
      for (size_t i = 0; i < kManyAdds; ++i) {
        must(s.add(request_for("t" + std::to_string(i), 2000 + i, kSeriesLength)), "add");
      }
      must(s.commit_transaction(), "commit");
      note(store, "D");
      break;
    }
    case Workload::CreateOverwrite: {
      note(store, "W");
      for (const auto& [name, id] : ids) note(store, "X " + name);
      { Store closing = std::move(s); }
      s = must(Store::create_replacing(store, compression_of(w), CatalogMode::Attached), "create_replacing");
      note(store, "D");
      add_one(store, s, "n0", 400);
      break;
    }
  }
}

}  // namespace
}  // namespace vellumar::store::powerloss

int main(int argc, char** argv) {
  using namespace vellumar::store::powerloss;
  if (argc != 4) {
    std::fprintf(stderr, "usage: powerloss_workload prepare|run <folder> <workload>\n");
    return 2;
  }
  const std::optional<Workload> w = workload_named(argv[3]);
  if (!w) {
    std::fprintf(stderr, "powerloss_workload: no workload %s\n", argv[3]);
    return 2;
  }
  const std::filesystem::path dir = argv[2];
  if (std::strcmp(argv[1], "prepare") == 0 && (*w == Workload::RemoveMany || *w == Workload::CommitMany)) {
    prepare_many(dir / kStoreFile);
  } else if (std::strcmp(argv[1], "prepare") == 0) {
    prepare(dir / kStoreFile, compression_of(*w), *w == Workload::Compact);
    if (*w == Workload::OpenWithoutCatalog) std::filesystem::remove(dir / (std::string(kStoreFile) + ".sqlite"));
  } else {
    run(dir, *w);
  }
  return 0;
}
