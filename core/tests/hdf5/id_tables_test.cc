// Registering an identifier when memory runs out: HDF5 1.10 ends the process when it cannot make
// a kind's identifier table anew, so the store holds one identifier of each kind it opens.
#include "storage/hdf5/id_tables.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "storage/hdf5/h5.h"
#include "support/assert_ok.h"
#include "support/c_alloc_hooks.h"
#include "support/child.h"

namespace vellumar::storage::hdf5 {
namespace {

constexpr int kCompleted = 7;  // the child's exit code when the call returned, failed or not

// An in-memory file holding a dataset "d" with an attribute "a".
hid_t memory_file() {
  H5Id fapl(H5Pcreate(H5P_FILE_ACCESS));
  H5Pset_fapl_core(fapl.get(), 4096, 0);
  const hid_t file = H5Fcreate("identifier tables test", H5F_ACC_TRUNC, H5P_DEFAULT, fapl.get());
  H5Id space(H5Screate(H5S_SCALAR));
  H5Id ds(H5Dcreate2(file, "d", H5T_NATIVE_UINT8, space.get(), H5P_DEFAULT, H5P_DEFAULT, H5P_DEFAULT));
  H5Id attr(H5Acreate2(ds.get(), "a", H5T_NATIVE_UINT8, space.get(), H5P_DEFAULT, H5P_DEFAULT));
  return file;
}

struct Kind {
  const char* name;
  // Registers one identifier of the kind while no other of it is open (none of the test's own);
  // the new identifier, or negative.
  std::function<hid_t(hid_t file)> open;
};

const std::vector<Kind>& kinds() {
  static const std::vector<Kind> k = {
      {"dataspace", [](hid_t) { return H5Screate(H5S_SCALAR); }},
      {"group", [](hid_t file) { return H5Gopen2(file, "/", H5P_DEFAULT); }},
      {"dataset", [](hid_t file) { return H5Dopen2(file, "d", H5P_DEFAULT); }},
      {"attribute", [](hid_t file) { return H5Aopen_by_name(file, "d", "a", H5P_DEFAULT, H5P_DEFAULT); }},
  };
  return k;
}

// With the n-th allocation from the call on failing, for n = 1..40: how each child ended that
// did not return from the call (empty when every call returned).
std::vector<std::string> sweep_kind(const Kind& kind, bool hold) {
  std::vector<std::string> ended;
  for (long n = 1; n <= 40; ++n) {
    const std::string how = test_support::in_child([&] {
      H5Lock lock;
      if (hold && !hold_id_tables().ok()) return 1;
      const hid_t file = memory_file();
      if (file < 0) return 2;
      c_alloc_hooks::fail_nth(n);
      const hid_t id = kind.open(file);
      c_alloc_hooks::disarm();
      if (id >= 0) H5Idec_ref(id);
      H5Eclear2(H5E_DEFAULT);
      return kCompleted;
    });
    if (how != "exit " + std::to_string(kCompleted)) ended.push_back("allocation " + std::to_string(n) + ": " + how);
  }
  return ended;
}

TEST(IdTables, AnIdentifierThatCannotBeRegisteredFailsTheCallNotTheProcess) {
  if (!c_alloc_hooks::kAvailable) GTEST_SKIP() << "the allocation hooks are off under the sanitizers";
  for (const Kind& kind : kinds()) {
    SCOPED_TRACE(kind.name);
    const std::vector<std::string> ended = sweep_kind(kind, true);
    EXPECT_TRUE(ended.empty()) << ended.front();
  }
}

// The fault the held tables keep away: without them, each kind's first identifier ends the
// process when its table cannot be made. If this stops failing, the library no longer frees its
// tables and the held identifiers are no longer needed.
TEST(IdTables, WithoutHeldTablesTheLibraryEndsTheProcess) {
  if (!c_alloc_hooks::kAvailable) GTEST_SKIP() << "the allocation hooks are off under the sanitizers";
  for (const Kind& kind : kinds()) {
    SCOPED_TRACE(kind.name);
    EXPECT_FALSE(sweep_kind(kind, false).empty());
  }
}

}  // namespace
}  // namespace vellumar::storage::hdf5
