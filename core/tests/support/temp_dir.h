// Test fixtures for tests that touch the file system: TempDir, a private directory removed with
// everything in it when the fixture goes out of scope, and ScopedCwd, which runs a scope in
// another working directory. Header-only, so that only the tests that include it carry it.
#pragma once

#include <stdlib.h>  // mkdtemp
#include <unistd.h>  // geteuid

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

namespace vellumar::test_support {

// A fresh directory under `root` when given, else under $VELLUMAR_TEST_TMP (set by the test
// build) or else the system's temporary directory, named after `prefix` so that a leftover one
// tells which tests made it.
class TempDir {
 public:
  explicit TempDir(const std::string& prefix = "vellumar", std::filesystem::path root = {}) {
    const char* base = std::getenv("VELLUMAR_TEST_TMP");
    if (root.empty()) {
      root = base != nullptr && *base != '\0' ? std::filesystem::path(base) : std::filesystem::temp_directory_path();
    }
    std::error_code ec;
    std::filesystem::create_directories(root, ec);
    std::string templ = (root / (prefix + "-XXXXXX")).string();
    std::vector<char> buf(templ.begin(), templ.end());
    buf.push_back('\0');
    const char* made = ::mkdtemp(buf.data());
    if (made == nullptr) {
      // Without its directory no test of the fixture can run; stop loudly rather than let the
      // test write beside the working directory.
      std::fprintf(stderr, "TempDir: cannot create a directory from %s\n", templ.c_str());
      std::abort();
    }
    path_ = made;
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path file(const std::string& name) const { return path_ / name; }
  // A copy of the files of this directory (not its folders) in the folder "run" inside it,
  // made anew at each call, for one point of a sweep to change; the copy of `name`.
  std::filesystem::path fresh_run_copy(const std::string& name) const {
    namespace fs = std::filesystem;
    const fs::path run = path_ / "run";
    fs::remove_all(run);
    fs::create_directory(run);
    for (const auto& e : fs::directory_iterator(path_)) {
      if (e.is_regular_file()) fs::copy_file(e.path(), run / e.path().filename());
    }
    return run / name;
  }

 private:
  std::filesystem::path path_;
};

// A TempDir that another user can reach when the tests run as root (the build folder may sit in a
// private one): then under the system's temporary directory. Open to everyone either way.
inline std::unique_ptr<TempDir> shared_temp_dir(const std::string& prefix) {
  auto made = ::geteuid() == 0 ? std::make_unique<TempDir>(prefix, std::filesystem::temp_directory_path())
                               : std::make_unique<TempDir>(prefix);
  std::filesystem::permissions(made->path(), std::filesystem::perms::all);
  return made;
}

// Runs the enclosing scope with `dir` as the working directory, restoring the old one even
// when an assertion leaves the scope early.
class ScopedCwd {
 public:
  explicit ScopedCwd(const std::filesystem::path& dir) : old_(std::filesystem::current_path()) {
    std::filesystem::current_path(dir);
  }
  ~ScopedCwd() {
    std::error_code ec;
    std::filesystem::current_path(old_, ec);
  }
  ScopedCwd(const ScopedCwd&) = delete;
  ScopedCwd& operator=(const ScopedCwd&) = delete;

 private:
  std::filesystem::path old_;
};

// Every byte of the file at `p` (empty when it cannot be read), for checks that a call left a
// file exactly as it was.
inline std::string file_bytes(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace vellumar::test_support
