// Fixtures for the array-file tests: a private temporary directory per test, typed arrays
// built from values, and the text of an independent reader (h5dump) run over a file.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "vellumar/hash.h"
#include "vellumar/storage/hdf5/hdf5_backend.h"
#include "vellumar/types/array.h"

namespace vellumar::storage::hdf5::testing {

class TempDir {
 public:
  TempDir() {
    const char* base = std::getenv("VELLUMAR_TEST_TMP");
    std::filesystem::path root = base != nullptr ? base : std::filesystem::temp_directory_path().string();
    std::filesystem::create_directories(root);
    std::string tmpl = (root / "hdf5-XXXXXX").string();
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    char* made = ::mkdtemp(buf.data());
    if (made == nullptr) throw std::runtime_error("mkdtemp failed");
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

 private:
  std::filesystem::path path_;
};

template <typename T>
inline TypedArray make(const std::vector<T>& values, std::vector<size_t> shape) {
  auto a = TypedArray::from_slice<T>(values, std::move(shape));
  EXPECT_TRUE(a.ok()) << (a.ok() ? "" : a.error());
  return std::move(a).value();
}

// f64 values start, start + 1, ... of the given shape.
inline TypedArray ramp(double start, std::vector<size_t> shape) {
  size_t n = 1;
  for (size_t d : shape) n *= d;
  std::vector<double> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = start + static_cast<double>(i);
  return make<double>(v, std::move(shape));
}

// The standard output of a shell command (the arguments are quoted by the caller).
inline std::string run(const std::string& command) {
  std::string out;
  FILE* p = ::popen(command.c_str(), "r");
  if (p == nullptr) return out;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  ::pclose(p);
  return out;
}

inline std::string shell_quote(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') out += "'\\''";
    else out += c;
  }
  return out + "'";
}

// h5dump's text for a file, with the given options ("-H -p", "-A", "-d /path").
inline std::string h5dump(const std::string& options, const std::filesystem::path& file) {
  return run("h5dump " + options + " " + shell_quote(file.string()) + " 2>&1");
}

inline std::unique_ptr<Hdf5Backend> create_backend(const std::filesystem::path& path, uint8_t kind = 2,
                                                   uint8_t level = 0) {
  auto b = Hdf5Backend::create(path, kind, level);
  EXPECT_TRUE(b.ok()) << (b.ok() ? "" : b.error().message());
  return b.ok() ? std::move(b).value() : nullptr;
}

inline std::unique_ptr<Hdf5Backend> open_backend(const std::filesystem::path& path, bool read_only = false) {
  auto b = Hdf5Backend::open(path, read_only);
  EXPECT_TRUE(b.ok()) << (b.ok() ? "" : b.error().message());
  return b.ok() ? std::move(b).value() : nullptr;
}

}  // namespace vellumar::storage::hdf5::testing
