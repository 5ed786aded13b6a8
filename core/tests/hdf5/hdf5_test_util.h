// Fixtures for the array-file tests: a private temporary directory per test, made-up hashes,
// typed arrays built from values, backends, and the text of an independent reader (h5dump)
// run over a file.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "support/assert_ok.h"

#include "storage/hdf5/handle_cache.h"
#include "storage/hdf5/hdf5_backend.h"
#include "storage/hdf5/small_arrays.h"
#include "support/temp_dir.h"
#include "vellumar/hash.h"
#include "vellumar/types/array.h"

namespace vellumar::storage::hdf5::testing {

// A private directory per test, removed with everything in it.
class TempDir : public test_support::TempDir {
 public:
  TempDir() : test_support::TempDir("hdf5") {}
};

// The pack group most tests store under: hourly arrays.
inline PackGroup hourly() { return PackGroup::regular(Period::fixed_millis(3600000)); }

// A distinct made-up content hash per number: the backend trusts the hashes it is given, so
// tests that need many arrays need not compute real ones.
inline ContentHash fake_hash(uint32_t i) {
  ContentHash h;
  h.bytes[0] = 0xab;
  h.bytes[28] = static_cast<uint8_t>(i >> 24);
  h.bytes[29] = static_cast<uint8_t>(i >> 16);
  h.bytes[30] = static_cast<uint8_t>(i >> 8);
  h.bytes[31] = static_cast<uint8_t>(i);
  return h;
}

// Expects `r` to fail with `kind` and, unless `text` is empty, exactly that text.
template <typename R>
void expect_error(const R& r, ErrorKind kind, const std::string& text) {
  ASSERT_FALSE(r.ok());
  VELLUMAR_EXPECT_ERROR_KIND(kind, r);
  if (!text.empty()) {
    EXPECT_EQ(r.error().text(), text);
  }
}

template <typename T>
inline TypedArray make(const std::vector<T>& values, std::vector<size_t> shape) {
  auto a = TypedArray::from_slice<T>(values, std::move(shape));
  VELLUMAR_EXPECT_OK(a);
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

// Sets the budget of the small arrays' kept values (SmallArrays) for the scope: 0 keeps none, so
// that every read of a small array opens its dataset.
struct SmallArraysBudget {
  explicit SmallArraysBudget(uint64_t bytes) { SmallArrays::set_budget(bytes); }
  ~SmallArraysBudget() { SmallArrays::set_budget(SmallArrays::kBudgetBytes); }
  SmallArraysBudget(const SmallArraysBudget&) = delete;
  SmallArraysBudget& operator=(const SmallArraysBudget&) = delete;
};

// Shrinks the budget of the open handles' chunk caches for a test's scope.
struct HandleCacheBudget {
  explicit HandleCacheBudget(uint64_t bytes) { HandleCache::set_cache_budget(bytes); }
  ~HandleCacheBudget() { HandleCache::set_cache_budget(HandleCache::kCacheBudgetBytes); }
  HandleCacheBudget(const HandleCacheBudget&) = delete;
  HandleCacheBudget& operator=(const HandleCacheBudget&) = delete;
};

inline std::unique_ptr<Hdf5Backend> create_backend(const std::filesystem::path& path, uint8_t kind = 2,
                                                   uint8_t level = 0) {
  auto b = Hdf5Backend::create(path, kind, level);
  VELLUMAR_EXPECT_OK(b);
  return b.ok() ? std::move(b).value() : nullptr;
}

inline std::unique_ptr<Hdf5Backend> open_backend(const std::filesystem::path& path, bool read_only = false) {
  auto b = Hdf5Backend::open(path, read_only);
  VELLUMAR_EXPECT_OK(b);
  return b.ok() ? std::move(b).value() : nullptr;
}

}  // namespace vellumar::storage::hdf5::testing
