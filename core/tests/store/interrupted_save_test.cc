// Opening halves of two saves: a writable open moves into place a staged catalogue that carries
// the array file's stamp, and only such a one; otherwise every open refuses the pair and names
// the files that saves left beside it, which it leaves as they are. (The crash tests stop real
// saves between their renames.)
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "store_files.h"
#include "support/assert_ok.h"
#include "support/temp_dir.h"
#include "vellumar/store/store.h"

namespace vellumar::store {
namespace {

namespace fs = std::filesystem;
using files_test::put_series;
using files_test::read_all;

// A store at `p` holding one series, closed.
void make_store(const fs::path& p, const std::string& name, double seed) {
  auto s = Store::create_with_catalog(p, false, files_test::none(), CatalogMode::Attached);
  VELLUMAR_ASSERT_OK(s);
  VELLUMAR_ASSERT_OK(put_series(*s, name, seed));
}

struct Halves {
  fs::path store;   // the array file of one save beside the catalogue of another
  fs::path other;   // the store whose array file it now holds
};

// The store "s.h5" holding "old", whose array file was replaced by that of the store "t.h5"
// (holding "new"), as a save cut between its two renames leaves it.
Halves halves_of_two_saves(const fs::path& dir) {
  const Halves h{dir / "s.h5", dir / "t.h5"};
  make_store(h.store, "old", 10);
  make_store(h.other, "new", 30);
  fs::copy_file(h.other, h.store, fs::copy_options::overwrite_existing);
  return h;
}

std::string open_error(const fs::path& p, bool read_only) {
  auto s = Store::open_with_catalog(p, read_only, CatalogMode::Attached);
  if (s.ok()) return "opened";
  EXPECT_TRUE(s.error().is(ErrorKind::MismatchedArtifact)) << s.error().debug();
  return s.error().message();
}

TEST(InterruptedSave, TheStagedCatalogThatPairsWithTheArrayFileFinishesTheSave) {
  for (const char* kind : {".persist-", ".create-", ".copy-"}) {
    SCOPED_TRACE(kind);
    test_support::TempDir dir("halves");
    const Halves h = halves_of_two_saves(dir.path());
    const fs::path staged = fs::path(h.store.string() + ".sqlite" + kind + "0123456789abcdef");
    fs::copy_file(h.other.string() + ".sqlite", staged);
    // Read-only: refused, naming the staged catalogue and the remedy; nothing moves.
    const std::string refused = open_error(h.store, true);
    EXPECT_NE(refused.find("kept its catalog as " + staged.string() + ", which pairs with the HDF5 file"),
              std::string::npos)
        << refused;
    EXPECT_NE(refused.find("open the store once writable"), std::string::npos) << refused;
    EXPECT_TRUE(fs::exists(staged));
    // Writable: the catalogue moves into place, and the store is the new one.
    {
      auto s = Store::open_with_catalog(h.store, false, CatalogMode::Attached);
      VELLUMAR_ASSERT_OK(s);
      EXPECT_EQ(read_all(*s), (std::map<std::string, double>{{"new", 30}}));
    }
    EXPECT_FALSE(fs::exists(staged));
    auto again = Store::open_with_catalog(h.store, true, CatalogMode::Attached);
    VELLUMAR_ASSERT_OK(again);
  }
}

// Files that do not say which way the save went: no staged catalogue carries the array file's
// stamp, or two do. Both opens refuse, name what is kept, and change nothing.
TEST(InterruptedSave, WithoutOneCatalogThatPairsTheOpenRefusesAndNamesWhatIsKept) {
  struct Case {
    const char* what;
    // Files kept beside the store: the suffix to the array file's name, and whether the file is
    // a copy of the catalogue that pairs with the array file (else of the store's old one).
    std::vector<std::pair<std::string, bool>> kept;
  };
  const Case cases[] = {
      {"nothing kept", {}},
      {"a catalogue of another save", {{".sqlite.persist-00000000000000aa", false}}},
      {"an old array file", {{".replaced-00000000000000bb", false}}},
      {"two catalogues that pair",
       {{".sqlite.persist-00000000000000cc", true}, {".sqlite.create-00000000000000dd", true}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    test_support::TempDir dir("halves");
    const Halves h = halves_of_two_saves(dir.path());
    std::vector<fs::path> kept;
    for (const auto& [suffix, pairs] : c.kept) {
      kept.emplace_back(h.store.string() + suffix);
      fs::copy_file(pairs ? h.other.string() + ".sqlite" : h.store.string() + ".sqlite", kept.back());
    }
    const std::string catalog_before = files_test::file_bytes(h.store.string() + ".sqlite");
    for (bool read_only : {true, false}) {
      const std::string refused = open_error(h.store, read_only);
      EXPECT_EQ(refused.find("open the store once writable"), std::string::npos) << refused;
      if (kept.empty()) {
        EXPECT_EQ(refused.find("kept"), std::string::npos) << refused;
      }
      for (const fs::path& f : kept) EXPECT_NE(refused.find("\"" + f.string() + "\""), std::string::npos) << refused;
    }
    for (const fs::path& f : kept) EXPECT_TRUE(fs::exists(f));
    EXPECT_EQ(files_test::file_bytes(h.store.string() + ".sqlite"), catalog_before);
  }
}

}  // namespace
}  // namespace vellumar::store
