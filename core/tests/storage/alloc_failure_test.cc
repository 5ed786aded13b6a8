// Running out of memory inside the storage component: every public call turns the standard
// library's allocation failure into an error value and leaves its state as it was; no C++
// exception reaches the caller. Each case fails the 1st, 2nd, ... allocation of one call until
// the call runs through without reaching the armed failure.
#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <string>
#include <vector>

#include "support/assert_ok.h"
#include "support/child.h"
#include "support/temp_dir.h"

#include "storage/alloc_hooks.h"
#include "storage/hdf5/hdf5_backend.h"
#include "storage/memory_backend.h"
#include "storage/write_buffer.h"
#include "vellumar/hash.h"

namespace vellumar::storage {
namespace {

constexpr const char* kNoMemory = "storage: not enough memory for the arrays";

PackGroup hourly() { return PackGroup::regular(Period::fixed_millis(3600000)); }

TypedArray series(double start, size_t n) {
  std::vector<double> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = start + static_cast<double>(i);
  return TypedArray::from_slice<double>(v, {n}).value();
}

template <typename R>
bool no_memory_or_ok(const R& r) {
  if (r.ok()) return true;
  EXPECT_TRUE(is_out_of_memory(r.error())) << r.error().debug();
  EXPECT_EQ(r.error().text(), out_of_memory(kNoMemory).text());
  return false;
}

TEST(AllocFailure, WriteBufferAppendLeavesTheBufferAsItWas) {
  // A new block; a block whose lists grow; an index that grows.
  for (size_t before : {size_t{0}, size_t{4}, size_t{8}}) {
    SCOPED_TRACE(before);
    int failures = alloc_hooks::sweep([&] {
      // Armed only for the call under test.
      const long armed = alloc_hooks::countdown.exchange(0);
      auto buffer = std::make_unique<WriteBuffer>();
      for (size_t i = 0; i < before; ++i) {
        TypedArray a = series(static_cast<double>(i), 4);
        const ContentHash h = array_hash(a);
        VELLUMAR_EXPECT_OK(buffer->append(h, std::move(a), hourly()));
      }
      TypedArray fresh = series(100, 4);
      const ContentHash h = array_hash(fresh);
      const uint64_t bytes = buffer->buffered_bytes();
      alloc_hooks::countdown.store(armed);
      auto r = buffer->append(h, std::move(fresh), hourly());
      const long left = alloc_hooks::countdown.exchange(0);
      const bool ok = no_memory_or_ok(r);
      if (!ok) {
        EXPECT_EQ(buffer->size(), before);
        EXPECT_EQ(buffer->get(h), nullptr);
        EXPECT_EQ(buffer->buffered_bytes(), bytes);
      } else {
        EXPECT_EQ(buffer->size(), before + 1);
      }
      alloc_hooks::countdown.store(left);
      return ok;
    });
    EXPECT_GT(failures, 0);
  }
}

TEST(AllocFailure, WriteBufferWritesLeaveTheBufferAsItWas) {
  int failures = alloc_hooks::sweep([&] {
    const long armed = alloc_hooks::countdown.exchange(0);
    WriteBuffer buffer;
    MemoryBackend backend;
    for (int i = 0; i < 3; ++i) {
      TypedArray a = series(10.0 * i, 4);
      const ContentHash h = array_hash(a);
      VELLUMAR_EXPECT_OK(buffer.append(h, std::move(a), hourly()));
    }
    alloc_hooks::countdown.store(armed);
    auto st = buffer.write_all_except({}, backend);
    const long left = alloc_hooks::countdown.exchange(0);
    const bool ok = no_memory_or_ok(st);
    EXPECT_EQ(buffer.size(), ok ? 0u : 3u);
    alloc_hooks::countdown.store(left);
    return ok;
  });
  EXPECT_GT(failures, 0);
}

TEST(AllocFailure, MemoryBackendCallsReportTheFailure) {
  MemoryBackend backend;
  const TypedArray held = series(1, 16);
  const ContentHash hh = array_hash(held);
  VELLUMAR_ASSERT_OK(backend.put_array(hh, held, hourly(), ArrayLayout::packed()));
  const std::vector<Instant> axis{*Instant::from_millis(0), *Instant::from_millis(1000)};
  const ContentHash ha = timestamps_hash(axis);
  VELLUMAR_ASSERT_OK(backend.put_timestamps(ha, axis));
  const TypedArray fresh = series(50, 16);
  const ContentHash hf = array_hash(fresh);
  const std::vector<ContentHash> hashes{hh, hh};
  const std::vector<Dtype> dtypes{Dtype::F64, Dtype::F64};

  const std::vector<std::pair<const char*, std::function<bool()>>> calls = {
      {"put_array",
       [&] {
         bool ok = no_memory_or_ok(backend.put_array(hf, fresh, hourly(), ArrayLayout::packed()));
         const long left = alloc_hooks::countdown.exchange(0);
         EXPECT_EQ(backend.contains(hf).value(), ok);
         if (ok) {
           VELLUMAR_EXPECT_OK(backend.remove_array(hf));
         }
         alloc_hooks::countdown.store(left);
         return ok;
       }},
      {"get_array", [&] { return no_memory_or_ok(backend.get_array(hh, Dtype::F64)); }},
      {"get_slice", [&] { return no_memory_or_ok(backend.get_slice(hh, Dtype::F64, 2, 5)); }},
      {"read_arrays", [&] { return no_memory_or_ok(backend.read_arrays(hashes, dtypes)); }},
      {"get_timestamps", [&] { return no_memory_or_ok(backend.get_timestamps(ha)); }},
      {"timestamp_hashes", [&] { return no_memory_or_ok(backend.timestamp_hashes()); }},
      {"read_window_block_into",
       [&] {
         std::vector<uint8_t> out;
         return no_memory_or_ok(backend.read_window_block_into(hh, Dtype::F64, 0, 1, 4, out));
       }},
  };
  for (const auto& [name, call] : calls) {
    SCOPED_TRACE(name);
    EXPECT_GT(alloc_hooks::sweep(call), 0);
  }
  EXPECT_TRUE(backend.contains(hh).value());
  EXPECT_FALSE(backend.contains(hf).value());
}

// A write to the array file that runs out of memory says so of the data being written, the
// caller's, never as of data the file describes, which would read like a size a damaged file
// states.
TEST(AllocFailure, AnArrayFileWriteSaysItsOwnDataRanOutOfMemory) {
  test_support::TempDir dir("alloc-failure-write");
  // In a child of its own: a write that fails leaves the file's changes abandoned, and HDF5 1.10
  // keeps a file whose close failed, which a leak check at the test's exit would report.
  const std::string texts = test_support::text_from_child([&]() -> std::string {
    auto made = hdf5::Hdf5Backend::create(dir.file("a.h5"), Compression::None, 0);
    if (!made.ok()) return "SETUP FAILED: " + made.error().text();
    StorageBackend& backend = **made;
    if (!backend.flush().ok()) return "SETUP FAILED: flush";
    const TypedArray fresh = series(50, 16);
    const ContentHash hf = array_hash(fresh);
    std::set<std::string> seen;
    const int failures = alloc_hooks::sweep([&] {
      auto st = backend.put_array(hf, fresh, hourly(), ArrayLayout::packed());
      const long left = alloc_hooks::countdown.exchange(0);
      if (!st.ok()) seen.insert(st.error().text());
      if (st.ok() && !backend.remove_array(hf).ok()) seen.insert("the removal failed");
      alloc_hooks::countdown.store(left);
      return st.ok();
    });
    std::string out = failures > 0 ? "" : "SETUP FAILED: no write ran out of memory\n";
    for (const std::string& text : seen) out += text + "\n";
    return out;
  });
  EXPECT_EQ(texts.find("SETUP FAILED"), std::string::npos) << texts;
  EXPECT_NE(texts.find(out_of_memory("hdf5: not enough memory for the data being written to the array file").text() +
                       "\n"),
            std::string::npos)
      << texts;
  EXPECT_EQ(texts.find("the data the array file describes"), std::string::npos) << texts;
  EXPECT_EQ(texts.find("the removal failed"), std::string::npos) << texts;
}

}  // namespace
}  // namespace vellumar::storage
